// The daemon's entry: command line, process-wide settings, set-up, the
// application loop with its reload requests, and the ordered teardown.
#include <kelcc/result.h>
#include <kestrel/main.h>

#include <libxml/xmlversion.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <dst/result.h>
#include <kel/app.h>
#include <kel/assertions.h>
#include <kel/backtrace.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/error.h>
#include <kel/file.h>
#include <kel/hash.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/os.h>
#include <kel/resource.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/stdio.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/time.h>
#include <kel/timer.h>
#include <kestrel/builtin.h>
#include <kestrel/dlz_dlopen_driver.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/keyzones.h>
#include <kestrel/os.h>
#include <kestrel/pebbled.h>
#include <kestrel/server.h>

#ifndef NS_VERSION
#define NS_VERSION "0.0.0"
#endif
#ifndef NS_CONFIGARGS
#define NS_CONFIGARGS ""
#endif

// Process-wide settings (see globals.h).
const char *ns_g_conffile = "/usr/local/etc/kestrel.conf";
bool ns_g_conffileset = false;
std::atomic<unsigned int> ns_g_debuglevel{0};
const char *ns_g_engine = nullptr;
bool ns_g_foreground = false;
bool ns_g_logstderr = false;
// Zero means not set: create_managers then takes the detected count. The -n option turns an
// explicit 0 into 1, so a user's value can't be mistaken for unset.
unsigned int ns_g_cpus = 0;
unsigned int ns_g_cpus_detected = 1;
// Zero asks create_managers for its default, the detected CPU count, which is then capped at the
// number of worker threads.
unsigned int ns_g_udpdisp = 0;
const char *ns_g_chrootdir = nullptr;
const char *ns_g_username = nullptr;
bool ns_g_pebbledonly = false;
bool ns_g_clienttest = false;
bool ns_g_nosoa = false;
bool ns_g_noaa = false;
bool ns_g_nosyslog = false;
bool ns_g_nonearest = false;
const char *pebbled_g_conffile = "/usr/local/etc/pebbled.conf";
const char *pebbled_g_resolvconffile = "/etc/resolv.conf";
bool pebbled_g_useresolvconf = false;
const char *pebbled_g_defaultpidfile = "/usr/local/var/run/pebbled/pebbled.pid";
in_port_t pebbled_g_listenport = 0;
kel_mem_t *ns_g_mctx = nullptr;
kel_taskmgr_t *ns_g_taskmgr = nullptr;
kel_timermgr_t *ns_g_timermgr = nullptr;
kel_socketmgr_t *ns_g_socketmgr = nullptr;
dns_dispatchmgr_t *ns_g_dispatchmgr = nullptr;
kel_entropy_t *ns_g_entropy = nullptr;
kel_logcategory_t *ns_g_categories = nullptr;
kel_logmodule_t *ns_g_modules = nullptr;
ns_server *ns_g_server = nullptr;
cfg_parser_t *ns_g_parser = nullptr;
cfg_aclconfctx_t *ns_g_aclconfctx = nullptr;
std::atomic<std::uint16_t> ns_g_udpsize{4096};
std::atomic<int> ns_g_listen{3};
std::atomic<bool> ns_g_memstatistics{false};
const char *ns_g_defaultpidfile = "/usr/local/var/run/kestrel/kestrel.pid";
const char *ns_g_keyfile = "/usr/local/etc/kctl.key";
const char *ns_g_defaultsessionkeyfile = "/usr/local/var/run/kestrel/session.key";
const char *ns_g_product = "WREN";
const char *ns_g_version = NS_VERSION;
const char *ns_g_description = "";
const char *ns_g_srcid = "";
const char *ns_g_builder = "make";
const char *ns_g_configargs = NS_CONFIGARGS;
kel_time_t ns_g_boottime;
std::atomic<bool> ns_g_exiting{false};
std::uint64_t ns_g_initstacksize = 0;
std::uint64_t ns_g_initdatasize = 0;
std::uint64_t ns_g_initcoresize = 0;
std::uint64_t ns_g_initopenfiles = 0;
// Read by the assertion and fatal-error handlers: true ends the process with abort(), which can
// leave a core, false with _exit(1).
bool ns_g_coreok = true;
ns_requestcounter ns_client_requests;

