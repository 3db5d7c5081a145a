// plover: makes a DNSSEC, KEY, HMAC or Diffie-Hellman key pair, or the
// successor of an existing key, and prints the base name of its files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>
#include <unistd.h>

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

// Turns a command line into one key pair on disk. main reads the options into a settings object,
// then either new_key (owner, algorithm and size from the options) or successor_key (the same from
// the -S key) fills in what is still open. The combination is checked before anything is
// generated, and keys are then made until one has an ID that does not collide in the target
// directory. The settings carry the state between these steps, so their order matters: later steps
// read values that earlier ones put in place. A refused value ends the program through fatal().
const char *program = "plover";
int verbose = 0;

namespace {

// Both passes over the arguments use this string: set_memdebugging in main and read_options. A
// colon marks a letter that takes a value, so a new option has to be added here as well as where
// it is handled.
constexpr const char *options = "3A:a:b:Cc:D:d:E:eFf:Gg:hI:i:K:kL:m:n:P:p:qR:r:S:s:T:t:v:";
constexpr const char *default_algorithm = "RSASHA1";
constexpr const char *default_nsec3_algorithm = "NSEC3RSASHA1";

// Ends the process with status 255, so it does not come back to its caller; read_options also
// hands it to other_option as a callback. The size ranges printed here are written out by hand and
// have to be kept in step with check_size and hmac_algorithms.
[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "    %s [options] name\n\n", program);
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "    name: owner of the key\n");
  std::fprintf(stderr, "Options:\n");
  std::fprintf(stderr, "    -K <directory>: write keys into directory\n");
  std::fprintf(stderr, "    -a <algorithm>:\n");
  std::fprintf(stderr, "        RSA | RSAMD5 | DSA | RSASHA1 | NSEC3RSASHA1 | NSEC3DSA |\n");
  std::fprintf(stderr, "        RSASHA256 | RSASHA512 | ECCGOST |\n");
  std::fprintf(stderr, "        ECDSAP256SHA256 | ECDSAP384SHA384 |\n");
  std::fprintf(stderr, "        DH | HMAC-MD5 | HMAC-SHA1 | HMAC-SHA224 | HMAC-SHA256 | \n");
  std::fprintf(stderr, "        HMAC-SHA384 | HMAC-SHA512\n");
  std::fprintf(stderr, "        (default: RSASHA1, or NSEC3RSASHA1 if using -3)\n");
  std::fprintf(stderr, "    -3: use NSEC3-capable algorithm\n");
  std::fprintf(stderr, "    -b <key size in bits>:\n");
  std::fprintf(stderr, "        RSAMD5:\t[512..%d]\n", 4096);
  std::fprintf(stderr, "        RSASHA1:\t[512..%d]\n", 4096);
  std::fprintf(stderr, "        NSEC3RSASHA1:\t[512..%d]\n", 4096);
  std::fprintf(stderr, "        RSASHA256:\t[512..%d]\n", 4096);
  std::fprintf(stderr, "        RSASHA512:\t[1024..%d]\n", 4096);
  std::fprintf(stderr, "        DH:\t\t[128..4096]\n");
  std::fprintf(stderr, "        DSA:\t\t[512..1024] and divisible by 64\n");
  std::fprintf(stderr, "        NSEC3DSA:\t[512..1024] and divisible by 64\n");
  std::fprintf(stderr, "        ECCGOST:\tignored\n");
  std::fprintf(stderr, "        ECDSAP256SHA256:\tignored\n");
  std::fprintf(stderr, "        ECDSAP384SHA384:\tignored\n");
  std::fprintf(stderr, "        HMAC-MD5:\t[1..512]\n");
  std::fprintf(stderr, "        HMAC-SHA1:\t[1..160]\n");
  std::fprintf(stderr, "        HMAC-SHA224:\t[1..224]\n");
  std::fprintf(stderr, "        HMAC-SHA256:\t[1..256]\n");
  std::fprintf(stderr, "        HMAC-SHA384:\t[1..384]\n");
  std::fprintf(stderr, "        HMAC-SHA512:\t[1..512]\n");
  std::fprintf(stderr, "        (if using the default algorithm, key size\n"
                       "        defaults to 2048 for KSK, or 1024 for all others)\n");
  std::fprintf(stderr, "    -n <nametype>: ZONE | HOST | ENTITY | USER | OTHER\n");
  std::fprintf(stderr, "        (DNSKEY generation defaults to ZONE)\n");
  std::fprintf(stderr, "    -c <class>: (default: IN)\n");
  std::fprintf(stderr, "    -d <digest bits> (0 => max, default)\n");
  std::fprintf(stderr, "    -E <engine name>\n");
  std::fprintf(stderr, "    -f <keyflag>: KSK | REVOKE\n");
  std::fprintf(stderr, "    -g <generator>: use specified generator (DH only)\n");
  std::fprintf(stderr, "    -L <ttl>: default key TTL\n");
  std::fprintf(stderr, "    -p <protocol>: (default: 3 [dnssec])\n");
  std::fprintf(stderr, "    -r <randomdev>: a file of random data to mix in, or 'keyboard'\n");
  std::fprintf(stderr, "    -s <strength>: strength value this key signs DNS records with "
                       "(default: 0)\n");
  std::fprintf(stderr, "    -T <rrtype>: DNSKEY | KEY (default: DNSKEY; use KEY for SIG(0))\n");
  std::fprintf(stderr, "    -t <type>: "
                       "AUTHCONF | NOAUTHCONF | NOAUTH | NOCONF "
                       "(default: AUTHCONF)\n");
  std::fprintf(stderr, "    -h: print usage and exit\n");
  std::fprintf(stderr, "    -m <memory debugging mode>:\n");
  std::fprintf(stderr, "       usage | trace | record | size | mctx\n");
  std::fprintf(stderr, "    -v <level>: set verbosity level (0 - 10)\n");
  std::fprintf(stderr, "    -q: quiet: no progress output\n");
  std::fprintf(stderr, "Timing options:\n");
  std::fprintf(stderr, "    -P date/[+-]offset/none: set key publication date "
                       "(default: now)\n");
  std::fprintf(stderr, "    -A date/[+-]offset/none: set key activation date "
                       "(default: now)\n");
  std::fprintf(stderr, "    -R date/[+-]offset/none: set key revocation date\n");
  std::fprintf(stderr, "    -I date/[+-]offset/none: set key inactivation date\n");
  std::fprintf(stderr, "    -D date/[+-]offset/none: set key deletion date\n");
  std::fprintf(stderr, "    -G: generate key only; do not set -P or -A\n");
  std::fprintf(stderr, "    -C: generate a backward-compatible key, omitting all dates\n");
  std::fprintf(stderr, "    -S <key>: generate a successor to an existing key\n");
  std::fprintf(stderr, "    -i <interval>: prepublication interval for successor key "
                       "(default: 30 days)\n");
  std::fprintf(stderr, "Output:\n");
  std::fprintf(stderr, "     K<name>+<alg>+<id>.key, K<name>+<alg>+<id>.private\n");
  std::exit(255);
}

