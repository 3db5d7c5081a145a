// Symbol table: chained buckets, newest entry first in its chain, doubled
// when the average chain passes three entries.
#include <kel/symtab.h>

#include <cctype>
#include <cstring>
#include <strings.h>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

constexpr std::uint32_t kMagic = KEL_MAGIC('S', 'y', 'm', 'T');

// The key pointer is stored, not copied, so the string must stay valid and unchanged while the
// entry exists. The full hash is kept to reject mismatches cheaply and to rehash without reading
// keys.
struct elt {
  char *key;
  unsigned int type;
  kel_symvalue_t value;
  unsigned int hash;
  elt *next;
};

}  // namespace

struct kel_symtab {
  std::uint32_t magic;
  kel_mem_t *mctx;
  unsigned int size;
  unsigned int count;
  elt **table;
  kel_symtabaction_t undefine_action;
  void *undefine_arg;
  bool case_sensitive;
};

namespace {

// Must agree with same_key: keys that compare equal have to hash alike. Without case sensitivity
// "Zone" and "zone" are both hashed as "zone".
unsigned int hash_key(const char *key, bool case_sensitive) {
  // FNV-1a; the keys come from configuration and control data the
  // operator controls, not from the network.
  unsigned int h = 2166136261u;
  // Read as unsigned char, since std::tolower is undefined for negative values other than EOF.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p != 0; p++) {
    unsigned char c = case_sensitive ? *p : static_cast<unsigned char>(std::tolower(*p));
    h = (h ^ c) * 16777619u;
  }
  return h;
}

bool same_key(const kel_symtab_t *st, const char *a, const char *b) {
  return st->case_sensitive ? std::strcmp(a, b) == 0 : strcasecmp(a, b) == 0;
}

// Type 0 matches any type. The hash is compared first so that most string comparisons are avoided.
bool matches(const kel_symtab_t *st, const elt *e, const char *key, unsigned int hash,
             unsigned int type) {
  return e->hash == hash && (type == 0 || e->type == type) && same_key(st, e->key, key);
}

elt **alloc_table(kel_mem_t *mctx, unsigned int size) {
  auto **t = static_cast<elt **>(kel_mem_get(mctx, sizeof(elt *) * size));
  for (unsigned int i = 0; i < size; i++) t[i] = nullptr;
  return t;
}

void maybe_grow(kel_symtab_t *st) {
  // A table of 8 buckets stays as it is at 24 entries and doubles to 16 at the 25th. The size
  // bound keeps the doubling within unsigned int.
  if (st->count <= st->size * 3u || st->size > (1u << 30)) return;
  unsigned int nsize = st->size * 2;
  elt **nt = alloc_table(st->mctx, nsize);
  for (unsigned int i = 0; i < st->size; i++) {
    // Walk each chain from its oldest entry so newer ones stay in front.
    elt *rev = nullptr;
    // A chain C, B, A, newest first, is reversed to A, B, C; pushing each to the front below
    // restores C, B, A. Lookup relies on this to find the newest of several equal keys.
    for (elt *e = st->table[i], *n; e != nullptr; e = n) {
      n = e->next;
      e->next = rev;
      rev = e;
    }
    for (elt *e = rev, *n; e != nullptr; e = n) {
      n = e->next;
      // Entries of old bucket i land in i or i + size, so no two old chains mix.
      unsigned int b = e->hash % nsize;
      e->next = nt[b];
      nt[b] = e;
    }
  }
  kel_mem_put(st->mctx, st->table, sizeof(elt *) * st->size);
  st->table = nt;
  st->size = nsize;
}

// The caller must have finished with e's links, as the entry is freed here. The key is not freed;
// the undefine action is the place to release key and value.
void drop(kel_symtab_t *st, elt *e) {
  if (st->undefine_action != nullptr)
    st->undefine_action(e->key, e->type, e->value, st->undefine_arg);
  kel_mem_put(st->mctx, e, sizeof(elt));
}

}  // namespace

kel_result_t kel_symtab_create(kel_mem_t *mctx, unsigned int size,
                               kel_symtabaction_t undefine_action, void *undefine_arg,
                               bool case_sensitive, kel_symtab_t **symtabp) {
  REQUIRE(mctx != nullptr && size > 0);
  REQUIRE(symtabp != nullptr && *symtabp == nullptr);
  auto *st = static_cast<kel_symtab_t *>(kel_mem_get(mctx, sizeof(kel_symtab_t)));
  st->mctx = nullptr;
  kel_mem_attach(mctx, &st->mctx);
  st->size = size;
  st->count = 0;
  st->table = alloc_table(mctx, size);
  st->undefine_action = undefine_action;
  st->undefine_arg = undefine_arg;
  st->case_sensitive = case_sensitive;
  st->magic = kMagic;
  *symtabp = st;
  return KEL_R_SUCCESS;
}