namespace {

// Holds a usable default, because vearly prints it as the prefix on stderr and main can fail
// before it has stored the real name.
char program_name[256] = "kestrel";
// Filled by save_command_line and logged by setup right after the version; argv[0] is left out.
char saved_command_line[512];
bool want_stats = false;
unsigned int maxsocks = 0;
int maxudp = 0;
// Heap copy owned by ns_main_setmemstats; null means that no statistics file is written at exit.
char *memstats = nullptr;
// Static storage, since setup may leave ns_g_conffile pointing here for the rest of the run.
char absolute_conffile[1024];

// One option word and the bits it sets. A table of these ends with a null word, which is where
// set_flags stops searching.
struct flagword {
  const char *word;
  unsigned int value;
};
const flagword mem_debug_flags[] = {
    {"trace", KEL_MEM_DEBUGTRACE}, {"record", KEL_MEM_DEBUGRECORD},
    {"usage", KEL_MEM_DEBUGUSAGE}, {"size", KEL_MEM_DEBUGSIZE},
    {"mctx", KEL_MEM_DEBUGCTX},    {nullptr, 0},
};

// A fatal path must not run static destructors while worker threads
// still use what they destroy: flush what is buffered and leave at once.
[[noreturn]] void exit_now(int status) {
  // _exit does not flush stdio, so without this call a message still sitting in a buffer would be
  // lost.
  std::fflush(nullptr);
  _exit(status);
}

// Shared back end of the early warning and early fatal reports. It chooses by whether the log
// context exists: before ns_log_init has set it up, messages go to stderr with the program name in
// front. The args are consumed once, on whichever branch runs, so a caller can't use the list
// again without a fresh va_start.
void vearly(int level, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, level, format,
                   args);
  } else {
    std::fprintf(stderr, "%s: ", program_name);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
}

// Assertion callback installed by main; it does not return. With a log context it writes the
// failed condition, then one line for each frame if a trace could be taken, then the reason for
// exiting. Without one it prints just the condition to stderr.
void assertion_failed(const char *file, int line, kel_assertiontype_t type,
                      const char *cond) {
  if (ns_g_lctx != nullptr) {
    // A failure inside the report falls back to the library's own.
    kel_assertion_setcallback(nullptr);
    void *tracebuf[KEL_BACKTRACE_MAXFRAME];
    int nframes = 0;
    kel_result_t result = kel_backtrace_gettrace(tracebuf, KEL_BACKTRACE_MAXFRAME, &nframes);
    // A successful call that yields no frames counts as untraced, so the message doesn't announce
    // a back trace that isn't there.
    bool traced = result == KEL_R_SUCCESS && nframes > 0;
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_CRITICAL,
                  "%s:%d: %s(%s) failed%s", file, line, kel_assertion_typetotext(type), cond,
                  traced ? ", back trace" : "");
    if (traced) {
      for (int i = 0; i < nframes; i++) {
        const char *fname = nullptr;
        unsigned long offset = 0;
        if (kel_backtrace_getsymbol(tracebuf[i], &fname, &offset) == KEL_R_SUCCESS) {
          kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN,
                        KEL_LOG_CRITICAL, "#%d %p in %s()+0x%lx", i, tracebuf[i], fname,
                        offset);
        } else {
          // A frame without a known symbol is still logged with its raw address, so the numbering
          // has no gaps and the address can be looked up later.
          kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN,
                        KEL_LOG_CRITICAL, "#%d %p in ??", i, tracebuf[i]);
        }
      }
    }
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_CRITICAL,
                  "exiting (due to assertion failure)");
  } else {
    std::fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line,
                 kel_assertion_typetotext(type), cond);
    std::fflush(stderr);
  }
  // Neither abort() nor _exit() can be relied on to flush stdio, so buffered output is pushed out
  // first.
  std::fflush(nullptr);
  if (ns_g_coreok) {
    abort();
  }
  _exit(1);
}