// Callback for dst_key_generate2, which passes the phase as a number: 0 prints '.', 1 prints '+',
// 3 prints a blank and other values print '*'.
void progress(int phase) {
  char c = phase == 0 ? '.' : phase == 1 ? '+' : phase == 3 ? ' ' : '*';
  std::putc(c, stderr);
  std::fflush(stderr);
}

// Accepts 512, 576, 640 and so on up to 1024. A size of 600 is within the range but leaves 24 when
// divided by 64, so it is refused.
bool dsa_size_ok(int size) { return size >= 512 && size <= 1024 && size % 64 == 0; }

// Rows are found by name in algorithm_number and by number in find_hmac. An algorithm without a
// row is treated as non-HMAC throughout this program.
struct hmac_algorithm {
  const char *name;
  unsigned int alg;
  int maxbits;         // key size
  int mindigestbits;   // truncation, besides 0 for the full digest
  int maxdigestbits;
  const char *sizename;  // as the key-size message names it
};

// The lower truncation limit is half the digest but not under 80 bits: HMAC-SHA256 has 256 / 2 =
// 128, while HMAC-MD5 would have 128 / 2 = 64 and gets 80. The key limit is independent of the
// digest, as HMAC-MD5 shows with 512 bits for a 128-bit digest.
constexpr hmac_algorithm hmac_algorithms[] = {
    {"HMAC-MD5", DST_ALG_HMACMD5, 512, 80, 128, "HMAC-MD5"},
    {"HMAC-SHA1", DST_ALG_HMACSHA1, 160, 80, 160, "HMAC-SHA1"},
    {"HMAC-SHA224", DST_ALG_HMACSHA224, 224, 112, 224, "HMAC-SHA224"},
    {"HMAC-SHA256", DST_ALG_HMACSHA256, 256, 128, 256, "HMAC-SHA256"},
    {"HMAC-SHA384", DST_ALG_HMACSHA384, 384, 192, 384, "HMAC-384"},
    {"HMAC-SHA512", DST_ALG_HMACSHA512, 512, 256, 512, "HMAC-SHA512"},
};

