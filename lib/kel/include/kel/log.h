// Logging: a context holds the registered categories and modules, the debug
// level and the configuration in use; a configuration holds named channels
// (where lines go, at what level, with which prefixes) and the routes from
// (category, module) to channels.
//
// Levels: critical -5 .. info -1, debug 1..99.  A channel passes a message
// whose level is at most the channel's; a channel of level "dynamic" (0)
// follows the context's debug level.  Debug-only channels write nothing
// while the debug level is 0.
//
// Line layout (file, stream and syslog alike; syslog adds its own time):
//   [time ][tag: ][category: ][module: ][severity: ]message
// time is "%d-%b-%Y %H:%M:%S.mmm" in local time with English month names.
//
// A message whose category has no route goes to the routes of the default
// category (kel_categories[0]); when that has none either, to
// "default_stderr".
//
// File channels open at their first write.  On opening, an existing file is
// rolled (file -> file.0 -> file.1 ...) unless the versions are "never";
// with a size limit it is rolled only when it has reached the limit.  Before
// a line would take a file past its size limit the file is rolled too; with
// "never" the channel then stops writing.  Open and roll errors go once to
// standard error and are never fatal.
//
// Threads: writers run concurrently; each line is written whole.
// kel_log_wouldlog reads one atomic.  Changes to the configuration in use
// exclude writers while they run.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include <kel/types.h>

struct kel_logcategory {
  const char *name;
  unsigned int id;  // filled in by registration
};

struct kel_logmodule {
  const char *name;
  unsigned int id;  // filled in by registration
};

// Levels.
enum : int {
  KEL_LOG_CRITICAL = -5,
  KEL_LOG_ERROR = -4,
  KEL_LOG_WARNING = -3,
  KEL_LOG_NOTICE = -2,
  KEL_LOG_INFO = -1,
  KEL_LOG_DYNAMIC = 0,
};
#define KEL_LOG_DEBUG(level) (level)
inline constexpr unsigned int KEL_LOG_MAXDEBUGLEVEL = 99;

// Channel types (fixed numbers).
enum : unsigned int {
  KEL_LOG_TONULL = 1,
  KEL_LOG_TOSYSLOG = 2,
  KEL_LOG_TOFILE = 3,
  KEL_LOG_TOFILEDESC = 4,  // an open FILE* such as stderr
};

// Channel flags (fixed numbers).
enum : unsigned int {
  KEL_LOG_PRINTTIME = 0x0001,
  KEL_LOG_PRINTLEVEL = 0x0002,
  KEL_LOG_PRINTCATEGORY = 0x0004,
  KEL_LOG_PRINTMODULE = 0x0008,
  KEL_LOG_PRINTTAG = 0x0010,
  KEL_LOG_PRINTALL = 0x001f,
  KEL_LOG_DEBUGONLY = 0x1000,
};

// File versions: a count of old versions to keep, or one of these.
inline constexpr int KEL_LOG_ROLLINFINITE = -1;
inline constexpr int KEL_LOG_ROLLNEVER = -2;

struct kel_logfile_t {
  FILE *stream;              // KEL_LOG_TOFILEDESC: the stream to write to
  const char *name;          // KEL_LOG_TOFILE: the path (copied)
  int versions;              // KEL_LOG_TOFILE: see above
  std::int64_t maximum_size; // KEL_LOG_TOFILE: 0 = no limit
};

union kel_logdestination_t {
  kel_logfile_t file;
  int facility;  // KEL_LOG_TOSYSLOG: LOG_DAEMON etc.
};

// The base library's categories: "default" (index 0), "general".  Modules:
// "socket", "time", "interface", "timer", "file", "other", "task", "app",
// "mem", "httpd".  Append-only.
extern kel_logcategory_t kel_categories[];
extern kel_logmodule_t kel_modules[];

#define KEL_LOGCATEGORY_DEFAULT (&kel_categories[0])
#define KEL_LOGCATEGORY_GENERAL (&kel_categories[1])
#define KEL_LOGMODULE_SOCKET (&kel_modules[0])
#define KEL_LOGMODULE_TIME (&kel_modules[1])
#define KEL_LOGMODULE_INTERFACE (&kel_modules[2])
#define KEL_LOGMODULE_TIMER (&kel_modules[3])
#define KEL_LOGMODULE_FILE (&kel_modules[4])
#define KEL_LOGMODULE_OTHER (&kel_modules[5])
#define KEL_LOGMODULE_TASK (&kel_modules[6])
#define KEL_LOGMODULE_APP (&kel_modules[7])
#define KEL_LOGMODULE_MEM (&kel_modules[8])
#define KEL_LOGMODULE_HTTPD (&kel_modules[9])

// Context.  Creates the context with the base categories and modules
// registered and a first configuration in use, returned through lcfgp when
// it is not NULL.  The memory context is recorded, not attached.
kel_result_t kel_log_create(kel_mem_t *mctx, kel_log_t **lctxp,
                            kel_logconfig_t **lcfgp);
