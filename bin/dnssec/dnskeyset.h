// Where curlew and dunlin get DNSKEY records: one public key file, or the
// DNSKEY RRset at the apex of a zone file (a keyset- file is one).
#pragma once

#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>

struct dnskey_source {
  kel_mem_t *mctx = nullptr;
  dns_fixedname_t fixed;
  dns_name_t *name = nullptr;  // owner of the keys
  dns_rdataclass_t rdclass = 1;
  // Master-file options for zone files (curlew none, dunlin records
  // without a TTL).
  unsigned int loadoptions = 0;
};

void dnskey_source_init(dnskey_source *src, kel_mem_t *mctx);
// The owner from text, absolute (relative to the root).
kel_result_t initname(dnskey_source *src, const char *text);
// The DNSKEY RRset at src->name of the zone file ("-": standard input,
// called "input" in messages).
kel_result_t loadset(dnskey_source *src, const char *filename, dns_rdataset_t *rdataset);
// loadset of "<directory>/keyset-<name>." (KEL_R_NOSPACE when that path is
// longer than 1024 bytes).
kel_result_t loadkeyset(dnskey_source *src, const char *directory, dns_rdataset_t *rdataset);
// The DNSKEY of a public key file (read by its own path) into buf; the
// key's owner and class become src's.
void loadkey(dnskey_source *src, const char *filename, unsigned char *buf, unsigned int size,
             dns_rdata_t *rdata);
// "<program>: <name/alg/id>\n" on standard error.
void logkey(dnskey_source *src, const dns_rdata_t *rdata);
