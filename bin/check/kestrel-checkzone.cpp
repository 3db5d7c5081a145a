// kestrel-checkzone: loads one zone file with the zone checks and says
// "OK" or what is wrong.  Run as kestrel-compilezone it is the zone
// compiler: stricter checks by default, and the zone is written out again
// (text or raw) to the file given with -o.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <kel/commandline.h>
#include <kel/dir.h>
#include <kel/entropy.h>
#include <kel/error.h>
#include <kel/hash.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/result.h>
#include <dns/zone.h>

#include "check-tool.h"

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "kestrel"
#endif

namespace {

// Replaced in main by the name the program was run under, which also selects the mode.
const char *program = "kestrel-checkzone";
enum class Mode { check, compile };
// Set before the options are read, because usage() consults it to show -o as optional or required.
Mode progmode = Mode::check;
// Besides the final "OK" and the progress lines, this also stops the logging context from being
// created.
bool quiet = false;

// Exits with status 1 even when reached through -h.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: %s [-djqvD] [-c class] [-f inputformat] [-F outputformat] "
               "[-t directory] [-w directory] [-k (ignore|warn|fail)] "
               "[-n (ignore|warn|fail)] [-m (ignore|warn|fail)] "
               "[-r (ignore|warn|fail)] "
               "[-i (full|full-sibling|local|local-sibling|none)] "
               "[-M (ignore|warn|fail)] [-S (ignore|warn|fail)] "
               "[-W (ignore|warn)] "
               "%s zonename filename\n",
               program, progmode == Mode::check ? "[-o filename]" : "-o filename");
  std::exit(1);
}

// Works directly on the global zone_options, so options take effect in command-line order on top
// of the defaults set at the start of main.
void setbits(std::uint32_t bits, bool on) {
  if (on)
    zone_options |= bits;
  else
    zone_options &= ~bits;
}

[[noreturn]] void badarg(char letter, const char *arg) {
  std::fprintf(stderr, "invalid argument to -%c: %s\n", letter, arg);
  std::exit(1);
}

// ignore / warn / fail for a pair of bits (warn sets the first, fail both).
void three_way(char letter, const char *arg, std::uint32_t warnbit, std::uint32_t failbit) {
  // Each accepted word writes both bits, so a repeated option fully replaces the earlier one: "-k
  // fail -k warn" leaves the warn bit set and the fail bit clear. The words are case-sensitive
  // here.
  if (std::strcmp(arg, "warn") == 0) {
    setbits(warnbit, true);
    setbits(failbit, false);
  } else if (std::strcmp(arg, "fail") == 0) {
    setbits(warnbit | failbit, true);
  } else if (std::strcmp(arg, "ignore") == 0) {
    setbits(warnbit | failbit, false);
  } else {
    badarg(letter, arg);
  }
}

// fail / warn / ignore for a CNAME target: warn sets the first bit,
// ignore both, fail none.
void cname_way(char letter, const char *arg, std::uint32_t warnbit, std::uint32_t ignorebit) {
  // The polarity differs from three_way: "fail" is the state with both bits clear, and "ignore" is
  // the one with both set.
  if (std::strcmp(arg, "fail") == 0) {
    setbits(warnbit | ignorebit, false);
  } else if (std::strcmp(arg, "warn") == 0) {
    setbits(warnbit, true);
    setbits(ignorebit, false);
  } else if (std::strcmp(arg, "ignore") == 0) {
    setbits(warnbit | ignorebit, true);
  } else {
    badarg(letter, arg);
  }
}

// The base name of argv[0] without a leading "lt-".
const char *progname_of(const char *argv0) {
  // The backslash is tried just when there is no slash. "/x/lt-kestrel-compilezone" becomes
  // "kestrel-compilezone", so a copy with that prefix still selects the compile mode. The result
  // points into argv0.
  const char *p = std::strrchr(argv0, '/');
  if (p == nullptr) p = std::strrchr(argv0, '\\');
  p = p != nullptr ? p + 1 : argv0;
  if (std::strncmp(p, "lt-", 3) == 0) p += 3;
  return p;
}

// Null counts as standard output because dump_zone writes there when it gets no name. The /dev
// names have to be recognised as well, or messages would end up inside the dumped zone.
bool is_stdout_name(const char *file) {
  return file == nullptr || std::strcmp(file, "-") == 0 ||
         std::strcmp(file, "/dev/fd/1") == 0 || std::strcmp(file, "/dev/stdout") == 0;
}

}  // namespace