// Destroys the context and its configuration in use; when it is the
// library's context, that is cleared too.
void kel_log_destroy(kel_log_t **lctxp);
// The context the libraries write their own messages to (NULL: none).
void kel_log_setcontext(kel_log_t *lctx);
kel_log_t *kel_log_getcontext();

// Tables end with an entry whose name is NULL.  Registration numbers the
// entries after those already registered; the table must outlive the
// context.  Registering the same table twice is harmless.
void kel_log_registercategories(kel_log_t *lctx, kel_logcategory_t categories[]);
void kel_log_registermodules(kel_log_t *lctx, kel_logmodule_t modules[]);
// NULL when no registered entry has that name.
kel_logcategory_t *kel_log_categorybyname(kel_log_t *lctx, const char *name);
kel_logmodule_t *kel_log_modulebyname(kel_log_t *lctx, const char *name);

void kel_log_setdebuglevel(kel_log_t *lctx, unsigned int level);  // 0-99
unsigned int kel_log_getdebuglevel(kel_log_t *lctx);
// While set, every routed message passes its channels' level tests.
void kel_log_setforcelog(kel_log_t *lctx, bool force);

// Configurations.  A new one predefines "default_syslog" (syslog daemon,
// info), "default_debug" (stderr, dynamic, time), "default_stderr" (stderr,
// info, time) and "null"; any of them may be redefined.
kel_result_t kel_logconfig_create(kel_log_t *lctx, kel_logconfig_t **lcfgp);
// Installs lcfg in the context and destroys the one it replaces.
kel_result_t kel_logconfig_use(kel_log_t *lctx, kel_logconfig_t *lcfg);
// For a configuration not in use.
void kel_logconfig_destroy(kel_logconfig_t **lcfgp);
kel_logconfig_t *kel_logconfig_get(kel_log_t *lctx);

// The tag printed with KEL_LOG_PRINTTAG (NULL or "" clears it).
void kel_log_settag(kel_logconfig_t *lcfg, const char *tag);
const char *kel_log_gettag(kel_logconfig_t *lcfg);  // NULL when unset
// Seconds during which write1 drops a repeated message (default 0: none).
void kel_log_setduplicateinterval(kel_logconfig_t *lcfg, unsigned int seconds);
unsigned int kel_log_getduplicateinterval(kel_logconfig_t *lcfg);

// Defines (or redefines) a channel.  destination may be NULL for the null
// type; the file name is copied.  KEL_R_RANGE for a bad type, level or
// version count, KEL_R_FAILURE for a missing destination.
kel_result_t kel_log_createchannel(kel_logconfig_t *lcfg, const char *name,
                                   unsigned int type, int level,
                                   const kel_logdestination_t *destination,
                                   unsigned int flags);
// Routes category (NULL: every category) and module (NULL: every module)
// to the named channel.  KEL_R_NOTFOUND when there is no such channel.
kel_result_t kel_log_usechannel(kel_logconfig_t *lcfg, const char *name,
                                const kel_logcategory_t *category,
                                const kel_logmodule_t *module);

// Writes one message.  lctx NULL writes nothing.
void kel_log_write(kel_log_t *lctx, const kel_logcategory_t *category,
                   const kel_logmodule_t *module, int level,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));
void kel_log_vwrite(kel_log_t *lctx, const kel_logcategory_t *category,
                    const kel_logmodule_t *module, int level,
                    const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));
// As write, but a message identical to one written within the duplicate
// interval is dropped.
void kel_log_write1(kel_log_t *lctx, const kel_logcategory_t *category,
                    const kel_logmodule_t *module, int level,
                    const char *format, ...) __attribute__((format(printf, 5, 6)));
void kel_log_vwrite1(kel_log_t *lctx, const kel_logcategory_t *category,
                     const kel_logmodule_t *module, int level,
                     const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));

// A destination beside the configured channels: every line at `level` or
// more severe is also handed to `echo` (a daemon's terminal, until it has
// detached).  A null `echo` ends it.
using kel_logecho_t = void (*)(int level, const char *text);
void kel_log_setecho(kel_log_t *lctx, int level, kel_logecho_t echo);

// Whether some routed channel could write a message at this level: an
// upper bound, lock-free, cheap enough for every request.
bool kel_log_wouldlog(kel_log_t *lctx, int level);
// The same for the lines of one category, exact but for module filters:
// a line of a category routed nowhere (or only to null channels) is not
// worth formatting.
bool kel_log_wouldlogcategory(kel_log_t *lctx, const kel_logcategory_t *category, int level);

// The most verbose level that a channel of any log context could take
// (the highest level when one forces logging).  A level above it is logged
// nowhere: hot paths test kel_log_mightlog inline before kel_log_wouldlog.
extern std::atomic<int> kel_log_gate;
inline bool kel_log_mightlog(int level) {
  return level <= kel_log_gate.load(std::memory_order_relaxed);
}

// Closes the open file channels; they reopen (and roll) at their next
// write, and open errors are reported again.
void kel_log_closefilelogs(kel_log_t *lctx);

// Process-wide syslog connection (the tag is copied).
void kel_log_opensyslog(const char *tag, int options, int facility);
void kel_log_closesyslog();
