/*
 * Checks how the framed-message reader turns a TCP byte stream into messages, with one connected
 * pair of sockets per test. A test writes raw bytes on the plain descriptor `peer`; the reader on
 * the other socket reports to `done`, which copies the result into the mailbox the test waits on.
 * Each readmessage call asks for one message, so a frame already sent stays unreported until the
 * next call.
 */
#include <gtest/gtest.h>

#include <kelcc/ccmsg.h>

#include "../keldns/dispatch_testutil.h"

namespace {

using namespace disptest;

struct Reader {
  kelcc_ccmsg_t ccmsg;
  Mailbox box;
};

void done(kel_task_t *, kel_event_t *ev) {
  auto *r = static_cast<Reader *>(ev->ev_arg);
  EXPECT_EQ(ev->ev_type, KELCC_EVENT_CCMSG);
  Report rep;
  rep.type = ev->ev_type;
  rep.result = r->ccmsg.result;
  // The report holds its own copy of the bytes, so a test can still look at it after the next
  // read; a message without a buffer leaves an empty string.
  if (rep.result == KEL_R_SUCCESS && r->ccmsg.buffer.base != nullptr)
    rep.data.assign(static_cast<char *>(r->ccmsg.buffer.base), r->ccmsg.buffer.used);
  r->box.put(rep);
}

// Puts n in front of the body as four bytes, high byte first, without checking that it fits: 2049
// gives 00 00 08 01, and n may promise more than body holds.
std::string frame32(const std::string &body, std::uint32_t n) {
  std::string f;
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  return f + body;
}
std::string frame32(const std::string &body) {
  return frame32(body, static_cast<std::uint32_t>(body.size()));
}

class Ccmsg : public Net {
 protected:
  void SetUp() override {
    Net::SetUp();
    where = listener.tcplisten();
    sock = tcpconnect(listener, where, &peer);
    ASSERT_GE(peer, 0);
    kelcc_ccmsg_init(mctx, sock, &reader.ccmsg);
    kelcc_ccmsg_setmaxsize(&reader.ccmsg, 2048);
  }
  void TearDown() override {
    kelcc_ccmsg_invalidate(&reader.ccmsg);
    if (peer >= 0) ::close(peer);
    kel_socket_detach(&sock);
    Net::TearDown();
  }
  void start() {
    ASSERT_EQ(kelcc_ccmsg_readmessage(&reader.ccmsg, task, done, &reader), KEL_R_SUCCESS);
  }
  Report read() {
    start();
    Report r;
    EXPECT_TRUE(reader.box.take(&r));
    return r;
  }
  void write(const std::string &bytes) {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  Raw listener;
  kel_sockaddr_t where{};
  int peer = -1;
  kel_socket_t *sock = nullptr;
  Reader reader;
};

TEST_F(Ccmsg, MessagesSplitAndBackToBackEachCompleteOnce) {
  start();
  write(frame32("hello").substr(0, 2));
  EXPECT_TRUE(reader.box.quiet());
  // The first write held two of the four length bytes; this one brings the other two, the body and
  // a whole second frame of exactly the maximum, 2048.
  write(frame32("hello").substr(2) + frame32(std::string(2048, 'x')));
  Report r;
  ASSERT_TRUE(reader.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, "hello");
  EXPECT_TRUE(reader.box.quiet());
  r = read();
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data.size(), 2048u);
}

// The limit is applied to the length alone: the reader neither waits for
// nor takes memory for a body it will refuse.
TEST_F(Ccmsg, LengthAboveTheMaximumIsRefusedWhenItArrives) {
  write(frame32("", 2049));
  Report r = read();
  EXPECT_EQ(r.result, KEL_R_RANGE);
  // The reader goes on after a refusal: these four bytes are read as a new length.
  write(frame32("", 0xffffffffu));
  r = read();
  EXPECT_EQ(r.result, KEL_R_RANGE);
}

struct EndCase {
  const char *what;
  std::string bytes;
  kel_result_t result;
};

class CcmsgEnd : public Ccmsg, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CcmsgEnd, StreamEndsWhere) {
  write(GetParam().bytes);
  ::shutdown(peer, SHUT_WR);
  Report r = read();
  EXPECT_EQ(r.result, GetParam().result) << GetParam().what;
}

// frame32("abcdef") is 10 bytes long, so its first 7 are the length and half the body.
INSTANTIATE_TEST_SUITE_P(
    Ends, CcmsgEnd,
    ::testing::Values(EndCase{"before the length", "", KEL_R_EOF},
                      EndCase{"inside the length", std::string("\0\0", 2), KEL_R_UNEXPECTEDEND},
                      EndCase{"inside the body", frame32("abcdef").substr(0, 7),
                              KEL_R_UNEXPECTEDEND},
                      EndCase{"empty frame", frame32(""), KEL_R_SUCCESS}));

TEST_F(Ccmsg, CancelCompletesOnceWithCanceled) {
  start();
  write(frame32("abcdef").substr(0, 6));
  EXPECT_TRUE(reader.box.quiet(100ms));
  kelcc_ccmsg_cancelread(&reader.ccmsg);
  Report r;
  ASSERT_TRUE(reader.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_CANCELED);
  EXPECT_TRUE(reader.box.quiet(100ms));
}

}  // namespace
