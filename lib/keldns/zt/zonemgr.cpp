// The zone manager.
#include <dns/zonemgr.h>

#include <algorithm>
#include <string>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/netaddr.h>
#include <kel/task.h>
#include <kel/time.h>

#include <dns/request.h>
#include <dns/zone.h>

#include "../zone/zone_p.h"
#include "xfrplaces_p.h"

namespace {
constexpr std::uint32_t ZONEMGR_MAGIC = KEL_MAGIC('Z', 'm', 'g', 'r');
constexpr int ZONES_PER_TASK = 100;
constexpr std::size_t MIN_TASKS = 8;
}  // namespace

struct dns_zonemgr {
  std::uint32_t magic = ZONEMGR_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  kel_timermgr_t *timermgr = nullptr;
  kel_socketmgr_t *socketmgr = nullptr;
  std::mutex lock;
  bool shutdown = false;
  std::vector<kel_task_t *> tasks;
  std::size_t nexttask = 0;
  std::unordered_map<dns_zone_t *, kel_task_t *> zones;  // a reference each
  // Inline-signing raw zones among them: they share their signed twin's
  // task and are no zones of their own to count.
  std::unordered_map<dns_zone_t *, dns_zone_t *> raws;  // raw -> signed twin
  std::uint32_t transfersin = 10;
  std::uint32_t transfersperns = 2;
  unsigned int serialqueryrate = 20;
  // The transfers in running and the zones waiting for a place (each
  // waiting zone holds a reference here).
  dns_internal::XfrPlaces xfrplaces;
  unsigned int xfrdeferred = 0;  // refused without a zone to queue
  unsigned int soaqueries = 0;
  kel_time_t nextsoaslot{};  // the epoch: none taken yet
  dns_requestmgr_t *requestmgr = nullptr;
  // Read with zones locked, so never under `lock`: the argument is stored
  // before the action that publishes it.
  std::atomic<dns_zonemgr_dbaction_t> dbreplaced{nullptr};
  std::atomic<void *> dbreplaced_arg{nullptr};
};

static bool valid(const dns_zonemgr_t *z) { return z != nullptr && z->magic == ZONEMGR_MAGIC; }

// With the lock held.
static kel_result_t grow_pool(dns_zonemgr_t *zm, std::size_t ntasks) {
  while (zm->tasks.size() < ntasks) {
    kel_task_t *t = nullptr;
    kel_result_t r = kel_task_create(zm->taskmgr, 2, &t);
    if (r != KEL_R_SUCCESS) return r;
    kel_task_setname(t, "zone", zm);
    zm->tasks.push_back(t);
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_zonemgr_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                                kel_timermgr_t *timermgr, kel_socketmgr_t *socketmgr,
                                dns_zonemgr_t **zmgrp) {
  REQUIRE(mctx != nullptr && taskmgr != nullptr);
  REQUIRE(zmgrp != nullptr && *zmgrp == nullptr);
  auto *zm = new dns_zonemgr;
  kel_mem_attach(mctx, &zm->mctx);
  zm->taskmgr = taskmgr;
  zm->timermgr = timermgr;
  zm->socketmgr = socketmgr;
  *zmgrp = zm;
  return KEL_R_SUCCESS;
}

kel_result_t dns_zonemgr_setsize(dns_zonemgr_t *zmgr, int num) {
  REQUIRE(valid(zmgr) && num >= 0);
  std::size_t ntasks = std::max<std::size_t>(MIN_TASKS, (num + ZONES_PER_TASK - 1) / ZONES_PER_TASK);
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->shutdown) return KEL_R_SHUTTINGDOWN;
  return grow_pool(zmgr, ntasks);
}

kel_result_t dns_zonemgr_createzone(dns_zonemgr_t *zmgr, dns_zone_t **zonep) {
  REQUIRE(valid(zmgr));
  REQUIRE(zonep != nullptr && *zonep == nullptr);
  return dns_zone_create(zonep, zmgr->mctx);
}

