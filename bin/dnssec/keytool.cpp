// Command-line readers the key tools share.
#include "keytool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include <kel/commandline.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>

#include "dnssectool.h"

// Turns the key tools' option text into values, gathers a new key's options in newkey_options and
// writes the resulting times into the key. read_newkey_option tries the timing letters first,
// through read_timing_option and read_keytime, and then its own switch; false hands the letter
// back to the caller, and other_option ends the process for letters nobody took. Bad values as a
// rule end in fatal, so no error code travels up, though strtobounded answers -1.
// apply_prepublication changes the keytimes that set_newkey_times stores, so it has to come first.
void other_option(int letter, void (*usage)()) {
  switch (letter) {
    case 'F':
    case '?':
      if (kel_commandline_option != '?')
        std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
      [[fallthrough]];
    case 'h':
      usage();
      std::exit(255);  // usage does not return; this only says so
    default:
      std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
      std::exit(1);
  }
}

int strtoverbose(const char *text) {
  char *end = nullptr;
  // strtol reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first.
  errno = 0;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  long value = std::strtol(text, &end, 0);
  // Empty text also leaves *end at the terminator and would pass as 0, hence the test of *text.
  // The range test matters where long is wider than int: it keeps the cast below lossless.
  if (*text == '\0' || *end != '\0' || errno != 0 || value < -2147483647L - 1 ||
      value > 2147483647L)
    fatal("-v must be followed by a number");
  return static_cast<int>(value);
}

void set_memdebugging(int argc, char **argv, const char *options) {
  static const struct {
    const char *word;
    unsigned int flag;
  } words[] = {{"usage", KEL_MEM_DEBUGUSAGE},
               {"trace", KEL_MEM_DEBUGTRACE},
               {"record", KEL_MEM_DEBUGRECORD},
               {"size", KEL_MEM_DEBUGSIZE},
               {"mctx", KEL_MEM_DEBUGCTX}};
  bool errprint = kel_commandline_errprint;
  // Errors stay quiet in this pass, because the tool's own pass over the same arguments would
  // report them a second time.
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    if (ch != 'm') continue;
    // Flags are ORed in, so several -m options add up; a word not in the table changes nothing and
    // gives no message.
    for (const auto &w : words)
      if (strcasecmp(kel_commandline_argument, w.word) == 0) kel_mem_debugging |= w.flag;
  }
  kel_commandline_errprint = errprint;
  // The parser remembers its place in argv, so without the reset the next pass would start at the
  // end and see no options.
  kel_commandline_reset = true;
}

// Since -1 means failure, low should be 0 or more, or a valid result could not be told from an
// error.
long strtobounded(const char *text, long low, long high) {
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < low || value > high) return -1;
  return value;
}

void refuse_rsa(const char *algname) {
  // The whole name is compared, so "rsa" is refused while "RSASHA256" passes.
  if (strcasecmp(algname, "RSA") != 0) return;
  std::fprintf(stderr,
               "The use of RSA (RSAMD5) is not recommended.\n"
               "If you still wish to use RSA (RSAMD5) please specify \"-a RSAMD5\"\n");
  std::exit(1);
}

bool nsec3_capable(unsigned int alg) {
  switch (alg) {
    case DST_ALG_NSEC3DSA:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
    case DST_ALG_RSASHA512:
    case DST_ALG_ECCGOST:
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384:
      return true;
    default:
      return false;
  }
}

std::uint32_t keyflag_option(const char *text) {
  // The first letter alone decides, so "KSK" and "k" mean the same; empty text reaches the default
  // and is fatal.
  switch (text[0]) {
    case 'K':
    case 'k':
      return DNS_KEYFLAG_KSK;
    case 'R':
    case 'r':
      return DNS_KEYFLAG_REVOKE;
    default:
      fatal("unknown flag '%s'", text);
  }
}

