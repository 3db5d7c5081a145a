// The settings the daemon's zone configuration gives a zone: ACLs,
// notify, masters, sources, transfer and refresh limits, signing.  They
// are stored here and read by the modules that act on them.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>
#include <kel/task.h>

#include <dns/acache.h>
#include <dns/acl.h>
#include <dns/name.h>
#include <dns/view.h>

#include <dns/ssu.h>

#include "zone_p.h"

namespace {

using guard = std::lock_guard<std::mutex>;

// The link pointers are cleared because a copy is in no list, even when its source is. setservers,
// getserver and setsource all copy through here.
void copyaddr(kel_sockaddr_t *dst, const kel_sockaddr_t *src) {
  std::memcpy(&dst->type, &src->type, sizeof(dst->type));
  dst->length = src->length;
  dst->link_prev = dst->link_next = nullptr;
}

// The ACL slots are read by every query (query-on and query ACLs), from
// every worker: reading them takes no lock, which would make all workers
// write the zone's lock line.  A getter hands out the pointer without a
// reference, as it did under the lock, so a reader sees the old ACL or the
// new one, whole.
void setacl(dns_zone_t *zone, dns_acl_t **slot, dns_acl_t *acl) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(acl != nullptr);
  // Writers take the lock though readers do not: two setters at once could otherwise read the same
  // old pointer and both drop its one reference.
  guard g(zone->lock);
  dns_acl_t *old = *slot;
  dns_acl_t *fresh = nullptr;
  // The new reference is taken before the old one is dropped, so setting the ACL already in the
  // slot never drops its last reference.
  dns_acl_attach(acl, &fresh);
  // The release store pairs with the acquire load in getacl: a worker that sees the new pointer
  // also sees the ACL contents written before it.
  __atomic_store_n(slot, fresh, __ATOMIC_RELEASE);
  if (old != nullptr) dns_acl_detach(&old);
}

void clearacl(dns_zone_t *zone, dns_acl_t **slot) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  dns_acl_t *old = *slot;
  __atomic_store_n(slot, static_cast<dns_acl_t *>(nullptr), __ATOMIC_RELEASE);
  if (old != nullptr) dns_acl_detach(&old);
}

dns_acl_t *getacl(dns_zone_t *zone, dns_acl_t *const *slot) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// Replaces a whole server list in one step, for both also-notify and masters. keynames runs
// parallel to addrs; the array or single entries may be null, which leaves the server without a
// key. A count of 0 empties the list, and addrs may then be null.
kel_result_t setservers(dns_zone_t *zone, std::vector<dns_zone::server> *list,
                        const kel_sockaddr_t *addrs, dns_name_t **keynames,
                        std::uint32_t count) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(count == 0 || addrs != nullptr);
  // Built aside so that a failed copy leaves the old list.
  std::vector<dns_zone::server> fresh(count);
  for (std::uint32_t i = 0; i < count; i++) {
    copyaddr(&fresh[i].addr, &addrs[i]);
    if (keynames != nullptr && keynames[i] != nullptr) {
      fresh[i].key = std::make_unique<dns_fixedname_t>();
      kel_result_t r =
          dns_name_copy(keynames[i], dns_fixedname_initname(fresh[i].key.get()), nullptr);
      // Leaving here drops the half-built list; the zone's own list is untouched and its lock not
      // yet taken.
      if (r != KEL_R_SUCCESS) return r;
    }
  }
  // The lock covers just the swap. Locals die in reverse order, so it is released before fresh,
  // which by then holds the old list, is freed.
  guard g(zone->lock);
  list->swap(fresh);
  return KEL_R_SUCCESS;
}

void getserver(dns_zone_t *zone, const std::vector<dns_zone::server> *list, std::uint32_t i,
               kel_sockaddr_t *addr, dns_name_t *key, dns_name_t **keyp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  // The index is checked against the list as it is now. A caller looping up to an earlier count
  // fails here if the list was shortened in between.
  REQUIRE(i < list->size());
  const dns_zone::server &s = (*list)[i];
  if (addr != nullptr) copyaddr(addr, &s.addr);
  if (keyp == nullptr) return;
  *keyp = nullptr;
  // On success *keyp points at the caller's own buffer, not at the zone's copy. It stays null when
  // the server has no key, when no buffer was given, and when the copy fails, so a failed copy
  // reads as no key.
  if (s.key != nullptr && key != nullptr &&
      dns_name_copy(dns_fixedname_name(s.key.get()), key, nullptr) == KEL_R_SUCCESS)
    *keyp = key;
}

