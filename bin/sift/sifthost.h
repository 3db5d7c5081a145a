// The lookup engine shared by sift, host and quiz.
//
// A front end fills `lookup_list` and the switches below, then calls
// sift_run(), which takes the lookups one at a time (follow-ups go to the
// head of the queue), sends each one's query to its servers in turn with
// time-outs and retries, and hands every message to print back through the
// hooks the front end defines: trying, printmessage, received and
// sifthost_shutdown.  Everything runs on the calling thread; waiting is a
// poll() over the lookup's sockets with the current time-out.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/tsig.h>

#include <pebble/context.h>

inline constexpr int MXNAME = 1024;
inline constexpr int MXSERVERS = 20;
inline constexpr int MAXADDRLEN = 56;
inline constexpr unsigned int COMMSIZE = 0xffff;
inline constexpr int MAXTIMEOUT = 0x7fffffff;

struct sift_lookup;

struct sift_server {
  char servername[MXNAME];
  char userarg[MXNAME];
};
using sift_server_t = sift_server;

struct sift_searchlist {
  char origin[MXNAME];
};
using sift_searchlist_t = sift_searchlist;

struct sift_query {
  sift_lookup *lookup = nullptr;
  bool waiting_connect = false;
  bool got_first_soa = false;
  bool got_second_rr = false;
  bool got_soa_repeat = false;
  bool recv_posted = false;
  bool warn_id_mismatch = true;
  bool cleared = false;
  std::uint32_t first_serial = 0;
  std::uint32_t second_serial = 0;
  std::uint32_t msg_count = 0;
  std::uint32_t rr_count = 0;
  bool ixfr_as_axfr = false;
  char *servname = nullptr;
  char *userarg = nullptr;
  int fd = -1;  // the query's socket
  kel_sockaddr_t sockaddr{};
  struct timespec time_sent {};
  std::uint64_t byte_count = 0;
  std::vector<unsigned char> recvspace;
};
using sift_query_t = sift_query;

struct sift_lookup {
  bool pending = true, is_transfer = false, nssearch = false, identify = false,
       identify_above = false, ignore = false, recurse = true, aaonly = false,
       adflag = false, cdflag = false, trace = false, first_hop = false, tcp = false,
       use_ip6int = false, comments = true, stats = true, question = true, answer = true,
       authority = true, additional = true, fail = true, fresh_search = false,
       search_pending = false, tried_as_is = false, besteffort = true, dnssec = false,
       nsid = false;
  char qname_text[MXNAME] = {};
  char cmdline[MXNAME] = {};
  std::uint16_t qtype = 1, orig_qtype = 1, qclass = 1;
  bool qtype_given = false, qclass_given = false;
  unsigned char name_space[512];
  kel_buffer_t name_buf{};
  kel_buffer_t render_buf{};
  std::vector<unsigned char> send_space;
  dns_name_t *name = nullptr;
  dns_message_t *query_msg = nullptr;
  int interval = 0;  // seconds of the current time-out
  std::list<sift_query_t *> q;
  sift_query_t *active_query = nullptr;
  std::list<sift_server_t> my_server_list;
  sift_searchlist_t *origin = nullptr;
  sift_query_t *xfr_query = nullptr;
  std::uint32_t retries = 0;
  std::int32_t ns_count = 0;
  std::uint16_t udpsize = 0;
  std::int16_t edns = -1;
  std::uint32_t ixfr_serial = 0;
  unsigned char soa_space[1024];
  kel_buffer_t soa_buf{};
  dns_tsigctx_t *tsig_ctx = nullptr;
  kel_buffer_t *query_sig = nullptr;
  std::uint32_t msg_counter = 0;
  dns_fixedname_t fdomain{};
  dns_name_t *referral_domain = nullptr;
  bool cancelled = false;  // cancel_lookup ran: no more sends
  bool timer_touched = false;
};
using sift_lookup_t = sift_lookup;

// Process-wide state.
extern std::list<sift_lookup_t *> lookup_list;
extern std::list<sift_server_t> server_list;
extern std::list<sift_searchlist_t> search_list;
extern sift_lookup_t *current_lookup;
extern int lookup_counter;
extern bool free_now, cancel_now;
extern kel_mem_t *mctx;
extern pebble_context_t *pbctx;
extern int tries;
extern unsigned int timeout;
extern std::uint16_t port;
extern int ndots;
extern bool usesearch, showsearch, qr, check_ra, keep_open;
extern bool specified_source;
extern kel_sockaddr_t bind_address;
extern bool have_ipv4, have_ipv6;
extern char keyfile[MXNAME], keysecret[MXNAME], keynametext[MXNAME];
extern const dns_name_t *hmacname;
extern unsigned int digestbits;
extern dns_tsigkey_t *key;
extern bool validated;
extern unsigned int extrabytes;
extern int idnoptions;
extern int exitcode, fatalexit;
extern const char *progname;
extern int debugging, debugtiming, memdebugging;
extern const char *resolv_conf_path;

// Hooks every front end defines.
void trying(char *frm, sift_lookup_t *lookup);
kel_result_t printmessage(sift_query_t *query, dns_message_t *msg, bool headers);
void received(unsigned int bytes, kel_sockaddr_t *from, sift_query_t *query);
void sifthost_shutdown();

// Operations.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void check_result(kel_result_t result, const char *msg);
void setup_libs();
void setup_system();
sift_lookup_t *make_empty_lookup();
sift_lookup_t *clone_lookup(sift_lookup_t *lookold, bool servers);
sift_lookup_t *requeue_lookup(sift_lookup_t *lookold, bool servers);
void destroy_lookup(sift_lookup_t *lookup);
void set_nameserver(const char *opt);
void set_search_domain(const char *domain);
int getaddresses(sift_lookup_t *lookup, const char *host, kel_result_t *resultp);
kel_result_t get_address(const char *host, std::uint16_t port, kel_sockaddr_t *sockaddr);
kel_result_t parse_uint(std::uint32_t *uip, const char *value, std::uint32_t max,
                        const char *desc);
void parse_hmac(const char *hmacstr);
kel_result_t get_reverse(char *reverse, std::size_t len, const char *value, bool ip6int,
                         bool strict);
char *next_token(char **stringp, const char *delim);
int count_dots(const char *string);
kel_result_t append_textname(char *name, const char *origin, std::size_t size);
// Runs the queue until the front end stops asking for more.
void sift_run();
// Asks sift_run() to return once the current lookup is over.
void sift_shutdown();
void cancel_all();
void destroy_libs();
void flush_lookup_list();
// Microseconds since the query was last sent.
long elapsed_usec(const sift_query_t *query);
const char *rcode_totext(unsigned int rcode);
