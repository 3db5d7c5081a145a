// The zone object's insides, shared by the modules of lib/keldns/zone/.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <memory>

#include <kel/magic.h>
#include <kel/sockaddr.h>
#include <kel/time.h>
#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/zone.h>

inline constexpr std::uint32_t DNS_ZONE_MAGIC = KEL_MAGIC('Z', 'O', 'N', 'E');
#define DNS_ZONE_VALID(z) KEL_MAGIC_VALID(z, DNS_ZONE_MAGIC)

// A file name the zone hands out as a C string to threads that do not
// hold its lock (a transfer, a dump): each name given stays readable until
// the zone goes, and a reload that names another file adds the new one
// beside it rather than overwriting the bytes a reader may be using.
class dns_zone_givenname {
 public:
  // Under the zone's lock.
  void set(std::string name) {
    const std::string *now = current_.load(std::memory_order_relaxed);
    if (now != nullptr ? *now == name : name.empty()) return;
    if (name.empty()) {
      current_.store(nullptr, std::memory_order_release);
      return;
    }
    names_.push_back(std::move(name));
    current_.store(&names_.back(), std::memory_order_release);
  }
  // Any thread: null when no name is set.
  const char *get() const {
    const std::string *now = current_.load(std::memory_order_acquire);
    return now != nullptr ? now->c_str() : nullptr;
  }

 private:
  std::deque<std::string> names_;  // a deque: adding moves none of them
  std::atomic<const std::string *> current_{nullptr};
};

struct dns_zone {
  std::uint32_t magic = DNS_ZONE_MAGIC;
  kel_mem_t *mctx = nullptr;
  // The reference count and the lock are written by every query that
  // uses the zone, from every worker: they get a cache line of their own
  // so that reading the settings around them does not miss each time.
  alignas(64) std::atomic<unsigned int> references{1};
  // Guards the settings and db against concurrent readers; loads and
  // dumps take it only to read settings and to swap the database.
  std::mutex lock;
  // Taken before `lock`.  Held by each writer of the journal over a write
  // and the commit that follows it, by compaction, and by the step that
  // removes the journal (sync -clean): the journal never goes, nor is
  // replaced, while it holds a change the file lacks.  An incoming
  // transfer keeps the journal open across events: it marks it in use,
  // and a removal asked for meanwhile is made when the transfer lets go.
  std::mutex journal_lock;
  bool journal_inuse = false;           // under journal_lock
  bool journal_remove_pending = false;  // under journal_lock

  alignas(64) dns_fixedname_t origin;
  bool has_origin = false;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  dns_zonetype_t type = dns_zone_none;
  std::string masterfile;
  dns_masterformat_t masterformat = dns_masterformat_text;
  std::string journal;  // empty: masterfile + ".jnl"
  dns_zone_givenname givenfile;     // what getfile gives: masterfile
  dns_zone_givenname givenjournal;  // what getjournal gives: journalfile()
  std::vector<std::string> dbargv{"rbt"};
  unsigned int options = 0;
  dns_checkmxfunc_t checkmx = nullptr;
  dns_checknsfunc_t checkns = nullptr;
  dns_checksrvfunc_t checksrv = nullptr;
  dns_updatemethod_t updatemethod = dns_updatemethod_increment;
  bool has_rawheader = false;
  dns_masterrawheader_t rawheader{};

  dns_db_t *db = nullptr;  // the loaded database, or NULL
  // What the loaded database was created from (dbargv at that load).
  std::vector<std::string> loaded_dbargv;
  // The file as the zone last read or wrote it: its serial, whether the
  // data loaded went beyond it (journal applied), and its time and size
  // (a file replaced or removed since is out of date too).  A flush
  // writes the file only when the data differ from it.
  std::uint32_t file_serial = 0;
  bool file_stale = false;
  struct filestamp {
    bool exists = false;
    long long sec = 0, nsec = 0, size = 0;
    bool operator==(const filestamp &) const = default;
  };
  filestamp file_stamp;
  // What the last load from a file read: a load finding all of it as it
  // was (same file, format, journal, type, load options and check
  // callbacks, neither file touched since) has nothing to read.
  struct loadstamp {
    std::string file, journal;
    dns_masterformat_t format = dns_masterformat_none;
    unsigned int options = 0;
    dns_zonetype_t type = dns_zone_none;
    dns_checkmxfunc_t checkmx = nullptr;
    dns_checknsfunc_t checkns = nullptr;
    dns_checksrvfunc_t checksrv = nullptr;
    filestamp journal_stamp;
    bool operator==(const loadstamp &) const = default;
  };
  loadstamp last_load;
  bool has_last_load = false;

