// curlew: prints DS (or, under a lookaside zone, DLV) records for the
// keys of a key file, of a zone's keyset- file or of a zone file's apex.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/hash.h>
#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/ds.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "dnskeyset.h"
#include "dnssectool.h"
#include "keytool.h"

// Turns DNSKEY records into DS or DLV lines on standard output. The options pick the source: a
// single key file, or a set loaded by loadkeyset or loadset. Either way the records pass through
// emit_all, which picks the digests, to emit, which filters them and prints a line. The
// dnskey_source carries the owner name and class from the loaders to emit, so it must be filled
// before the first record is printed.
const char *program = "curlew";
int verbose = 0;

namespace {

constexpr const char *options = "12Aa:c:d:Ff:K:l:sT:v:h";

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "    %s options [-K dir] keyfile\n\n", program);
  std::fprintf(stderr, "    %s options [-K dir] [-c class] -s dnsname\n\n", program);
  std::fprintf(stderr, "    %s options -f zonefile (as zone name)\n\n", program);
  std::fprintf(stderr, "    %s options -f zonefile zonename\n\n", program);
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "Options:\n");
  std::fprintf(stderr, "    -v <verbose level>\n");
  std::fprintf(stderr, "    -K <directory>: directory in which to find key file or keyset file\n");
  std::fprintf(stderr, "    -a algorithm: digest algorithm (SHA-1, SHA-256, GOST or SHA-384)\n");
  std::fprintf(stderr, "    -1: use SHA-1\n");
  std::fprintf(stderr, "    -2: use SHA-256\n");
  std::fprintf(stderr, "    -l: add lookaside zone and print DLV records\n");
  std::fprintf(stderr, "    -s: read keyset from keyset-<dnsname> file\n");
  std::fprintf(stderr, "    -c class: rdata class for DS set (default: IN)\n");
  std::fprintf(stderr, "    -T TTL\n");
  std::fprintf(stderr, "    -f file: read keyset from zone file\n");
  std::fprintf(stderr, "    -A: when used with -f, include all keys in DS set, not just KSKs\n");
  std::fprintf(stderr, "Output: DS or DLV RRs\n");
  std::exit(255);
}

// Case is ignored, so sha-256 gives 2. The numbers are the DS digest types handed to
// dns_ds_buildrdata, and an unknown name ends the run.
unsigned int digest_type(const char *algname) {
  static const struct {
    const char *name;
    unsigned int type;
  } digests[] = {{"SHA1", 1},   {"SHA-1", 1},   {"SHA256", 2}, {"SHA-256", 2},
                 {"GOST", 3},   {"SHA384", 4},  {"SHA-384", 4}};
  for (const auto &d : digests)
    if (strcasecmp(algname, d.name) == 0) return d.type;
  fatal("unknown algorithm %s", algname);
}

// Output choices that hold for the whole run. A ttl of 0 leaves the TTL field out, and a null
// lookaside means DS instead of DLV.
struct printing {
  std::uint32_t ttl = 0;
  const char *lookaside = nullptr;
  bool showall = false;
};

// Filters first, then converts owner, data and class into buffers and only then prints, so a
// failed conversion never leaves half a line on standard output.
void emit(dnskey_source *src, const printing &how, unsigned int dtype, dns_rdata_t *rdata) {
  dns_rdata_dnskey_t dnskey;
  if (dns_rdata_tostruct(rdata, &dnskey, nullptr) != KEL_R_SUCCESS) fatal("can't convert DNSKEY");
  // A key without the KSK bit passes only with showall. The test for revoked keys below has no
  // such exception, so -A does not bring them back.
  if ((dnskey.flags & DNS_KEYFLAG_KSK) == 0 && !how.showall) return;
  if ((dnskey.flags & DNS_KEYFLAG_REVOKE) != 0) {
    // A revoked key must not be trusted from the parent (the signer's
    // dsset- file leaves it out as well).
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(src->name, namestr, sizeof(namestr));
    // The id is computed over the whole record data, flags included, so the warning shows the id
    // the key has with its REVOKE bit set, not the one it had before.
    kel_region_t r{rdata->data, rdata->length};
    std::fprintf(stderr, "%s: warning: skipping the revoked key %s/%u/%u\n", program, namestr,
                 dnskey.algorithm, dst_region_computeid(&r, dnskey.algorithm));
    return;
  }

  unsigned char dsbuf[DNS_DS_BUFFERSIZE];
  dns_rdata_t ds = DNS_RDATA_INIT;
  if (dns_ds_buildrdata(src->name, rdata, dtype, dsbuf, &ds) != KEL_R_SUCCESS)
    fatal("can't build record");

  char owner[DNS_NAME_MAXTEXT + 1];
  kel_buffer_t nameb;
  // The owner text is not NUL-terminated, hence the length-limited print below. Its final dot is
  // kept because a lookaside name is appended right after it.
  kel_buffer_init(&nameb, owner, 255);
  if (dns_name_totext(src->name, false, &nameb) != KEL_R_SUCCESS) fatal("can't print name");
  if (how.lookaside != nullptr) {
    std::size_t len = std::strlen(how.lookaside);
    bool dot = len > 0 && how.lookaside[len - 1] == '.';
    // With example.com. (12 bytes) and dlv.example.net (15 bytes, no final dot), 243 bytes are
    // free and 16 are needed, and the owner becomes example.com.dlv.example.net. with the missing
    // dot added.
    if (kel_buffer_availablelength(&nameb) < len + (dot ? 0 : 1))
      fatal("DLV origin '%s' is too long", how.lookaside);
    kel_buffer_putmem(&nameb, how.lookaside, static_cast<unsigned int>(len));
    if (!dot) kel_buffer_putstr(&nameb, ".");
  }

  char text[2048];
  kel_buffer_t textb;
  kel_buffer_init(&textb, text, sizeof(text));
  if (dns_rdata_tofmttext(&ds, nullptr, 0, 0, 0, "", &textb) != KEL_R_SUCCESS)
    fatal("can't print rdata");
  char classtext[10];
  kel_buffer_t classb;
  kel_buffer_init(&classb, classtext, sizeof(classtext));
  if (dns_rdataclass_totext(src->rdclass, &classb) != KEL_R_SUCCESS) fatal("can't print class");

  std::printf("%.*s ", static_cast<int>(kel_buffer_usedlength(&nameb)), owner);
  if (how.ttl != 0) std::printf("%u ", how.ttl);
  std::printf("%.*s", static_cast<int>(kel_buffer_usedlength(&classb)), classtext);
  std::printf("%s", how.lookaside != nullptr ? " DLV " : " DS ");
  std::printf("%.*s\n", static_cast<int>(kel_buffer_usedlength(&textb)), text);
}

