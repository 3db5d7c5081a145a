// Key tables (see dns/keytable.h).
#include <dns/keytable.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>

namespace {
// Keeps a list of trust anchors, each a name with or without a key, behind a reader/writer lock
// and a reference count. Lookups walk the list under the shared lock and hand out attached keys
// that the caller must free; adding and deleting take the lock exclusively. An entry owns its key
// and frees it when erased. A name without a key still makes the names below it count as secure,
// though no key can be found for it.
struct Anchor {
  dns_fixedname_t name;
  dst_key_t *key = nullptr;  // null: a name recorded without a key
  bool managed = false;
  Anchor() = default;
  // A copy would free the same key a second time in its destructor, so the table holds anchors
  // through unique_ptr and they stay put when the vector grows.
  Anchor(const Anchor &) = delete;
  Anchor &operator=(const Anchor &) = delete;
  ~Anchor() {
    if (key != nullptr) dst_key_free(&key);
  }
  const dns_name_t *owner() const { return &name.name; }
};
}  // namespace

struct dns_keytable {
  // Checked by valid() on entry to the calls below and cleared just before the table is deleted.
  std::uint32_t magic = 0x4b54626cu;  // "KTbl"
  kel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  std::shared_mutex lock;
  std::vector<std::unique_ptr<Anchor>> anchors;
};

static bool valid(const dns_keytable_t *kt) { return kt != nullptr && kt->magic == 0x4b54626cu; }

kel_result_t dns_keytable_create(kel_mem_t *mctx, dns_keytable_t **ktp) {
  REQUIRE(mctx != nullptr && ktp != nullptr && *ktp == nullptr);
  auto *kt = new dns_keytable;
  kel_mem_attach(mctx, &kt->mctx);
  *ktp = kt;
  return KEL_R_SUCCESS;
}

