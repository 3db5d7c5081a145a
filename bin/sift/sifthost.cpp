// The lookup engine: lookups, queries, transport, answers, keys.
#include "sifthost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include <kel/app.h>
#include <kel/base64.h>
#include <kel/entropy.h>
#include <kel/error.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/net.h>
#include <kel/netaddr.h>
#include <kel/parse.h>
#include <kel/random.h>
#include <kel/serial.h>
#include <kel/socket.h>
#include <kel/strerror.h>
#include <kel/task.h>
#include <kel/taskmgr.h>
#include <kel/time.h>
#include <kel/timer.h>

#include <dns/byaddr.h>
#include <dns/compress.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <dst/result.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <wren9/getaddresses.h>

#include "idn.h"

// Lookups waiting for their turn. requeue_lookup puts a follow-up at the front and start_lookup
// takes from the front, so a retry or referral runs before the names still queued behind it.
std::list<sift_lookup_t *> lookup_list;
std::list<sift_server_t> server_list;
// A lookup's origin points straight at an entry here and next_origin finds its place by comparing
// addresses, so entries have to stay where they are while a lookup refers to them. A std::list
// keeps its elements in place when others are added.
std::list<sift_searchlist_t> search_list;
// The one lookup in progress. start_lookup takes it off lookup_list and insists that this is null
// beforehand; check_next_lookup sets it back to null once the lookup has been destroyed.
sift_lookup_t *current_lookup = nullptr;
// Counts follow-ups since the last fresh search. requeue_lookup gives up once it passes 64, which
// ends a chain of referrals or retries that would otherwise go on without limit.
int lookup_counter = 0;
// free_now is set by destroy_libs once nothing is outstanding, and many functions insist that it
// is still false. cancel_now is set by cancel_all and makes completions drop their queries instead
// of starting new work.
bool free_now = false, cancel_now = false;
// Sockets held by queries, receives posted and sends posted. Each goes up where the operation
// starts and down in its completion or in release_socket; destroy_libs insists that all three are
// back at zero.
int sockcount = 0, recvcount = 0, sendcount = 0;
kel_mem_t *mctx = nullptr;
kel_task_t *global_task = nullptr;
// Guards the lookup lists, the counters and the state of queries. The event handlers take it at
// their outermost level, and the functions they call expect it to be held and do not take it
// again.
kel_mutex_t lookup_lock;
pebble_context_t *pbctx = nullptr;
// Becomes the retries of a new lookup and counts sends, not repeats: with 3, a silent UDP server
// is asked once, then again at 2 and 1 left, and then the lookup is given up.
int tries = 3;
// In seconds. Zero means not set, in which case bringup_timer uses the default its caller passes:
// 5 for UDP and 10 for TCP.
unsigned int timeout = 0;
std::uint16_t port = 53;
// -1 marks "not set", so setup_system fills in the value from the resolver configuration without
// overriding one chosen earlier.
int ndots = -1;
bool usesearch = false, showsearch = false, qr = false, check_ra = false, keep_open = false;
bool specified_source = false;
kel_sockaddr_t bind_address;
bool have_ipv4 = false, have_ipv6 = false;
// A non-empty keyfile wins over keysecret in setup_system. read_confkey also writes keysecret and
// keynametext, so that a key from a configuration-style file goes through the same code as one
// given as text.
char keyfile[MXNAME] = "", keysecret[MXNAME] = "", keynametext[MXNAME] = "";
// Null until parse_hmac or setup_file_key finds an algorithm; setup_text_key refuses to build a
// key while it is null.
const dns_name_t *hmacname = nullptr;
// Length of a truncated signature, in bits and rounded up to whole bytes. Zero means no truncation
// was asked for, and the key is then left as created.
unsigned int digestbits = 0;
dns_tsigkey_t *key = nullptr;
bool validated = true;
// Bytes received beyond the end of the parsed message. answer_of works it out before it prints an
// answer, and setup_lookup clears it before it prints a query.
unsigned int extrabytes = 0;
int idnoptions = 0;
// exitcode is mostly raised and not lowered: 9 for failed communication, at least 10 from fatal. A
// non-zero fatalexit replaces whatever fatal would have chosen.
int exitcode = 0, fatalexit = 0;
const char *progname = "sift";
int debugging = 0, debugtiming = 0, memdebugging = 0;
const char *resolv_conf_path = "/etc/resolv.conf";

namespace {

// Created in setup_libs on top of mctx and destroyed in destroy_libs, the task manager first so
// that no handler is still running when the others go.
kel_taskmgr_t *taskmgr = nullptr;
kel_timermgr_t *timermgr = nullptr;
kel_socketmgr_t *socketmgr = nullptr;
kel_entropy_t *entp = nullptr;
kel_log_t *lctx = nullptr;
// Tells destroy_libs that dst_lib_init succeeded and has to be undone.
bool is_dst_up = false;
// A kept TCP connection (+keepopen) and the address it goes to.
kel_socket_t *keep = nullptr;
// Has a meaning only while keep is set. send_tcp_connect reuses the connection just when the next
// server's address equals this one.
kel_sockaddr_t keepaddr;
// The wildcard source address of the socket being made.
kel_sockaddr_t bind_any;

// Indexed directly by response code, so the order is fixed: 2 is SERVFAIL, 3 is NXDOMAIN and 16 is
// BADVERS. Codes past the end are formatted as numbers by rcode_totext.
const char *const rcodetext[] = {"NOERROR",    "FORMERR",    "SERVFAIL",   "NXDOMAIN",
                                 "NOTIMP",     "REFUSED",    "YXDOMAIN",   "YXRRSET",
                                 "NXRRSET",    "NOTAUTH",    "NOTZONE",    "RESERVED11",
                                 "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
                                 "BADVERS"};

// Ties together the three ways an algorithm is known: the name a user types, the number a key
// file's key reports, and the domain name used in TSIG records. maxbits is the full digest length
// and the upper limit for truncation.
struct hmac_alg {
  const char *name;
  unsigned int dstalg;
  unsigned int maxbits;
  // The address of the library's pointer, not its value, so the pointer is read at the time an
  // entry is used.
  const dns_name_t *const *alg;
};
const hmac_alg hmacs[] = {
    {"hmac-md5", 157, 128, &dns_tsig_hmacmd5_name},
    {"hmac-sha1", 161, 160, &dns_tsig_hmacsha1_name},
    {"hmac-sha224", 162, 224, &dns_tsig_hmacsha224_name},
    {"hmac-sha256", 163, 256, &dns_tsig_hmacsha256_name},
    {"hmac-sha384", 164, 384, &dns_tsig_hmacsha384_name},
    {"hmac-sha512", 165, 512, &dns_tsig_hmacsha512_name},
};

// Cuts off text that does not fit and still ends it with a zero byte, which the fixed-size name
// fields rely on.
void copy_text(char *dst, const char *src, std::size_t size) {
  std::snprintf(dst, size, "%s", src);
}

// Both time_sent and elapsed_usec take their time from here, since the difference means something
// only if the two come from the same clock.
void now(struct timespec *ts) { clock_gettime(CLOCK_REALTIME, ts); }

void format_sockaddr(const kel_sockaddr_t *sa, char *buf, unsigned int size) {
  kel_sockaddr_format(sa, buf, size);
}

// The address without its port.
void format_address(const kel_sockaddr_t *sa, char *buf, std::size_t size) {
  // Starts out empty so that a failed conversion gives an empty string and not whatever was on the
  // stack.
  char tmp[64] = "";
  if (sa->type.sa.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &sa->type.sin6.sin6_addr, tmp, sizeof(tmp));
    // A link-local IPv6 address is of no use without its interface, so the scope goes after it:
    // scope id 2 adds "%2". The text can then be resolved again later by get_address.
    if (sa->type.sin6.sin6_scope_id != 0) {
      std::snprintf(buf, size, "%s%%%u", tmp, sa->type.sin6.sin6_scope_id);
      return;
    }
  } else {
    inet_ntop(AF_INET, &sa->type.sin.sin_addr, tmp, sizeof(tmp));
  }
  std::snprintf(buf, size, "%s", tmp);
}

}  // namespace

// --- messages ---------------------------------------------------------------------

void fatal(const char *format, ...) {
  // Does not return. Callers depend on that and go on below a failed check as if it had passed.
  va_list args;
  // Answers already printed go out first, so that they come before the message when both streams
  // end up in the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", progname);
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  // Raises a lower code to 10 but keeps a higher one; fatalexit, if set, overrides both.
  if (exitcode < 10) exitcode = 10;
  if (fatalexit != 0) exitcode = fatalexit;
  if (kel__task_current() != nullptr) {
    // On the engine's worker, while the main thread waits in the
    // application loop: leave without running the process's destructors
    // under it.
    std::fflush(stdout);
    // _exit writes out no stdio buffers, so both streams have to be flushed by hand before it.
    std::fflush(stderr);
    _exit(exitcode);
  }
  std::exit(exitcode);
}

// Costs little when debugging is off, but the arguments are evaluated by the caller either way, so
// they should have no side effects.
void debug(const char *format, ...) {
  if (debugging == 0) return;
  std::fflush(stdout);
  // Prefixes seconds and six-digit microseconds, so 5 s and 42 µs shows as "5.000042: ".
  if (debugtiming != 0) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::fprintf(stderr, "%d.%06d: ", static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
  }
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
}

namespace {

// "sifthost" for .../sifthost.cpp.
void module_of(const char *file, const char **name, int *len) {
  // Works without copying: name points into the file string, which goes on past the part wanted,
  // so the length has to be used when printing. The base name ends at its first dot, or at the end
  // of the string if there is none.
  const char *base = std::strrchr(file, '/');
  base = base == nullptr ? file : base + 1;
  const char *dot = std::strchr(base, '.');
  *name = base;
  *len = dot == nullptr ? static_cast<int>(std::strlen(base)) : static_cast<int>(dot - base);
}

}  // namespace

// Writes one line before waiting for the lock and "success" after getting it. In a debug trace, a
// "lock_lookup" without its "success" therefore marks a thread that is still waiting, and shows
// where.
void lock_lookup_at(const char *file, int line) {
  const char *name;
  int len;
  module_of(file, &name, &len);
  debug("lock_lookup %.*s:%d", len, name, line);
  check_result(kel_mutex_lock(&lookup_lock), "kel_mutex_lock");
  debug("success");
}

// The line is written while the lock is still held, so in the trace it comes before the "success"
// of whichever thread gets the lock next.
void unlock_lookup_at(const char *file, int line) {
  const char *name;
  int len;
  module_of(file, &name, &len);
  debug("unlock_lookup %.*s:%d", len, name, line);
  check_result(kel_mutex_unlock(&lookup_lock), "kel_mutex_unlock");
}

// For failures the program cannot go on from. Where a failure is expected, as with a refused
// connection or a bad packet, the result is examined by hand instead.
void check_result(kel_result_t result, const char *msg) {
  if (result != KEL_R_SUCCESS) fatal("%s: %s", msg, kel_result_totext(result));
}

const char *rcode_totext(unsigned int rcode) {
  // Shared between calls: the text for an unknown code lasts until the next unknown code is
  // formatted. Code 17 gives "?17".
  static char buf[12];  // "?65535" at most for 16-bit codes
  if (rcode < sizeof(rcodetext) / sizeof(rcodetext[0])) return rcodetext[rcode];
  std::snprintf(buf, sizeof(buf), "?%u", rcode);
  return buf;
}

// The nanosecond part may be negative and the signed arithmetic makes up for it. Sent at 10 s +
// 900,000,000 ns and read at 11 s + 100,000,000 ns, it gives 1,000,000 - 800,000 = 200,000
// microseconds.
long elapsed_usec(const sift_query_t *query) {
  struct timespec t;
  now(&t);
  return (t.tv_sec - query->time_sent.tv_sec) * 1000000L +
         (t.tv_nsec - query->time_sent.tv_nsec) / 1000L;
}

// --- name text operations -------------------------------------------------------

namespace {

// Returns only on success; any other result ends the program with the library's own text for it.
idn_result_t idn_check_result(idn_result_t r, const char *msg) {
  if (r != idn_success) {
    exitcode = 1;
    fatal("%s: %s", msg, idn_result_tostring(r));
  }
  return r;
}

// Installed as the name library's text filter. A name has just been written to the buffer from
// start onward, and this replaces that part with its decoded form in the local character set. A
// name that cannot be decoded stays in its encoded form and still counts as success, since that
// form is readable too.
kel_result_t output_filter(kel_buffer_t *buffer, unsigned int start, bool absolute) {
  char tmp1[256], tmp2[256];
  unsigned int len = kel_buffer_usedlength(buffer) - start;
  // Too long for the work buffer with its terminator, so the name stays as it is.
  if (len >= sizeof(tmp1)) return KEL_R_SUCCESS;
  std::memcpy(tmp1, kel__buffer_base_(buffer) + start, len);
  tmp1[len] = '\0';
  bool added_dot = false;
  // An absolute name printed without its final dot gets one for the decoder, and it is taken off
  // again afterwards. "example.com" is decoded as "example.com." and written back as
  // "example.com", so the caller sees the style it asked for.
  if (absolute && (len == 0 || tmp1[len - 1] != '.')) {
    if (len + 1 >= sizeof(tmp1)) return KEL_R_SUCCESS;
    tmp1[len++] = '.';
    tmp1[len] = '\0';
    added_dot = true;
  }
  if (idn_decodename(IDN_DECODE_APP, tmp1, tmp2, sizeof(tmp2)) != idn_success)
    return KEL_R_SUCCESS;
  std::size_t tlen = std::strlen(tmp2);
  if (added_dot && tlen > 0 && tmp2[tlen - 1] == '.') tmp2[--tlen] = '\0';
  // Checked before anything is removed: if the decoded text does not fit, the buffer still holds
  // the original name.
  if (buffer->length < start + tlen) return KEL_R_NOSPACE;
  // Takes the old text off the end of the buffer, and the next line puts the decoded text in its
  // place.
  kel_buffer_subtract(buffer, kel_buffer_usedlength(buffer) - start);
  kel_buffer_putmem(buffer, tmp2, static_cast<unsigned int>(tlen));
  return KEL_R_SUCCESS;
}

// The locale is taken from the environment first, because the conversions that follow go to and
// from the user's local character set.
void initialize_idn() {
  std::setlocale(LC_ALL, "");
  idn_result_t r = idn_nameinit(1);
  if (r != idn_success) fatal("idn api initialization failed: %s", idn_result_tostring(r));
  check_result(dns_name_settotextfilter(output_filter), "dns_name_settotextfilter");
}

// Copies len bytes, moves *p past them and adds no terminator. When the space up to end is too
// small nothing is written and *p stays put.
kel_result_t append(const char *text, std::size_t len, char **p, char *end) {
  if (len > static_cast<std::size_t>(end - *p)) return KEL_R_NOSPACE;
  std::memmove(*p, text, len);
  *p += len;
  return KEL_R_SUCCESS;
}

// Writes the last label, a dot, and then calls itself for what comes before: "a.b.c.d" becomes
// "d.", then "c.", then "b.", and finally "a", which has no dot left and ends the recursion. It
// looks at dots alone, so whether the labels are numbers is for the caller to check.
kel_result_t reverse_octets(const char *in, char **p, char *end) {
  const char *dot = std::strrchr(in, '.');
  if (dot == nullptr) return append(in, std::strlen(in), p, end);
  // Last label first, then the rest reversed.
  kel_result_t r = append(dot + 1, std::strlen(dot + 1), p, end);
  if (r != KEL_R_SUCCESS) return r;
  r = append(".", 1, p, end);
  if (r != KEL_R_SUCCESS) return r;
  // The recursion needs a string that ends before the last dot, and the input is const, so the
  // front part is copied.
  std::string head(in, static_cast<std::size_t>(dot - in));
  return reverse_octets(head.c_str(), p, end);
}

}  // namespace

