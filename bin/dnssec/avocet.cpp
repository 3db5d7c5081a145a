// avocet: sets, removes and prints the timing metadata of a key pair, makes
// it the successor of another key, and upgrades old private formats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/file.h>
#include <kel/hash.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "keytool.h"

const char *program = "avocet";
// Set by -v. Above 2 the formatted key is printed to standard error, above 10 memory statistics go
// to standard output at the end.
int verbose = 0;

namespace {

// A colon marks a letter that takes an argument. The timing letters are listed here too, although
// read_timing_option picks them up before the switch in read_options.
constexpr const char *options = "A:D:E:fhI:i:K:L:P:p:R:S:uv:";

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "    %s [options] keyfile\n\n", program);
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "General options:\n");
  std::fprintf(stderr, "    -E engine:          specify engine\n");
  std::fprintf(stderr, "    -f:                 force update of old-style keys\n");
  std::fprintf(stderr, "    -K directory:       set key file location\n");
  std::fprintf(stderr, "    -L ttl:             set default key TTL\n");
  std::fprintf(stderr, "    -v level:           set level of verbosity\n");
  std::fprintf(stderr, "    -h:                 help\n");
  std::fprintf(stderr, "Timing options:\n");
  std::fprintf(stderr, "    -P date/[+-]offset/none: set/unset key publication date\n");
  std::fprintf(stderr, "    -A date/[+-]offset/none: set/unset key activation date\n");
  std::fprintf(stderr, "    -R date/[+-]offset/none: set/unset key revocation date\n");
  std::fprintf(stderr, "    -I date/[+-]offset/none: set/unset key inactivation date\n");
  std::fprintf(stderr, "    -D date/[+-]offset/none: set/unset key deletion date\n");
  std::fprintf(stderr, "    -S <key>: make key a successor to an existing key\n");
  std::fprintf(stderr, "    -i <interval>: prepublication interval for successor key "
                       "(default: 30 days)\n");
  std::fprintf(stderr, "Printing options:\n");
  std::fprintf(stderr, "    -p C/P/A/R/I/D/all: print a particular time value or values\n");
  std::fprintf(stderr, "    -u:                 print times in unix epoch format\n");
  std::fprintf(stderr, "Output:\n");
  std::fprintf(stderr, "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n");
  std::exit(255);
}

// Indexed by the same type numbers that go to dst_key_gettime, so the order here must follow the
// DST time types.
const char *const labels[DST_MAX_TIMES + 1] = {"Created",  "Publish",  "Activate",
                                               "Revoke",   "Inactive", "Delete"};

void printtime(const dst_key_t *key, int type, bool epoch) {
  kel_stdtime_t when = 0;
  std::printf("%s: ", labels[type]);
  if (dst_key_gettime(key, type, &when) != KEL_R_SUCCESS) {
    std::printf("UNSET\n");
  } else if (epoch) {
    // Unsigned: a time after January 2038 is not a negative number.
    std::printf("%u\n", static_cast<unsigned int>(when));
  } else {
    std::time_t t = when;
    // ctime ends its text with a newline, so the format adds none. The time is shown in the local
    // time zone.
    std::printf("%s", std::ctime(&t));
  }
}

// -p: "all", or the letters C, P, A, R, I, D and blanks.
void select_prints(const char *text, bool prints[DST_MAX_TIMES + 1]) {
  // Only the word "all" is matched without regard to case; the single letters must be capitals.
  if (strcasecmp(text, "all") == 0) {
    for (int t = 0; t <= DST_MAX_TIMES; t++) prints[t] = true;
    return;
  }
  for (const char *p = text; *p != '\0'; p++) {
    const char *found = std::strchr("CPARID", *p);
    // A blank is not among the letters, so strchr gives null for it as well; this test has to come
    // before the null check or blanks would end in usage.
    if (*p == ' ') continue;
    if (found == nullptr) usage();
    prints[found - "CPARID"] = true;
  }
}

