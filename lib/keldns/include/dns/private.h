// Private-type records a zone keeps at its apex for its signing state:
//   5 bytes: a signing request (algorithm, key tag, removal flag, done flag);
//   a 0 byte then an NSEC3PARAM rdata: an NSEC3 chain request.
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// One line for a person: "Signing with key 12345/RSASHA256",
// "Done removing signatures for key 12345/RSASHA256", "Creating NSEC3
// chain 1 0 10 ABCD", "Removing NSEC3 chain 1 0 10 ABCD / creating NSEC
// chain", ...  A NUL follows the text (not counted).  DNS_R_FORMERR for
// a record of neither form, KEL_R_NOSPACE when it does not fit.
kel_result_t dns_private_totext(const dns_rdata_t *privaterdata, kel_buffer_t *buffer);

// Which chains the zone has or is building: NSEC when the apex has an
// NSEC or a request removes an NSEC3 chain without the nonsec flag; NSEC3
// when an NSEC3 chain is complete or a request creates one.  Either out
// pointer may be NULL.
kel_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *ver,
                                dns_rdatatype_t privatetype, bool *build_nsec,
                                bool *build_nsec3);