// Extends name in place. A name that ends in a dot is already complete and is left as it is, which
// is how a user keeps a search domain from being added.
kel_result_t append_textname(char *name, const char *origin, std::size_t size) {
  std::size_t namelen = std::strlen(name);
  std::size_t originlen = std::strlen(origin);
  if (namelen > 0 && name[namelen - 1] == '.') return idn_success;
  // Counts the joining dot, and the >= leaves room for the terminator. With size 10, "abc" and
  // "defgh" give 3 + 5 + 1 = 9, which passes and fills the ten bytes exactly.
  if (namelen + originlen + 1 >= size) return idn_buffer_overflow;
  if (*origin != '.') name[namelen++] = '.';
  std::memcpy(name + namelen, origin, originlen + 1);
  return idn_success;
}

// Tries the value as an IPv6 address first and lets the library build the nibble name. Whatever
// else comes in is treated as dotted text and reversed label by label, with the strict flag
// deciding whether it must be a full IPv4 address.
kel_result_t get_reverse(char *reverse, std::size_t len, const char *value, bool ip6int,
                         bool strict) {
  struct in6_addr in6;
  if (kel_net_pton(AF_INET6, value, &in6) == 1) {
    kel_netaddr_t addr;
    kel_netaddr_fromin6(&addr, &in6);
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    kel_result_t r = dns_byaddr_createptrname2(&addr, ip6int ? static_cast<unsigned int>(DNS_BYADDROPT_IPV6INT) : 0u, name);
    if (r != KEL_R_SUCCESS) return r;
    kel_buffer_t b;
    // One byte is held back for the terminator, which dns_name_totext does not write.
    kel_buffer_init(&b, reverse, static_cast<unsigned int>(len - 1));
    r = dns_name_totext(name, false, &b);
    if (r != KEL_R_SUCCESS) return r;
    reverse[kel_buffer_usedlength(&b)] = '\0';
    return KEL_R_SUCCESS;
  }
  struct in_addr in4;
  // First turns away what is no IPv4 address in any notation. The check below then also rejects
  // the short notations, which have fewer than three dots.
  if (strict && kel_net_aton(value, &in4) != 1) return DNS_R_BADDOTTEDQUAD;
  if (strict) {
    // Dotted-quad form only.
    int dots = count_dots(value);
    if (dots != 3 || kel_net_pton(AF_INET, value, &in4) != 1) return DNS_R_BADDOTTEDQUAD;
  }
  // Without strict, partial input is accepted: "a.b" becomes "b.a.in-addr.arpa.", the name of a
  // whole block.
  char *p = reverse;
  char *end = reverse + len;
  kel_result_t r = reverse_octets(value, &p, end);
  if (r != KEL_R_SUCCESS) return r;
  // The suffix has 14 characters; the fifteenth byte copied is its terminator, which ends the
  // string that append itself leaves open.
  r = append(".in-addr.arpa.", 15, &p, end);
  return r;
}

// Cuts the string up in place, so the tokens point into the caller's buffer. Empty tokens are
// skipped: "a,,b" gives "a", "b" and then null.
char *next_token(char **stringp, const char *delim) {
  char *res;
  do {
    res = strsep(stringp, delim);
    if (res == nullptr) break;
  } while (*res == '\0');
  return res;
}

int count_dots(const char *string) {
  int i = 0;
  for (const char *s = string; *s != '\0'; ++s)
    if (*s == '.') ++i;
  return i;
}

// Decimal only. It prints its own message on failure, and *uip is then left unchanged, so callers
// need only decide whether to go on.
kel_result_t parse_uint(std::uint32_t *uip, const char *value, std::uint32_t max,
                        const char *desc) {
  std::uint32_t n;
  kel_result_t r = kel_parse_uint32(&n, value, 10);
  if (r == KEL_R_SUCCESS && n > max) r = KEL_R_RANGE;
  if (r != KEL_R_SUCCESS) {
    std::printf("invalid %s '%s': %s\n", desc, value, kel_result_totext(r));
    return r;
  }
  *uip = n;
  return KEL_R_SUCCESS;
}

// --- lookups ----------------------------------------------------------------------

sift_lookup_t *make_empty_lookup() {
  INSIST(!free_now);
  sift_lookup_t *l = new sift_lookup_t();
  // The starting value for a new lookup; clone_lookup replaces it with what the old lookup has
  // left.
  l->retries = static_cast<std::uint32_t>(tries);
  kel_buffer_init(&l->soa_buf, l->soa_space, sizeof(l->soa_space));
  // Points into the lookup's own fdomain. A plain structure copy would leave the copy pointing
  // into the original, which is why clone_lookup starts with a new lookup and copies field by
  // field.
  l->referral_domain = dns_fixedname_initname(&l->fdomain);
  return l;
}

// Copies what was asked for and how to ask it, but not what belongs to a run: the message,
// queries, timer and signature state start afresh. The search origin is left out as well, so a
// caller that wants one sets it on the result. Without servers the list stays empty for the caller
// or setup_lookup to fill.
sift_lookup_t *clone_lookup(sift_lookup_t *lookold, bool servers) {
  INSIST(!free_now);
  sift_lookup_t *l = make_empty_lookup();
  copy_text(l->qname_text, lookold->qname_text, MXNAME);
  copy_text(l->cmdline, lookold->cmdline, MXNAME);
  l->qtype = lookold->qtype;
  l->qclass = lookold->qclass;
  l->orig_qtype = lookold->orig_qtype;
  l->qtype_given = lookold->qtype_given;
  l->qclass_given = lookold->qclass_given;
  l->trace = lookold->trace;
  l->nssearch = lookold->nssearch;
  l->identify = lookold->identify;
  l->identify_above = lookold->identify_above;
  l->ignore = lookold->ignore;
  l->recurse = lookold->recurse;
  l->aaonly = lookold->aaonly;
  l->adflag = lookold->adflag;
  l->cdflag = lookold->cdflag;
  l->first_hop = lookold->first_hop;
  l->tcp = lookold->tcp;
  l->comments = lookold->comments;
  l->stats = lookold->stats;
  l->question = lookold->question;
  l->answer = lookold->answer;
  l->authority = lookold->authority;
  l->additional = lookold->additional;
  l->fail = lookold->fail;
  l->search_pending = lookold->search_pending;
  l->tried_as_is = lookold->tried_as_is;
  l->besteffort = lookold->besteffort;
  l->dnssec = lookold->dnssec;
  l->nsid = lookold->nsid;
  l->udpsize = lookold->udpsize;
  l->edns = lookold->edns;
  // Carries over the tries left and not the full count, so a TCP lookup that is requeued after
  // each time-out does come to an end.
  l->retries = lookold->retries;
  l->ixfr_serial = lookold->ixfr_serial;
  l->is_transfer = lookold->is_transfer;
  l->pending = lookold->pending;
  // An empty referral domain means no referral has been followed yet, and there is nothing to
  // copy.
  if (lookold->referral_domain->length > 0)
    dns_name_copy(lookold->referral_domain, l->referral_domain, nullptr);
  if (servers) l->my_server_list = lookold->my_server_list;
  return l;
}

// Callers queue the copy before they cancel the old lookup. cancel_lookup sets retries to zero,
// which the copy would inherit, and it also calls check_if_done, which could take an empty list
// for the end of the work.
sift_lookup_t *requeue_lookup(sift_lookup_t *lookold, bool servers) {
  lookup_counter++;
  if (lookup_counter > 64) fatal("too many lookups");
  sift_lookup_t *l = clone_lookup(lookold, servers);
  debug("before insertion, init@%p -> %p, new@%p -> %p", static_cast<void *>(lookold),
        static_cast<void *>(lookold), static_cast<void *>(l), static_cast<void *>(l));
  lookup_list.push_front(l);
  return l;
}

namespace {

// Blocks of COMMSIZE bytes: one per lookup for the rendered query and one per query for what is
// received. A block goes back when its lookup or query is finished.
kel_mempool_t *commctx = nullptr;

void clear_query(sift_query_t *query);
void cancel_lookup(sift_lookup_t *lookup);

void release_timer(sift_lookup_t *lookup) {
  if (lookup->timer != nullptr) kel_timer_detach(&lookup->timer);
}

}  // namespace

// Reached once no query is left. Queries refer to the lookup and to the names in its server list,
// so both lists have to be empty before anything is released.
void destroy_lookup(sift_lookup_t *lookup) {
  debug("destroy_lookup(%p)", static_cast<void *>(lookup));
  INSIST(lookup->q.empty() && lookup->connecting.empty());
  for (sift_server_t &s : lookup->my_server_list)
    debug("freeing server %p belonging to %p", static_cast<void *>(&s),
          static_cast<void *>(lookup));
  lookup->my_server_list.clear();
  if (lookup->query_msg != nullptr) dns_message_destroy(&lookup->query_msg);
  if (lookup->query_sig != nullptr) {
    debug("freeing buffer %p", static_cast<void *>(lookup->query_sig));
    kel_buffer_free(&lookup->query_sig);
  }
  // Dropping the timer here also drops a time-out event that would carry a pointer to this lookup.
  release_timer(lookup);
  if (lookup->send_space != nullptr) {
    kel_mempool_put(commctx, lookup->send_space);
    lookup->send_space = nullptr;
  }
  if (lookup->tsig_ctx != nullptr) dns_tsigctx_destroy(&lookup->tsig_ctx);
  delete lookup;
}

// --- server and search lists -------------------------------------------------------

namespace {

// servername is what gets contacted, usually an address in text form, while userarg keeps what the
// user wrote so that output can show it.
sift_server_t make_server(const char *servname, const char *userarg) {
  REQUIRE(servname != nullptr);
  sift_server_t s;
  copy_text(s.servername, servname, MXNAME);
  copy_text(s.userarg, userarg, MXNAME);
  return s;
}

// Leaves out servers of a family the host has no networking for, since sending to them could not
// work. The result may therefore be empty even though the file lists servers; setup_system handles
// that case.
void copy_server_list(pebble_conf_t *conf, std::list<sift_server_t> *dest) {
  debug("copy_server_list()");
  for (unsigned int i = 0; i < conf->nsnext; ++i) {
    // Long enough for the longest IPv6 address in text form and its terminator.
    char tmp[46];
    int af;
    if (conf->nameservers[i].family == PEBBLE_ADDRTYPE_V4) {
      if (!have_ipv4) continue;
      af = AF_INET;
    } else {
      if (!have_ipv6) continue;
      af = AF_INET6;
    }
    if (pebble_net_ntop(af, conf->nameservers[i].address, tmp, sizeof(tmp)) == nullptr)
      continue;
    dest->push_back(make_server(tmp, tmp));
  }
}

// Returns zero on failure and passes the reason back, so that each caller can decide whether an
// unknown host is fatal.
int resolve(const char *host, std::uint16_t p, kel_sockaddr_t *addrs, int max,
            kel_result_t *resultp) {
  int count = 0;
  kel_result_t r = wren9_getaddresses(host, p, addrs, max, &count);
  *resultp = r;
  return r == KEL_R_SUCCESS ? count : 0;
}

}  // namespace

// Replaces the whole list with the addresses of one host, each carrying the name the user gave. A
// null argument leaves the list as it is.
void set_nameserver(const char *opt) {
  if (opt == nullptr) return;
  kel_sockaddr_t sockaddrs[MXSERVERS];
  kel_result_t result;
  // Port 0, because only the address text is kept; the real port is added when get_address
  // resolves that text just before sending.
  int count = resolve(opt, 0, sockaddrs, MXSERVERS, &result);
  if (result != KEL_R_SUCCESS)
    fatal("couldn't get address for '%s': %s", opt, kel_result_totext(result));
  debug("flush_server_list()");
  server_list.clear();
  for (int i = 0; i < count; ++i) {
    char tmp[MAXADDRLEN + 1];
    format_address(&sockaddrs[i], tmp, sizeof(tmp));
    server_list.push_back(make_server(tmp, opt));
  }
}

// Replaces the list by this single domain.
void set_search_domain(const char *domain) {
  search_list.clear();
  sift_searchlist_t s;
  copy_text(s.origin, domain, MXNAME);
  search_list.push_back(s);
}

// Adds the addresses of host to the lookup's own servers and returns how many there were. A caller
// that passes resultp gets the error back along with a count of 0; with a null resultp, an unknown
// host ends the program.
int getaddresses(sift_lookup_t *lookup, const char *host, kel_result_t *resultp) {
  kel_sockaddr_t sockaddrs[MXSERVERS];
  kel_result_t result;
  int count = resolve(host, 0, sockaddrs, MXSERVERS, &result);
  if (resultp != nullptr) *resultp = result;
  if (result != KEL_R_SUCCESS) {
    if (resultp == nullptr)
      fatal("couldn't get address for '%s': %s", host, kel_result_totext(result));
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    char tmp[MAXADDRLEN + 1];
    format_address(&sockaddrs[i], tmp, sizeof(tmp));
    lookup->my_server_list.push_back(make_server(tmp, host));
  }
  return count;
}

