/*
 * Finds nested tables by key and frees whole message trees. Both lookups share one template, so a
 * const tree gives a const result, and a null or non-table argument gives null, which lets lookups
 * be chained.
 */
#include <kelcc/sexpr.h>

#include <cstring>

namespace {

template <typename T>
T *find_table(T *alist, const char *key) {
  if (alist == nullptr || alist->kind != kelcc_kind::table) return nullptr;
  for (auto &entry : alist->entries) {
    if (entry.first == key) {
      return entry.second->kind == kelcc_kind::table ? entry.second.get() : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

kelcc_sexpr_t *kelcc_alist_lookup(kelcc_sexpr_t *alist, const char *key) {
  return find_table(alist, key);
}

const kelcc_sexpr_t *kelcc_alist_lookup(const kelcc_sexpr_t *alist, const char *key) {
  return find_table(alist, key);
}

void kelcc_sexpr_free(kelcc_sexpr_t **sexprp) {
  if (sexprp == nullptr) return;
  // Nested tables go with their parent through unique_ptr.
  delete *sexprp;
  *sexprp = nullptr;
}