// What the command line asked for. The strings are borrowed from argv, and times is not final
// after parsing: follow_predecessor or apply_prepublication still works on it in main.
struct settings {
  const char *engine = nullptr;
  const char *directory = nullptr;
  const char *predecessor = nullptr;
  bool force = false, epoch = false;
  bool prints[DST_MAX_TIMES + 1] = {};
  // In seconds; -1 means that -i was not given. A successor then gets 2592000 (30 days), any other
  // key 0. An explicit 0 is kept as such.
  std::int64_t interval = -1;
  dns_ttl_t ttl = 0;
  // Needed because "-L none" and "-L 0" both leave ttl at 0, which would otherwise look the same
  // as no -L.
  bool setttl = false;
  keytimes times;
};

void read_options(int argc, char **argv, kel_stdtime_t now, settings *s) {
  // Silences the parser's own messages; letters the switch does not know go to other_option.
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    // Timing options are consumed here, so the switch sees only the remaining letters.
    if (read_timing_option(ch, arg, now, true, &s->times)) continue;
    switch (ch) {
      case 'E':
        s->engine = arg;
        break;
      case 'f':
        s->force = true;
        break;
      case 'i':
        s->interval = strtottl(arg);
        break;
      case 'K':
        s->directory = arg;
        break;
      case 'L':
        s->ttl = std::strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
        s->setttl = true;
        break;
      case 'p':
        select_prints(arg, s->prints);
        break;
      case 'S':
        s->predecessor = arg;
        break;
      case 'u':
        s->epoch = true;
        break;
      case 'v':
        verbose = strtoverbose(arg);
        break;
      default:
        other_option(ch, usage);
    }
  }
}

// What a key and its predecessor must have in common. The name is not owned: it points into main's
// prevname, and so outlives the predecessor key.
struct key_identity {
  dns_name_t *name;
  unsigned int alg, size;
  std::uint32_t flags;
};

// The times the successor of the -S key takes from it.
void follow_predecessor(settings *s, kel_stdtime_t now, kel_mem_t *mctx, dns_name_t *name,
                        key_identity *pred) {
  if (s->interval < 0) s->interval = 2592000;
  // Both dates are computed from the predecessor below, so a date from the command line would be
  // overwritten.
  if (s->times.publish.given()) fatal("-S and -P cannot be used together");
  if (s->times.activate.given()) fatal("-S and -A cannot be used together");

  dst_key_t *prevkey = nullptr;
  kel_result_t result = dst_key_fromnamedfile(s->predecessor, s->directory,
                                              DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &prevkey);
  if (result != KEL_R_SUCCESS)
    fatal("Invalid keyfile %s: %s", s->predecessor, kel_result_totext(result));
  if (!dst_key_isprivate(prevkey) && !dst_key_isexternal(prevkey))
    fatal("%s is not a private key", s->predecessor);
  // Copied out because prevkey, which holds the original name, is freed at the end of this
  // function.
  dns_name_copy(dst_key_name(prevkey), name, nullptr);
  *pred = {name, dst_key_alg(prevkey), dst_key_size(prevkey), dst_key_flags(prevkey)};

  int major = 0, minor = 0;
  dst_key_getprivateformat(prevkey, &major, &minor);
  // Timing metadata is expected from format 1.3 on, the same limit as before_timing in main: 1.2
  // is refused, 1.3 and 1.4 pass, 2.0 is refused.
  if (major != 1 || minor < 3)
    fatal("Predecessor has incompatible format version %d.%d\n\t", major, minor);

  kel_stdtime_t activate = 0, inactive = 0, deletion = 0;
  if (dst_key_gettime(prevkey, DST_TIME_ACTIVATE, &activate) != KEL_R_SUCCESS)
    fatal("Predecessor has no activation date. You must set one before\n\t"
          "generating a successor.");
  if (dst_key_gettime(prevkey, DST_TIME_INACTIVE, &inactive) != KEL_R_SUCCESS)
    fatal("Predecessor has no inactivation date. You must set one before\n\t"
          "generating a successor.");
  // Signed 64-bit, so an interval longer than the time since the epoch goes negative instead of
  // wrapping to a far future date. With inactive at 1800000000 and the default interval, publish
  // is 1797408000.
  std::int64_t publish = static_cast<std::int64_t>(inactive) - s->interval;
  // If now is already 1797500000 in that example, the successor could not be visible for the full
  // 30 days and the run ends. An interval of 0 skips the check, so publication and activation then
  // coincide even in the past.
  if (s->interval != 0 && publish < static_cast<std::int64_t>(now))
    fatal("Predecessor will become inactive before the\n\t"
          "prepublication period ends.  Either change its inactivation date,\n\t"
          "or use the -i option to set a shorter prepublication interval.");
  // Deletion plays no part in the successor's dates, so a missing or early one only earns a
  // warning.
  if (dst_key_gettime(prevkey, DST_TIME_DELETE, &deletion) != KEL_R_SUCCESS)
    std::fprintf(stderr,
                 "%s: warning: Predecessor has no removal date;\n\t"
                 "it will remain in the zone indefinitely after rollover.\n",
                 program);
  else if (deletion < inactive)
    std::fprintf(stderr,
                 "%s: warning: Predecessor is scheduled to be deleted\n\t"
                 "before it is scheduled to be inactive.\n",
                 program);
  // The successor becomes active at the very second its predecessor goes inactive, which leaves no
  // gap and no overlap in signing. main later applies these times to the key like times given as
  // options.
  s->times.activate = {inactive, true, false};
  s->times.publish = {static_cast<kel_stdtime_t>(publish < 0 ? 0 : publish), true, false};
  dst_key_free(&prevkey);
}