// Resolves to a single address just before a query is sent. The name may be a host name, so the
// call can take time; it is bracketed by block and unblock, and the unblock comes before the
// result is looked at so that a failure cannot skip it.
kel_result_t get_address(const char *host, std::uint16_t p, kel_sockaddr_t *sockaddr) {
  int count = 0;
  kel__app_block();
  kel_result_t r = wren9_getaddresses(host, p, sockaddr, 1, &count);
  kel__app_unblock();
  if (r != KEL_R_SUCCESS) return r;
  INSIST(count == 1);
  return KEL_R_SUCCESS;
}

// --- keys --------------------------------------------------------------------------

namespace {

// Rounds up to whole bytes, since a signature is cut at a byte: 97 gives 104, and 96 stays 96. The
// limits in hmacs are multiples of 8, so rounding cannot go beyond them.
void parse_bits(const char *value, const char *desc, std::uint32_t max) {
  std::uint32_t bits = 0;
  if (parse_uint(&bits, value, max, desc) != KEL_R_SUCCESS) fatal("couldn't parse digest bits");
  digestbits = (bits + 7) & ~0x7U;
}

// Works through decoding, name and key with one result variable, where a failure skips the steps
// after it. If the key cannot be created this is reported and the program goes on with key still
// null.
void setup_text_key() {
  debug("setup_text_key()");
  // Base64 turns 4 characters into 3 bytes, and 4 spare bytes cover rounding: 24 characters give
  // room for 22 bytes where 18 are needed.
  std::vector<unsigned char> secret(std::strlen(keysecret) * 3 / 4 + 4);
  kel_buffer_t sb;
  kel_buffer_init(&sb, secret.data(), static_cast<unsigned int>(secret.size()));
  kel_result_t result = kel_base64_decodestring(keysecret, &sb);
  dns_fixedname_t fkeyname;
  dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
  if (result == KEL_R_SUCCESS && hmacname == nullptr) result = DST_R_UNSUPPORTEDALG;
  if (result == KEL_R_SUCCESS) {
    kel_buffer_t nb;
    kel_buffer_init(&nb, keynametext, static_cast<unsigned int>(std::strlen(keynametext)));
    // The text is already in the array; this marks it as filled so that the parser sees it.
    kel_buffer_add(&nb, static_cast<unsigned int>(std::strlen(keynametext)));
    // The root as origin makes a key name typed without a final dot absolute.
    result = dns_name_fromtext(keyname, &nb, dns_rootname, 0, nullptr);
  }
  if (result == KEL_R_SUCCESS) {
    result = dns_tsigkey_create(keyname, hmacname, secret.data(),
                                static_cast<int>(kel_buffer_usedlength(&sb)), false, nullptr,
                                0, 0, mctx, nullptr, &key);
  }
  if (result != KEL_R_SUCCESS) {
    std::printf(";; Couldn't create key %s: %s\n", keynametext, kel_result_totext(result));
  } else if (digestbits != 0) {
    if (dns_tsigkey_setdigestbits(key, digestbits) != KEL_R_SUCCESS)
      std::printf(";; Couldn't create key %s: %s\n", keynametext,
                  kel_result_totext(KEL_R_RANGE));
  }
  // Reached on success and failure alike, so the decoded secret does not stay behind in freed
  // memory.
  kel_safe_memwipe(secret.data(), secret.size());
}

// Reads a key statement in configuration syntax, copies its parts into the global text fields and
// has setup_text_key build the key from them, as if they had been given by the user.
kel_result_t read_confkey() {
  if (access(keyfile, R_OK) != 0) return KEL_R_FILENOTFOUND;
  cfg_parser_t *pctx = nullptr;
  kel_result_t result = cfg_parser_create(mctx, nullptr, &pctx);
  if (result != KEL_R_SUCCESS) return result;
  cfg_obj_t *file = nullptr;
  result = cfg_parse_file(pctx, keyfile, &cfg_type_sessionkey, &file);
  const cfg_obj_t *keyobj = nullptr;
  if (result == KEL_R_SUCCESS) result = cfg_map_get(file, "key", &keyobj);
  if (result == KEL_R_SUCCESS) {
    const cfg_obj_t *secretobj = nullptr, *algobj = nullptr;
    (void)cfg_map_get(keyobj, "secret", &secretobj);
    (void)cfg_map_get(keyobj, "algorithm", &algobj);
    if (secretobj == nullptr || algobj == nullptr) fatal("key must have algorithm and secret");
    // The strings are copied out because the parsed tree they come from is destroyed at the end of
    // this function.
    copy_text(keynametext, cfg_obj_asstring(cfg_map_getname(keyobj)), MXNAME);
    copy_text(keysecret, cfg_obj_asstring(secretobj), MXNAME);
    // Has to come before setup_text_key, which uses the hmacname and digestbits this sets.
    parse_hmac(cfg_obj_asstring(algobj));
    setup_text_key();
  }
  if (file != nullptr) cfg_obj_destroy(pctx, &file);
  cfg_parser_destroy(&pctx);
  return result;
}

// Tries the file as a key file of the DST library first and, if that fails, as a configuration
// file. The second way creates the key itself, so the function returns straight after it.
void setup_file_key() {
  debug("setup_file_key()");
  dst_key_t *dstkey = nullptr;
  kel_result_t result = dst_key_fromnamedfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY,
                                              mctx, &dstkey);
  if (result != KEL_R_SUCCESS) {
    result = read_confkey();
    if (result != KEL_R_SUCCESS)
      std::fprintf(stderr, "Couldn't read key from %s: %s\n", keyfile,
                   kel_result_totext(result));
    return;
  }
  const dns_name_t *alg = nullptr;
  // Turns the algorithm number stored in the key into the name TSIG needs. A number that is not in
  // the table leaves alg null, and no key is made.
  for (const hmac_alg &h : hmacs)
    if (h.dstalg == dst_key_alg(dstkey)) alg = *h.alg;
  if (alg == nullptr) {
    std::printf(";; Couldn't create key %s: bad algorithm\n", keynametext);
  } else {
    hmacname = alg;
    result = dns_tsigkey_createfromkey(dst_key_name(dstkey), hmacname, dstkey, false, nullptr, 0,
                                       0, mctx, nullptr, &key);
    if (result != KEL_R_SUCCESS)
      std::printf(";; Couldn't create key %s: %s\n", keynametext, kel_result_totext(result));
  }
  dst_key_free(&dstkey);
}

}  // namespace

// Accepts an algorithm name with an optional length: "hmac-sha256-128" matches the first 11
// characters, finds the dash and passes "128" to parse_bits. An unknown name brings a warning and
// leaves hmacname as it was.
void parse_hmac(const char *hmacstr) {
  REQUIRE(hmacstr != nullptr);
  std::size_t len = std::strlen(hmacstr);
  if (len >= 20) fatal("unknown key type '%.*s'", static_cast<int>(len), hmacstr);
  // Cleared first so that a length from an earlier call does not carry over to an algorithm given
  // without one.
  digestbits = 0;
  for (const hmac_alg &h : hmacs) {
    std::size_t n = std::strlen(h.name);
    if (strcasecmp(hmacstr, h.name) == 0) {
      hmacname = *h.alg;
      return;
    }
    // Needs at least one character after the dash, so "hmac-sha1-" matches nothing and ends at the
    // warning. The dash also keeps one name from matching as the beginning of another.
    if (len > n + 1 && strncasecmp(hmacstr, h.name, n) == 0 && hmacstr[n] == '-') {
      hmacname = *h.alg;
      char desc[32];
      std::snprintf(desc, sizeof(desc), "digest-bits [0..%u]", h.maxbits);
      parse_bits(hmacstr + n + 1, desc, h.maxbits);
      return;
    }
  }
  std::fprintf(stderr, ";; Warning, ignoring invalid TSIG algorithm %s\n", hmacstr);
}

// --- set-up ------------------------------------------------------------------------

namespace {

// These two give the resolver configuration library the same memory context as the rest of the
// program; arg is the mctx passed to pebble_context_create.
void *mem_alloc(void *arg, std::size_t size) {
  return kel_mem_allocate(static_cast<kel_mem_t *>(arg), size);
}

void mem_free(void *arg, void *mem, std::size_t) {
  kel_mem_free(static_cast<kel_mem_t *>(arg), mem);
}

}  // namespace

// Builds the shared machinery from the bottom up: the memory context comes first since the rest
// allocates from it, then logging, then the task, timer and socket managers. It has to run before
// a lookup is set up or a lock taken.
void setup_libs() {
  debug("setup_libs()");
  if (kel_net_probeipv4() == KEL_R_SUCCESS) have_ipv4 = true;
  if (kel_net_probeipv6() == KEL_R_SUCCESS) have_ipv6 = true;
  if (!have_ipv4 && !have_ipv6) fatal("can't find either v4 or v6 networking");
  check_result(kel_mem_create(&mctx), "kel_mem_create");
  kel__mem_setname(mctx, "sift", nullptr);

  kel_logconfig_t *logconfig = nullptr;
  check_result(kel_log_create(mctx, &lctx, &logconfig), "kel_log_create");
  kel_log_setcontext(lctx);
  dns_log_init(lctx);
  dns_log_setcontext(lctx);
  check_result(kel_log_usechannel(logconfig, "default_debug", nullptr, nullptr),
               "kel_log_usechannel");
  kel_log_setdebuglevel(lctx, 0);

  check_result(kel_taskmgr_create(mctx, 1, 0, &taskmgr), "kel_taskmgr_create");
  // The completions of connects, sends, receives and timers are all delivered to this one task.
  check_result(kel_task_create(taskmgr, 0, &global_task), "kel_task_create");
  kel_task_setname(global_task, "sift", nullptr);
  check_result(kel_timermgr_create(mctx, &timermgr), "kel_timermgr_create");
  check_result(kel_socketmgr_create(mctx, &socketmgr), "kel_socketmgr_create");

  // The entropy source has to exist before dst_lib_init, which is given it. destroy_libs takes
  // them down in the opposite order.
  check_result(kel_entropy_create(mctx, &entp), "kel_entropy_create");
  check_result(dst_lib_init(mctx, entp, 0), "dst_lib_init");
  is_dst_up = true;

  check_result(kel_mempool_create(mctx, COMMSIZE, &commctx), "kel_mempool_create");
  kel_mempool_setname(commctx, "COMMPOOL");
  kel_mempool_setfreemax(commctx, 6);
  kel_mempool_setfillcount(commctx, 2);

  check_result(kel_mutex_init(&lookup_lock), "kel_mutex_init");
  // Makes the texts for DNS and DST result codes known, so that kel_result_totext can name them in
  // messages.
  dns_result_register();
  dst_result_register();
}

// Fills in from the system's resolver file what the user left open, then sets up name conversion
// and the key. It needs the memory context and the networking flags from setup_libs.
void setup_system() {
  debug("setup_system()");
  unsigned int flags = PEBBLE_CONTEXT_SERVERMODE;
  if (have_ipv4) flags |= PEBBLE_CONTEXT_USEIPV4;
  if (have_ipv6) flags |= PEBBLE_CONTEXT_USEIPV6;
  if (pebble_context_create(&pbctx, mctx, mem_alloc, mem_free, flags) != KEL_R_SUCCESS)
    fatal("pebble_context_create failed");
  // A file that does not exist is no error: the configuration then holds the library's defaults,
  // and the fallback to the local host below still applies.
  kel_result_t r = pebble_conf_parse(pbctx, resolv_conf_path);
  if (r != KEL_R_SUCCESS && r != KEL_R_NOTFOUND) fatal("parse of %s failed", resolv_conf_path);
  pebble_conf_t *conf = pebble_conf_get(pbctx);

  // A search list takes precedence; the single domain name is used only when there is none.
  if (conf->searchnxt > 0) {
    debug("create_search_list()");
    search_list.clear();
    for (unsigned int i = 0; i < conf->searchnxt; ++i) {
      sift_searchlist_t s;
      copy_text(s.origin, conf->search[i], MXNAME);
      search_list.push_back(s);
    }
  } else if (conf->domainname != nullptr) {
    sift_searchlist_t s;
    copy_text(s.origin, conf->domainname, MXNAME);
    search_list.push_back(s);
  }
  if (ndots == -1) {
    ndots = conf->ndots;
    debug("ndots is %d.", ndots);
  }
  // Servers named by the user are kept, and the file's own servers are then not consulted.
  if (server_list.empty()) copy_server_list(conf, &server_list);
  if (server_list.empty()) {
    // Only unusable servers in the file (or none): the local host.  When
    // the file is full there is no room for it; that is fatal only for a
    // lookup left with no server at all (see setup_lookup), not when the
    // user named servers of their own.
    if (have_ipv4) (void)pebble_conf_addnameserver(pbctx, "127.0.0.1", PEBBLE_ADDRTYPE_V4);
    if (have_ipv6) (void)pebble_conf_addnameserver(pbctx, "::1", PEBBLE_ADDRTYPE_V6);
    // A second pass over the same configuration, which now also holds the local host entries just
    // added.
    copy_server_list(conf, &server_list);
  }
  initialize_idn();
  // A key file wins over a secret given as text.
  if (keyfile[0] != '\0') {
    setup_file_key();
  } else if (keysecret[0] != '\0') {
    setup_text_key();
  }
}

// --- query building ----------------------------------------------------------------

