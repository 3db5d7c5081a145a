// heron: signs a DNS zone.  It loads the zone, gathers its keys, builds
// the NSEC or NSEC3 chain, signs every authoritative RRset on a pool of
// worker tasks, verifies the result and writes the signed zone and the
// zone's DS set file.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kel/app.h>
#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/hash.h>
#include <kel/hex.h>
#include <kel/mem.h>
#include <kel/os.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/stdtime.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/time.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/result.h>

#include <dst/dst.h>

#include "dnssectool.h"
#include "heron/heron.h"
#include "keytool.h"
#include "verify.h"

// Drives a signing run from the command line to the finished file. main stores the options in the
// variables of the heron namespace, which the functions it calls then share, and works in a fixed
// order: load the zone, settle the keys, build the chain, sign, verify and close the output. The
// apex is signed before any worker starts, and the workers run inside kel__app_run. Verification
// comes before close_output, so a zone that is refused does not get that far.
const char *program = "heron";
int verbose = 0;

using namespace heron;

namespace {

// Parsed twice, first by set_memdebugging and then by the loop in main, so a letter that takes an
// argument needs its colon here for both passes to stay in step.
constexpr const char *options =
    "3:AaCc:Dd:E:e:f:FghH:i:I:j:K:k:L:l:m:n:N:o:O:PpQRr:s:ST:tuUv:X:xzZ:";

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "\t%s [options] zonefile [keys]\n", program);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "Options: (default value in parenthesis) \n");
  std::fprintf(stderr, "\t-S:\tsmart signing: automatically finds key files\n"
                       "\t\tfor the zone and determines how they are to be used\n");
  std::fprintf(stderr, "\t-K directory:\n");
  std::fprintf(stderr, "\t\tdirectory to find key files (.)\n");
  std::fprintf(stderr, "\t-d directory:\n");
  std::fprintf(stderr, "\t\tdirectory to find dsset-* files (.)\n");
  std::fprintf(stderr, "\t-g:\t");
  std::fprintf(stderr, "update DS records based on child zones' dsset-* files\n");
  std::fprintf(stderr, "\t-s [YYYYMMDDHHMMSS|+offset]:\n");
  std::fprintf(stderr, "\t\tRRSIG start time - absolute|offset (now - 1 hour)\n");
  std::fprintf(stderr, "\t-e [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
  std::fprintf(stderr, "\t\tRRSIG end time - absolute|from start|from now (now + 30 days)\n");
  std::fprintf(stderr, "\t-X [YYYYMMDDHHMMSS|+offset|\"now\"+offset]:\n");
  std::fprintf(stderr, "\t\tDNSKEY RRSIG end - absolute|from start|from now (matches -e)\n");
  std::fprintf(stderr, "\t-i interval:\n");
  std::fprintf(stderr, "\t\tcycle interval - resign if < interval from end ( (end-start)/4 )\n");
  std::fprintf(stderr, "\t-j jitter:\n");
  std::fprintf(stderr, "\t\trandomize signature end time up to jitter seconds\n");
  std::fprintf(stderr, "\t-v debuglevel (0)\n");
  std::fprintf(stderr, "\t-o origin:\n");
  std::fprintf(stderr, "\t\tzone origin (name of zonefile)\n");
  std::fprintf(stderr, "\t-f outfile:\n");
  std::fprintf(stderr, "\t\tfile the signed zone is written in (zonefile + .signed)\n");
  std::fprintf(stderr, "\t-I format:\n");
  std::fprintf(stderr, "\t\tfile format of input zonefile (text)\n");
  std::fprintf(stderr, "\t-O format:\n");
  std::fprintf(stderr, "\t\tfile format of signed zone file (text)\n");
  std::fprintf(stderr, "\t-N format:\n");
  std::fprintf(stderr, "\t\tsoa serial format of signed zone file (keep)\n");
  std::fprintf(stderr, "\t-D:\n");
  std::fprintf(stderr, "\t\toutput only DNSSEC-related records\n");
  std::fprintf(stderr, "\t-r randomdev:\n");
  std::fprintf(stderr, "\t\ta file containing random data\n");
  std::fprintf(stderr, "\t-a:\t");
  std::fprintf(stderr, "verify generated signatures\n");
  std::fprintf(stderr, "\t-c class (IN)\n");
  std::fprintf(stderr, "\t-E engine:\n");
  std::fprintf(stderr, "\t\tname of an OpenSSL engine to use\n");
  std::fprintf(stderr, "\t-p:\t");
  std::fprintf(stderr, "use pseudorandom data (faster but less secure)\n");
  std::fprintf(stderr, "\t-P:\t");
  std::fprintf(stderr, "disable post-sign verification\n");
  std::fprintf(stderr, "\t-Q:\t");
  std::fprintf(stderr, "remove signatures from keys that are no longer active\n");
  std::fprintf(stderr, "\t-R:\t");
  std::fprintf(stderr, "remove signatures from keys that no longer exist\n");
  std::fprintf(stderr, "\t-T TTL:\tTTL for newly added DNSKEYs\n");
  std::fprintf(stderr, "\t-t:\t");
  std::fprintf(stderr, "print statistics\n");
  std::fprintf(stderr, "\t-u:\t");
  std::fprintf(stderr, "update or replace an existing NSEC/NSEC3 chain\n");
  std::fprintf(stderr, "\t-x:\tsign DNSKEY record with KSKs only, not ZSKs\n");
  std::fprintf(stderr, "\t-z:\tsign all records with KSKs\n");
  std::fprintf(stderr, "\t-C:\tgenerate a keyset file, for compatibility\n"
                       "\t\twith older versions of heron -g\n");
  std::fprintf(stderr, "\t-n ncpus (number of cpus present)\n");
  std::fprintf(stderr, "\t-k key_signing_key\n");
  std::fprintf(stderr, "\t-l lookasidezone\n");
  std::fprintf(stderr, "\t-3 NSEC3 salt\n");
  std::fprintf(stderr, "\t-H NSEC3 iterations (10)\n");
  std::fprintf(stderr, "\t-A NSEC3 optout\n");
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Signing Keys: ");
  std::fprintf(stderr, "(default: all zone keys that have private keys)\n");
  std::fprintf(stderr, "\tkeyfile (Kname+alg+tag)\n");
  std::exit(0);
}