std::uint32_t keytype_flags(const char *type) {
  // The two bits forbid a use of the key, which is why AUTHCONF, allowing both, is 0 and
  // NOAUTHCONF sets both.
  if (strcasecmp(type, "NOAUTH") == 0) return DNS_KEYTYPE_NOAUTH;
  if (strcasecmp(type, "NOCONF") == 0) return DNS_KEYTYPE_NOCONF;
  if (strcasecmp(type, "NOAUTHCONF") == 0) return DNS_KEYTYPE_NOAUTH | DNS_KEYTYPE_NOCONF;
  if (strcasecmp(type, "AUTHCONF") == 0) return 0;
  fatal("invalid type %s", type);
}

std::uint32_t nametype_flags(const char *nametype, bool keytype) {
  // Handled before the comparisons because strcasecmp must not be given a null pointer.
  if (nametype == nullptr) {
    if (keytype) fatal("no nametype specified");
    return DNS_KEYOWNER_ZONE;
  }
  if (strcasecmp(nametype, "zone") == 0) return DNS_KEYOWNER_ZONE;
  if (keytype) {
    if (strcasecmp(nametype, "host") == 0 || strcasecmp(nametype, "entity") == 0)
      return DNS_KEYOWNER_ENTITY;
    if (strcasecmp(nametype, "user") == 0) return 0;
    fatal("invalid KEY nametype %s", nametype);
  }
  if (strcasecmp(nametype, "other") == 0) return 0;
  fatal("invalid DNSKEY nametype %s", nametype);
}

void read_keytime(char letter, const char *text, std::int64_t now, bool allow_none,
                  keytime *time) {
  // given() is also true after "none", so "-P none" followed by another -P is refused too.
  if (time->given()) fatal("-%c specified more than once", letter);
  if (allow_none && strcasecmp(text, "none") == 0) {
    time->unset = true;
    return;
  }
  time->when = strtotime(text, now, now);
  // With 0 filed under unset, set implies a nonzero time, and set and unset are not both true.
  if (time->when == 0)
    time->unset = true;
  else
    time->set = true;
}

bool read_timing_option(int letter, const char *text, std::int64_t now, bool allow_none,
                        keytimes *times) {
  keytime *time = letter == 'P'   ? &times->publish
                  : letter == 'A' ? &times->activate
                  : letter == 'R' ? &times->revoke
                  : letter == 'I' ? &times->inactive
                  : letter == 'D' ? &times->deletion
                                  : nullptr;
  // Nothing has been changed at this point, so the caller is free to try the letter elsewhere.
  if (time == nullptr) return false;
  read_keytime(static_cast<char>(letter), text, now, allow_none, time);
  return true;
}

bool read_newkey_option(int letter, const char *arg, std::int64_t now, newkey_options *o) {
  if (read_timing_option(letter, arg, now, true, &o->times)) return true;
  switch (letter) {
    case '3':
      o->nsec3 = true;
      return true;
    case 'a':
      o->algname = arg;
      return true;
    case 'C':
      o->oldstyle = true;
      return true;
    case 'c':
      o->classname = arg;
      return true;
    case 'E':
      o->engine = arg;
      return true;
    case 'f':
      // keyflag_option returns one of two flags or ends the process, so the else branch can only
      // be the revoke flag. Separate fields let two -f options set both.
      if (keyflag_option(arg) == DNS_KEYFLAG_KSK)
        o->kskflag = DNS_KEYFLAG_KSK;
      else
        o->revflag = DNS_KEYFLAG_REVOKE;
      return true;
    case 'G':
      o->genonly = true;
      return true;
    case 'K': {
      o->directory = arg;
      kel_result_t result = try_dir(arg);
      if (result != KEL_R_SUCCESS)
        fatal("cannot open directory %s: %s", arg, kel_result_totext(result));
      return true;
    }
    case 'L':
      // setttl tells an explicit TTL of 0, as from "none", from the default 0 of an option not
      // given.
      o->ttl = std::strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
      o->setttl = true;
      return true;
    case 'n':
      o->nametype = arg;
      return true;
    case 'p': {
      // -1 lies outside [0, 255], so a negative result can only mean bad text: "255" is accepted,
      // "256" is not.
      long v = strtobounded(arg, 0, 255);
      if (v < 0) fatal("-p must be followed by a number [0..255]");
      o->protocol = static_cast<int>(v);
      return true;
    }
    case 't':
      o->type = arg;
      return true;
    case 'v':
      verbose = strtoverbose(arg);
      return true;
    default:
      return false;
  }
}

