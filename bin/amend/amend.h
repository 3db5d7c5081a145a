// amend: the dynamic update client.
//
// One update is built at a time from the command language (commands.cpp,
// records.cpp); "send" hands it to the exchange (exchange.cpp), which finds
// the zone and its master by SOA queries when the user did not name them,
// signs the update (keys.cpp) and sends it through the request manager.
// Set-up, the command cycle and shutdown are in setup.cpp, the command line
// in amend.cpp.
//
// Everything below is touched only from the program's one task (on a
// one-thread task manager) or from the command reader, which runs inside
// that task between two exchanges: nothing here is shared between threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include <kel/entropy.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/message.h>
#include <dns/name.h>
#include <dns/types.h>

#include <pebble/context.h>

// Command status of every command.
enum class cmd_status { more = 0, send = 1, quit = 2, syntax = 3 };

inline constexpr dns_ttl_t TTL_MAX = 2147483647U;

// --- program state -------------------------------------------------------------------

extern kel_mem_t *mctx;
extern kel_log_t *lctx;
extern kel_entropy_t *entropy;
extern kel_taskmgr_t *taskmgr;
extern kel_task_t *global_task;
extern kel_event_t *global_event;
extern dns_requestmgr_t *requestmgr;

extern dns_message_t *updatemsg;
extern dns_message_t *answer;
extern dns_name_t *userzone;
extern kel_sockaddr_t *userserver;
extern kel_sockaddr_t *localaddr;
extern std::vector<kel_sockaddr_t> servers;
extern int ns_inuse;

extern dns_tsigkey_t *tsigkey;
extern dst_key_t *sig0key;
extern const char *keyfile;
extern char *keystr;

extern bool seenerror;
extern int requests;
extern bool shuttingdown;
extern std::uint16_t dnsport;
extern std::uint32_t timeout;
extern std::uint32_t udp_timeout;
extern std::uint32_t udp_retries;
extern bool usevc;
extern bool local_only;
extern bool debugging, ddebugging, memdebugging;
extern bool have_ipv4, have_ipv6;
extern bool interactive;
extern FILE *input;
extern dns_ttl_t default_ttl;
extern bool default_ttl_set;
extern dns_rdataclass_t defaultclass;
extern dns_rdataclass_t zoneclass;
extern unsigned int logdebuglevel;

// --- reporting (report.cpp), all on standard error --------------------------------------

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ddebug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void check_result(kel_result_t result, const char *label);

// --- exchange (exchange.cpp) -----------------------------------------------------------

void start_update();
void done_update();
void setzone(const dns_name_t *zone);
dns_rdataclass_t getzoneclass();
bool setzoneclass(dns_rdataclass_t rdclass);
void show_message(FILE *stream, dns_message_t *msg, const char *description);

// --- command language (commands.cpp, records.cpp) ------------------------------------------

bool user_interaction();
cmd_status make_prereq(char *cmdline, bool ispositive, bool isrrset);
cmd_status update_addordelete(char *cmdline, bool isdelete);
// Splits off the next word at blank, tab, CR or LF: leading delimiters
// are skipped; *stringp moves past the word's end (NULL at the line's end).
char *nsu_strsep(char **stringp, const char *delim);
inline constexpr const char *WORD_DELIMS = " \t\r\n";
// Appends an rdataset to the rdatasets of a message name.
void append_rdataset(dns_name_t *name, dns_rdataset_t *rds);

// --- keys (keys.cpp) ---------------------------------------------------------------

void setup_keystr();
kel_result_t read_sessionkey();
void setup_keyfile();
cmd_status evaluate_key(char *cmdline);

// --- set-up and lifecycle (setup.cpp) -------------------------------------------------------

void setup_entropy(const char *randomfile);
void setup_system();
// Host name or address literal to exactly one address at `port` (fatal
// when it cannot be found).
void get_address(const char *host, in_port_t port, kel_sockaddr_t *address);
void getinput(kel_task_t *task, kel_event_t *event);
void maybeshutdown();
void cleanup();