// A number in any base notation, the whole text; fatal with `message`
// otherwise, when negative and `positive`, or when it is beyond `bound`
// either way: by default the 32-bit setting it goes to (a jitter of
// 2^32 + 100 is not 100).
long number(const char *text, const char *message, bool positive = true,
            long bound = INT32_MAX) {
  char *end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  long value = std::strtol(text, &end, 0);
  // "12h" fails because parsing stops at the h, and an empty text fails on its first test. The
  // lower limit is -bound - 1, which for the default is -2147483648; written this way it does not
  // overflow when bound is LONG_MAX.
  if (*text == '\0' || *end != '\0' || errno != 0 || (positive && value < 0) ||
      value > bound || value < -bound - 1)
    fatal("%s", message);
  return value;
}

// Gives 1 for text and 2 for raw. rawversionp is written only for an output format of "raw=N"; the
// input branch always returns or dies before that, so its caller may pass null.
unsigned int format_of(const char *text, bool input, unsigned int *rawversionp) {
  if (strcasecmp(text, "text") == 0) return 1;
  if (input) {
    if (strcasecmp(text, "raw") == 0) return 2;
    if (strncasecmp(text, "raw=", 4) == 0) {
      std::fprintf(stderr, "WARNING: input format version ignored\n");
      return 2;
    }
    fatal("unknown file format: %s", text);
  }
  if (strcasecmp(text, "full") == 0) {
    // "full" is still text, so the difference is made through the shared output style, replacing
    // the default that main set.
    masterstyle = &dns_master_style_full;
    return 1;
  }
  if (strcasecmp(text, "raw") == 0) return 2;
  if (strncasecmp(text, "raw=", 4) == 0) {
    char *end = nullptr;
    const char *digits = text + 4;
    unsigned long v = std::strtoul(digits, &end, 10);
    // "raw=0" and "raw=1" pass. "raw=", "raw=1x" and "raw=2" do not, nor does a number too long
    // for the type, which strtoul turns into its largest value.
    if (*digits == '\0' || *end != '\0' || v > 1) {
      std::fprintf(stderr, "unknown raw format version\n");
      std::exit(1);
    }
    *rawversionp = static_cast<unsigned int>(v);
    return 2;
  }
  fatal("unknown file format: %s\n", text);
}

}  // namespace

