/*
 * Converts bytes to base64 text and back. Encoding reserves four characters for every started
 * group of three bytes and writes them through group_writer, which puts in the line breaks.
 * Decoding runs inside decode_into: decode gathers four characters, checks them and puts one to
 * three bytes in the sink. Unlike the base32 decoder, it insists on complete padding.
 */
#include <kel/base64.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include "codec_p.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, 64 for '=', 0xff otherwise.
struct table {
  unsigned char v[256];
  constexpr table() : v() {
    for (int i = 0; i < 256; i++) v[i] = 0xff;
    // Letters are entered in one case only, because here 'A' (0) and 'a' (26) are different
    // digits.
    for (int i = 0; i < 64; i++) v[static_cast<unsigned char>(alphabet[i])] = i;
    v[static_cast<unsigned char>('=')] = 64;
  }
};
constexpr table values;

// Pads are stored in the group and counted in digits as well as in pads, so a group is complete at
// four characters of either kind.
template <typename Sink>
kel_result_t decode(const char *text, std::size_t len, Sink &sink) {
  unsigned int quad[4];
  int digits = 0;     // of the current group
  int pads = 0;       // '=' in the current group
  bool ended = false;  // a padded group closed the text
  for (std::size_t i = 0; i < len; i++) {
    char c = text[i];
    if (kel::text::is_space(c)) continue;
    unsigned int v = values.v[static_cast<unsigned char>(c)];
    if (v == 0xff || ended) return KEL_R_BADBASE64;
    if (v == 64) {
      if (digits < 2) return KEL_R_BADBASE64;  // "=" in the first two places
      pads++;
    } else if (pads > 0) {
      return KEL_R_BADBASE64;  // data after a pad
    }
    quad[digits++] = v;
    if (digits < 4) continue;
    digits = 0;
    // The last data character of a padded group has bits that belong to no byte, and they must be
    // zero. Zg== ends in 32, whose low four bits are clear, and gives 0x66; Zh== ends in 33 and is
    // refused.
    if (pads == 2 && (quad[1] & 0x0f) != 0) return KEL_R_BADBASE64;
    if (pads == 1 && (quad[2] & 0x03) != 0) return KEL_R_BADBASE64;
    sink.put(static_cast<unsigned char>((quad[0] << 2) | (quad[1] >> 4)));
    // The cast drops the bits above the low eight, which already went into the byte before.
    if (pads < 2) sink.put(static_cast<unsigned char>((quad[1] << 4) | (quad[2] >> 2)));
    if (pads < 1) sink.put(static_cast<unsigned char>((quad[2] << 6) | quad[3]));
    if (pads > 0) ended = true;
    pads = 0;
  }
  // Leftover characters mean a group without its full padding, such as Zg or Zg=.
  return digits == 0 ? KEL_R_SUCCESS : KEL_R_BADBASE64;
}

}  // namespace

kel_result_t kel_base64_totext(const kel_region_t *source, int wordlength,
                               const char *wordbreak, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  std::size_t n = source->length;
  kel::text::group_writer w;
  kel_result_t result =
      kel::text::group_writer::start(target, (n + 2) / 3 * 4, 4, wordlength, wordbreak, &w);
  if (result != KEL_R_SUCCESS) return result;
  const unsigned char *p = source->base;
  for (; n >= 3; n -= 3, p += 3) {
    w.put(alphabet[p[0] >> 2]);
    w.put(alphabet[((p[0] & 0x03) << 4) | (p[1] >> 4)]);
    w.put(alphabet[((p[1] & 0x0f) << 2) | (p[2] >> 6)]);
    w.put(alphabet[p[2] & 0x3f]);
  }
  if (n > 0) {
    w.put(alphabet[p[0] >> 2]);
    if (n == 1) {
      w.put(alphabet[(p[0] & 0x03) << 4]);
      w.put('=');
    } else {
      w.put(alphabet[((p[0] & 0x03) << 4) | (p[1] >> 4)]);
      w.put(alphabet[(p[1] & 0x0f) << 2]);
    }
    // Both cases end in one '='; a single leftover byte has already written another.
    w.put('=');
  }
  w.finish();
  return KEL_R_SUCCESS;
}

kel_result_t kel_base64_decodestring(const char *cstr, kel_buffer_t *target) {
  REQUIRE(cstr != nullptr);
  return kel::text::decode_into(cstr, std::strlen(cstr), target,
                                [](const char *t, std::size_t l, auto &sink) {
                                  return decode(t, l, sink);
                                });
}

kel_result_t kel_base64_decoderegion(const kel_region_t *source, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  return kel::text::decode_into(reinterpret_cast<const char *>(source->base), source->length,
                                target, [](const char *t, std::size_t l, auto &sink) {
                                  return decode(t, l, sink);
                                });
}
