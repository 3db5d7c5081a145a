// A name with its own offsets and 255-byte buffer, for the stack or inside
// another record.  Its parts point into itself: never copy one by value.
#pragma once

#include <dns/name.h>

struct dns_fixedname {
  dns_name_t name;
  dns_offsets_t offsets;
  kel_buffer_t buffer;
  unsigned char data[DNS_NAME_MAXWIRE];
};

inline void dns_fixedname_init(dns_fixedname_t *fn) {
  dns_name_init(&fn->name, fn->offsets);
  kel_buffer_init(&fn->buffer, fn->data, DNS_NAME_MAXWIRE);
  dns_name_setbuffer(&fn->name, &fn->buffer);
}
inline void dns_fixedname_invalidate(dns_fixedname_t *fn) {
  dns_name_invalidate(&fn->name);
}
inline dns_name_t *dns_fixedname_name(dns_fixedname_t *fn) { return &fn->name; }
inline dns_name_t *dns_fixedname_initname(dns_fixedname_t *fn) {
  dns_fixedname_init(fn);
  return &fn->name;
}
