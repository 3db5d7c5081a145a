// dunlin: imports public DNSKEY records (from a key file, or from the apex
// of a zone file) as key pairs whose private part is held elsewhere.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/hash.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/master.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include "dnskeyset.h"
#include "dnssectool.h"
#include "keytool.h"

// Turns each DNSKEY record it is given into a pair of key files marked external. The options are
// gathered into one import, and the record comes either from loadkey (a key file) or, with -f,
// from the set that loadset reads out of a zone file. Both routes end in emit, which decodes the
// record, asks check_existing about the file names, applies the settings and writes the pair.
// Entropy, hash and dst set-up have to come before the first decode. Any failure is fatal, so keys
// of a zone file that were written before the failing one stay on disk.
const char *program = "dunlin";
int verbose = 0;

namespace {

// A colon marks a letter that takes an argument. h has no case of its own in main, so it reaches
// the default branch, which hands usage to other_option.
constexpr const char *options = "D:f:hK:L:P:v:";

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "    %s options [-K dir] keyfile\n\n", program);
  std::fprintf(stderr, "    %s options -f file [keyname]\n\n", program);
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "Options:\n");
  std::fprintf(stderr, "    -f file: read key from zone file\n");
  std::fprintf(stderr, "    -K <directory>: directory in which to store the key files\n");
  std::fprintf(stderr, "    -L ttl: set default key TTL\n");
  std::fprintf(stderr, "    -v <verbose level>\n");
  std::fprintf(stderr, "    -h: print usage and exit\n");
  std::fprintf(stderr, "Timing options:\n");
  std::fprintf(stderr, "    -P date/[+-]offset: set key publication date\n");
  std::fprintf(stderr, "    -D date/[+-]offset: set key deletion date\n");
  std::exit(255);
}

// The command line's settings, filled once by main and applied unchanged to every key of the run.
// ttl counts only when setttl is true, because 0 is a value that can be asked for: "-L none" and
// "-L 0" both give ttl 0 with setttl true, while without -L emit leaves the key's TTL alone.
struct import {
  const char *directory = nullptr;
  keytime publish, deletion;
  dns_ttl_t ttl = 0;
  bool setttl = false;
};

// Puts the path of one half of the pair in buf. A name that cannot be built, for instance because
// it does not fit in size bytes, is fatal, so callers use buf without a check.
void filename(const dst_key_t *key, int type, const char *directory, char *buf,
              unsigned int size) {
  kel_buffer_t b;
  kel_buffer_init(&b, buf, size);
  kel_result_t result = dst_key_buildfilename(key, type, directory, &b);
  if (result != KEL_R_SUCCESS)
    fatal("Failed to build %s key filename: %s", type == DST_TYPE_PUBLIC ? "public" : "private",
          kel_result_totext(result));
}

// Files under the imported key's name are replaced only when they hold an
// imported (external) key: a local key of that name, a public key alone or
// files that do not read may belong to a key whose private part would be
// lost.
void check_existing(dnskey_source *src, const dst_key_t *key, const char *directory,
                    const char *pubname, const char *privname) {
  // F_OK asks whether the file exists, not whether it can be read, so a file with closed
  // permissions still counts as being in the way.
  bool haspub = access(pubname, F_OK) == 0, haspriv = access(privname, F_OK) == 0;
  if (!haspub && !haspriv) return;
  dst_key_t *old = nullptr;
  // Both halves are asked for under the imported key's own name, id and algorithm. A lone .key
  // file therefore does not load here and falls through to the fatal calls.
  if (dst_key_fromfile(dst_key_name(key), dst_key_id(key), dst_key_alg(key),
                       DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, src->mctx,
                       &old) == KEL_R_SUCCESS) {
    // The answer is copied out first because the key is freed before it is used.
    bool external = dst_key_isexternal(old);
    dst_key_free(&old);
    if (external) return;
  }
  // At least one of the two files exists at this point, so without a private file it must be the
  // public one, and the last message needs no test.
  if (haspriv) fatal("Private key already exists in %s", privname);
  fatal("Public key already exists in %s", pubname);
}