namespace {

// Adds at the tail of the name's own linked list, whose links live inside the rdatasets. An empty
// list has a null tail, and then the head has to be set too.
void append_rdataset(dns_name_t *name, dns_rdataset_t *rds) {
  rds->link.prev = name->list.tail;
  rds->link.next = nullptr;
  if (name->list.tail != nullptr) {
    name->list.tail->link.next = rds;
  } else {
    name->list.head = rds;
  }
  name->list.tail = rds;
}

// A question has a type and a class but no data, which is what makequestion records. The rdataset
// comes from the message's own supply.
void add_question(dns_message_t *message, dns_name_t *name, dns_rdataclass_t rdclass,
                  dns_rdatatype_t rdtype) {
  dns_rdataset_t *rdataset = nullptr;
  check_result(dns_message_gettemprdataset(message, &rdataset), "dns_message_gettemprdataset()");
  dns_rdataset_makequestion(rdataset, rdclass, rdtype);
  append_rdataset(name, rdataset);
}

void add_opt(dns_message_t *msg, std::uint16_t udpsize, std::uint16_t edns, bool dnssec,
             bool nsid) {
  dns_rdataset_t *rdataset = nullptr;
  // Option code 3 is NSID. It is sent empty, which asks the server to fill in its identifier.
  dns_ednsopt_t opt{3, 0, nullptr};
  // 0x8000 is the DO bit, by which a client says it wants DNSSEC records.
  unsigned int flags = dnssec ? 0x8000 : 0;
  check_result(dns_message_buildopt(msg, &rdataset, edns, udpsize, flags, nsid ? &opt : nullptr,
                                    nsid ? 1 : 0),
               "dns_message_buildopt");
  check_result(dns_message_setopt(msg, rdataset), "dns_message_setopt");
}

// An IXFR query tells the server which version the client has by carrying an SOA record in its
// authority section. Just the serial matters, so the other fields are left at zero.
void insert_soa(sift_lookup_t *lookup) {
  unsigned char *p = lookup->soa_space;
  // MNAME and RNAME the root, SERIAL, then four zeros.
  std::memset(p, 0, 22);
  // Most significant byte first, as on the wire: serial 258 is stored as 0, 0, 1, 2. Bytes 0 and 1
  // are the two root names, one zero byte each.
  p[2] = static_cast<unsigned char>(lookup->ixfr_serial >> 24);
  p[3] = static_cast<unsigned char>(lookup->ixfr_serial >> 16);
  p[4] = static_cast<unsigned char>(lookup->ixfr_serial >> 8);
  p[5] = static_cast<unsigned char>(lookup->ixfr_serial);
  dns_rdata_t *rdata = nullptr;
  dns_rdatalist_t *rdatalist = nullptr;
  dns_rdataset_t *rdataset = nullptr;
  dns_name_t *soaname = nullptr;
  check_result(dns_message_gettemprdata(lookup->query_msg, &rdata), "dns_message_gettemprdata");
  // 22 is the whole record: two root names of 1 byte and five 4-byte numbers. The bytes lie in the
  // lookup and not on the stack, because they are still needed when setup_lookup renders the
  // message later.
  kel_region_t r{p, 22};
  dns_rdata_fromregion(rdata, lookup->qclass, 6, &r);
  check_result(dns_message_gettemprdatalist(lookup->query_msg, &rdatalist),
               "dns_message_gettemprdatalist");
  check_result(dns_message_gettemprdataset(lookup->query_msg, &rdataset),
               "dns_message_gettemprdataset");
  dns_rdatalist_init(rdatalist);
  rdatalist->type = 6;
  rdatalist->rdclass = lookup->qclass;
  rdatalist->ttl = 0;
  dns_rdatalist_append(rdatalist, rdata);
  check_result(dns_rdatalist_tordataset(rdatalist, rdataset), "dns_rdatalist_tordataset");
  check_result(dns_message_gettempname(lookup->query_msg, &soaname), "dns_message_gettempname");
  dns_name_clone(lookup->name, soaname);
  append_rdataset(soaname, rdataset);
  dns_message_addname(lookup->query_msg, soaname, DNS_SECTION_AUTHORITY);
}

}  // namespace

void setup_lookup(sift_lookup_t *lookup);

// Turns a waiting lookup into one rendered message and one query per server, without sending
// anything; do_lookup does that. The order matters: name and flags first, then the sections, then
// the key, then rendering, and the queries last because they share the rendered bytes.
void setup_lookup(sift_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  INSIST(!free_now);
  debug("setup_lookup(%p)", static_cast<void *>(lookup));
  dns_name_settotextfilter(output_filter);
  check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &lookup->query_msg),
               "dns_message_create");
  // A name newly asked by the user gets the full allowance of follow-ups, whatever the names
  // before it used up.
  if (lookup->fresh_search) {
    debug("resetting lookup counter.");
    lookup_counter = 0;
  }
  // A lookup that came with servers, from a referral or a retry, keeps them; others take the
  // global list.
  if (lookup->my_server_list.empty()) {
    debug("cloning server list");
    lookup->my_server_list = server_list;
  }
  if (lookup->my_server_list.empty()) fatal("add_nameserver failed");
  check_result(dns_message_gettempname(lookup->query_msg, &lookup->name),
               "dns_message_gettempname");
  kel_buffer_init(&lookup->name_buf, lookup->name_space, sizeof(lookup->name_space));

  char utf8_textname[MXNAME], utf8_origin[MXNAME], idn_textname[MXNAME];
  // Conversion takes two steps. Name and search domain are first brought to UTF-8 so that they can
  // be joined, and the joined name is then encoded for the wire, where its final length can also
  // be checked.
  idn_check_result(idn_encodename(IDN_LOCALCONV | IDN_DELIMMAP, lookup->qname_text,
                                  utf8_textname, sizeof(utf8_textname)),
                   "convert textname to UTF-8");
  if (lookup->fresh_search) {
    if (count_dots(utf8_textname) >= ndots || !usesearch) {
      lookup->origin = nullptr;
      lookup->tried_as_is = true;
      lookup->search_pending = usesearch;
    } else if (lookup->origin == nullptr && !search_list.empty()) {
      // With an empty search list the origin stays null, and the name goes out as typed after all.
      lookup->origin = &search_list.front();
      lookup->search_pending = false;
    }
  }
  if (lookup->origin != nullptr) {
    idn_check_result(idn_encodename(IDN_LOCALCONV | IDN_DELIMMAP, lookup->origin->origin,
                                    utf8_origin, sizeof(utf8_origin)),
                     "convert origin to UTF-8");
    idn_check_result(append_textname(utf8_textname, utf8_origin, sizeof(utf8_textname)),
                     "append origin to textname");
  }
  idn_check_result(idn_encodename(idnoptions | IDN_LOCALMAP | IDN_NAMEPREP | IDN_IDNCONV |
                                      IDN_LENCHECK,
                                  utf8_textname, idn_textname, sizeof(idn_textname)),
                   "convert UTF-8 textname to IDN encoding");
  debug("using root origin");
  kel_result_t result;
  // The first step of a trace asks for the servers of the root, whatever the user's name is. That
  // name stays in qname_text and is used from the next step on.
  if (lookup->trace && lookup->first_hop) {
    dns_name_clone(dns_rootname, lookup->name);
  } else {
    kel_buffer_t b;
    std::size_t len = std::strlen(idn_textname);
    kel_buffer_init(&b, idn_textname, static_cast<unsigned int>(len));
    kel_buffer_add(&b, static_cast<unsigned int>(len));
    // The root as origin makes the name absolute, which the check further down insists on. Its
    // bytes are stored in name_buf and so live as long as the lookup.
    result = dns_name_fromtext(lookup->name, &b, dns_rootname, 0, &lookup->name_buf);
    if (result != KEL_R_SUCCESS) {
      dns_message_puttempname(lookup->query_msg, &lookup->name);
      fatal("'%s' is not a legal name (%s)", lookup->qname_text, kel_result_totext(result));
    }
  }
  char store[MXNAME];
  dns_name_format(lookup->name, store, sizeof(store));
  trying(store, lookup);
  INSIST(dns_name_isabsolute(lookup->name));

  // answer_of compares this id with that of each incoming message to tell the answer from strays.
  std::uint32_t id;
  kel_random_get(&id);
  lookup->query_msg->id = static_cast<dns_messageid_t>(id);
  lookup->query_msg->opcode = 0;
  lookup->msg_counter = 0;
  // Tracing, and the second stage of an NS search, put their questions to the authoritative
  // servers themselves, so those must not recurse on their behalf.
  if (lookup->trace || (lookup->nssearch && !lookup->first_hop)) lookup->recurse = false;
  // 0x0100 is the RD bit. Types 252 and 251 are AXFR and IXFR; a zone transfer concerns the
  // server's own copy, so recursion makes no sense there.
  if (lookup->recurse && lookup->qtype != 252 && lookup->qtype != 251) {
    debug("recursive query");
    lookup->query_msg->flags |= 0x0100;
  }
  if (lookup->aaonly) {
    debug("AA query");
    lookup->query_msg->flags |= 0x0400;
  }
  if (lookup->adflag) {
    debug("AD query");
    lookup->query_msg->flags |= 0x0020;
  }
  if (lookup->cdflag) {
    debug("CD query");
    lookup->query_msg->flags |= 0x0010;
  }
  dns_message_addname(lookup->query_msg, lookup->name, DNS_SECTION_QUESTION);
  // The first step asks for NS records, type 2, and the user's type is put aside for answer_of to
  // restore. With an NS search the type is not saved here, as that search picks its own types.
  if (lookup->trace && lookup->first_hop) {
    if (!lookup->nssearch) lookup->orig_qtype = lookup->qtype;
    lookup->qtype = 2;
  }
  // AXFR runs over TCP only. IXFR counts as a transfer of several messages only when TCP was
  // chosen; over UDP its answer is one message and is handled like an ordinary one.
  if (lookup->qtype == 252) {
    lookup->is_transfer = true;
    lookup->tcp = true;
  } else if (lookup->qtype == 251 && lookup->tcp) {
    lookup->is_transfer = true;
  }
  add_question(lookup->query_msg, lookup->name, lookup->qclass, lookup->qtype);
  if (lookup->qtype == 251) insert_soa(lookup);

  lookup->tsig_ctx = nullptr;
  lookup->query_sig = nullptr;
  // Set before rendering, since the signature is added when the message is finished.
  if (key != nullptr) {
    debug("initializing keys");
    check_result(dns_message_settsigkey(lookup->query_msg, key), "dns_message_settsigkey");
  }
  lookup->send_space = static_cast<unsigned char *>(kel_mempool_get(commctx));
  if (lookup->send_space == nullptr) fatal("memory allocation failure");
  dns_compress_t cctx;
  check_result(dns_compress_init(&cctx, -1, mctx), "dns_compress_init");
  debug("starting to render the message");
  kel_buffer_init(&lookup->render_buf, lookup->send_space, COMMSIZE);
  check_result(dns_message_renderbegin(lookup->query_msg, &cctx, &lookup->render_buf),
               "dns_message_renderbegin");
  // Asking for a buffer size, for DNSSEC or for an EDNS version is enough to add an OPT record.
  // Whatever was not given gets a default: size 4096 and version 0.
  if (lookup->udpsize > 0 || lookup->dnssec || lookup->edns > -1) {
    if (lookup->udpsize == 0) lookup->udpsize = 4096;
    if (lookup->edns < 0) lookup->edns = 0;
    add_opt(lookup->query_msg, lookup->udpsize, static_cast<std::uint16_t>(lookup->edns),
            lookup->dnssec, lookup->nsid);
  }
  check_result(dns_message_rendersection(lookup->query_msg, DNS_SECTION_QUESTION, 0),
               "dns_message_rendersection");
  // Empty except for IXFR, where it holds the SOA record from insert_soa.
  check_result(dns_message_rendersection(lookup->query_msg, DNS_SECTION_AUTHORITY, 0),
               "dns_message_rendersection");
  check_result(dns_message_renderend(lookup->query_msg), "dns_message_renderend");
  debug("done rendering");
  dns_compress_invalidate(&cctx);
  // The answer's signature also covers that of the query, so the latter is kept for answer_of.
  if (key != nullptr)
    check_result(dns_message_getquerytsig(lookup->query_msg, mctx, &lookup->query_sig),
                 "dns_message_getquerytsig");
  // 512 bytes is the classic limit for a DNS message over UDP, so a longer query goes by TCP.
  if (kel_buffer_usedlength(&lookup->render_buf) > 512) lookup->tcp = true;
  lookup->pending = false;

  // One query per server, in list order; that order is the one in which the servers are tried.
  for (const sift_server_t &s : lookup->my_server_list) {
    sift_query_t *query = new sift_query_t();
    debug("create query %p linked to lookup %p", static_cast<void *>(query),
          static_cast<void *>(lookup));
    query->lookup = lookup;
    // These point into the lookup's server list and are not copies, so the list must not change
    // while queries exist.
    query->servname = const_cast<char *>(s.servername);
    query->userarg = const_cast<char *>(s.userarg);
    query->recvspace = static_cast<unsigned char *>(kel_mempool_get(commctx));
    if (query->recvspace == nullptr) fatal("memory allocation failure");
    kel_buffer_init(&query->recvbuf, query->recvspace, COMMSIZE);
    kel_buffer_init(&query->lengthbuf, query->length_space, 2);
    kel_buffer_init(&query->sendlen_buf, query->sendlen_space, 2);
    // Copies the descriptor and not the bytes: the queries of a lookup all send the same rendered
    // message. The links are cleared so that the copy belongs to no list.
    query->sendbuf = lookup->render_buf;
    query->sendbuf.link_prev = query->sendbuf.link_next = nullptr;
    lookup->q.push_back(query);
    query->in_q = true;
  }
  if (!lookup->q.empty() && qr) {
    extrabytes = 0;
    printmessage(lookup->q.front(), lookup->query_msg, true);
  }
}

// --- transport ---------------------------------------------------------------------

