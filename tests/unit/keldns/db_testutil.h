// Helpers of the database tests: zones from master-file text, names.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kel/lex.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace dbtest {

// Keeps a parsed name together with its storage, so the pointer handed out by get() or by the
// conversion is good only while the object lives. A temporary in a call argument, such as
// Name(owner), lasts until that call has returned.
struct Name {
  dns_fixedname_t fn;
  explicit Name(const char *text) {
    dns_fixedname_init(&fn);
    // A bad name is a non-fatal failure: gtest's ASSERT macros return, which a constructor cannot
    // do for its caller.
    kel_result_t r = dns_name_fromstring(&fn.name, text, 0, nullptr);
    EXPECT_EQ(r, KEL_R_SUCCESS) << text;
  }
  dns_name_t *get() { return &fn.name; }
  operator const dns_name_t *() { return &fn.name; }
};

// The result has no final dot: "a.example." comes back as "a.example", the form expected names
// take in the tests.
inline std::string totext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// Loads text into db through beginload / the master reader / endload.
inline kel_result_t loadtext(dns_db_t *db, kel_mem_t *mctx, const std::string &text) {
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  // Fills cb with the database's own add functions, which the master reader then calls for the
  // records it parses.
  kel_result_t r = dns_db_beginload(db, &cb);
  if (r != KEL_R_SUCCESS) return r;
  kel_buffer_t b;
  // The buffer points into text without a copy. The add below marks the whole length as used;
  // otherwise the reader would find nothing to read.
  kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned int>(text.size()));
  r = dns_master_loadbuffer(&b, dns_db_origin(db), dns_db_origin(db), dns_db_class(db), 0, &cb,
                            mctx);
  // Ends the load even after a read error, since beginload succeeded. The reader's error is the
  // one returned, as it came first.
  kel_result_t e = dns_db_endload(db, &cb);
  return r != KEL_R_SUCCESS ? r : e;
}

// Null means that no database was created. A failed load is only recorded and the database still
// returned, so the caller checks for null and detaches it before destroying mctx.
inline dns_db_t *makezone(kel_mem_t *mctx, const char *origin, const std::string &text) {
  Name o(origin);
  dns_db_t *db = nullptr;
  EXPECT_EQ(dns_db_create(mctx, "rbt", o, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr, &db),
            KEL_R_SUCCESS);
  if (db == nullptr) return nullptr;
  kel_result_t r = loadtext(db, mctx, text);
  EXPECT_EQ(r, KEL_R_SUCCESS) << kel_result_totext(r);
  return db;
}

// An rdataset of one type from rdata texts, for adds and subtracts.
struct Records {
  // The members lean on each other: rds reads list, list links the elements of rdata, and their
  // data lies in bufs. So all must live as long as rds, and copying is deleted.
  dns_rdatalist_t list;
  std::vector<dns_rdata_t> rdata;
  std::vector<std::vector<unsigned char>> bufs;
  dns_rdataset_t rds;

  Records(kel_mem_t *mctx, const char *type, std::vector<std::string> texts,
          dns_ttl_t ttl = 300, dns_rdatatype_t covers = 0) {
    dns_rdatatype_t t = 0;
    kel_textregion_t tr{const_cast<char *>(type), static_cast<unsigned int>(std::strlen(type))};
    EXPECT_EQ(dns_rdatatype_fromtext(&t, &tr), KEL_R_SUCCESS) << type;
    dns_rdatalist_init(&list);
    list.rdclass = dns_rdataclass_in;
    list.type = t;
    list.covers = covers;
    list.ttl = ttl;
    // Both vectors get their final size before the loop, because the list keeps pointers to the
    // elements and growth would move them.
    rdata.resize(texts.size());
    bufs.resize(texts.size());
    for (std::size_t i = 0; i < texts.size(); i++) {
      kel_lex_t *lex = nullptr;
      EXPECT_EQ(kel_lex_create(mctx, 1024, &lex), KEL_R_SUCCESS);
      kel_buffer_t src;
      kel_buffer_init(&src, texts[i].data(), static_cast<unsigned int>(texts[i].size()));
      kel_buffer_add(&src, static_cast<unsigned int>(texts[i].size()));
      EXPECT_EQ(kel_lex_openbuffer(lex, &src), KEL_R_SUCCESS);
      bufs[i].resize(1024);
      kel_buffer_t target;
      kel_buffer_init(&target, bufs[i].data(), 1024);
      dns_rdata_init(&rdata[i]);
      // Relative names in the texts are completed with the root, not a zone: "ns" becomes "ns.".
      kel_result_t r = dns_rdata_fromtext(&rdata[i], dns_rdataclass_in, t, lex, dns_rootname, 0,
                                          &target, nullptr);
      EXPECT_EQ(r, KEL_R_SUCCESS) << texts[i] << ": " << kel_result_totext(r);
      kel_lex_destroy(&lex);
      dns_rdatalist_append(&list, &rdata[i]);
    }
    dns_rdataset_init(&rds);
    dns_rdatalist_tordataset(&list, &rds);
  }
  // A test may have released rds itself, so only a bound one is released here.
  ~Records() {
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  }
  Records(const Records &) = delete;
  Records &operator=(const Records &) = delete;
};

// The records of an rdataset as text, sorted order as iterated, joined by "|".
inline std::string rdstext(dns_rdataset_t *rds) {
  std::string out;
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rd);
    char buf[2048];
    kel_buffer_t b;
    // One octet is held back for the terminator written after the text.
    kel_buffer_init(&b, buf, sizeof(buf) - 1);
    EXPECT_EQ(dns_rdata_totext(&rd, nullptr, &b), KEL_R_SUCCESS);
    buf[kel_buffer_usedlength(&b)] = 0;
    if (!out.empty()) out += "|";
    out += buf;
  }
  return out;
}

}  // namespace dbtest
