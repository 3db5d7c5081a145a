// Whether two parsed objects hold the same values (see kelcfg/cfg.h).
#include <strings.h>

#include <cstring>

#include <kel/assertions.h>

#include "internal.h"

namespace {

// Byte comparison of the addresses: two equal bytes are one value, and an
// address written two ways only counts as a change.
bool same_address(const cfg_address *a, const cfg_address *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::memcmp(&a->sa, &b->sa, sizeof(a->sa)) == 0 &&
         std::memcmp(&a->na, &b->na, sizeof(a->na)) == 0;
}

bool same_scalars(const cfg_obj_t *a, const cfg_obj_t *b) {
  return a->boolean == b->boolean && a->u32 == b->u32 && a->u64 == b->u64 &&
         a->str == b->str && a->prefixlen == b->prefixlen &&
         same_address(a->addr.get(), b->addr.get());
}

// Values of one type read from the same text are the same values (the
// parser keeps a text only where nothing else went into the value).
bool same_text(const cfg_obj_t *a, const cfg_obj_t *b) {
  return a->text != nullptr && b->text != nullptr && a->textlen == b->textlen &&
         std::memcmp(a->text, b->text, a->textlen) == 0;
}

bool excepted(const cfg_mapentry &e, const char *const *except) {
  if (except == nullptr) return false;
  for (const char *const *n = except; *n != nullptr; ++n) {
    if (strcasecmp(e.clause->name, *n) == 0) return true;
  }
  return false;
}

// The entry of the same clause in `map`, or none.
const cfg_mapentry *entry_of(const cfg_obj_t *map, const cfg_clausedef *clause) {
  for (const cfg_mapentry &e : map->map) {
    if (e.clause == clause) return &e;
  }
  return nullptr;
}

bool maps_equal(const cfg_obj_t *a, const cfg_obj_t *b, const char *const *except) {
  if (!cfg_obj_equal(a->mapname, b->mapname)) return false;
  long counted = 0;
  for (const cfg_mapentry &e : a->map) {
    if (excepted(e, except)) continue;
    const cfg_mapentry *other = entry_of(b, e.clause);
    if (other == nullptr || !cfg_obj_equal(e.obj, other->obj)) return false;
    ++counted;
  }
  // Every clause of b not left out was matched by one of a.
  for (const cfg_mapentry &e : b->map) {
    if (!excepted(e, except)) --counted;
  }
  return counted == 0;
}

}  // namespace

bool cfg_obj_equal(const cfg_obj_t *a, const cfg_obj_t *b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->type != b->type) return false;
  if (same_text(a, b)) return true;
  switch (a->type->rep) {
    case cfg_rep_map:
      return maps_equal(a, b, nullptr);
    case cfg_rep_list: {
      if (a->count != b->count) return false;
      const cfg_listelt *x = a->head;
      const cfg_listelt *y = b->head;
      for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        if (!cfg_obj_equal(x->obj, y->obj)) return false;
      }
      return x == nullptr && y == nullptr;
    }
    case cfg_rep_tuple: {
      if (a->fields.size() != b->fields.size()) return false;
      for (std::size_t i = 0; i < a->fields.size(); ++i) {
        if (!cfg_obj_equal(a->fields[i], b->fields[i])) return false;
      }
      return true;
    }
    default:
      return same_scalars(a, b);
  }
}

bool cfg_map_equal_except(const cfg_obj_t *a, const cfg_obj_t *b, const char *const *except) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  REQUIRE(cfg_obj_ismap(a) && cfg_obj_ismap(b));
  if (a->type == b->type && same_text(a, b)) return true;
  return maps_equal(a, b, except);
}
