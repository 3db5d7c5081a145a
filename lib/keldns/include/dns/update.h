// Update support: advancing an SOA serial.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

// Serial update methods (increment 0, unixtime 1 are the values callers
// pass).
enum dns_updatemethod_t : unsigned int {
  dns_updatemethod_increment = 0,
  dns_updatemethod_unixtime = 1,
};

// The serial that follows `serial`.  Increment: serial + 1 modulo 2^32,
// skipping 0 (some secondaries treat 0 as "no serial").  Unixtime: the
// current time when it is ahead of serial in RFC 1982 terms, else as
// increment.
std::uint32_t dns_update_soaserial(std::uint32_t serial, dns_updatemethod_t method);

// Log lines of dns_update_signatures go through the caller (an update
// logs them against its client).
using dns_updatelogfunc_t = void (*)(void *arg, dns_zone_t *zone, int level,
                                     const char *message);

// Keeps a signed zone signed after the changes of diff were applied to
// newver: every RRset the diff touched is signed again with the zone's
// active keys from its key directory (valid for sigvalidityinterval
// seconds), the NSEC chain or each complete NSEC3 chain is mended around
// the names that came or went (also below a delegation that came or
// went), and each of these changes is applied to newver and appended to
// diff, so that the journal holds them.  A zone without any usable key
// is an error (KEL_R_NOTFOUND): an unsigned change would not validate.
kel_result_t dns_update_signatures(dns_updatelogfunc_t logcb, void *arg, dns_db_t *db,
                                   dns_zone_t *zone, dns_dbversion_t *oldver,
                                   dns_dbversion_t *newver, dns_diff_t *diff,
                                   std::uint32_t sigvalidityinterval);
