// The master-file reader: RFC 1035 §5 text (with $ORIGIN, $TTL, $INCLUDE,
// $GENERATE, parentheses, "@", inherited owner, class and TTL, TTL units)
// and the raw binary format (dns/rawformat.h).  Every finished rdataset
// goes to callbacks->add (dns/callbacks.h); errors and warnings go to
// callbacks->error / ->warn as "file:line: message".
//
// TTL rules (RFC 1035 §5.1, RFC 2308 §4): a record without a TTL takes the
// $TTL value; without $TTL, the last explicit TTL ("using RFC1035 TTL
// semantics" is warned once); without either, an SOA takes its own
// minimum ("no TTL specified; using SOA MINTTL instead") and anything else
// is DNS_R_NOTTL unless DNS_MASTER_NOTTL.  TTLs above 2^31-1 become 0 with
// a warning (RFC 2181 §8).  Records of one rdataset with different TTLs
// take the first one's with a warning.
//
// $INCLUDE file [origin]: a relative file name is taken from the working
// directory (as zone file names are); the included file starts with the
// including file's owner and (unless given) origin, and both come back
// after it.  Nesting stops at 20 levels (KEL_R_RANGE).  $GENERATE
// start-stop[/step] lhs [ttl] [class] type rhs, with "$", "${offset,width,
// base}" (base d, o, x, X, n, N: reversed nibbles) and "\$" in lhs and
// rhs; it stops at its first bad record.
//
// Results: success; DNS_R_SEENINCLUDE (success, and an $INCLUDE was read:
// callers that track files reload on changes); the first error otherwise
// (with DNS_MASTER_MANYERRORS the load goes on after errors to report them
// all, still returning the first).  A raw file that is truncated or
// inconsistent is an error (DNS_R_FORMERR, KEL_R_UNEXPECTEDEND...), never a
// crash.
#pragma once

#include <cstdint>
#include <cstdio>

#include <kel/types.h>

#include <dns/types.h>

// Load options.  0x10 and 0x8000 are fixed (callers pass the numbers).
enum : unsigned int {
  DNS_MASTER_AGETTL = 0x00000001,      // raw/cache data: age TTLs by the dump time
  DNS_MASTER_MANYERRORS = 0x00000002,  // go on after errors, report them all
  DNS_MASTER_NOINCLUDE = 0x00000004,   // $INCLUDE is an error
  DNS_MASTER_ZONE = 0x00000008,        // a zone: SOA only at the top, out-of-zone dropped
  DNS_MASTER_HINT = 0x00000010,        // lenient: no zone checks (hints, key and DS sets)
  DNS_MASTER_SLAVE = 0x00000020,       // data from a master: name checks only warn
  DNS_MASTER_CHECKNS = 0x00000040,     // NS target that is an address: warn
  DNS_MASTER_FATALNS = 0x00000080,     // ... and fail
  DNS_MASTER_CHECKNAMES = 0x00000100,  // host-name rules on owners and targets: warn
  DNS_MASTER_CHECKNAMESFAIL = 0x00000200,  // ... and fail
  DNS_MASTER_CHECKWILDCARD = 0x00000400,   // non-terminal "*" labels: warn
  DNS_MASTER_CHECKMX = 0x00000800,     // MX target that is an address: warn
  DNS_MASTER_CHECKMXFAIL = 0x00001000, // ... and fail
  DNS_MASTER_RESIGN = 0x00002000,      // give signed rdatasets a re-sign time
  DNS_MASTER_KEY = 0x00004000,         // a key file: only KEY/DNSKEY records
  DNS_MASTER_NOTTL = 0x00008000,       // records without any TTL load with TTL 0
};

// File formats (the numbers callers pass: text 1, raw 2).
enum dns_masterformat_t : unsigned int {
  dns_masterformat_none = 0,
  dns_masterformat_text = 1,
  dns_masterformat_raw = 2,
};

// Raw header flags (fixed): 1 = written in the version 0 form, 2 =
// sourceserial is present.
enum : std::uint32_t {
  DNS_MASTERRAW_COMPAT = 0x01,
  DNS_MASTERRAW_SOURCESERIALSET = 0x02,
};
inline constexpr std::uint32_t DNS_RAWFORMAT_VERSION = 1;

struct dns_masterrawheader {
  std::uint32_t format;        // dns_masterformat_raw
  std::uint32_t version;       // 0 or 1
  std::uint32_t dumptime;      // seconds since the epoch
  std::uint32_t flags;         // DNS_MASTERRAW_*
  std::uint32_t sourceserial;  // serial of the source zone (flag 2)
  std::uint32_t lastxfrin;     // time of the last transfer in
};
using dns_masterrawheader_t = dns_masterrawheader;

// Defaults: raw format, current version, all else 0.
void dns_master_initrawheader(dns_masterrawheader_t *header);