  // Settings of the daemon's configuration (settings.cpp).
  kel_task_t *task = nullptr;
  dns_view_t *view = nullptr;  // weak reference
  dns_acache_t *acache = nullptr;  // the view's additional-data cache
  kel_stats_t *stats = nullptr;
  kel_stats_t *requeststats = nullptr;
  dns_zonestat_level_t statlevel = dns_zonestat_none;
  bool added = false;
  dns_acl_t *notify_acl = nullptr;
  dns_acl_t *query_acl = nullptr;
  dns_acl_t *queryon_acl = nullptr;
  dns_acl_t *xfr_acl = nullptr;
  dns_acl_t *update_acl = nullptr;
  dns_acl_t *forward_acl = nullptr;
  dns_ssutable_t *ssutable = nullptr;
  bool update_disabled = false;
  dns_notifytype_t notifytype = dns_notifytype_yes;
  dns_dialuptype_t dialup = dns_dialuptype_no;
  std::uint32_t notifydelay = 5;
  struct server {
    kel_sockaddr_t addr{};
    std::unique_ptr<dns_fixedname_t> key;  // NULL: no key
  };
  std::vector<server> alsonotify;
  std::vector<server> masters;
  dns_isselffunc_t isself = nullptr;
  void *isselfarg = nullptr;
  kel_sockaddr_t notifysrc4{}, notifysrc6{};
  kel_sockaddr_t xfrsource4{}, xfrsource6{};
  kel_sockaddr_t altxfrsource4{}, altxfrsource6{};
  std::uint32_t maxxfrin = 120 * 60, maxxfrout = 120 * 60;
  std::uint32_t idlein = 60 * 60, idleout = 60 * 60;
  std::uint32_t maxrefresh = 2419200, minrefresh = 300;
  std::uint32_t maxretry = 1209600, minretry = 300;
  bool requestixfr = true;
  std::int32_t journalsize = -1;
  bool zeronosoattl = false;
  std::uint32_t sigvalidity = 30 * 24 * 3600;
  std::uint32_t sigresign = 30 * 24 * 3600 / 4;
  std::string keydirectory;
  bool has_keydirectory = false;
  std::uint32_t signatures = 10, nodes = 100;
  dns_rdatatype_t privatetype = 0;
  std::uint32_t refreshkeyinterval = 3600;
  unsigned int keyopts = 0;
  dns_zone_t *raw = nullptr;     // a reference (signed zone only)
  dns_zone_t *secure = nullptr;  // no reference (raw zone only)
  // Signed zone of a pair, under `lock`: the raw zone's NSEC3PARAM set as
  // last carried over, so a raw zone replaced whole asks only for the
  // chains its author changed (unknown after a start until the first
  // comparison).
  bool raw_params_known = false;
  std::vector<std::vector<unsigned char>> raw_params;

  // Maintenance (maint.cpp, xfrin.cpp, notify.cpp), under `lock`; the
  // work itself runs on the zone's task.
  dns_zonemgr_t *zmgr = nullptr;  // while managed (the manager outlives it)
  kel_timer_t *timer = nullptr;   // its events hold a zone reference
  // The timer was last set inactive (by creation or reset) and nothing
  // has set it since: setting it inactive again changes nothing.
  bool timer_idle = false;
  // Asked for by dns_zone_rekey: the next signing pass reads the keys
  // whatever the zone's key options, and with rekey_full signs every
  // RRset again.
  bool rekey_requested = false;
  bool rekey_full = false;
  bool shutdown_sent = false;
  bool shuttingdown = false;
  // Due times; the epoch is "not due".
  kel_time_t refreshtime{}, expiretime{}, notifytime{}, dumptime{};
  kel_time_t signtime{};  // keys and signatures looked at (auto-dnssec maintain)
  bool refreshing = false;
  bool needrefresh = false;  // asked for while a refresh ran
  bool soaquery_pending = false;
  // The serial-query rate gave the next SOA query a later slot: it goes
  // at soaquerytime, and holds that slot meanwhile.
  bool soa_slot_held = false;
  kel_time_t soaquerytime{};
  bool soa_tcp = false;      // the SOA query of this master goes over TCP
  bool forceaxfr = false;    // the next transfer asks for the whole zone
  // A whole zone asked for while a refresh ran: the running transfer
  // started before the ask, so the refresh queued after it takes it.
  bool forceaxfr_queued = false;
  bool expired = false;
  unsigned int curmaster = 0;   // masters asked so far in this round
  unsigned int masterbase = 0;  // the master asked first (a NOTIFY's sender)
  int notifymaster = -1;        // the master whose NOTIFY asked for a refresh
  bool altsource = false;       // this round goes from the alternate transfer sources
  // The timers of the SOA the zone holds (until it holds one: the usual
  // values, so a zone without data keeps asking).
  bool soa_known = false;
  std::uint32_t soa_refresh = 300, soa_retry = 300, soa_expire = 1209600;
  std::uint32_t stub_serial = 0;  // the master's, for a stub without an SOA
  void *xfrin = nullptr;     // the transfer in running, if any
  // A transfer (a stub's fetch) deferred by the manager's quotas waits
  // there for a place: of xfr_wait_kind from masters[xfr_wait_master],
  // whose address was xfr_wait_addr then.  The refresh runs meanwhile.
  bool xfr_waiting = false;
  unsigned int xfr_wait_master = 0;
  dns_rdatatype_t xfr_wait_kind = 0;
  kel_sockaddr_t xfr_wait_addr{};
  bool notified = false;
  std::uint32_t notified_serial = 0;
  kel_time_t lastnotify{};