// Runs the undefine action on every remaining entry before the table itself is freed.
void kel_symtab_destroy(kel_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && KEL_MAGIC_VALID(*symtabp, kMagic));
  kel_symtab_t *st = *symtabp;
  *symtabp = nullptr;
  for (unsigned int i = 0; i < st->size; i++) {
    for (elt *e = st->table[i], *n; e != nullptr; e = n) {
      // Read before drop frees e.
      n = e->next;
      drop(st, e);
    }
  }
  kel_mem_put(st->mctx, st->table, sizeof(elt *) * st->size);
  st->magic = 0;
  kel_mem_putanddetach(&st->mctx, st, sizeof(kel_symtab_t));
}

// Returns the newest match. A null value pointer makes this a plain existence test.
kel_result_t kel_symtab_lookup(kel_symtab_t *st, const char *key, unsigned int type,
                               kel_symvalue_t *value) {
  REQUIRE(KEL_MAGIC_VALID(st, kMagic) && key != nullptr);
  unsigned int h = hash_key(key, st->case_sensitive);
  for (elt *e = st->table[h % st->size]; e != nullptr; e = e->next) {
    if (matches(st, e, key, h, type)) {
      if (value != nullptr) *value = e->value;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

// Type 0 is refused because lookups use it as the wildcard. On KEL_R_EXISTS the table keeps
// neither key nor value, so they remain the caller's. With kel_symexists_add, a new entry hides
// older equal ones until it is undefined.
kel_result_t kel_symtab_define(kel_symtab_t *st, const char *key, unsigned int type,
                               kel_symvalue_t value, kel_symexists_t policy) {
  REQUIRE(KEL_MAGIC_VALID(st, kMagic) && key != nullptr && type != 0);
  REQUIRE(policy == kel_symexists_reject || policy == kel_symexists_replace ||
          policy == kel_symexists_add);
  unsigned int h = hash_key(key, st->case_sensitive);
  elt **bucket = &st->table[h % st->size];
  if (policy != kel_symexists_add) {
    for (elt *e = *bucket; e != nullptr; e = e->next) {
      if (!matches(st, e, key, h, type)) continue;
      if (policy == kel_symexists_reject) return KEL_R_EXISTS;
      // Replace in place; the old key and value go to the action.
      elt old = *e;
      // The new key replaces the old pointer as well, since the action may free the old string.
      // The stored hash stays right because matches required it to be equal.
      e->key = const_cast<char *>(key);
      e->value = value;
      if (st->undefine_action != nullptr)
        st->undefine_action(old.key, old.type, old.value, st->undefine_arg);
      return KEL_R_SUCCESS;
    }
  }
  auto *e = static_cast<elt *>(kel_mem_get(st->mctx, sizeof(elt)));
  e->key = const_cast<char *>(key);
  e->type = type;
  e->value = value;
  e->hash = h;
  e->next = *bucket;
  *bucket = e;
  st->count++;
  // Growing replaces the table, so bucket must not be used after this.
  maybe_grow(st);
  return KEL_R_SUCCESS;
}

// Removes only the newest match, which uncovers an older entry added under the same key. With type
// 0 that may be an entry of any type.
kel_result_t kel_symtab_undefine(kel_symtab_t *st, const char *key, unsigned int type) {
  REQUIRE(KEL_MAGIC_VALID(st, kMagic) && key != nullptr);
  unsigned int h = hash_key(key, st->case_sensitive);
  // pp points at the link leading to e, so the head of a chain and its middle are unlinked the
  // same way.
  for (elt **pp = &st->table[h % st->size]; *pp != nullptr; pp = &(*pp)->next) {
    elt *e = *pp;
    if (!matches(st, e, key, h, type)) continue;
    *pp = e->next;
    st->count--;
    // Already unlinked and uncounted, so the action sees the table without this entry. The key
    // argument may be dead afterwards if it was the stored pointer.
    drop(st, e);
    return KEL_R_SUCCESS;
  }
  return KEL_R_NOTFOUND;
}

// Counts entries, not distinct keys: duplicates added under one key each count.
unsigned int kel_symtab_count(kel_symtab_t *st) {
  REQUIRE(KEL_MAGIC_VALID(st, kMagic));
  return st->count;
}
