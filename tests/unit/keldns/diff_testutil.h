// Helpers of the diff, journal and zone tests: tuples from text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace difftest {

// A tuple of op for "owner ttl type rdata..." (owner absolute).
inline dns_difftuple_t *tuple(kel_mem_t *mctx, dns_diffop_t op, const std::string &owner,
                              dns_ttl_t ttl, const char *type, const std::string &rdtext) {
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  EXPECT_EQ(dns_name_fromstring(name, owner.c_str(), 0, nullptr), KEL_R_SUCCESS) << owner;
  dns_rdatatype_t t = 0;
  // The region type takes a pointer to non-const characters, hence the cast of the literal.
  kel_textregion_t tr{const_cast<char *>(type), static_cast<unsigned int>(std::strlen(type))};
  EXPECT_EQ(dns_rdatatype_fromtext(&t, &tr), KEL_R_SUCCESS) << type;
  kel_lex_t *lex = nullptr;
  EXPECT_EQ(kel_lex_create(mctx, 1024, &lex), KEL_R_SUCCESS);
  // A private copy, since the buffer wants writable memory.
  std::string text = rdtext;
  kel_buffer_t src;
  kel_buffer_init(&src, text.data(), static_cast<unsigned int>(text.size()));
  // Marks the text as used; after the init alone the buffer counts as empty and the lexer would
  // find nothing to read.
  kel_buffer_add(&src, static_cast<unsigned int>(text.size()));
  EXPECT_EQ(kel_lex_openbuffer(lex, &src), KEL_R_SUCCESS);
  std::vector<unsigned char> buf(4096);
  kel_buffer_t target;
  kel_buffer_init(&target, buf.data(), static_cast<unsigned int>(buf.size()));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  // The root is the origin, so names inside rdtext are best written in full: "ns" would become
  // "ns." and not "ns.example.".
  kel_result_t r = dns_rdata_fromtext(&rdata, dns_rdataclass_in, t, lex, dns_rootname, 0,
                                      &target, nullptr);
  EXPECT_EQ(r, KEL_R_SUCCESS) << rdtext << ": " << kel_result_totext(r);
  kel_lex_destroy(&lex);
  dns_difftuple_t *tp = nullptr;
  // name and rdata rest on locals (fn and buf), so the tuple needs copies of its own to outlive
  // this function.
  EXPECT_EQ(dns_difftuple_create(mctx, op, name, ttl, &rdata, &tp), KEL_R_SUCCESS);
  return tp;
}

inline void add(dns_diff_t *diff, dns_diffop_t op, const std::string &owner, dns_ttl_t ttl,
                const char *type, const std::string &rdtext) {
  // Uses the diff's own memory context, so tuple and diff come from the same one.
  dns_difftuple_t *t = tuple(diff->mctx, op, owner, ttl, type, rdtext);
  dns_diff_append(diff, &t);
}

// SOA rdata in which only the serial varies.
inline std::string soa(unsigned int serial) {
  return "ns.example. admin.example. " + std::to_string(serial) + " 3600 900 604800 300";
}

// The diff printed by dns_diff_print.
inline std::string printed(dns_diff_t *diff) {
  char *buf = nullptr;
  std::size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(dns_diff_print(diff, f), KEL_R_SUCCESS);
  // buf and len are valid once the stream is flushed or closed, so the close comes before the
  // string is built. The memory is the caller's to free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace difftest
