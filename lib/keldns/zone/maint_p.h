// What the zone's maintenance modules share (maint.cpp: timers, SOA
// queries and expiry; xfrin.cpp: transfers in; notify.cpp: NOTIFY out).
// Everything here runs on the zone's task unless said otherwise.
#pragma once

#include <cstdint>

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/message.h>
#include <dns/types.h>

#include "zone_p.h"

namespace dns_internal {

// The zone's timer is set to the earliest of its due times (the zone's
// lock held).
void zone_settimer_locked(dns_zone_t *zone);
// A message of the zone's origin and `type` in the question (render
// intent); with soa, that record in `section` too.
kel_result_t zone_message(dns_zone_t *zone, dns_rdatatype_t type, const dns_difftuple_t *soa,
                          dns_section_t section, dns_message_t **msgp);

// Seconds from now as a due time.
kel_time_t zone_due_in(unsigned int seconds);

// The key named for a master or a notify target, looked up in the
// zone's view (a reference, or NULL).
dns_tsigkey_t *zone_findkey(dns_zone_t *zone, const dns_fixedname_t *keyname);

// The transfer source for a master's family.
const kel_sockaddr_t *zone_xfrsource(dns_zone_t *zone, const kel_sockaddr_t *master);

// Starts a transfer in from masters[master] of the kind asked
// (dns_rdatatype_ixfr or axfr).  Completion comes back through
// zone_xfrdone on the zone's task.
void zone_xfrin_start(dns_zone_t *zone, unsigned int master, dns_rdatatype_t kind);
// A stub zone's fetch of the apex NS and their addresses from
// masters[master]; completes through zone_xfrdone like a transfer, and
// takes a place under the same quotas.
void zone_stub_fetch(dns_zone_t *zone, unsigned int master);
// A place for a transfer (kind) or stub fetch from masters[master], asked
// of the zone's manager (xfrwait.cpp): true with the master's address and
// the manager (a reference, given with the place to the start below).
// False: the zone waits in the manager for a place, which starts it
// later, or it is shut down (its refresh ends).
bool zone_xfr_place(dns_zone_t *zone, unsigned int master, dns_rdatatype_t kind,
                    kel_sockaddr_t *from, dns_zonemgr_t **zmgrp);
// The starts with the place taken (zmgr: the reference of the place).
void zone_xfrin_begin(dns_zone_t *zone, unsigned int master, dns_rdatatype_t kind,
                      const kel_sockaddr_t &from, dns_zonemgr_t *zmgr);
void zone_stub_begin(dns_zone_t *zone, unsigned int master, const kel_sockaddr_t &from,
                     dns_zonemgr_t *zmgr);
// The transfer's reading alone, for tests and fuzzing: `data` is what a
// master would send (length-prefixed messages) for a request of `kind`;
// checked and built as a transfer would be, then dropped.  Success when
// it is a complete, acceptable transfer.
kel_result_t zone_xfrin_feed(dns_zone_t *zone, dns_rdatatype_t kind, const unsigned char *data,
                             std::size_t length);
// Ends the transfer in running, if any (it completes as cancelled).
void zone_xfrin_cancel(dns_zone_t *zone);
// The end of a transfer in: success (the new data are the zone's), or
// the failure; `was_ixfr` tells a failed IXFR, worth one more try as AXFR.
void zone_xfrdone(dns_zone_t *zone, kel_result_t result, bool was_ixfr, bool uptodate);

// Takes the data of a finished transfer: `db` (a new database, or the
// zone's with a version committed) becomes the zone's, its timers restart
// from its SOA, the file is written and NOTIFY queued.
// changes: what an incremental transfer changed (NULL or empty: the
// data are to be compared whole where that matters, inline signing).
void zone_newdata(dns_zone_t *zone, dns_db_t *db, bool replaced,
                  dns_diff_t *changes = nullptr);

// Sends the NOTIFY messages the zone's settings ask for (notify.cpp).
void zone_notify_send(dns_zone_t *zone);

// The SOA timers of db's current version (refresh, retry, expire,
// serial); false without a usable SOA.
bool zone_soa_values(dns_db_t *db, std::uint32_t *serial, std::uint32_t *refresh,
                     std::uint32_t *retry, std::uint32_t *expire);

// Seconds from a dynamic zone's first change to the dump of its file.
inline constexpr unsigned int kZoneDumpDelay = 60;

// Keeps the journal within max-journal-size (serial: the zone's now).
void zone_compact_journal(dns_zone_t *zone, std::uint32_t serial);

// Makes db (the zone takes the reference, NULL: none) the zone's
// database; the lock is held (dns_zone_dbis reads the pointer without
// it, so it is stored atomically).  Readers of the old one keep it until
// they let go; a managed zone's manager is told (dns_zonemgr_dbreplaced).
void zone_swapdb_locked(dns_zone_t *zone, dns_db_t *db);

}  // namespace dns_internal
