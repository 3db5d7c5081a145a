// Names from (possibly compressed) wire data: parse every name the input
// holds, then check that text and wire forms round-trip, that the
// renderer for names under the suffix of the name before writes the same
// octets as the plain one, and that the comparison functions agree with
// each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2 || size > 65535) return 0;
  // First byte: where the first name starts within the rest.
  unsigned int start = data[0];
  auto *msg = const_cast<std::uint8_t *>(data + 1);
  unsigned int len = static_cast<unsigned int>(size - 1);
  if (start > len) start = len;

  kel_buffer_t src;
  kel_buffer_init(&src, msg, len);
  kel_buffer_add(&src, len);
  kel_buffer_forward(&src, start);
  kel_buffer_setactive(&src, kel_buffer_remaininglength(&src));

  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_ANY);
  static unsigned char out[70000];
  kel_buffer_t rendered;
  kel_buffer_init(&rendered, out, sizeof(out));
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  // The same names through the sibling renderer, in either case mode.
  static unsigned char out2[70000];
  kel_buffer_t rendered2;
  kel_buffer_init(&rendered2, out2, sizeof(out2));
  dns_compress_t cctx2;
  dns_compress_init(&cctx2, -1, nullptr);
  const bool sensitive = (size & 1) != 0;
  dns_compress_setsensitive(&cctx, sensitive);
  dns_compress_setsensitive(&cctx2, sensitive);

  dns_fixedname_t prevf;
  dns_name_t *prev = dns_fixedname_initname(&prevf);
  bool have_prev = false;

  for (int i = 0; i < 64; i++) {
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    unsigned int before = src.current;
    kel_result_t result = dns_name_fromwire(name, &src, &dctx, 0, nullptr);
    if (result != KEL_R_SUCCESS) {
      check(src.current == before);
      break;
    }
    check(src.current > before);
    check(dns_name_isvalid(name) && dns_name_isabsolute(name) && name->length <= 255);

    // Text round trip.
    char text[DNS_NAME_FORMATSIZE];
    kel_buffer_t tb;
    kel_buffer_init(&tb, text, sizeof(text));
    check(dns_name_totext(name, false, &tb) == KEL_R_SUCCESS);
    dns_fixedname_t backf;
    dns_name_t *back = dns_fixedname_initname(&backf);
    check(dns_name_fromtext(back, &tb, nullptr, 0, nullptr) == KEL_R_SUCCESS);
    check(dns_name_caseequal(name, back));
    char formatted[DNS_NAME_FORMATSIZE];
    dns_name_format(name, formatted, sizeof(formatted));

    // Wire round trip with compression against earlier names.
    unsigned int at = rendered.used;
    kel_result_t plain = dns_name_towire(name, &cctx, &rendered);
    check(dns_name_towiresibling(name, &cctx2, &rendered2) == plain);
    check(rendered2.used == rendered.used && std::memcmp(out, out2, rendered.used) == 0);
    if (plain == KEL_R_SUCCESS) {
      kel_buffer_t rb;
      kel_buffer_init(&rb, out, rendered.used);
      kel_buffer_add(&rb, rendered.used);
      kel_buffer_forward(&rb, at);
      kel_buffer_setactive(&rb, rendered.used - at);
      dns_fixedname_t wf;
      dns_name_t *w = dns_fixedname_initname(&wf);
      check(dns_name_fromwire(w, &rb, &dctx, 0, nullptr) == KEL_R_SUCCESS);
      check(dns_name_equal(w, name));
      check(rb.current == rendered.used);
    }

    check(dns_name_hash(name, false) == dns_name_hash(back, false));
    if (have_prev) {
      int order;
      unsigned int nlabels;
      dns_namereln_t r = dns_name_fullcompare(prev, name, &order, &nlabels);
      int reverse;
      unsigned int nlabels2;
      dns_namereln_t r2 = dns_name_fullcompare(name, prev, &reverse, &nlabels2);
      check((order < 0) == (reverse > 0) && (order == 0) == (reverse == 0));
      check(nlabels == nlabels2 && nlabels >= 1);
      check((r == dns_namereln_equal) == dns_name_equal(prev, name));
      check((r == dns_namereln_equal) == (r2 == dns_namereln_equal));
    }
    check(dns_name_copy(name, prev, nullptr) == KEL_R_SUCCESS);
    have_prev = true;
  }
  dns_compress_invalidate(&cctx);
  dns_compress_invalidate(&cctx2);
  return 0;
}