// The slots get their family from zone_init_settings and this check keeps it: an IPv6 address
// offered to notifysrc4 gives KEL_R_FAMILYMISMATCH and the old address stays.
kel_result_t setsource(dns_zone_t *zone, kel_sockaddr_t *slot, const kel_sockaddr_t *src,
                       int family) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(src != nullptr);
  if (src->type.sa.sa_family != family) return KEL_R_FAMILYMISMATCH;
  guard g(zone->lock);
  copyaddr(slot, src);
  return KEL_R_SUCCESS;
}

void setstatsslot(dns_zone_t *zone, kel_stats_t **slot, kel_stats_t *stats) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  // One store swaps the sets, so a reader without the lock sees the old or
  // the new one, never an empty or a released one in between.
  kel_stats_t *old = *slot, *fresh = nullptr;
  if (stats != nullptr) kel_stats_attach(stats, &fresh);
  __atomic_store_n(slot, fresh, __ATOMIC_RELEASE);
  if (old != nullptr) kel_stats_detach(&old);
}

}  // namespace

namespace dns_internal {

void zone_init_settings(dns_zone_t *zone) {
  kel_sockaddr_any(&zone->notifysrc4);
  kel_sockaddr_any6(&zone->notifysrc6);
  kel_sockaddr_any(&zone->xfrsource4);
  kel_sockaddr_any6(&zone->xfrsource6);
  kel_sockaddr_any(&zone->altxfrsource4);
  kel_sockaddr_any6(&zone->altxfrsource6);
}

// Drops what the settings hold at the end of the zone's life. It does not take the zone's own
// lock, so the caller must know that nobody else still uses the zone.
void zone_release_settings(dns_zone_t *zone) {
  if (zone->raw != nullptr) {
    {
      // The raw zone may outlive this one through other references, so its back pointer is cleared
      // first, under its own lock. dns_zone_gettask follows that pointer and would otherwise reach
      // a zone that is gone.
      guard g(zone->raw->lock);
      zone->raw->secure = nullptr;
    }
    dns_zone_detach(&zone->raw);
  }
  for (dns_acl_t **acl : {&zone->notify_acl, &zone->query_acl, &zone->queryon_acl,
                          &zone->xfr_acl, &zone->update_acl, &zone->forward_acl})
    if (*acl != nullptr) dns_acl_detach(acl);
  if (zone->ssutable != nullptr) dns_ssutable_detach(&zone->ssutable);
  if (zone->stats != nullptr) kel_stats_detach(&zone->stats);
  if (zone->requeststats != nullptr) kel_stats_detach(&zone->requeststats);
  if (zone->view != nullptr) dns_view_weakdetach(&zone->view);
  if (zone->acache != nullptr) dns_acache_detach(&zone->acache);
  if (zone->task != nullptr) kel_task_detach(&zone->task);
}

}  // namespace dns_internal

// Returns copies of the words in dbargv as a null-terminated array. As pointers and text share a
// single block, the caller frees one pointer and not each word.
kel_result_t dns_zone_getdbtype(dns_zone_t *zone, char ***argvp, kel_mem_t *mctx) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(argvp != nullptr && *argvp == nullptr);
  REQUIRE(mctx != nullptr);
  guard g(zone->lock);
  // One block: the pointers, the terminating NULL, then the words.
  std::size_t size = (zone->dbargv.size() + 1) * sizeof(char *);
  // For the words "ab" and "x" with 8-byte pointers, that is 3 * 8 = 24 bytes of pointers plus 3 +
  // 2 bytes of text, 29 in all.
  for (const std::string &w : zone->dbargv) size += w.size() + 1;
  auto *block = static_cast<char *>(kel_mem_allocate(mctx, size));
  if (block == nullptr) return KEL_R_NOMEMORY;
  auto **argv = reinterpret_cast<char **>(block);
  char *text = block + (zone->dbargv.size() + 1) * sizeof(char *);
  for (std::size_t i = 0; i < zone->dbargv.size(); i++) {
    const std::string &w = zone->dbargv[i];
    std::memcpy(text, w.c_str(), w.size() + 1);
    argv[i] = text;
    text += w.size() + 1;
  }
  argv[zone->dbargv.size()] = nullptr;
  *argvp = argv;
  return KEL_R_SUCCESS;
}

