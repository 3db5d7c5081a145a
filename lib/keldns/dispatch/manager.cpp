// The dispatch manager: shared dispatches, the blackhole ACL, the ports
// exclusive dispatches draw from, the counters.
#include "dispatch_p.h"

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/portset.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/stats.h>

#include <dns/acl.h>

namespace dns_disp {

bool mgr_valid(const dns_dispatchmgr_t *m) {
  return m != nullptr && m->magic == DNS_DISPATCHMGR_MAGIC;
}

namespace {

void mgr_free(dns_dispatchmgr_t *mgr) {
  // The exchange takes over the manager's own reference on the ACL, so it is dropped exactly once
  // here.
  if (dns_acl_t *bh = mgr->blackhole.exchange(nullptr)) dns_acl_detach(&bh);
  if (mgr->stats != nullptr) kel_stats_detach(&mgr->stats);
  mgr->magic = 0;
  // The context pointer is copied out first: after the delete, mgr->mctx can no longer be read.
  kel_mem_t *mctx = mgr->mctx;
  delete mgr;
  kel_mem_detach(&mctx);
}

std::vector<in_port_t> ports_of(const kel_portset_t *set) {
  std::vector<in_port_t> v;
  // The counter is wider than in_port_t, which would wrap from 65535 to 0 and never end the loop.
  // Port 0 is left out because mgr_randomport returns 0 for "none".
  for (unsigned int p = 1; p <= 65535; p++)
    if (kel_portset_isset(set, static_cast<in_port_t>(p))) v.push_back(static_cast<in_port_t>(p));
  return v;
}

// The system's ephemeral range, until the configuration names ports.
void default_ports(std::vector<in_port_t> *v, int af) {
  in_port_t lo = 1024, hi = 65535;
  // A failed lookup, a zero low end or a reversed range falls back to 1024-65535 as a whole, so
  // the list built below has at least one port and no port 0.
  if (kel_net_getudpportrange(af, &lo, &hi) != KEL_R_SUCCESS || lo == 0 || lo > hi) {
    lo = 1024;
    hi = 65535;
  }
  v->clear();
  for (unsigned int p = lo; p <= hi; p++) v->push_back(static_cast<in_port_t>(p));
}

}  // namespace

void mgr_release(dns_dispatchmgr_t *mgr) {
  // Decided under the lock but acted on after it, since mgr_free destroys the lock too. With two
  // dispatches alive at dns_dispatchmgr_destroy, the first release leaves 1 and frees nothing, the
  // second reaches 0 and frees.
  bool last;
  {
    std::lock_guard<std::mutex> l(mgr->lock);
    INSIST(mgr->ndispatches > 0);
    mgr->ndispatches--;
    last = mgr->destroyed && mgr->ndispatches == 0;
  }
  if (last) mgr_free(mgr);
}

// Every query of an exclusive dispatch draws here: the draws share the
// lock, only the port lists' changes take it alone.
in_port_t mgr_randomport(dns_dispatchmgr_t *mgr, int pf) {
  std::vector<in_port_t> &v = pf == PF_INET6 ? mgr->ports6 : mgr->ports4;
  bool &set = pf == PF_INET6 ? mgr->ports6set : mgr->ports4set;
  {
    std::shared_lock<std::shared_mutex> l(mgr->portlock);
    // A list that was set but is empty gives 0; it does not fall back to the default range.
    if (set) return v.empty() ? 0 : v[kel_random_uniform(static_cast<std::uint32_t>(v.size()))];
  }
  std::unique_lock<std::shared_mutex> l(mgr->portlock);
  // Asked again because the shared lock was dropped in between: another draw may have filled the
  // list, or dns_dispatchmgr_setavailports may have set it, and default_ports would overwrite
  // those ports.
  if (!set) {
    default_ports(&v, pf == PF_INET6 ? AF_INET6 : AF_INET);
    set = true;
  }
  if (v.empty()) return 0;
  return v[kel_random_uniform(static_cast<std::uint32_t>(v.size()))];
}

}  // namespace dns_disp

using namespace dns_disp;

kel_result_t dns_dispatchmgr_create(kel_mem_t *mctx, kel_entropy_t *entropy,
                                    dns_dispatchmgr_t **mgrp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  (void)entropy;  // ids and ports come from the CSPRNG
  auto *mgr = new dns_dispatchmgr_t;
  kel_mem_attach(mctx, &mgr->mctx);
  *mgrp = mgr;
  return KEL_R_SUCCESS;
}

void dns_dispatchmgr_destroy(dns_dispatchmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && mgr_valid(*mgrp));
  dns_dispatchmgr_t *mgr = *mgrp;
  *mgrp = nullptr;
  bool now;
  {
    std::lock_guard<std::mutex> l(mgr->lock);
    mgr->destroyed = true;
    // Dispatches let go may still be waiting for their reads to end; the
    // last of them frees the manager.
    now = mgr->ndispatches == 0;
  }
  if (now) mgr_free(mgr);
}

void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *mgr, dns_acl_t *blackhole) {
  REQUIRE(mgr_valid(mgr));
  dns_acl_t *now = nullptr;
  // Attached before the swap, so the pointer readers see already carries the manager's reference.
  if (blackhole != nullptr) dns_acl_attach(blackhole, &now);
  dns_acl_t *old;
  {
    std::lock_guard<std::mutex> l(mgr->blackholelock);
    // Swapped under the lock in which mgr_blackhole attaches, so the old ACL cannot lose its last
    // reference between that function's load and its attach.
    old = mgr->blackhole.exchange(now);
  }
  if (old != nullptr) dns_acl_detach(&old);
}

dns_acl_t *dns_disp::mgr_blackhole(dns_dispatchmgr_t *mgr) {
  if (mgr->blackhole.load(std::memory_order_relaxed) == nullptr) return nullptr;
  std::lock_guard<std::mutex> l(mgr->blackholelock);
  // Read again under the lock: the ACL seen above may have been replaced or cleared since.
  dns_acl_t *bh = mgr->blackhole.load(std::memory_order_relaxed);
  dns_acl_t *ref = nullptr;
  if (bh != nullptr) dns_acl_attach(bh, &ref);
  return ref;
}

// Takes no reference for the caller, unlike mgr_blackhole, so the result must not be detached.
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *mgr) {
  REQUIRE(mgr_valid(mgr));
  return mgr->blackhole.load();
}

kel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *mgr, kel_portset_t *v4portset,
                                           kel_portset_t *v6portset) {
  REQUIRE(mgr_valid(mgr));
  std::vector<in_port_t> v4, v6;
  // The sets are scanned before the lock is taken, so draws do not wait for the walk over 65535
  // ports. A null set leaves that family's ports as they were.
  if (v4portset != nullptr) v4 = ports_of(v4portset);
  if (v6portset != nullptr) v6 = ports_of(v6portset);
  std::unique_lock<std::shared_mutex> l(mgr->portlock);
  if (v4portset != nullptr) {
    mgr->ports4 = std::move(v4);
    mgr->ports4set = true;
  }
  if (v6portset != nullptr) {
    mgr->ports6 = std::move(v6);
    mgr->ports6set = true;
  }
  return KEL_R_SUCCESS;
}

void dns_dispatchmgr_setstats(dns_dispatchmgr_t *mgr, kel_stats_t *stats) {
  REQUIRE(mgr_valid(mgr));
  std::lock_guard<std::mutex> l(mgr->lock);
  if (mgr->stats != nullptr) kel_stats_detach(&mgr->stats);
  if (stats != nullptr) kel_stats_attach(stats, &mgr->stats);
}