// Completion of an incremental load, run on the caller's task: exactly
// once, never inside the starting call, KEL_R_CANCELED after a cancel.
using dns_loaddonefunc_t = void (*)(void *arg, kel_result_t result);
// Called with every file an $INCLUDE opens (the zone watches them).
using dns_masterincludecb_t = void (*)(const char *filename, void *arg);

// top: the zone's name (out-of-zone and SOA checks); origin: the initial
// $ORIGIN.  zclass: the zone's class (records of another class are an
// error).  resign: seconds before signature expiry that a signed rdataset
// is due for re-signing (DNS_MASTER_RESIGN).
kel_result_t dns_master_loadfile(const char *master_file, const dns_name_t *top,
                                 const dns_name_t *origin, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 kel_mem_t *mctx);
kel_result_t dns_master_loadfile2(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, dns_rdatacallbacks_t *callbacks,
                                  kel_mem_t *mctx, dns_masterformat_t format);
kel_result_t dns_master_loadfile3(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, std::uint32_t resign,
                                  dns_rdatacallbacks_t *callbacks, kel_mem_t *mctx,
                                  dns_masterformat_t format);
kel_result_t dns_master_loadfile4(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, std::uint32_t resign,
                                  dns_rdatacallbacks_t *callbacks,
                                  dns_masterincludecb_t include_cb, void *include_arg,
                                  kel_mem_t *mctx, dns_masterformat_t format);
// As loadfile4; a raw file's header is copied to *header (when not NULL;
// text files leave the defaults of dns_master_initrawheader there).
kel_result_t dns_master_loadfile5(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, std::uint32_t resign,
                                  dns_rdatacallbacks_t *callbacks,
                                  dns_masterincludecb_t include_cb, void *include_arg,
                                  kel_mem_t *mctx, dns_masterformat_t format,
                                  dns_masterrawheader_t *header);

// Text from an open stream (not closed) or from a buffer's remaining bytes.
kel_result_t dns_master_loadstream(FILE *stream, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   kel_mem_t *mctx);
kel_result_t dns_master_loadbuffer(kel_buffer_t *buffer, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   kel_mem_t *mctx);

// Incremental loads on a task: a quantum of records per event, so the
// task's other events interleave.  On success they return DNS_R_CONTINUE
// and *lctxp is a reference on the load (release with dns_loadctx_detach;
// the load keeps its own reference until done runs).  Every callback,
// done included, runs on task.
kel_result_t dns_master_loadfileinc(const char *master_file, const dns_name_t *top,
                                    const dns_name_t *origin, dns_rdataclass_t zclass,
                                    unsigned int options, dns_rdatacallbacks_t *callbacks,
                                    kel_task_t *task, dns_loaddonefunc_t done,
                                    void *done_arg, dns_loadctx_t **lctxp, kel_mem_t *mctx);
kel_result_t dns_master_loadfileinc2(const char *master_file, const dns_name_t *top,
                                     const dns_name_t *origin, dns_rdataclass_t zclass,
                                     unsigned int options, dns_rdatacallbacks_t *callbacks,
                                     kel_task_t *task, dns_loaddonefunc_t done,
                                     void *done_arg, dns_loadctx_t **lctxp, kel_mem_t *mctx,
                                     dns_masterformat_t format);
kel_result_t dns_master_loadfileinc4(const char *master_file, const dns_name_t *top,
                                     const dns_name_t *origin, dns_rdataclass_t zclass,
                                     unsigned int options, std::uint32_t resign,
                                     dns_rdatacallbacks_t *callbacks, kel_task_t *task,
                                     dns_loaddonefunc_t done, void *done_arg,
                                     dns_loadctx_t **lctxp, dns_masterincludecb_t include_cb,
                                     void *include_arg, kel_mem_t *mctx,
                                     dns_masterformat_t format, dns_masterrawheader_t *header);
kel_result_t dns_master_loadstreaminc(FILE *stream, const dns_name_t *top,
                                      const dns_name_t *origin, dns_rdataclass_t zclass,
                                      unsigned int options, dns_rdatacallbacks_t *callbacks,
                                      kel_task_t *task, dns_loaddonefunc_t done,
                                      void *done_arg, dns_loadctx_t **lctxp, kel_mem_t *mctx);

// Records processed per event of an incremental load.
inline constexpr unsigned int DNS_MASTER_LOADQUANTUM = 100;

void dns_loadctx_attach(dns_loadctx_t *source, dns_loadctx_t **target);
void dns_loadctx_detach(dns_loadctx_t **lctxp);
// Stops an incremental load: done runs later with KEL_R_CANCELED (or the
// result it had already reached).  Never runs anything inline.
void dns_loadctx_cancel(dns_loadctx_t *lctx);

// Event type of the load quanta (class 4, the DNS library).
inline constexpr unsigned int DNS_EVENT_MASTERQUANTUM = (4u << 16) | 0x60;
