// Messages from wire data: parse with the option set the first byte picks,
// verify a TSIG against a ring that holds the key the seeds use, turn the
// message into a reply and render it, and render the parsed sections back
// to wire, which must parse again.  One message is reused throughout, as
// a server does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/result.h>
#include <dns/tsig.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct State {
  kel_mem_t *mctx = nullptr;
  dns_message_t *msg = nullptr;
  dns_message_t *again = nullptr;
  dns_tsig_keyring_t *ring = nullptr;
  State() {
    dns_result_register();
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) == KEL_R_SUCCESS);
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &again) == KEL_R_SUCCESS);
    check(dns_tsigkeyring_create(mctx, &ring) == KEL_R_SUCCESS);
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_initname(&f);
    check(dns_name_fromstring(n, "fuzz-key.", 0, nullptr) == KEL_R_SUCCESS);
    static const unsigned char secret[] = "fuzzing secret";
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    check(dns_tsigkey_create(n, dns_tsig_hmacsha256_name, secret, sizeof(secret) - 1, false,
                             nullptr, now, now, mctx, ring, nullptr) == KEL_R_SUCCESS);
  }
};

State &state() {
  static State s;
  return s;
}

// Renders what the message holds the way a server sends it.
kel_result_t render(State &s, dns_message_t *m, unsigned char *out, unsigned int size,
                    unsigned int *len) {
  kel_buffer_t b;
  kel_buffer_init(&b, out, size);
  dns_compress_t c;
  check(dns_compress_init(&c, -1, s.mctx) == KEL_R_SUCCESS);
  kel_result_t result = dns_message_renderbegin(m, &c, &b);
  if (result == KEL_R_SUCCESS) {
    result = dns_message_rendersection(m, DNS_SECTION_QUESTION, 0);
    for (dns_section_t sec : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
      if (result != KEL_R_SUCCESS) break;
      result = dns_message_rendersection(m, sec, DNS_MESSAGERENDER_PARTIAL);
    }
    if (result == KEL_R_SUCCESS)
      (void)dns_message_rendersection(m, DNS_SECTION_ADDITIONAL, 0);
    if (result == KEL_R_NOSPACE) m->flags |= DNS_MESSAGEFLAG_TC;
    result = dns_message_renderend(m);
  }
  dns_compress_invalidate(&c);
  *len = kel_buffer_usedlength(&b);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  State &s = state();
  unsigned int options = data[0] & 0x0f;
  auto *wire = const_cast<std::uint8_t *>(data + 1);
  unsigned int len = unsigned(size - 1);

  dns_message_reset(s.msg, DNS_MESSAGE_INTENTPARSE);
  kel_buffer_t src;
  kel_buffer_init(&src, wire, len);
  kel_buffer_add(&src, len);
  kel_result_t result = dns_message_parse(s.msg, &src, options);
  if (result != KEL_R_SUCCESS && result != DNS_R_RECOVERABLE) {
    // Whatever failed maps to an rcode, and an error reply can still be made.
    (void)dns_result_torcode(result);
    (void)dns_message_reply(s.msg, false);
    return 0;
  }

  if (dns_message_gettsig(s.msg, nullptr) != nullptr) {
    (void)dns_message_checksig(s.msg, s.ring, nullptr);
    dns_fixedname_t f;
    (void)dns_message_signer(s.msg, dns_fixedname_initname(&f));
  }

  static unsigned char out[65535];
  unsigned int outlen = 0;
  // The parsed sections rendered back: what we render we can read.
  s.msg->intent = DNS_MESSAGE_INTENTRENDER;
  kel_result_t r = render(s, s.msg, out, sizeof(out), &outlen);
  if (r == KEL_R_SUCCESS) {
    dns_message_reset(s.again, DNS_MESSAGE_INTENTPARSE);
    kel_buffer_t b;
    kel_buffer_init(&b, out, outlen);
    kel_buffer_add(&b, outlen);
    check(dns_message_parse(s.again, &b, 0) == KEL_R_SUCCESS);
    check(s.again->id == s.msg->id);
  }
  // A small UDP reply: the truncation rules must keep it well-formed.
  dns_message_renderreset(s.msg);
  r = render(s, s.msg, out, 512, &outlen);
  if (r == KEL_R_SUCCESS) {
    check(outlen <= 512);
    dns_message_reset(s.again, DNS_MESSAGE_INTENTPARSE);
    kel_buffer_t b;
    kel_buffer_init(&b, out, outlen);
    kel_buffer_add(&b, outlen);
    check(dns_message_parse(s.again, &b, 0) == KEL_R_SUCCESS);
  }
  // And the reply a server makes of it.
  dns_message_renderreset(s.msg);
  if (dns_message_reply(s.msg, s.msg->question_ok) == KEL_R_SUCCESS)
    (void)render(s, s.msg, out, 512, &outlen);
  return 0;
}
