// Zone tables: the zones of one view, keyed by origin, for the deepest
// match of a query name.
//
// Readers never lock: the table is an immutable snapshot (origins sorted
// by label count, hashed by name) published through an atomic pointer;
// mount and unmount build a new snapshot under the table's writer lock
// and publish it whole, so a reader sees the zone either fully present
// or fully gone.  A replaced snapshot is freed when its last reader is
// done with it (reader counts on the snapshot), which is what makes
// unmount safe outside exclusive mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

enum : unsigned int {
  DNS_ZTFIND_NOEXACT = 0x01,  // only proper superdomains of the name
};

using dns_zt_zoneaction_t = kel_result_t (*)(dns_zone_t *zone, void *arg);
using dns_zt_allloaded_t = kel_result_t (*)(void *arg);

kel_result_t dns_zt_create(kel_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **ztp);
void dns_zt_attach(dns_zt_t *source, dns_zt_t **ztp);
void dns_zt_detach(dns_zt_t **ztp);
// As detach; the last reference also writes dynamic zones out.
void dns_zt_flushanddetach(dns_zt_t **ztp);

// The table takes a zone reference.  KEL_R_EXISTS when a zone of that
// origin is mounted already; unmount gives KEL_R_NOTFOUND unless this
// very zone is mounted.
// A zone unmounted from the table of a view that serves requests may still
// be lent to one of them (dns_zt_findlent): whoever unmounts it keeps a
// reference of their own until those requests are done.
kel_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone);
kel_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone);

// The zone whose origin is the name (success), or the deepest zone above
// it (DNS_R_PARTIALMATCH, the zone still returned), or KEL_R_NOTFOUND.
// DNS_ZTFIND_NOEXACT skips a zone at the name itself.  foundname, when
// given, receives the origin of the zone found.
kel_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                         dns_name_t *foundname, dns_zone_t **zonep);

// As dns_zt_find without a reference: the zone is lent, valid for as long
// as it stays mounted in the table.  For the request path, where the
// client holds the view (and so its table) for the whole request.
kel_result_t dns_zt_findlent(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                             dns_zone_t **zonep);

// The zone whose origin is name itself (attached): KEL_R_SUCCESS or
// KEL_R_NOTFOUND; no search for an enclosing origin.
kel_result_t dns_zt_findexact(dns_zt_t *zt, const dns_name_t *name, dns_zone_t **zonep);

// Whether zone is in the table under its origin.
bool dns_zt_holds(dns_zt_t *zt, dns_zone_t *zone);

// An origin as the tables hash it (case does not matter), for a caller
// that asks two tables about one zone (a reload: the view in service, then
// the new one): the calls taking it are dns_zt_holds and dns_zt_mount
// without hashing the zone's origin again.
unsigned int dns_zt_originhash(const dns_name_t *origin);
bool dns_zt_holdshashed(dns_zt_t *zt, dns_zone_t *zone, unsigned int hash);
kel_result_t dns_zt_mounthashed(dns_zt_t *zt, dns_zone_t *zone, unsigned int hash);

// Whether dns_zt_find would give this zone (which the caller holds a
// reference to) for the name, without taking another reference; exactp,
// when given, says whether the zone's origin is the name itself.
bool dns_zt_findis(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                   const dns_zone_t *zone, bool *exactp);

// Whether the zone is mounted and no other origin of the table lies below
// its own: every name at or below its origin is then the zone's.  The
// answer is remembered until the table's set of zones changes.  A table
// of more than 4096 zones is not searched: false.
bool dns_zt_isleaf(dns_zt_t *zt, dns_zone_t *zone);
// Changes whenever the table's set of zones does, and differs from the
// stamp of every other table of the process: what a caller learnt of the
// table (isleaf, say) holds while the stamp, read before asking, is the
// same.
std::uint64_t dns_zt_stamp(dns_zt_t *zt);

// Calls action for every zone, in canonical order of the origins.  With
// stop, the first failure ends the walk and is returned; otherwise every
// zone is visited and the first failure returned.
kel_result_t dns_zt_apply(dns_zt_t *zt, bool stop, dns_zt_zoneaction_t action, void *arg);

// Synchronous loads (dns_zone_load): every zone, or only those not loaded
// yet.  DNS_R_UPTODATE and DNS_R_CONTINUE count as success.
kel_result_t dns_zt_load(dns_zt_t *zt, bool stop);
kel_result_t dns_zt_loadnew(dns_zt_t *zt, bool stop);
// Loads every zone in the background, each on its zone's task (or on
// `task` for a zone without one), then calls alldone(arg) once, from the
// task that finished last; also when the table is empty.  Never calls
// alldone inside this call.
kel_result_t dns_zt_asyncload(dns_zt_t *zt, kel_task_t *task, dns_zt_allloaded_t alldone,
                              void *arg);
kel_result_t dns_zt_freezezones(dns_zt_t *zt, bool freeze);
unsigned int dns_zt_count(dns_zt_t *zt);

// Makes room for `count` origins at once (a table about to take as many
// as another holds grows once, not step by step).
void dns_zt_reserve(dns_zt_t *zt, std::size_t count);

// Gives the table the canonical order of its zones from `from`'s last
// walk, for the zones the two share, so that the next walk need not sort:
// a new table of mostly the same zones (a reload) costs a lookup per zone.
// False when `from` has no current order or shares too little (the next
// walk sorts as before).
bool dns_zt_takeorder(dns_zt_t *zt, dns_zt_t *from);