// A null result is an ordinary answer meaning that the algorithm is not an HMAC; check_size,
// algorithm_text and main rely on it as that test.
const hmac_algorithm *find_hmac(unsigned int alg) {
  for (const hmac_algorithm &h : hmac_algorithms)
    if (h.alg == alg) return &h;
  return nullptr;
}

// The size and digest-bit limits of the algorithm; HMAC keys become
// KEY-type keys.
void check_size(unsigned int alg, int size, int dbits, int *options) {
  // Size 0 passes in the cases below, since a null key must have size 0. Algorithms without a
  // case, such as ECDSA, reach the HMAC lookup and return from there with no size check.
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
      if (size != 0 && (size < 512 || size > 4096)) fatal("RSA key size %d out of range", size);
      return;
    case DST_ALG_RSASHA512:
      if (size != 0 && (size < 1024 || size > 4096)) fatal("RSA key size %d out of range", size);
      return;
    case DST_ALG_DH:
      if (size != 0 && (size < 128 || size > 4096)) fatal("DH key size %d out of range", size);
      return;
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
      if (size != 0 && !dsa_size_ok(size)) fatal("invalid DSS key size: %d", size);
      return;
    default:
      break;
  }
  const hmac_algorithm *h = find_hmac(alg);
  if (h == nullptr) return;
  if (size < 1 || size > h->maxbits) fatal("%s key size %d out of range", h->sizename, size);
  // Truncation 0 stands for the full digest and skips the range test. With HMAC-SHA256, 120 is
  // below 128 and fails on range, 132 is in range but leaves 4 when divided by 8 and fails on the
  // next test, and 136 passes both.
  if (dbits != 0 && (dbits < h->mindigestbits || dbits > h->maxdigestbits))
    fatal("%s digest bits %d out of range", h->name, dbits);
  if (dbits % 8 != 0) fatal("%s digest bits %d not divisible by 8", h->name, dbits);
  *options |= DST_TYPE_KEY;
}

// Negative defaults mean that an option was not given, which has to stay distinct from 0: size 0
// is a real request, and successor_key refuses -b by testing for size >= 0.
struct settings : newkey_options {
  bool default_alg = false;
  int size = -1;
  int dbits = 0;
  int generator = 0;
  int signatory = 0;
  int options = DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
  std::uint32_t typeflags = 0;  // -t of a KEY-type key
  const char *randomfile = nullptr;
  const char *predecessor = nullptr;
  // In seconds. If it is still negative after parsing, new_key makes it 0 and successor_key makes
  // it 30 days.
  std::int64_t interval = -1;
  bool quiet = false;
};

