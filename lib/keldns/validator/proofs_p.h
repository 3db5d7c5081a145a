// Denial-of-existence reasoning over NSEC and NSEC3 records whose
// signatures were already checked (RFC 4035 section 5.4, RFC 5155
// section 8): no such name, no such type, and the no-closer-match proof a
// wildcard answer needs.  Pure functions over records; the validator
// feeds them.
#pragma once

#include <vector>

#include <dns/types.h>

namespace kel_dns_proof {

enum class Outcome {
  proven,    // the denial holds
  insecure,  // opt-out, or more NSEC3 iterations than the keys allow
  missing,   // the records do not prove it
};

// One NSEC or NSEC3 rrset of the reply.
struct Denial {
  const dns_name_t *owner;
  dns_rdataset_t *rdataset;
};

Outcome nxdomain(const std::vector<Denial> &nsec, const std::vector<Denial> &nsec3,
                 const dns_name_t *zone, const dns_name_t *name, unsigned int maxiterations);
Outcome nodata(const std::vector<Denial> &nsec, const std::vector<Denial> &nsec3,
               const dns_name_t *zone, const dns_name_t *name, dns_rdatatype_t type,
               unsigned int maxiterations);
// name was answered from a wildcard whose owner has siglabels labels
// (the RRSIG's count, root not counted): prove name itself does not
// exist below the wildcard's parent.
Outcome noclosermatch(const std::vector<Denial> &nsec, const std::vector<Denial> &nsec3,
                      const dns_name_t *zone, const dns_name_t *name, unsigned int siglabels,
                      unsigned int maxiterations);

// What one NSEC or NSEC3 rrset of a secure denial of DS at name says of
// a zone cut there (zone: the zone that denied it).
enum class Cut {
  unsigned_delegation,  // a delegation, without DS
  none,                 // the name is in the zone itself, no cut there
  silent,               // the record does not speak of the name
};
Cut cut_at(const Denial &denial, const dns_name_t *zone, const dns_name_t *name);

}  // namespace kel_dns_proof