int main(int argc, char **argv) {
  // -m takes effect before the memory context exists.
  set_memdebugging(argc, argv, options);
  // The default, set before the options are read; "-O full", or standard output without -O,
  // replaces it later.
  masterstyle = &dns_master_style_explicitttl;
  check_result(kel__app_start(), "kel_app_start");
  if (kel__mem_create(&heron::mctx) != KEL_R_SUCCESS) fatal("out of memory");
  dns_result_register();
  kel_commandline_errprint = false;

  // These texts are kept as given and interpreted after the loop, so the order of options does not
  // matter: -e may come before the -s it is counted from.
  const char *startstr = nullptr, *endstr = nullptr, *dnskey_endstr = nullptr;
  const char *classname = nullptr, *engine = nullptr, *inputformatstr = nullptr;
  const char *outputformatstr = nullptr, *serialformatstr = nullptr, *origin = nullptr;
  const char *output = nullptr;
  // Holds pointers into the command line, not copies. The -k case refuses a ninth entry before it
  // would be stored.
  char *dskeyfile[8];
  int ndskeys = 0;
  bool set_salt = false, set_optout = false, set_iter = false, pseudorandom = false;
  bool make_keyset = false, nonsecify = false;
  unsigned int serialformat = 0;

  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    switch (ch) {
      case '3':
        set_salt = true;
        nsec_datatype = dns_rdatatype_nsec3;
        // "-" asks for NSEC3 without giving a salt, so salt_length is left alone. Otherwise two
        // hex digits make one byte: "aabb" gives a length of 2, and the buffer's size limits what
        // is accepted.
        if (std::strcmp(arg, "-") != 0) {
          kel_buffer_t b;
          kel_buffer_init(&b, saltbuf, sizeof(saltbuf));
          check_result(kel_hex_decodestring(arg, &b), "kel_hex_decodestring(salt)");
          salt_length = kel_buffer_usedlength(&b);
        }
        break;
      case 'A':
        set_optout = true;
        // Flips the lowest bit, so a second -A undoes the first, while set_optout stays true and
        // still counts as a given parameter below.
        nsec3flags ^= 1;
        break;
      case 'a': tryverify = true; break;
      case 'C': make_keyset = true; break;
      case 'c': classname = arg; break;
      case 'D': output_dnssec_only = true; break;
      case 'd':
        dsdir = arg;
        if (*dsdir == '\0') fatal("DS directory must be non-empty string");
        // Tried at once, so a wrong directory stops the run before the zone is loaded.
        if (kel_result_t r = try_dir(dsdir); r != KEL_R_SUCCESS) {
          fatal("cannot open directory %s: %s", dsdir, kel_result_totext(r));
        }
        break;
      case 'E': engine = arg; break;
      case 'e': endstr = arg; break;
      case 'f':
        output = arg;
        if (std::strcmp(output, "-") == 0) output_stdout = true;
        break;
      case 'g': generateds = true; break;
      case 'H': {
        set_iter = true;
        // The wide bound lets a large number through to the next test, so 70000 and far larger
        // values get the "too big" message instead of being called not numeric. The highest value
        // accepted is 65535.
        const long iterations = number(arg, "iterations must be numeric", true, LONG_MAX);
        if (iterations > 0xffff) fatal("iterations too big");
        nsec3iter = static_cast<unsigned int>(iterations);
        break;
      }
      case 'I': inputformatstr = arg; break;
      case 'i': cycle = static_cast<std::int32_t>(number(arg, "cycle period must be numeric and positive")); break;
      case 'j': jitter = static_cast<std::int32_t>(number(arg, "jitter must be numeric and positive")); break;
      case 'K': directory = arg; break;
      case 'k':
        if (ndskeys == 8) fatal("too many key-signing keys specified");
        dskeyfile[ndskeys++] = const_cast<char *>(arg);
        break;
      case 'L': {
        // A serial is 32 bits: a larger or negative number is no serial
        // (it would be cut to another one).
        char *end = nullptr;
        errno = 0;
        // Read as 64 bits so that the whole range up to 4294967295 can be told apart from what
        // lies beyond it. The stored cast is used only if the test below passes; 4294967296 would
        // otherwise have become 0.
        const long long value = std::strtoll(arg, &end, 0);
        serialnum = static_cast<std::uint32_t>(value);
        if (*arg == '\0' || *end != '\0' || errno != 0 || value < 0 || value > 0xffffffffLL) {
          std::fprintf(stderr, "source serial number must be numeric\n");
          std::exit(1);
        }
        snset = true;
        break;
      }
      case 'l': {
        // dlv points into dlv_fixed, and being non-null is also the signal to write the dlvset
        // file later. The name is completed with the root, so a final dot may be left out.
        dlv = dns_fixedname_initname(&dlv_fixed);
        check_result(dns_name_fromstring2(dlv, arg, dns_rootname, 0, nullptr),
                     "dns_name_fromtext(dlv)");
        break;
      }
      case 'm': break;  // the first pass read it
      case 'N': serialformatstr = arg; break;
      case 'n': ntasks = static_cast<unsigned int>(number(arg, "number of cpus must be numeric")); break;
      case 'O': outputformatstr = arg; break;
      case 'o': origin = arg; break;
      case 'P': disable_zone_check = true; break;
      case 'p': pseudorandom = true; break;
      case 'Q': remove_inactkeysigs = true; break;
      case 'R': remove_orphansigs = true; break;
      // Each -r adds a source. The first one creates the entropy object, which is why the default
      // set-up after the loop is skipped once ectx is set.
      case 'r': setup_entropy(heron::mctx, arg, &ectx); break;
      case 'S': smartsign = true; break;
      case 's': startstr = arg; break;
      case 'T':
        set_keyttl = true;
        keyttl = strtottl(arg);
        break;
      case 't': printstats = true; break;
      case 'U': unknownalg = true; break;
      case 'u': update_chain = true; break;
      // The one setting read through number that may be negative.
      case 'v': verbose = static_cast<int>(number(arg, "verbose level must be numeric", false)); break;
      case 'X': dnskey_endstr = arg; break;
      case 'x': keyset_kskonly = true; break;
      case 'z': ignore_kskflag = true; break;
      case 'Z':
        // Any other word after -Z is accepted and has no effect.
        if (strcasecmp(arg, "nonsecify") == 0) nonsecify = true;
        break;
      case 'h':
        usage();
      case 'F':
      case '?':
        if (kel_commandline_option != '?') {
          std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
        }
        usage();
      default:
        std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
        std::exit(1);
    }
  }

  if (ectx == nullptr) setup_entropy(heron::mctx, nullptr, &ectx);
  if (kel_hash_create(heron::mctx, ectx, 255) != KEL_R_SUCCESS) fatal("could not create hash context");
  kel_result_t result = dst_lib_init2(heron::mctx, ectx, engine, pseudorandom ? 4 : 5);
  if (result != KEL_R_SUCCESS) fatal("could not initialize dst: %s", kel_result_totext(result));

  kel_stdtime_get(&heron::now);
  // An offset in -s counts from now, while in -e and -X it counts from the start time. With no
  // options and now at 1000003600, the start is 1000000000 and the end, 2592000 seconds (30 days)
  // after the start, is 1002592000.
  starttime = startstr != nullptr ? strtotime(startstr, heron::now, heron::now) : heron::now - 3600;
  endtime = endstr != nullptr ? strtotime(endstr, heron::now, starttime) : starttime + 2592000;
  if (dnskey_endstr != nullptr) {
    dnskey_endtime = strtotime(dnskey_endstr, heron::now, starttime);
    if (endstr != nullptr && dnskey_endtime == endtime) {
      std::fprintf(stderr, "WARNING: -e and -X were both set, but have identical values.\n");
    }
  } else {
    dnskey_endtime = endtime;
  }
  // Refused now rather than failing at random signatures later.
  if (endtime <= starttime || dnskey_endtime <= starttime) {
    fatal("signature end time must be after the start time");
  }
  // The subtraction is unsigned and relies on the test above having ruled out an end before the
  // start. With the default 2592000 seconds the largest jitter is 2591999.
  if (jitter > 0 && static_cast<std::uint32_t>(jitter) >= endtime - starttime) {
    fatal("jitter must be shorter than the signature validity period");
  }
  // -1 means that -i was not given; the option itself cannot produce it, since number refuses
  // negatives there. A period of 2592000 seconds gives 648000, or seven and a half days.
  if (cycle == -1) cycle = static_cast<std::int32_t>((endtime - starttime) / 4);
  // Two tasks for each processor, so four processors give eight. "-n 0" has the same effect as
  // leaving the option out.
  if (ntasks == 0) ntasks = kel_os_ncpus() * 2;
  vbprintf(4, "using %d cpus\n", ntasks);

  dns_rdataclass_t rdclass = strtoclass(classname);
  if (directory == nullptr) directory = ".";
  kel_log_t *log = nullptr;
  setup_logging(verbose, heron::mctx, &log);

  // From here argv[0] is the zone file, and after the next shift argv holds just the named key
  // files, with argc as their number.
  argc -= kel_commandline_index;
  argv += kel_commandline_index;
  if (argc < 1) usage();
  const char *file = argv[0];
  argc--;
  argv++;
  if (origin == nullptr) origin = file;
  std::string defaultoutput;
  if (output == nullptr) {
    // output borrows this string's storage until close_output, so defaultoutput is declared
    // outside the block and must not be changed afterwards.
    defaultoutput = std::string(file) + ".signed";
    output = defaultoutput.c_str();
  }
  if (inputformatstr != nullptr) inputformat = format_of(inputformatstr, true, nullptr);
  if (outputformatstr != nullptr) {
    // An explicit -O decides the style even when writing to standard output; the full style is
    // used there only without one.
    outputformat = format_of(outputformatstr, false, &rawversion);
  } else if (output_stdout) {
    masterstyle = &dns_master_style_full;
  }
  if (serialformatstr != nullptr) {
    if (strcasecmp(serialformatstr, "keep") == 0) {
      serialformat = 0;
    } else if (strcasecmp(serialformatstr, "increment") == 0 ||
               strcasecmp(serialformatstr, "incr") == 0) {
      serialformat = 1;
    } else if (strcasecmp(serialformatstr, "unixtime") == 0) {
      serialformat = 2;
    } else {
      fatal("unknown soa serial format: %s\n", serialformatstr);
    }
  }
  // Tested after both formats are settled, so the order of -D, -O and -N does not matter. 1 is
  // text and 0 is keep.
  if (output_dnssec_only && outputformat != 1) fatal("option -D can only be used with \"-O text\"\n");
  if (output_dnssec_only && serialformat != 0) fatal("option -D can only be used with \"-N keep\"\n");
  check_result(dns_master_stylecreate(&dsstyle, 0x1000000, 0, 24, 0, 0, 0, 8, heron::mctx),
               "dns_master_stylecreate");

  kel_time_t timer_start, timer_finish, sign_start, sign_finish;
  kel_time_now(&timer_start);
  loadzone(file, origin, rdclass, &gdb);
  gorigin = dns_db_origin(gdb);
  gclass = dns_db_class(gdb);
  get_soa_ttls();
  // The flag is tested rather than the value, so "-T 0" stays 0 instead of falling back on
  // soa_ttl, which get_soa_ttls must have settled by now.
  if (!set_keyttl) keyttl = soa_ttl;

  // -u with none of -3, -A and -H moves the zone to an NSEC chain. If any of them is given,
  // set_nsec3params learns which ones were.
  if (update_chain && !set_salt && !set_optout && !set_iter) {
    nsec_datatype = dns_rdatatype_nsec;
  } else {
    set_nsec3params(update_chain, set_salt, set_optout, set_iter);
  }

  dns_dnsseckeylist_init(&keylist);
  check_result(kel_rwlock_init(&keylist_lock, 0, 0), "kel_rwlock_init");
  // The first pass over the zone's keys is skipped when key files are named without -S. The second
  // pass below always runs, after the named files and the -k files have been added. number_keys
  // comes last, because the list has to be complete before its members are numbered.
  if (argc == 0 || smartsign) loadzonekeys(!smartsign, false);
  loadexplicitkeys(argv, argc, false);
  loadexplicitkeys(dskeyfile, ndskeys, true);
  loadzonekeys(!smartsign, true);
  if (smartsign) build_final_keylist();
  number_keys();

  bool nokeys = false;
  if (keylist.head == nullptr) {
    // With -P a zone without keys is let through. nokeys then suppresses the key warning and the
    // set files, but the chain and signing steps still run.
    if (disable_zone_check) {
      std::fprintf(stderr, "%s: warning: No keys specified or found\n", program);
      nokeys = true;
    } else {
      fatal("No signing keys specified or found.");
    }
  }
  if (!nokeys) warnifallksk(gdb);

  if (nsec_datatype == dns_rdatatype_nsec3) {
    bool answer = false;
    // A zone without a DNSKEY set yields KEL_R_NOTFOUND, which earns a warning and no more. A key
    // whose algorithm allows NSEC only is fatal.
    result = dns_nsec_nseconly(gdb, nullptr, &answer);
    if (result == KEL_R_NOTFOUND) {
      std::fprintf(stderr, "%s: warning: NSEC3 generation requested with no DNSKEY; ignoring\n",
                   program);
    } else {
      check_result(result, "dns_nsec_nseconly");
      if (answer) fatal("NSEC3 generation requested with NSEC-only DNSKEY");
    }
    // The limit depends on the zone's own keys, so it can be tested only now, long after -H was
    // read.
    unsigned int max = 0;
    check_result(dns_nsec3_maxiterations(gdb, nullptr, heron::mctx, &max),
                 "dns_nsec3_maxiterations()");
    if (nsec3iter > max) {
      fatal("NSEC3 iterations too big for weakest DNSKEY strength. Maximum iterations allowed %u.",
            max);
    }
  }

  // Opened after the checks above; the serial change and the new chain follow it.
  check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");
  if (serialformat == 1) {
    // 0 asks setsoaserial for an increment, any other value is the serial wanted. With "keep"
    // neither call is made.
    setsoaserial(0);
  } else if (serialformat == 2) {
    setsoaserial(heron::now);
  }
  // Comes before the chain is built and before anything is signed, so both work on the reduced
  // data.
  remove_duplicates();
  if (!nonsecify) {
    if (nsec_datatype == dns_rdatatype_nsec3) {
      nsec3ify(1, nsec3iter, salt, salt_length);
    } else {
      nsecify();
    }
  }
  if (!nokeys) {
    writeset("dsset-", dns_rdatatype_ds);
    if (make_keyset) writeset("keyset-", dns_rdatatype_dnskey);
    if (dlv != nullptr) writeset("dlvset-", 32769);
  }
  // The checks on options, keys and NSEC3 limits are all behind us, so a run refused by one of
  // them never opens the output.
  open_output(output);

  result = kel__taskmgr_create(heron::mctx, ntasks, 0, &taskmgr);
  if (result != KEL_R_SUCCESS) fatal("failed to create task manager: %s", kel_result_totext(result));
  result = kel__task_create(taskmgr, 0, &master);
  if (result != KEL_R_SUCCESS) fatal("failed to create task: %s", kel_result_totext(result));
  // One entry for each signing task; master is separate and receives the events that start them.
  std::vector<kel_task_t *> tasks(ntasks, nullptr);
  for (unsigned int i = 0; i < ntasks; i++) {
    result = kel__task_create(taskmgr, 0, &tasks[i]);
    if (result != KEL_R_SUCCESS) fatal("failed to create task: %s", kel_result_totext(result));
  }

  presign();
  kel_time_now(&sign_start);
  // Signed here, before any worker exists to compete for the shared state. If this already sets
  // finished, as it may for a zone with nothing below the apex, the event loop is skipped
  // altogether.
  signapex();
  if (!finished) {
    for (kel_task_t *worker : tasks) {
      // Queues a start event on master with the worker as its argument; the events are delivered
      // once kel__app_run is entered.
      result = kel__app_onrun(heron::mctx, master, startworker, worker);
      if (result != KEL_R_SUCCESS) fatal("failed to start task: %s", kel_result_totext(result));
    }
    kel__app_run();
    // The loop can also return because the run was interrupted, and finished tells the two endings
    // apart.
    if (!finished) fatal("process aborted by user");
  }
  shuttingdown = true;
  // Taken by reference, because the detach call needs the address of the pointer stored in the
  // vector. The tasks go before the manager they were created from.
  for (kel_task_t *&t : tasks) kel__task_detach(&t);
  kel__task_detach(&master);
  kel__taskmgr_destroy(&taskmgr);
  postsign();
  kel_time_now(&sign_finish);

  // Judged at the start of the validity: a zone signed for later is
  // checked at the time it is signed for, not today.
  if (!disable_zone_check) {
    // Serial arithmetic keeps the comparison right when the 32-bit clock wraps. With "-s +86400"
    // the zone is checked as of tomorrow; with the default start an hour ago it is checked as of
    // now.
    verifyzone(gdb, gversion, gorigin, heron::mctx, ignore_kskflag, keyset_kskonly,
               kel_serial_gt(starttime, heron::now) ? starttime : heron::now);
  }
  close_output(output);

  // false leaves the changes uncommitted: the signed zone is in the output by now and the database
  // is about to go.
  dns_db_closeversion(gdb, &gversion, false);
  dns_db_detach(&gdb);
  // The head is read again on each turn, and a key is unlinked before it is destroyed so that the
  // list never points at freed memory.
  while (dns_dnsseckey_t *key = keylist.head) {
    dns_dnsseckeylist_unlink(&keylist, key);
    dns_dnsseckey_destroy(heron::mctx, &key);
  }
  kel_rwlock_destroy(&keylist_lock);
  dns_master_styledestroy(&dsstyle, heron::mctx);
  cleanup_logging(&log);
  dst_lib_destroy();
  kel_hash_destroy();
  cleanup_entropy(&ectx);
  dns_name_destroy();
  if (verbose > 10) kel__mem_stats(heron::mctx, stdout);
  // Follows everything that was allocated from the context, including the key list, the lock and
  // the style.
  kel__mem_destroy(&heron::mctx);
  kel__app_finish();

  // Read after the clean-up, so the total covers it, while the signing times span only presign's
  // end to postsign's.
  kel_time_now(&timer_finish);
  if (printstats) {
    // When the zone itself went to standard output the statistics go to standard error, so they do
    // not end up inside the zone text.
    print_stats(&timer_start, &timer_finish, &sign_start, &sign_finish,
                output_stdout ? stderr : stdout);
  }
  return stdout_status();
}
