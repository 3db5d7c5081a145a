// Per-query state of a client and the entry points of query answering.
//
// Every client carries one ns_query_t (its member `query`).  It holds what
// answering one QUERY request needs: the current question name, attribute
// bits steering the answer, the alias restart count, the outstanding fetch
// and its lock, the databases opened for the request with their versions,
// and the name buffers that hold names found by lookups.  Name buffers and
// version records survive the per-request reset so that a steady stream of
// requests allocates nothing for them.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/mutex.h>
#include <kel/result.h>
#include <kel/types.h>

#include <dns/db.h>
#include <dns/types.h>

#include <kestrel/answermemo.h>

struct ns_client;
using ns_client_t = ns_client;

struct rpz_st;
using rpz_st_t = rpz_st;

// One database opened by the current request (no magic number).
// One database opened by the current request.  A free record keeps its
// database attached (version closed) so that the next request in the same
// zone takes it up again without the zone's lock or a reference-count write.
struct ns_dbversion {
  dns_db_t *db;
  dns_dbversion_t *version;
  dns_zone_t *zone;  // the zone of db during the request (lent), or NULL
  // A reference to zone while the request waits for a fetch: the view the
  // client holds no longer keeps a zone deleted meanwhile.
  dns_zone_t *heldzone;
  bool acl_checked;  // the zone's query ACLs were evaluated for this db
  bool queryok;      // result of that evaluation
  struct {
    ns_dbversion *prev, *next;
  } link;
};
using ns_dbversion_t = ns_dbversion;

struct ns_dbversionlist {
  ns_dbversion_t *head, *tail;
};

struct ns_namebuflist {
  kel_buffer_t *head, *tail;
};

// Query attribute bits (values are fixed; other modules test them).
enum : std::uint32_t {
  NS_QUERYATTR_RECURSIONOK = 0x0001,
  NS_QUERYATTR_CACHEOK = 0x0002,
  NS_QUERYATTR_PARTIALANSWER = 0x0004,
  NS_QUERYATTR_NAMEBUFUSED = 0x0008,
  NS_QUERYATTR_RECURSING = 0x0010,
  NS_QUERYATTR_CACHEGLUEOK = 0x0020,
  NS_QUERYATTR_QUERYOKVALID = 0x0040,
  NS_QUERYATTR_QUERYOK = 0x0080,
  NS_QUERYATTR_WANTRECURSION = 0x0100,
  NS_QUERYATTR_SECURE = 0x0200,
  NS_QUERYATTR_NOAUTHORITY = 0x0400,
  NS_QUERYATTR_NOADDITIONAL = 0x0800,
  NS_QUERYATTR_CACHEACLOKVALID = 0x1000,
  NS_QUERYATTR_CACHEACLOK = 0x2000,
  NS_QUERYATTR_DNS64 = 0x4000,
  NS_QUERYATTR_DNS64EXCLUDE = 0x8000,
  NS_QUERYATTR_RRL_CHECKED = 0x10000,
};

// At most this many alias restarts per request.
inline constexpr unsigned int NS_QUERY_MAX_RESTARTS = 16;

// Size of one name buffer.
inline constexpr unsigned int NS_QUERY_NAMEBUF_SIZE = 1024;

// The per-query state (no magic number), fields in this order.
struct ns_query {
  std::uint32_t attributes;
  unsigned int restarts;
  dns_name_t *qname;
  dns_name_t *origqname;  // the question name the request began with
  unsigned int dboptions;     // find options of every lookup
  unsigned int fetchoptions;  // options of every resolver fetch
  dns_db_t *gluedb;           // set only while a referral's NS are added
  // The first lookup's zone and database, lent for the request: the view
  // the client holds keeps the zone, the request's version record the
  // database.
  dns_db_t *authdb;
  dns_zone_t *authzone;
  // Whether no other zone of the view lies below authzone (so that every
  // name under its origin is its own), once asked during the request.
  bool authleafknown;
  bool authleaf;
  // The last such answers, kept across requests (a client's requests go
  // to a few zones in turn): each for its zone while the zone table's
  // stamp is the one it was found at.
  struct {
    const dns_zone_t *zone;
    std::uint64_t stamp;
    bool leaf;
  } leafknown[4];
  unsigned int leafnext;
  bool authdbset;
  bool isreferral;
  // The last prefetch of this pass's lookups, for the find of qname that
  // follows it.
  dns_dbhint_t prefetched;
  kel_mutex_t fetchlock;
  dns_fetch_t *fetch;
  // A cancel that came while the fetch was being made (under fetchlock).
  bool fetchcancelled;
  rpz_st_t *rpz_st;
  ns_namebuflist namebufs;
  ns_dbversionlist activeversions;
  ns_dbversionlist freeversions;
  dns_rdataset_t *dns64_aaaa;
  dns_rdataset_t *dns64_sigaaaa;
  bool *dns64_aaaaok;
  std::uint32_t dns64_aaaaoklen;
  std::uint32_t dns64_options;
  std::uint32_t dns64_ttl;
  // The answer memo (kestrel/answermemo.h).  eligible: nothing in the
  // request or its view rules a memo answer out; pending: the memo was
  // asked and had nothing, so the response is kept if it turns out
  // deterministic; capture: the response being sent is to be kept (the
  // send hands it to ns_query_memoize).
  //
  // In a view with rate limiting the entry also keeps what the limiter
  // was asked about the answer, so that a hit gets the verdict a lookup
  // would: rrl is 0 while the limiter has not been asked, 1 once the
  // first pass asked it about kind and the question's labels from
  // rrlfirst on, 2 when it was asked otherwise (then nothing is kept).
  // slipfill: a hit was slipped before its entry had a slip kept, and
  // this request builds that slip (the verdict is already given).
  // orders: the orders the answer comes in, when a hit drew an order
  // (key.variant) the memo did not hold yet: this request renders it.
  struct {
    bool eligible;
    bool pending;
    bool capture;
    bool slipfill;
    std::uint8_t orders;
    std::uint8_t rrl;
    std::uint8_t rrlfirst;
    std::uint32_t rrlkind;
    std::uint64_t hash;
    std::int16_t authcounter;
    std::int16_t counter;
    ns_memo::Key key;
  } memo;
};
using ns_query_t = ns_query;

// Sets up the per-query state of a new client (three version records and
// one name buffer preallocated).
kel_result_t ns_query_init(ns_client_t *client);

// Frees everything the per-query state holds; the client is going away.
void ns_query_free(ns_client_t *client);

// Between requests: lets go of the databases kept for the next request
// (their records stay for reuse).
void ns_query_dropkept(ns_client_t *client);

// Answers a parsed QUERY request whose view has been chosen.
void ns_query_start(ns_client_t *client);

// Cancels the outstanding fetch, if any (safe from another client's task).
void ns_query_cancel(ns_client_t *client);

// The send's hook: the rendered response (the whole message, before any
// TCP length) of a request whose answer the memo is to keep.
void ns_query_memoize(ns_client_t *client, const unsigned char *wire, unsigned int length);