void dns_zone_settask(dns_zone_t *zone, kel_task_t *task) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(task != nullptr);
  guard g(zone->lock);
  if (zone->task != nullptr) kel_task_detach(&zone->task);
  kel_task_attach(task, &zone->task);
}

kel_result_t dns_zone_gettask(dns_zone_t *zone, kel_task_t **taskp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(taskp != nullptr && *taskp == nullptr);
  guard g(zone->lock);
  kel_task_t *task = zone->task;
  // An inline-signing raw zone works on its signed twin's task: the two
  // never change their data at the same time.  (Lock order: raw, then
  // signed.)
  std::unique_lock<std::mutex> twin;
  if (task == nullptr && zone->secure != nullptr) {
    // The twin's lock is moved to a variable of the whole function, so it is still held when the
    // task is attached below. Otherwise dns_zone_settask on the twin could release the task first.
    twin = std::unique_lock<std::mutex>(zone->secure->lock);
    task = zone->secure->task;
  }
  if (task == nullptr) return KEL_R_NOTFOUND;
  kel_task_attach(task, taskp);
  return KEL_R_SUCCESS;
}

void dns_zone_setview(dns_zone_t *zone, dns_view_t *view) {
  REQUIRE(DNS_ZONE_VALID(zone));
  dns_view_t *fresh = nullptr, *old = nullptr;
  if (view != nullptr) dns_view_weakattach(view, &fresh);
  {
    guard g(zone->lock);
    old = zone->view;
    zone->view = fresh;
    // Runs in the same locked section as the change of view, so no other holder of the lock meets
    // the new view before this is done.
    zone->update_name();
  }
  // Outside the lock: the last weak reference frees the view.
  if (old != nullptr) dns_view_weakdetach(&old);
}

void dns_zone_setacache(dns_zone_t *zone, dns_acache_t *acache) {
  REQUIRE(DNS_ZONE_VALID(zone));
  dns_acache_t *fresh = nullptr, *old = nullptr;
  if (acache != nullptr) dns_acache_attach(acache, &fresh);
  {
    guard g(zone->lock);
    old = zone->acache;
    zone->acache = fresh;
  }
  if (old != nullptr) dns_acache_detach(&old);
}

dns_acache_t *dns_zone_getacache(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return zone->acache;
}

dns_view_t *dns_zone_getview(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return zone->view;
}

void dns_zone_setstats(dns_zone_t *zone, kel_stats_t *stats) {
  setstatsslot(zone, &zone->stats, stats);
}
kel_stats_t *dns_zone_getstats(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return zone->stats;
}
void dns_zone_setstatlevel(dns_zone_t *zone, dns_zonestat_level_t level) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(level <= dns_zonestat_full);
  zone->statlevel = level;
}
dns_zonestat_level_t dns_zone_getstatlevel(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->statlevel;
}
void dns_zone_setrequeststats(dns_zone_t *zone, kel_stats_t *stats) {
  setstatsslot(zone, &zone->requeststats, stats);
}
kel_stats_t *dns_zone_getrequeststats(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // Read on every answered request, so without the zone's lock: the set is
  // changed only by configuration, while no request runs.
  return __atomic_load_n(&zone->requeststats, __ATOMIC_ACQUIRE);
}
void dns_zone_setadded(dns_zone_t *zone, bool added) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->added = added;
}
bool dns_zone_getadded(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->added;
}

// Writes the set, clear and get functions of one ACL slot. ZONE_ACL(query, query_acl) gives
// dns_zone_setqueryacl, dns_zone_clearqueryacl and dns_zone_getqueryacl, so a search for those
// names finds no definition.
#define ZONE_ACL(kind, field)                                                              \
  void dns_zone_set##kind##acl(dns_zone_t *zone, dns_acl_t *acl) {                         \
    setacl(zone, &zone->field, acl);                                                       \
  }                                                                                        \
  void dns_zone_clear##kind##acl(dns_zone_t *zone) { clearacl(zone, &zone->field); }       \
  dns_acl_t *dns_zone_get##kind##acl(dns_zone_t *zone) { return getacl(zone, &zone->field); }
