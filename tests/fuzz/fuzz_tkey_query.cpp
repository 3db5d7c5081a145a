// TKEY queries from wire data: parsed, taken as signed by a configured
// key when they carry a TSIG (the fuzzer cannot make a MAC), answered by
// the TKEY code with a Diffie-Hellman key of the well-known group, and
// the answer rendered.  Keys agreed along the way are deleted again, so
// the ring stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dst/dst.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Two keyrings are kept apart on purpose: ring takes the keys agreed with a client, reserved holds
// the signer. Deleting everything in ring after a run therefore cannot remove the signer.
struct State {
  kel_mem_t *mctx = nullptr;
  dns_message_t *msg = nullptr;
  dns_tsig_keyring_t *ring = nullptr;
  dns_tsig_keyring_t *reserved = nullptr;
  dns_tkeyctx_t *tctx = nullptr;
  dns_tsigkey_t *signer = nullptr;
  State() {
    dns_result_register();
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    // The crypto library has to be set up before the Diffie-Hellman key and the signer are made
    // below.
    check(dst_lib_init(mctx, nullptr, 0) == KEL_R_SUCCESS);
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) == KEL_R_SUCCESS);
    check(dns_tsigkeyring_create(mctx, &ring) == KEL_R_SUCCESS);
    check(dns_tsigkeyring_create(mctx, &reserved) == KEL_R_SUCCESS);
    check(dns_tkeyctx_create(mctx, nullptr, &tctx) == KEL_R_SUCCESS);
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_initname(&f);
    check(dns_name_fromstring(n, "fuzz-server.", 0, nullptr) == KEL_R_SUCCESS);
    // The generated key is stored straight in the TKEY context, where the query code finds it. It
    // is made once, since generating one for each input would be slow.
    check(dst_key_generate(n, DST_ALG_DH, 768, 0, 0x0200, 3, 1, mctx, &tctx->dhkey) ==
          KEL_R_SUCCESS);
    check(dns_name_fromstring(n, "fuzz-key.", 0, nullptr) == KEL_R_SUCCESS);
    static const unsigned char secret[] = "fuzzing secret";
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    // The length leaves out the string's final zero, so the secret is 14 bytes.
    check(dns_tsigkey_create(n, dns_tsig_hmacsha256_name, secret, sizeof(secret) - 1, false,
                             nullptr, now, now, mctx, reserved, &signer) == KEL_R_SUCCESS);
  }
};

State &state() {
  static State s;
  return s;
}

// Only notes the key and lets the walk go on. Deleting here would change the ring while it is
// being walked.
kel_result_t forget(void *arg, dns_tsigkey_t *key) {
  static_cast<std::vector<dns_tsigkey_t *> *>(arg)->push_back(key);
  return KEL_R_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 65535) return 0;
  State &s = state();
  // Also drops the signing key and the answer that the previous run left on the message.
  dns_message_reset(s.msg, DNS_MESSAGE_INTENTPARSE);
  kel_buffer_t src;
  kel_buffer_init(&src, const_cast<std::uint8_t *>(data), static_cast<unsigned int>(size));
  kel_buffer_add(&src, static_cast<unsigned int>(size));
  if (dns_message_parse(s.msg, &src, 0) != KEL_R_SUCCESS) return 0;
  // Both flags are set by hand, as if a check had been made and passed. A query without a TSIG
  // goes on with neither flag nor key, so the refusal of unsigned queries is reached too.
  if (dns_message_gettsig(s.msg, nullptr) != nullptr) {
    s.msg->verify_attempted = true;
    s.msg->verified_sig = true;
    check(dns_message_settsigkey(s.msg, s.signer) == KEL_R_SUCCESS);
  }
  // The query message itself becomes the answer, so the same object is rendered. A failure here is
  // an ordinary outcome and skips only the rendering.
  if (dns_tkey_processquery(s.msg, s.tctx, s.ring, s.reserved) == KEL_R_SUCCESS) {
    static unsigned char out[65535];
    kel_buffer_t b;
    kel_buffer_init(&b, out, sizeof(out));
    dns_compress_t c;
    check(dns_compress_init(&c, -1, s.mctx) == KEL_R_SUCCESS);
    if (dns_message_renderbegin(s.msg, &c, &b) == KEL_R_SUCCESS) {
      (void)dns_message_rendersection(s.msg, DNS_SECTION_QUESTION, 0);
      (void)dns_message_rendersection(s.msg, DNS_SECTION_ANSWER, 0);
      (void)dns_message_renderend(s.msg);
    }
    // Stands outside the inner condition so that the compression state is released even when
    // rendering could not begin.
    dns_compress_invalidate(&c);
  }
  // This runs after a failed query as well, so a key added before the failure does not stay in the
  // ring.
  std::vector<dns_tsigkey_t *> keys;
  (void)dns_tsigkeyring_walk(s.ring, forget, &keys);
  for (dns_tsigkey_t *k : keys) (void)dns_tsigkeyring_delete(s.ring, &k->name);
  return 0;
}