namespace {

// With the manager locked: the zone joins its table on a task of its own,
// or on its signed twin's.
kel_result_t enroll_locked(dns_zonemgr_t *zmgr, dns_zone_t *zone, dns_zone_t *secure,
                           kel_task_t **taskp) {
  if (zmgr->shutdown) return KEL_R_SHUTTINGDOWN;
  if (zmgr->zones.count(zone) != 0) return KEL_R_EXISTS;
  if (zmgr->tasks.empty()) {
    kel_result_t r = grow_pool(zmgr, MIN_TASKS);
    if (r != KEL_R_SUCCESS) return r;
  }
  if (secure != nullptr) {
    // A raw zone works on its twin's task, so the two never change their
    // data at the same time.
    auto twin = zmgr->zones.find(secure);
    if (twin == zmgr->zones.end()) return KEL_R_NOTFOUND;
    *taskp = twin->second;
    zmgr->raws.emplace(zone, secure);
  } else {
    *taskp = zmgr->tasks[zmgr->nexttask++ % zmgr->tasks.size()];
  }
  dns_zone_t *ref = nullptr;
  dns_zone_attach(zone, &ref);
  zmgr->zones.emplace(ref, *taskp);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(valid(zmgr) && zone != nullptr);
  // A zone's lock comes before the manager's (its NOTIFY asks for the
  // request manager with the zone locked), so the zone is read before the
  // manager is locked and given its task and manager after.
  dns_zone_t *secure = nullptr;
  {
    std::lock_guard<std::mutex> zg(zone->lock);
    secure = zone->secure;
  }
  kel_task_t *task = nullptr;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    kel_result_t r = enroll_locked(zmgr, zone, secure, &task);
    if (r != KEL_R_SUCCESS) return r;
  }
  dns_zone_settask(zone, task);
  std::lock_guard<std::mutex> zg(zone->lock);
  zone->zmgr = zmgr;
  return KEL_R_SUCCESS;
}

void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(valid(zmgr) && zone != nullptr);
  dns_zone_t *ref = nullptr, *raw = nullptr;
  std::vector<dns_zone_t *> waiting;  // the queue's references
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    auto it = zmgr->zones.find(zone);
    if (it == zmgr->zones.end()) return;
    ref = it->first;
    zmgr->zones.erase(it);
    zmgr->raws.erase(zone);
    // A zone that goes waits no more.
    if (zmgr->xfrplaces.forget(zone)) waiting.push_back(zone);
    // A signed zone's raw twin goes with it.
    for (auto r = zmgr->raws.begin(); r != zmgr->raws.end(); ++r)
      if (r->second == zone) {
        auto rz = zmgr->zones.find(r->first);
        if (rz != zmgr->zones.end()) {
          raw = rz->first;
          zmgr->zones.erase(rz);
          if (zmgr->xfrplaces.forget(raw)) waiting.push_back(raw);
        }
        zmgr->raws.erase(r);
        break;
      }
  }
  for (dns_zone_t *&w : waiting) dns_zone_detach(&w);
  dns_zone_shutdown(ref);
  dns_zone_detach(&ref);
  if (raw != nullptr) {
    dns_zone_shutdown(raw);
    dns_zone_detach(&raw);
  }
}

kel_result_t dns_zonemgr_gettask(dns_zonemgr_t *zmgr, dns_zone_t *zone, kel_task_t **taskp) {
  REQUIRE(valid(zmgr) && zone != nullptr);
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  std::lock_guard<std::mutex> g(zmgr->lock);
  auto it = zmgr->zones.find(zone);
  if (it == zmgr->zones.end()) return KEL_R_NOTFOUND;
  kel_task_attach(it->second, taskp);
  return KEL_R_SUCCESS;
}

