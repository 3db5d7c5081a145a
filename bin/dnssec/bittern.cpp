// bittern: writes the key files of a key pair held in a crypto token,
// found by its label; the private file names the token key instead of
// holding it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/secalg.h>

#include "dnssectool.h"
#include "keytool.h"

// Reads the options into one settings object, looks up the labelled key in the token, stamps it
// with its dates, checks for clashes with existing keys and writes the key files. The checks in
// main build on each other: the algorithm helps settle whether this is a TYPE=KEY key, that choice
// settles the flags and the protocol, and all of it is fixed before the token is asked. Failures
// leave through fatal, so the releases at the end of main run only on success.
const char *program = "bittern";
int verbose = 0;

namespace {

// A colon after a letter means that the option takes a value. The settings member of the same name
// is a bit mask, not this string.
constexpr const char *options = "3a:Cc:E:f:K:kl:L:n:p:t:v:yFhGP:A:R:I:D:";
constexpr const char *algs =
    "RSA | RSAMD5 | DH | DSA | RSASHA1 | NSEC3DSA | NSEC3RSASHA1 | RSASHA256 | RSASHA512 | "
    "ECCGOST | ECDSAP256SHA256 | ECDSAP384SHA384";

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "    %s -l label [options] name\n\n", program);
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "Required options:\n");
  std::fprintf(stderr, "    -l label: label of the key pair\n");
  std::fprintf(stderr, "    name: owner of the key\n");
  std::fprintf(stderr, "Other options:\n");
  std::fprintf(stderr, "    -a algorithm: %s\n", algs);
  std::fprintf(stderr, "       (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
  std::fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
  std::fprintf(stderr, "    -c class (default: IN)\n");
  std::fprintf(stderr, "    -E enginename\n");
  std::fprintf(stderr, "    -f keyflag: KSK | REVOKE\n");
  std::fprintf(stderr, "    -K directory: directory in which to place key files\n");
  std::fprintf(stderr, "    -k: generate a TYPE=KEY key\n");
  std::fprintf(stderr, "    -L ttl: default key TTL\n");
  std::fprintf(stderr, "    -n nametype: ZONE | HOST | ENTITY | USER | OTHER\n");
  std::fprintf(stderr, "        (DNSKEY generation defaults to ZONE\n");
  std::fprintf(stderr, "    -p protocol value (default: 3 [dnssec])\n");
  std::fprintf(stderr, "    -t type: AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF (default: AUTHCONF)\n");
  std::fprintf(stderr, "    -y: permit keys that might collide\n");
  std::fprintf(stderr, "    -v verbose level\n");
  std::fprintf(stderr, "Date options:\n");
  std::fprintf(stderr, "    -P date/[+-]offset: set key publication date\n");
  std::fprintf(stderr, "    -A date/[+-]offset: set key activation date\n");
  std::fprintf(stderr, "    -R date/[+-]offset: set key revocation date\n");
  std::fprintf(stderr, "    -I date/[+-]offset: set key inactivation date\n");
  std::fprintf(stderr, "    -D date/[+-]offset: set key deletion date\n");
  std::fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
  std::fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
  std::fprintf(stderr, "Output:\n");
  std::fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
  std::exit(255);
}

// Extends the shared newkey_options, so one object serves both read_newkey_option and the switch
// below. The options mask ends up in dst_key_tofile; DST_TYPE_KEY is added to it by -k or, in
// main, by the DH algorithm.
struct settings : newkey_options {
  const char *label = nullptr;
  int options = DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
  bool avoid_collisions = true;
};

// Offers each option to read_newkey_option first, so a letter taken there never reaches this
// switch. The time is passed in rather than read here, because main uses the same moment again for
// set_newkey_times.
void read_options(int argc, char **argv, kel_stdtime_t now, settings *s) {
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    if (read_newkey_option(ch, arg, now, s)) continue;
    switch (ch) {
      case 'k':
        s->options |= DST_TYPE_KEY;
        break;
      case 'l':
        s->label = arg;
        break;
      case 'y':
        s->avoid_collisions = false;
        break;
      default:
        other_option(ch, usage);
    }
  }
}

