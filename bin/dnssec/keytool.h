// What the key tools (plover, bittern, avocet, fulmar, curlew, dunlin)
// read alike from their command lines: option errors, the verbosity,
// memory debugging, algorithms, key flags and types, and the timing
// options with the times a new key gets from them.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

#include <dst/dst.h>

// The answer to every letter a tool's option switch does not handle
// itself: -h prints the usage; a letter the option parser rejected, and
// -F (listed by some tools, an option of none), print "invalid argument"
// and the usage ("-?" only the usage); any other letter is a listed
// letter without handler.
[[noreturn]] void other_option(int letter, void (*usage)());

// -v: a number in any base notation, the whole text.
int strtoverbose(const char *text);
// -m, read in a pass of its own before the memory context exists.
void set_memdebugging(int argc, char **argv, const char *options);
// A decimal number, the whole text, within [low, high]; -1 otherwise.
long strtobounded(const char *text, long low, long high);

// "RSA" alone is refused with a pointer to RSAMD5 (exit status 1).
void refuse_rsa(const char *algname);
// Algorithm numbers that can sign a zone with NSEC3.
bool nsec3_capable(unsigned int alg);
// -f: "K..." the KSK flag, "R..." the revoke flag.
std::uint32_t keyflag_option(const char *text);
// -t of a KEY-type key: the no-authentication and no-confidentiality bits.
std::uint32_t keytype_flags(const char *type);
// -n: the owner-type flags (NULL: zone for a DNSKEY, refused for a KEY).
std::uint32_t nametype_flags(const char *nametype, bool keytype);

// One of -P, -A, -R, -I, -D: a time, or "none" (with allow_none) to
// remove it.  A time of 0 ("0", "-") counts as removed as well.
struct keytime {
  kel_stdtime_t when = 0;
  bool set = false;
  bool unset = false;
  bool given() const { return set || unset; }
};
struct keytimes {
  keytime publish, activate, revoke, inactive, deletion;
};
void read_keytime(char letter, const char *text, std::int64_t now, bool allow_none,
                  keytime *time);
// read_keytime for the option letter when it is one of P, A, R, I, D;
// false for any other letter.
bool read_timing_option(int letter, const char *text, std::int64_t now, bool allow_none,
                        keytimes *times);

// The options plover and bittern share for a new key.
struct newkey_options {
  const char *algname = nullptr;
  const char *classname = nullptr;
  const char *directory = nullptr;
  const char *engine = nullptr;
  const char *nametype = nullptr;
  const char *type = nullptr;
  std::uint32_t kskflag = 0, revflag = 0;
  int protocol = -1;
  dns_ttl_t ttl = 0;
  bool setttl = false;
  bool nsec3 = false, oldstyle = false, genonly = false;
  keytimes times;
};
// Reads one of them (-3 -a -C -c -E -f -G -K -L -n -p -t -v and the timing
// letters); false for any other letter.
bool read_newkey_option(int letter, const char *arg, std::int64_t now, newkey_options *o);

// The timing of a new key (plover, bittern): Created now; Publish and
// Activate as given, else now (unless genonly or "none"); Revoke,
// Inactive and Delete as given.  An old-style key (v1.2) carries no
// timing and refuses every timing option.
struct newkey_timing {
  keytimes times;
  kel_stdtime_t now = 0;
  bool genonly = false;   // -G
  bool oldstyle = false;  // -C
  bool ksk = false;       // -f KSK
  bool warn_early_delete = false;
};
void set_newkey_times(dst_key_t *key, const newkey_timing &timing);

// With a prepublication interval, Publish and Activate are kept that far
// apart: the missing one follows from the other (both from now when
// neither is given and neither_from_now).  Fatal when they are closer, or
// when activation comes sooner than the interval from now.
void apply_prepublication(keytimes *times, std::int64_t interval, kel_stdtime_t now,
                          bool neither_from_now);