// Tells whether deletion would come before inactivation, with newly set times taking precedence
// over those stored in the key. For a key with Inactive 1000 and Delete 2000, setting deletion to
// 900 gives true, as does setting inactivity to 2500. Equal times give false, and so does a time
// found in neither place.
bool earlier_deletion(const dst_key_t *key, const keytimes &t) {
  kel_stdtime_t inactive = 0, deletion = 0;
  bool has_inactive = dst_key_gettime(key, DST_TIME_INACTIVE, &inactive) == KEL_R_SUCCESS;
  bool has_deletion = dst_key_gettime(key, DST_TIME_DELETE, &deletion) == KEL_R_SUCCESS;
  if (t.deletion.set && t.inactive.set) return t.deletion.when < t.inactive.when;
  if (t.deletion.set) return has_inactive && t.deletion.when < inactive;
  if (t.inactive.set) return has_deletion && deletion < t.inactive.when;
  return has_inactive && has_deletion && deletion < inactive;
}

// Three outcomes: a new time, a removed time, or, when neither flag is set, the stored time left
// as it is.
void apply(dst_key_t *key, int type, const keytime &t) {
  if (t.set)
    dst_key_settime(key, type, t.when);
  else if (t.unset)
    dst_key_unsettime(key, type);
}

}  // namespace

