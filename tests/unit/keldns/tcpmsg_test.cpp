/*
 * Drives a reader of length-prefixed TCP messages over a real connection, with the tests writing
 * raw bytes at the far end. Each read is started on a task; its completion runs done, which copies
 * the outcome into a mailbox where the test thread waits. One read delivers one frame, a two-byte
 * length with the high byte first and then the body, so a test starts a new read for each frame.
 * The reader's buffer belongs to the latest read unless it is taken over.
 */
#include <gtest/gtest.h>

#include <thread>

#include <dns/tcpmsg.h>

#include "dispatch_testutil.h"

namespace {

using namespace disptest;

// Passed as the event's argument, so that done can reach both the message state and the mailbox
// from one pointer.
struct Reader {
  dns_tcpmsg_t tcpmsg;
  Mailbox box;
};

// Reports the outcome and the bytes; the buffer must still be readable
// here (and after, until the next read).
void done(kel_task_t *, kel_event_t *ev) {
  auto *r = static_cast<Reader *>(ev->ev_arg);
  EXPECT_EQ(ev->ev_type, DNS_EVENT_TCPMSG);
  EXPECT_EQ(ev->ev_sender, &r->tcpmsg);
  Report rep;
  rep.type = ev->ev_type;
  rep.result = r->tcpmsg.result;
  // The bytes are copied only on success, since after a failure the buffer may have no storage at
  // all.
  if (rep.result == KEL_R_SUCCESS)
    rep.data.assign(static_cast<char *>(r->tcpmsg.buffer.base), r->tcpmsg.buffer.used);
  rep.address = r->tcpmsg.address;
  kel_event_free(&ev);
  // Comes last, because the waiting test thread may then start the next read, which reuses the
  // tcpmsg fields read above.
  r->box.put(rep);
}

class Tcpmsg : public Net {
 protected:
  void SetUp() override {
    Net::SetUp();
    where = listener.tcplisten();
    sock = tcpconnect(listener, where, &peer);
    ASSERT_GE(peer, 0);
    dns_tcpmsg_init(mctx, sock, &reader.tcpmsg);
  }
  void TearDown() override {
    // The reader was set up with the socket, so it is shut down before the socket is detached.
    // Net's own teardown goes last, as the memory context and the task come from it.
    dns_tcpmsg_invalidate(&reader.tcpmsg);
    if (peer >= 0) ::close(peer);
    kel_socket_detach(&sock);
    Net::TearDown();
  }
  Report read() {
    Report r;
    // EXPECT and not ASSERT, which can only be used in functions returning void.
    EXPECT_EQ(dns_tcpmsg_readmessage(&reader.tcpmsg, task, done, &reader), KEL_R_SUCCESS);
    EXPECT_TRUE(reader.box.take(&r));
    return r;
  }
  void write(const std::string &bytes) {
    // The leading colons are needed: inside the class a plain write would find this member and not
    // the system call.
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  Raw listener;
  kel_sockaddr_t where{};
  int peer = -1;
  kel_socket_t *sock = nullptr;
  Reader reader;
};

TEST_F(Tcpmsg, MessagesSplitAcrossSegmentsAndBackToBack) {
  std::string a(300, 'a'), b = "second", c(2000, 'c');
  std::string bytes = frame(a) + frame(b) + frame(c);
  // The length split between segments, the body in pieces, and the end
  // of one frame sharing a segment with the next.
  std::thread writer([&] {
    // The frames take 302, 8 and 2002 bytes. Cut 1 splits the first length and cut 2 completes it;
    // 303 carries the end of the first body with one byte of the second length; 305 stops one byte
    // into the second body; 320 finishes that frame at 310 and brings the first 10 bytes of the
    // third.
    std::size_t cuts[] = {1, 2, 100, 303, 305, 320, bytes.size()};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      ASSERT_EQ(::write(peer, bytes.data() + at, cut - at), static_cast<ssize_t>(cut - at));
      at = cut;
      // The pause gives each piece time to arrive by itself instead of being joined with the next.
      std::this_thread::sleep_for(20ms);
    }
  });
  // The variables are initialised from left to right, so r1 is the first frame. Reading goes on
  // while the writer is still sending.
  Report r1 = read(), r2 = read(), r3 = read();
  writer.join();
  EXPECT_EQ(r1.result, KEL_R_SUCCESS);
  EXPECT_EQ(r1.data, a);
  EXPECT_EQ(r2.result, KEL_R_SUCCESS);
  EXPECT_EQ(r2.data, b);
  EXPECT_EQ(r3.result, KEL_R_SUCCESS);
  EXPECT_EQ(r3.data, c);
  EXPECT_EQ(kel_sockaddr_getport(&r3.address), kel_sockaddr_getport(&where));
}

TEST_F(Tcpmsg, ZeroLengthFrameIsAnEmptyMessageNotAHang) {
  write(frame("") + frame("next"));
  Report r = read();
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, "");
  // An empty message also leaves the buffer's used length at 0, not at the size of some earlier
  // read.
  EXPECT_EQ(reader.tcpmsg.buffer.used, 0u);
  r = read();
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, "next");
}