// Handler for fatal errors raised inside the libraries; it does not return. The location and the
// caller's message are separate log entries, because the message arrives as a format with its own
// argument list.
void library_fatal_error(const char *file, int line, const char *format, va_list args) {
  if (ns_g_lctx != nullptr) {
    // Uninstalls this handler first, so that a fatal error raised while logging does not come back
    // in here.
    kel_error_setfatal(nullptr);
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_CRITICAL,
                  "%s:%d: fatal error:", file, line);
    kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_CRITICAL,
                   format, args);
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_CRITICAL,
                  "exiting (due to fatal error in library)");
  } else {
    std::fprintf(stderr, "%s:%d: fatal error: ", file, line);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  std::fflush(nullptr);
  if (ns_g_coreok) {
    abort();
  }
  _exit(1);
}

// Unlike the fatal handler this one returns, so the code that reported the error carries on and
// must deal with the failure itself. It stays installed and can run many times.
void library_unexpected_error(const char *file, int line, const char *format,
                              va_list args) {
  if (ns_g_lctx != nullptr) {
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_ERROR,
                  "%s:%d: unexpected error:", file, line);
    kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_ERROR,
                   format, args);
  } else {
    std::fprintf(stderr, "%s:%d: unexpected error: ", file, line);
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
}

// The text depends on ns_g_pebbledonly, which main sets from the program name and -l sets during
// parsing. An -l that stands after the offending option therefore has no influence here.
void usage() {
  if (ns_g_pebbledonly) {
    std::fprintf(stderr,
                 "usage: pebbled [-4|-6] [-c conffile | -C resolvconffile] [-d debuglevel]\n"
                 "              [-f|-g] [-n number_of_cpus] [-p port] [-P listen-port] [-s]\n"
                 "              [-t chrootdir] [-u username] [-i pidfile]\n"
                 "              [-m {usage|trace|record|size|mctx}]\n");
    return;
  }
  std::fprintf(stderr,
               "usage: kestrel [-4|-6] [-c conffile] [-d debuglevel] [-E engine] [-f|-g]\n"
               "             [-n number_of_cpus] [-p port] [-s] [-t chrootdir] [-u username]\n"
               "             [-m {usage|trace|record|size|mctx}]\n");
}

void save_command_line(int argc, char *argv[]) {
  char *dst = saved_command_line;
  char *eob = saved_command_line + sizeof(saved_command_line);
  for (int i = 1; i < argc && dst < eob; i++) {
    *dst++ = ' ';
    for (const char *src = argv[i]; *src != '\0' && dst < eob; src++) {
      unsigned char c = static_cast<unsigned char>(*src);
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
        *dst++ = *src;
      } else {
        *dst++ = '\\';
        // The backslash may have taken the last byte, so the room is checked again before the
        // character itself is stored.
        if (dst < eob) {
          *dst++ = *src;
        }
      }
    }
  }
  // A full buffer has no room for the terminator. The last four bytes are overwritten with three
  // dots and the null, which also marks the line as cut.
  if (dst == eob) {
    std::strcpy(eob - 4, "...");
  } else {
    *dst = '\0';
  }
}

// Reads a decimal number from 0 to INT_MAX, and ends the process on anything else it detects.
// "12x" stops at the x and is reported as not numeric; "-1" parses but is out of range. Since no
// negative value gets through, callers can cast the result to unsigned.
int parse_int(const char *arg, const char *desc) {
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char *endp = nullptr;
  long tmp = std::strtol(arg, &endp, 10);
  if (*endp != '\0') {
    ns_main_earlyfatal("%s '%s' must be numeric", desc, arg);
  }
  if (tmp < 0 || tmp > INT_MAX || errno == ERANGE) {
    ns_main_earlyfatal("%s '%s' out of range", desc, arg);
  }
  return static_cast<int>(tmp);
}

// Splits arg at commas and ORs the bits of each word into *ret, so repeated options add up. With
// "usage,trace" the first pass matches five characters and moves arg past the comma; the second
// finds no comma, matches "trace" and ends the loop.
void set_flags(const char *arg, const flagword *defs, unsigned int *ret) {
  for (;;) {
    const char *end = std::strchr(arg, ',');
    std::size_t len = end != nullptr ? static_cast<std::size_t>(end - arg) : std::strlen(arg);
    const flagword *def = defs;
    for (; def->word != nullptr; def++) {
      // Comparing lengths first rules out prefixes, so "rec" does not match "record", and keeps
      // memcmp within both strings. An empty word, as after a trailing comma, matches nothing and
      // is fatal.
      if (std::strlen(def->word) == len && std::memcmp(arg, def->word, len) == 0) {
        *ret |= def->value;
        break;
      }
    }
    if (def->word == nullptr) {
      ns_main_earlyfatal("unrecognized flag '%.*s'", static_cast<int>(len), arg);
    }
    if (end == nullptr) {
      break;
    }
    arg = end + 1;
  }
}