namespace {

// One task's zones, maintained on that task, a zone per turn: a walk
// over every zone on one thread would hold up whatever else waits for
// that worker, and so would a task's hundred zones in one event.
struct MaintEvent {
  kel_event_t event;  // first: the event is this object
  dns_zonemgr_t *zmgr = nullptr;  // a reference
  kel_task_t *task = nullptr;  // a reference
  std::vector<dns_zone_t *> zones;  // a reference each
  std::size_t next = 0;
};

void maint_destroy(kel_event_t *event) {
  auto *me = reinterpret_cast<MaintEvent *>(event);
  for (dns_zone_t *&z : me->zones)
    if (z != nullptr) dns_zone_detach(&z);
  kel_task_detach(&me->task);
  dns_zonemgr_detach(&me->zmgr);
  delete me;
}

bool is_managed(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->zones.count(zone) != 0;
}

void maint_step(kel_task_t *, kel_event_t *event) {
  auto *me = reinterpret_cast<MaintEvent *>(event);
  if (me->next < me->zones.size()) {
    dns_zone_t *&z = me->zones[me->next++];
    dns_zone_maintenance(z);
    // A zone released meanwhile may have found no timer to stop: the one
    // just made must not keep it alive and working.
    if (!is_managed(me->zmgr, z)) dns_zone_shutdown(z);
    dns_zone_detach(&z);
  }
  if (me->next < me->zones.size()) {
    // Back to the end of the task's queue, from its own worker.
    kel_task_send(me->task, &event);
    return;
  }
  kel_event_free(&event);
}

}  // namespace

kel_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  // The zones' locks are taken without the manager's, on the zones' tasks.
  std::unordered_map<kel_task_t *, MaintEvent *> events;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    if (zmgr->shutdown) return KEL_R_SUCCESS;  // the zones are going
    events.reserve(zmgr->tasks.size());
    for (auto &[zone, task] : zmgr->zones) {
      MaintEvent *&me = events[task];
      if (me == nullptr) {
        me = new MaintEvent;
        kel_event_init(&me->event, sizeof(*me), 0, nullptr, KEL_EVENTCLASS_DNS + 0x41,
                       maint_step, me, zmgr, maint_destroy, nullptr);
        dns_zonemgr_attach(zmgr, &me->zmgr);
        kel_task_attach(task, &me->task);
      }
      dns_zone_t *ref = nullptr;
      dns_zone_attach(zone, &ref);
      me->zones.push_back(ref);
    }
  }
  for (auto &[task, me] : events) {
    kel_event_t *ev = &me->event;
    kel_task_send(task, &ev);
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_zonemgr_setdispatchmgr(dns_zonemgr_t *zmgr, dns_dispatchmgr_t *dispatchmgr) {
  REQUIRE(valid(zmgr) && dispatchmgr != nullptr);
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->requestmgr != nullptr) return KEL_R_EXISTS;
  return dns_requestmgr_create(zmgr->mctx, zmgr->timermgr, zmgr->socketmgr, zmgr->taskmgr,
                               dispatchmgr, nullptr, nullptr, &zmgr->requestmgr);
}

dns_requestmgr_t *dns_zonemgr_getrequestmgr(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->shutdown ? nullptr : zmgr->requestmgr;
}
kel_timermgr_t *dns_zonemgr_gettimermgr(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  return zmgr->timermgr;
}
kel_socketmgr_t *dns_zonemgr_getsocketmgr(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  return zmgr->socketmgr;
}

void dns_zonemgr_setdbreplaced(dns_zonemgr_t *zmgr, dns_zonemgr_dbaction_t action, void *arg) {
  REQUIRE(valid(zmgr));
  zmgr->dbreplaced.store(nullptr, std::memory_order_release);
  zmgr->dbreplaced_arg.store(arg, std::memory_order_release);
  zmgr->dbreplaced.store(action, std::memory_order_release);
}

void dns_zonemgr_dbreplaced(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  dns_zonemgr_dbaction_t action = zmgr->dbreplaced.load(std::memory_order_acquire);
  if (action != nullptr) action(zmgr->dbreplaced_arg.load(std::memory_order_acquire));
}

kel_result_t dns_zone_first(dns_zonemgr_t *zmgr, dns_zone_t **first) {
  REQUIRE(valid(zmgr) && first != nullptr && *first == nullptr);
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->zones.empty()) return KEL_R_NOMORE;
  dns_zone_attach(zmgr->zones.begin()->first, first);
  return KEL_R_SUCCESS;
}

