// TTL texts of the reader and the dumper (internal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <kel/types.h>

namespace dns_master_internal {

// "3600", "1w2d3h4m5s" (units in either case, in any order, each at
// most once is not required).  DNS_R_BADTTL for other text, KEL_R_RANGE
// above 2^32-1.
kel_result_t ttl_fromtext(std::string_view text, std::uint32_t *ttl);
// "1W2D3H4M5S" form ("0S" for 0).
std::string ttl_totext_units(std::uint32_t ttl);

}  // namespace dns_master_internal
