/*
 * Runs the request manager against small name servers made of plain sockets and checks the
 * completion event, the reply and the TSIG verdict. A test starts a Responder thread whose Mode
 * fixes how it answers, sends a query through the Request fixture, and waits on a Waiter whose
 * mailbox request_done fills from the task. The reply is parsed and its TSIG judged only
 * afterwards, when the test calls dns_request_getresponse, so a bad signature shows there and not
 * in the event's result. Requests must be destroyed, and Responders joined, before the managers
 * and keyrings they use are taken down.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>

#include "dispatch_testutil.h"

namespace {

using namespace disptest;

// Used as raw octets, 32 of them by strlen; the digits are not decoded as hex.
constexpr const char *kSecret = "0123456789abcdef0123456789abcdef";

// What the far end does with each query.
enum class Mode {
  answer,
  // Still reads and counts each query, so the timeout tests can tell how many tries were sent.
  silent,
  truncate,
  unsigned_reply,  // never signs
  tamper,          // changes a signed byte of the reply
  skew,            // its clock is far off
};

// A name server made of plain sockets and our message code: verifies the
// query's TSIG with its own ring and signs the reply.
class Responder {
 public:
  // The socket is open and addr filled in before the thread starts, so a test may send to addr as
  // soon as this returns.
  Responder(kel_mem_t *mctx, dns_tsig_keyring_t *ring, Mode mode, bool tcp)
      : mctx_(mctx), ring_(ring), mode_(mode), tcp_(tcp) {
    addr = tcp ? sock_.tcplisten() : sock_.udp();
    thread_ = std::thread([this] { run(); });
  }
  // The loop waits in 50 ms steps and looks at stop_ between them. The join must come before sock_
  // and the caller's keyring go away, since the thread uses both.
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  kel_sockaddr_t addr;
  // Atomic because the tests read it while the thread is still running.
  std::atomic<int> queries{0};
  std::atomic<in_port_t> lastport{0};
  // Not atomic: read it only once the reply to the query is in and no further query is on its way.
  std::string lastquery;

 private:
  void run() {
    int conn = -1;
    while (!stop_) {
      std::string q;
      kel_sockaddr_t from{};
      if (tcp_) {
        // One connection is served at a time and kept for further queries; another is accepted
        // only after this one has been closed.
        if (conn < 0) {
          struct pollfd p = {sock_.fd, POLLIN, 0};
          if (::poll(&p, 1, 50) != 1) continue;
          conn = ::accept(sock_.fd, nullptr, nullptr);
        }
        struct pollfd p = {conn, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        std::string len;
        // No length prefix to read means the peer is done with the connection: drop it and go back
        // to accepting.
        if (!readn(conn, &len, 2)) {
          ::close(conn);
          conn = -1;
          continue;
        }
        // DNS over TCP puts a two-octet length, high octet first, before each message: 0x01 0x2c
        // gives 300. The casts keep octets of 0x80 and above from turning negative.
        std::size_t n = (static_cast<unsigned char>(len[0]) << 8) | static_cast<unsigned char>(len[1]);
        if (!readn(conn, &q, n)) continue;
      } else if (!sock_.recvfrom(&q, &from, 50)) {
        continue;
      }
      // Stored and counted before the silent check and before the reply leaves, so a test that
      // holds the reply finds the query already recorded.
      lastquery = q;
      if (!tcp_) lastport = kel_sockaddr_getport(&from);
      queries++;
      if (mode_ == Mode::silent) continue;
      std::string reply = answer(q);
      if (tcp_) {
        std::string f = frame(reply);
        (void)!::write(conn, f.data(), f.size());
      } else {
        sock_.sendto(reply, from);
      }
    }
    if (conn >= 0) ::close(conn);
  }

  // Turns the parsed query itself into the reply, which is how the reply comes to be signed with
  // the query's key. Only the question section is rendered, so even a good reply has no answer
  // records. q is not const because the buffer is laid over its bytes.
  std::string answer(std::string &q) {
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx_, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
    kel_buffer_t b;
    kel_buffer_init(&b, q.data(), static_cast<unsigned int>(q.size()));
    kel_buffer_add(&b, static_cast<unsigned int>(q.size()));
    EXPECT_EQ(dns_message_parse(m, &b, 0), KEL_R_SUCCESS);
    // Must come before the check below, so that the shifted clock is in force when the query's
    // TSIG time is judged.
    if (mode_ == Mode::skew) dns_message_settimeadjust(m, 100000);
    (void)dns_message_checksig(m, ring_, nullptr);
    EXPECT_EQ(dns_message_reply(m, true), KEL_R_SUCCESS);
    m->flags |= DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
    if (mode_ == Mode::truncate) m->flags |= DNS_MESSAGEFLAG_TC;
    // Drops the key taken over from the query; done before rendering starts, so no TSIG is added
    // at the end.
    if (mode_ == Mode::unsigned_reply) (void)dns_message_settsigkey(m, nullptr);
    std::vector<unsigned char> out(4096);
    kel_buffer_t ob;
    kel_buffer_init(&ob, out.data(), static_cast<unsigned int>(out.size()));
    dns_compress_t c;
    EXPECT_EQ(dns_compress_init(&c, -1, mctx_), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_renderbegin(m, &c, &ob), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_rendersection(m, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
    EXPECT_EQ(dns_message_renderend(m), KEL_R_SUCCESS);
    dns_compress_invalidate(&c);
    dns_message_destroy(&m);
    std::string r(reinterpret_cast<char *>(out.data()), kel_buffer_usedlength(&ob));
    // The header fills octets 0 to 11 and octet 12 is the label length, so octet 13 is the first
    // letter of "example": 0x65 becomes 0x45, "e" to "E". DNS names compare without regard to
    // case, so the question still matches and only the MAC is wrong.
    if (mode_ == Mode::tamper) r[13] ^= 0x20;  // the question name's case
    return r;
  }

  kel_mem_t *mctx_;
  dns_tsig_keyring_t *ring_;
  Mode mode_;
  bool tcp_;
  Raw sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The event argument of one request. It lives on the test's stack, so the request must have
// completed or been destroyed before it goes out of scope.
struct Waiter {
  Mailbox box;
  dns_request_t *request = nullptr;
};

// Runs on the task, not on the test's thread. The result is copied out before the event is freed,
// as re points into it, and the report is posted last because the test may move on as soon as it
// arrives.
void request_done(kel_task_t *, kel_event_t *ev) {
  auto *w = static_cast<Waiter *>(ev->ev_arg);
  auto *re = static_cast<dns_requestevent_t *>(ev);
  EXPECT_EQ(ev->ev_type, DNS_EVENT_REQUESTDONE);
  EXPECT_EQ(re->request, w->request);
  Report r;
  r.result = re->result;
  kel_event_free(&ev);
  w->box.put(r);
}

class Request : public Net {
 protected:
  void SetUp() override {
    Net::SetUp();
    dns_result_register();
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dmgr), KEL_R_SUCCESS);
    // Port 0 leaves the choice of port to the system.
    kel_sockaddr_t any = loopback4(0);
    ASSERT_EQ(dns_dispatch_getudp(dmgr, sm, tm, &any, 4096, 1000, 32768, 16411, 16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                                      DNS_DISPATCHATTR_MAKEQUERY,
                                  0x1e, &disp4),
              KEL_R_SUCCESS);
    // Only an IPv4 dispatch is handed over; requests without a source address go out through it.
    ASSERT_EQ(dns_requestmgr_create(mctx, timermgr, sm, tm, dmgr, disp4, nullptr, &rmgr),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_tsigkeyring_create(mctx, &ring), KEL_R_SUCCESS);
    key = makekey(ring);
  }
  // Undoes SetUp with the users first: the request manager goes before the dispatch it sends
  // through, and the dispatch before its manager. The base comes last, as it holds the memory
  // context and the socket, timer and task managers. After the shutdown test this is the second
  // shutdown of rmgr.
  void TearDown() override {
    dns_tsigkey_detach(&key);
    dns_tsigkeyring_detach(&ring);
    dns_requestmgr_shutdown(rmgr);
    dns_requestmgr_detach(&rmgr);
    dns_dispatch_detach(&disp4);
    dns_dispatchmgr_destroy(&dmgr);
    Net::TearDown();
  }

  // The key is stored in r and a reference is returned as well, which the caller has to detach.
  dns_tsigkey_t *makekey(dns_tsig_keyring_t *r) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_initname(&f);
    EXPECT_EQ(dns_name_fromstring(n, "reqkey.", 0, nullptr), KEL_R_SUCCESS);
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    dns_tsigkey_t *k = nullptr;
    EXPECT_EQ(dns_tsigkey_create(n, dns_tsig_hmacsha256_name,
                                 reinterpret_cast<const unsigned char *>(kSecret),
                                 static_cast<int>(std::strlen(kSecret)), false, nullptr, now,
                                 now, mctx, r, &k),
              KEL_R_SUCCESS);
    return k;
  }

  // A query for example.com/SOA.
  dns_message_t *query() {
    dns_message_t *m = nullptr;
    EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m), KEL_R_SUCCESS);
    m->flags = DNS_MESSAGEFLAG_RD;
    dns_name_t *qn = nullptr;
    EXPECT_EQ(dns_message_gettempname(m, &qn), KEL_R_SUCCESS);
    // The name is kept in a member, not a local, so its octets are still there when the message is
    // rendered after query() has returned.
    dns_name_t *n = dns_fixedname_initname(&qname);
    EXPECT_EQ(dns_name_fromstring(n, "example.com.", 0, nullptr), KEL_R_SUCCESS);
    dns_name_clone(n, qn);
    dns_rdataset_t *q = nullptr;
    EXPECT_EQ(dns_message_gettemprdataset(m, &q), KEL_R_SUCCESS);
    dns_rdataset_makequestion(q, 1, dns_rdatatype_soa);
    // Links the rdataset by hand as the only entry of the name's list, so head and tail are the
    // same.
    qn->list.head = qn->list.tail = q;
    dns_message_addname(m, qn, DNS_SECTION_QUESTION);
    return m;
  }

  // The timeouts are in seconds: timeout limits the whole request, udptimeout a single UDP try.
  // retries counts the sends after the first, so 2 means up to three queries. The result of the
  // create call is passed on unchecked, since one test expects it to fail.
  kel_result_t send(const kel_sockaddr_t &to, unsigned int options, dns_tsigkey_t *k,
                    unsigned int timeout, unsigned int udptimeout, unsigned int retries,
                    Waiter *w) {
    dns_message_t *m = query();
    kel_result_t r = dns_request_createvia3(rmgr, m, nullptr, &to, options, k, timeout,
                                            udptimeout, retries, task, request_done, w,
                                            &w->request);
    dns_message_destroy(&m);  // rendered already: the request keeps its bytes
    return r;
  }

  // Waits for the completion; the parsed reply's result and flags.
  kel_result_t finish(Waiter *w, kel_result_t *getresp, unsigned int *flags = nullptr) {
    Report r;
    EXPECT_TRUE(w->box.take(&r, 10000ms));
    // Without a reply there is nothing to parse, and *getresp and *flags keep what the caller put
    // in. That is why the tests preset got to KEL_R_UNEXPECTED: a skipped parse cannot pass for a
    // good one.
    if (r.result == KEL_R_SUCCESS) {
      dns_message_t *m = nullptr;
      EXPECT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
      *getresp = dns_request_getresponse(w->request, m, DNS_MESSAGEPARSE_PRESERVEORDER);
      if (flags != nullptr) *flags = m->flags;
      dns_message_destroy(&m);
    }
    return r.result;
  }

  dns_dispatchmgr_t *dmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr;
  dns_requestmgr_t *rmgr = nullptr;
  dns_tsig_keyring_t *ring = nullptr;
  dns_tsigkey_t *key = nullptr;
  dns_fixedname_t qname;
};

TEST_F(Request, UdpAndTcpExchanges) {
  for (bool tcp : {false, true}) {
    Responder server(mctx, ring, Mode::answer, tcp);
    Waiter w;
    ASSERT_EQ(send(server.addr, tcp ? DNS_REQUESTOPT_TCP : 0u, nullptr, 5, 2, 1, &w),
              KEL_R_SUCCESS);
    kel_result_t got = KEL_R_UNEXPECTED;
    unsigned int flags = 0;
    EXPECT_EQ(finish(&w, &got, &flags), KEL_R_SUCCESS);
    EXPECT_EQ(got, KEL_R_SUCCESS);
    EXPECT_TRUE(flags & DNS_MESSAGEFLAG_AA);
    EXPECT_EQ(dns_request_usedtcp(w.request), tcp);
    ASSERT_NE(dns_request_getanswer(w.request), nullptr);
    // 12 octets is the size of a DNS header, the least a reply can have.
    EXPECT_GE(kel_buffer_usedlength(dns_request_getanswer(w.request)), 12u);
    // The event must come once only; a second one would land in the mailbox during this wait.
    EXPECT_TRUE(w.box.quiet(100ms));
    dns_request_destroy(&w.request);
    EXPECT_EQ(server.queries.load(), 1);
  }
}

// Both requests name a source address with port 0. lastport holds the port of the second query
// alone, and that must differ from the port of the shared dispatch, which shows the request went
// out through a socket of its own.
TEST_F(Request, SourceAddressWithoutPortGetsARandomPortPerRequest) {
  Responder server(mctx, ring, Mode::answer, false);
  kel_sockaddr_t shared;
  ASSERT_EQ(dns_dispatch_getlocaladdress(disp4, &shared), KEL_R_SUCCESS);
  kel_sockaddr_t src = loopback4(0);
  for (int i = 0; i < 2; i++) {
    dns_message_t *m = query();
    Waiter w;
    ASSERT_EQ(dns_request_createvia3(rmgr, m, &src, &server.addr, 0, nullptr, 5, 2, 1, task,
                                     request_done, &w, &w.request),
              KEL_R_SUCCESS);
    dns_message_destroy(&m);
    kel_result_t got = KEL_R_UNEXPECTED;
    EXPECT_EQ(finish(&w, &got), KEL_R_SUCCESS);
    EXPECT_EQ(got, KEL_R_SUCCESS);
    dns_request_destroy(&w.request);
  }
  EXPECT_EQ(server.queries.load(), 2);
  EXPECT_NE(server.lastport.load(), kel_sockaddr_getport(&shared));
}

// Three tries of one second end after about 3 seconds, well inside the overall limit of 10, so it
// is the retry count that ends this request.
TEST_F(Request, SilentServerTimesOutOnceAfterTheRetries) {
  Responder server(mctx, ring, Mode::silent, false);
  Waiter w;
  ASSERT_EQ(send(server.addr, 0, nullptr, 10, 1, 2, &w), KEL_R_SUCCESS);
  Report r;
  ASSERT_TRUE(w.box.take(&r, 15000ms));
  EXPECT_EQ(r.result, KEL_R_TIMEDOUT);
  EXPECT_EQ(server.queries.load(), 3);  // the first try and two retries
  // Longer than one try, so a fourth query's timeout or a repeated event would still be seen.
  EXPECT_TRUE(w.box.quiet(1500ms));
  EXPECT_EQ(dns_request_getanswer(w.request), nullptr);
  dns_request_destroy(&w.request);
}

TEST_F(Request, LastUdpTryEndsAfterItsOwnTimeNotTheOverallLimit) {
  Responder server(mctx, ring, Mode::silent, false);
  Waiter w;
  ASSERT_EQ(send(server.addr, 0, nullptr, 120, 1, 1, &w), KEL_R_SUCCESS);
  Report r;
  // Two tries of a second each: long done before the two-minute limit.
  ASSERT_TRUE(w.box.take(&r, 60000ms));
  EXPECT_EQ(r.result, KEL_R_TIMEDOUT);
  EXPECT_EQ(server.queries.load(), 2);
  dns_request_destroy(&w.request);
}

// Eleven tries of one second would outlast the 10 second wait below, so the 2 second limit has to
// end the request. Sends fall at about 0 and 1 seconds, and perhaps one more right at the limit,
// hence at most 3.
TEST_F(Request, OverallTimeoutCutsTheRetriesShort) {
  Responder server(mctx, ring, Mode::silent, false);
  Waiter w;
  ASSERT_EQ(send(server.addr, 0, nullptr, 2, 1, 10, &w), KEL_R_SUCCESS);
  Report r;
  ASSERT_TRUE(w.box.take(&r, 10000ms));
  EXPECT_EQ(r.result, KEL_R_TIMEDOUT);
  EXPECT_LE(server.queries.load(), 3);
  dns_request_destroy(&w.request);
}

// The TC flag reaches the caller as it came, and the count of one query shows that nothing was
// sent again. Asking anew over TCP is left to the caller.
TEST_F(Request, TruncatedReplyIsHandedOverWithoutTcpRetry) {
  Responder server(mctx, ring, Mode::truncate, false);
  Waiter w;
  ASSERT_EQ(send(server.addr, 0, nullptr, 5, 2, 1, &w), KEL_R_SUCCESS);
  kel_result_t got = KEL_R_UNEXPECTED;
  unsigned int flags = 0;
  EXPECT_EQ(finish(&w, &got, &flags), KEL_R_SUCCESS);
  EXPECT_EQ(got, KEL_R_SUCCESS);
  EXPECT_TRUE(flags & DNS_MESSAGEFLAG_TC);
  EXPECT_FALSE(dns_request_usedtcp(w.request));
  EXPECT_EQ(server.queries.load(), 1);
  dns_request_destroy(&w.request);
}

struct TsigCase {
  // Becomes part of the test's name, so only letters, digits and underscores will do; "errorset"
  // also selects the keyring with the other secret.
  const char *name;
  Mode mode;
  bool sign;  // the request is signed
  bool tcp;
  // What dns_request_getresponse returns; the completion event reports success in every case.
  kel_result_t want;
};

// Request already brings in the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class RequestTsig : public Request, public ::testing::WithParamInterface<TsigCase> {};

TEST_P(RequestTsig, ReplyVerifiedAgainstTheRequest) {
  const TsigCase &c = GetParam();
  // The server's ring: the same key, or for "errorset" one with another
  // secret under the same name, so the server answers BADSIG.
  dns_tsig_keyring_t *sring = nullptr;
  ASSERT_EQ(dns_tsigkeyring_create(mctx, &sring), KEL_R_SUCCESS);
  if (std::string(c.name) == "errorset") {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_initname(&f);
    ASSERT_EQ(dns_name_fromstring(n, "reqkey.", 0, nullptr), KEL_R_SUCCESS);
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    const char *other = "another secret, another secret!!";
    // No key pointer is asked for, so the ring is the only holder here and there is no reference
    // to detach.
    ASSERT_EQ(dns_tsigkey_create(n, dns_tsig_hmacsha256_name,
                                 reinterpret_cast<const unsigned char *>(other),
                                 static_cast<int>(std::strlen(other)), false, nullptr, now, now,
                                 mctx, sring, nullptr),
              KEL_R_SUCCESS);
  } else {
    ASSERT_EQ(dns_tsigkeyring_add(sring, &key->name, key), KEL_R_SUCCESS);
  }
  {
    // The block ends the Responder, joining its thread, before the keyring it verifies with is
    // detached below.
    Responder server(mctx, sring, c.mode, c.tcp);
    Waiter w;
    ASSERT_EQ(send(server.addr, c.tcp ? DNS_REQUESTOPT_TCP : 0u, c.sign ? key : nullptr, 5, 2, 1,
                   &w),
              KEL_R_SUCCESS);
    kel_result_t got = KEL_R_UNEXPECTED;
    // Even a tampered or unsigned reply completes the request with success; the verdict is in got.
    EXPECT_EQ(finish(&w, &got), KEL_R_SUCCESS);
    EXPECT_EQ(got, c.want) << kel_result_totext(got);
    dns_request_destroy(&w.request);
  }
  dns_tsigkeyring_detach(&sring);
}

// In each row the first flag is sign and the second tcp. In "unsigned_request" the query has no
// TSIG, so the server has no key to sign with and the plain reply is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTsig,
    ::testing::Values(TsigCase{"verified", Mode::answer, true, false, KEL_R_SUCCESS},
                      TsigCase{"verified_tcp", Mode::answer, true, true, KEL_R_SUCCESS},
                      TsigCase{"errorset", Mode::answer, true, false, DNS_R_TSIGERRORSET},
                      TsigCase{"tampered", Mode::tamper, true, false, DNS_R_TSIGVERIFYFAILURE},
                      TsigCase{"missing", Mode::unsigned_reply, true, false, DNS_R_EXPECTEDTSIG},
                      TsigCase{"clockskew", Mode::skew, true, false, DNS_R_CLOCKSKEW},
                      TsigCase{"unsigned_request", Mode::answer, false, false, KEL_R_SUCCESS}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Request, SignedReplyToAnUnsignedRequestIsUnexpected) {
  // A server that signs what it was not asked to sign: a signed reply,
  // got with a signed request, comes back to a raw (unsigned) one.
  Responder server(mctx, ring, Mode::answer, false);
  Waiter signedw;
  ASSERT_EQ(send(server.addr, 0, key, 5, 2, 1, &signedw), KEL_R_SUCCESS);
  Report r;
  ASSERT_TRUE(signedw.box.take(&r));
  ASSERT_EQ(r.result, KEL_R_SUCCESS);
  // The buffer belongs to the request, so its bytes are copied out before the request is
  // destroyed.
  kel_buffer_t *answer = dns_request_getanswer(signedw.request);
  ASSERT_NE(answer, nullptr);
  // The same signed bytes as the answer to an unsigned raw request.
  std::string reply(static_cast<char *>(answer->base), answer->used);
  dns_request_destroy(&signedw.request);

  // Here the test itself plays the server on a bare socket, so that it can send back the recorded
  // signed reply.
  Raw echo;
  kel_sockaddr_t echoaddr = echo.udp();
  std::string q = server.lastquery;
  kel_buffer_t qb;
  kel_buffer_init(&qb, q.data(), static_cast<unsigned int>(q.size()));
  kel_buffer_add(&qb, static_cast<unsigned int>(q.size()));
  Waiter w;
  ASSERT_EQ(dns_request_createraw(rmgr, &qb, nullptr, &echoaddr, 0, 5, 2, 1, task, request_done,
                                  &w, &w.request),
            KEL_R_SUCCESS);
  std::string got;
  kel_sockaddr_t from;
  ASSERT_TRUE(echo.recvfrom(&got, &from));
  // createraw sends the bytes as given, under its own id.
  EXPECT_EQ(got.substr(2), q.substr(2));
  // The first two octets are the message id. The recorded reply carries the id of the first
  // request and has to take the new one, or it would not be matched to the waiting request.
  reply[0] = got[0];
  reply[1] = got[1];
  echo.sendto(reply, from);
  ASSERT_TRUE(w.box.take(&r));
  ASSERT_EQ(r.result, KEL_R_SUCCESS);
  dns_message_t *m = nullptr;
  ASSERT_EQ(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), KEL_R_SUCCESS);
  // The exchange itself succeeded; the parse refuses the reply because this request was created
  // without a key.
  EXPECT_EQ(dns_request_getresponse(w.request, m, 0), DNS_R_UNEXPECTEDTSIG);
  dns_message_destroy(&m);
  dns_request_destroy(&w.request);
}

// With limits of 30 and 10 seconds neither request times out during the test, so each completion
// comes from the cancel or the shutdown. One request is over UDP and one over TCP, to cover both
// ways of waiting.
TEST_F(Request, CancelAndShutdownCompleteOnceWithCanceled) {
  Responder server(mctx, ring, Mode::silent, false), tcpserver(mctx, ring, Mode::silent, true);
  Waiter a, b;
  ASSERT_EQ(send(server.addr, 0, nullptr, 30, 10, 0, &a), KEL_R_SUCCESS);
  ASSERT_EQ(send(tcpserver.addr, DNS_REQUESTOPT_TCP, nullptr, 30, 10, 0, &b), KEL_R_SUCCESS);
  while (tcpserver.queries.load() == 0) std::this_thread::sleep_for(5ms);  // connected, sent
  dns_request_cancel(a.request);
  // The second cancel must not produce a second event; a.box is checked for that below.
  dns_request_cancel(a.request);
  Report r;
  ASSERT_TRUE(a.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_CANCELED);
  dns_requestmgr_shutdown(rmgr);
  ASSERT_TRUE(b.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_CANCELED);
  EXPECT_TRUE(a.box.quiet());
  EXPECT_TRUE(b.box.quiet(10ms));
  Waiter c;
  // Once shut down, the manager refuses new requests, so c has nothing to destroy.
  EXPECT_EQ(send(server.addr, 0, nullptr, 5, 1, 0, &c), KEL_R_SHUTTINGDOWN);
  dns_request_destroy(&a.request);
  dns_request_destroy(&b.request);
}

// The only try would time out after 1 second. Waiting 1.5 seconds shows that destroying the
// request also stopped its timer, which matters because the event would point at w.
TEST_F(Request, DestroyBeforeCompletionSendsNothing) {
  Responder server(mctx, ring, Mode::silent, false);
  Waiter w;
  ASSERT_EQ(send(server.addr, 0, nullptr, 1, 1, 0, &w), KEL_R_SUCCESS);
  dns_request_destroy(&w.request);
  EXPECT_TRUE(w.box.quiet(1500ms));  // not even the timeout
}

}  // namespace