// Handles one record from decoding to printed file names. The key belongs to this call and is
// freed at its end; rdata must hold DNSKEY data for src->name in src->rdclass.
void emit(dnskey_source *src, const import &how, dns_rdata_t *rdata) {
  kel_buffer_t b;
  kel_buffer_init(&b, rdata->data, rdata->length);
  // A freshly set up buffer counts as empty. Adding the length marks the bytes already there as
  // used, so for a 68-byte record the decoder finds 68 bytes rather than none.
  kel_buffer_add(&b, rdata->length);
  dst_key_t *key = nullptr;
  kel_result_t result = dst_key_fromdns(src->name, src->rdclass, &b, src->mctx, &key);
  if (result != KEL_R_SUCCESS) fatal("dst_key_fromdns: %s", kel_result_totext(result));

  char pubname[1024], privname[1024];
  filename(key, DST_TYPE_PUBLIC, how.directory, pubname, sizeof(pubname));
  filename(key, DST_TYPE_PRIVATE, how.directory, privname, sizeof(privname));
  // This has to stay ahead of dst_key_tofile, which writes under the very names checked here.
  check_existing(src, key, how.directory, pubname, privname);

  // Set before the write so that the files carry the mark. check_existing looks for it on a later
  // run, which is what allows the same key to be imported again with other dates.
  dst_key_setexternal(key, true);
  // A date that was not given is left out rather than written as 0.
  if (how.publish.set) dst_key_settime(key, DST_TIME_PUBLISH, how.publish.when);
  if (how.deletion.set) dst_key_settime(key, DST_TIME_DELETE, how.deletion.when);
  if (how.setttl) dst_key_setttl(key, how.ttl);

  result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, how.directory);
  if (result != KEL_R_SUCCESS) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("Failed to write key %s: %s", keystr, kel_result_totext(result));
  }
  std::printf("%s\n", pubname);
  filename(key, DST_TYPE_PRIVATE, how.directory, privname, sizeof(privname));
  std::printf("%s\n", privname);
  dst_key_free(&key);
}

}  // namespace

int main(int argc, char **argv) {
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  if (argc == 1) usage();

  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("out of memory");
  dns_result_register();

  import how;
  const char *zonefile = nullptr;
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    switch (ch) {
      // Both dates go through the same reader, and the option letter picks the field that receives
      // the result.
      case 'D':
      case 'P':
        read_keytime(static_cast<char>(ch), arg, now, false,
                     ch == 'D' ? &how.deletion : &how.publish);
        break;
      case 'f':
        zonefile = arg;
        break;
      case 'K':
        how.directory = arg;
        if (*arg == '\0') fatal("directory must be non-empty string");
        break;
      case 'L':
        how.ttl = std::strcmp(arg, "none") == 0 ? 0 : strtottl(arg);
        how.setttl = true;
        break;
      case 'v':
        verbose = strtoverbose(arg);
        break;
      default:
        other_option(ch, usage);
    }
  }

  dnskey_source src;
  dnskey_source_init(&src, mctx);
  // Keys imported from a zone file may come without TTLs.
  src.loadoptions = DNS_MASTER_NOTTL;
  // With -f the key name may be left out; without it there must be exactly one operand. For
  // "dunlin -K d Kfile" argc is 4 and the index is 3, so neither this test nor the next one fires.
  if (argc < kel_commandline_index + 1 && zonefile == nullptr)
    fatal("the key file name was not specified");
  if (argc > kel_commandline_index + 1) fatal("extraneous arguments");

  kel_entropy_t *ectx = nullptr;
  setup_entropy(mctx, nullptr, &ectx);
  if (kel_hash_create(mctx, ectx, 255) != KEL_R_SUCCESS) fatal("could not initialize hash");
  kel_result_t result = dst_lib_init(mctx, ectx, 5);
  if (result != KEL_R_SUCCESS) fatal("could not initialize dst: %s", kel_result_totext(result));
  kel_entropy_stopcallbacksources(ectx);
  kel_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  // Initialised whichever branch runs, because the clean-up below asks whether it is associated
  // even when a key file was read.
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  if (zonefile != nullptr) {
    // Without a key name the zone file's own name serves as the owner, so "-f example.com" imports
    // the keys of example.com.
    const char *owner = argc > kel_commandline_index ? argv[kel_commandline_index] : zonefile;
    if (initname(&src, owner) != KEL_R_SUCCESS) fatal("could not initialize name %s", owner);
    result = loadset(&src, zonefile, &rdataset);
    if (result != KEL_R_SUCCESS)
      fatal("could not load DNSKEY set: %s\n", kel_result_totext(result));
    for (result = dns_rdataset_first(&rdataset); result == KEL_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rdataset, &rdata);
      emit(&src, how, &rdata);
    }
  } else {
    // Room for the record that loadkey produces; it stays in scope until emit has finished with
    // rdata.
    unsigned char keybuf[DST_KEY_MAXSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    loadkey(&src, argv[kel_commandline_index], keybuf, sizeof(keybuf), &rdata);
    emit(&src, how, &rdata);
  }

  if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
  cleanup_logging(&log);
  dst_lib_destroy();
  kel_hash_destroy();
  cleanup_entropy(&ectx);
  // The statistics need the context, and the context goes last because the libraries above were
  // set up from it.
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  kel__mem_destroy(&mctx);

  return stdout_status();
}
