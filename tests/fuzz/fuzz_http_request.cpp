// The statistics channel's HTTP request reader over arbitrary bytes,
// with pipelined requests read one after another: every call ends, never
// reads past the data, and never consumes more than it was given; the
// decoded path holds no NUL, the header lines no bare line end, and a
// header's value is a piece of one of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <kel/internal/httprequest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  // A small limit too, so that the size checks are reached often.
  std::size_t limit = size > 0 && (data[0] & 1) != 0 ? 64 : 8192;
  for (int i = 0; i < 64; i++) {
    kel::httpd::Request request;
    kel::httpd::Parse got = kel::httpd::parse_request(rest, limit, &request);
    if (got != kel::httpd::Parse::complete) break;
    if (request.consumed == 0 || request.consumed > rest.size() || request.consumed > limit) {
      std::abort();
    }
    if (request.url.find('\0') != std::string::npos) std::abort();
    for (std::size_t lf = request.headers.find('\n'); lf != std::string::npos;
         lf = request.headers.find('\n', lf + 1)) {
      if (lf == 0 || request.headers[lf - 1] != '\r') std::abort();
    }
    // A header's value lies inside the header lines, on one line.
    if (auto v = kel::httpd::header_value(request.headers, "If-Modified-Since")) {
      const char *lo = request.headers.data(), *hi = lo + request.headers.size();
      if (v->data() < lo || v->data() + v->size() > hi || v->find('\n') != std::string::npos)
        std::abort();
    }
    rest.remove_prefix(request.consumed);
  }
  return 0;
}
