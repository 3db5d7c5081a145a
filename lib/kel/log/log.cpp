// Logging contexts, configurations, routes and the write path.
#include <kel/log.h>

#include <pthread.h>
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/result.h>

#include "channel.h"

using kel::log::Channel;

// Formats messages and sends them to the channels chosen by category and module. A context owns
// its current configuration, which owns the channels and the routes pointing at them; writers hold
// the context's lock shared, while changes to routes and channels hold it exclusively. A message
// first meets a cached level limit without locking, then is formatted, checked for repetition,
// echoed and matched against the routes. Changes that can alter the limit compute it again, and
// with it the process-wide gate. Locks are taken in the order context, then channel or context
// list.
kel_logcategory_t kel_categories[] = {
    {"default", 0},
    {"general", 0},
    {nullptr, 0},
};

// The null name ends the list. Routes match a module by the address of its entry, so callers must
// pass pointers into the registered array, not copies.
kel_logmodule_t kel_modules[] = {
    {"socket", 0}, {"time", 0}, {"interface", 0}, {"timer", 0},
    {"file", 0},   {"other", 0}, {"task", 0},     {"app", 0},
    {"mem", 0},    {"httpd", 0}, {nullptr, 0},
};

namespace {

// The channel is borrowed from the map of the same configuration. Redefining a channel changes it
// in place, so the pointer holds until the configuration is destroyed.
struct Route {
  const kel_logmodule_t *module;  // NULL: every module
  Channel *channel;
};

// Writers log all the time on busy servers; with the C library's default
// reader preference a configuration change could wait for ever, so writers
// (here: changes) go first.  Readers never take it twice.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc lets readers go first even with its plain writer-preferring kind; only the
    // nonrecursive kind makes a waiting change hold back new readers. The price is that a thread
    // taking the lock shared twice can deadlock.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    RUNTIME_CHECK(pthread_rwlock_init(&lock_, &attr) == 0);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock &) = delete;
  RwLock &operator=(const RwLock &) = delete;
  // These four names are what std::unique_lock and std::shared_lock call, so the class works with
  // the standard guards.
  void lock() { RUNTIME_CHECK(pthread_rwlock_wrlock(&lock_) == 0); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { RUNTIME_CHECK(pthread_rwlock_rdlock(&lock_) == 0); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// One remembered text and the time it was let through. The steady clock keeps the interval right
// when the system time is set.
struct Duplicate {
  std::string text;
  std::chrono::steady_clock::time_point when;
};

// Recent messages of write1 are remembered up to this many; forgetting one
// early only lets a repeat through.
constexpr std::size_t kDuplicatesMax = 4096;

// Size of the formatted text with its terminating null; longer messages are cut to 8191 bytes. The
// line buffer in emit is 512 bytes larger to leave room for the prefixes.
constexpr std::size_t kMessageMax = 8192;

}  // namespace

struct kel_logconfig {
  kel_log_t *lctx = nullptr;
  // std::less<> allows a lookup by string_view without building a string. The unique_ptr keeps
  // each Channel at a fixed address for the routes, and Channel could not be moved anyway because
  // it holds a mutex.
  std::map<std::string, std::unique_ptr<Channel>, std::less<>> channels;
  // May be shorter than the list of categories: it grows only when a route is added, so check the
  // size before indexing.
  std::vector<std::vector<Route>> routes;  // by category id
  // One entry here is enough to turn off both the fall back to the default category's routes and
  // the one to default_stderr.
  std::vector<Route> every;               // routes of "every category"
  std::string tag;
  // In seconds; 0 turns the suppression of repeats off.
  unsigned int duplicate_interval = 0;
};

struct kel_log {
  kel_mem_t *mctx = nullptr;
  // Guards cfg, the registrations and every configuration's routes and
  // channel definitions; writers hold it shared.
  RwLock lock;
  // Owned by the context: it is destroyed when another configuration replaces it or when the
  // context goes.
  kel_logconfig_t *cfg = nullptr;
  std::vector<kel_logcategory_t *> categories;  // by id
  std::vector<kel_logmodule_t *> modules;       // by id
  std::atomic<int> debuglevel{0};
  std::atomic<int> highest{INT_MIN};  // most verbose level any route can take
  // The same for the lines of one category (by id; ids from kCategoryGates
  // on use `highest`); INT_MAX until known.
  static constexpr std::size_t kCategoryGates = 64;
  std::atomic<int> category_highest[kCategoryGates];
  // Lets messages of any level through to the active channels. It is kept apart from `highest`, so
  // switching it off needs no new computation of the levels.
  std::atomic<bool> force{false};
  std::atomic<kel_logecho_t> echo{nullptr};
  std::atomic<int> echo_level{INT_MIN};
  // Needed besides the context's lock, because writers hold that one shared and would otherwise
  // change the history at the same time.
  std::mutex duplicates_lock;
  std::deque<Duplicate> duplicates;  // oldest first
  // Keys view the texts in `duplicates`, which a deque never moves.
  std::unordered_set<std::string_view> duplicate_texts;

  kel_log() {
    for (auto &h : category_highest) h.store(INT_MAX, std::memory_order_relaxed);
  }
};

namespace {

std::atomic<kel_log_t *> library_context{nullptr};

const char *const level_texts[] = {"critical", "error", "warning", "notice", "info"};

const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// True when a line of the default category would find no route at all and so go to default_stderr.
bool fallback_applies(const kel_logconfig_t *cfg) {
  return cfg->every.empty() && (cfg->routes.empty() || cfg->routes[0].empty());
}

Channel *find_channel(kel_logconfig_t *cfg, std::string_view name) {
  auto it = cfg->channels.find(name);
  return it == cfg->channels.end() ? nullptr : it->second.get();
}

// Larger numbers are more verbose, and a channel takes the lines at or below its level. A dynamic
// channel follows the context's debug level, so its limit moves with kel_log_setdebuglevel.
int effective_level(const Channel *ch, int debuglevel) {
  return ch->level == KEL_LOG_DYNAMIC ? debuglevel : ch->level;
}

// Independent of the message's level: even forced logging does not get past this test.
bool channel_active(const Channel *ch, int debuglevel) {
  if (ch->type == KEL_LOG_TONULL) return false;
  return (ch->flags & KEL_LOG_DEBUGONLY) == 0 || debuglevel > 0;
}

// Every live context, for kel_log_gate: the gate is the most verbose level
// any of them can take, so lowering one context's level cannot hide the
// lines of another.
std::mutex &contexts_lock() {
  static std::mutex &m = *new std::mutex;  // kept to the end: contexts may outlive main
  return m;
}
std::vector<kel_log_t *> &contexts() {
  static std::vector<kel_log_t *> &v = *new std::vector<kel_log_t *>;
  return v;
}

// Reads only atomics of the other contexts, so their locks are not needed. Callers may hold a
// context's lock here; taking one while holding contexts_lock would reverse the order and could
// deadlock.
void regate() {
  std::lock_guard<std::mutex> g(contexts_lock());
  int gate = INT_MIN;
  for (kel_log_t *c : contexts()) {
    gate = std::max(gate, c->force.load() ? INT_MAX : c->highest.load());
  }
  kel_log_gate.store(gate);
}

// Called with lctx->lock held exclusively.
void recompute(kel_log_t *lctx) {
  int highest = INT_MIN;
  const int dl = lctx->debuglevel.load();
  kel_logconfig_t *cfg = lctx->cfg;
  // The module of a route is not looked at, so the result is an upper bound: a line may pass the
  // limit and still find no channel, but no line a route would take is held back.
  auto consider = [&](const Channel *ch) {
    if (ch != nullptr && channel_active(ch, dl)) {
      highest = std::max(highest, effective_level(ch, dl));
    }
  };
  if (cfg != nullptr) {
    for (const auto &list : cfg->routes) {
      for (const Route &r : list) consider(r.channel);
    }
    for (const Route &r : cfg->every) consider(r.channel);
    if (fallback_applies(cfg)) consider(find_channel(cfg, "default_stderr"));
  }
  // The level counts only while a callback is set; INT_MIN otherwise leaves the maximum to the
  // channels.
  const int echo = lctx->echo.load() != nullptr ? lctx->echo_level.load() : INT_MIN;
  highest = std::max(highest, echo);
  lctx->highest.store(highest);
  // Each category as write_message routes its lines: its own routes (or
  // the default category's) and those of every category.
  const std::size_t known = std::min(lctx->categories.size(), kel_log::kCategoryGates);
  for (std::size_t id = 0; id < known; id++) {
    int h = echo;
    auto take = [&](const Channel *ch) {
      if (ch != nullptr && channel_active(ch, dl)) h = std::max(h, effective_level(ch, dl));
    };
    if (cfg != nullptr) {
      const std::vector<Route> *own = id < cfg->routes.size() ? &cfg->routes[id] : nullptr;
      // Must stay the same choice as in write_message. If the two drifted apart, a category's
      // limit could hide lines that its routes would take.
      if ((own == nullptr || own->empty()) && cfg->every.empty())
        own = cfg->routes.empty() ? nullptr : &cfg->routes[0];
      if (own != nullptr)
        for (const Route &r : *own) take(r.channel);
      for (const Route &r : cfg->every) take(r.channel);
      if ((own == nullptr || own->empty()) && cfg->every.empty())
        take(find_channel(cfg, "default_stderr"));
    }
    lctx->category_highest[id].store(h);
  }
  regate();
}

// Tells whether a change to this configuration affects the live limits, and whether destroying it
// would pull it from under the writers.
bool is_current(const kel_logconfig_t *cfg) {
  return cfg->lctx != nullptr && cfg->lctx->cfg == cfg;
}

// Leaves descriptor channels alone, since their stream belongs to the caller. The channel's lock
// is enough for the file state, so callers may hold the context's lock either shared or
// exclusively.
void close_channel(Channel &ch) {
  std::lock_guard<std::mutex> g(ch.lock);
  if (ch.type == KEL_LOG_TOFILE) kel::log::file_close(ch);
}

void format_time(char *buf, std::size_t size) {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // The date and time of day change once a second: converted then only,
  // by each writing thread for itself (the conversion takes a process-wide
  // lock).
  thread_local time_t last_second = -1;
  thread_local char second_text[48];
  if (tv.tv_sec != last_second) {
    struct tm tm;
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    std::snprintf(second_text, sizeof second_text, "%02d-%s-%04d %02d:%02d:%02d", tm.tm_mday,
                  month_names[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    last_second = tv.tv_sec;
  }
  // Only the milliseconds are new in each call. Integer division cuts the rest: 123456
  // microseconds give .123.
  std::snprintf(buf, size, "%s.%03d", second_text, static_cast<int>(tv.tv_usec / 1000));
}

// The levels without a case of their own, debug levels among them, become LOG_DEBUG.
int syslog_priority(int level) {
  switch (level) {
    case KEL_LOG_CRITICAL: return LOG_CRIT;
    case KEL_LOG_ERROR: return LOG_ERR;
    case KEL_LOG_WARNING: return LOG_WARNING;
    case KEL_LOG_NOTICE: return LOG_NOTICE;
    case KEL_LOG_INFO: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

// What the channels of one message share. It lives on the stack of write_message and borrows its
// pointers, so it must not be kept after the call.
struct Message {
  const kel_logconfig_t *cfg;
  const kel_logcategory_t *category;
  const kel_logmodule_t *module;
  int level;
  const char *text;
  char time[64];
  bool have_time;
};

// Builds the prefixes this channel's flags ask for, adds the text and hands over one complete
// line. The line is put together before the channel's lock is taken, which keeps the time under
// that lock short.
void emit(Channel &ch, Message &m) {
  char line[kMessageMax + 512];
  std::size_t len = 0;
  auto append = [&](const char *s, const char *sep) {
    int n = std::snprintf(line + len, sizeof line - len, "%s%s", s, sep);
    // snprintf returns the length it wanted, not what it wrote, so the sum is capped. The buffer
    // has 8704 bytes and len stops at 8703, which keeps `sizeof line - len` at 1 or more for the
    // next append.
    if (n > 0) len = std::min(sizeof line - 1, len + static_cast<std::size_t>(n));
  };
  const unsigned int f = ch.flags;
  // Syslog adds its own time, so the flag is ignored there.
  if ((f & KEL_LOG_PRINTTIME) != 0 && ch.type != KEL_LOG_TOSYSLOG) {
    // Formatted for the first channel that wants it and then reused, so every channel shows the
    // same time for one message.
    if (!m.have_time) {
      format_time(m.time, sizeof m.time);
      m.have_time = true;
    }
    append(m.time, " ");
  }
  if ((f & KEL_LOG_PRINTTAG) != 0 && !m.cfg->tag.empty()) append(m.cfg->tag.c_str(), ": ");
  if ((f & KEL_LOG_PRINTCATEGORY) != 0) {
    append(m.category != nullptr && m.category->name != nullptr ? m.category->name
                                                                : "no_category",
           ": ");
  }
  if ((f & KEL_LOG_PRINTMODULE) != 0) {
    append(m.module != nullptr && m.module->name != nullptr ? m.module->name
                                                            : "no_module",
           ": ");
  }
  if ((f & KEL_LOG_PRINTLEVEL) != 0) {
    if (m.level < 0) {
      // Negative levels are clamped to the named ones and shifted by 5 to index the table: -5
      // gives entry 0, \"critical\", and -1 gives entry 4, \"info\".
      append(level_texts[std::clamp(m.level, int{KEL_LOG_CRITICAL}, int{KEL_LOG_INFO}) + 5], ": ");
    } else {
      char dbg[32];
      std::snprintf(dbg, sizeof dbg, "debug %d", m.level);
      append(dbg, ": ");
    }
  }
  append(m.text, "");

  switch (ch.type) {
    case KEL_LOG_TOSYSLOG:
      ::syslog(ch.facility | syslog_priority(m.level), "%s", line);
      break;
    case KEL_LOG_TOFILE: {
      // May overwrite the terminating null: with len at its cap of 8703 the newline takes the last
      // byte and len becomes 8704, the full buffer. The writers below go by length and need no
      // null.
      line[len++] = '\n';
      std::lock_guard<std::mutex> g(ch.lock);
      kel::log::file_write(ch, line, len);
      break;
    }
    case KEL_LOG_TOFILEDESC: {
      line[len++] = '\n';
      std::lock_guard<std::mutex> g(ch.lock);
      if (ch.stream != nullptr) {
        std::fwrite(line, 1, len, ch.stream);
        std::fflush(ch.stream);
      }
      break;
    }
    default:
      break;
  }
}

// True when the message was written within the interval before; records it
// otherwise.
bool is_duplicate(kel_log_t *lctx, unsigned int interval, const char *text) {
  if (interval == 0) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::seconds(interval);
  std::lock_guard<std::mutex> g(lctx->duplicates_lock);
  auto &d = lctx->duplicates;
  // Entries are in order of time, so the loop stops at the first one still fresh. With an interval
  // of 10, a text written at second 0 is held back at second 9; at second 10 the entry is dropped
  // and the text is written again.
  while (!d.empty() && (now - d.front().when >= window || d.size() >= kDuplicatesMax)) {
    // The key views the string in the deque, so it has to go before the entry does.
    lctx->duplicate_texts.erase(d.front().text);
    d.pop_front();
  }
  // The stored time is not renewed, so a message repeated without pause still appears about once
  // per interval.
  if (lctx->duplicate_texts.count(text) != 0) return true;
  d.push_back({text, now});
  // The key must view the stored copy; `text` is a buffer of the caller that is gone after the
  // call.
  lctx->duplicate_texts.insert(d.back().text);
  return false;
}

void write_message(kel_log_t *lctx, const kel_logcategory_t *category,
                   const kel_logmodule_t *module, int level, bool once,
                   const char *format, va_list args) {
  // Cheap way out before any formatting or locking. It also covers a null context, which the code
  // below could not take.
  if (!kel_log_wouldlog(lctx, level)) return;

  char text[kMessageMax];
  // Done before the lock is taken, so that a long format does not hold up a configuration change.
  std::vsnprintf(text, sizeof text, format, args);

  // Held until the last channel is written. That is what allows kel_logconfig_use to destroy the
  // old configuration as soon as it has had the lock exclusively.
  std::shared_lock<RwLock> rl(lctx->lock);
  kel_logconfig_t *cfg = lctx->cfg;
  if (cfg == nullptr) return;
  if (once && is_duplicate(lctx, cfg->duplicate_interval, text)) return;
  // The callback runs with the context's lock held shared, so it must not log to this context or
  // change it. It gets the bare text, without prefixes, and goes by its own level rather than by
  // the routes.
  if (kel_logecho_t echo = lctx->echo.load(std::memory_order_relaxed);
      echo != nullptr && level <= lctx->echo_level.load(std::memory_order_relaxed))
    echo(level, text);

  unsigned int id = 0;
  // The id counts only if this very category is registered here; otherwise the line is treated as
  // one of the default category, id 0.
  if (category != nullptr && category->id < lctx->categories.size() &&
      lctx->categories[category->id] == category) {
    id = category->id;
  }
  const std::vector<Route> *own = id < cfg->routes.size() ? &cfg->routes[id] : nullptr;
  // A category without routes borrows those of the default category, but only while there are no
  // routes for every category.
  if ((own == nullptr || own->empty()) && cfg->every.empty()) {
    own = cfg->routes.empty() ? nullptr : &cfg->routes[0];
  }

  const int dl = lctx->debuglevel.load(std::memory_order_relaxed);
  const bool force = lctx->force.load(std::memory_order_relaxed);
  Message m{cfg, category, module, level, text, {}, false};
  // A channel reached by two routes still gets the line once.
  Channel *written[32];
  std::size_t nwritten = 0;
  auto deliver = [&](Channel *ch) {
    if (!channel_active(ch, dl)) return;
    // Forcing lifts the level limit only; the test above still applies.
    if (!force && level > effective_level(ch, dl)) return;
    // Compares channels, not routes, so a line that matches both a category's route and one for
    // every category is written once. The list stops growing at 32 channels, while delivery goes
    // on.
    if (std::find(written, written + nwritten, ch) != written + nwritten) return;
    if (nwritten < std::size(written)) written[nwritten++] = ch;
    emit(*ch, m);
  };
  auto walk = [&](const std::vector<Route> &list) {
    for (const Route &r : list) {
      if (r.module == nullptr || r.module == module) deliver(r.channel);
    }
  };
  if (own != nullptr) walk(*own);
  walk(cfg->every);
  // Decided by whether routes exist, not by whether one matched: a category whose routes all name
  // other modules does not fall back to default_stderr.
  if ((own == nullptr || own->empty()) && cfg->every.empty()) {
    if (Channel *ch = find_channel(cfg, "default_stderr"); ch != nullptr) deliver(ch);
  }
}

// Must be called without the context's lock, since kel_log_createchannel takes it. The names are
// ordinary entries, so a later definition under the same name replaces one of them.
void predefine(kel_logconfig_t *cfg) {
  kel_logdestination_t d;
  d.facility = LOG_DAEMON;
  RUNTIME_CHECK(KEL_R_SUCCESS == kel_log_createchannel(cfg, "default_syslog", KEL_LOG_TOSYSLOG,
                                              KEL_LOG_INFO, &d, 0));
  d.file = {stderr, nullptr, KEL_LOG_ROLLNEVER, 0};
  RUNTIME_CHECK(KEL_R_SUCCESS == kel_log_createchannel(cfg, "default_debug", KEL_LOG_TOFILEDESC,
                                              KEL_LOG_DYNAMIC, &d, KEL_LOG_PRINTTIME));
  RUNTIME_CHECK(KEL_R_SUCCESS == kel_log_createchannel(cfg, "default_stderr", KEL_LOG_TOFILEDESC,
                                              KEL_LOG_INFO, &d, KEL_LOG_PRINTTIME));
  RUNTIME_CHECK(KEL_R_SUCCESS == kel_log_createchannel(cfg, "null", KEL_LOG_TONULL,
                                              KEL_LOG_DYNAMIC, nullptr, 0));
}

// Takes a context out of the gate before it goes.
void forget(kel_log_t *lctx) {
  {
    std::lock_guard<std::mutex> g(contexts_lock());
    auto &all = contexts();
    all.erase(std::remove(all.begin(), all.end(), lctx), all.end());
  }
  // Outside the block above because regate takes the same non-recursive mutex.
  regate();
}

}  // namespace

// INT_MIN until the first context has computed its limit. The constant initialiser makes it usable
// during the start-up of other static objects.
std::atomic<int> kel_log_gate{INT_MIN};

kel_result_t kel_log_create(kel_mem_t *mctx, kel_log_t **lctxp, kel_logconfig_t **lcfgp) {
  REQUIRE(lctxp != nullptr && *lctxp == nullptr);
  REQUIRE(lcfgp == nullptr || *lcfgp == nullptr);
  auto *lctx = new kel_log;
  lctx->mctx = mctx;
  {
    std::lock_guard<std::mutex> g(contexts_lock());
    // Listed before the configuration is put to use, so that the first recompute already counts
    // this context in the gate.
    contexts().push_back(lctx);
  }
  // Has to be the first registration: it gives \"default\" the id 0, on which routes[0] as the
  // fallback depends.
  kel_log_registercategories(lctx, kel_categories);
  kel_log_registermodules(lctx, kel_modules);
  kel_logconfig_t *cfg = nullptr;
  kel_result_t result = kel_logconfig_create(lctx, &cfg);
  if (result == KEL_R_SUCCESS) result = kel_logconfig_use(lctx, cfg);
  if (result != KEL_R_SUCCESS) {
    if (cfg != nullptr) kel_logconfig_destroy(&cfg);
    forget(lctx);
    delete lctx;
    return result;
  }
  *lctxp = lctx;
  if (lcfgp != nullptr) *lcfgp = cfg;
  return KEL_R_SUCCESS;
}

// No other thread may use the context any more: the lock is not taken here, and it is deleted
// along with the rest.
void kel_log_destroy(kel_log_t **lctxp) {
  REQUIRE(lctxp != nullptr && *lctxp != nullptr);
  kel_log_t *lctx = *lctxp;
  *lctxp = nullptr;
  kel_log_t *expected = lctx;
  // Clears the library's context only if it is this one; a different context set in the meantime
  // stays.
  library_context.compare_exchange_strong(expected, nullptr);
  kel_logconfig_t *cfg = lctx->cfg;
  // Taken out first, because kel_logconfig_destroy refuses a configuration that is still current.
  lctx->cfg = nullptr;
  if (cfg != nullptr) kel_logconfig_destroy(&cfg);
  // Before the delete, or regate could read a context that is already freed.
  forget(lctx);
  delete lctx;
}

void kel_log_setcontext(kel_log_t *lctx) { library_context.store(lctx); }

kel_log_t *kel_log_getcontext() { return library_context.load(); }

// Numbers the entries on from those already present: after the two built-in ones, a list of three
// gets 2, 3 and 4. The context keeps pointers into the array and writes the ids there, so the
// array must be writable and outlive the context.
void kel_log_registercategories(kel_log_t *lctx, kel_logcategory_t categories[]) {
  REQUIRE(lctx != nullptr && categories != nullptr);
  std::unique_lock<RwLock> wl(lctx->lock);
  // The id alone proves nothing, as a fresh entry also has one; the slot must point back to this
  // very array. The test makes registering the same array again harmless.
  const unsigned int first = categories[0].id;
  if (categories[0].name != nullptr && first < lctx->categories.size() &&
      lctx->categories[first] == &categories[0]) {
    return;  // already registered here
  }
  for (kel_logcategory_t *c = categories; c->name != nullptr; c++) {
    c->id = static_cast<unsigned int>(lctx->categories.size());
    lctx->categories.push_back(c);
  }
}

// Works like the registration of categories. The ids serve the test for repeated registration,
// while routing compares the pointers.
void kel_log_registermodules(kel_log_t *lctx, kel_logmodule_t modules[]) {
  REQUIRE(lctx != nullptr && modules != nullptr);
  std::unique_lock<RwLock> wl(lctx->lock);
  const unsigned int first = modules[0].id;
  if (modules[0].name != nullptr && first < lctx->modules.size() &&
      lctx->modules[first] == &modules[0]) {
    return;
  }
  for (kel_logmodule_t *m = modules; m->name != nullptr; m++) {
    m->id = static_cast<unsigned int>(lctx->modules.size());
    lctx->modules.push_back(m);
  }
}

// If two entries share a name, the one registered first is found.
kel_logcategory_t *kel_log_categorybyname(kel_log_t *lctx, const char *name) {
  REQUIRE(lctx != nullptr && name != nullptr);
  std::shared_lock<RwLock> rl(lctx->lock);
  for (kel_logcategory_t *c : lctx->categories) {
    if (std::strcmp(c->name, name) == 0) return c;
  }
  return nullptr;
}

kel_logmodule_t *kel_log_modulebyname(kel_log_t *lctx, const char *name) {
  REQUIRE(lctx != nullptr && name != nullptr);
  std::shared_lock<RwLock> rl(lctx->lock);
  for (kel_logmodule_t *m : lctx->modules) {
    if (std::strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

void kel_log_setdebuglevel(kel_log_t *lctx, unsigned int level) {
  REQUIRE(lctx != nullptr);
  std::unique_lock<RwLock> wl(lctx->lock);
  // Clamped as unsigned before the cast, so that a huge value cannot turn negative.
  lctx->debuglevel.store(static_cast<int>(std::min(level, KEL_LOG_MAXDEBUGLEVEL)));
  // Dynamic channels and those marked for debugging only both depend on the level, so the limits
  // change with it.
  recompute(lctx);
}

unsigned int kel_log_getdebuglevel(kel_log_t *lctx) {
  REQUIRE(lctx != nullptr);
  return static_cast<unsigned int>(lctx->debuglevel.load());
}

// A null callback switches the echo off. The exclusive lock keeps a writer from pairing the new
// level with the old callback.
void kel_log_setecho(kel_log_t *lctx, int level, kel_logecho_t echo) {
  REQUIRE(lctx != nullptr);
  std::unique_lock<RwLock> wl(lctx->lock);
  lctx->echo_level.store(level);
  lctx->echo.store(echo);
  recompute(lctx);
}

void kel_log_setforcelog(kel_log_t *lctx, bool force) {
  REQUIRE(lctx != nullptr);
  lctx->force.store(force);
  // recompute is not needed, since the cached levels do not include the flag; only the gate does.
  regate();
}

// The new configuration holds just the predefined channels and does not affect logging yet. It
// belongs to the caller until kel_logconfig_use hands it to the context.
kel_result_t kel_logconfig_create(kel_log_t *lctx, kel_logconfig_t **lcfgp) {
  REQUIRE(lctx != nullptr);
  REQUIRE(lcfgp != nullptr && *lcfgp == nullptr);
  auto *cfg = new kel_logconfig;
  cfg->lctx = lctx;
  predefine(cfg);
  *lcfgp = cfg;
  return KEL_R_SUCCESS;
}

kel_result_t kel_logconfig_use(kel_log_t *lctx, kel_logconfig_t *lcfg) {
  REQUIRE(lctx != nullptr && lcfg != nullptr && lcfg->lctx == lctx);
  kel_logconfig_t *old;
  {
    std::unique_lock<RwLock> wl(lctx->lock);
    old = lctx->cfg;
    // Without this the code below would destroy the configuration that is in use.
    if (old == lcfg) return KEL_R_SUCCESS;
    lctx->cfg = lcfg;
    recompute(lctx);
  }
  // No writer can reach the old configuration any more.
  if (old != nullptr) kel_logconfig_destroy(&old);
  return KEL_R_SUCCESS;
}

void kel_logconfig_destroy(kel_logconfig_t **lcfgp) {
  REQUIRE(lcfgp != nullptr && *lcfgp != nullptr);
  kel_logconfig_t *cfg = *lcfgp;
  // Writers reach the current configuration through the context, so it has to be replaced or
  // detached first.
  REQUIRE(!is_current(cfg));
  *lcfgp = nullptr;
  for (auto &[name, ch] : cfg->channels) close_channel(*ch);
  delete cfg;
}

// The context keeps ownership, and the pointer is good only until another configuration is put to
// use.
kel_logconfig_t *kel_logconfig_get(kel_log_t *lctx) {
  REQUIRE(lctx != nullptr);
  std::shared_lock<RwLock> rl(lctx->lock);
  return lctx->cfg;
}

void kel_log_settag(kel_logconfig_t *lcfg, const char *tag) {
  REQUIRE(lcfg != nullptr);
  std::unique_lock<RwLock> wl(lcfg->lctx->lock);
  lcfg->tag = tag != nullptr ? tag : "";
}

// Points into the configuration's own string, so a later kel_log_settag may invalidate it. An
// empty tag is returned as null.
const char *kel_log_gettag(kel_logconfig_t *lcfg) {
  REQUIRE(lcfg != nullptr);
  return lcfg->tag.empty() ? nullptr : lcfg->tag.c_str();
}

void kel_log_setduplicateinterval(kel_logconfig_t *lcfg, unsigned int seconds) {
  REQUIRE(lcfg != nullptr);
  std::unique_lock<RwLock> wl(lcfg->lctx->lock);
  lcfg->duplicate_interval = seconds;
}

unsigned int kel_log_getduplicateinterval(kel_logconfig_t *lcfg) {
  REQUIRE(lcfg != nullptr);
  return lcfg->duplicate_interval;
}

kel_result_t kel_log_createchannel(kel_logconfig_t *lcfg, const char *name,
                                   unsigned int type, int level,
                                   const kel_logdestination_t *destination,
                                   unsigned int flags) {
  REQUIRE(lcfg != nullptr && name != nullptr);
  // The arguments are checked before the lock is taken and before anything is changed, so a
  // refused call leaves an existing channel of that name as it was.
  if (type < KEL_LOG_TONULL || type > KEL_LOG_TOFILEDESC) return KEL_R_RANGE;
  if (level < KEL_LOG_CRITICAL || level > static_cast<int>(KEL_LOG_MAXDEBUGLEVEL)) {
    return KEL_R_RANGE;
  }
  if (type != KEL_LOG_TONULL && destination == nullptr) return KEL_R_FAILURE;
  if (type == KEL_LOG_TOFILE) {
    if (destination->file.name == nullptr || destination->file.name[0] == '\0') {
      return KEL_R_FAILURE;
    }
    if (destination->file.versions < KEL_LOG_ROLLNEVER ||
        destination->file.maximum_size < 0) {
      return KEL_R_RANGE;
    }
  }
  if (type == KEL_LOG_TOFILEDESC && destination->file.stream == nullptr) {
    return KEL_R_FAILURE;
  }

  std::unique_lock<RwLock> wl(lcfg->lctx->lock);
  Channel *ch = find_channel(lcfg, name);
  if (ch == nullptr) {
    auto owned = std::make_unique<Channel>();
    ch = owned.get();
    lcfg->channels.emplace(name, std::move(owned));
  } else {
    // Redefinition: routes already made keep pointing here.
    close_channel(*ch);
  }
  // Every setting is reset before the type's own are filled in, so that a redefinition from file
  // to syslog, say, keeps no old path or limit.
  ch->name = name;
  ch->type = type;
  ch->level = level;
  ch->flags = flags;
  ch->facility = 0;
  ch->stream = nullptr;
  ch->path.clear();
  ch->versions = KEL_LOG_ROLLNEVER;
  ch->maximum_size = 0;
  switch (type) {
    case KEL_LOG_TOSYSLOG:
      ch->facility = destination->facility;
      break;
    case KEL_LOG_TOFILE:
      ch->path = destination->file.name;
      ch->versions = destination->file.versions;
      ch->maximum_size = destination->file.maximum_size;
      break;
    case KEL_LOG_TOFILEDESC:
      ch->stream = destination->file.stream;
      break;
    default:
      break;
  }
  // A configuration not yet in use is counted when kel_logconfig_use makes it current.
  if (is_current(lcfg)) recompute(lcfg->lctx);
  return KEL_R_SUCCESS;
}

kel_result_t kel_log_usechannel(kel_logconfig_t *lcfg, const char *name,
                                const kel_logcategory_t *category,
                                const kel_logmodule_t *module) {
  REQUIRE(lcfg != nullptr && name != nullptr);
  kel_log_t *lctx = lcfg->lctx;
  std::unique_lock<RwLock> wl(lctx->lock);
  Channel *ch = find_channel(lcfg, name);
  if (ch == nullptr) return KEL_R_NOTFOUND;
  if (category == nullptr) {
    lcfg->every.push_back({module, ch});
  } else {
    if (category->id >= lctx->categories.size() ||
        lctx->categories[category->id] != category) {
      return KEL_R_NOTFOUND;  // not registered in this context
    }
    // Fills the gap with empty lists: with no routes yet and category id 3 the size becomes 4, and
    // ids 0 to 2 still count as having none.
    if (lcfg->routes.size() <= category->id) lcfg->routes.resize(category->id + 1);
    lcfg->routes[category->id].push_back({module, ch});
  }
  if (is_current(lcfg)) recompute(lctx);
  return KEL_R_SUCCESS;
}

void kel_log_write(kel_log_t *lctx, const kel_logcategory_t *category,
                   const kel_logmodule_t *module, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_message(lctx, category, module, level, false, format, args);
  va_end(args);
}

void kel_log_vwrite(kel_log_t *lctx, const kel_logcategory_t *category,
                    const kel_logmodule_t *module, int level, const char *format,
                    va_list args) {
  // The list may be consumed by the formatting, so the caller must not read on from it afterwards.
  write_message(lctx, category, module, level, false, format, args);
}

// Repeats are recognised by the formatted text alone, within one context: the same text from
// another category or at another level counts as a repeat too.
void kel_log_write1(kel_log_t *lctx, const kel_logcategory_t *category,
                    const kel_logmodule_t *module, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_message(lctx, category, module, level, true, format, args);
  va_end(args);
}

void kel_log_vwrite1(kel_log_t *lctx, const kel_logcategory_t *category,
                     const kel_logmodule_t *module, int level, const char *format,
                     va_list args) {
  write_message(lctx, category, module, level, true, format, args);
}

// Reads two atomics and takes no lock, so it suits a test before costly arguments are prepared.
// True means only that some route might take the level.
bool kel_log_wouldlog(kel_log_t *lctx, int level) {
  if (lctx == nullptr) return false;
  if (lctx->force.load(std::memory_order_relaxed)) return true;
  return level <= lctx->highest.load(std::memory_order_relaxed);
}

bool kel_log_wouldlogcategory(kel_log_t *lctx, const kel_logcategory_t *category, int level) {
  if (lctx == nullptr) return false;
  if (lctx->force.load(std::memory_order_relaxed)) return true;
  const unsigned int id = category != nullptr ? category->id : 0;
  // Ids from 64 on have no limit of their own and use the looser one of the whole context.
  if (id >= kel_log::kCategoryGates) return level <= lctx->highest.load(std::memory_order_relaxed);
  return level <= lctx->category_highest[id].load(std::memory_order_relaxed);
}

// A shared lock will do, since each channel's own lock guards its stream. Files open again at the
// next write, and a channel silenced by a failed open or a full file gets another try.
void kel_log_closefilelogs(kel_log_t *lctx) {
  REQUIRE(lctx != nullptr);
  std::shared_lock<RwLock> rl(lctx->lock);
  if (lctx->cfg == nullptr) return;
  for (auto &[name, ch] : lctx->cfg->channels) close_channel(*ch);
}
