// The zone manager: the tasks zones run their maintenance on, and the
// quotas of incoming transfers and SOA queries.
//
// Zone tasks come from a pool sized by dns_zonemgr_setsize (one task per
// 100 zones, at least 8), spread over the workers round robin; zones are
// handed the tasks in turn.  Transfers and SOA queries are counted by the
// zone module through dns_zonemgr_xfrstart and friends; a transfer the
// quotas defer waits here and starts when a place frees.
#pragma once

#include <cstdint>

#include <kel/sockaddr.h>
#include <kel/time.h>
#include <kel/types.h>

#include <dns/types.h>

// dns_zonemgr_getcount kinds.
enum : int {
  DNS_ZONESTATE_XFERRUNNING = 1,
  DNS_ZONESTATE_XFERDEFERRED = 2,
  DNS_ZONESTATE_SOAQUERY = 3,
  DNS_ZONESTATE_ANY = 4,
};

kel_result_t dns_zonemgr_create(kel_mem_t *mctx, kel_taskmgr_t *taskmgr,
                                kel_timermgr_t *timermgr, kel_socketmgr_t *socketmgr,
                                dns_zonemgr_t **zmgrp);
// Sizes the task pool for about `num` zones; may only grow it.
kel_result_t dns_zonemgr_setsize(dns_zonemgr_t *zmgr, int num);
// A new zone in the manager's memory context (not yet managed).
kel_result_t dns_zonemgr_createzone(dns_zonemgr_t *zmgr, dns_zone_t **zonep);
// The manager takes a zone reference and gives the zone a task of its
// pool (dns_zonemgr_gettask).  KEL_R_EXISTS when managed already.
kel_result_t dns_zonemgr_managezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
void dns_zonemgr_releasezone(dns_zonemgr_t *zmgr, dns_zone_t *zone);
// The pool task of a managed zone (a reference); KEL_R_NOTFOUND otherwise.
kel_result_t dns_zonemgr_gettask(dns_zonemgr_t *zmgr, dns_zone_t *zone, kel_task_t **taskp);
kel_result_t dns_zonemgr_forcemaint(dns_zonemgr_t *zmgr);
// Starts the waiting transfers the quotas have room for now, in the
// order they were deferred (after a transfer ends or a quota grows).
void dns_zonemgr_resumexfrs(dns_zonemgr_t *zmgr);
// Zones managed (DNS_ZONESTATE_ANY), transfers running, transfers
// deferred (the zones waiting for a place), SOA queries in progress.
unsigned int dns_zonemgr_getcount(dns_zonemgr_t *zmgr, int state);

void dns_zonemgr_settransfersin(dns_zonemgr_t *zmgr, std::uint32_t value);
std::uint32_t dns_zonemgr_gettransfersin(dns_zonemgr_t *zmgr);
void dns_zonemgr_settransfersperns(dns_zonemgr_t *zmgr, std::uint32_t value);
std::uint32_t dns_zonemgr_gettransfersperns(dns_zonemgr_t *zmgr);
void dns_zonemgr_setserialqueryrate(dns_zonemgr_t *zmgr, unsigned int value);
unsigned int dns_zonemgr_getserialqueryrate(dns_zonemgr_t *zmgr);

// For the zone module: the transfer and SOA-query counts.  A transfer
// may start when fewer than transfers-in are running and, with its
// master's address given, fewer than transfers-per-ns from that address
// (any port).  True: run now.  Otherwise it is deferred: *perns (when
// given) tells whether transfers-per-ns deferred it.  With its zone given,
// the zone waits in the manager (a reference held), after the zones
// deferred before it, until a place frees: then the place is taken for
// it and the zone module is told (zone_xfr_admitted), on no thread in
// particular.  Without a zone it is only counted, until
// dns_zonemgr_xfrdeferdone.  The end of a transfer names the master its
// start named, and hands the place to the first waiting zone that fits.
bool dns_zonemgr_xfrstart(dns_zonemgr_t *zmgr, const kel_sockaddr_t *master = nullptr,
                          bool *perns = nullptr, dns_zone_t *zone = nullptr);
void dns_zonemgr_xfrdone(dns_zonemgr_t *zmgr, const kel_sockaddr_t *master = nullptr);
void dns_zonemgr_xfrdeferdone(dns_zonemgr_t *zmgr); // a deferred one gave up
// The zone waits for a place no more (it is shut down, or wants none).
void dns_zonemgr_xfrforget(dns_zonemgr_t *zmgr, dns_zone_t *zone);
void dns_zonemgr_soaquerystart(dns_zonemgr_t *zmgr);
void dns_zonemgr_soaquerydone(dns_zonemgr_t *zmgr);
// The serial-query rate: the manager's SOA queries go out at most `rate`
// a second, one slot each, 1/rate seconds apart (0: no limit).  Takes
// the next slot: true when it is due by `now` (the query goes now), else
// false with the slot's time in *when, kept for the caller.
bool dns_zonemgr_soaqueryslot(dns_zonemgr_t *zmgr, const kel_time_t *now, kel_time_t *when);

// The requests of maintenance (SOA queries, NOTIFY) go through a request
// manager over this dispatch manager, made here.
kel_result_t dns_zonemgr_setdispatchmgr(dns_zonemgr_t *zmgr, dns_dispatchmgr_t *dispatchmgr);
// For the zone module: no references, valid while the manager lives
// (the request manager is NULL before setdispatchmgr).
dns_requestmgr_t *dns_zonemgr_getrequestmgr(dns_zonemgr_t *zmgr);
kel_timermgr_t *dns_zonemgr_gettimermgr(dns_zonemgr_t *zmgr);
kel_socketmgr_t *dns_zonemgr_getsocketmgr(dns_zonemgr_t *zmgr);

// Told each time a managed zone's database is replaced by another or let
// go (a load, a transfer, a database put in, an expiry), or a change is
// committed to it (an update, an incremental transfer, signing), after
// which readers between requests still hold the old.  The call comes on
// the thread that replaced it, with the zone locked: the action may only
// hand the work on.  Set before zones load; NULL stops the calls.
using dns_zonemgr_dbaction_t = void (*)(void *arg);
void dns_zonemgr_setdbreplaced(dns_zonemgr_t *zmgr, dns_zonemgr_dbaction_t action, void *arg);
// For the zone module (the zone locked).
void dns_zonemgr_dbreplaced(dns_zonemgr_t *zmgr);

// A count, for the whole process, of the databases put into zones (the
// first one or a replacement, managed zone or not), moved on before the
// zone's pointer changes: what was learnt of a database by its address
// holds only while the count is the one read before (a database freed
// after a replacement may leave its address to a later one).
std::uint64_t dns_zone_dbswaps();
// For the zone module.
void dns_zone_notedbswap();

// Releases the managed zones and the task pool; further manage calls
// fail with KEL_R_SHUTTINGDOWN.
void dns_zonemgr_shutdown(dns_zonemgr_t *zmgr);
void dns_zonemgr_attach(dns_zonemgr_t *source, dns_zonemgr_t **target);
void dns_zonemgr_detach(dns_zonemgr_t **zmgrp);