kel_result_t dns_zone_next(dns_zone_t *zone, dns_zone_t **next) {
  REQUIRE(zone != nullptr && next != nullptr && *next == nullptr);
  dns_zonemgr_t *zmgr = zone->zmgr;
  if (zmgr == nullptr) return KEL_R_NOMORE;
  std::lock_guard<std::mutex> g(zmgr->lock);
  auto it = zmgr->zones.find(zone);
  if (it == zmgr->zones.end() || ++it == zmgr->zones.end()) return KEL_R_NOMORE;
  dns_zone_attach(it->first, next);
  return KEL_R_SUCCESS;
}

namespace {

using Admitted = std::vector<dns_internal::XfrPlaces::Waiter>;

// With the lock held: the waiting zones that places are free for, each
// given its place.
Admitted admit_locked(dns_zonemgr_t *zmgr) {
  if (zmgr->shutdown) return {};
  return zmgr->xfrplaces.admit(zmgr->transfersin, zmgr->transfersperns);
}

// Without the lock (zones take theirs before it): the admitted zones are
// told, and the queue's references dropped.
void start_admitted(dns_zonemgr_t *zmgr, Admitted &admitted) {
  for (auto &w : admitted) {
    dns_internal::zone_xfr_admitted(zmgr, w.zone, w.hasaddr ? &w.addr : nullptr);
    dns_zone_detach(&w.zone);
  }
}

}  // namespace

void dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  Admitted admitted;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    admitted = admit_locked(zmgr);
  }
  start_admitted(zmgr, admitted);
}

unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  switch (state) {
    case DNS_ZONESTATE_XFERRUNNING:
      return zmgr->xfrplaces.running();
    case DNS_ZONESTATE_XFERDEFERRED:
      return zmgr->xfrdeferred + static_cast<unsigned int>(zmgr->xfrplaces.waiting());
    case DNS_ZONESTATE_SOAQUERY:
      return zmgr->soaqueries;
    case DNS_ZONESTATE_ANY:
      return static_cast<unsigned int>(zmgr->zones.size() - zmgr->raws.size());
    default:
      INSIST(false);
  }
  return 0;
}

void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, std::uint32_t value) {
  REQUIRE(valid(zmgr));
  Admitted admitted;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    zmgr->transfersin = value;
    admitted = admit_locked(zmgr);  // a larger quota has room for the waiting
  }
  start_admitted(zmgr, admitted);
}
std::uint32_t dns_zonemgr_gettransfersin(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->transfersin;
}
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, std::uint32_t value) {
  REQUIRE(valid(zmgr));
  Admitted admitted;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    zmgr->transfersperns = value;
    admitted = admit_locked(zmgr);  // a larger quota has room for the waiting
  }
  start_admitted(zmgr, admitted);
}
std::uint32_t dns_zonemgr_gettransfersperns(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->transfersperns;
}
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  zmgr->serialqueryrate = value;
}
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  return zmgr->serialqueryrate;
}

// A master's address without its port: the quota is per server.
static std::string server_key(const kel_sockaddr_t *master) {
  kel_netaddr_t na;
  kel_netaddr_fromsockaddr(&na, master);
  char text[KEL_NETADDR_FORMATSIZE];
  kel_netaddr_format(&na, text, sizeof(text));
  return text;
}

bool dns_zonemgr_xfrstart(dns_zonemgr_t *zmgr, const kel_sockaddr_t *master, bool *perns,
                          dns_zone_t *zone) {
  REQUIRE(valid(zmgr));
  if (perns != nullptr) *perns = false;
  const std::string from = master != nullptr ? server_key(master) : std::string();
  std::lock_guard<std::mutex> g(zmgr->lock);
  const auto full = zmgr->xfrplaces.take(from, zmgr->transfersin, zmgr->transfersperns);
  if (full == dns_internal::XfrPlaces::Full::no) return true;
  if (perns != nullptr) *perns = full == dns_internal::XfrPlaces::Full::perns;
  if (zone == nullptr || zmgr->shutdown) {
    zmgr->xfrdeferred++;
  } else if (zmgr->xfrplaces.wait(zone, from, master)) {
    dns_zone_t *ref = nullptr;
    dns_zone_attach(zone, &ref);  // the queue's, until admitted or forgotten
  }
  return false;
}