// The 255 bytes have to hold the directory as well as the name, and an error from the library ends
// the run. main passes a null directory for the name it prints at the end.
std::string key_filename(const dst_key_t *key, const char *directory) {
  char filename[255];
  kel_buffer_t b;
  kel_buffer_init(&b, filename, sizeof(filename));
  kel_result_t result = dst_key_buildfilename(key, 0, directory, &b);
  if (result != KEL_R_SUCCESS)
    fatal("dst_key_buildfilename returned: %s\n", kel_result_totext(result));
  return filename;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) usage();

  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("out of memory");
  dns_result_register();
  kel_stdtime_t now;
  kel_stdtime_get(&now);

  settings s;
  // Has to come before dst_lib_init2, which needs the engine name, and before setup_logging, which
  // needs the verbosity.
  read_options(argc, argv, now, &s);

  kel_entropy_t *ectx = nullptr;
  setup_entropy(mctx, nullptr, &ectx);
  kel_result_t result = dst_lib_init2(mctx, ectx, s.engine, 5);
  if (result != KEL_R_SUCCESS) fatal("could not initialize dst: %s", kel_result_totext(result));
  kel_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  if (s.label == nullptr) fatal("the key label was not specified");
  // kel_commandline_index is the first argument after the options. For "bittern -l ksk
  // example.com" it is 3 and argc is 4, which passes both tests; a second name makes argc 5 and is
  // refused.
  if (argc < kel_commandline_index + 1) fatal("the key name was not specified");
  if (argc > kel_commandline_index + 1) fatal("extraneous arguments");

  std::string label = s.label;
  // A label without a colon gets the engine name as a prefix: engine pkcs11 and label ksk give
  // pkcs11:ksk. A label that already has a colon is kept as given, as is any label when no engine
  // is named.
  if (std::strchr(s.label, ':') == nullptr && s.engine != nullptr && *s.engine != '\0')
    label = std::string(s.engine) + ":" + s.label;

  if (s.algname == nullptr) {
    s.algname = s.nsec3 ? "NSEC3RSASHA1" : "RSASHA1";
    if (verbose > 0) std::fprintf(stderr, "no algorithm specified; defaulting to %s\n", s.algname);
  }
  refuse_rsa(s.algname);
  dns_secalg_t alg = 0;
  kel_textregion_t r{const_cast<char *>(s.algname), static_cast<unsigned int>(std::strlen(s.algname))};
  if (dns_secalg_fromtext(&alg, &r) != KEL_R_SUCCESS) fatal("unknown algorithm %s", s.algname);
  // DH forces a TYPE=KEY key even without -k. This must precede keytype below, which is read from
  // the mask once.
  if (alg == DST_ALG_DH) s.options |= DST_TYPE_KEY;
  if (s.nsec3 && !nsec3_capable(alg))
    fatal("%s is incompatible with NSEC3; do not use the -3 option", s.algname);

  bool keytype = (s.options & DST_TYPE_KEY) != 0;
  std::uint32_t flags = 0;
  if (keytype && s.type != nullptr) flags |= keytype_flags(s.type);
  flags |= nametype_flags(s.nametype, keytype);
  dns_rdataclass_t rdclass = strtoclass(s.classname);
  if (s.directory == nullptr) s.directory = ".";
  // The KSK and REVOKE bits go only on a DNSKEY owned by a zone. The owner type must already be in
  // flags for this test, which is why nametype_flags is merged first.
  if (!keytype && (flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE)
    flags |= s.kskflag | s.revflag;
  // A negative protocol counts as not given and becomes 3. A DNSKEY accepts no other value, while
  // a TYPE=KEY key may carry a different one.
  if (s.protocol < 0) s.protocol = 3;
  if (!keytype && s.protocol != 3) fatal("invalid DNSKEY protocol: %d", s.protocol);
  if ((flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE && alg == DST_ALG_DH)
    fatal("a key with algorithm '%s' cannot be a zone key", s.algname);

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  const char *owner = argv[kel_commandline_index];
  kel_buffer_t b;
  kel_buffer_init(&b, const_cast<char *>(owner), static_cast<unsigned int>(std::strlen(owner)));
  // The text is already in place, so its length is marked as used; otherwise the parser would see
  // an empty name. The root origin makes a name without a final dot absolute.
  kel_buffer_add(&b, static_cast<unsigned int>(std::strlen(owner)));
  result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result != KEL_R_SUCCESS) fatal("invalid key name %s: %s", owner, kel_result_totext(result));

  dst_key_t *key = nullptr;
  result = dst_key_fromlabel(name, alg, flags, static_cast<unsigned int>(s.protocol), rdclass,
                             s.engine, label.c_str(), nullptr, mctx, &key);
  kel_entropy_stopcallbacksources(ectx);
  if (result != KEL_R_SUCCESS) {
    char namestr[DNS_NAME_FORMATSIZE], algstr[DNS_SECALG_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    dns_secalg_format(alg, algstr, sizeof(algstr));
    fatal("failed to get key %s/%s: %s\n", namestr, algstr, kel_result_totext(result));
  }

  newkey_timing timing;
  timing.times = s.times;
  timing.now = now;
  timing.genonly = s.genonly;
  timing.oldstyle = s.oldstyle;
  timing.ksk = s.kskflag != 0;
  set_newkey_times(key, timing);
  if (s.setttl) dst_key_setttl(key, s.ttl);

  bool exact = false;
  // Checked before anything is written, so a key that is already there is not replaced. An exact
  // match is refused even with -y; a possible clash after revocation is refused by default and
  // becomes a warning with -y.
  if (key_collision(key, name, s.directory, mctx, &exact)) {
    std::string filename = key_filename(key, s.directory);
    if (exact) fatal("%s: %s already exists\n", program, filename.c_str());
    if (s.avoid_collisions)
      fatal("%s: %s could collide with another key upon revokation\n", program, filename.c_str());
    std::fprintf(stderr,
                 "%s: WARNING: Key %s could collide with another key upon revokation.  If you "
                 "plan to revoke keys, destroy this key and generate a different one.\n",
                 program, filename.c_str());
  }

  result = dst_key_tofile(key, s.options, s.directory);
  if (result != KEL_R_SUCCESS) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("failed to write key %s: %s\n", keystr, kel_result_totext(result));
  }
  // Printed only once the files are written, so a script reading standard output gets a name just
  // for a successful write.
  std::printf("%s\n", key_filename(key, nullptr).c_str());
  dst_key_free(&key);

  cleanup_logging(&log);
  cleanup_entropy(&ectx);
  dst_lib_destroy();
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  kel__mem_destroy(&mctx);
  return stdout_status();
}