// Port 0 is refused as well as numbers above 65535. The check has to come before the cast: 65536
// would wrap to 0 in a 16-bit port.
in_port_t parse_port(const char *arg) {
  int port = parse_int(arg, "port");
  if (port < 1 || port > 65535) {
    ns_main_earlyfatal("port '%s' out of range", arg);
  }
  return static_cast<in_port_t>(port);
}

void print_version(bool verbose) {
  std::printf("%s %s", ns_g_product, ns_g_version);
  if (!verbose) {
    if (*ns_g_description != '\0') {
      std::printf(" %s", ns_g_description);
    }
    std::printf("\n");
    return;
  }
  std::printf(" <id:%s> built by %s with %s\n", ns_g_srcid, ns_g_builder, ns_g_configargs);
  std::printf("compiled by GCC %s\n", __VERSION__);
  // This macro and the libxml2 one below come from the headers, so they name the versions compiled
  // against, not necessarily the shared libraries loaded at run time.
  std::printf("using OpenSSL version: %s\n", OPENSSL_VERSION_TEXT);
  std::printf("using libxml2 version: %s\n", LIBXML_DOTTED_VERSION);
}

// Turns the options into the process-wide settings. It runs before the memory context, the log and
// the threads exist, so errors go through ns_main_earlyfatal to stderr. Where two options exclude
// each other, each one leaves a mark that the other checks, and the conflict is found in either
// order.
void parse_command_line(int argc, char *argv[]) {
  save_command_line(argc, argv);
  bool disable4 = false;
  bool disable6 = false;

  // The parser's own messages are switched off because the '?' case below prints the usage and
  // reports the option.
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, "46c:C:d:E:fFgi:lm:n:N:p:P:sS:t:T:U:u:vVx:")) !=
         -1) {
    switch (ch) {
      case '4':
        // disable4 is set by -6, so this catches the sequence -6 -4. Giving -4 twice is accepted.
        if (disable4) {
          ns_main_earlyfatal("cannot specify -4 and -6");
        }
        if (kel_net_probeipv4() != KEL_R_SUCCESS) {
          ns_main_earlyfatal("IPv4 not supported by OS");
        }
        kel_net_disableipv6();
        disable6 = true;
        break;
      case '6':
        if (disable6) {
          ns_main_earlyfatal("cannot specify -4 and -6");
        }
        if (kel_net_probeipv6() != KEL_R_SUCCESS) {
          ns_main_earlyfatal("IPv6 not supported by OS");
        }
        kel_net_disableipv4();
        disable4 = true;
        break;
      case 'c':
        // One option serves both modes: the name replaces the kestrel and the pebbled default
        // alike.
        ns_g_conffile = kel_commandline_argument;
        pebbled_g_conffile = kel_commandline_argument;
        if (pebbled_g_useresolvconf) {
          ns_main_earlyfatal("cannot specify -c and -C");
        }
        ns_g_conffileset = true;
        break;
      case 'C':
        pebbled_g_resolvconffile = kel_commandline_argument;
        if (ns_g_conffileset) {
          ns_main_earlyfatal("cannot specify -c and -C");
        }
        pebbled_g_useresolvconf = true;
        break;
      case 'd':
        ns_g_debuglevel = static_cast<unsigned int>(parse_int(kel_commandline_argument,
                                                              "debug level"));
        break;
      case 'E':
        ns_g_engine = kel_commandline_argument;
        break;
      case 'f':
        ns_g_foreground = true;
        break;
      case 'g':
        ns_g_foreground = true;
        ns_g_logstderr = true;
        break;
      case 'i':
        pebbled_g_defaultpidfile = kel_commandline_argument;
        break;
      case 'l':
        ns_g_pebbledonly = true;
        break;
      case 'm':
        set_flags(kel_commandline_argument, mem_debug_flags, &kel_mem_debugging);
        break;
      case 'N':
      case 'n':
        ns_g_cpus = static_cast<unsigned int>(parse_int(kel_commandline_argument,
                                                        "number of cpus"));
        // Zero is raised to 1, since create_managers reads 0 as "use the detected count".
        if (ns_g_cpus == 0) {
          ns_g_cpus = 1;
        }
        break;
      case 'p':
        ns_g_port = parse_port(kel_commandline_argument);
        break;
      case 'P':
        pebbled_g_listenport = parse_port(kel_commandline_argument);
        break;
      case 's':
        want_stats = true;
        break;
      case 'S':
        maxsocks = static_cast<unsigned int>(parse_int(kel_commandline_argument,
                                                       "max number of sockets"));
        break;
      case 't':
        ns_g_chrootdir = kel_commandline_argument;
        break;
      // Test switches. Plain words must match in full, while the two forms ending in = match by
      // prefix and parse what follows: "sigtimers=30" skips 10 characters and reads 30. An unknown
      // word is reported on stderr and parsing goes on.
      case 'T': {
        const char *w = kel_commandline_argument;
        if (std::strcmp(w, "clienttest") == 0) {
          ns_g_clienttest = true;
        } else if (std::strcmp(w, "nosoa") == 0) {
          ns_g_nosoa = true;
        } else if (std::strcmp(w, "noaa") == 0) {
          ns_g_noaa = true;
        } else if (std::strcmp(w, "maxudp512") == 0) {
          maxudp = 512;
        } else if (std::strcmp(w, "maxudp1460") == 0) {
          maxudp = 1460;
        } else if (std::strcmp(w, "nosyslog") == 0) {
          ns_g_nosyslog = true;
        } else if (std::strcmp(w, "nonearest") == 0) {
          ns_g_nonearest = true;
        } else if (std::strncmp(w, "sigtimers=", 10) == 0) {
          // Signatures valid that many seconds, for tests of re-signing.
          dns_zone_setsigningtesttimers(
              static_cast<std::uint32_t>(parse_int(w + 10, "sigtimers")));
        } else if (std::strncmp(w, "mkeytimers=", 11) == 0) {
          // Hold-downs of that many seconds, for tests of key rollovers.
          ns_g_mkeytimers = static_cast<unsigned int>(parse_int(w + 11, "mkeytimers"));
        } else {
          std::fprintf(stderr, "unknown -T flag '%s\n", w);
        }
        break;
      }
      case 'U':
        ns_g_udpdisp = static_cast<unsigned int>(parse_int(
            kel_commandline_argument, "number of UDP listeners per interface"));
        break;
      case 'u':
        ns_g_username = kel_commandline_argument;
        break;
      case 'v':
        print_version(false);
        exit(0);
      case 'V':
        print_version(true);
        exit(0);
      case 'F':
      case '?':
        usage();
        // An explicit request for help, -?, ends with status 0. An unknown option arrives in the
        // same case but with its own letter in kel_commandline_option, and goes on to the fatal
        // exit.
        if (ch == '?' && kel_commandline_option == '?') {
          exit(0);
        }
        ns_main_earlyfatal("unknown option '-%c'", ch == 'F' ? 'F' : kel_commandline_option);
      default:
        ns_main_earlyfatal("parsing options returned %d", ch);
    }
  }
  // What remains after the parsed options would be positional arguments, and none are accepted.
  argc -= kel_commandline_index;
  if (argc > 0) {
    usage();
    ns_main_earlyfatal("extra command line arguments");
  }
}

