#include <kel/internal/httprequest.h>

#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

namespace kel::httpd {
namespace {

bool is_token_char(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds `word` (any case).
bool list_has(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The path and query of an absolute-form target ("http://host/path?q"),
// which servers must accept (RFC 9112 section 3.2.2); other targets as
// they are.
std::string_view origin_form(std::string_view target, std::string *path) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::size_t end = target.find_first_of("/?", scheme.size());
    target = end == std::string_view::npos ? std::string_view() : target.substr(end);
    if (target.empty() || target.front() == '?') {
      path->assign("/").append(target);
      return *path;
    }
    return target;
  }
  return target;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded, so that an encoded name finds
// the same page as the plain one.  A malformed escape, and an encoded NUL
// (which would cut the path short for the actions) or slash (which would
// make one path of two), make the request bad.
bool decode_path(std::string_view path, std::string *out) {
  out->clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out->push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return false;
    int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0' || c == '/') return false;
    out->push_back(c);
    i += 2;
  }
  return true;
}

// "METHOD SP target SP HTTP/1.x"
bool parse_request_line(std::string_view line, Request *r) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  for (unsigned char c : method) {
    if (!is_token_char(c)) return false;
  }
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      std::isdigit(static_cast<unsigned char>(version[7])) == 0) {
    return false;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  r->method.assign(method);
  std::string rooted;
  target = origin_form(target, &rooted);
  std::size_t q = target.find('?');
  if (!decode_path(target.substr(0, q), &r->url)) return false;
  r->query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  r->minor = version[7] - '0';
  return true;
}

// One line of the head from `at`: its text without the line end, which
// is CRLF or, as many clients send, a bare LF (RFC 9112 section 2.2).
// False when the line has not ended yet.
bool next_line(std::string_view data, std::size_t *at, std::string_view *line) {
  std::size_t lf = data.find('\n', *at);
  if (lf == std::string_view::npos) return false;
  std::size_t end = lf > *at && data[lf - 1] == '\r' ? lf - 1 : lf;
  *line = data.substr(*at, end - *at);
  *at = lf + 1;
  return true;
}

}  // namespace

Parse parse_request(std::string_view data, std::size_t limit, Request *request) {
  // The head ends at the first empty line: the request line and the
  // header lines before it.  Clients may send empty lines before a
  // request (RFC 9112 section 2.2).
  std::size_t at = 0;
  std::string_view request_line;
  std::vector<std::string_view> lines;
  bool ended = false;
  for (std::string_view line; next_line(data, &at, &line) && at <= limit;) {
    if (!line.empty()) {
      if (request_line.empty())
        request_line = line;
      else
        lines.push_back(line);
    } else if (!request_line.empty()) {
      ended = true;
      break;
    }
  }
  if (!ended) return data.size() > limit || at > limit ? Parse::toolarge : Parse::incomplete;

  Request r;
  if (!parse_request_line(request_line, &r)) return Parse::bad;

  bool close = false, keepalive = false;
  for (std::string_view line : lines) {
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Parse::bad;
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
      if (!is_token_char(c)) return Parse::bad;  // also refuses obsolete line folding
    }
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Connection")) {
      close = close || list_has(value, "close");
      keepalive = keepalive || list_has(value, "keep-alive");
    } else if (iequals(name, "Content-Length")) {
      if (value.empty()) return Parse::bad;
      for (unsigned char c : value) {
        if (std::isdigit(c) == 0) return Parse::bad;
      }
      if (value.find_first_not_of('0') != std::string_view::npos) r.hasbody = true;
    } else if (iequals(name, "Transfer-Encoding")) {
      r.hasbody = true;
    }
    // The actions read the header lines CRLF-separated, whatever the client sent.
    if (!r.headers.empty()) r.headers.append("\r\n");
    r.headers.append(line);
  }
  r.keepalive = !close && (r.minor >= 1 || keepalive);
  r.consumed = at;
  *request = std::move(r);
  return Parse::complete;
}

std::optional<std::string_view> header_value(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    std::size_t end = headers.find("\r\n");
    std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        iequals(line.substr(0, name.size()), name))
      return trim(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

}  // namespace kel::httpd
