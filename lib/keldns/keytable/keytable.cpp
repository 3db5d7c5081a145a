// Key tables (see dns/keytable.h).
#include <dns/keytable.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>

namespace {
struct Anchor {
  dns_fixedname_t name;
  bool managed = false;
};
}  // namespace

struct dns_keytable {
  std::uint32_t magic = 0x4b54626cu;  // "KTbl"
  kel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  std::mutex lock;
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
  if (kt->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kt->magic = 0;
  kel_mem_t *mctx = kt->mctx;
  delete kt;
  kel_mem_detach(&mctx);
}

kel_result_t dns_keytable_addname(dns_keytable_t *kt, const dns_name_t *name, bool managed) {
  REQUIRE(valid(kt) && name != nullptr);
  std::lock_guard<std::mutex> g(kt->lock);
  for (const auto &a : kt->anchors) {
    if (dns_name_equal(dns_fixedname_name(&a->name), name)) return KEL_R_EXISTS;
  }
  auto a = std::make_unique<Anchor>();
  dns_fixedname_init(&a->name);
  kel_result_t r = dns_name_copy(name, dns_fixedname_name(&a->name), nullptr);
  if (r != KEL_R_SUCCESS) return r;
  a->managed = managed;
  kt->anchors.push_back(std::move(a));
  return KEL_R_SUCCESS;
}

bool dns_keytable_issecuredomain(dns_keytable_t *kt, const dns_name_t *name,
                                 dns_name_t *foundname) {
  REQUIRE(valid(kt) && name != nullptr);
  std::lock_guard<std::mutex> g(kt->lock);
  const dns_name_t *best = nullptr;
  for (const auto &a : kt->anchors) {
    const dns_name_t *n = dns_fixedname_name(&a->name);
    if (!dns_name_issubdomain(name, n)) continue;
    if (best == nullptr || dns_name_countlabels(n) > dns_name_countlabels(best)) best = n;
  }
  if (best == nullptr) return false;
  if (foundname != nullptr) RUNTIME_CHECK(dns_name_copy(best, foundname, nullptr) == KEL_R_SUCCESS);
  return true;
}

std::size_t dns_keytable_count(dns_keytable_t *kt) {
  REQUIRE(valid(kt));
  std::lock_guard<std::mutex> g(kt->lock);
  return kt->anchors.size();
}
