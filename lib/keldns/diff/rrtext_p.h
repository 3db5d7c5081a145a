// One record as a master-file line (absolute owner, TTL, class, type,
// rdata), for the diff and journal printers.
#pragma once

#include <string>

#include <dns/name.h>
#include <dns/rdata.h>

namespace dns_internal {
// Appends the record's text to out; false when the rdata cannot be
// rendered (a damaged record), with "<unprintable>" in its place.
bool rr_totext(const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
               std::string &out);
}  // namespace dns_internal