namespace {

void send_udp(sift_query_t *query);
void send_tcp_connect(sift_query_t *query);
void launch_next_query(sift_query_t *query, bool include_question);
void check_next_lookup(sift_lookup_t *lookup);
void check_if_done();
void recv_done(kel_task_t *task, kel_event_t *event);
void send_done(kel_task_t *task, kel_event_t *event);
void connect_done(kel_task_t *task, kel_event_t *event);
void tcp_length_done(kel_task_t *task, kel_event_t *event);
void connect_timeout(kel_task_t *task, kel_event_t *event);

// The server to try after this one, or null for the last one or a query no longer in the list. It
// has to be asked before clear_query or a move to connecting, both of which take the query out of
// the list.
sift_query_t *successor_of(sift_query_t *query) {
  sift_lookup_t *l = query->lookup;
  if (!query->in_q) return nullptr;
  for (auto it = l->q.begin(); it != l->q.end(); ++it) {
    if (*it == query) {
      ++it;
      return it == l->q.end() ? nullptr : *it;
    }
  }
  return nullptr;
}

// Undoes the sockcount++ made where the query got its socket, and does nothing when there is none.
// A connection kept for reuse survives, because keep holds a reference of its own.
void release_socket(sift_query_t *query) {
  if (query->sock == nullptr) return;
  INSIST(sockcount > 0);
  sockcount--;
  kel_socket_detach(&query->sock);
  debug("sockcount=%d", sockcount);
}

// A kept connection that failed is no use to later queries.
void forget_kept(sift_query_t *query) {
  if (keep != nullptr && query->sock == keep) kel_socket_detach(&keep);
}

// A descriptor for one send; the bytes stay where they are.
kel_buffer_t *clone_buffer(const kel_buffer_t *b) {
  // send_done frees this when the send completes.
  kel_buffer_t *c = static_cast<kel_buffer_t *>(kel_mem_allocate(mctx, sizeof(kel_buffer_t)));
  if (c == nullptr) fatal("memory allocation failure in %s:%d", "sifthost", __LINE__);
  *c = *b;
  c->link_prev = c->link_next = nullptr;
  return c;
}

// Takes a query out of everything that refers to it and then frees it. The caller must not touch
// the query afterwards, and needs to have fetched its lookup and successor beforehand. The lookup
// itself stays; check_next_lookup decides about that.
void clear_query(sift_query_t *query) {
  REQUIRE(query != nullptr);
  debug("clear_query(%p)", static_cast<void *>(query));
  sift_lookup_t *l = query->lookup;
  // The time-out handler starts from active_query, so that must not go on pointing at a query that
  // is gone.
  if (l->active_query == query) l->active_query = nullptr;
  if (query->in_q) {
    l->q.remove(query);
    query->in_q = false;
  }
  if (query->in_connecting) {
    l->connecting.remove(query);
    query->in_connecting = false;
  }
  if (query->recvlist.head == &query->recvbuf)
    kel_bufferlist_unlink(&query->recvlist, &query->recvbuf);
  if (query->lengthlist.head == &query->lengthbuf)
    kel_bufferlist_unlink(&query->lengthlist, &query->lengthbuf);
  // recvspace is set to null below, so clearing the same query twice stops here.
  INSIST(query->recvspace != nullptr);
  release_socket(query);
  kel_mempool_put(commctx, query->recvspace);
  query->recvspace = nullptr;
  kel_buffer_invalidate(&query->recvbuf);
  kel_buffer_invalidate(&query->lengthbuf);
  if (query->send_pending > 0) {
    // The send completion frees it.
    query->free_pending = true;
  } else {
    delete query;
  }
}

// Clears the query and goes on with its lookup (or the next one).
void drop_query(sift_query_t *query) {
  // Saved first, since the query may be deleted by the next call.
  sift_lookup_t *l = query->lookup;
  clear_query(query);
  check_next_lookup(l);
}

// Stops every query of the list: those with a socket through their
// cancelled operations, which clear them when they come back; the others
// at once.
void cancel_queries(std::list<sift_query_t *> &list, const char *what) {
  for (auto it = list.begin(); it != list.end();) {
    // The iterator moves on before the query is handled, because clear_query removes the entry
    // from this very list.
    sift_query_t *query = *it++;
    if (what != nullptr)
      debug("canceling %s query %p, belonging to %p", what, static_cast<void *>(query),
            static_cast<void *>(query->lookup));
    if (query->sock != nullptr) {
      // Does not end the query here. The outstanding connect or receive comes back as cancelled,
      // and its handler then clears the query.
      kel_socket_cancel(query->sock, global_task, KEL_SOCKCANCEL_ALL);
    } else {
      clear_query(query);
    }
  }
}

// Stops a lookup without freeing it: queries with sockets are still to come back. Callers go on to
// check_next_lookup, which destroys the lookup once its lists are empty.
void cancel_lookup(sift_lookup_t *lookup) {
  debug("cancel_lookup()");
  cancel_queries(lookup->q, nullptr);
  // Connections an NS search still has under way would otherwise wait
  // for an answer no one reads.
  cancel_queries(lookup->connecting, nullptr);
  check_if_done();
  release_timer(lookup);
  lookup->pending = false;
  // With these set, a completion that was already on its way is dropped, and a late timer event
  // finds nothing to do.
  lookup->retries = 0;
  lookup->cancelled = true;
}

// Starts the wait for one query in place of the lookup's earlier one. While another server remains
// it is just one second. With three servers and the UDP default, the waits are 1, 1 and 5 seconds.
void bringup_timer(sift_query_t *query, unsigned int default_timeout) {
  sift_lookup_t *l = query->lookup;
  unsigned int local_timeout;
  if (successor_of(query) != nullptr) {
    local_timeout = 1;
  } else {
    local_timeout = timeout != 0 ? timeout : default_timeout;
  }
  debug("have local timeout of %u", local_timeout);
  kel_interval_set(&l->interval, local_timeout, 0);
  release_timer(l);
  check_result(kel_timer_create(timermgr, kel_timertype_once, nullptr, &l->interval, global_task,
                                connect_timeout, l, &l->timer),
               "kel_timer_create");
}

// The time-out handler runs next, as if the time were up.  It comes from
// the lookup's own timer, so releasing the timer (cancel, destroy) also
// drops it and it can never reach a lookup that is gone, nor come twice.
void force_timeout(sift_lookup_t *l) {
  debug("force_timeout ()");
  release_timer(l);
  // An expiry time of now makes the timer due at once.
  kel_time_t expires;
  check_result(kel_time_now(&expires), "kel_time_now");
  check_result(kel_timer_create(timermgr, kel_timertype_once, &expires, nullptr, global_task,
                                connect_timeout, l, &l->timer),
               "kel_timer_create");
}

void bind_socket(kel_socket_t *sock, int pf) {
  // A source chosen by the user applies to all sockets and may be shared between them; otherwise
  // the wildcard address of the server's family leaves the choice to the system.
  if (specified_source) {
    check_result(kel_socket_bind(sock, &bind_address, KEL_SOCKET_REUSEADDRESS), "kel_socket_bind");
  } else {
    kel_sockaddr_anyofpf(&bind_any, pf);
    check_result(kel_socket_bind(sock, &bind_any, 0), "kel_socket_bind");
  }
}

// Posts one receive of at least `minimum` bytes into `buf`.
void post_read(sift_query_t *query, kel_bufferlist_t *list, kel_buffer_t *buf,
               unsigned int minimum, kel_taskaction_t action) {
  kel_bufferlist_append(list, buf);
  check_result(kel_socket_recvv(query->sock, list, minimum, global_task, action, query),
               "kel_socket_recvv");
  // Counted down again at the start of recv_done or tcp_length_done, whether the receive succeeded
  // or was cancelled.
  recvcount++;
  debug("recvcount=%d", recvcount);
}

// UDP passes a minimum of 1, as a datagram arrives whole. TCP passes the announced length, so that
// the completion comes only with the full message.
void post_recv(sift_query_t *query, unsigned int minimum) {
  post_read(query, &query->recvlist, &query->recvbuf, minimum, recv_done);
}

void post_length_read(sift_query_t *query) {
  kel_buffer_clear(&query->lengthbuf);
  post_read(query, &query->lengthlist, &query->lengthbuf, 2, tcp_length_done);
}

// The server's address; one that does not resolve counts as a time-out.
bool resolve_server(sift_query_t *query) {
  // On false the caller has to return at once: the time-out handler has been scheduled and will
  // move on to the next server or give up.
  if (get_address(query->servname, port, &query->sockaddr) == KEL_R_SUCCESS) return true;
  force_timeout(query->lookup);
  return false;
}

// Needs the server's address in the query, since the socket's family is taken from it.
void open_socket(sift_query_t *query, kel_sockettype_t type) {
  int pf = query->sockaddr.type.sa.sa_family;
  check_result(kel_socket_create(socketmgr, pf, type, &query->sock), "kel_socket_create");
  sockcount++;
  debug("sockcount=%d", sockcount);
  bind_socket(query->sock, pf);
}

// Sends, or sends again. The first call for a query resolves the server, opens the socket and
// posts the receive; a resend finds recv_posted set and reuses both, so an answer to either copy
// is accepted.
void send_udp(sift_query_t *query) {
  sift_lookup_t *l = query->lookup;
  debug("send_udp(%p)", static_cast<void *>(query));
  bringup_timer(query, 5);
  // Tells the time-out handler which query is being waited for.
  l->active_query = query;
  if (!query->recv_posted) {
    query->waiting_connect = false;
    if (!resolve_server(query)) return;
    open_socket(query, kel_sockettype_udp);
    query->recv_posted = true;
    kel_buffer_init(&query->recvbuf, query->recvspace, COMMSIZE);
    // Posted before the query goes out, so that the receive is in place when the answer comes.
    post_recv(query, 1);
  }
  kel_bufferlist_append(&query->sendlist, clone_buffer(&query->sendbuf));
  now(&query->time_sent);
  INSIST(query->sock != nullptr);
  // Raised before the send is posted. As long as it is above zero clear_query leaves the freeing
  // to send_done, which still needs the query.
  query->send_pending++;
  check_result(kel_socket_sendtov2(query->sock, &query->sendlist, global_task, send_done, query,
                                   &query->sockaddr, nullptr, KEL_SOCKFLAG_NORETRY),
               "kel_socket_sendtov");
  sendcount++;
  debug("sendcount=%d", sendcount);
}

// Starts a TCP query in one of three ways: it skips a server the chosen source address cannot
// reach, reuses the kept connection, or opens a new one. In the last case the query goes out from
// connect_done.
void send_tcp_connect(sift_query_t *query) {
  sift_lookup_t *l = query->lookup;
  debug("send_tcp_connect(%p)", static_cast<void *>(query));
  query->waiting_connect = true;
  l->active_query = query;
  if (!resolve_server(query)) return;
  if (specified_source && bind_address.type.sa.sa_family != query->sockaddr.type.sa.sa_family) {
    std::printf(";; Skipping server %s, incompatible address family\n", query->servname);
    query->waiting_connect = false;
    // Fetched before clear_query, which takes the query out of the list.
    sift_query_t *next = successor_of(query);
    clear_query(query);
    if (next == nullptr) {
      std::printf(";; No acceptable nameservers\n");
      check_next_lookup(l);
    } else {
      send_tcp_connect(next);
    }
    return;
  }
  INSIST(query->sock == nullptr);
  if (keep != nullptr && kel_sockaddr_equal(&keepaddr, &query->sockaddr)) {
    // A reused connection counts like a new one, because release_socket will count it down in the
    // same way.
    sockcount++;
    kel_socket_attach(keep, &query->sock);
    query->waiting_connect = false;
    // A kept connection the server has let go of silently must not hang
    // the lookup: the usual time-out applies.
    bringup_timer(query, 10);
    launch_next_query(query, true);
    return;
  }
  open_socket(query, kel_sockettype_tcp);
  bringup_timer(query, 10);
  check_result(kel_socket_connect(query->sock, &query->sockaddr, global_task, connect_done, query),
               "kel_socket_connect");
  if (l->nssearch && !l->first_hop) {
    // Every server of an NS search is connected at once.
    debug("sending next, since searching");
    // The query then moves from q to connecting, so that q holds just the servers still to be
    // started. The recursion works through them until none is left.
    sift_query_t *next = successor_of(query);
    l->q.remove(query);
    query->in_q = false;
    l->connecting.push_back(query);
    query->in_connecting = true;
    if (next != nullptr) send_tcp_connect(next);
  }
}

// Runs on a connected socket, both for the first message and to read further messages of a
// transfer. It posts the read of the next length and, if wanted, sends the query.
void launch_next_query(sift_query_t *query, bool include_question) {
  sift_lookup_t *l = query->lookup;
  debug("launch_next_query()");
  // The lookup was given up while the connection was being made, so the query is dropped and
  // nothing is sent.
  if (!l->pending || l->cancelled || cancel_now) {
    debug("ignoring launch_next_query because !pending");
    release_socket(query);
    query->waiting_connect = false;
    drop_query(query);
    return;
  }
  kel_buffer_clear(&query->sendlen_buf);
  kel_buffer_clear(&query->lengthbuf);
  // Over TCP a message is preceded by its length in two bytes, high byte first: 300 is sent as 1,
  // 44.
  kel_buffer_putuint16(&query->sendlen_buf,
                       static_cast<std::uint16_t>(kel_buffer_usedlength(&query->sendbuf)));
  // Only a whole query goes out: a length prefix is never sent without the
  // message it announces.
  bool sending = include_question && !query->got_first_soa;
  if (sending) {
    kel_bufferlist_append(&query->sendlist, clone_buffer(&query->sendlen_buf));
    kel_bufferlist_append(&query->sendlist, clone_buffer(&query->sendbuf));
  }
  post_length_read(query);
  if (sending) {
    now(&query->time_sent);
    // Prefix and message go out in a single call and complete together, so they count as one.
    query->send_pending++;
    check_result(kel_socket_sendv(query->sock, &query->sendlist, global_task, send_done, query),
                 "kel_socket_sendv");
    sendcount++;
    debug("sendcount=%d", sendcount);
  }
  query->waiting_connect = false;
}

void connect_done_locked(kel_event_t *event) {
  REQUIRE(event->ev_type == KEL_SOCKEVENT_CONNECT);
  INSIST(!free_now);
  auto *cev = static_cast<kel_socket_connev_t *>(event);
  kel_result_t result = cev->result;
  auto *query = static_cast<sift_query_t *>(event->ev_arg);
  // What is needed has been copied out of the event by now; nothing may use cev below this.
  kel_event_free(&event);
  sift_lookup_t *l = query->lookup;
  debug("connect_done()");
  INSIST(query->waiting_connect);
  query->waiting_connect = false;
  if (result == KEL_R_CANCELED) {
    debug("in cancel handler");
    release_socket(query);
    drop_query(query);
    return;
  }
  // A failed connection is reported at once and the next server tried without waiting for the
  // timer.
  if (result != KEL_R_SUCCESS) {
    char sockstr[128];
    kel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    debug("unsuccessful connection: %s", kel_result_totext(result));
    std::printf(";; Connection to %s(%s) for %s failed: %s.\n", sockstr, query->servname,
                l->qname_text, kel_result_totext(result));
    release_socket(query);
    if (exitcode < 9) exitcode = 9;
    // Asked before clear_query, which unsets active_query and takes the query out of its list.
    sift_query_t *next = l->active_query != nullptr ? successor_of(l->active_query) : nullptr;
    clear_query(query);
    if (next != nullptr && !l->cancelled && !cancel_now) {
      bringup_timer(next, 10);
      send_tcp_connect(next);
    } else {
      check_next_lookup(l);
    }
    return;
  }
  // The newest connection replaces the one kept so far. keep gets a reference of its own, so the
  // connection stays open after this query releases its socket.
  if (keep_open) {
    if (keep != nullptr) kel_socket_detach(&keep);
    kel_socket_attach(query->sock, &keep);
    keepaddr = query->sockaddr;
  }
  launch_next_query(query, true);
}

// The work is in a function of its own with several early returns; this wrapper makes sure each of
// them passes the unlock.
void connect_done(kel_task_t *, kel_event_t *event) {
  LOCK_LOOKUP;
  connect_done_locked(event);
  UNLOCK_LOOKUP;
}

// First half of reading a message over TCP: two bytes of length have arrived, and a read for
// exactly that many bytes follows, which ends in recv_done.
void tcp_length_done_locked(kel_event_t *event) {
  REQUIRE(event->ev_type == KEL_SOCKEVENT_RECVDONE);
  INSIST(!free_now);
  auto *sevent = static_cast<kel_socketevent_t *>(event);
  auto *query = static_cast<sift_query_t *>(event->ev_arg);
  sift_lookup_t *l = query->lookup;
  debug("tcp_length_done()");
  INSIST(recvcount > 0);
  recvcount--;
  INSIST(kel_bufferlist_head(&sevent->bufferlist) == &query->lengthbuf);
  // The buffer is part of the query, so it has to leave the event's list before the event is
  // freed.
  kel_bufferlist_unlink(&sevent->bufferlist, &query->lengthbuf);
  kel_result_t result = sevent->result;
  kel_event_free(&event);
  if (result == KEL_R_CANCELED) {
    drop_query(query);
    return;
  }
  if (result != KEL_R_SUCCESS) {
    char sockstr[128];
    kel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    std::printf(";; communications error to %s: %s\n", sockstr, kel_result_totext(result));
    // Has to come before release_socket, since it recognises the kept connection by the query's
    // socket.
    forget_kept(query);
    release_socket(query);
    drop_query(query);
    return;
  }
  if ((!l->pending && !l->nssearch) || l->cancelled || cancel_now) {
    // Read just before the lookup was given up: nothing more is read.
    debug("no longer pending.  Got %s", kel_result_totext(result));
    drop_query(query);
    return;
  }
  unsigned int length = kel_buffer_getuint16(&query->lengthbuf);
  if (length == 0) {
    // An empty frame carries no message; the answer is still to come, and
    // nothing is sent, which would put a stray length into the stream.
    debug("empty TCP frame, reading the next length");
    post_length_read(query);
    return;
  }
  // Limits the buffer to this one message, so that the receive cannot run on into the length of
  // the next.
  kel_buffer_init(&query->recvbuf, query->recvspace, length);
  INSIST(kel_bufferlist_empty(&query->recvlist));
  post_recv(query, length);
  debug("resubmitted recv request with length %d, recvcount=%d", length, recvcount);
}

void tcp_length_done(kel_task_t *, kel_event_t *event) {
  LOCK_LOOKUP;
  tcp_length_done_locked(event);
  UNLOCK_LOOKUP;
}

// The last place that touches what one send needed. It frees the buffer descriptors, frees the
// query if it was cleared meanwhile, and in an NS search over UDP goes on to the next server.
void send_done(kel_task_t *, kel_event_t *event) {
  REQUIRE(event->ev_type == KEL_SOCKEVENT_SENDDONE);
  LOCK_LOOKUP;
  auto *sevent = static_cast<kel_socketevent_t *>(event);
  auto *query = static_cast<sift_query_t *>(event->ev_arg);
  INSIST(sendcount > 0);
  sendcount--;
  debug("send_done(), sendcount = %d", sendcount);
  // These are the copies made by clone_buffer; the message bytes they describe belong to the
  // lookup.
  while (kel_buffer_t *b = kel_bufferlist_head(&sevent->bufferlist)) {
    kel_bufferlist_unlink(&sevent->bufferlist, b);
    kel_mem_free(mctx, b);
  }
  kel_event_free(&event);
  INSIST(query->send_pending > 0);
  query->send_pending--;
  if (query->free_pending) {
    // Cleared while the send was out; its lookup may be gone already.
    if (query->send_pending == 0) {
      debug("freeing query %p, done with send", static_cast<void *>(query));
      delete query;
    }
  } else {
    sift_lookup_t *l = query->lookup;
    // An NS search wants the answer of each server, so the next one is asked as soon as this send
    // is out. Over TCP send_tcp_connect has done that already, hence the test.
    if (l->nssearch && !l->first_hop && !l->tcp && !l->cancelled && !cancel_now) {
      sift_query_t *next = successor_of(query);
      if (next != nullptr) {
        debug("sending next, since searching");
        send_udp(next);
      }
    }
  }
  // A send may be the last thing outstanding after its lookup is gone, so the end of the work has
  // to be looked for here as well.
  check_if_done();
  UNLOCK_LOOKUP;
}

// Decides what follows silence, in this order: the next server, another round if tries are left,
// or giving up. After check_next_lookup the lookup may have been destroyed, so nothing below such
// a call uses it.
void connect_timeout_locked(sift_lookup_t *l) {
  debug("connect_timeout(%p)", static_cast<void *>(l));
  if (cancel_now || l->cancelled) {
    // Due just as everything was cancelled.
    return;
  }
  sift_query_t *query = l->active_query;
  sift_query_t *next = query != nullptr ? successor_of(query) : nullptr;
  if (next != nullptr) {
    debug("trying next server...");
    // Over UDP the old query stays open, and a late answer from its server still counts. Over TCP
    // the old connection is cancelled before the next is started.
    if (!l->tcp) {
      send_udp(next);
    } else {
      if (query->sock != nullptr) kel_socket_cancel(query->sock, global_task, KEL_SOCKCANCEL_ALL);
      send_tcp_connect(next);
    }
    return;
  }
  if (l->retries > 1 && (l->tcp || !l->q.empty())) {
    // A new UDP round starts at the front of the list and uses the sockets again. With retries at
    // 3 it drops to 2 and then 1, after which the test above fails and the lookup ends.
    if (!l->tcp) {
      l->retries--;
      debug("resending UDP request to first server");
      send_udp(l->q.front());
    } else {
      debug("making new TCP request, %d tries left", static_cast<int>(l->retries));
      // Lowered before the lookup is copied, because the copy takes over the value. A TCP retry
      // needs a new lookup, since its connections cannot be used again.
      l->retries--;
      requeue_lookup(l, true);
      cancel_lookup(l);
      check_next_lookup(l);
    }
    return;
  }
  std::fputs(l->cmdline, stdout);
  std::printf(";; connection timed out; no servers could be reached\n");
  cancel_lookup(l);
  check_next_lookup(l);
  if (exitcode < 9) exitcode = 9;
}

// The lookup's timer (or a forced time-out).
void connect_timeout(kel_task_t *, kel_event_t *event) {
  REQUIRE(event->ev_type == KEL_TIMEREVENT_IDLE || event->ev_type == KEL_TIMEREVENT_LIFE);
  INSIST(!free_now);
  // The event carries the lookup and not a query: the handler works out from active_query who was
  // being waited for.
  auto *l = static_cast<sift_lookup_t *>(event->ev_arg);
  kel_event_free(&event);
  LOCK_LOOKUP;
  connect_timeout_locked(l);
  UNLOCK_LOOKUP;
}

}  // namespace