void dns_zonemgr_xfrdone(dns_zonemgr_t *zmgr, const kel_sockaddr_t *master) {
  REQUIRE(valid(zmgr));
  const std::string from = master != nullptr ? server_key(master) : std::string();
  Admitted admitted;
  {
    // Handed on under the same lock: a transfer asking meanwhile does
    // not take the place ahead of those waiting.
    std::lock_guard<std::mutex> g(zmgr->lock);
    zmgr->xfrplaces.give(from);
    admitted = admit_locked(zmgr);
  }
  start_admitted(zmgr, admitted);
}

void dns_zonemgr_xfrforget(dns_zonemgr_t *zmgr, dns_zone_t *zone) {
  REQUIRE(valid(zmgr) && zone != nullptr);
  bool waited;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    waited = zmgr->xfrplaces.forget(zone);
  }
  if (waited) dns_zone_detach(&zone);
}

void dns_zonemgr_xfrdeferdone(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->xfrdeferred > 0) zmgr->xfrdeferred--;
}

void dns_zonemgr_soaquerystart(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  zmgr->soaqueries++;
}

bool dns_zonemgr_soaqueryslot(dns_zonemgr_t *zmgr, const kel_time_t *now, kel_time_t *when) {
  REQUIRE(valid(zmgr) && now != nullptr && when != nullptr);
  std::lock_guard<std::mutex> g(zmgr->lock);
  if (zmgr->serialqueryrate == 0) return true;
  kel_time_t slot = *now;
  if (!kel_time_isepoch(&zmgr->nextsoaslot) && kel_time_compare(&zmgr->nextsoaslot, now) > 0)
    slot = zmgr->nextsoaslot;
  const std::uint64_t ns = 1000000000ULL / zmgr->serialqueryrate;
  kel_interval_t gap;
  kel_interval_set(&gap, static_cast<unsigned int>(ns / 1000000000ULL),
                   static_cast<unsigned int>(ns % 1000000000ULL));
  (void)kel_time_add(&slot, &gap, &zmgr->nextsoaslot);
  if (kel_time_compare(&slot, now) <= 0) return true;
  *when = slot;
  return false;
}

void dns_zonemgr_soaquerydone(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::lock_guard<std::mutex> g(zmgr->lock);
  INSIST(zmgr->soaqueries > 0);
  zmgr->soaqueries--;
}

void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr) {
  REQUIRE(valid(zmgr));
  std::vector<kel_task_t *> tasks;
  std::unordered_map<dns_zone_t *, kel_task_t *> zones;
  std::vector<dns_zone_t *> waiting;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    zmgr->shutdown = true;
    tasks.swap(zmgr->tasks);
    zones.swap(zmgr->zones);
    zmgr->raws.clear();
    waiting = zmgr->xfrplaces.clear();
  }
  for (dns_zone_t *&w : waiting) dns_zone_detach(&w);
  for (auto &z : zones) {
    dns_zone_t *ref = z.first;
    dns_zone_shutdown(ref);
    dns_zone_detach(&ref);
  }
  dns_requestmgr_t *rmgr = nullptr;
  {
    std::lock_guard<std::mutex> g(zmgr->lock);
    rmgr = zmgr->requestmgr;
    zmgr->requestmgr = nullptr;
  }
  if (rmgr != nullptr) {
    dns_requestmgr_shutdown(rmgr);
    dns_requestmgr_detach(&rmgr);
  }
  for (kel_task_t *&t : tasks) {
    kel_task_shutdown(t);
    kel_task_detach(&t);
  }
}

void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target) {
  REQUIRE(valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_zonemgr_detach(dns_zonemgr_t **zmgrp) {
  REQUIRE(zmgrp != nullptr && valid(*zmgrp));
  dns_zonemgr_t *zm = *zmgrp;
  *zmgrp = nullptr;
  if (zm->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  dns_zonemgr_shutdown(zm);
  zm->magic = 0;
  kel_mem_t *mctx = zm->mctx;
  delete zm;
  kel_mem_detach(&mctx);
}

namespace {
std::atomic<std::uint64_t> dbswaps{1};
}  // namespace

std::uint64_t dns_zone_dbswaps() { return dbswaps.load(std::memory_order_acquire); }

void dns_zone_notedbswap() { dbswaps.fetch_add(1, std::memory_order_acq_rel); }
