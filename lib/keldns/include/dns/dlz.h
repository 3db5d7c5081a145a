// External databases (zones served by a module rather than by files).
// None can be configured yet: every question answers "not found", so a
// transfer asked of a view without a zone for the name is refused as
// non-authoritative.
#pragma once

#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/name.h>
#include <dns/types.h>

// Whether an external database of the view serves `name` and lets
// `clientaddr` transfer it: success (with the database in *dbp, which
// must be NULL), KEL_R_NOPERM when it serves the name but refuses the
// client, KEL_R_NOTFOUND when no database serves the name.
kel_result_t dns_dlzallowzonexfr(dns_view_t *view, const dns_name_t *name,
                                 const kel_sockaddr_t *clientaddr, dns_db_t **dbp);
