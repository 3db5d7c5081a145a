// The framed reader on a real connection: the input is what a peer sends
// before closing its side.  Every read must complete exactly once, each
// message must be as long as its frame said and within the limit, and the
// reader must end on end-of-stream, a truncated frame or an oversized
// length, never hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <kelcc/ccmsg.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Passed to the reader as its size limit and checked again against each length the input itself
// declares.
constexpr std::uint32_t kMax = 2048;

struct World {
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  kel_task_t *task = nullptr;
  int listenfd = -1;
  kel_sockaddr_t where{};

  World() {
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(kel__taskmgr_create(mctx, 1, 0, &tm) == KEL_R_SUCCESS);
    check(kel_socketmgr_create(mctx, &sm) == KEL_R_SUCCESS);
    check(kel__task_create(tm, 0, &task) == KEL_R_SUCCESS);
    listenfd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    kel_sockaddr_fromin(&where, &a, 0);
    check(::bind(listenfd, &where.type.sa, where.length) == 0);
    check(::listen(listenfd, 8) == 0);
    // Binding to port 0 lets the kernel pick a free port; getsockname writes it back into where,
    // the address each run connects to.
    socklen_t len = sizeof(where.type);
    ::getsockname(listenfd, &where.type.sa, &len);
  }
};

World &world() {
  static World w;
  return w;
}

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  // Counts up over the whole run and is never reset, so an event posted before the wait begins is
  // not lost.
  int events = 0;
  void post() {
    std::lock_guard<std::mutex> l(m);
    events++;
    // Notifying with the lock held keeps the waiter from returning, and the Run on its stack from
    // going away, while cv is in use.
    cv.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock<std::mutex> l(m);
    // A reader that never completes becomes an abort after 20 seconds instead of a hang.
    check(cv.wait_for(l, std::chrono::seconds(20), [&] { return events >= n; }));
  }
};

struct Run {
  kelcc_ccmsg_t ccmsg;
  Waiter w;
  kel_result_t result = KEL_R_UNEXPECTED;
  std::uint32_t got = 0;
};

void connected(kel_task_t *, kel_event_t *ev) {
  auto *w = static_cast<Waiter *>(ev->ev_arg);
  check(static_cast<kel_socket_connev_t *>(ev)->result == KEL_R_SUCCESS);
  kel_event_free(&ev);
  w->post();
}

void done(kel_task_t *, kel_event_t *ev) {
  auto *run = static_cast<Run *>(ev->ev_arg);
  // Copied before the post, so the mutex in Waiter makes both values visible to the thread that
  // wakes.
  run->result = run->ccmsg.result;
  run->got = run->ccmsg.buffer.used;
  run->w.post();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 16384) return 0;
  World &wd = world();
  kel_socket_t *sock = nullptr;
  check(kel_socket_create(wd.sm, PF_INET, kel_sockettype_tcp, &sock) == KEL_R_SUCCESS);
  Run run;
  check(kel_socket_connect(sock, &wd.where, wd.task, connected, &run.w) == KEL_R_SUCCESS);
  int peer = ::accept(wd.listenfd, nullptr, nullptr);
  check(peer >= 0);
  run.w.wait_for(1);
  // The whole input is written before any read starts, so the size cap above matters: with far
  // more data this write could block with nobody reading.
  check(::write(peer, data, size) == static_cast<ssize_t>(size));
  ::shutdown(peer, SHUT_WR);

  kelcc_ccmsg_init(wd.mctx, sock, &run.ccmsg);
  kelcc_ccmsg_setmaxsize(&run.ccmsg, kMax);
  std::size_t offset = 0;
  // Event 1 was the connection, so the first read completes as event 2.
  for (int reads = 2;; reads++) {
    check(kelcc_ccmsg_readmessage(&run.ccmsg, wd.task, done, &run) == KEL_R_SUCCESS);
    run.w.wait_for(reads);
    if (run.result != KEL_R_SUCCESS) break;
    check(size - offset >= 4);
    // The length is big-endian and excludes its own four bytes: 00 00 00 05 gives n = 5 and moves
    // offset from 0 to 9.
    std::uint32_t n = (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
                      (std::uint32_t{data[offset + 2]} << 8) | data[offset + 3];
    check(n <= kMax && run.got == n);
    offset += 4 + n;
  }
  check(run.result == KEL_R_EOF || run.result == KEL_R_UNEXPECTEDEND ||
        run.result == KEL_R_RANGE);
  // A clean end is allowed only on a frame boundary. With that 5-byte frame, 9 bytes of input end
  // in EOF at offset 9, while 7 bytes leave offset at 0 and must give another result. Empty input
  // is EOF at once.
  check((run.result == KEL_R_EOF) == (offset == size));
  kelcc_ccmsg_invalidate(&run.ccmsg);
  ::close(peer);
  kel_socket_detach(&sock);
  return 0;
}
