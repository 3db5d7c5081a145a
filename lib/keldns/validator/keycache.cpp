// The validator's cache of decoded keys (see keycache_p.h).
#include "keycache_p.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/dnssec.h>
#include <dns/name.h>
#include <dns/rdata.h>

namespace kel_dns_validation {

namespace {

// Enough for every zone a busy resolver validates at once; when full it
// starts over (keys in use stay attached by their users).
constexpr std::size_t kMaxKeys = 4096;

// The owner in wire form, lower-cased, then the rdata.
std::string key_of(const dns_name_t *name, const dns_rdata_t *rdata) {
  std::string k;
  k.reserve(name->length + rdata->length + 1);
  for (unsigned int i = 0; i < name->length; i++) {
    unsigned char c = name->ndata[i];
    k += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  k += '\0';
  k.append(reinterpret_cast<const char *>(rdata->data), rdata->length);
  return k;
}

}  // namespace

struct KeyCache {
  kel_mem_t *mctx = nullptr;
  std::mutex lock;
  std::unordered_map<std::string, dst_key_t *> keys;

  void clear() {
    for (auto &e : keys) dst_key_free(&e.second);
    keys.clear();
  }
};

KeyCache *keycache_create(kel_mem_t *mctx) {
  auto *kc = new KeyCache;
  kel_mem_attach(mctx, &kc->mctx);
  return kc;
}

void keycache_destroy(KeyCache **kcp) {
  KeyCache *kc = *kcp;
  *kcp = nullptr;
  if (kc == nullptr) return;
  kc->clear();
  kel_mem_detach(&kc->mctx);
  delete kc;
}

dst_key_t *keycache_get(KeyCache *kc, const dns_name_t *name, const dns_rdata_t *rdata) {
  std::string k = key_of(name, rdata);
  dst_key_t *out = nullptr;
  {
    std::lock_guard<std::mutex> g(kc->lock);
    auto it = kc->keys.find(k);
    if (it != kc->keys.end()) {
      dst_key_attach(it->second, &out);
      return out;
    }
  }
  // Decoded outside the lock: another worker may decode the same key at
  // the same time, and the first one stored stays.
  dst_key_t *made = nullptr;
  if (dns_dnssec_keyfromrdata(name, rdata, kc->mctx, &made) != KEL_R_SUCCESS) return nullptr;
  std::lock_guard<std::mutex> g(kc->lock);
  auto it = kc->keys.find(k);
  if (it == kc->keys.end()) {
    if (kc->keys.size() >= kMaxKeys) kc->clear();
    it = kc->keys.emplace(std::move(k), made).first;
  } else {
    dst_key_free(&made);
  }
  dst_key_attach(it->second, &out);
  return out;
}

}  // namespace kel_dns_validation
