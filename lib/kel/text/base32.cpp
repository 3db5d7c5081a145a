/*
 * Converts bytes to base32 text and back for two alphabets, which share all the logic and differ
 * in the table passed in and in whether output is padded. Encoding works out the text length, lets
 * group_writer check the room, then turns five bytes at a time into eight characters. Decoding
 * goes through decode_into, which gives decode a sink; decode gathers characters into groups and
 * flush turns each group into bytes. Bytes that reached the sink before an error are not counted
 * into the target.
 */
#include <kel/base32.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include "codec_p.h"

namespace {

constexpr char base32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char base32hex_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// 0-31 for alphabet characters of either case, 32 for '=', 0xff otherwise.
struct table {
  unsigned char v[256];
  // Inverts the alphabet at compile time. The 0xff fill has to come first, because the later steps
  // overwrite only the accepted characters.
  constexpr explicit table(const char *alphabet) : v() {
    for (int i = 0; i < 256; i++) v[i] = 0xff;
    for (int i = 0; i < 32; i++) {
      unsigned char c = static_cast<unsigned char>(alphabet[i]);
      v[c] = static_cast<unsigned char>(i);
      // Setting bit 0x20 gives the lower-case form of an ASCII letter, so 'a' decodes like 'A'.
      if (c >= 'A' && c <= 'Z') v[c | 0x20] = static_cast<unsigned char>(i);
    }
    v[static_cast<unsigned char>('=')] = 32;
  }
};
constexpr table base32_values(base32_alphabet);
constexpr table base32hex_values(base32hex_alphabet);

// Characters of a final group that give whole bytes, and the bytes.
constexpr int bytes_for_digits[8] = {0, -1, 1, -1, 2, 3, -1, 4};

// Turns one group into bytes, highest byte first. Groups of 1, 3 or 6 characters match no whole
// number of bytes and are refused before anything reaches the sink.
template <typename Sink>
kel_result_t flush(const unsigned int *g, int digits, Sink &sink) {
  if (digits < 0 || digits > 8) return KEL_R_BADBASE32;
  int nbytes = digits == 8 ? 5 : bytes_for_digits[digits];
  if (nbytes < 0) return KEL_R_BADBASE32;
  std::uint64_t bits = 0;
  for (int i = 0; i < digits; i++) bits = (bits << 5) | g[i];
  int extra = digits * 5 - nbytes * 8;  // unused low bits, must be zero
  // MY has values 12 and 24, so bits is 408; its two extra bits are zero and 408 >> 2 is 0x66. MZ
  // gives 409 and is refused. A full group has no extra bits, so the mask is 0.
  if ((bits & ((1u << extra) - 1)) != 0) return KEL_R_BADBASE32;
  bits >>= extra;
  for (int i = nbytes - 1; i >= 0; i--) sink.put(static_cast<unsigned char>(bits >> (8 * i)));
  return KEL_R_SUCCESS;
}

template <typename Sink>
kel_result_t decode(const table &values, const char *text, std::size_t len, Sink &sink) {
  unsigned int group[8];
  int digits = 0;  // data characters of the current group
  int pads = 0;    // '=' after them
  bool ended = false;
  for (std::size_t i = 0; i < len; i++) {
    char c = text[i];
    if (kel::text::is_space(c)) continue;
    unsigned int v = values.v[static_cast<unsigned char>(c)];
    // White space was skipped above, so it is the one thing that may still follow a padded group.
    if (v == 0xff || ended) return KEL_R_BADBASE32;
    if (v == 32) {
      if (digits == 0) return KEL_R_BADBASE32;
      pads++;
      // Padding must fill the group to eight places: two data characters need six '='.
      if (digits + pads < 8) continue;
      kel_result_t r = flush(group, digits, sink);
      if (r != KEL_R_SUCCESS) return r;
      ended = true;
      continue;
    }
    if (pads > 0) return KEL_R_BADBASE32;
    group[digits++] = v;
    if (digits < 8) continue;
    kel_result_t r = flush(group, digits, sink);
    if (r != KEL_R_SUCCESS) return r;
    digits = 0;
  }
  if (ended) return KEL_R_SUCCESS;
  if (pads > 0) return KEL_R_BADBASE32;  // padding cut short
  // Padding may be left out altogether, with either alphabet; flush then judges the short last
  // group.
  return digits == 0 ? KEL_R_SUCCESS : flush(group, digits, sink);
}

// The fewest 5-bit characters that hold the bytes: 3 bytes are 24 bits and need 5.
constexpr int digits_for_bytes[5] = {0, 2, 4, 5, 7};

kel_result_t totext(const char *alphabet, bool pad, const kel_region_t *source, int wordlength,
                    const char *wordbreak, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  std::size_t n = source->length;
  std::size_t textlen = n / 5 * 8;
  // This must equal the number of put calls below, since start checks the room by it and finish
  // adds that total to the target.
  if (n % 5 != 0) textlen += pad ? 8 : digits_for_bytes[n % 5];
  kel::text::group_writer w;
  kel_result_t result =
      kel::text::group_writer::start(target, textlen, 8, wordlength, wordbreak, &w);
  if (result != KEL_R_SUCCESS) return result;
  const unsigned char *p = source->base;
  while (n > 0) {
    std::size_t take = n < 5 ? n : 5;
    std::uint64_t bits = 0;
    // Absent bytes count as zero, so a short group still fills 40 bits and its first character
    // sits at shift 35. The byte 0x66 gives 01100 and 11000, which are 12 and 24: MY.
    for (std::size_t i = 0; i < 5; i++) bits = (bits << 8) | (i < take ? p[i] : 0);
    int digits = take == 5 ? 8 : digits_for_bytes[take];
    for (int i = 0; i < digits; i++) w.put(alphabet[(bits >> (35 - 5 * i)) & 0x1f]);
    if (pad)
      for (int i = digits; i < 8; i++) w.put('=');
    p += take;
    n -= take;
  }
  w.finish();
  return KEL_R_SUCCESS;
}

template <typename Text>
kel_result_t decode_text(const table &values, Text text, std::size_t len,
                         kel_buffer_t *target) {
  return kel::text::decode_into(text, len, target,
                                [&values](const char *t, std::size_t l, auto &sink) {
                                  return decode(values, t, l, sink);
                                });
}

}  // namespace

kel_result_t kel_base32_totext(const kel_region_t *source, int wordlength,
                               const char *wordbreak, kel_buffer_t *target) {
  return totext(base32_alphabet, true, source, wordlength, wordbreak, target);
}

kel_result_t kel_base32_decodestring(const char *cstr, kel_buffer_t *target) {
  REQUIRE(cstr != nullptr);
  return decode_text(base32_values, cstr, std::strlen(cstr), target);
}

kel_result_t kel_base32_decoderegion(const kel_region_t *source, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  return decode_text(base32_values, reinterpret_cast<const char *>(source->base),
                     source->length, target);
}

kel_result_t kel_base32hex_totext(const kel_region_t *source, int wordlength,
                                  const char *wordbreak, kel_buffer_t *target) {
  return totext(base32hex_alphabet, false, source, wordlength, wordbreak, target);
}

kel_result_t kel_base32hex_decodestring(const char *cstr, kel_buffer_t *target) {
  REQUIRE(cstr != nullptr);
  return decode_text(base32hex_values, cstr, std::strlen(cstr), target);
}

kel_result_t kel_base32hex_decoderegion(const kel_region_t *source, kel_buffer_t *target) {
  REQUIRE(source != nullptr && (source->base != nullptr || source->length == 0));
  return decode_text(base32hex_values, reinterpret_cast<const char *>(source->base),
                     source->length, target);
}