// A new ACL slot needs a line here and an entry in the list in zone_release_settings, or its
// reference is never dropped.
ZONE_ACL(notify, notify_acl)
ZONE_ACL(query, query_acl)
ZONE_ACL(queryon, queryon_acl)
ZONE_ACL(xfr, xfr_acl)
ZONE_ACL(update, update_acl)
ZONE_ACL(forward, forward_acl)
#undef ZONE_ACL

void dns_zone_setssutable(dns_zone_t *zone, dns_ssutable_t *table) {
  // A null table removes the current one. dns_zone_isdynamic tests this slot, so a master zone
  // with a table can count as dynamic without any update ACL.
  REQUIRE(DNS_ZONE_VALID(zone));
  dns_ssutable_t *old = nullptr;
  {
    guard g(zone->lock);
    old = zone->ssutable;
    zone->ssutable = nullptr;
    if (table != nullptr) dns_ssutable_attach(table, &zone->ssutable);
  }
  if (old != nullptr) dns_ssutable_detach(&old);
}
dns_ssutable_t *dns_zone_getssutable(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return zone->ssutable;
}

void dns_zone_setupdatedisabled(dns_zone_t *zone, bool state) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->update_disabled = state;
}
bool dns_zone_getupdatedisabled(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->update_disabled;
}
// The type decides first: slave, stub and key zones always count as dynamic, a redirect zone when
// it has masters, a master zone when something permits updates. Other types do not.
bool dns_zone_isdynamic(dns_zone_t *zone, bool ignore_freeze) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  switch (zone->type) {
    case dns_zone_slave:
    case dns_zone_stub:
    case dns_zone_key:
      return true;
    case dns_zone_redirect:
      return !zone->masters.empty();
    case dns_zone_master:
      // A master with a usable update ACL gives false while its updates are disabled, but true
      // when the caller passes ignore_freeze.
      if (zone->update_disabled && !ignore_freeze) return false;
      // An ACL of none admits nobody, so it counts like no ACL at all.
      return zone->ssutable != nullptr ||
             (zone->update_acl != nullptr && !dns_acl_isnone(zone->update_acl));
    default:
      return false;
  }
}

void dns_zone_setnotifytype(dns_zone_t *zone, dns_notifytype_t notifytype) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(notifytype <= dns_notifytype_masteronly);
  zone->notifytype = notifytype;
}
dns_notifytype_t dns_zone_getnotifytype(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->notifytype;
}
void dns_zone_setdialup(dns_zone_t *zone, dns_dialuptype_t dialup) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(dialup <= dns_dialuptype_passive);
  zone->dialup = dialup;
}
dns_dialuptype_t dns_zone_getdialup(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->dialup;
}
void dns_zone_setnotifydelay(dns_zone_t *zone, std::uint32_t delay) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->notifydelay = delay;
}
std::uint32_t dns_zone_getnotifydelay(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->notifydelay;
}

kel_result_t dns_zone_setalsonotify(dns_zone_t *zone, const kel_sockaddr_t *notify,
                                    std::uint32_t count) {
  return setservers(zone, &zone->alsonotify, notify, nullptr, count);
}
kel_result_t dns_zone_setalsonotifywithkeys(dns_zone_t *zone, const kel_sockaddr_t *notify,
                                            dns_name_t **keynames, std::uint32_t count) {
  return setservers(zone, &zone->alsonotify, notify, keynames, count);
}
std::uint32_t dns_zone_getalsonotifycount(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return static_cast<std::uint32_t>(zone->alsonotify.size());
}
void dns_zone_getalsonotify(dns_zone_t *zone, std::uint32_t i, kel_sockaddr_t *addr,
                            dns_name_t *key, dns_name_t **keyp) {
  getserver(zone, &zone->alsonotify, i, addr, key, keyp);
}
void dns_zone_setisself(dns_zone_t *zone, dns_isselffunc_t isself, void *arg) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // The function and its argument are stored in one locked section and read in one by
  // dns_zone_getisself, so no reader gets a function with another's argument.
  guard g(zone->lock);
  zone->isself = isself;
  zone->isselfarg = arg;
}
dns_isselffunc_t dns_zone_getisself(dns_zone_t *zone, void **argp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  if (argp != nullptr) *argp = zone->isselfarg;
  return zone->isself;
}