void read_options(int argc, char **argv, kel_stdtime_t now, settings *s) {
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    const char *arg = kel_commandline_argument;
    // Options that read_newkey_option takes do not reach the switch, so a case added below for one
    // of them would have no effect.
    if (read_newkey_option(ch, arg, now, s)) continue;
    switch (ch) {
      case 'b': {
        // The lower bound is 0, so a negative result cannot be a value and can only mean that the
        // text was refused.
        long v = strtobounded(arg, 0, 0x7fffffff);
        if (v < 0) fatal("-b requires a non-negative number");
        s->size = static_cast<int>(v);
        break;
      }
      case 'd': {
        long v = strtobounded(arg, 0, 0x7fffffff);
        if (v < 0) fatal("-d requires a non-negative number");
        s->dbits = static_cast<int>(v);
        break;
      }
      case 'e':
        std::fprintf(stderr, "phased-out option -e (was 'use (RSA) large exponent)\n");
        break;
      case 'g': {
        // Starting at 1 keeps 0 free to mean that no generator was given; main refuses a non-zero
        // generator for keys other than DH.
        long v = strtobounded(arg, 1, 0x7fffffff);
        if (v < 0) fatal("-g requires a positive number");
        s->generator = static_cast<int>(v);
        break;
      }
      case 'i':
        s->interval = strtottl(arg);
        break;
      case 'k':
        fatal("The -k option has been deprecated.\n"
              "To generate a key-signing key, use -f KSK.\n"
              "To generate a key with TYPE=KEY, use -T KEY.\n");
      case 'm':
        break;  // read in the first pass
      case 'q':
        s->quiet = true;
        break;
      case 'r':
        s->randomfile = arg;
        break;
      case 'S':
        s->predecessor = arg;
        break;
      case 's': {
        long v = strtobounded(arg, 0, 15);
        if (v < 0) fatal("-s must be followed by a number [0..15]");
        s->signatory = static_cast<int>(v);
        break;
      }
      case 'T':
        if (strcasecmp(arg, "KEY") == 0)
          s->options |= DST_TYPE_KEY;
        else if (strcasecmp(arg, "DNSKEY") != 0)
          fatal("unknown type '%s'", arg);
        break;
      default:
        other_option(ch, usage);
    }
  }
}

// Names are matched without regard to case. The HMAC names are looked up in the local table, and
// everything else is left to dns_secalg_fromtext, which decides whether the name is known.
unsigned int algorithm_number(const char *algname) {
  refuse_rsa(algname);
  for (const hmac_algorithm &h : hmac_algorithms)
    if (strcasecmp(algname, h.name) == 0) return h.alg;
  dns_secalg_t alg = 0;
  kel_textregion_t r{const_cast<char *>(algname), static_cast<unsigned int>(std::strlen(algname))};
  if (dns_secalg_fromtext(&alg, &r) != KEL_R_SUCCESS) fatal("unknown algorithm %s", algname);
  return alg;
}

// The mnemonic of an algorithm number for messages.
void algorithm_text(unsigned int alg, char *buf, unsigned int size) {
  if (const hmac_algorithm *h = find_hmac(alg))
    std::snprintf(buf, size, "%s", h->name);
  else
    dns_secalg_format(static_cast<dns_secalg_t>(alg), buf, size);
}

void read_name(const char *text, dns_name_t *name) {
  kel_buffer_t b;
  std::size_t len = std::strlen(text);
  kel_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(len));
  // The buffer is set up over the text but counts none of it as content yet; this marks all len
  // bytes as used, so that dns_name_fromtext has something to parse.
  kel_buffer_add(&b, static_cast<unsigned int>(len));
  // A relative name is completed with the root, so 'example.com' and 'example.com.' give the same
  // owner.
  kel_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
  if (result != KEL_R_SUCCESS) fatal("invalid key name %s: %s", text, kel_result_totext(result));
}

