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
