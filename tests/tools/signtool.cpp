// kel-signtool zonefile origin keyfile...: every RRset of the zone (which
// the caller gives its NSEC records) with a signature by each key, in
// master-file text on standard output.  A stand-in for a zone signer,
// signing through the key library alone: a key held in a token signs in
// the token.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include <dst/dst.h>

namespace {

// Loads the keys and then the zone into an in-memory database, and walks it node by node in a
// single pass. Each RRset is printed and directly followed by one RRSIG line per key, in
// command-line order. No RRset is filtered out, so delegation NS records and glue are signed like
// the rest. Output is written as the walk proceeds, so a failure midway ends with status 1 after
// part of the zone has already been printed.
[[noreturn]] void fail(const char *what, kel_result_t r) {
  std::fprintf(stderr, "kel-signtool: %s: %s\n", what, kel_result_totext(r));
  std::exit(1);
}

// Returns only on success, since fail does not return; the code after a check can rely on the call
// having worked. The label is what the user sees, for key files the file name itself.
void check(kel_result_t r, const char *what) {
  if (r != KEL_R_SUCCESS) fail(what, r);
}

// The iterator also reports a move to a new origin; either is a node.
bool at_node(kel_result_t r) { return r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN; }

}  // namespace

int main(int argc, char **argv) {
  // Four arguments are the program, the zone file, the origin and at least one key.
  if (argc < 4) {
    std::fprintf(stderr, "usage: kel-signtool zonefile origin keyfile...\n");
    return 2;
  }
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  check(kel_mem_create(&mctx), "memory");
  check(dst_lib_init(mctx, nullptr, 0), "dst_lib_init");
  dns_fixedname_t forigin;
  dns_name_t *origin = dns_fixedname_initname(&forigin);
  check(dns_name_fromstring(origin, argv[2], 0, nullptr), "origin");

  // Both halves of each key are requested, because signing needs the private one. The vector owns
  // the keys until they are freed at the end.
  std::vector<dst_key_t *> keys;
  for (int i = 3; i < argc; i++) {
    dst_key_t *key = nullptr;
    check(dst_key_fromnamedfile(argv[i], nullptr, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key),
          argv[i]);
    keys.push_back(key);
  }

  dns_db_t *db = nullptr;
  check(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, 1, 0, nullptr, &db), "db");
  check(dns_db_load(db, argv[1]), "load");
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  // Computed once, so all signatures share one window: it opens an hour back, which tolerates a
  // validator whose clock runs slow, and closes 2592000 seconds (30 days) ahead.
  kel_stdtime_t inception = now - 3600, expiration = now + 30 * 86400;

  dns_dbiterator_t *it = nullptr;
  check(dns_db_createiterator(db, 0, &it), "iterator");
  // Shared by the RRset text and the signature text, each written out before the next one
  // overwrites it.
  static char text[65536];
  for (kel_result_t r = dns_dbiterator_first(it); at_node(r); r = dns_dbiterator_next(it)) {
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    // Every node obtained here holds a reference that is detached at the end of the loop body,
    // before the iterator moves on.
    dns_dbnode_t *node = nullptr;
    kel_result_t c = dns_dbiterator_current(it, &node, name);
    if (!at_node(c)) fail("current", c);
    dns_rdatasetiter_t *rit = nullptr;
    check(dns_db_allrdatasets(db, node, nullptr, 0, &rit), "allrdatasets");
    for (kel_result_t s = dns_rdatasetiter_first(rit); s == KEL_R_SUCCESS;
         s = dns_rdatasetiter_next(rit)) {
      dns_rdataset_t rds;
      // Must be initialised before the iterator binds it, and stays bound until all keys have
      // signed it.
      dns_rdataset_init(&rds);
      dns_rdatasetiter_current(rit, &rds);
      kel_buffer_t out;
      kel_buffer_init(&out, text, sizeof(text));
      check(dns_rdataset_totext(&rds, name, false, false, &out), "totext");
      // Written by length, as the buffer is not terminated.
      std::fwrite(text, 1, kel_buffer_usedlength(&out), stdout);
      for (dst_key_t *key : keys) {
        // Backs sig, so it must live until the signature has been turned into text. An RRSIG has
        // 18 fixed octets, a signer name of at most 255 and the signature; with 512 for RSA-4096
        // that is 785.
        unsigned char sigbuf[1024];
        kel_buffer_t sb;
        kel_buffer_init(&sb, sigbuf, sizeof(sigbuf));
        dns_rdata_t sig = DNS_RDATA_INIT;
        check(dns_dnssec_sign(name, &rds, key, &inception, &expiration, mctx, &sb, &sig), "sign");
        kel_buffer_init(&out, text, sizeof(text));
        check(dns_rdata_totext(&sig, nullptr, &out), "sig totext");
        char owner[DNS_NAME_FORMATSIZE];
        dns_name_format(name, owner, sizeof(owner));
        // The formatted owner lacks its final dot except for the root, which comes as ".". So
        // "example" is printed as "example." and the root as an empty string plus the dot. The
        // signature takes the TTL of the RRset it covers.
        std::printf("%s.\t%u\tIN\tRRSIG\t%.*s\n", std::strcmp(owner, ".") == 0 ? "" : owner,
                    rds.ttl, static_cast<int>(kel_buffer_usedlength(&out)), text);
      }
      dns_rdataset_disassociate(&rds);
    }
    dns_rdatasetiter_destroy(&rit);
    dns_db_detachnode(db, &node);
  }
  // Teardown runs from user to provider: iterator before database, keys before the key library,
  // and the memory context last.
  dns_dbiterator_destroy(&it);
  dns_db_detach(&db);
  for (dst_key_t *&key : keys) dst_key_free(&key);
  dst_lib_destroy();
  kel_mem_destroy(&mctx);
  return 0;
}