// Without -1, -2 or -a a key gives two lines, SHA-1 (1) before SHA-256 (2), and dtype is ignored.
void emit_all(dnskey_source *src, const printing &how, bool both, unsigned int dtype,
              dns_rdata_t *rdata) {
  if (both) {
    emit(src, how, 1, rdata);
    emit(src, how, 2, rdata);
  } else {
    emit(src, how, dtype, rdata);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) usage();

  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("out of memory");
  dns_result_register();

  unsigned int dtype = 1;
  bool both = true;
  const char *algname = nullptr, *classname = nullptr, *directory = nullptr, *filename = nullptr;
  bool usekeyset = false;
  printing how;

  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    switch (ch) {
      case '1':
        dtype = 1;
        both = false;
        algname = nullptr;  // the last of -1, -2 and -a counts
        break;
      case '2':
        dtype = 2;
        both = false;
        algname = nullptr;
        break;
      case 'A':
        how.showall = true;
        break;
      case 'a':
        // Only remembered here and resolved after the loop, where it overrides dtype. So "-1 -a
        // SHA-256" gives 2, and "-a SHA-384 -2" also gives 2, since -2 clears the name.
        algname = arg;
        both = false;
        break;
      case 'c':
        classname = arg;
        break;
      case 'd':
        std::fprintf(stderr, "%s: the -d option is deprecated; use -K\n", program);
        [[fallthrough]];
      case 'K':
        directory = arg;
        if (*directory == '\0') fatal("directory must be non-empty string");
        break;
      case 'f':
        filename = arg;
        break;
      case 'l':
        how.lookaside = arg;
        if (*arg == '\0') fatal("lookaside must be a non-empty string");
        break;
      case 's':
        usekeyset = true;
        break;
      case 'T': {
        long ttl = strtobounded(arg, 0, 0xffffffffL);
        if (ttl < 0) fatal("-T must be followed by a number of seconds");
        how.ttl = static_cast<std::uint32_t>(ttl);
        break;
      }
      case 'v':
        verbose = strtoverbose(arg);
        break;
      default:
        other_option(ch, usage);
    }
  }

  if (algname != nullptr) dtype = digest_type(algname);
  dnskey_source src;
  dnskey_source_init(&src, mctx);
  // Counts for -s and -f only: loadkey replaces the class with that of the key it reads.
  src.rdclass = strtoclass(classname);
  if (usekeyset && filename != nullptr) fatal("cannot use both -s and -f");
  // Keys named one by one are all printed; a zone's only as KSKs.
  if (filename == nullptr) how.showall = true;
  if (argc < kel_commandline_index + 1 && filename == nullptr)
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

  dns_rdataset_t rdataset;
  // Initialised even for a key file, where nothing fills it, because the release at the end asks
  // whether it is associated.
  dns_rdataset_init(&rdataset);
  if (usekeyset || filename != nullptr) {
    // With -f and no name argument the file name doubles as the zone name, which is why the
    // argument check above lets -f through without one. "curlew -f example.com" reads the file
    // example.com and looks for keys at that name.
    const char *zone = argc > kel_commandline_index ? argv[kel_commandline_index] : filename;
    if (initname(&src, zone) != KEL_R_SUCCESS) fatal("could not initialize name %s", zone);
    result = usekeyset ? loadkeyset(&src, directory, &rdataset)
                       : loadset(&src, filename, &rdataset);
    if (result != KEL_R_SUCCESS)
      fatal("could not load DNSKEY set: %s\n", kel_result_totext(result));
    for (result = dns_rdataset_first(&rdataset); result == KEL_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rdataset, &rdata);
      if (verbose > 2) logkey(&src, &rdata);
      emit_all(&src, how, both, dtype, &rdata);
    }
  } else {
    // After loadkey the rdata points into keybuf, so the buffer has to live until emit_all is
    // done.
    unsigned char keybuf[DST_KEY_MAXSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    loadkey(&src, argv[kel_commandline_index], keybuf, sizeof(keybuf), &rdata);
    emit_all(&src, how, both, dtype, &rdata);
  }

  // A set loaded from a zone is still held here, although loadset dropped its own database
  // reference. It must be let go before the memory context is destroyed.
  if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
  cleanup_logging(&log);
  dst_lib_destroy();
  kel_hash_destroy();
  cleanup_entropy(&ectx);
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  kel__mem_destroy(&mctx);

  return stdout_status();
}
