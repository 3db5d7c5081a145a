#include "flood_queries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <utility>

namespace {

struct TypeName {
  std::string_view name;
  std::uint16_t code;
};

constexpr std::array<TypeName, 23> kTypes{{
    {"A", 1},      {"NS", 2},       {"CNAME", 5},  {"SOA", 6},    {"PTR", 12},
    {"HINFO", 13}, {"MX", 15},      {"TXT", 16},   {"AAAA", 28},  {"SRV", 33},
    {"NAPTR", 35}, {"DS", 43},      {"RRSIG", 46}, {"NSEC", 47},  {"DNSKEY", 48},
    {"NSEC3", 50}, {"NSEC3PARAM", 51}, {"TLSA", 52}, {"CDS", 59}, {"SVCB", 64},
    {"HTTPS", 65}, {"ANY", 255},    {"CAA", 257},
}};

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint16_t> type_code(std::string_view type) {
  for (const auto &t : kTypes)
    if (same_text(t.name, type)) return t.code;
  if (type.size() > 4 && same_text(type.substr(0, 4), "TYPE")) {
    unsigned int code = 0;
    auto digits = type.substr(4);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (ec == std::errc() && end == digits.data() + digits.size() && code <= 0xffff)
      return static_cast<std::uint16_t>(code);
  }
  return std::nullopt;
}

// Appends the wire form of a dotted name; false if it cannot be one (an
// empty or over-long label, a name over 255 bytes, an escape).
bool append_name(std::string_view name, std::vector<std::uint8_t> &out) {
  if (name == ".") {
    out.push_back(0);
    return true;
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t start = out.size();
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.find('\\') != std::string_view::npos)
      return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (dot != std::string_view::npos && name.empty()) return false;  // "a..b" or ".."
  }
  out.push_back(0);
  return out.size() - start <= 255;
}

}  // namespace

QueryOrError make_query(std::string_view name, std::string_view type) {
  auto code = type_code(type);
  if (!code) return {std::nullopt, "unknown type \"" + std::string(type) + "\""};
  WireQuery q;
  // id 0 (set at send), RD, one question.
  q.bytes = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  if (name.empty() || !append_name(name, q.bytes))
    return {std::nullopt, "bad name \"" + std::string(name) + "\""};
  q.bytes.push_back(static_cast<std::uint8_t>(*code >> 8));
  q.bytes.push_back(static_cast<std::uint8_t>(*code & 0xff));
  q.bytes.push_back(0);
  q.bytes.push_back(1);  // class IN
  return {std::move(q), {}};
}

std::vector<WireQuery> read_queries(const std::string &path, std::string &error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return {};
  }
  std::vector<WireQuery> out;
  std::string line;
  for (unsigned long lineno = 1; std::getline(in, line); lineno++) {
    std::string_view rest(line);
    auto skip_space = [&] {
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    };
    auto word = [&] {
      skip_space();
      auto end = std::find_if(rest.begin(), rest.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
      std::string_view w(rest.data(), static_cast<std::size_t>(end - rest.begin()));
      rest.remove_prefix(w.size());
      return w;
    };
    auto name = word();
    if (name.empty() || name.front() == '#') continue;
    auto type = word();
    skip_space();
    if (type.empty() || !rest.empty()) {
      error = path + ":" + std::to_string(lineno) + ": expected \"name type\"";
      return {};
    }
    auto made = make_query(name, type);
    if (!made.query) {
      error = path + ":" + std::to_string(lineno) + ": " + made.error;
      return {};
    }
    out.push_back(std::move(*made.query));
  }
  if (out.empty()) error = path + ": no queries";
  return out;
}
