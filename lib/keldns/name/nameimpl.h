// Internals shared by the name modules.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include <dns/name.h>

namespace dns_nameimpl {

constexpr std::array<unsigned char, 256> make_lower() {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; i++)
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}
inline constexpr std::array<unsigned char, 256> lower = make_lower();

// The name's offset table, or one computed into `local`.
inline const unsigned char *offsets_of(const dns_name_t *name, unsigned char *local) {
  if (name->offsets != nullptr) return name->offsets;
  const unsigned char *p = name->ndata;
  unsigned int off = 0;
  for (unsigned int i = 0; i < name->labels; i++) {
    local[i] = static_cast<unsigned char>(off);
    off += 1u + p[off];
  }
  return local;
}

inline void fill_offsets(const unsigned char *ndata, unsigned int labels,
                         unsigned char *offsets) {
  unsigned int off = 0;
  for (unsigned int i = 0; i < labels; i++) {
    offsets[i] = static_cast<unsigned char>(off);
    off += 1u + ndata[off];
  }
}

// Points `name` at `length` octets of wire data just written (or already
// held), with `labels` labels; fills its offsets.
inline void set_name(dns_name_t *name, unsigned char *ndata, unsigned int length,
                     unsigned int labels, bool absolute) {
  name->ndata = ndata;
  name->length = length;
  name->labels = labels;
  name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
  if (absolute) name->attributes |= DNS_NAMEATTR_ABSOLUTE;
  if (name->offsets != nullptr) fill_offsets(ndata, labels, name->offsets);
}

// The buffer a result goes to: the given one, or the name's own (cleared,
// since the result replaces whatever the name held there).
inline kel_buffer_t *result_buffer(dns_name_t *name, kel_buffer_t *target) {
  if (target != nullptr) return target;
  REQUIRE(name != nullptr && name->buffer != nullptr);
  kel_buffer_clear(name->buffer);
  return name->buffer;
}

// Writes `length` octets of wire form held in `wire` (a temporary, so the
// inputs may live in the target) to the target and sets the name.
kel_result_t emit(dns_name_t *name, kel_buffer_t *target, const unsigned char *wire,
                  unsigned int length, unsigned int labels, bool absolute);

}  // namespace dns_nameimpl
