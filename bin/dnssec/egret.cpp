// egret: loads a signed zone from a file and verifies that it is
// completely and correctly signed.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/app.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/hash.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

#include <dst/dst.h>

#include "dnssectool.h"
#include "keytool.h"
#include "verify.h"

// Checks the signatures of a zone held in a file without writing anything back. main reads the
// options, brings up entropy, hash, dst and logging in that order, and has loadzone build a
// database from the file. verifyzone then receives that database with an open version, the two
// key-flag choices and one reading of the clock. The version is closed uncommitted, and status 0
// is returned only if no step ended the process earlier.
const char *program = "egret";
int verbose = 0;

namespace {

// The same string serves set_memdebugging and the main loop, so both passes split the command line
// alike. h is not listed, so the parser reports -h as '?' and that case sorts it out.
constexpr const char *options = "m:o:I:c:E:v:xz";

// The usage text asked for with -h is an answer (status 0); after a
// mistake on the command line it comes with status 1, so that a script
// that verifies before it publishes stops on a typo.
[[noreturn]] void usage(int status) {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "\t%s [options] zonefile [keys]\n", program);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "Options: (default value in parenthesis) \n");
  std::fprintf(stderr, "\t-v debuglevel (0)\n");
  std::fprintf(stderr, "\t-o origin:\n");
  std::fprintf(stderr, "\t\tzone origin (name of zonefile)\n");
  std::fprintf(stderr, "\t-I format:\n");
  std::fprintf(stderr, "\t\tfile format of input zonefile (text)\n");
  std::fprintf(stderr, "\t-c class (IN)\n");
  std::fprintf(stderr, "\t-E engine:\n");
  std::fprintf(stderr, "\t\tname of an OpenSSL engine to use\n");
  std::fprintf(stderr, "\t-x:\tDNSKEY record signed with KSKs only, not ZSKs\n");
  std::fprintf(stderr, "\t-z:\tAll records signed with KSKs\n");
  std::exit(status);
}

// Returns a database that the caller must detach. Every failure is fatal, so the result needs no
// check. The format is 1 for text and 2 for raw, as -I sets it.
dns_db_t *loadzone(kel_mem_t *mctx, const char *file, const char *origintext,
                   dns_rdataclass_t rdclass, unsigned int format) {
  dns_fixedname_t fname;
  // The name lives in fname on this stack frame and is gone on return, which is why main asks the
  // database for its origin afterwards.
  dns_name_t *origin = dns_fixedname_initname(&fname);
  kel_result_t result = dns_name_fromstring(origin, origintext, 0, nullptr);
  if (result != KEL_R_SUCCESS) {
    fatal("failed converting name '%s' to dns format: %s", origintext,
          kel_result_totext(result));
  }
  dns_db_t *db = nullptr;
  check_result(dns_db_create(mctx, "rbt", origin, dns_dbtype_zone, rdclass, 0, nullptr, &db),
               "dns_db_create()");
  result = dns_db_load2(db, file, format);
  // DNS_R_SEENINCLUDE means that the file loaded but contained an $INCLUDE, which makes no
  // difference to verification.
  if (result != KEL_R_SUCCESS && result != DNS_R_SEENINCLUDE) {
    fatal("failed loading zone from '%s': %s", file, kel_result_totext(result));
  }
  return db;
}

}  // namespace

int main(int argc, char **argv) {
  // Runs ahead of kel__mem_create so that the -m settings are in force when the context is made.
  set_memdebugging(argc, argv, options);
  check_result(kel__app_start(), "kel_app_start");
  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("out of memory");
  dns_result_register();

  const char *origin = nullptr, *classname = nullptr, *engine = nullptr;
  // Text unless -I says otherwise; the values are the ones the -I case assigns.
  unsigned int inputformat = 1;
  bool keyset_kskonly = false, ignore_kskflag = false;

  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    switch (ch) {
      case 'm':
        break;  // read in the first pass
      case 'o':
        origin = arg;
        break;
      case 'I':
        if (strcasecmp(arg, "text") == 0) {
          inputformat = 1;
        } else if (strcasecmp(arg, "raw") == 0) {
          inputformat = 2;
        } else {
          fatal("unknown file format: %s\n", arg);
        }
        break;
      case 'c':
        classname = arg;
        break;
      case 'E':
        engine = arg;
        break;
      case 'v': {
        char *end = nullptr;
        // Base 0 accepts 10, 0x10 (16) and 010 (8). The test below refuses an empty argument and
        // trailing characters, as in "3x".
        long level = std::strtol(arg, &end, 0);
        if (*arg == '\0' || *end != '\0') fatal("verbose level must be numeric");
        verbose = static_cast<int>(level);
        break;
      }
      case 'x':
        keyset_kskonly = true;
        break;
      case 'z':
        ignore_kskflag = true;
        break;
      case '?':
        // The parser leaves the rejected letter in kel_commandline_option. When that is '?' itself
        // there is no letter to complain about, and just the usage text follows.
        if (kel_commandline_option != '?') {
          std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
        }
        usage(kel_commandline_option == 'h' ? 0 : 1);
      // Reached by a letter that options lists but the switch does not handle. Each listed letter
      // has a case now, so this catches one added to the string alone.
      default:
        std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
        std::exit(1);
    }
  }

  kel_entropy_t *ectx = nullptr;
  setup_entropy(mctx, nullptr, &ectx);
  if (kel_hash_create(mctx, ectx, 255) != KEL_R_SUCCESS) fatal("could not create hash context");
  kel_result_t result = dst_lib_init2(mctx, ectx, engine, 4);
  if (result != KEL_R_SUCCESS) fatal("could not initialize dst: %s", kel_result_totext(result));
  kel_stdtime_t now;
  // Read once, so that the whole zone is judged at a single moment however long the check takes.
  kel_stdtime_get(&now);
  dns_rdataclass_t rdclass = strtoclass(classname);
  kel_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  if (kel_commandline_index >= argc) usage(1);
  const char *file = argv[kel_commandline_index];
  // A file called example.com is taken as the zone example.com. The whole operand is used,
  // directories included, so a path needs -o.
  if (origin == nullptr) origin = file;

  std::fprintf(stderr, "Loading zone '%s' from file '%s'\n", origin, file);
  dns_db_t *gdb = loadzone(mctx, file, origin, rdclass, inputformat);
  dns_name_t *gorigin = dns_db_origin(gdb);
  dns_dbversion_t *gversion = nullptr;
  // verifyzone works on this version of the database; the close below passes false, so nothing is
  // committed.
  check_result(dns_db_newversion(gdb, &gversion), "dns_db_newversion()");

  verifyzone(gdb, gversion, gorigin, mctx, ignore_kskflag, keyset_kskonly, now);

  // The version goes before its database, and gorigin, which was obtained from the database, must
  // not be used after the detach.
  dns_db_closeversion(gdb, &gversion, false);
  dns_db_detach(&gdb);
  cleanup_logging(&log);
  dst_lib_destroy();
  kel_hash_destroy();
  cleanup_entropy(&ectx);
  dns_name_destroy();
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  // Last of the memory users, since the database, log, hash and entropy objects were all created
  // from this context.
  kel__mem_destroy(&mctx);
  kel__app_finish();
  return 0;
}
