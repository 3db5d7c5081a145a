// The flooder's questions: a dnsperf-style file ("name type" a line) read
// once into ready wire-form queries, so that sending costs a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct WireQuery {
  std::vector<std::uint8_t> bytes;  // header (id 0) + question, RD set, no EDNS
};

// The query for one line, or an error text for a line that cannot be one.
struct QueryOrError {
  std::optional<WireQuery> query;
  std::string error;
};
QueryOrError make_query(std::string_view name, std::string_view type);

// Every line of `path`; blank lines and lines starting with '#' are
// skipped.  On a bad line, or when there is no query at all, returns an
// empty list and says why in `error`.
std::vector<WireQuery> read_queries(const std::string &path, std::string &error);
