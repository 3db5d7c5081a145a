// One command over the control channel: connect, "null" for the nonce,
// the command with it, and the reply.  Every reply is checked before it is
// believed (signature, reply marker, serial, time, nonce), and every wait
// is bounded, so a silent or misbehaving server ends the run with an error
// rather than a hang or a forged answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stdtime.h>

#include <kelcc/cc.h>
#include <kelcc/symtab.h>

#include "kctl.h"
#include "util.h"

namespace {

// The limit applies to each wait separately and starts again after any progress, so it bounds the
// peer's silence, not the length of the whole exchange.
constexpr int kWaitMs = 60 * 1000;
// 1 MiB. read_reply compares the length prefix with this before it allocates, as four bytes from
// the peer could otherwise ask for nearly 4 GiB.
constexpr std::uint32_t kMaxReply = 1048576;

std::string addrtext(const kel_sockaddr_t &sa) {
  char text[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&sa, text, sizeof(text));
  return text;
}

// True once poll reports anything at all, POLLERR and POLLHUP included, so the caller must still
// learn from SO_ERROR or the next send or recv whether the socket works. False is a timeout or a
// failed poll. A signal restarts the full wait.
bool wait_for(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, kWaitMs);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// A connected socket, or -1 with the reason.
int connect_to(const kel_sockaddr_t &sa, std::string *why) {
  int pf = kel_sockaddr_pf(&sa);
  int fd = ::socket(pf, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Failing to create or bind the socket ends the run; only a failed connect returns -1, which
  // lets kctl_run go on to the next address.
  if (fd < 0) fatal("create socket: %s", std::strerror(errno));
  // Stays null for a family other than IPv4 and IPv6, such as a Unix-domain socket, which is then
  // left unbound.
  const kel_sockaddr_t *local = nullptr;
  if (pf == PF_INET) local = &kctl.local4;
  if (pf == PF_INET6) local = &kctl.local6;
  if (local != nullptr && (pf == PF_INET ? kctl.local4set : kctl.local6set)) {
    if (::bind(fd, &local->type.sa, local->length) != 0) {
      fatal("bind socket: %s", std::strerror(errno));
    }
  }
  if (::connect(fd, &sa.type.sa, sa.length) != 0) {
    // The socket is non-blocking, so EINPROGRESS is the normal start of a connect and not a
    // failure.
    if (errno != EINPROGRESS) {
      *why = std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (!wait_for(fd, POLLOUT)) {
      *why = "timed out";
      ::close(fd);
      return -1;
    }
    // Becoming writable only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // else the errno value a blocking connect would have given.
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      *why = std::strerror(err);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void send_all(int fd, const unsigned char *p, std::size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and kill the process before
    // the error could be printed.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT)) fatal("send failed: timed out");
      continue;
    }
    if (w < 0) fatal("send failed: %s", std::strerror(errno));
    // send may take only part of the data; the loop goes on with the rest.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Reached only when the stream ends before any byte of a reply, where the protocol gives no
// reason; hence the list of likely causes.
[[noreturn]] void closed_by_server() {
  fatal(
      "connection to remote host closed\n"
      "This may indicate that\n"
      "* the remote server is using an older version of the command protocol,\n"
      "* this host is not authorized to connect,\n"
      "* the clocks are not synchronized, or\n"
      "* the key is invalid.");
}

// Exactly n bytes; false at end of stream before the first byte.
bool recv_all(int fd, unsigned char *p, std::size_t n, bool first) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN)) fatal("recv failed: timed out");
      continue;
    }
    if (r < 0) fatal("recv failed: %s", std::strerror(errno));
    if (r == 0) {
      // Only the length prefix is read with first set. An end after two of its four bytes, or
      // anywhere in the body, is fatal, which is why read_reply can ignore the result for the
      // body.
      if (first && got == 0) return false;
      fatal("recv failed: %s", kel_result_totext(KEL_R_UNEXPECTEDEND));
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Starts at a random value, goes up by one before each message and is what read_reply compares
// with. Each reply must therefore be read before the next message is sent.
std::uint32_t serial;

void send_message(int fd, const char *type, std::uint32_t nonce) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  kelcc_sexpr_t *msg = nullptr;
  kel_result_t result = kelcc_cc_createmessage(1, ++serial, now, now + 60, &msg);
  if (result != KEL_R_SUCCESS) fatal("create message: %s", kel_result_totext(result));
  kelcc_sexpr_t *data = kelcc_alist_lookup(msg, "_data");
  if (data == nullptr) fatal("_data section missing");
  if (kelcc_cc_definestring(data, "type", type) != KEL_R_SUCCESS) fatal("out of memory");
  // Nonce 0 stands for "none yet" and leaves the field out, as in the opening "null" message.
  if (nonce != 0 &&
      kelcc_cc_defineuint32(kelcc_alist_lookup(msg, "_ctrl"), "_nonce", nonce) != KEL_R_SUCCESS) {
    fatal("out of memory");
  }
  static unsigned char databuf[2048];
  kel_buffer_t b;
  kel_buffer_init(&b, databuf, sizeof(databuf));
  // Leaves room for the length prefix, which is known only after rendering.
  kel_buffer_add(&b, 4);
  kel_region_t secret = {kctl.secret.data(), static_cast<unsigned int>(kctl.secret.size())};
  result = kelcc_cc_towire(msg, &b, &secret);
  kelcc_sexpr_free(&msg);
  if (result != KEL_R_SUCCESS) fatal("render message: %s", kel_result_totext(result));
  // The prefix counts the body without itself, high byte first: a body of 300 bytes makes b.used
  // 304 and the prefix 0, 0, 1, 44.
  std::uint32_t n = b.used - 4;
  databuf[0] = static_cast<unsigned char>(n >> 24);
  databuf[1] = static_cast<unsigned char>(n >> 16);
  databuf[2] = static_cast<unsigned char>(n >> 8);
  databuf[3] = static_cast<unsigned char>(n);
  send_all(fd, databuf, b.used);
}

// The reply to the message just sent, checked: ours (serial), a reply,
// in time, and on the second exchange with the connection's nonce.
kelcc_sexpr_t *read_reply(int fd, std::uint32_t nonce) {
  unsigned char len[4];
  if (!recv_all(fd, len, 4, true)) closed_by_server();
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                    (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  if (n > kMaxReply) fatal("recv failed: %s", kel_result_totext(KEL_R_RANGE));
  std::vector<unsigned char> body(n);
  if (n > 0) (void)recv_all(fd, body.data(), n, false);
  kel_region_t r = {body.data(), n};
  kel_region_t secret = {kctl.secret.data(), static_cast<unsigned int>(kctl.secret.size())};
  kelcc_sexpr_t *reply = nullptr;
  kel_result_t result = kelcc_cc_fromwire(&r, &reply, &secret);
  if (result != KEL_R_SUCCESS) fatal("parse message: %s", kel_result_totext(result));
  const kelcc_sexpr_t *ctrl = kelcc_alist_lookup(reply, "_ctrl");
  if (ctrl == nullptr) fatal("_ctrl section missing");
  if (!kelcc_cc_isreply(reply)) fatal("parse message: not a reply");
  std::uint32_t v = 0;
  // A missing serial is refused just like a wrong one.
  if (kelcc_cc_lookupuint32(ctrl, "_ser", &v) != KEL_R_SUCCESS || v != serial) {
    fatal("parse message: not the reply to this request");
  }
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  std::uint64_t t = 0;
  if (kelcc_cc_lookupuint32(ctrl, "_tim", &v) != KEL_R_SUCCESS) {
    fatal("parse message: %s", kel_result_totext(KELCC_R_FORMERR));
  }
  t = v;
  // The reply's time may differ from ours by KELCC_CLOCKSKEW either way. The sums are made in 64
  // bits, so they cannot wrap near the top of the 32-bit range.
  if (t + KELCC_CLOCKSKEW < now || std::uint64_t{now} + KELCC_CLOCKSKEW < t) {
    fatal("parse message: %s", kel_result_totext(KELCC_R_CLOCKSKEW));
  }
  result = kelcc_cc_lookupuint32(ctrl, "_exp", &v);
  // The expiry is optional, and a reply is still good in the very second it names.
  if (result == KEL_R_SUCCESS && now > v) {
    fatal("parse message: %s", kel_result_totext(KELCC_R_EXPIRED));
  }
  if (nonce != 0 && (kelcc_cc_lookupuint32(ctrl, "_nonce", &v) != KEL_R_SUCCESS || v != nonce)) {
    fatal("parse message: %s", kel_result_totext(KELCC_R_BADAUTH));
  }
  return reply;
}

}  // namespace

// Makes two exchanges on one connection: "null" fetches the server's nonce, then the command is
// sent carrying it. Expects serveraddrs and secret to be filled in, and takes the first address
// that connects.
int kctl_run(const std::string &command, const std::string &args) {
  kel_random_get(&serial);
  int fd = -1;
  for (std::size_t i = 0; i < kctl.serveraddrs.size() && fd < 0; i++) {
    const kel_sockaddr_t &sa = kctl.serveraddrs[i];
    notify("using server %s (%s)", kctl.servername.c_str(), addrtext(sa).c_str());
    std::string why;
    fd = connect_to(sa, &why);
    if (fd >= 0) break;
    if (i + 1 < kctl.serveraddrs.size()) {
      notify("connection failed: %s: %s", addrtext(sa).c_str(), why.c_str());
    } else {
      fatal("connect failed: %s: %s", addrtext(sa).c_str(), why.c_str());
    }
  }
  // Reached only with an empty address list, as the loop ends the run itself when the last address
  // fails.
  if (fd < 0) fatal("connect failed: no address");

  send_message(fd, "null", 0);
  kelcc_sexpr_t *first = read_reply(fd, 0);
  std::uint32_t nonce = 0;
  (void)kelcc_cc_lookupuint32(kelcc_alist_lookup(first, "_ctrl"), "_nonce", &nonce);
  kelcc_sexpr_free(&first);

  // args is the whole command text, its first word included; command serves only for the error
  // message below.
  send_message(fd, args.c_str(), nonce);
  kelcc_sexpr_t *reply = read_reply(fd, nonce);
  ::close(fd);
  const kelcc_sexpr_t *data = kelcc_alist_lookup(reply, "_data");
  if (data == nullptr) fatal("no data section in response");
  // An answer that cannot be read, or shown, is no success: a script
  // would take the command for done and its text for empty.
  int status = 0;
  const char *err = nullptr, *text = nullptr;
  kel_result_t result = kelcc_cc_lookupstring(data, "err", &err);
  if (result == KEL_R_SUCCESS) {
    // The server's error sets the status but does not stop the text from being printed too.
    status = 1;
  } else if (result != KEL_R_NOTFOUND) {
    std::fprintf(stderr, "%s: parsing response failed: %s\n", progname, kel_result_totext(result));
    status = 1;
  }
  result = kelcc_cc_lookupstring(data, "text", &text);
  if (result == KEL_R_SUCCESS && text[0] != '\0') {
    std::printf("%s\n", text);
  } else if (result != KEL_R_SUCCESS && result != KEL_R_NOTFOUND) {
    std::fprintf(stderr, "%s: parsing response failed: %s\n", progname, kel_result_totext(result));
    status = 1;
  }
  // Output that was not written turns even a successful command into status 1.
  if (!stdout_written()) {
    std::fprintf(stderr, "%s: write error\n", progname);
    status = 1;
  }
  if (err != nullptr) std::fprintf(stderr, "%s: '%s' failed: %s\n", progname, command.c_str(), err);
  // Freed only after the last use of err and text, which were looked up in it.
  kelcc_sexpr_free(&reply);
  return status;
}