struct EndCase {
  const char *name;
  // A std::string with an explicit length where zero bytes occur, as a plain literal would end at
  // the first one. "inside_body" announces 5 bytes and sends 2.
  std::string bytes;
  kel_result_t want;
};

class TcpmsgEnd : public Tcpmsg, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TcpmsgEnd, StreamEndsWhere) {
  write(GetParam().bytes);
  ::shutdown(peer, SHUT_WR);
  Report r = read();
  EXPECT_EQ(r.result, GetParam().want) << kel_result_totext(r.result);
  EXPECT_EQ(reader.tcpmsg.buffer.base, nullptr);  // nothing left over on failure
  // The end of the stream must complete the read once and not a second time.
  EXPECT_TRUE(reader.box.quiet(100ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpmsgEnd,
    ::testing::Values(EndCase{"before_length", "", KEL_R_EOF},
                      EndCase{"inside_length", std::string(1, '\0'), KEL_R_UNEXPECTEDEND},
                      EndCase{"inside_body", std::string("\0\5ab", 4), KEL_R_UNEXPECTEDEND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tcpmsg, CompleteFrameThenEof) {
  write(frame("last"));
  ::shutdown(peer, SHUT_WR);
  Report r = read();
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, "last");
  // The close falls between two frames, so it is a plain KEL_R_EOF; only a close inside a frame
  // gives KEL_R_UNEXPECTEDEND.
  r = read();
  EXPECT_EQ(r.result, KEL_R_EOF);
}

TEST_F(Tcpmsg, CancelCompletesOnceWithCanceled) {
  ASSERT_EQ(dns_tcpmsg_readmessage(&reader.tcpmsg, task, done, &reader), KEL_R_SUCCESS);
  dns_tcpmsg_cancelread(&reader.tcpmsg);
  dns_tcpmsg_cancelread(&reader.tcpmsg);  // twice is still one completion
  Report r;
  ASSERT_TRUE(reader.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_CANCELED);
  // A frame arriving afterwards is not delivered to anyone...
  write(frame("late"));
  EXPECT_TRUE(reader.box.quiet());
  // ...but a new read gets it.
  r = read();
  EXPECT_EQ(r.result, KEL_R_SUCCESS);
  EXPECT_EQ(r.data, "late");
}

TEST_F(Tcpmsg, CancelInsideTheBody) {
  // \10 is octal, so the length says 8 while only 3 body bytes follow, and the read cannot finish
  // by itself.
  write(std::string("\0\10abc", 5));
  ASSERT_EQ(dns_tcpmsg_readmessage(&reader.tcpmsg, task, done, &reader), KEL_R_SUCCESS);
  std::this_thread::sleep_for(50ms);  // the length is read, the body pending
  dns_tcpmsg_cancelread(&reader.tcpmsg);
  Report r;
  ASSERT_TRUE(reader.box.take(&r));
  EXPECT_EQ(r.result, KEL_R_CANCELED);
  EXPECT_TRUE(reader.box.quiet(100ms));
}

TEST_F(Tcpmsg, FrameAboveMaximumIsRefused) {
  // The limit is 10 and the frame's body 11, one byte over.
  dns_tcpmsg_setmaxsize(&reader.tcpmsg, 10);
  write(frame(std::string(11, 'x')));
  Report r = read();
  EXPECT_EQ(r.result, KEL_R_RANGE);
}

TEST_F(Tcpmsg, KeptBufferSurvivesTheNextRead) {
  write(frame("kept") + frame("other"));
  Report r = read();
  ASSERT_EQ(r.result, KEL_R_SUCCESS);
  kel_buffer_t kept;
  // Hands the storage over to kept and leaves the reader with none, so the next read has to get
  // storage of its own and cannot overwrite the kept bytes.
  dns_tcpmsg_keepbuffer(&reader.tcpmsg, &kept);
  EXPECT_EQ(reader.tcpmsg.buffer.base, nullptr);
  r = read();
  EXPECT_EQ(r.data, "other");
  EXPECT_EQ(std::string(static_cast<char *>(kept.base), kept.used), "kept");
  // The test now owns this storage and gives it back by its allocated length, not by the bytes
  // used.
  kel_mem_put(mctx, kept.base, kept.length);
  dns_tcpmsg_freebuffer(&reader.tcpmsg);
  EXPECT_EQ(reader.tcpmsg.buffer.base, nullptr);
}

}  // namespace