// --- answers -----------------------------------------------------------------------

namespace {

// Rows of 16 bytes, in hexadecimal and then as text, with a dot for bytes outside 0x21 to 0x7d, so
// a space shows as a dot too.
void hex_dump(const unsigned char *data, unsigned int len) {
  std::printf("%u bytes\n", len);
  unsigned int i;
  for (i = 0; i < len; ++i) {
    std::printf("%02x ", data[i]);
    if (i % 16 == 15) {
      std::printf("         ");
      for (unsigned int j = i - 15; j <= i; ++j)
        std::putchar(data[j] >= 0x21 && data[j] <= 0x7d ? data[j] : '.');
      std::printf("\n");
    }
  }
  // The last, shorter row is padded by three blanks per missing byte so that its text lines up.
  // For 18 bytes the second row has 2 bytes, 14 gaps and then the text of bytes 16 and 17.
  if (len % 16 != 0) {
    for (unsigned int j = len % 16; j < 16; ++j) std::printf("   ");
    std::printf("         ");
    for (unsigned int j = len - len % 16; j < len; ++j)
      std::putchar(data[j] >= 0x21 && data[j] <= 0x7d ? data[j] : '.');
    std::printf("\n");
  }
}

bool next_origin(sift_lookup_t *oldlookup) {
  INSIST(!free_now);
  debug("next_origin()");
  debug("following up %s", oldlookup->qname_text);
  if (!usesearch) return false;
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  kel_result_t result = dns_name_fromstring2(name, oldlookup->qname_text, nullptr, 0, nullptr);
  if (result == KEL_R_SUCCESS &&
      (dns_name_isabsolute(name) ||
       static_cast<int>(dns_name_countlabels(name)) > ndots))
    return false;
  sift_searchlist_t *search;
  if (oldlookup->origin == nullptr && !oldlookup->search_pending) return false;
  if (oldlookup->origin == nullptr && oldlookup->search_pending) {
    search = search_list.empty() ? nullptr : &search_list.front();
    sift_lookup_t *nl = requeue_lookup(oldlookup, true);
    nl->origin = search;
    nl->search_pending = false;
  } else {
    search = nullptr;
    for (auto it = search_list.begin(); it != search_list.end(); ++it) {
      // Compares addresses, as origin points at the list entry itself. Reaching the end of the
      // list leaves search null.
      if (&*it == oldlookup->origin) {
        ++it;
        search = it == search_list.end() ? nullptr : &*it;
        break;
      }
    }
    // The list is used up. If the name has not been tried as typed yet, one last lookup follows
    // with a null origin; otherwise the search is over.
    if (search == nullptr && oldlookup->tried_as_is) return false;
    sift_lookup_t *nl = requeue_lookup(oldlookup, true);
    nl->origin = search;
  }
  cancel_lookup(oldlookup);
  return true;
}

// Turns the NS records of an answer into one new lookup whose servers are the addresses of those
// names. It returns how many addresses were found; with 0 there is nothing to follow, and the
// caller ends the lookup.
int followup_lookup(dns_message_t *msg, sift_query_t *query, dns_section_t section) {
  sift_lookup_t *old = query->lookup;
  sift_lookup_t *lookup = nullptr;
  INSIST(!free_now);
  debug("following up %s", old->qname_text);
  bool success = false;
  bool horizontal = false, bad = false;
  int numLookups = 0;
  int num;
  kel_result_t lresult, addresses_result = KEL_R_SUCCESS;
  char bad_namestr[MXNAME] = "";
  for (kel_result_t result = dns_message_firstname(msg, section); result == KEL_R_SUCCESS;
       result = dns_message_nextname(msg, section)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    if (section == DNS_SECTION_AUTHORITY) {
      dns_rdataset_t *soa = nullptr;
      // An SOA in the authority section marks a negative answer and not a referral, so there is
      // nowhere to go on to.
      if (dns_message_findtype(name, 6, 0, &soa) == KEL_R_SUCCESS) return 0;
    }
    dns_rdataset_t *rdataset = nullptr;
    if (dns_message_findtype(name, 2, 0, &rdataset) != KEL_R_SUCCESS) continue;
    // After the first step a referral has to lead further down the tree. One to the same zone is
    // reported but still followed; one that is not below the current zone is reported and its
    // records are skipped.
    if (old->trace && !old->first_hop) {
      int order = dns_name_compare(name, old->referral_domain);
      bool below = dns_name_issubdomain(name, old->referral_domain);
      if (order == 0) {
        if (!horizontal) std::printf(";; BAD (HORIZONTAL) REFERRAL\n");
        horizontal = true;
      } else if (!below) {
        if (!bad) std::printf(";; BAD REFERRAL\n");
        bad = true;
        continue;
      }
    }
    bool stop = false;
    for (result = dns_rdataset_first(rdataset); result == KEL_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
      // Takes at most 20 name servers in the first step.
      if (old->first_hop && old->ns_count >= 20) {
        stop = true;
        break;
      }
      old->ns_count++;
      dns_rdata_t rdata;
      dns_rdata_init(&rdata);
      dns_rdataset_current(rdataset, &rdata);
      dns_rdata_ns_t ns;
      if (dns_rdata_tostruct(&rdata, &ns, nullptr) != KEL_R_SUCCESS) continue;
      char namestr[MXNAME];
      dns_name_format(&ns.name, namestr, sizeof(namestr));
      dns_rdata_freestruct(&ns);
      // The first readable NS record creates the follow-up, and later records add their addresses
      // to it. The old lookup is cancelled but still exists, because its current query is not
      // cleared until answer_of has finished.
      if (!success) {
        success = true;
        lookup_counter++;
        lookup = requeue_lookup(old, false);
        cancel_lookup(old);
        lookup->is_transfer = false;
        // NS records in the answer section mean the server answers for the zone itself, so past
        // the first step there is nothing more to trace.
        if (!lookup->first_hop && section == DNS_SECTION_ANSWER) lookup->trace = false;
        lookup->nssearch = old->nssearch;
        lookup->first_hop = false;
        if (lookup->nssearch) lookup->recurse = false;
        // Records how far down the tree this step got, for the check on the next referral.
        dns_name_copy(name, lookup->referral_domain, nullptr);
      }
      // Passing lresult keeps one unknown server name from ending the program. The first failure
      // is remembered and becomes fatal only if no server at all could be resolved.
      num = getaddresses(lookup, namestr, &lresult);
      if (lresult != KEL_R_SUCCESS) {
        debug("couldn't get address for '%s': %s", namestr, kel_result_totext(lresult));
        if (addresses_result == KEL_R_SUCCESS) {
          addresses_result = lresult;
          copy_text(bad_namestr, namestr, sizeof(bad_namestr));
        }
      }
      numLookups += num;
    }
    if (stop) break;
  }
  if (numLookups == 0 && addresses_result != KEL_R_SUCCESS)
    fatal("couldn't get address for '%s': %s", bad_namestr,
          kel_result_totext(addresses_result));
  // No NS records among the answers: a referral carries them in the authority section, so that is
  // tried next. The second call is for another section and so cannot repeat this.
  if (lookup == nullptr && section == DNS_SECTION_ANSWER && (old->trace || old->nssearch))
    return followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
  // Puts the servers in random order, so that it is not the first one listed that gets asked each
  // time. Entries are picked at a random position, moved over one by one, and the range shrinks as
  // they go: with 3 servers it is i % 3, then i % 2, then 0.
  if (lookup != nullptr && numLookups > 1) {
    std::list<sift_server_t> shuffled;
    int n = numLookups;
    while (!lookup->my_server_list.empty()) {
      std::uint32_t i;
      kel_random_get(&i);
      auto it = lookup->my_server_list.begin();
      for (std::uint32_t j = i % static_cast<std::uint32_t>(n > 0 ? n : 1); j > 0; --j) {
        if (std::next(it) == lookup->my_server_list.end()) break;
        ++it;
      }
      // Moves the list node itself. Queries for this lookup do not exist yet, so none points at a
      // server name here.
      shuffled.splice(shuffled.end(), lookup->my_server_list, it);
      if (n > 1) n--;
    }
    lookup->my_server_list.swap(shuffled);
  }
  return numLookups;
}

// True when the transfer is over (or failed).
bool check_for_more_data(sift_query_t *query, dns_message_t *msg, unsigned int bytes,
                         kel_sockaddr_t *from) {
  // Progress is kept in the query, since a transfer may span many messages and this runs once for
  // each. A full zone begins and ends with the same SOA; an incremental one has further SOA
  // records in between, and the rules below tell which one is the last.
  sift_lookup_t *l = query->lookup;
  bool ixfr = l->qtype == 251;
  bool axfr = ixfr ? query->ixfr_as_axfr : l->qtype == 252;
  query->msg_count++;
  query->byte_count += bytes;
  kel_result_t result = dns_message_firstname(msg, DNS_SECTION_ANSWER);
  if (result != KEL_R_SUCCESS) {
    std::puts("; Transfer failed.");
    return true;
  }
  do {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      for (result = dns_rdataset_first(rds); result == KEL_R_SUCCESS;
           result = dns_rdataset_next(rds)) {
        query->rr_count++;
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(rds, &rdata);
        if (!query->got_first_soa && rdata.type != 6) {
          std::puts("; Transfer failed.  Didn't start with SOA answer.");
          return true;
        }
        // An ordinary record right after the first SOA means a full zone is coming, even if
        // changes were asked for. From here on the next SOA ends it.
        if (!query->got_second_rr && rdata.type != 6 && query->got_first_soa) {
          query->got_second_rr = true;
          query->second_serial = 0;
          query->ixfr_as_axfr = true;
          axfr = true;
          continue;
        }
        if (rdata.type != 6) continue;
        dns_rdata_soa_t soa;
        if (dns_rdata_tostruct(&rdata, &soa, nullptr) != KEL_R_SUCCESS) {
          std::puts("; Transfer failed.");
          return true;
        }
        std::uint32_t serial = soa.serial;
        dns_rdata_freestruct(&soa);
        if (!query->got_first_soa) {
          query->got_first_soa = true;
          query->first_serial = serial;
          debug("first_serial: %u", serial);
          // The client's serial is not older than the server's, so this single SOA is the whole
          // reply. The comparison is made by serial arithmetic, since serials wrap around.
          if (ixfr && kel_serial_ge(l->ixfr_serial, serial)) {
            debug("got up to date response");
            goto doexit;
          }
          continue;
        }
        if (axfr) {
          debug("doing axfr, got second SOA");
          goto doexit;
        }
        // The second SOA of an incremental transfer names the version the changes start from. If
        // it repeats the first serial, there are no changes and the transfer ends.
        if (!query->got_second_rr) {
          if (serial == query->first_serial) {
            debug("doing ixfr, got empty zone");
            goto doexit;
          }
          query->got_second_rr = true;
          query->second_serial = serial;
          continue;
        }
        // From serial 1 to 3 the SOA serials run 3, 1, 3, 3. The first 3 is first_serial and the 1
        // is second_serial; the next 3 opens the last additions and sets got_soa_repeat, and the
        // final 3 ends the transfer.
        if (serial == query->first_serial) {
          if (query->got_soa_repeat) goto doexit;
          query->got_soa_repeat = true;
        }
      }
    }
    result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
  } while (result == KEL_R_SUCCESS);
  // More to come: read the next message's length; nothing is sent.
  launch_next_query(query, false);
  return false;
doexit:
  // Statistics are reported once for the whole transfer, and only when it ended properly; the
  // failures above return without this.
  received(bytes, from, query);
  return true;
}

