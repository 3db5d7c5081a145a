/*
 * Converts TTLs between text and seconds, reading plain numbers or numbers with unit letters under
 * a 32-bit limit and writing the shortest run of non-zero units.
 */
#include "ttl_p.h"

#include <kel/result.h>

#include <dns/result.h>

namespace dns_master_internal {

kel_result_t ttl_fromtext(std::string_view text, std::uint32_t *ttl) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return DNS_R_BADTTL;
  std::uint64_t total = 0, n = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + std::uint64_t(c - '0');
      // Tested at each digit, so neither the next n * 10 nor n * mult can wrap 64 bits.
      if (n > 0xffffffffULL) return KEL_R_RANGE;
      digits = true;
      continue;
    }
    std::uint64_t mult;
    switch (c) {
      case 'w': case 'W': mult = 604800; break;
      case 'd': case 'D': mult = 86400; break;
      case 'h': case 'H': mult = 3600; break;
      case 'm': case 'M': mult = 60; break;
      case 's': case 'S': mult = 1; break;
      default: return DNS_R_BADTTL;
    }
    // A unit needs its own number: "1hm" stops here at the m.
    if (!digits) return DNS_R_BADTTL;
    total += n * mult;
    if (total > 0xffffffffULL) return KEL_R_RANGE;
    n = 0;
    digits = false;
  }
  // A number with no unit counts as seconds, so "1h30" gives 3630.
  total += n;
  if (total > 0xffffffffULL) return KEL_R_RANGE;
  *ttl = std::uint32_t(total);
  return KEL_R_SUCCESS;
}

std::string ttl_totext_units(std::uint32_t ttl) {
  static const struct {
    std::uint32_t secs;
    char unit;
  } units[] = {{604800, 'W'}, {86400, 'D'}, {3600, 'H'}, {60, 'M'}, {1, 'S'}};
  if (ttl == 0) return "0S";
  std::string out;
  for (const auto &u : units) {
    if (ttl >= u.secs) {
      out += std::to_string(ttl / u.secs);
      out += u.unit;
      // The remainder passes to the next smaller unit: 90061 becomes "1D1H1M1S".
      ttl %= u.secs;
    }
  }
  return out;
}

}  // namespace dns_master_internal
