// The zone verifier's inner parts: the state of one run, and the NSEC3
// checks the walk calls (nsec3verify.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>

namespace verify {

inline std::string name_text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// One NSEC3 link: its parameter set, owner hash and next hash.
struct Link {
  std::uint8_t hash = 0;
  std::uint16_t iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> owner;
  std::vector<unsigned char> next;
  bool optout = false;  // the record's opt-out flag (found links only)
};

// A name allowed to go without an NSEC3 record only if the record whose
// span covers its hash has the opt-out flag (RFC 5155 section 7.1).
struct OptoutCover {
  Link params;  // parameter set and the name's hash (in owner)
  std::string name;
  std::string hashed;
};

// An empty non-terminal without an NSEC3 record: allowed only when every
// name below it is an insecure delegation, and under opt-out.
struct PendingEnt {
  std::unique_ptr<dns_fixedname_t> name;
  std::vector<OptoutCover> covers;  // one per parameter set it lacks
};

struct Run {
  dns_db_t *db;
  dns_dbversion_t *version;
  const dns_name_t *origin;
  kel_mem_t *mctx;
  kel_stdtime_t now;
  std::vector<Link> expected;
  std::vector<Link> found;
  std::vector<OptoutCover> covers;
  std::vector<PendingEnt> pending_ents;
};

// The NSEC3 records of one name (or of one empty non-terminal, then
// bitmap is null) for every parameter set of nsec3paramset.
kel_result_t verifynsec3s(Run &run, const dns_name_t *name, dns_rdataset_t *nsec3paramset,
                          bool delegation, bool has_ds, bool empty, const unsigned char *bitmap,
                          unsigned int maxtype);
// The empty non-terminals between two consecutive names of the walk.
kel_result_t verifyemptynodes(Run &run, const dns_name_t *name, const dns_name_t *prevname,
                              dns_rdataset_t *nsec3paramset);
// Tells the pending empty non-terminals about the next walked name.
kel_result_t settle_pending_ents(Run &run, const dns_name_t *name, bool insecure_delegation);
// Records the links found at one node of the NSEC3 tree.
void record_found(Run &run, const dns_name_t *name, dns_dbnode_t *node,
                  dns_rdataset_t *nsec3paramset);
// Compares and closes the chains; checks the opt-out covers.
kel_result_t verify_nsec3_chains(Run &run);

}  // namespace verify