// Works on a key held in memory: options and predecessor settle the times, the loaded key is
// checked against them, the changes are applied and printed, and only dst_key_tofile near the end
// writes them out. A fatal before that point leaves the new times unsaved, so checks belong ahead
// of it.
int main(int argc, char **argv) {
  if (argc == 1) usage();

  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("Out of memory");
  dns_result_register();
  kel_stdtime_t now;
  kel_stdtime_get(&now);

  settings s;
  read_options(argc, argv, now, &s);
  kel_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  // Exactly one operand may remain after the options.
  if (argc < kel_commandline_index + 1) fatal("The key file name was not specified");
  if (argc > kel_commandline_index + 1) fatal("Extraneous arguments");
  const char *operand = argv[kel_commandline_index];
  const keytimes &t = s.times;
  // Computed before the two functions below adjust s.times, which t refers to, so it reflects the
  // timing options alone. An -i without -S therefore does not count as a change here.
  bool changed = t.publish.given() || t.activate.given() || t.revoke.given() ||
                 t.inactive.given() || t.deletion.given();

  kel_entropy_t *ectx = nullptr;
  // Entropy comes first because both the hash and the dst library are handed ectx.
  setup_entropy(mctx, nullptr, &ectx);
  if (kel_hash_create(mctx, ectx, 255) != KEL_R_SUCCESS) fatal("Could not initialize hash");
  kel_result_t result = dst_lib_init2(mctx, ectx, s.engine, 5);
  if (result != KEL_R_SUCCESS) fatal("Could not initialize dst: %s", kel_result_totext(result));
  kel_entropy_stopcallbacksources(ectx);

  // Declared at this level so that pred.name stays valid for the comparison after the key is
  // loaded.
  dns_fixedname_t prevname;
  key_identity pred{};
  if (s.predecessor != nullptr) {
    follow_predecessor(&s, now, mctx, dns_fixedname_initname(&prevname), &pred);
    changed = true;
  } else {
    apply_prepublication(&s.times, s.interval < 0 ? 0 : s.interval, now, false);
  }

  char *directory = nullptr;
  const char *filename = operand;
  // With -K the operand is used whole as the file name; otherwise its path is split into directory
  // and name. In either case directory is memory from mctx, released by the one kel_mem_free at
  // the end.
  if (s.directory != nullptr) {
    directory = kel_mem_strdup(mctx, s.directory);
  } else {
    result = kel_file_splitpath(mctx, operand, &directory, &filename);
    if (result != KEL_R_SUCCESS)
      fatal("cannot process filename %s: %s", operand, kel_result_totext(result));
  }

  dst_key_t *key = nullptr;
  result = dst_key_fromnamedfile(filename, directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx,
                                 &key);
  if (result != KEL_R_SUCCESS) fatal("Invalid keyfile %s: %s", filename, kel_result_totext(result));
  if (!dst_key_isprivate(key) && !dst_key_isexternal(key))
    fatal("%s is not a private key", filename);
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(key, keystr, sizeof(keystr));

  // Flags are compared too, so a key-signing key cannot succeed a zone-signing key. Nothing has
  // been changed yet when a mismatch ends the run.
  if (s.predecessor != nullptr) {
    if (!dns_name_equal(pred.name, dst_key_name(key))) fatal("Key name mismatch");
    if (pred.alg != dst_key_alg(key)) fatal("Key algorithm mismatch");
    if (pred.size != dst_key_size(key)) fatal("Key size mismatch");
    if (pred.flags != dst_key_flags(key)) fatal("Key flags mismatch");
  }

  // Runs before the apply calls, while the key still holds its old times and s.times the requested
  // ones.
  if (earlier_deletion(key, s.times))
    std::fprintf(stderr,
                 "%s: warning: Key is scheduled to be deleted before it is\n\t"
                 "scheduled to be inactive.\n",
                 program);

  // Read before set_keyversion can alter the key's version; the upgrade step further down needs
  // the version the key was loaded with.
  int major = 0, minor = 0;
  dst_key_getprivateformat(key, &major, &minor);
  // True for 1.2 and for anything with major 0, false for 1.3 and 2.0.
  bool before_timing = major < 1 || (major == 1 && minor < 3);
  if (s.force)
    set_keyversion(key);
  else
    check_keyversion(key, keystr);
  if (verbose > 2) std::fprintf(stderr, "%s: %s\n", program, keystr);

  std::uint32_t flags = dst_key_flags(key);
  apply(key, DST_TIME_PUBLISH, s.times.publish);
  apply(key, DST_TIME_ACTIVATE, s.times.activate);
  // These cases only warn: a revocation date is metadata, separate from the REVOKE bit in the
  // key's flags, and the request is still applied below.
  if (s.times.revoke.set) {
    if ((flags & DNS_KEYFLAG_REVOKE) != 0)
      std::fprintf(stderr,
                   "%s: warning: Key %s is already revoked; changing the revocation date will "
                   "not affect this.\n",
                   program, keystr);
    if ((flags & DNS_KEYFLAG_KSK) == 0)
      std::fprintf(stderr,
                   "%s: warning: Key %s is not flagged as a KSK, but -R was used.  Revoking a ZSK "
                   "is legal, but undefined.\n",
                   program, keystr);
  } else if (s.times.revoke.unset && (flags & DNS_KEYFLAG_REVOKE) != 0) {
    std::fprintf(stderr,
                 "%s: warning: Key %s is already revoked; removing the revocation date will not "
                 "affect this.\n",
                 program, keystr);
  }
  apply(key, DST_TIME_REVOKE, s.times.revoke);
  apply(key, DST_TIME_INACTIVE, s.times.inactive);
  apply(key, DST_TIME_DELETE, s.times.deletion);

  // An upgraded key from before timing metadata is published and active
  // now, as it was before; a key that already has a plan keeps it (a
  // stand-by key's future Activate is not pulled forward).
  if (s.force && !changed && (before_timing || major != 1 || minor != 3)) {
    // Only receives a value that is then ignored; the calls test whether a time exists. The apply
    // calls have already run, but with changed false no timing option was given, so times found
    // here were stored in the key.
    kel_stdtime_t when;
    if (before_timing && dst_key_gettime(key, DST_TIME_PUBLISH, &when) != KEL_R_SUCCESS)
      dst_key_settime(key, DST_TIME_PUBLISH, now);
    if (before_timing && dst_key_gettime(key, DST_TIME_ACTIVATE, &when) != KEL_R_SUCCESS)
      dst_key_settime(key, DST_TIME_ACTIVATE, now);
    // Makes the key be rewritten even when no time was filled in, as for a 1.4 key under -f. A 1.3
    // key with -f and no other change never gets here and is not rewritten.
    changed = true;
  }
  if (s.setttl) {
    dst_key_setttl(key, s.ttl);
    changed = true;
  }

  // Comes after all changes, so the new values are shown, in type order whatever the order of
  // letters after -p.
  for (int type = 0; type <= DST_MAX_TIMES; type++)
    if (s.prints[type]) printtime(key, type, s.epoch);

  // A run that only prints writes no files and lists no names.
  if (changed) {
    char pubname[1024], privname[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, pubname, sizeof(pubname));
    // Built before the write, so a failure here ends the run with the new values unsaved.
    result = dst_key_buildfilename(key, DST_TYPE_PUBLIC, directory, &b);
    if (result != KEL_R_SUCCESS)
      fatal("Failed to build public key filename: %s", kel_result_totext(result));
    result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory);
    if (result != KEL_R_SUCCESS)
      fatal("Failed to write key %s: %s", keystr, kel_result_totext(result));
    std::printf("%s\n", pubname);
    // The same buffer is pointed at the second array; pubname has already been printed.
    kel_buffer_init(&b, privname, sizeof(privname));
    result = dst_key_buildfilename(key, DST_TYPE_PRIVATE, directory, &b);
    if (result != KEL_R_SUCCESS)
      fatal("Failed to build private key filename: %s", kel_result_totext(result));
    std::printf("%s\n", privname);
  }

  // The key goes before the library that made it, and the directory string goes back before its
  // memory context is destroyed.
  dst_key_free(&key);
  kel_mem_free(mctx, directory);
  dst_lib_destroy();
  kel_hash_destroy();
  cleanup_entropy(&ectx);
  cleanup_logging(&log);
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  kel__mem_destroy(&mctx);
  // The times and file names on standard output are the result of the run, so the exit status is
  // taken from that stream's state.
  return stdout_status();
}