bool is_wildcard_or_multicast(const kel_sockaddr_t *sa) {
  // A server addressed in this way replies from an address of its own, so the usual comparison of
  // addresses would turn away each answer.
  if (kel_sockaddr_ismulticast(sa)) return true;
  if (sa->type.sa.sa_family == AF_INET) return sa->type.sin.sin_addr.s_addr == INADDR_ANY;
  if (sa->type.sa.sa_family == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&sa->type.sin6.sin6_addr);
  return false;
}

// What recv_done does with the query once the answer was looked at.
enum class rx {
  wait,  // keep waiting for a proper answer on the same socket
  drop,  // clear the query and go on with the lookup
  done,  // all done already
};

rx answer_of(sift_query_t *query, kel_socketevent_t *sevent, bool tcp);

// Every completed receive of a whole message, over UDP and TCP.
void recv_done(kel_task_t *, kel_event_t *event) {
  REQUIRE(event->ev_type == KEL_SOCKEVENT_RECVDONE);
  INSIST(!free_now);
  LOCK_LOOKUP;
  debug("recv_done()");
  INSIST(recvcount > 0);
  recvcount--;
  debug("recvcount=%d", recvcount);
  auto *sevent = static_cast<kel_socketevent_t *>(event);
  auto *query = static_cast<sift_query_t *>(event->ev_arg);
  INSIST(kel_bufferlist_head(&sevent->bufferlist) == &query->recvbuf);
  // The buffer belongs to the query and has to be off the event's list before the event is freed.
  kel_bufferlist_unlink(&sevent->bufferlist, &query->recvbuf);
  sift_lookup_t *l = query->lookup;
  bool tcp = query->sock != nullptr && kel_socket_gettype(query->sock) == kel_sockettype_tcp;
  // Something arrived, so the idle time is counted afresh, and a long transfer is not cut off
  // while its messages keep coming.
  if (tcp && l->timer != nullptr) (void)kel_timer_touch(l->timer);
  // After a result of done, the query and its lookup may have been destroyed, so nothing below
  // uses them in that case.
  rx what = answer_of(query, sevent, tcp);
  kel_event_free(&event);
  switch (what) {
    case rx::wait:
      // This is a UDP case: answer_of asks to wait only on datagrams. The buffer still holds the
      // rejected one and is emptied for the next, while the lookup's timer runs on.
      kel_buffer_init(&query->recvbuf, query->recvspace, COMMSIZE);
      post_recv(query, 1);
      break;
    case rx::drop:
      drop_query(query);
      break;
    case rx::done:
      break;
  }
  UNLOCK_LOOKUP;
}

// Judges one message step by step: whether anyone still waits for it, where it came from, its id,
// its form, its question, truncation, server failure and signature. What is left is printed or
// followed up. A wrong datagram is skipped, while over TCP the connection is given up.
rx answer_of(sift_query_t *query, kel_socketevent_t *sevent, bool tcp) {
  sift_lookup_t *l = query->lookup;
  // An NS search goes on taking answers even when the lookup is no longer pending, as it wants one
  // from each server.
  if ((!l->pending && !l->nssearch) || cancel_now || l->cancelled) {
    debug("no longer pending.  Got %s", kel_result_totext(sevent->result));
    query->waiting_connect = false;
    return rx::drop;
  }
  if (sevent->result != KEL_R_SUCCESS) {
    if (sevent->result == KEL_R_CANCELED) {
      debug("in recv cancel handler");
      query->waiting_connect = false;
    } else {
      std::printf(";; communications error: %s\n", kel_result_totext(sevent->result));
      forget_kept(query);
      release_socket(query);
    }
    return rx::drop;
  }
  unsigned char *data = static_cast<unsigned char *>(query->recvbuf.base);
  unsigned int len = kel_buffer_usedlength(&query->recvbuf);
  // A TCP connection has one known peer, so just datagrams carry a source address worth checking.
  kel_sockaddr_t *from = tcp ? &query->sockaddr : &sevent->address;
  if (!tcp) {
    bool same = kel_sockaddr_compare(from, &query->sockaddr, 0x0001 | 0x0002 | 0x0004);
    if (is_wildcard_or_multicast(&query->sockaddr))
      same = kel_sockaddr_getport(from) == kel_sockaddr_getport(&query->sockaddr);
    if (!same) {
      char buf1[128], buf2[128];
      format_sockaddr(from, buf1, sizeof(buf1));
      format_sockaddr(&query->sockaddr, buf2, sizeof(buf2));
      std::printf(";; reply from unexpected source: %s, expected %s\n", buf1, buf2);
      return rx::wait;
    }
  }
  kel_buffer_t b;
  kel_buffer_init(&b, data, len);
  kel_buffer_add(&b, len);
  dns_messageid_t id;
  unsigned int msgflags;
  // Reads the id and flags without parsing the rest, so that a stray message costs little and the
  // buffer stays ready for the full parse.
  kel_result_t result = dns_message_peekheader(&b, &id, &msgflags);
  bool refuse = false;
  if (result != KEL_R_SUCCESS || id != l->query_msg->id) {
    if (tcp) {
      if (result != KEL_R_SUCCESS) {
        std::printf(";; ERROR: short (< header size) message\n");
        return rx::drop;
      }
      if (!query->got_first_soa) {
        std::printf(";; %s: ID mismatch: expected ID %u, got %u\n", "ERROR",
                    l->query_msg->id, id);
        return rx::drop;
      }
      // Later messages of a transfer come over a connection that has already delivered its first
      // SOA, so a differing id brings one warning for the whole transfer and nothing more.
      if (query->warn_id_mismatch)
        std::printf(";; %s: ID mismatch: expected ID %u, got %u\n", "WARNING",
                    l->query_msg->id, id);
      query->warn_id_mismatch = false;
    } else {
      if (result != KEL_R_SUCCESS)
        std::printf(";; Warning: short (< header size) message received\n");
      else
        std::printf(";; Warning: ID mismatch: expected ID %u, got %u\n", l->query_msg->id, id);
      // Over UDP the message is passed over and the wait goes on, since the proper answer may
      // still come.
      refuse = true;
    }
  }
  // 0x8000 is the QR bit, which marks a response. Its absence is reported but does not stop the
  // message from being used.
  if (result == KEL_R_SUCCESS && (msgflags & 0x8000) == 0)
    std::printf(";; Warning: query response not set\n");
  if (refuse) return rx::wait;

  dns_message_t *msg = nullptr;
  check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), "dns_message_create");
  if (key != nullptr) {
    if (l->query_sig == nullptr) {
      debug("getting initial querysig");
      check_result(dns_message_getquerytsig(l->query_msg, mctx, &l->query_sig),
                   "dns_message_getquerytsig");
    }
    check_result(dns_message_setquerytsig(msg, l->query_sig), "dns_message_setquerytsig");
    check_result(dns_message_settsigkey(msg, key), "dns_message_settsigkey");
    // In a transfer of several messages the signature state goes from one to the next. It is
    // handed to the message here and taken back after verification; clearing it in the lookup
    // leaves a single owner at a time.
    msg->tsigctx = l->tsig_ctx;
    l->tsig_ctx = nullptr;
    // Tells the library that this is a later message of the same stream, where the signing rules
    // differ from those for the first.
    if (l->msg_counter != 0) msg->tcp_continuation = true;
    l->msg_counter++;
  }
  debug("before parse starts");
  unsigned int parseflags = DNS_MESSAGEPARSE_PRESERVEORDER;
  // Accepts a damaged or cut-off message as far as it can be read. Such a result comes back as
  // recoverable and is treated as success below, after a warning.
  if (l->besteffort) parseflags |= DNS_MESSAGEPARSE_BESTEFFORT | DNS_MESSAGEPARSE_IGNORETRUNCATION;
  result = dns_message_parse(msg, &b, parseflags);
  if (result == DNS_R_RECOVERABLE) {
    std::printf(";; Warning: Message parser reports malformed message packet.\n");
    result = KEL_R_SUCCESS;
  }
  if (result != KEL_R_SUCCESS) {
    std::printf(";; Got bad packet: %s\n", kel_result_totext(result));
    hex_dump(data, len);
    // No usable answer came: not a success, whatever is printed.
    if (exitcode < 9) exitcode = 9;
    query->waiting_connect = false;
    dns_message_destroy(&msg);
    // The lookup outlasts both this call and the next; check_next_lookup is what destroys it, so
    // it has to come last.
    clear_query(query);
    cancel_lookup(l);
    check_next_lookup(l);
    return rx::done;
  }
  // The check is skipped for a message without a question section. When there is one, its name,
  // type and class must be those that were asked.
  if (msg->counts[DNS_SECTION_QUESTION] != 0) {
    bool match = true;
    for (result = dns_message_firstname(msg, DNS_SECTION_QUESTION);
         result == KEL_R_SUCCESS && match;
         result = dns_message_nextname(msg, DNS_SECTION_QUESTION)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(msg, DNS_SECTION_QUESTION, &name);
      for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
        if (rds->type != l->qtype || rds->rdclass != l->qclass ||
            !dns_name_equal(l->name, name)) {
          char namestr[MXNAME], typebuf[64], classbuf[64];
          dns_name_format(name, namestr, sizeof(namestr));
          dns_rdatatype_format(rds->type, typebuf, sizeof(typebuf));
          dns_rdataclass_format(rds->rdclass, classbuf, sizeof(classbuf));
          std::printf(";; Question section mismatch: got %s/%s/%s\n", namestr, typebuf, classbuf);
          match = false;
        }
      }
    }
    if (!match) {
      dns_message_destroy(&msg);
      return tcp ? rx::drop : rx::wait;
    }
  }
  // 0x0200 is the TC bit: the answer did not fit into a datagram. The whole lookup is queued again
  // over TCP with the same servers and search domain, unless the user wants the truncated answer.
  if ((msg->flags & 0x0200) != 0 && !l->ignore && !l->tcp) {
    std::printf(";; Truncated, retrying in TCP mode.\n");
    sift_lookup_t *n = requeue_lookup(l, true);
    n->tcp = true;
    n->origin = l->origin;
    dns_message_destroy(&msg);
    clear_query(query);
    cancel_lookup(l);
    check_next_lookup(l);
    return rx::done;
  }
  // A server that failed (code 2) or does not offer recursion (0x0080, the RA bit) is passed over
  // as long as others are left. Its successor is fetched and started first, while this query is
  // still in the list.
  if ((msg->rcode == 2 && !l->fail) ||
      (check_ra && (msg->flags & 0x0080) == 0 && l->recurse)) {
    sift_query_t *next = successor_of(query);
    if (next != nullptr) {
      debug("sending query %p", static_cast<void *>(next));
      if (tcp) {
        send_tcp_connect(next);
      } else {
        send_udp(next);
      }
    }
    if (l->active_query == query) l->active_query = nullptr;
    // Other queries remain, so this one alone is dropped. If it is the last one, the code goes on
    // and shows the failure as the answer.
    if (!(l->q.size() == 1 && l->q.front() == query)) {
      if (l->comments)
        std::printf(";; Got %s from %s, trying next server\n",
                    msg->rcode == 2 ? "SERVFAIL reply" : "recursion not available",
                    query->servname);
      clear_query(query);
      check_next_lookup(l);
      dns_message_destroy(&msg);
      return rx::done;
    }
  }
  if (key != nullptr) {
    kel_buffer_t vb;
    // A new descriptor over the same bytes, because parsing has moved on through the first one.
    kel_buffer_init(&vb, data, len);
    kel_buffer_add(&vb, len);
    result = dns_tsig_verify(&vb, msg, nullptr, nullptr);
    if (result != KEL_R_SUCCESS) {
      std::printf(";; Couldn't verify signature: %s\n", kel_result_totext(result));
      validated = false;
      // Shown for diagnosis, but an answer whose signature fails is no
      // answer a script may take.
      if (exitcode < 9) exitcode = 9;
    }
    // Taken back before the message is destroyed, so that the next message of the stream can go on
    // from it.
    l->tsig_ctx = msg->tsigctx;
    msg->tsigctx = nullptr;
    if (l->query_sig != nullptr) {
      debug("freeing querysig buffer %p", static_cast<void *>(l->query_sig));
      kel_buffer_free(&l->query_sig);
    }
    // The next message is verified against the signature of this one, no longer against that of
    // the query.
    check_result(dns_message_getquerytsig(msg, mctx, &l->query_sig), "dns_message_getquerytsig");
  }
  {
    // Whatever lies past the end of the parsed message is surplus: 120 bytes received and a
    // message of 100 give 20.
    kel_region_t *raw = dns_message_getrawmessage(msg);
    extrabytes = raw != nullptr && raw->length < len ? len - raw->length : 0;
  }
  debug("after parse");
  bool docancel = false;
  bool got_received = false;
  // The first query to answer carries the transfer. Its timer is lengthened, since a server may
  // need a while between messages: four times the user's value, so 15 becomes 60, or 40 seconds
  // for TCP and 20 for UDP when none was given. The upper bound keeps the product within an int.
  if (l->is_transfer && l->xfr_query == nullptr) {
    l->xfr_query = query;
    if (timeout != static_cast<unsigned int>(MAXTIMEOUT) && l->timer != nullptr) {
      int t;
      if (timeout == 0) t = l->tcp ? 40 : 20;
      else if (timeout < 536870911u) t = static_cast<int>(timeout * 4);
      else t = MAXTIMEOUT;
      debug("have local timeout of %d", t);
      kel_interval_set(&l->interval, static_cast<unsigned int>(t), 0);
      check_result(kel_timer_reset(l->timer, kel_timertype_once, nullptr, &l->interval, false),
                   "kel_timer_reset");
    }
  }
  if (!l->is_transfer || l->xfr_query == query) {
    // Code 3 is NXDOMAIN. During a search it just means that the next domain should be tried, so
    // it is shown only when the search has ended or the user wants to see each step.
    if (msg->rcode == 3 && (l->origin != nullptr || l->search_pending)) {
      if (!next_origin(l) || showsearch) {
        printmessage(query, msg, true);
        received(len, from, query);
        got_received = true;
      }
    } else if (!l->trace && !l->nssearch) {
      printmessage(query, msg, true);
    } else if (l->trace) {
      debug("in TRACE code");
      if (!l->nssearch) printmessage(query, msg, true);
      // The first step replaced the type by NS. It has to be restored before followup_lookup
      // copies the lookup.
      l->qtype = l->orig_qtype;
      int count = 0;
      if (l->first_hop || (l->nssearch && msg->counts[DNS_SECTION_ANSWER] > 0)) {
        if (!l->first_hop) l->qtype = 6;
        count = followup_lookup(msg, query, DNS_SECTION_ANSWER);
        // Cleared after the follow-up was made, because followup_lookup itself still looks at it.
        l->first_hop = false;
      } else if (msg->counts[DNS_SECTION_ANSWER] == 0) {
        count = followup_lookup(msg, query, DNS_SECTION_AUTHORITY);
      }
      if (count == 0) docancel = true;
    } else {
      debug("in NSSEARCH code");
      if (l->first_hop) {
        // The second stage of an NS search asks each server found for its SOA record, type 6.
        l->qtype = 6;
        if (followup_lookup(msg, query, DNS_SECTION_ANSWER) == 0) docancel = true;
        l->first_hop = false;
        usesearch = false;
      } else {
        printmessage(query, msg, true);
      }
    }
  }
  if (l->pending) debug("still pending.");
  if (l->is_transfer) {
    if (query != l->xfr_query) {
      dns_message_destroy(&msg);
      query->waiting_connect = false;
      return rx::done;
    }
    // On false the next read has already been posted by launch_next_query, so the query stays
    // alive and there is nothing more to do here.
    if (!docancel) docancel = check_for_more_data(query, msg, len, from);
    dns_message_destroy(&msg);
    if (docancel) {
      clear_query(query);
      cancel_lookup(l);
      check_next_lookup(l);
    }
    return rx::done;
  }
  // The flag keeps an answer already reported in the search branch from being reported twice.
  if ((msg->rcode == 0 || l->origin == nullptr) && !got_received) received(len, from, query);
  if (!l->nssearch) l->pending = false;
  dns_message_destroy(&msg);
  // One answer settles an ordinary lookup, so its other queries are cancelled. An NS search past
  // its first step leaves them running to hear from the other servers.
  if (!l->nssearch || l->first_hop || docancel) cancel_lookup(l);
  clear_query(query);
  check_next_lookup(l);
  return rx::done;
}

}  // namespace

