// Forwarding tables (see dns/fwdtable.h).
#include <dns/fwdtable.h>

#include <memory>
#include <mutex>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>

namespace {
// Maps domain names to forwarder lists and answers a lookup with the entry of the closest
// enclosing name. An add copies the name, addresses and policy into a new entry, and a find scans
// the entries one by one, both under the table's one mutex. No function here removes or replaces
// an entry before the whole table is destroyed, so a find can hand out a pointer into an entry
// that stays valid after the lock is released.
struct Entry {
  dns_fixedname_t name;
  dns_forwarders_t forwarders;
};
}  // namespace

struct dns_fwdtable {
  std::uint32_t magic = 0x46776454u;  // "FwdT"
  kel_mem_t *mctx = nullptr;
  std::mutex lock;
  // Held by pointer so that entries stay put when the vector grows; callers of dns_fwdtable_find
  // keep addresses inside them.
  std::vector<std::unique_ptr<Entry>> entries;
};

static bool valid(const dns_fwdtable_t *t) { return t != nullptr && t->magic == 0x46776454u; }

kel_result_t dns_fwdtable_create(kel_mem_t *mctx, dns_fwdtable_t **fwdtablep) {
  REQUIRE(mctx != nullptr && fwdtablep != nullptr && *fwdtablep == nullptr);
  auto *t = new dns_fwdtable;
  kel_mem_attach(mctx, &t->mctx);
  *fwdtablep = t;
  return KEL_R_SUCCESS;
}

// Nothing counts references, so the caller must be the last user; forwarders pointers obtained
// from a find die here too.
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep) {
  REQUIRE(fwdtablep != nullptr && valid(*fwdtablep));
  dns_fwdtable_t *t = *fwdtablep;
  *fwdtablep = nullptr;
  t->magic = 0;
  kel_mem_t *mctx = t->mctx;
  delete t;
  kel_mem_detach(&mctx);
}

kel_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                              const kel_sockaddr_t *addrs, std::uint32_t count,
                              dns_fwdpolicy_t policy) {
  REQUIRE(valid(fwdtable) && name != nullptr && (count == 0 || addrs != nullptr));
  std::lock_guard<std::mutex> g(fwdtable->lock);
  for (const auto &e : fwdtable->entries) {
    if (dns_name_equal(dns_fixedname_name(&e->name), name)) return KEL_R_EXISTS;
  }
  auto e = std::make_unique<Entry>();
  dns_fixedname_init(&e->name);
  kel_result_t r = dns_name_copy(name, dns_fixedname_name(&e->name), nullptr);
  if (r != KEL_R_SUCCESS) return r;
  // A count of 0 stores an empty list, and that entry still wins over the entries of its parents
  // in a find.
  e->forwarders.addrs.assign(addrs, addrs + count);
  e->forwarders.fwdpolicy = policy;
  fwdtable->entries.push_back(std::move(e));
  return KEL_R_SUCCESS;
}

kel_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                               dns_name_t *foundname, dns_forwarders_t **forwardersp) {
  REQUIRE(valid(fwdtable) && name != nullptr);
  REQUIRE(forwardersp != nullptr && *forwardersp == nullptr);
  std::lock_guard<std::mutex> g(fwdtable->lock);
  Entry *best = nullptr;
  for (const auto &e : fwdtable->entries) {
    const dns_name_t *n = dns_fixedname_name(&e->name);
    if (!dns_name_issubdomain(name, n)) continue;
    if (best == nullptr ||
        dns_name_countlabels(n) > dns_name_countlabels(dns_fixedname_name(&best->name))) {
      best = e.get();
    }
  }
  if (best == nullptr) return KEL_R_NOTFOUND;
  if (foundname != nullptr) {
    kel_result_t r = dns_name_copy(dns_fixedname_name(&best->name), foundname, nullptr);
    if (r != KEL_R_SUCCESS) return r;
  }
  *forwardersp = &best->forwarders;
  return KEL_R_SUCCESS;
}
