// The lookup engine shared by sift, host and quiz.
//
// A front end fills `lookup_list` and the switches below, registers
// onrun_callback with the application loop and runs it.  The engine takes
// the lookups one at a time (follow-ups go to the head of the queue), sends
// each one's query to its servers in turn with time-outs and retries, and
// hands every message to print back through the hooks the front end
// defines: trying, printmessage, received and sifthost_shutdown.
//
// Every engine event (socket completions, time-outs, the loop's start)
// runs on the one task `global_task`, whose manager has one worker thread,
// and holds `lookup_lock` while it runs; the hooks are called with the lock
// held.  The main thread waits in the application loop meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>

#include <kel/buffer.h>
#include <kel/interval.h>
#include <kel/mem.h>
#include <kel/mutex.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/types.h>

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
  bool free_pending = false;
  // Sends outstanding on the socket (a count, so that a resend given while
  // an earlier send is still out cannot free the query under it).
  unsigned int send_pending = 0;
  bool got_first_soa = false;
  bool got_second_rr = false;
  bool got_soa_repeat = false;
  bool recv_posted = false;
  bool warn_id_mismatch = true;
  std::uint32_t first_serial = 0;
  std::uint32_t second_serial = 0;
  std::uint32_t msg_count = 0;
  std::uint32_t rr_count = 0;
  bool ixfr_as_axfr = false;
  char *servname = nullptr;
  char *userarg = nullptr;
  kel_bufferlist_t sendlist{nullptr, nullptr};
  kel_bufferlist_t recvlist{nullptr, nullptr};
  kel_bufferlist_t lengthlist{nullptr, nullptr};
  kel_buffer_t recvbuf{};
  kel_buffer_t lengthbuf{};
  kel_buffer_t sendlen_buf{};
  unsigned char *recvspace = nullptr;  // COMMSIZE bytes from the pool
  unsigned char length_space[4] = {};
  unsigned char sendlen_space[4] = {};
  kel_socket_t *sock = nullptr;
  bool in_q = false, in_connecting = false;
  kel_sockaddr_t sockaddr{};
  struct timespec time_sent {};
  std::uint64_t byte_count = 0;
  kel_buffer_t sendbuf{};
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
  unsigned char *send_space = nullptr;  // COMMSIZE bytes from the pool
  dns_name_t *name = nullptr;
  kel_timer_t *timer = nullptr;
  kel_interval_t interval{};
  dns_message_t *query_msg = nullptr;
  std::list<sift_query_t *> q;
  std::list<sift_query_t *> connecting;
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
  // cancel_lookup ran: a completion that was already on its way when the
  // lookup was cancelled must not start anything new.
  bool cancelled = false;
};
using sift_lookup_t = sift_lookup;

// Process-wide state.
extern std::list<sift_lookup_t *> lookup_list;
extern std::list<sift_server_t> server_list;
extern std::list<sift_searchlist_t> search_list;
extern sift_lookup_t *current_lookup;
extern int lookup_counter;
extern bool free_now, cancel_now;
extern int sockcount, recvcount, sendcount;
extern kel_mem_t *mctx;
extern kel_task_t *global_task;
extern kel_mutex_t lookup_lock;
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
// Takes the head of the queue and sends its first query.
void start_lookup();
// The application loop's start event: starts the first lookup.
void onrun_callback(kel_task_t *task, kel_event_t *event);
// Front-end event handlers on global_task take the engine's lock around
// what they do with the queue.
void lock_lookup_at(const char *file, int line);
void unlock_lookup_at(const char *file, int line);
#define LOCK_LOOKUP lock_lookup_at(__FILE__, __LINE__)
#define UNLOCK_LOOKUP unlock_lookup_at(__FILE__, __LINE__)
void cancel_all();
void destroy_libs();
// Flushes standard output: true, with "<progname>: write error" on
// standard error, when it could not take everything printed.
bool stdout_failed();
void flush_lookup_list();
// Microseconds since the query was last sent.
long elapsed_usec(const sift_query_t *query);
const char *rcode_totext(unsigned int rcode);
