/*
 * Converts bytes to upper-case hex pairs and back. Encoding reserves two characters per byte and
 * writes them through group_writer, so a line break never splits a pair. Decoding accepts either
 * case and runs inside decode_into, which adds the bytes to the target only if the whole text is
 * good and fits.
 */
#include <kel/hex.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include "codec_p.h"

namespace {

constexpr char digits[] = "0123456789ABCDEF";

// Returns -1 for anything but a hex digit; decode turns that into KEL_R_BADHEX.
int value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <typename Sink>
kel_result_t decode(const char *text, std::size_t len, Sink &sink) {
  // Holds the first digit of a pair, or -1 when none is waiting. It survives white space, so "4 1"
  // still gives 0x41.
  int high = -1;
  for (std::size_t i = 0; i < len; i++) {
    char c = text[i];
    if (kel::text::is_space(c)) continue;
    int v = value(c);
    if (v < 0) return KEL_R_BADHEX;
    if (high < 0) {
      high = v;
    } else {
      sink.put(static_cast<unsigned char>((high << 4) | v));
      high = -1;
    }
  }
  // A digit still waiting means an odd count, which fails even though the earlier pairs have
  // already been put in the sink.
  return high < 0 ? KEL_R_SUCCESS : KEL_R_BADHEX;
}

}  // namespace

kel_result_t kel_hex_totext(const kel_region_t *source, int wordlength,
                            const char *wordbreak, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  kel::text::group_writer w;
  kel_result_t result = kel::text::group_writer::start(
      target, std::size_t(source->length) * 2, 2, wordlength, wordbreak, &w);
  if (result != KEL_R_SUCCESS) return result;
  for (unsigned int i = 0; i < source->length; i++) {
    w.put(digits[source->base[i] >> 4]);
    w.put(digits[source->base[i] & 0x0f]);
  }
  w.finish();
  return KEL_R_SUCCESS;
}

kel_result_t kel_hex_decodestring(const char *cstr, kel_buffer_t *target) {
  REQUIRE(cstr != nullptr);
  return kel::text::decode_into(cstr, std::strlen(cstr), target,
                                [](const char *t, std::size_t l, auto &sink) {
                                  return decode(t, l, sink);
                                });
}

kel_result_t kel_hex_decoderegion(const kel_region_t *source, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  return kel::text::decode_into(reinterpret_cast<const char *>(source->base), source->length,
                                target, [](const char *t, std::size_t l, auto &sink) {
                                  return decode(t, l, sink);
                                });
}