void log_main(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_main(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, level, format, args);
  va_end(args);
}

void log_server(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_server(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, format,
                 args);
  va_end(args);
}

// Settles the thread and listener counts, then creates the managers and stores them in their
// globals. On failure it logs the cause, returns KEL_R_UNEXPECTED and leaves what was already
// created in place; setup then ends the process.
kel_result_t create_managers() {
  if (ns_g_cpus == 0) {
    ns_g_cpus = ns_g_cpus_detected;
  }
  log_server(KEL_LOG_INFO, "found %u CPU%s, using %u worker thread%s", ns_g_cpus_detected,
             ns_g_cpus_detected == 1 ? "" : "s", ns_g_cpus, ns_g_cpus == 1 ? "" : "s");
  if (ns_g_udpdisp == 0) {
    ns_g_udpdisp = ns_g_cpus_detected;
  }
  // More listeners than worker threads are cut back. With 8 CPUs detected and -n 2, the default of
  // 8 becomes 2; with -n 16 it stays at 8.
  if (ns_g_udpdisp > ns_g_cpus) {
    ns_g_udpdisp = ns_g_cpus;
  }
  log_server(KEL_LOG_INFO, "using %u UDP listener%s per interface", ns_g_udpdisp,
             ns_g_udpdisp == 1 ? "" : "s");

  kel_result_t result = kel__taskmgr_create(ns_g_mctx, ns_g_cpus, 0, &ns_g_taskmgr);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_taskmgr_create() failed: %s", kel_result_totext(result));
    return KEL_R_UNEXPECTED;
  }
  result = kel__timermgr_create(ns_g_mctx, &ns_g_timermgr);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_timermgr_create() failed: %s", kel_result_totext(result));
    return KEL_R_UNEXPECTED;
  }
  // maxsocks comes from -S and is 0 when that option was not given.
  result = kel__socketmgr_create2(ns_g_mctx, &ns_g_socketmgr, maxsocks);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_socketmgr_create() failed: %s", kel_result_totext(result));
    return KEL_R_UNEXPECTED;
  }
  kel___socketmgr_maxudp(ns_g_socketmgr, maxudp);
  unsigned int socks = 0;
  if (kel__socketmgr_getmaxsockets(ns_g_socketmgr, &socks) == KEL_R_SUCCESS) {
    log_server(KEL_LOG_INFO, "using up to %u sockets", socks);
  }
  result = kel_entropy_create(ns_g_mctx, &ns_g_entropy);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_entropy_create() failed: %s", kel_result_totext(result));
    return KEL_R_UNEXPECTED;
  }
  // Needs the entropy source created just above, so the two steps can't be swapped.
  result = kel_hash_create(ns_g_mctx, ns_g_entropy, 255);
  if (result != KEL_R_SUCCESS) {
    UNEXPECTED_ERROR("kel_hash_create() failed: %s", kel_result_totext(result));
    return KEL_R_UNEXPECTED;
  }
  return KEL_R_SUCCESS;
}

