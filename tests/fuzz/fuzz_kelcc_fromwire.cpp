// Control messages from wire data.  The input is taken as a whole frame
// (so the length, version and signature checks see outside bytes) and,
// signed with the fuzzer's key, as a body (so the parser behind the
// signature sees them too).  Whatever decodes must encode again and decode
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <kel/buffer.h>
#include <kel/hmac.h>

#include <kelcc/cc.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

unsigned char key[] = "fuzzing control key";
kel_region_t secret = {key, sizeof(key) - 1};

std::string reencode(const kelcc_sexpr_t *msg) {
  static unsigned char space[1 << 17];
  kel_buffer_t b;
  kel_buffer_init(&b, space, sizeof(space));
  check(kelcc_cc_towire(msg, &b, &secret) == KEL_R_SUCCESS);
  return std::string(reinterpret_cast<char *>(space), b.used);
}

void decode(const unsigned char *data, std::size_t size) {
  kel_region_t r = {const_cast<unsigned char *>(data), static_cast<unsigned int>(size)};
  kelcc_sexpr_t *msg = nullptr;
  kel_result_t result = kelcc_cc_fromwire(&r, &msg, &secret);
  if (result != KEL_R_SUCCESS) {
    check(msg == nullptr);
    check(result == KELCC_R_FORMERR || result == KELCC_R_BADAUTH);
    return;
  }
  // Exercise the lookups the daemon makes.
  const char *s = nullptr;
  std::uint32_t v = 0;
  const kelcc_sexpr_t *ctrl = kelcc_alist_lookup(msg, "_ctrl");
  (void)kelcc_cc_lookupuint32(ctrl, "_tim", &v);
  (void)kelcc_cc_lookupuint32(ctrl, "_nonce", &v);
  (void)kelcc_cc_lookupstring(kelcc_alist_lookup(msg, "_data"), "type", &s);
  (void)kelcc_cc_isreply(msg);

  std::string again = reencode(msg);
  check(again.size() == size);
  kel_region_t r2 = {reinterpret_cast<unsigned char *>(again.data()),
                     static_cast<unsigned int>(again.size())};
  kelcc_sexpr_t *msg2 = nullptr;
  check(kelcc_cc_fromwire(&r2, &msg2, &secret) == KEL_R_SUCCESS);
  check(reencode(msg2) == again);
  kelcc_sexpr_free(&msg2);
  kelcc_sexpr_free(&msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 65536) return 0;
  decode(data, size);

  std::string wire("\0\0\0\1", 4);
  unsigned char mac[32];
  kel_hmacsha256_t ctx;
  kel_hmacsha256_init(&ctx, secret.base, secret.length);
  kel_hmacsha256_update(&ctx, reinterpret_cast<const unsigned char *>(wire.data()), 4);
  kel_hmacsha256_update(&ctx, data, static_cast<unsigned int>(size));
  kel_hmacsha256_sign(&ctx, mac, sizeof(mac));
  wire.append(reinterpret_cast<char *>(mac), sizeof(mac));
  wire.append(reinterpret_cast<const char *>(data), size);
  decode(reinterpret_cast<const unsigned char *>(wire.data()), wire.size());
  return 0;
}
