/*
 * Converts DNS classes between number and text, using one table for reading and another for
 * writing. Classes without a mnemonic take the form CLASS followed by the number, in both
 * directions.
 */
#include <dns/rdataclass.h>

#include <dns/result.h>

#include "codetext.h"

using namespace dns_codes;

namespace {

// Two spellings are accepted for CH and HS, while output holds one per class, so "CHAOS" is read
// and later written as "CH".
constexpr mnemonic input[] = {
    {dns_rdataclass_in, "IN"},     {dns_rdataclass_chaos, "CH"},
    {dns_rdataclass_chaos, "CHAOS"}, {dns_rdataclass_hs, "HS"},
    {dns_rdataclass_hs, "HESIOD"}, {dns_rdataclass_none, "NONE"},
    {dns_rdataclass_any, "ANY"},
};
constexpr mnemonic output[] = {
    {dns_rdataclass_in, "IN"},     {dns_rdataclass_chaos, "CH"},
    {dns_rdataclass_hs, "HS"},     {dns_rdataclass_none, "NONE"},
    {dns_rdataclass_any, "ANY"},
};

}  // namespace

kel_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp, kel_textregion_t *source) {
  REQUIRE(classp != nullptr && source != nullptr);
  unsigned int v;
  // "CLASS255" matches no mnemonic, so prefixed strips the five letters and yields 255; "CLASS"
  // alone or "CLASS65536" is rejected.
  if (lookup_text(input, std::size(input), source, &v) ||
      prefixed(source, "CLASS", 0xffff, &v)) {
    *classp = dns_rdataclass_t(v);
    return KEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

kel_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, kel_buffer_t *target) {
  REQUIRE(KEL_BUFFER_VALID(target));
  if (const char *s = lookup_value(output, std::size(output), rdclass))
    return puttext(target, s);
  return putnumber(target, "CLASS", rdclass);
}

void dns_rdataclass_format(dns_rdataclass_t rdclass, char *array, unsigned int size) {
  REQUIRE(array != nullptr || size == 0);
  format(array, size, [rdclass](kel_buffer_t *b) { return dns_rdataclass_totext(rdclass, b); });
}
