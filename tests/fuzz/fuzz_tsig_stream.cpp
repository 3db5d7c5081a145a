// TSIG from both ends of a connection.  The first byte chooses:
//  - even: the bytes are a request a server verifies against its ring
//    and then answers signed with whatever key the verification left
//    (a name-only key, a MAC that failed, a stale time: the error forms
//    of the reply);
//  - odd: the bytes are length-prefixed messages of a signed TCP answer
//    to a query we signed, verified one after the other as a transfer
//    reads them (unsigned messages riding between signed ones, a MAC
//    that stops, a key or algorithm that changes mid-stream), by a clock
//    that stands still.
// Every outcome must be a result: no crash, no leak, no assertion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>

namespace {

// The client's clock reads this time, so a seed signed for it verifies
// on any day and the fuzzer starts from streams that get deep.
constexpr std::int64_t kStreamTime = 1798000000;

std::int64_t stream_adjust() {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  return kStreamTime - std::int64_t(now);
}

void check(bool ok) {
  if (!ok) std::abort();
}

struct State {
  kel_mem_t *mctx = nullptr;
  dns_tsig_keyring_t *ring = nullptr;
  dns_tsigkey_t *key = nullptr;        // the stream's key, full MACs
  dns_tsigkey_t *truncated = nullptr;  // in the ring, MACs cut to 80 bits
  kel_buffer_t *querytsig = nullptr;   // the signed query's TSIG
  State() {
    dns_result_register();
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(dns_tsigkeyring_create(mctx, &ring) == KEL_R_SUCCESS);
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    static const unsigned char secret[] = "a secret of the fuzzed stream";
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_initname(&f);
    check(dns_name_fromstring(n, "stream-key.", 0, nullptr) == KEL_R_SUCCESS);
    check(dns_tsigkey_create(n, dns_tsig_hmacsha256_name, secret, sizeof(secret) - 1, false,
                             nullptr, now, now, mctx, ring, &key) == KEL_R_SUCCESS);
    check(dns_name_fromstring(n, "short-key.", 0, nullptr) == KEL_R_SUCCESS);
    check(dns_tsigkey_create(n, dns_tsig_hmacsha1_name, secret, sizeof(secret) - 1, false,
                             nullptr, now, now, mctx, ring, &truncated) == KEL_R_SUCCESS);
    check(dns_tsigkey_setdigestbits(truncated, 80) == KEL_R_SUCCESS);
    sign_query();
  }

  // An AXFR query signed with the stream's key: its MAC starts the chain
  // the answer's MACs continue.
  void sign_query() {
    dns_message_t *q = nullptr;
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &q) == KEL_R_SUCCESS);
    q->id = 0x1234;
    q->timeadjust = static_cast<int>(stream_adjust());
    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrds = nullptr;
    check(dns_message_gettempname(q, &qname) == KEL_R_SUCCESS);
    check(dns_message_gettemprdataset(q, &qrds) == KEL_R_SUCCESS);
    static unsigned char example[] = "\007example";  // with the root label's 0
    kel_region_t region = {example, sizeof(example)};
    dns_name_init(qname, nullptr);
    dns_name_fromregion(qname, &region);
    dns_rdataset_init(qrds);
    dns_rdataset_makequestion(qrds, dns_rdataclass_in, dns_rdatatype_axfr);
    qname->list.head = qname->list.tail = qrds;
    qrds->link.prev = qrds->link.next = nullptr;
    dns_message_addname(q, qname, DNS_SECTION_QUESTION);
    check(dns_message_settsigkey(q, key) == KEL_R_SUCCESS);
    static unsigned char wire[512];
    kel_buffer_t b;
    kel_buffer_init(&b, wire, sizeof(wire));
    dns_compress_t c;
    check(dns_compress_init(&c, -1, mctx) == KEL_R_SUCCESS);
    check(dns_message_renderbegin(q, &c, &b) == KEL_R_SUCCESS);
    check(dns_message_rendersection(q, DNS_SECTION_QUESTION, 0) == KEL_R_SUCCESS);
    check(dns_message_renderend(q) == KEL_R_SUCCESS);
    dns_compress_invalidate(&c);
    check(dns_message_getquerytsig(q, mctx, &querytsig) == KEL_R_SUCCESS);
    dns_message_destroy(&q);
  }
};