  std::string strname;  // "<origin>/<class>", kept for log lines
  // The origin as text, made when the origin is set: every reload sets
  // each zone's class and view again, and the name is made anew each time.
  std::string origintext = "<unnamed>";
  // What strname was made of.
  bool named = false;
  dns_rdataclass_t named_class = 0;
  std::string named_origin, named_view;

  ~dns_zone();
  void update_name();
  bool option(unsigned int bit) const { return (options & bit) != 0; }
  // The journal file's name ("" when the zone has no file at all).
  std::string journalfile() const;
};

namespace dns_internal {
// An incoming transfer opens (in use) and lets go of the zone's journal;
// letting go makes a removal asked for meanwhile (flush first).
void zone_journal_use(dns_zone_t *zone);
void zone_journal_release(dns_zone_t *zone);
// A whole-zone transfer is about to replace the zone's data: the journal,
// which describes the old data and would be applied on top of the new
// ones at the next start, is replaced by their difference when
// write_difference manages to write it, else removed.  Under the journal
// lock, so a compaction under way finishes first (its rename would put
// the old journal back).
void zone_journal_restart(dns_zone_t *zone,
                          const std::function<bool(const char *journal)> &write_difference);
// The settings' start values that need code, and their references.
void zone_init_settings(dns_zone_t *zone);
void zone_release_settings(dns_zone_t *zone);
// Runs the checks of the loaded database the zone's options select and
// logs the findings; DNS_R_BADZONE when one of them fails the load.
// `owners`, when given, holds (in wire form, in any order, repeats
// allowed) every owner of NS, MX, SRV and SPF records in the database:
// only those nodes are visited.  Null: every node is.
kel_result_t zone_postload_checks(dns_zone_t *zone, dns_db_t *db,
                                  const std::vector<std::string> *owners = nullptr);
// The apex checks of a load (one SOA, NS records) on the version a
// transfer built (NULL: the database's current one), so a zone is never
// replaced by data it would refuse to load from its own file.
kel_result_t zone_transfer_checks(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version);
// The load's target checks (integrity) of the delegations a diff's owners
// lie at or below, on version: an update may not leave the zone in a state
// its next load refuses.  The failures are logged; their count.
unsigned int zone_delegation_checks(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                                    const dns_diff_t *diff);
// The modification time and size of file now (exists false when it
// cannot be read).
dns_zone::filestamp zone_filestamp(const std::string &file);
// Writes "zone <name>: <text>" at level.
void zone_vlog(dns_zone_t *zone, kel_logcategory_t *category, int level, const char *fmt,
               va_list ap);
// With auto-dnssec maintain: the DNSKEY set brought in line with the key
// directory and the zone signed where it needs it, journaled as one
// transaction (*changed tells whether there was one).  With spent (an
// empty diff) the transaction's tuples are left there for the caller to
// free once the zone is served: millions of them after a whole signing.
kel_result_t zone_maintain_signing(dns_zone_t *zone, dns_db_t *db, bool *changed,
                                   dns_diff_t *spent = nullptr);
// The same on the served data, from the zone's timer; the next look is
// due after the returned seconds (0: never, the zone keeps no keys).
unsigned int zone_signing_due(dns_zone_t *zone);
// Inline signing: the signed zone's data made from its raw zone's and
// signed, and served (inlinesign.cpp).
kel_result_t zone_inline_build(dns_zone_t *zone);
// The raw zone's data were loaded or transferred anew: their difference
// to the signed zone is carried over on the signed zone's task (the
// signed zone made when it has no data yet).
void zone_inline_rawreplaced(dns_zone_t *raw);
void zone_signing_timer(dns_zone_t *zone);
// The signing test timers' seconds (0: off).
std::uint32_t zone_signing_testseconds();
// Whether the zone is shutting down: background work stops between its
// passes (its request records stay, and the next start resumes it).
bool zone_shutting_down(dns_zone_t *zone);
// The key and chain work that the zone's pending request records ask
// for, queued again (resumesigning.cpp); with removals only the chain
// removals.
void zone_resume_signing(dns_zone_t *zone, dns_db_t *db, bool removals = false);
// From the zone manager: the place a waiting transfer of the zone asked
// for (from master, NULL: no address) is taken for it; the transfer
// starts on the zone's task (or the place goes back when the zone wants
// it no more).  Any thread, no lock.
void zone_xfr_admitted(dns_zonemgr_t *zmgr, dns_zone_t *zone, const kel_sockaddr_t *master);
}  // namespace dns_internal
