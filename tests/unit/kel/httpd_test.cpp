/*
 * Tests the HTTP server in two layers. The HttpRequest tests feed strings straight to
 * parse_request and header_value, with no sockets. The Httpd tests start a manager on a loopback
 * port, talk to it with plain blocking sockets and look for pieces of the raw answers. Its
 * callbacks serve a page, a failure and a 304, and report through atomics, because they run while
 * the test thread waits in poll. Shutdown is asynchronous: on_destroy sets destroyed, and the
 * other managers may be torn down only after that.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kel/httpd.h>
#include <kel/internal/httprequest.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/timer.h>

namespace {

using kel::httpd::Parse;
using kel::httpd::Request;

// One request head and the outcome expected for it. url, query and keepalive count only when
// expect is complete; the other rows leave url and query null.
struct ParseCase {
  const char *name;
  std::string input;
  Parse expect;
  const char *url;
  const char *query;
  bool keepalive;
};

TEST(HttpRequest, ParsesHeadsAndRefusesWhatItCannotRead) {
  const std::vector<ParseCase> cases = {
      {"http11 keeps alive", "GET /xml HTTP/1.1\r\nHost: x\r\n\r\n", Parse::complete, "/xml", "", true},
      {"http10 closes", "GET / HTTP/1.0\r\n\r\n", Parse::complete, "/", "", false},
      {"http10 asks keep-alive", "GET / HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\n",
       Parse::complete, "/", "", true},
      {"http11 asks close", "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n", Parse::complete, "/",
       "", false},
      {"query split", "GET /xml/v2?a=1&b HTTP/1.1\r\n\r\n", Parse::complete, "/xml/v2", "a=1&b", true},
      {"absolute form", "GET http://127.0.0.1:8053/xml/v2?a HTTP/1.1\r\n\r\n", Parse::complete,
       "/xml/v2", "a", true},
      {"absolute form, no path", "GET HTTP://host:80?b HTTP/1.1\r\n\r\n", Parse::complete, "/",
       "b", true},
      {"leading empty lines", "\r\n\r\nHEAD / HTTP/1.1\r\n\r\n", Parse::complete, "/", "", true},
      {"not ended", "GET / HTTP/1.1\r\nHost: x\r\n", Parse::incomplete, nullptr, nullptr, false},
      {"no version", "GET /\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"http2 version", "GET / HTTP/2.0\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"space in method", "G T / HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"header without colon", "GET / HTTP/1.1\r\nbroken\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"control char in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), Parse::bad, nullptr,
       nullptr, false},
      {"bad content length", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", Parse::bad, nullptr,
       nullptr, false},
      // Bare LF ends lines as CRLF does, also mixed with it.
      {"bare LF", "GET /xml HTTP/1.1\nHost: x\n\n", Parse::complete, "/xml", "", true},
      {"bare LF, close", "GET / HTTP/1.1\nConnection: close\n\n", Parse::complete, "/", "", false},
      {"mixed line ends", "\nGET / HTTP/1.0\r\nHost: x\n\r\n", Parse::complete, "/", "", false},
      {"bare LF not ended", "GET / HTTP/1.1\nHost: x\n", Parse::incomplete, nullptr, nullptr, false},
      {"bare CR is no line end", "GET / HTTP/1.1\rHost: x\r\r\n\r\n", Parse::bad, nullptr,
       nullptr, false},
      // The path is percent-decoded; the query is the action's to read.
      {"encoded path", "GET /%78ml/v%32 HTTP/1.1\r\n\r\n", Parse::complete, "/xml/v2", "", true},
      {"encoded lower case", "GET /%7e%7E HTTP/1.1\r\n\r\n", Parse::complete, "/~~", "", true},
      {"query kept encoded", "GET /%78ml?a=%20b HTTP/1.1\r\n\r\n", Parse::complete, "/xml",
       "a=%20b", true},
      {"encoded absolute form", "GET http://h/%78ml HTTP/1.1\r\n\r\n", Parse::complete, "/xml", "",
       true},
      {"escape cut short", "GET /xml%2 HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"escape at the end", "GET /xml% HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"escape before query", "GET /x%4?a HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"not hex", "GET /%zzml HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"encoded NUL", "GET /xml%00.x HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"encoded slash", "GET /xml%2Fv2 HTTP/1.1\r\n\r\n", Parse::bad, nullptr, nullptr, false},
      {"encoded slash, lower case", "GET /xml%2fv2 HTTP/1.1\r\n\r\n", Parse::bad, nullptr,
       nullptr, false},
  };
  for (const ParseCase &c : cases) {
    Request r;
    // 8192 is the limit on the head in bytes; these inputs stay far below it, so toolarge cannot
    // mask another outcome.
    Parse got = kel::httpd::parse_request(c.input, 8192, &r);
    EXPECT_EQ(got, c.expect) << c.name;
    // The guard is needed: the fields are meant for a complete request, and comparing a
    // std::string with the null url of the other rows would be undefined.
    if (got == Parse::complete) {
      EXPECT_EQ(r.url, c.url) << c.name;
      EXPECT_EQ(r.query, c.query) << c.name;
      EXPECT_EQ(r.keepalive, c.keepalive) << c.name;
      // The whole input must be used up, including empty lines before the request line; a count
      // that left them out would make the next request start in the wrong place.
      EXPECT_EQ(r.consumed, c.input.size()) << c.name;
    }
  }
}

TEST(HttpRequest, LimitsTheHeadAndMarksBodies) {
  Request r;
  // The one long header puts the head above 9000 bytes, past the limit of 8192.
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(kel::httpd::parse_request(big, 8192, &r), Parse::toolarge);
  // Too large also before it ends: a client cannot make us buffer forever.
  EXPECT_EQ(kel::httpd::parse_request(big.substr(0, 8500), 8192, &r), Parse::toolarge);
  // The body bytes after the head do not stop the parse from completing; the length of 5 is
  // reported through hasbody.
  ASSERT_EQ(kel::httpd::parse_request("GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 8192, &r),
            Parse::complete);
  EXPECT_TRUE(r.hasbody);
  // The value is read as a number, so 000 announces no body, just as 0 would.
  ASSERT_EQ(kel::httpd::parse_request("GET / HTTP/1.1\r\nContent-Length: 000\r\n\r\n", 8192, &r),
            Parse::complete);
  EXPECT_FALSE(r.hasbody);
  // The header lines reach the actions CRLF-separated, however they came.
  ASSERT_EQ(kel::httpd::parse_request("GET / HTTP/1.1\nA: 1\r\nB: 2\n\n", 8192, &r),
            Parse::complete);
  EXPECT_EQ(r.headers, "A: 1\r\nB: 2");
  // Empty lines alone, more than the limit, are no request either.
  EXPECT_EQ(kel::httpd::parse_request(std::string(9000, '\n'), 8192, &r), Parse::toolarge);
  // Two pipelined requests: the first is consumed alone.
  std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  ASSERT_EQ(kel::httpd::parse_request(two, 8192, &r), Parse::complete);
  EXPECT_EQ(r.url, "/a");
  // Both requests are 19 bytes long, so half of the 38 is exactly where the second begins.
  EXPECT_EQ(r.consumed, two.size() / 2);
}

// A header is found by its name at the start of a line, never inside
// another header's name or value.
TEST(HttpRequest, FindsAHeaderByItsName) {
  // The first two lines are decoys, with the wanted name inside a longer name and inside a value.
  // The third real candidate in line order, after Host, is in lower case with a tab and spaces
  // around its value.
  const std::string headers =
      "X-If-Modified-Since: a\r\nReferer: /?If-Modified-Since: b\r\nHost: h\r\n"
      "if-modified-since:\t c d \r\nIf-Modified-Since: e";
  std::optional<std::string_view> v = kel::httpd::header_value(headers, "If-Modified-Since");
  ASSERT_TRUE(v.has_value());
  // Names match without regard to case, the first match wins over the later "e", and the outer
  // blanks are trimmed while the inner one stays.
  EXPECT_EQ(*v, "c d");
  EXPECT_EQ(kel::httpd::header_value(headers, "Host"), "h");
  // A header that is present but empty gives an empty view, which differs from the nullopt of an
  // absent one.
  EXPECT_EQ(kel::httpd::header_value("Host:", "Host"), "");
  // A name must match in full: this one is just the tail of a real header, and "Hos" below just
  // the beginning of one.
  EXPECT_FALSE(kel::httpd::header_value(headers, "Modified-Since").has_value());
  EXPECT_FALSE(kel::httpd::header_value(headers, "Hos").has_value());
  EXPECT_FALSE(kel::httpd::header_value("", "Host").has_value());
}

// --- The manager, over real sockets on loopback ---------------------

std::atomic<int> refused_count{0};
// Switches client_ok at run time, so a test can shut out a client whose connection was already
// accepted.
std::atomic<bool> refuse_all{false};
// SetUp does not reset this one, so a test has to compare it with the value it saw at the start.
std::atomic<int> freed_bodies{0};
std::atomic<bool> destroyed{false};

// Counts refusals only, which lets a test tell a refused client from a connection that closed for
// another reason.
bool client_ok(const kel_sockaddr_t *, void *) {
  if (refuse_all) {
    ++refused_count;
    return false;
  }
  return true;
}

// Marks the end of the manager's asynchronous shutdown; TearDown waits for it.
void on_destroy(void *) { destroyed = true; }

// Releases the copy that page handed over as freearg. The matching delete[] depends on page having
// used new[].
void free_body(kel_buffer_t *, void *arg) {
  ++freed_bodies;
  delete[] static_cast<char *>(arg);
}

// Answers with the URL and query it was given, so a test can see what the parser passed on. An
// empty query on "/" gives "page / q=", 9 bytes. The body is still needed after this function
// returns, so it lives in an allocation that passes to the manager along with free_body.
kel_result_t page(const char *url, const kel_httpdurl_t *, const char *query, const char *,
                  void *, unsigned int *code, const char **msg, const char **mime,
                  kel_buffer_t *body, kel_httpdfree_t **freecb, void **freearg) {
  std::string text = std::string("page ") + url + " q=" + query;
  char *copy = new char[text.size()];
  std::memcpy(copy, text.data(), text.size());
  // Points the body buffer at the copy but leaves it empty; the add below marks the bytes as used,
  // and without it the answer would have no content.
  kel_buffer_reinit(body, copy, static_cast<unsigned int>(text.size()));
  kel_buffer_add(body, static_cast<unsigned int>(text.size()));
  *code = 200;
  *msg = "OK";
  *mime = "text/xml";
  *freecb = free_body;
  *freearg = copy;
  return KEL_R_SUCCESS;
}

// Leaves all outputs unset and just returns a failure, from which the manager has to build the 500
// answer itself.
kel_result_t failing(const char *, const kel_httpdurl_t *, const char *, const char *, void *,
                     unsigned int *, const char **, const char **, kel_buffer_t *,
                     kel_httpdfree_t **, void **) {
  return KEL_R_FAILURE;
}

// Sets a status but neither a body nor a free callback, so the manager must manage without both.
kel_result_t not_modified(const char *, const kel_httpdurl_t *info, const char *, const char *,
                          void *, unsigned int *code, const char **msg, const char **mime,
                          kel_buffer_t *, kel_httpdfree_t **, void **) {
  // Set by the true passed to kel_httpdmgr_addurl2 in SetUp.
  EXPECT_TRUE(info->isstatic);
  *code = 304;
  *msg = "Not modified";
  *mime = "text/xslt+xml";
  return KEL_R_SUCCESS;
}

// Builds a full server for each test: memory, task, socket and timer managers, then the HTTP
// manager on top of them. A test gets its connections from connect_client and closes them itself.
class Httpd : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags are globals and outlive the fixture, so they are cleared before the new manager
    // can call back. A leftover destroyed would let TearDown go on too early.
    refuse_all = false;
    refused_count = 0;
    destroyed = false;
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_taskmgr_create(mctx, 2, 0, &tm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socketmgr_create(mctx, &sm), KEL_R_SUCCESS);
    ASSERT_EQ(kel_timermgr_create(mctx, &tmr), KEL_R_SUCCESS);
    ASSERT_EQ(kel_task_create(tm, 0, &task), KEL_R_SUCCESS);
    kel_socket_t *sock = nullptr;
    ASSERT_EQ(kel_socket_create(sm, PF_INET, kel_sockettype_tcp, &sock), KEL_R_SUCCESS);
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    kel_sockaddr_t addr;
    // Port 0 lets the system choose a free port, so runs in parallel do not collide. The choice is
    // read back after the bind.
    kel_sockaddr_fromin(&addr, &lo, 0);
    ASSERT_EQ(kel_socket_bind(sock, &addr, KEL_SOCKET_REUSEADDRESS), KEL_R_SUCCESS);
    ASSERT_EQ(kel_socket_getsockname(sock, &addr), KEL_R_SUCCESS);
    port = ntohs(addr.type.sin.sin_port);
    ASSERT_EQ(kel_httpdmgr_create(mctx, sock, task, client_ok, on_destroy, nullptr, tmr, &mgr),
              KEL_R_SUCCESS);
    // Gives up the test's own reference; the manager goes on listening on the socket.
    kel_socket_detach(&sock);
    kel_httpdmgr_addurl(mgr, "/", page, nullptr);
    kel_httpdmgr_addurl(mgr, "/fail", failing, nullptr);
    kel_httpdmgr_addurl2(mgr, "/style.xsl", true, not_modified, nullptr);
  }
  void TearDown() override {
    if (mgr != nullptr) kel_httpdmgr_shutdown(&mgr);
    // Waits up to 30 seconds, 3000 steps of 10 ms, for on_destroy. The manager still uses the
    // task, sockets and timers until then, so they must not be destroyed before.
    for (int i = 0; i < 3000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(destroyed);
    kel_task_detach(&task);
    kel_socketmgr_destroy(&sm);
    kel_taskmgr_destroy(&tm);
    kel_timermgr_destroy(&tmr);
    kel_mem_destroy(&mctx);
  }

  // Opens a new blocking connection to the server. The caller owns the descriptor and has to close
  // it.
  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    return fd;
  }

  // Reads until the peer closes or `until` appears, for at most 30 s.
  static std::string read_reply(int fd, const std::string &until = "") {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Tested before each read, so a match ends the wait at once. Bytes that arrived behind the
      // match are returned too and will not be seen by a later call.
      if (!until.empty() && got.find(until) != std::string::npos) break;
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 200 ms lets the deadline be checked while the peer is silent.
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof(buf));
      // Zero is an orderly close and a negative value an error such as a reset; both end the
      // reply. The caller gets what came so far and cannot tell a close from the time limit.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  static void send_all(int fd, const std::string &s) {
    // Expects a single write to take the whole string, which suits the short requests sent here.
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *tm = nullptr;
  kel_socketmgr_t *sm = nullptr;
  kel_timermgr_t *tmr = nullptr;
  kel_task_t *task = nullptr;
  kel_httpdmgr_t *mgr = nullptr;
  int port = 0;
};

TEST_F(Httpd, AnswersGetHeadAndErrorsOnOneKeptAliveConnection) {
  int fd = connect_client();
  send_all(fd, "GET /?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string r = read_reply(fd, "q=x=1");
  // rfind with position 0 looks at the very start alone, so this is a prefix test.
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: text/xml\r\n"), std::string::npos);
  // "page / q=x=1" is 12 bytes.
  EXPECT_NE(r.find("Content-Length: 12\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Date: "), std::string::npos);
  EXPECT_NE(r.find("Connection: keep-alive"), std::string::npos);
  EXPECT_NE(r.find("\r\n\r\npage / q=x=1"), std::string::npos);

  // HEAD: the same head, no body.
  send_all(fd, "HEAD / HTTP/1.1\r\n\r\n");
  r = read_reply(fd, "\r\n\r\n");
  // "page / q=" would be 9 bytes, so HEAD reports the length that a GET of this page has.
  EXPECT_NE(r.find("Content-Length: 9\r\n"), std::string::npos) << r;
  // Nothing may follow the blank line that ends the head.
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");

  // Pipelined: unknown URL, failing action, static URL with 304.
  send_all(fd, "GET /nope HTTP/1.1\r\n\r\nGET /fail HTTP/1.1\r\n\r\nGET /style.xsl HTTP/1.1\r\n\r\n");
  r = read_reply(fd, "304 Not modified");
  // The status line of the last answer may arrive before the rest of its head. Reading goes on
  // until a blank line follows it, or until a read brings nothing more.
  while (r.find("\r\n\r\n", r.find("304 Not modified")) == std::string::npos) {
    std::string more = read_reply(fd, "\r\n\r\n");
    if (more.empty()) break;
    r += more;
  }
  EXPECT_NE(r.find("HTTP/1.1 404 Not Found"), std::string::npos) << r;
  EXPECT_NE(r.find("HTTP/1.1 500 Internal Server Error"), std::string::npos) << r;
  // The earlier answers are in the same string, so the checks below start at the 304.
  std::size_t nm = r.find("HTTP/1.1 304 Not modified");
  ASSERT_NE(nm, std::string::npos) << r;
  EXPECT_NE(r.find("Last-Modified: ", nm), std::string::npos);
  EXPECT_EQ(r.find("Content-Length", nm), std::string::npos);

  // The length of 0 means there is no body, which leaves the method as the reason for the refusal.
  send_all(fd, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  r = read_reply(fd);  // closes after a refused method
  EXPECT_NE(r.find("405 Method Not Allowed"), std::string::npos) << r;
  close(fd);
}

// Lines ended by a bare LF are answered (not left to the request time
// limit), and an encoded path finds its page.
TEST_F(Httpd, AnswersBareLineFeedsAndEncodedPaths) {
  int fd = connect_client();
  // %3F decodes to a question mark inside the path and does not start the query, so the path is
  // "/?x". In the second request %2e is the dot of /style.xsl.
  send_all(fd, "GET /%3Fx?y=1 HTTP/1.1\nHost: a\n\nHEAD /style%2exsl HTTP/1.1\n\n");
  std::string r = read_reply(fd, "304 Not modified");
  EXPECT_EQ(r.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r;  // "/?x" is no page
  EXPECT_NE(r.find("HTTP/1.1 304 Not modified\r\n"), std::string::npos) << r;
  // Goes over the same connection, which shows that a 404 keeps it open.
  send_all(fd, "GET /%2E%2E/ HTTP/1.1\n\n");  // "/../": no page either
  r = read_reply(fd, "404 Not Found");
  EXPECT_EQ(r.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r;
  send_all(fd, "GET /%2F HTTP/1.1\n\n");
  // An encoded slash fails in the parser, before any page lookup, hence 400 and not 404. Without a
  // marker the read runs until the server closes.
  r = read_reply(fd);  // a bad request closes
  EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << r;
  close(fd);
}

// A HEAD answer carries no body, the manager's own errors included: on a
// kept-alive connection a stray body would be read as the next answer.
TEST_F(Httpd, HeadErrorsCarryNoBody) {
  int fd = connect_client();
  send_all(fd, "HEAD /nope HTTP/1.1\r\n\r\nHEAD /fail HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  std::string r = read_reply(fd, "page /");
  std::vector<std::string> statuses;
  // Walks from head to head: each must start right behind the blank line of the one before. A body
  // sent after a HEAD error would land at the front of the next status string and spoil the
  // comparison.
  for (std::size_t at = 0; at < r.size();) {
    statuses.push_back(r.substr(at, r.find("\r\n", at) - at));
    std::size_t end = r.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << r;
    at = end + 4;
    if (statuses.size() == 3) break;  // the GET's body follows
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 404 Not Found",
                                                "HTTP/1.1 500 Internal Server Error",
                                                "HTTP/1.1 200 OK"}))
      << r;
  // The GET answer has 9 bytes of content, so a length of 14 has to come from one of the HEAD
  // errors.
  EXPECT_NE(r.find("Content-Length: 14\r\n"), std::string::npos) << r;  // as GET would say
  close(fd);
}

TEST_F(Httpd, ClosesHttp10AndOversizedAndBadRequests) {
  int fd = connect_client();
  send_all(fd, "GET / HTTP/1.0\r\n\r\n");
  std::string r = read_reply(fd);  // ends at close
  EXPECT_EQ(r.rfind("HTTP/1.0 200 OK", 0), 0u) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos);
  close(fd);

  fd = connect_client();
  // The head is left without its final blank line: the server has to refuse it by size instead of
  // waiting for the end.
  send_all(fd, "GET / HTTP/1.1\r\nX: " + std::string(10000, 'b'));
  r = read_reply(fd);
  EXPECT_NE(r.find("431 Request Header Fields Too Large"), std::string::npos) << r.substr(0, 80);
  close(fd);

  fd = connect_client();
  send_all(fd, "garbage\r\n\r\n");
  r = read_reply(fd);
  EXPECT_NE(r.find("400 Bad Request"), std::string::npos);
  close(fd);
}

TEST_F(Httpd, RefusedClientsAreClosedSilently) {
  // Set before connecting, so the client is already refused when its connection is accepted.
  refuse_all = true;
  int fd = connect_client();
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(fd), "");
  EXPECT_GE(refused_count.load(), 1);
  close(fd);
}

// The access check is made for every request: a client refused after its
// connection was accepted (a reload narrowed the list) is not served on.
TEST_F(Httpd, AClientRefusedLaterGetsNothingMoreOnItsConnection) {
  int fd = connect_client();
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  std::string r = read_reply(fd, "page /");
  ASSERT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
  // The first answer has arrived in full by now, so the refusal can affect only the second
  // request.
  refuse_all = true;
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_reply(fd), "");  // closed without a word
  EXPECT_GE(refused_count.load(), 1);
  close(fd);
}

// An idle crowd past the connection limit does not lock out a new client:
// the connection idle the longest gives way.
TEST_F(Httpd, IdleConnectionsGiveWayToANewClient) {
  std::vector<int> idle;
  // Three times the limit makes sure that connections are given up before the real client arrives,
  // whatever else is open.
  for (unsigned int i = 0; i < KEL_HTTPD_MAXCONNS * 3; ++i) idle.push_back(connect_client());
  int fd = connect_client();
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  std::string r = read_reply(fd, "page /");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
  close(fd);
  // The oldest idle ones were closed by the server.
  pollfd p{idle.front(), POLLIN, 0};
  // The front of the vector was opened first and never sent anything, so it is the one idle the
  // longest. A close makes it readable, and the read then returns 0.
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  char c;
  EXPECT_EQ(read(idle.front(), &c, 1), 0);
  for (int i : idle) close(i);
}

TEST_F(Httpd, ShutdownClosesOpenConnectionsAndFreesBodies) {
  // Earlier tests have freed bodies too, so the test works with the difference.
  int before = freed_bodies;
  int fd = connect_client();
  send_all(fd, "GET / HTTP/1.1\r\n\r\n");
  // Waits for the page, so that one body has certainly been handed to the manager before the
  // shutdown.
  read_reply(fd, "page /");
  // Has sent no request at all, yet the shutdown must not wait for it.
  int idle = connect_client();
  kel_httpdmgr_shutdown(&mgr);
  for (int i = 0; i < 3000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(destroyed);
  // Read after destroyed is set, when the body must be gone: freed once, whether after sending or
  // during the shutdown.
  EXPECT_EQ(freed_bodies - before, 1);
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  // End of file on the kept-alive connection shows that the server closed it, since the client
  // side is still open.
  EXPECT_EQ(read(fd, &c, 1), 0);
  close(fd);
  close(idle);
}

}  // namespace