kel_result_t dns_zone_setmasters(dns_zone_t *zone, const kel_sockaddr_t *masters,
                                 std::uint32_t count) {
  return setservers(zone, &zone->masters, masters, nullptr, count);
}
kel_result_t dns_zone_setmasterswithkeys(dns_zone_t *zone, const kel_sockaddr_t *masters,
                                         dns_name_t **keynames, std::uint32_t count) {
  return setservers(zone, &zone->masters, masters, keynames, count);
}
std::uint32_t dns_zone_getmasterscount(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return static_cast<std::uint32_t>(zone->masters.size());
}
void dns_zone_getmaster(dns_zone_t *zone, std::uint32_t i, kel_sockaddr_t *addr,
                        dns_name_t *key, dns_name_t **keyp) {
  getserver(zone, &zone->masters, i, addr, key, keyp);
}

// Writes the setter and getter of one source address. The getter returns a pointer into the zone,
// not a copy, so it must not be used after the zone is gone.
#define ZONE_SOURCE(name, field, family)                                       \
  kel_result_t dns_zone_set##name(dns_zone_t *zone, const kel_sockaddr_t *src) { \
    return setsource(zone, &zone->field, src, family);                         \
  }                                                                            \
  const kel_sockaddr_t *dns_zone_get##name(dns_zone_t *zone) {                 \
    REQUIRE(DNS_ZONE_VALID(zone));                                             \
    return &zone->field;                                                       \
  }
ZONE_SOURCE(notifysrc4, notifysrc4, AF_INET)
ZONE_SOURCE(notifysrc6, notifysrc6, AF_INET6)
ZONE_SOURCE(xfrsource4, xfrsource4, AF_INET)
ZONE_SOURCE(xfrsource6, xfrsource6, AF_INET6)
ZONE_SOURCE(altxfrsource4, altxfrsource4, AF_INET)
ZONE_SOURCE(altxfrsource6, altxfrsource6, AF_INET6)
#undef ZONE_SOURCE

#define ZONE_VALUE(name, field, type)                      \
  void dns_zone_set##name(dns_zone_t *zone, type value) {  \
    REQUIRE(DNS_ZONE_VALID(zone));                         \
    zone->field = value;                                   \
  }                                                        \
  type dns_zone_get##name(dns_zone_t *zone) {              \
    REQUIRE(DNS_ZONE_VALID(zone));                         \
    return zone->field;                                    \
  }
ZONE_VALUE(maxxfrin, maxxfrin, std::uint32_t)
ZONE_VALUE(maxxfrout, maxxfrout, std::uint32_t)
ZONE_VALUE(idlein, idlein, std::uint32_t)
ZONE_VALUE(idleout, idleout, std::uint32_t)
ZONE_VALUE(maxrefreshtime, maxrefresh, std::uint32_t)
ZONE_VALUE(minrefreshtime, minrefresh, std::uint32_t)
ZONE_VALUE(maxretrytime, maxretry, std::uint32_t)
ZONE_VALUE(minretrytime, minretry, std::uint32_t)
ZONE_VALUE(requestixfr, requestixfr, bool)
ZONE_VALUE(journalsize, journalsize, std::int32_t)
ZONE_VALUE(zeronosoattl, zeronosoattl, bool)
ZONE_VALUE(signatures, signatures, std::uint32_t)
ZONE_VALUE(nodes, nodes, std::uint32_t)
ZONE_VALUE(privatetype, privatetype, dns_rdatatype_t)
#undef ZONE_VALUE

namespace {
// One value for the whole process, not one for each zone. Zero means that the test timers are off.
std::atomic<std::uint32_t> signing_test_seconds{0};
}