void set_newkey_times(dst_key_t *key, const newkey_timing &timing) {
  const keytimes &t = timing.times;
  if (timing.oldstyle) {
    // given() instead of set makes even "-P none" clash with -C.
    if (t.publish.given() || t.activate.given() || t.revoke.given() || t.inactive.given() ||
        t.deletion.given() || timing.genonly)
      fatal("cannot use -C together with -P, -A, -R, -I, -D, or -G options");
    // v1.2 has no timing metadata.
    dst_key_setprivateformat(key, 1, 2);
    return;
  }
  dst_key_settime(key, DST_TIME_CREATED, timing.now);
  // Only real times clash with -G; "-P none" asks for the same absence and is let through.
  if (timing.genonly && (t.publish.set || t.activate.set))
    fatal("cannot use -G together with -P or -A options");
  if (t.publish.set)
    dst_key_settime(key, DST_TIME_PUBLISH, t.publish.when);
  else if (t.activate.set)
    dst_key_settime(key, DST_TIME_PUBLISH, t.activate.when);
  else if (!timing.genonly && !t.publish.unset)
    dst_key_settime(key, DST_TIME_PUBLISH, timing.now);
  if (t.activate.set)
    dst_key_settime(key, DST_TIME_ACTIVATE, t.activate.when);
  else if (!timing.genonly && !t.activate.unset)
    dst_key_settime(key, DST_TIME_ACTIVATE, timing.now);
  if (t.revoke.set) {
    // Only a warning: the revoke time is stored either way.
    if (!timing.ksk)
      std::fprintf(stderr,
                   "%s: warning: Key is not flagged as a KSK, but -R was used. Revoking a ZSK is "
                   "legal, but undefined.\n",
                   program);
    dst_key_settime(key, DST_TIME_REVOKE, t.revoke.when);
  }
  if (t.inactive.set) dst_key_settime(key, DST_TIME_INACTIVE, t.inactive.when);
  if (t.deletion.set) {
    if (timing.warn_early_delete && t.inactive.set && t.deletion.when < t.inactive.when)
      std::fprintf(stderr,
                   "%s: warning: Key is scheduled to be deleted before it is scheduled to be "
                   "made inactive.\n",
                   program);
    dst_key_settime(key, DST_TIME_DELETE, t.deletion.when);
  }
}

void apply_prepublication(keytimes *times, std::int64_t interval, kel_stdtime_t now,
                          bool neither_from_now) {
  if (interval <= 0) return;
  keytime &pub = times->publish, &act = times->activate;
  std::int64_t p = pub.when, a = act.when;
  if (pub.set && act.set) {
    // With an interval of 100, a publication at 1000 and an activation at 1050, 950 < 1000 is
    // fatal; an activation at 1100 is just far enough.
    if (a - interval < p)
      fatal("Activation and publication dates are closer together than the\n\t"
            "prepublication interval.");
  } else if (pub.set) {
    // The check against now below then amounts to p < now, so a publication date in the past is
    // refused.
    a = p + interval;
  } else if (act.set) {
    p = a - interval;
  } else if (neither_from_now) {
    p = now;
    a = static_cast<std::int64_t>(now) + interval;
  } else {
    return;  // nothing to keep apart
  }
  // Counted in 64 bits: an activation less than the interval after the
  // epoch is as much too soon as any other.
  if (a - interval < static_cast<std::int64_t>(now))
    fatal("Time until activation is shorter than the\n\tprepublication interval.");
  // Has to precede the casts, which would wrap a larger value to an early date. p needs no such
  // test: here it is at least now and no later than a.
  if (a > 0xffffffffLL) fatal("activation time is out of range");
  if (!pub.set) pub = {static_cast<kel_stdtime_t>(p), true, false};
  if (!act.set) act = {static_cast<kel_stdtime_t>(a), true, false};
}