// Undoes create_managers. The task manager goes first, because running tasks may still use the
// timers, sockets and entropy released after it.
void destroy_managers() {
  ns_pebbled_shutdown();
  // Waits for every task, the server task's shutdown work included.  The
  // globals stay valid until then: a start cut short by a signal still
  // has a configuration load running on a worker that uses them.
  kel_taskmgr_t *taskmgr = ns_g_taskmgr;
  kel__taskmgr_destroy(&taskmgr);
  ns_g_taskmgr = nullptr;
  kel_entropy_detach(&ns_g_entropy);
  kel__timermgr_destroy(&ns_g_timermgr);
  kel__socketmgr_destroy(&ns_g_socketmgr);
  kel_hash_destroy();
}

void dump_symboltable() {
  const void *addr = nullptr;
  const char *fname = nullptr;
  // Asks for entry 0 first, so an empty table leaves no heading in the log, and checks the log
  // level so that the table isn't walked for messages nobody would see.
  if (kel_backtrace_getsymbolfromindex(0, &addr, &fname) != KEL_R_SUCCESS ||
      !kel_log_wouldlog(ns_g_lctx, KEL_LOG_DEBUG(99))) {
    return;
  }
  log_main(KEL_LOG_DEBUG(99), "Symbol table:");
  for (int i = 0; kel_backtrace_getsymbolfromindex(i, &addr, &fname) == KEL_R_SUCCESS; i++) {
    log_main(KEL_LOG_DEBUG(99), "[%d] %p %s", i, addr, fname);
  }
}