State &state() {
  static State s;
  return s;
}

void as_server(State &s, const std::uint8_t *data, std::size_t size) {
  dns_message_t *msg = nullptr;
  check(dns_message_create(s.mctx, DNS_MESSAGE_INTENTPARSE, &msg) == KEL_R_SUCCESS);
  kel_buffer_t src;
  kel_buffer_init(&src, const_cast<std::uint8_t *>(data), static_cast<unsigned int>(size));
  kel_buffer_add(&src, static_cast<unsigned int>(size));
  if (dns_message_parse(msg, &src, 0) == KEL_R_SUCCESS) {
    (void)dns_message_checksig(msg, s.ring, nullptr);
    // The reply goes out signed with whatever key verification left.
    if (dns_message_gettsigkey(msg) != nullptr &&
        dns_message_reply(msg, true) == KEL_R_SUCCESS) {
      static unsigned char out[65535];
      kel_buffer_t b;
      kel_buffer_init(&b, out, sizeof(out));
      dns_compress_t c;
      check(dns_compress_init(&c, -1, s.mctx) == KEL_R_SUCCESS);
      if (dns_message_renderbegin(msg, &c, &b) == KEL_R_SUCCESS) {
        (void)dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
        (void)dns_message_renderend(msg);
      }
      dns_compress_invalidate(&c);
    }
  }
  dns_message_destroy(&msg);
}

void as_client(State &s, const std::uint8_t *data, std::size_t size) {
  kel_buffer_t *lasttsig = nullptr;
  check(kel_buffer_allocate(s.mctx, &lasttsig, kel_buffer_usedlength(s.querytsig)) ==
        KEL_R_SUCCESS);
  kel_buffer_putmem(lasttsig, static_cast<unsigned char *>(s.querytsig->base),
                    kel_buffer_usedlength(s.querytsig));
  dns_tsigctx_t *ctx = nullptr;
  unsigned int nmsg = 0;
  kel_result_t r = KEL_R_SUCCESS;
  while (r == KEL_R_SUCCESS && size >= 2) {
    const std::size_t n = (std::size_t(data[0]) << 8) | data[1];
    data += 2;
    size -= 2;
    if (n > size) break;
    kel_buffer_t wire;
    kel_buffer_init(&wire, const_cast<std::uint8_t *>(data), static_cast<unsigned int>(n));
    kel_buffer_add(&wire, static_cast<unsigned int>(n));
    data += n;
    size -= n;
    dns_message_t *msg = nullptr;
    check(dns_message_create(s.mctx, DNS_MESSAGE_INTENTPARSE, &msg) == KEL_R_SUCCESS);
    r = dns_message_settsigkey(msg, s.key);
    if (r == KEL_R_SUCCESS) r = dns_message_setquerytsig(msg, lasttsig);
    msg->tcp_continuation = nmsg > 0;
    msg->timeadjust = static_cast<int>(stream_adjust());
    msg->tsigctx = ctx;
    ctx = nullptr;
    if (r == KEL_R_SUCCESS) r = dns_message_parse(msg, &wire, DNS_MESSAGEPARSE_PRESERVEORDER);
    if (r == KEL_R_SUCCESS) {
      kel_buffer_first(&wire);
      r = dns_tsig_verify(&wire, msg, nullptr, nullptr);
    }
    if (r == KEL_R_SUCCESS) {
      if (msg->tsig != nullptr) {
        kel_buffer_free(&lasttsig);
        r = dns_message_getquerytsig(msg, s.mctx, &lasttsig);
      } else {
        ctx = msg->tsigctx;
        msg->tsigctx = nullptr;
      }
    }
    nmsg++;
    dns_message_destroy(&msg);
  }
  if (ctx != nullptr) dns_tsigctx_destroy(&ctx);
  if (lasttsig != nullptr) kel_buffer_free(&lasttsig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  State &s = state();
  if ((data[0] & 1) == 0)
    as_server(s, data + 1, size - 1);
  else
    as_client(s, data + 1, size - 1);
  return 0;
}