// --- lookup sequencing, run and teardown ----------------------------------------------

namespace {

// Destroys the lookup if no query is left in either list and says whether it did; after true the
// pointer is dead.
bool try_clear_lookup(sift_lookup_t *lookup) {
  debug("try_clear_lookup(%p)", static_cast<void *>(lookup));
  if (lookup->q.empty() && lookup->connecting.empty()) {
    destroy_lookup(lookup);
    return true;
  }
  if (debugging != 0) {
    for (sift_query_t *q : lookup->q) debug("query to %s still pending", q->servname);
    for (sift_query_t *q : lookup->connecting) debug("query to %s still connecting", q->servname);
  }
  return false;
}

// Each path that ends a query comes through here. While q has entries nothing happens; once both
// lists are empty the lookup is destroyed and the next one started. The caller must not use the
// lookup afterwards.
void check_next_lookup(sift_lookup_t *lookup) {
  INSIST(!free_now);
  debug("check_next_lookup(%p)", static_cast<void *>(lookup));
  if (!lookup->q.empty()) {
    debug("still have a worker");
    return;
  }
  if (try_clear_lookup(lookup)) {
    current_lookup = nullptr;
    start_lookup();
  }
}

// Tells the front end that the work is over once nothing waits, runs or is being sent. It is
// called from several places since it is not known which of these ends last.
void check_if_done() {
  debug("check_if_done()");
  debug("list %s", lookup_list.empty() ? "empty" : "full");
  // Once everything was cancelled the front end is not asked for more.
  if (lookup_list.empty() && current_lookup == nullptr && sendcount == 0 && !cancel_now) {
    // A socket or a receive belongs to a query, and a query to the current lookup, so with that
    // gone neither may be left.
    INSIST(sockcount == 0);
    INSIST(recvcount == 0);
    debug("shutting down");
    sifthost_shutdown();
  }
}

void do_lookup(sift_lookup_t *lookup) {
  REQUIRE(lookup != nullptr);
  debug("do_lookup()");
  // Set before sending: with a kept connection launch_next_query is reached within this very call,
  // and it drops a query whose lookup is not pending.
  lookup->pending = true;
  if (lookup->q.empty()) return;
  // Starts just the first server. The others follow on a time-out, a failure or, in an NS search,
  // right away.
  if (lookup->tcp) {
    send_tcp_connect(lookup->q.front());
  } else {
    send_udp(lookup->q.front());
  }
}

}  // namespace

// Runs with the lock held and no lookup in progress. With an empty list it looks whether the
// program is done.
void start_lookup() {
  debug("start_lookup()");
  if (cancel_now) return;
  INSIST(current_lookup == nullptr);
  if (lookup_list.empty()) {
    check_if_done();
    return;
  }
  current_lookup = lookup_list.front();
  // Taken off the list before it is set up, so a lookup is either waiting or current and not both.
  lookup_list.pop_front();
  setup_lookup(current_lookup);
  do_lookup(current_lookup);
}

// Gets things going from within the task once the application loop runs, so that the first lookup
// is handled on the same task as those after it.
void onrun_callback(kel_task_t *, kel_event_t *event) {
  kel_event_free(&event);
  LOCK_LOOKUP;
  start_lookup();
  UNLOCK_LOOKUP;
}

// Discards lookups that were not started. Having no sockets, their queries are cleared at once by
// cancel_queries, which leaves the empty lists destroy_lookup insists on.
void flush_lookup_list() {
  lookup_counter = 0;
  while (!lookup_list.empty()) {
    sift_lookup_t *l = lookup_list.front();
    lookup_list.pop_front();
    cancel_queries(l->q, nullptr);
    destroy_lookup(l);
  }
}

void cancel_all() {
  debug("cancel_all()");
  // After teardown even the lock is gone; teardown runs on this thread.
  if (free_now) return;
  LOCK_LOOKUP;
  if (free_now) {
    UNLOCK_LOOKUP;
    return;
  }
  // Set before anything is cancelled, so that completions arriving from now on start neither
  // another server nor another lookup.
  cancel_now = true;
  if (current_lookup != nullptr) {
    // The current lookup is stopped but not destroyed here. Its cancelled operations come back
    // later and clear it, or destroy_libs does when there are none.
    release_timer(current_lookup);
    cancel_queries(current_lookup->q, "pending");
    cancel_queries(current_lookup->connecting, "connecting");
  }
  while (!lookup_list.empty()) {
    sift_lookup_t *l = lookup_list.front();
    lookup_list.pop_front();
    (void)try_clear_lookup(l);
  }
  UNLOCK_LOOKUP;
}

bool stdout_failed() {
  // Output may still be in the buffer, so a full disk or closed pipe can show up only on flushing;
  // ferror covers writes that failed earlier.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return false;
  std::fprintf(stderr, "%s: write error\n", progname);
  return true;
}

// Takes down what setup_libs and setup_system built. The handlers are brought to an end first,
// then the leftovers are checked, and the libraries go in an order in which nothing is released
// while a later step still needs it.
void destroy_libs() {
  // The reference held for reuse goes first, or the socket would still be open when the socket
  // manager is destroyed.
  if (keep != nullptr) kel_socket_detach(&keep);
  debug("destroy_libs()");
  debug("freeing task");
  kel_task_detach(&global_task);
  debug("freeing taskmgr");
  // Ends the handling of events, so that no handler can run against what is freed below.
  kel_taskmgr_destroy(&taskmgr);

  LOCK_LOOKUP;
  // A lookup cancelled while none of its queries had a socket has no
  // completion left to end it.
  if (current_lookup != nullptr && try_clear_lookup(current_lookup)) current_lookup = nullptr;
  INSIST(sockcount == 0);
  INSIST(recvcount == 0);
  INSIST(sendcount == 0);
  INSIST(lookup_list.empty());
  INSIST(current_lookup == nullptr);
  INSIST(!free_now);
  // From here on cancel_all returns at once, which matters because the lock it would take is
  // destroyed below.
  free_now = true;

  if (pbctx != nullptr) {
    pebble_conf_clear(pbctx);
    pebble_context_destroy(&pbctx);
  }
  server_list.clear();
  search_list.clear();
  // The name library must not go on calling into the conversion code once this is taken down.
  check_result(dns_name_settotextfilter(nullptr), "dns_name_settotextfilter");
  dns_name_destroy();

  debug("freeing commctx");
  // Possible only now that the last lookup and query have handed back their blocks.
  kel_mempool_destroy(&commctx);
  debug("freeing socketmgr");
  kel_socketmgr_destroy(&socketmgr);
  debug("freeing timermgr");
  kel_timermgr_destroy(&timermgr);
  if (key != nullptr) {
    debug("freeing key %p", static_cast<void *>(key));
    // The key is released before the DST library it relies on, and that in turn before the entropy
    // source it was given.
    dns_tsigkey_detach(&key);
  }
  if (is_dst_up) {
    debug("destroy DST lib");
    dst_lib_destroy();
    is_dst_up = false;
  }
  debug("detach from entropy");
  if (entp != nullptr) kel_entropy_detach(&entp);

  UNLOCK_LOOKUP;
  // Destroyed right after the unlock; nothing below takes it again.
  RUNTIME_CHECK(kel_mutex_destroy(&lookup_lock) == KEL_R_SUCCESS);

  debug("Removing log context");
  // Both libraries let go of the log context before it is destroyed.
  kel_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
  kel_log_destroy(&lctx);

  debug("Destroy memory");
  if (memdebugging != 0) kel__mem_stats(mctx, stderr);
  // Last of all, since everything above was allocated from it; the statistics before it show what
  // was still in use.
  kel_mem_destroy(&mctx);
}