// Brings the process from parsed options to a created server. The order matters: the steps before
// ns_os_chroot see the original file tree, the log must exist before going to the background, and
// threads may start only after that. A failure here ends the process through ns_main_earlyfatal.
void setup() {
  ns_os_inituserinfo(ns_g_username);
  ns_os_tzset();
  ns_os_opendevnull();
  ns_g_cpus_detected = kel_os_ncpus();
  ns_os_chroot(ns_g_chrootdir);
  ns_os_minprivs();

  kel_result_t result = ns_log_init(ns_g_username != nullptr);
  if (result != KEL_R_SUCCESS) {
    ns_main_earlyfatal("ns_log_init() failed: %s", kel_result_totext(result));
  }
  // The logs may go nowhere the operator who starts the daemon looks.
  ns_os_echoerrors(ns_g_lctx);

  // Before any thread exists: fork copies only the calling thread.
  if (!ns_g_foreground) {
    // Follows ns_log_init, so that an error in setting up the log is still reported on the stderr
    // the process was started with.
    ns_os_daemonize();
  }

  result = kel__app_start();
  if (result != KEL_R_SUCCESS) {
    ns_main_earlyfatal("kel_app_start() failed: %s", kel_result_totext(result));
  }

  log_main(KEL_LOG_NOTICE, "starting %s %s%s", ns_g_product, ns_g_version,
           saved_command_line);
  log_main(KEL_LOG_NOTICE, "built with %s", ns_g_configargs);
  dump_symboltable();

  (void)kel_resource_getlimit(kel_resource_stacksize, &ns_g_initstacksize);
  (void)kel_resource_getlimit(kel_resource_datasize, &ns_g_initdatasize);
  (void)kel_resource_getlimit(kel_resource_coresize, &ns_g_initcoresize);
  (void)kel_resource_getlimit(kel_resource_openfiles, &ns_g_initopenfiles);
  // Has to come after the limits were saved: ns_g_initopenfiles must keep the starting value,
  // which is also what the comparison below relies on.
  ns_os_adjustnofile();
  kel_resourcevalue_t openfiles = 0;
  (void)kel_resource_getlimit(kel_resource_openfiles, &openfiles);
  if (openfiles != ns_g_initopenfiles) {
    log_main(KEL_LOG_NOTICE, "adjusted limit on open files from %llu to %llu",
             static_cast<unsigned long long>(ns_g_initopenfiles),
             static_cast<unsigned long long>(openfiles));
  }

  // After the change of root, so a relative name is taken from its "/".
  if (!kel_file_isabsolute(ns_g_conffile)) {
    // A path that does not fit into absolute_conffile is treated as fatal, not cut short.
    result = kel_file_absolutepath(ns_g_conffile, absolute_conffile, sizeof(absolute_conffile));
    if (result != KEL_R_SUCCESS) {
      ns_main_earlyfatal("could not construct absolute path of configuration file: %s",
                         kel_result_totext(result));
    }
    ns_g_conffile = absolute_conffile;
  }

  result = kel_time_now(&ns_g_boottime);
  if (result != KEL_R_SUCCESS) {
    ns_main_earlyfatal("kel_time_now() failed: %s", kel_result_totext(result));
  }

  result = create_managers();
  if (result != KEL_R_SUCCESS) {
    ns_main_earlyfatal("create_managers() failed: %s", kel_result_totext(result));
  }

  ns_builtin_init();
  result = dlz_dlopen_init(ns_g_mctx);
  if (result != KEL_R_SUCCESS) {
    ns_main_earlyfatal("dlz_dlopen_init() failed: %s", kel_result_totext(result));
  }

  // Created last, once the managers, the built-in set-up and the dlopen driver are in place.
  ns_server_create(ns_g_mctx, &ns_g_server);
}

// Teardown after the application loop has ended. Destroying the managers first waits for the
// tasks, so none is left running when the server object goes away. The log is shut down last,
// because the steps before it and the "exiting" message may still write to it.
void cleanup() {
  destroy_managers();
  ns_server_destroy(&ns_g_server);
  ns_builtin_deinit();
  dlz_dlopen_clear();
  dns_name_destroy();
  log_main(KEL_LOG_NOTICE, "exiting");
  ns_log_shutdown();
}

}  // namespace

const char *ns_main_programname() { return program_name; }

void ns_main_earlywarning(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vearly(KEL_LOG_WARNING, format, args);
  va_end(args);
}

// Reports through the log or stderr and leaves with status 1. It must not return: callers such as
// parse_int and parse_port go straight on to use the value they have just rejected.
void ns_main_earlyfatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vearly(KEL_LOG_CRITICAL, format, args);
  va_end(args);
  if (ns_g_lctx != nullptr) {
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_MAIN, KEL_LOG_CRITICAL,
                  "exiting (due to early fatal error)");
  }
  exit_now(1);
}