// The owner, algorithm and size of a new key, from the options alone.
void new_key(int argc, char **argv, kel_stdtime_t now, settings *s, dns_name_t *name,
             unsigned int *alg) {
  if (s->interval < 0) s->interval = 0;
  // Exactly one argument may follow the options. If the index is 3, argc must be 4: with 3 there
  // is no name, and with 5 there is one argument too many.
  if (argc < kel_commandline_index + 1) fatal("the key name was not specified");
  if (argc > kel_commandline_index + 1) fatal("extraneous arguments");
  read_name(argv[kel_commandline_index], name);

  if (s->algname == nullptr) {
    // default_alg remembers that the user named no algorithm, which is what allows the key size to
    // be defaulted further down.
    s->algname = s->nsec3 ? default_nsec3_algorithm : default_algorithm;
    s->default_alg = true;
    if (verbose > 0)
      std::fprintf(stderr, "no algorithm specified; defaulting to %s\n", s->algname);
  }
  *alg = algorithm_number(s->algname);
  // The bit has to be set before the -t test below, because -t is applied to KEY-type keys only.
  if (*alg == DST_ALG_DH) s->options |= DST_TYPE_KEY;
  if (s->nsec3 && !nsec3_capable(*alg))
    fatal("%s is incompatible with NSEC3; do not use the -3 option", s->algname);

  if ((s->options & DST_TYPE_KEY) != 0 && s->type != nullptr) {
    s->typeflags = keytype_flags(s->type);
    // This -t value asks for a null key, which has no size, so a missing -b becomes 0. It must
    // come before the defaults below: they would choose 1024 or stop with an error, and main
    // refuses a null key with a non-zero size.
    if (s->typeflags == DNS_KEYFLAG_TYPEMASK && s->size < 0) s->size = 0;
  }
  if (s->size < 0) {
    // A size is chosen for the user only with the default algorithm: 2048 for a KSK, otherwise
    // 1024. The elliptic curve algorithms have a fixed size and take 0; for the others -b is
    // required.
    if (s->default_alg) {
      s->size = s->kskflag != 0 ? 2048 : 1024;
      if (verbose > 0) std::fprintf(stderr, "key size not specified; defaulting to %d\n", s->size);
    } else if (*alg == DST_ALG_ECCGOST || *alg == DST_ALG_ECDSA256 || *alg == DST_ALG_ECDSA384) {
      s->size = 0;
    } else {
      fatal("key size not specified (-b option)");
    }
  }
  if (!s->oldstyle) apply_prepublication(&s->times, s->interval, now, true);
}

// The successor of the -S key: its owner, algorithm, size and flags, and
// Publish and Activate from its Inactive time.
void successor_key(int argc, kel_stdtime_t now, kel_mem_t *mctx, settings *s, dns_name_t *name,
                   unsigned int *alg, std::uint32_t *flags) {
  // 30 days: 30 * 86400 = 2592000 seconds.
  if (s->interval < 0) s->interval = 2592000;
  // Options such as -a and -P would contradict what is taken from the old key. The test has to run
  // while size and times still hold the user's input, because the code below overwrites them. The
  // first match in the table is the one reported.
  const struct {
    bool given;
    const char *letter;
  } refused[] = {{s->algname != nullptr, "a"}, {s->size >= 0, "b"},
                 {s->nametype != nullptr, "n"}, {s->type != nullptr, "t"},
                 {s->times.publish.given(), "P"}, {s->times.activate.given(), "A"},
                 {s->nsec3, "3"}, {s->oldstyle, "C"}, {s->genonly, "G"}};
  for (const auto &r : refused)
    if (r.given) fatal("-S and -%s cannot be used together", r.letter);
  if (argc > kel_commandline_index) fatal("extraneous arguments");

  dst_key_t *prevkey = nullptr;
  kel_result_t result = dst_key_fromnamedfile(s->predecessor, s->directory,
                                              DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &prevkey);
  if (result != KEL_R_SUCCESS)
    fatal("Invalid keyfile %s: %s", s->predecessor, kel_result_totext(result));
  if (!dst_key_isprivate(prevkey)) fatal("%s is not a private key", s->predecessor);

  dns_name_copy(dst_key_name(prevkey), name, nullptr);
  *alg = dst_key_alg(prevkey);
  s->size = static_cast<int>(dst_key_size(prevkey));
  *flags = dst_key_flags(prevkey);
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(prevkey, keystr, sizeof(keystr));

  int major = 0, minor = 0;
  dst_key_getprivateformat(prevkey, &major, &minor);
  // Only format 1.x with x of at least 3 is accepted, so 1.2 and 2.0 are both refused.
  if (major != 1 || minor < 3)
    fatal("Key %s has incompatible format version %d.%d\n\t"
          "It is not possible to generate a successor key.",
          keystr, major, minor);

  kel_stdtime_t activate = 0, inactive = 0, deletion = 0;
  if (dst_key_gettime(prevkey, DST_TIME_ACTIVATE, &activate) != KEL_R_SUCCESS)
    fatal("Key %s has no activation date.\n\t"
          "You must use avocet -A to set one before generating a successor.",
          keystr);
  if (dst_key_gettime(prevkey, DST_TIME_INACTIVE, &inactive) != KEL_R_SUCCESS)
    fatal("Key %s has no inactivation date.\n\t"
          "You must use avocet -I to set one before generating a successor.",
          keystr);
  // Counted in signed 64 bits, because an interval longer than the inactive time would wrap in 32
  // unsigned bits and look like a date far ahead. If the old key goes inactive 40 days from now,
  // the default interval puts publication 10 days from now; if it does so in 20 days, publication
  // would lie 10 days in the past and is refused.
  std::int64_t publish = static_cast<std::int64_t>(inactive) - s->interval;
  if (publish < static_cast<std::int64_t>(now))
    fatal("Key %s becomes inactive\n\t"
          "sooner than the prepublication period for the new key ends.\n\t"
          "Either change the inactivation date with avocet -I,\n\t"
          "or use the -i option to set a shorter prepublication interval.",
          keystr);
  // The new key becomes active at the moment the old one goes inactive, so signing passes over
  // without a gap. publish lies between now and that moment, so the cast on the next line loses
  // nothing.
  s->times.activate = {inactive, true, false};
  s->times.publish = {static_cast<kel_stdtime_t>(publish), true, false};
  if (dst_key_gettime(prevkey, DST_TIME_DELETE, &deletion) != KEL_R_SUCCESS)
    std::fprintf(stderr,
                 "%s: WARNING: Key %s has no removal date;\n\t"
                 " it will remain in the zone indefinitely after rollover.\n\t"
                 " You can use avocet -D to change this.\n",
                 program, keystr);
  dst_key_free(&prevkey);
}