int main(int argc, char **argv) {
  program = progname_of(argv[0]);
  if (strcasecmp(program, "kestrel-compilezone") == 0 ||
      strcasecmp(program, "kestrel-compilezone.exe") == 0) {
    progmode = Mode::compile;
  } else {
    // The check mode also for names that are neither.
    progmode = Mode::check;
  }
  // Added before the options are parsed, so that an option can still clear any of these bits. From
  // a start value of 0x2b6890, the check mode gives 0xa02b6890 and the compile mode 0xa02b7990.
  if (progmode == Mode::check)
    zone_options |= 0xa0000000u;
  else
    zone_options |= 0xa0003980u;

  const char *classname = "IN";
  const char *inputformatstr = nullptr;
  const char *outputformatstr = nullptr;
  const char *workdir = nullptr;
  const char *outputfile = nullptr;
  const char *sourceserialstr = nullptr;
  const dns_master_style_t *outputstyle = &dns_master_style_full;
  bool dumpzone = false;
  bool have_sourceserial = false;
  std::uint32_t sourceserial = 0;

  kel_commandline_errprint = false;
  int c;
  while ((c = kel_commandline_parse(argc, argv, "c:df:hi:jk:L:m:n:qr:s:t:o:vw:DF:M:S:T:W:")) !=
         -1) {
    const char *arg = kel_commandline_argument;
    switch (c) {
      case 'c':
        classname = arg;
        break;
      case 'd':
        debug++;
        break;
      case 'f':
        inputformatstr = arg;
        break;
      case 'F':
        outputformatstr = arg;
        break;
      case 'h':
        usage();
      case 'i':
        if (std::strcmp(arg, "full") == 0) {
          setbits(DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKSIBLING, true);
          // "full" and "local" set the same option bits; they differ in whether the target
          // callbacks are installed. The "-sibling" forms differ from them by clearing the sibling
          // bit.
          docheckmx = docheckns = dochecksrv = 1;
        } else if (std::strcmp(arg, "full-sibling") == 0) {
          setbits(DNS_ZONEOPT_CHECKINTEGRITY, true);
          setbits(DNS_ZONEOPT_CHECKSIBLING, false);
          docheckmx = docheckns = dochecksrv = 1;
        } else if (std::strcmp(arg, "local") == 0) {
          setbits(DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKSIBLING, true);
          docheckmx = docheckns = dochecksrv = 0;
        } else if (std::strcmp(arg, "local-sibling") == 0) {
          setbits(DNS_ZONEOPT_CHECKINTEGRITY, true);
          setbits(DNS_ZONEOPT_CHECKSIBLING, false);
          docheckmx = docheckns = dochecksrv = 0;
        } else if (std::strcmp(arg, "none") == 0) {
          setbits(DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKSIBLING, false);
          docheckmx = docheckns = dochecksrv = 0;
        } else {
          badarg('i', arg);
        }
        break;
      case 'j':
        nomerge = 0;
        break;
      case 'k':
        three_way('k', arg, DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL);
        break;
      case 'L': {
        // A separate flag, because 0 is a valid serial and could not also mean "not given".
        have_sourceserial = true;
        sourceserialstr = arg;
        char *end = nullptr;
        errno = 0;
        // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is 8.
        unsigned long v = std::strtoul(arg, &end, 0);
        // Rejects text without digits, trailing characters as in "12a", values too large for
        // unsigned long, and, where long has 64 bits, values beyond 32 bits. errno is cleared
        // beforehand because strtoul does not reset it on success.
        if (end == arg || *end != '\0' || errno != 0 || v > 0xffffffffUL) {
          std::fprintf(stderr, "source serial number must be numeric");
          std::exit(1);
        }
        sourceserial = static_cast<std::uint32_t>(v);
        break;
      }
      case 'm':
        three_way('m', arg, DNS_ZONEOPT_CHECKMX, DNS_ZONEOPT_CHECKMXFAIL);
        break;
      case 'M':
        cname_way('M', arg, DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_IGNOREMXCNAME);
        break;
      case 'n':
        if (std::strcmp(arg, "ignore") == 0) {
          // Both bits are written in each branch, so the last -n on the command line decides.
          setbits(DNS_ZONEOPT_CHECKNS | DNS_ZONEOPT_FATALNS, false);
        } else if (std::strcmp(arg, "warn") == 0) {
          setbits(DNS_ZONEOPT_CHECKNS, true);
          setbits(DNS_ZONEOPT_FATALNS, false);
        } else if (std::strcmp(arg, "fail") == 0) {
          setbits(DNS_ZONEOPT_CHECKNS | DNS_ZONEOPT_FATALNS, true);
        } else {
          badarg('n', arg);
        }
        break;
      case 'o':
        outputfile = arg;
        // Naming an output file is enough to request the dump; -D is needed just to dump without
        // one.
        dumpzone = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'r':
        three_way('r', arg, DNS_ZONEOPT_CHECKDUPRR, DNS_ZONEOPT_CHECKDUPRRFAIL);
        break;
      case 's':
        if (std::strcmp(arg, "full") == 0) {
          outputstyle = &dns_master_style_full;
        } else if (std::strcmp(arg, "relative") == 0) {
          outputstyle = &dns_master_style_default;
        } else {
          std::fprintf(stderr, "unknown or unsupported style: %s\n", arg);
          std::exit(1);
        }
        break;
      case 'S':
        cname_way('S', arg, DNS_ZONEOPT_WARNSRVCNAME, DNS_ZONEOPT_IGNORESRVCNAME);
        break;
      case 't': {
        // Happens during parsing, while -w is merely stored. The working directory is therefore
        // resolved inside the new root whatever the order of the two options.
        kel_result_t result = kel_dir_chroot(arg);
        if (result != KEL_R_SUCCESS) {
          std::fprintf(stderr, "kel_dir_chroot: %s: %s\n", arg, kel_result_totext(result));
          std::exit(1);
        }
        break;
      }
      case 'T':
        if (std::strcmp(arg, "warn") == 0)
          setbits(DNS_ZONEOPT_CHECKSPF, true);
        else if (std::strcmp(arg, "ignore") == 0)
          setbits(DNS_ZONEOPT_CHECKSPF, false);
        else
          badarg('T', arg);
        break;
      case 'v':
        std::printf("%s\n", KESTREL_VERSION);
        std::exit(0);
      case 'w':
        workdir = arg;
        break;
      case 'D':
        // Leaves outputfile null unless -o is given too, which sends the zone to standard output.
        dumpzone = true;
        break;
      case 'W':
        // Any other value leaves the wildcard check as it was.
        if (std::strcmp(arg, "warn") == 0)
          setbits(DNS_ZONEOPT_CHECKWILDCARD, true);
        else if (std::strcmp(arg, "ignore") == 0)
          setbits(DNS_ZONEOPT_CHECKWILDCARD, false);
        break;
      case '?':
        // A plain -? prints the usage without the complaint about an invalid argument.
        if (kel_commandline_option != '?')
          std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
        usage();
      default:
        std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
        std::exit(1);
    }
  }
  (void)sourceserialstr;

  // Done before loading and dumping, so relative input and output file names are both resolved
  // from this directory.
  if (workdir != nullptr) {
    kel_result_t result = kel_dir_chdir(workdir);
    if (result != KEL_R_SUCCESS) {
      std::fprintf(stderr, "kel_dir_chdir: %s: %s\n", workdir, kel_result_totext(result));
      std::exit(1);
    }
  }

  dns_masterformat_t inputformat = dns_masterformat_text;
  if (inputformatstr != nullptr) {
    if (strcasecmp(inputformatstr, "text") == 0) {
      inputformat = dns_masterformat_text;
    } else if (strcasecmp(inputformatstr, "raw") == 0) {
      inputformat = dns_masterformat_raw;
    } else if (strncasecmp(inputformatstr, "raw=", 4) == 0) {
      // The text after "raw=" is not examined for input, so "raw=7" is accepted with the warning.
      inputformat = dns_masterformat_raw;
      std::fprintf(stderr, "WARNING: input format raw, version ignored\n");
    } else {
      std::fprintf(stderr, "unknown file format: %s\n", inputformatstr);
      std::exit(1);
    }
  }
  dns_masterformat_t outputformat = dns_masterformat_text;
  // Used for a plain "raw" too; "raw=0" is the way to get the other version.
  std::uint32_t rawversion = 1;
  if (outputformatstr != nullptr) {
    if (strcasecmp(outputformatstr, "text") == 0) {
      outputformat = dns_masterformat_text;
    } else if (strcasecmp(outputformatstr, "raw") == 0) {
      outputformat = dns_masterformat_raw;
    } else if (strncasecmp(outputformatstr, "raw=", 4) == 0) {
      outputformat = dns_masterformat_raw;
      // Skips the four characters of "raw=", so "raw=0" leaves "0". A bare "raw=" leaves an empty
      // string, which matches neither version and is refused.
      const char *v = outputformatstr + 4;
      if (std::strcmp(v, "0") == 0)
        rawversion = 0;
      else if (std::strcmp(v, "1") == 0)
        rawversion = 1;
      else {
        std::fprintf(stderr, "unknown raw format version\n");
        std::exit(1);
      }
    } else {
      std::fprintf(stderr, "unknown file format: %s\n", outputformatstr);
      std::exit(1);
    }
  }

  bool progress = !quiet;
  // Compiling implies dumping, and the output has to be named; "-o -" satisfies this and still
  // writes to standard output.
  if (progmode == Mode::compile) {
    dumpzone = true;
    if (outputfile == nullptr) {
      std::fprintf(stderr, "output file required, but not specified\n");
      usage();
    }
  }
  // When the zone goes to standard output, messages go to standard error
  // and the dump's progress lines are left out.
  FILE *errout = stdout;
  // dumpzone is tested first because a null outputfile is normal in a plain check, where messages
  // should stay on standard output.
  if (dumpzone && is_stdout_name(outputfile)) {
    errout = stderr;
    progress = false;
  }

  // Exactly the zone name and the file name must remain after the options: with argc 5 and index
  // 3, two are left.
  if (argc - kel_commandline_index != 2) usage();

  kel_mem_t *mctx = nullptr;
  RUNTIME_CHECK(kel_mem_create(&mctx) == KEL_R_SUCCESS);
  kel_log_t *lctx = nullptr;
  // Comes after errout is settled, because the logging channel is given its stream here. With -q,
  // lctx stays null and the cleanup skips it.
  if (!quiet) RUNTIME_CHECK(setup_logging(mctx, errout, &lctx) == KEL_R_SUCCESS);
  kel_entropy_t *ectx = nullptr;
  RUNTIME_CHECK(kel_entropy_create(mctx, &ectx) == KEL_R_SUCCESS);
  RUNTIME_CHECK(kel_hash_create(mctx, ectx, 255) == KEL_R_SUCCESS);
  dns_result_register();

  const char *origin = argv[kel_commandline_index];
  const char *filename = argv[kel_commandline_index + 1];
  // Has to start as null: load_zone hands the loaded zone over through it, and the cleanup uses it
  // to tell whether there is a zone to detach.
  dns_zone_t *zone = nullptr;
  kel_result_t result = load_zone(mctx, origin, filename, inputformat, classname, &zone);

  if (result == KEL_R_SUCCESS && have_sourceserial) {
    dns_masterrawheader_t header;
    // Fills in the header before the two fields are set, so the remaining ones are not left
    // indeterminate. The flag marks the serial as present, and the header has to be attached
    // before dump_zone runs.
    dns_master_initrawheader(&header);
    header.flags = DNS_MASTERRAW_SOURCESERIALSET;
    header.sourceserial = sourceserial;
    dns_zone_setrawdata(zone, &header);
  }

  if (result == KEL_R_SUCCESS && dumpzone) {
    // progress is cleared above when the dump goes to standard output, which includes a null
    // outputfile, so the name printed here is not null.
    if (progress) {
      std::fprintf(errout, "dump zone to %s...", outputfile);
      // The line has no newline yet; flushing shows it before a dump that may take a while.
      std::fflush(errout);
    }
    // Overwrites the load result, so a failed dump suppresses the "OK" and makes the exit status
    // 1.
    result = dump_zone(origin, zone, outputfile, outputformat, outputstyle, rawversion);
    if (progress) std::fprintf(errout, result == KEL_R_SUCCESS ? "done\n" : "failed\n");
  }

  if (!quiet && result == KEL_R_SUCCESS) std::fprintf(errout, "OK\n");
  // The report and the messages go to standard output unless the zone
  // does: a script must not take a lost report for a checked zone.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "%s: write error\n", program);
    // Replaces success alone, so an earlier load or dump error is kept.
    if (result == KEL_R_SUCCESS) result = KEL_R_IOERROR;
  }

  // The zone was made from mctx, so it has to be released before the memory context is destroyed.
  if (zone != nullptr) dns_zone_detach(&zone);
  if (lctx != nullptr) {
    // setup_logging made this context the DNS library's own, so the library is detached from it
    // before it is destroyed.
    dns_log_setcontext(nullptr);
    kel_log_destroy(&lctx);
  }
  kel_hash_destroy();
  kel_entropy_detach(&ectx);
  kel_mem_destroy(&mctx);
  // Any result other than success becomes 1, so scripts see a load, dump or write failure the same
  // way.
  return result == KEL_R_SUCCESS ? 0 : 1;
}