// Replaces the name of the statistics file with a private copy, so the caller keeps ownership of
// its string. Null clears it, which main uses at the end to free the copy. The string comes from
// malloc, not from ns_g_mctx, and so can outlive that context.
void ns_main_setmemstats(const char *name) {
  free(memstats);
  memstats = nullptr;
  if (name != nullptr) {
    memstats = strdup(name);
  }
}

int main(int argc, char *argv[]) {
  if (kel_file_progname(*argv, program_name, sizeof(program_name)) != KEL_R_SUCCESS) {
    ns_main_earlyfatal("program name too long");
  }
  // Being started under this name has the same effect as the -l option.
  if (std::strcmp(program_name, "pebbled") == 0) {
    ns_g_pebbledonly = true;
  }

  // Installed before the first set-up calls, so failures in them and in option parsing already
  // reach these handlers.
  kel_assertion_setcallback(assertion_failed);
  kel_error_setfatal(library_fatal_error);
  kel_error_setunexpected(library_unexpected_error);

  ns_os_init(program_name);

  dns_result_register();
  dst_result_register();
  kelcc_result_register();

  // Comes before the memory context is created, so the debugging bits chosen with -m are already
  // set by then.
  parse_command_line(argc, argv);

  // The configuration file is opened after the change of root, so a name that repeats the root
  // directory is probably a mistake, but just a warning is given. With -t /jail, "/jail/k.conf"
  // warns and "/jailer/k.conf" does not, as the character after the match is an e. That character
  // is read only once the first len characters have matched, so the index stays inside the string.
  if (ns_g_chrootdir != nullptr) {
    std::size_t len = std::strlen(ns_g_chrootdir);
    if (std::strncmp(ns_g_chrootdir, ns_g_conffile, len) == 0 &&
        (ns_g_conffile[len] == '/' || ns_g_conffile[len] == '\\')) {
      ns_main_earlywarning("config filename (-c %s) contains chroot path (-t %s)",
                           ns_g_conffile, ns_g_chrootdir);
    }
  }

  kel_result_t result = kel__mem_create(&ns_g_mctx);
  if (result != KEL_R_SUCCESS) {
    ns_main_earlyfatal("kel_mem_create() failed: %s", kel_result_totext(result));
  }
  kel__mem_setname(ns_g_mctx, "main", nullptr);

  setup();

  // The server task does its start-up work once the loop runs; each
  // reload signal brings us back here to queue the reload.
  do {
    result = kel__app_run();
    if (result == KEL_R_RELOAD) {
      ns_server_reloadwanted(ns_g_server);
    } else if (result != KEL_R_SUCCESS) {
      UNEXPECTED_ERROR("kel_app_run(): %s", kel_result_totext(result));
      // Any other failure is logged and then treated as a normal end, so the loop stops and the
      // teardown below still runs. KEL_R_RELOAD is left as it is and makes the loop go round
      // again.
      result = KEL_R_SUCCESS;
    }
  } while (result != KEL_R_SUCCESS);

  // Set before the teardown, while worker threads still run; being atomic, it can be read by them
  // without a lock.
  ns_g_exiting = true;
  cleanup();

  // Printed after cleanup but before the context is destroyed, so the figures show what is still
  // allocated once the server is gone.
  if (want_stats) {
    kel__mem_stats(ns_g_mctx, stdout);
    std::fflush(stdout);
  }
  // Needs both the switch and a file name. If the file can't be opened the dump is skipped and
  // shutdown continues.
  if (ns_g_memstatistics && memstats != nullptr) {
    FILE *fp = nullptr;
    if (kel_stdio_open(memstats, "w", &fp) == KEL_R_SUCCESS) {
      kel__mem_stats(ns_g_mctx, fp);
      (void)kel_stdio_close(fp);
    }
  }
  kel__mem_destroy(&ns_g_mctx);
  kel__mem_checkdestroyed(stderr);

  ns_main_setmemstats(nullptr);

  kel__app_finish();
  ns_os_closedevnull();
  ns_os_shutdown();
  return 0;
}