// DH and the HMAC algorithms are not in the list, so main generates them without a progress line.
bool shows_progress(unsigned int alg) {
  switch (alg) {
    case DST_ALG_RSAMD5:
    case DST_ALG_RSASHA1:
    case DST_ALG_NSEC3RSASHA1:
    case DST_ALG_RSASHA256:
    case DST_ALG_RSASHA512:
    case DST_ALG_DSA:
    case DST_ALG_NSEC3DSA:
    case DST_ALG_ECCGOST:
    case DST_ALG_ECDSA256:
    case DST_ALG_ECDSA384:
      return true;
    default:
      return false;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) usage();
  dns_result_register();
  // Runs before the memory context is created, so that the -m modes are set by then; read_options
  // passes over -m for that reason.
  set_memdebugging(argc, argv, options);

  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("out of memory");
  kel_stdtime_t now;
  kel_stdtime_get(&now);

  settings s;
  read_options(argc, argv, now, &s);
  // Input that does not come from a terminal counts as -q, so a script sees no progress marks.
  if (!isatty(0)) s.quiet = true;

  kel_entropy_t *ectx = nullptr;
  setup_entropy(mctx, s.randomfile, &ectx);
  kel_result_t result = dst_lib_init2(mctx, ectx, s.engine, 5);
  if (result != KEL_R_SUCCESS) fatal("could not initialize dst: %s", kel_result_totext(result));
  kel_log_t *log = nullptr;
  setup_logging(verbose, mctx, &log);

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  unsigned int alg = 0;
  std::uint32_t flags = 0;
  if (s.predecessor == nullptr)
    new_key(argc, argv, now, &s, name, &alg);
  else
    successor_key(argc, now, mctx, &s, name, &alg, &flags);
  char algstr[DNS_SECALG_FORMATSIZE + 16];
  algorithm_text(alg, algstr, sizeof(algstr));

  // Has to precede keytype: for HMAC algorithms check_size sets DST_TYPE_KEY, and the flags and
  // the protocol test below depend on it.
  check_size(alg, s.size, s.dbits, &s.options);
  if (s.generator != 0 && alg != DST_ALG_DH) fatal("specified DH generator for a non-DH key");
  bool keytype = (s.options & DST_TYPE_KEY) != 0;
  flags |= nametype_flags(s.nametype, keytype) | s.typeflags;
  dns_rdataclass_t rdclass = strtoclass(s.classname);
  if (s.directory == nullptr) s.directory = ".";
  // The strength from -s goes into the signatory bits, which a null key must leave at 0; hence the
  // test further down comes after this line.
  if (keytype) flags |= static_cast<std::uint32_t>(s.signatory);
  if ((flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE) flags |= s.kskflag | s.revflag;
  if (s.protocol < 0) s.protocol = 3;
  if (!keytype && s.protocol != 3) fatal("invalid DNSKEY protocol: %d", s.protocol);
  bool null_key = (flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYFLAG_TYPEMASK;
  if (null_key) {
    if (s.size != 0) fatal("specified null key with non-zero size");
    if ((flags & DNS_KEYFLAG_SIGNATORYMASK) != 0) fatal("specified null key with signing authority");
  }
  // A zone key signs zone data with a private key whose public half is published; a key exchange
  // algorithm or a shared secret cannot do that.
  if ((flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE &&
      (alg == DST_ALG_DH || find_hmac(alg) != nullptr))
    fatal("a key with algorithm '%s' cannot be a zone key", algstr);
  unsigned int param = alg == DST_ALG_DH ? static_cast<unsigned int>(s.generator) : 0;
  bool show_progress = shows_progress(alg) && !s.quiet;

  newkey_timing timing;
  timing.times = s.times;
  timing.now = now;
  timing.genonly = s.genonly;
  timing.oldstyle = s.oldstyle;
  timing.ksk = s.kskflag != 0;
  timing.warn_early_delete = true;

  dst_key_t *key = nullptr;
  bool conflict = false;
  // Key IDs are only 16 bits wide, so two keys of one owner can share one. Digest bits, dates and
  // TTL are set on each pass because each pass starts from a new key object.
  do {
    conflict = false;
    if (show_progress) {
      std::fprintf(stderr, "Generating key pair.");
      result = dst_key_generate2(name, alg, static_cast<unsigned int>(s.size), param, flags,
                                 static_cast<unsigned int>(s.protocol), rdclass, mctx, &key,
                                 progress);
      std::putc('\n', stderr);
      std::fflush(stderr);
    } else {
      result = dst_key_generate2(name, alg, static_cast<unsigned int>(s.size), param, flags,
                                 static_cast<unsigned int>(s.protocol), rdclass, mctx, &key,
                                 nullptr);
    }
    kel_entropy_stopcallbacksources(ectx);
    if (result != KEL_R_SUCCESS) {
      char namestr[DNS_NAME_FORMATSIZE];
      dns_name_format(name, namestr, sizeof(namestr));
      fatal("failed to generate key %s/%s: %s\n", namestr, algstr, kel_result_totext(result));
    }
    dst_key_setbits(key, static_cast<std::uint16_t>(s.dbits));
    set_newkey_times(key, timing);
    if (s.setttl) dst_key_setttl(key, s.ttl);

    if (key_collision(key, name, s.directory, mctx, nullptr)) {
      conflict = true;
      // A null key has no random part, so another attempt would give the same ID and the loop
      // would not end. conflict stays true and leads to the error after the loop.
      if (null_key) break;
      if (verbose > 0) {
        char filename[255];
        kel_buffer_t b;
        kel_buffer_init(&b, filename, sizeof(filename));
        // The directory is passed here to show where the clash is, while the final output passes
        // null to get the base name alone.
        result = dst_key_buildfilename(key, 0, s.directory, &b);
        if (result != KEL_R_SUCCESS)
          fatal("dst_key_buildfilename returned: %s\n", kel_result_totext(result));
        std::fprintf(stderr,
                     "%s: %s already exists, or might collide with another key upon "
                     "revokation.  Generating a new key\n",
                     program, filename);
      }
      dst_key_free(&key);
    }
  } while (conflict);
  if (conflict) fatal("cannot generate a null key due to possible key ID collision");

  result = dst_key_tofile(key, s.options, s.directory);
  if (result != KEL_R_SUCCESS) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    fatal("failed to write key %s: %s\n", keystr, kel_result_totext(result));
  }
  char filename[255];
  kel_buffer_t b;
  kel_buffer_init(&b, filename, sizeof(filename));
  result = dst_key_buildfilename(key, 0, nullptr, &b);
  if (result != KEL_R_SUCCESS)
    fatal("dst_key_buildfilename returned: %s\n", kel_result_totext(result));
  // The base name goes to standard output and the progress marks to stderr, so a script can
  // capture the name.
  std::printf("%s\n", filename);
  dst_key_free(&key);

  cleanup_logging(&log);
  cleanup_entropy(&ectx);
  dst_lib_destroy();
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  // Destroyed last, because the entropy, dst and logging set-up were all given this context.
  kel__mem_destroy(&mctx);
  return stdout_status();
}
