// What every DNSSEC tool shares: dying on errors, verbose notes, record
// type and signature text, logging and entropy set-up, the command-line
// readers of TTLs, times and classes, and the checks made on key files
// (private format version, key-id collisions in a key directory).
//
// The helpers that only print or die (fatal, check_result, vbprintf,
// type_format, sig_format) touch no shared state and may be called from
// any thread; set-up and clean-up run while the tool is single-threaded.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/rdatastruct.h>
#include <dns/types.h>

#include <dst/dst.h>

// Defined by each tool's main module: the message prefix and log tag, and
// the verbosity its -v option raises.
extern const char *program;
extern int verbose;

// "<program>: fatal: <message>\n" on standard error, the fatal callback,
// exit status 1 (from any thread: the first caller ends the process).
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The one clean-up fatal runs (heron removes its temporary output).
void setfatalcallback(void (*callback)());
// fatal("<what>: <result text>") unless result is success.
void check_result(kel_result_t result, const char *what);
// The iterator's node and name; a new origin is no failure.
void dbiter_current(dns_dbiterator_t *it, dns_dbnode_t **node, dns_name_t *name);
// Moves the iterator on: false at the end, fatal on a failure.
bool dbiter_next(dns_dbiterator_t *it);
// "<program>: " and the message on standard error when verbose >= level
// (no newline is added).
void vbprintf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The type's text form, NUL-terminated (cut to fit).
void type_format(dns_rdatatype_t type, char *cp, unsigned int size);
// "signer/ALGORITHM/keytag" of a decoded RRSIG (cut to fit).
void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size);

// Logging to standard error at a level from the verbosity (0 warning, 1
// info, n > 1 debug n - 1), tagged with program; the context becomes the
// base and DNS libraries' context.
void setup_logging(int verbosity, kel_mem_t *mctx, kel_log_t **logp);
void cleanup_logging(kel_log_t **logp);

// Creates the entropy object on the first call and adds a source on each:
// randomfile names a file to mix in, "keyboard" typed input, NULL none
// beyond the operating system's generator.  Whatever is added, every byte
// still comes from the operating system's generator (the file or the
// typing are mixed in, never the only seed).
void setup_entropy(kel_mem_t *mctx, const char *randomfile, kel_entropy_t **ectx);
void cleanup_entropy(kel_entropy_t **ectx);

// Seconds in value units of suffix ("", s, mi, h, d, w, mo, y; only the
// first letters count); whole is the option text for messages.  The count
// is not cut to 32 bits: each caller refuses what does not fit its own.
std::uint64_t time_units(std::uint32_t value, const char *suffix, const char *whole);
// A number (decimal, 0x hex or 0 octal) with an optional unit; more than
// 32 bits of seconds is fatal.
std::uint32_t strtottl(const char *text);
// "0" or "-" (0, unset), or YYYYMMDD / YYYYMMDDHHMMSS / "now" / nothing
// (the base), each optionally followed by +offset[unit] or -offset[unit].
// A result outside 32-bit seconds since the epoch is fatal.
kel_stdtime_t strtotime(const char *text, std::int64_t now, std::int64_t base);
// NULL gives IN.
dns_rdataclass_t strtoclass(const char *text);

// The exit status once everything is printed: 1 with "write error" on
// standard error when standard output could not take it all (a script
// that reads a key's name must not take an empty one for success).
int stdout_status();

// Whether the directory can be opened (the tools word their own message).
kel_result_t try_dir(const char *dirname);

// Refuses a key whose private format is not v1.3 (the text says whether
// -f upgrades or downgrades it).
void check_keyversion(const dst_key_t *key, const char *keystr);
// Makes the private format v1.3; a key from before v1.3 carried no timing,
// so it gets Created = now.
void set_keyversion(dst_key_t *key);

// Whether a key of the same owner and algorithm in dir has the new key's
// id, or would take it or give it when either is revoked.  exact (may be
// NULL) is set for an equal id, which would overwrite that key's files.
// Key files that cannot be read count by the id in their name.
bool key_collision(const dst_key_t *key, const dns_name_t *name, const char *dir,
                   kel_mem_t *mctx, bool *exact);
