// Class numbers.
#pragma once

#include <dns/types.h>

// Compile-time class numbers as carried in DNS messages; chaos and ch are both 3, so one switch
// cannot list both as cases.
inline constexpr dns_rdataclass_t dns_rdataclass_reserved0 = 0;
inline constexpr dns_rdataclass_t dns_rdataclass_in = 1;
inline constexpr dns_rdataclass_t dns_rdataclass_chaos = 3;
inline constexpr dns_rdataclass_t dns_rdataclass_ch = 3;
inline constexpr dns_rdataclass_t dns_rdataclass_hs = 4;
inline constexpr dns_rdataclass_t dns_rdataclass_none = 254;
inline constexpr dns_rdataclass_t dns_rdataclass_any = 255;