void dns_zone_setsigningtesttimers(std::uint32_t seconds) { signing_test_seconds = seconds; }
std::uint32_t dns_internal::zone_signing_testseconds() { return signing_test_seconds; }

void dns_zone_setsigvalidityinterval(dns_zone_t *zone, std::uint32_t value) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->sigvalidity = value;
}
std::uint32_t dns_zone_getsigvalidityinterval(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // The override sits in the getter, so the configured value stays in the zone and counts again
  // once the test value is set back to 0. It is read once into t, so a change in between cannot
  // return 0.
  if (std::uint32_t t = signing_test_seconds; t != 0) return t;
  return zone->sigvalidity;
}
void dns_zone_setsigresigninginterval(dns_zone_t *zone, std::uint32_t value) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->sigresign = value;
}
// With a test value of 60, dns_zone_getsigvalidityinterval gives 60 and this gives 30. The
// division rounds down, so a test value of 1 gives 0 here.
std::uint32_t dns_zone_getsigresigninginterval(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // Under the test timers signatures are made again in their last half.
  if (std::uint32_t t = signing_test_seconds; t != 0) return t / 2;
  return zone->sigresign;
}

// A std::string cannot hold a null pointer, so has_keydirectory records whether a directory was
// given and lets the getter return null when none was.
kel_result_t dns_zone_setkeydirectory(dns_zone_t *zone, const char *directory) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  zone->has_keydirectory = directory != nullptr;
  zone->keydirectory = directory != nullptr ? directory : "";
  return KEL_R_SUCCESS;
}
// The pointer leads into the zone's own string. The next dns_zone_setkeydirectory may overwrite or
// move it, so a caller that needs it longer must copy it.
const char *dns_zone_getkeydirectory(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  return zone->has_keydirectory ? zone->keydirectory.c_str() : nullptr;
}

kel_result_t dns_zone_setrefreshkeyinterval(dns_zone_t *zone, std::uint32_t interval) {
  REQUIRE(DNS_ZONE_VALID(zone));
  // The argument is in minutes and is capped at one day before the multiplication, which therefore
  // cannot overflow.
  interval = std::min<std::uint32_t>(interval, 24 * 60);
  // Stored in seconds, which is also what the getter returns: 30 becomes 1800, 5000 is capped to
  // 1440 and becomes 86400, and 0 selects one hour.
  zone->refreshkeyinterval = interval == 0 ? 3600 : interval * 60;
  return KEL_R_SUCCESS;
}
std::uint32_t dns_zone_getrefreshkeyinterval(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->refreshkeyinterval;
}

// keyopt is a mask: its bits are set or cleared together and the others stay. The lock is needed
// because this reads, changes and writes back; two setters at once could lose a bit.
void dns_zone_setkeyopt(dns_zone_t *zone, unsigned int keyopt, bool value) {
  REQUIRE(DNS_ZONE_VALID(zone));
  guard g(zone->lock);
  if (value)
    zone->keyopts |= keyopt;
  else
    zone->keyopts &= ~keyopt;
}
unsigned int dns_zone_getkeyopts(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  return zone->keyopts;
}

void dns_zone_link(dns_zone_t *zone, dns_zone_t *raw) {
  REQUIRE(DNS_ZONE_VALID(zone) && DNS_ZONE_VALID(raw));
  REQUIRE(zone != raw);
  // std::scoped_lock takes the two without deadlock whatever their order, so this cannot lock up
  // against dns_zone_gettask, which takes raw first and then signed.
  std::scoped_lock g(zone->lock, raw->lock);
  REQUIRE(zone->raw == nullptr && raw->secure == nullptr);
  dns_zone_attach(raw, &zone->raw);
  // This back pointer carries no reference: with one in each direction the two zones would keep
  // each other alive for ever. zone_release_settings clears it.
  raw->secure = zone;
}

void dns_zone_getraw(dns_zone_t *zone, dns_zone_t **rawp) {
  REQUIRE(DNS_ZONE_VALID(zone));
  REQUIRE(rawp != nullptr && *rawp == nullptr);
  guard g(zone->lock);
  // Without a raw zone *rawp stays null. There is no result code, so callers must test the
  // pointer.
  if (zone->raw != nullptr) dns_zone_attach(zone->raw, rawp);
}
