// Reading one HTTP/1.x request head from the bytes a client sent so far.
// Kept apart from the manager so that it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel::httpd {

enum class Parse {
  incomplete,  // the head has not ended yet: read more
  complete,    // `request` is filled; `consumed` bytes belong to it
  bad,         // not an HTTP/1.x request head: answer 400 and close
  toolarge,    // the head passes the limit: answer 431 and close
};

struct Request {
  std::string method;
  std::string url;           // the path, up to "?", its %XX escapes decoded
  std::string query;         // after "?", empty when there is none
  int minor = 0;             // HTTP/1.<minor>
  std::string headers;       // the header lines, CRLF-separated (also when sent with bare LF)
  bool keepalive = false;    // the connection stays open after the answer
  bool hasbody = false;      // Content-Length above 0 or a transfer coding
  std::size_t consumed = 0;  // length of the head, terminator included
};

// Reads the head at the start of `data`; its lines end in CRLF or a bare
// LF.  A head longer than `limit` bytes, or one not ended within `limit`,
// is toolarge.  A request with a body is complete with hasbody set: the
// manager does not read bodies, so it answers and closes.
Parse parse_request(std::string_view data, std::size_t limit, Request *request);

// The value of the first header line named `name` (any case) among the
// CRLF-separated `headers` an action is given, without the blanks around
// it; nullopt when there is none.
std::optional<std::string_view> header_value(std::string_view headers, std::string_view name);

}  // namespace kel::httpd
