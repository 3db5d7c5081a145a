// The tree a control message is: tables of named entries whose values are
// byte strings, 32-bit unsigned numbers or further tables.  Keys are
// unique within a table and keep the order they were defined in, so a
// message encodes the same way every time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum class kelcc_kind : std::uint8_t {
  binary = 1,  // a byte string (the strings of a message are these)
  table = 2,
  uint32 = 4,
};

struct kelcc_sexpr {
  kelcc_kind kind = kelcc_kind::table;
  std::string bytes;         // binary
  std::uint32_t number = 0;  // uint32
  std::vector<std::pair<std::string, std::unique_ptr<kelcc_sexpr>>> entries;  // table
  // The signature the message arrived with (set by kelcc_cc_fromwire on
  // the top table): what the replay table remembers.
  std::array<unsigned char, 32> mac{};
  bool has_mac = false;
};
using kelcc_sexpr_t = kelcc_sexpr;

// The table under `key` in `alist`, or NULL when there is none (or the
// entry is not a table).
kelcc_sexpr_t *kelcc_alist_lookup(kelcc_sexpr_t *alist, const char *key);
const kelcc_sexpr_t *kelcc_alist_lookup(const kelcc_sexpr_t *alist, const char *key);

// Frees a message tree and clears the pointer; NULL is allowed.
void kelcc_sexpr_free(kelcc_sexpr_t **sexprp);