void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp) {
  REQUIRE(valid(source) && targetp != nullptr && *targetp == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_keytable_detach(dns_keytable_t **ktp) {
  REQUIRE(ktp != nullptr && valid(*ktp));
  dns_keytable_t *kt = *ktp;
  *ktp = nullptr;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire half lets the last holder see what the others wrote before it deletes the table.
  if (kt->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kt->magic = 0;
  // Copied out first, because the field is gone after the delete and the context must outlive the
  // table.
  kel_mem_t *mctx = kt->mctx;
  delete kt;
  kel_mem_detach(&mctx);
}

static std::unique_ptr<Anchor> make_anchor(const dns_name_t *name, bool managed) {
  auto a = std::make_unique<Anchor>();
  dns_fixedname_init(&a->name);
  RUNTIME_CHECK(dns_name_copy(name, dns_fixedname_name(&a->name), nullptr) == KEL_R_SUCCESS);
  a->managed = managed;
  return a;
}

// Takes over the caller's key and clears the pointer. Entries with the same key are erased before
// the new one goes in, so adding a key twice leaves one entry, carrying the managed flag of the
// later call.
kel_result_t dns_keytable_add(dns_keytable_t *kt, bool managed, dst_key_t **keyp) {
  REQUIRE(valid(kt) && keyp != nullptr && *keyp != nullptr);
  dst_key_t *key = *keyp;
  *keyp = nullptr;
  std::unique_lock<std::shared_mutex> g(kt->lock);
  for (auto it = kt->anchors.begin(); it != kt->anchors.end();) {
    Anchor &a = **it;
    bool same_name = dns_name_equal(a.owner(), dst_key_name(key));
    // A name recorded without a key gives way to the key itself.
    if (same_name && (a.key == nullptr || dst_key_pubcompare(a.key, key, false))) {
      it = kt->anchors.erase(it);
      continue;
    }
    ++it;
  }
  auto a = make_anchor(dst_key_name(key), managed);
  a->key = key;
  kt->anchors.push_back(std::move(a));
  return KEL_R_SUCCESS;
}

// Removes the first entry that matches in name and public key. A name recorded without a key is
// not matched, so it survives. Once a name's last entry goes, nothing marks that name as secure
// unless dns_keytable_addname is called for it.
kel_result_t dns_keytable_deletekey(dns_keytable_t *kt, const dst_key_t *key) {
  REQUIRE(valid(kt) && key != nullptr);
  std::unique_lock<std::shared_mutex> g(kt->lock);
  for (auto it = kt->anchors.begin(); it != kt->anchors.end(); ++it) {
    Anchor &a = **it;
    if (a.key == nullptr || !dns_name_equal(a.owner(), dst_key_name(key))) continue;
    if (!dst_key_pubcompare(a.key, key, true)) continue;
    kt->anchors.erase(it);
    return KEL_R_SUCCESS;
  }
  return KEL_R_NOTFOUND;
}

// An entry with a key also counts as existing, so a bare name is not put beside a key;
// dns_keytable_add handles the opposite order by erasing the bare name.
kel_result_t dns_keytable_addname(dns_keytable_t *kt, const dns_name_t *name, bool managed) {
  REQUIRE(valid(kt) && name != nullptr);
  std::unique_lock<std::shared_mutex> g(kt->lock);
  for (const auto &a : kt->anchors) {
    if (dns_name_equal(a->owner(), name)) return KEL_R_EXISTS;
  }
  kt->anchors.push_back(make_anchor(name, managed));
  return KEL_R_SUCCESS;
}

void dns_keytable_managedkeys(dns_keytable_t *kt, std::vector<dst_key_t *> *keys) {
  REQUIRE(valid(kt) && keys != nullptr);
  std::shared_lock<std::shared_mutex> g(kt->lock);
  for (const auto &a : kt->anchors) {
    if (a->key == nullptr || !a->managed) continue;
    dst_key_t *k = nullptr;
    // The extra reference is taken under the lock, so the key stays usable even if its entry is
    // erased right after.
    dst_key_attach(a->key, &k);
    keys->push_back(k);
  }
}

// Returns the first match. Different keys can share an algorithm and tag, so a caller that must
// try them all needs dns_keytable_findkeys.
kel_result_t dns_keytable_find(dns_keytable_t *kt, const dns_name_t *name, unsigned int alg,
                               std::uint16_t tag, dst_key_t **keyp) {
  REQUIRE(valid(kt) && name != nullptr && keyp != nullptr && *keyp == nullptr);
  std::shared_lock<std::shared_mutex> g(kt->lock);
  for (const auto &a : kt->anchors) {
    if (a->key == nullptr || !dns_name_equal(a->owner(), name)) continue;
    if (dst_key_alg(a->key) != alg || dst_key_id(a->key) != tag) continue;
    dst_key_attach(a->key, keyp);
    return KEL_R_SUCCESS;
  }
  return KEL_R_NOTFOUND;
}

// True with nothing appended means the name is recorded without a key; false means the name has no
// entry at all.
bool dns_keytable_findkeys(dns_keytable_t *kt, const dns_name_t *name,
                           std::vector<dst_key_t *> *keys) {
  REQUIRE(valid(kt) && name != nullptr && keys != nullptr);
  std::shared_lock<std::shared_mutex> g(kt->lock);
  bool any = false;
  for (const auto &a : kt->anchors) {
    if (!dns_name_equal(a->owner(), name)) continue;
    any = true;
    if (a->key == nullptr) continue;
    dst_key_t *k = nullptr;
    dst_key_attach(a->key, &k);
    keys->push_back(k);
  }
  return any;
}

bool dns_keytable_issecuredomain(dns_keytable_t *kt, const dns_name_t *name,
                                 dns_name_t *foundname) {
  REQUIRE(valid(kt) && name != nullptr);
  std::shared_lock<std::shared_mutex> g(kt->lock);
  const dns_name_t *best = nullptr;
  for (const auto &a : kt->anchors) {
    const dns_name_t *n = a->owner();
    if (!dns_name_issubdomain(name, n)) continue;
    if (best == nullptr || dns_name_countlabels(n) > dns_name_countlabels(best)) best = n;
  }
  if (best == nullptr) return false;
  if (foundname != nullptr) RUNTIME_CHECK(dns_name_copy(best, foundname, nullptr) == KEL_R_SUCCESS);
  return true;
}

// Counts entries, not names: two keys at one name count twice, and a bare name counts once.
std::size_t dns_keytable_count(dns_keytable_t *kt) {
  REQUIRE(valid(kt));
  std::shared_lock<std::shared_mutex> g(kt->lock);
  return kt->anchors.size();
}

kel_result_t dns_keytable_dump(dns_keytable_t *kt, FILE *fp) {
  REQUIRE(valid(kt) && fp != nullptr);
  std::shared_lock<std::shared_mutex> g(kt->lock);
  for (const auto &a : kt->anchors) {
    char text[DST_KEY_FORMATSIZE];
    if (a->key != nullptr) {
      dst_key_format(a->key, text, sizeof(text));
    } else {
      dns_name_format(a->owner(), text, sizeof(text));
    }
    if (fprintf(fp, "%s ; %s\n", text, a->managed ? "managed" : "trusted") < 0)
      return KEL_R_FAILURE;
  }
  return KEL_R_SUCCESS;
}
