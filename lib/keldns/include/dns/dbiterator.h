// Database iterators: the nodes of a database in canonical DNSSEC order
// (dns_db_createiterator; options 0 all, 2 NSEC3 tree only, 4 all but the
// NSEC3 tree; "all" walks the main tree, then the NSEC3 tree).
//
// Movement gives success, DNS_R_NEWORIGIN (success; the origin returned by
// dns_dbiterator_origin changed) or KEL_R_NOMORE at either end.  pause
// releases every lock the iterator holds; the next call resumes at the
// same node, so a paused iterator survives writes and commits (nodes added
// meanwhile are seen when they sort after the position).
#pragma once

#include <kel/magic.h>
#include <kel/types.h>

#include <dns/types.h>

struct dns_dbiteratormethods {
  void (*destroy)(dns_dbiterator_t **iteratorp);
  kel_result_t (*first)(dns_dbiterator_t *iterator);
  kel_result_t (*last)(dns_dbiterator_t *iterator);
  kel_result_t (*seek)(dns_dbiterator_t *iterator, const dns_name_t *name);
  kel_result_t (*prev)(dns_dbiterator_t *iterator);
  kel_result_t (*next)(dns_dbiterator_t *iterator);
  kel_result_t (*current)(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                          dns_name_t *name);
  kel_result_t (*pause)(dns_dbiterator_t *iterator);
  kel_result_t (*origin)(dns_dbiterator_t *iterator, dns_name_t *name);
};
using dns_dbiteratormethods_t = dns_dbiteratormethods;

inline constexpr std::uint32_t DNS_DBITERATOR_MAGIC = KEL_MAGIC('D', 'N', 'S', 'I');
#define DNS_DBITERATOR_VALID(i) KEL_MAGIC_VALID(i, DNS_DBITERATOR_MAGIC)

struct dns_dbiterator {
  std::uint32_t magic;
  const dns_dbiteratormethods_t *methods;
  dns_db_t *db;
  // Names from current are relative to origin (DNS_DB_RELATIVENAMES).
  bool relative_names;
  bool cleaning;
};

void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp);
kel_result_t dns_dbiterator_first(dns_dbiterator_t *iterator);
kel_result_t dns_dbiterator_last(dns_dbiterator_t *iterator);
// Positions at name: success, or KEL_R_NOTFOUND (then at the first node
// after name, or past the end).
kel_result_t dns_dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name);
kel_result_t dns_dbiterator_prev(dns_dbiterator_t *iterator);
kel_result_t dns_dbiterator_next(dns_dbiterator_t *iterator);
// The current node (attached; NULL nodep skips it) and its name (may be
// NULL).  success, or DNS_R_NEWORIGIN after a move to a new origin.
kel_result_t dns_dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                    dns_name_t *name);
kel_result_t dns_dbiterator_pause(dns_dbiterator_t *iterator);
// The name the current node's name is relative to (the root when names
// are absolute).
kel_result_t dns_dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name);
void dns_dbiterator_setcleanmode(dns_dbiterator_t *iterator, bool mode);
