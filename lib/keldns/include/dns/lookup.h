// A name's data of one type as a view answers it: the view's zones, then
// its cache, then the resolver, following CNAME and DNAME on the way.  The
// done event always comes to the caller's task, never inline.
#pragma once

#include <kel/event.h>
#include <kel/types.h>

#include <dns/fixedname.h>
#include <dns/types.h>

inline constexpr kel_eventtype_t DNS_EVENT_LOOKUPDONE = KEL_EVENTTYPE(4, 0x21);

enum : unsigned int {
  // Answer from the view's zones only: no cache, no resolver (for a
  // requester the view does not recurse for).
  DNS_LOOKUPOPT_NORECURSE = 0x0001,
};

// The first names of an alias chain that are kept for the caller.
inline constexpr unsigned int DNS_LOOKUP_MAXALIASES = 16;

// Results: success (rdataset bound, sigrdataset when signed; for type ANY
// only db and node), DNS_R_NXDOMAIN, DNS_R_NXRRSET, DNS_R_REFUSED (the
// data lies beyond the view's zones and recursion is not allowed) or a
// failure.  name is where the data was found (the end of the alias
// chain); aliases[0..naliases) the first names that led there, in order.
// rdataset, sigrdataset, db and node stay the lookup's: they are valid
// until dns_lookup_destroy.
struct dns_lookupevent : kel_event {
  kel_result_t result;
  dns_name_t *name;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigrdataset;
  dns_db_t *db;
  dns_dbnode_t *node;
  unsigned int naliases;
  dns_fixedname_t aliases[DNS_LOOKUP_MAXALIASES];
};
using dns_lookupevent_t = dns_lookupevent;

// The view is attached for the lookup's life; *lookupp must be NULL.
kel_result_t dns_lookup_create(kel_mem_t *mctx, const dns_name_t *name, dns_rdatatype_t type,
                               dns_view_t *view, unsigned int options, kel_task_t *task,
                               kel_taskaction_t action, void *arg, dns_lookup_t **lookupp);
// From the lookup's task; a running lookup ends with KEL_R_CANCELED.
void dns_lookup_cancel(dns_lookup_t *lookup);
// After the done event.
void dns_lookup_destroy(dns_lookup_t **lookupp);

// Where an alias leads: the target of the CNAME rdataset (dname false),
// or name with the DNAME rdataset's owner replaced by its target.  False
// when the record cannot be read, name is not under the owner, or the
// new name would be too long.
bool dns_lookup_aliastarget(const dns_name_t *name, const dns_name_t *owner,
                            dns_rdataset_t *rdataset, bool dname, dns_name_t *target);
