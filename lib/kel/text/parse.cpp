/*
 * Strict parsing of unsigned numbers: the whole string must be digits in the given base, and the
 * caller's variable changes only on success. The three entry points differ in the limit they pass
 * to parse, which makes their narrowing casts lossless.
 */
#include <kel/parse.h>

#include <cerrno>

#include <kel/assertions.h>
#include <kel/result.h>
#include <kel/string.h>

namespace {

kel_result_t parse(std::uint64_t max, std::uint64_t *out, const char *string, int base) {
  REQUIRE(string != nullptr);
  char *end;
  int saved = errno;
  // UINT64_MAX can be a real result as well as the overflow value, so errno is cleared first to
  // tell them apart, then restored for the caller.
  errno = 0;
  std::uint64_t v = kel_string_touint64(string, &end, base);
  bool overflow = errno == ERANGE;
  errno = saved;
  // Tested before the range, so an overlong number followed by a letter is KEL_R_BADNUMBER.
  if (end == string || *end != '\0') return KEL_R_BADNUMBER;
  if (overflow || v > max) return KEL_R_RANGE;
  *out = v;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel_parse_uint32(std::uint32_t *out, const char *string, int base) {
  REQUIRE(out != nullptr);
  std::uint64_t v;
  kel_result_t result = parse(UINT32_MAX, &v, string, base);
  if (result == KEL_R_SUCCESS) *out = static_cast<std::uint32_t>(v);
  return result;
}

kel_result_t kel_parse_uint16(std::uint16_t *out, const char *string, int base) {
  REQUIRE(out != nullptr);
  std::uint64_t v;
  kel_result_t result = parse(UINT16_MAX, &v, string, base);
  if (result == KEL_R_SUCCESS) *out = static_cast<std::uint16_t>(v);
  return result;
}

kel_result_t kel_parse_uint8(std::uint8_t *out, const char *string, int base) {
  REQUIRE(out != nullptr);
  std::uint64_t v;
  kel_result_t result = parse(UINT8_MAX, &v, string, base);
  if (result == KEL_R_SUCCESS) *out = static_cast<std::uint8_t>(v);
  return result;
}
