// Shared by the update modules: the event that carries one update to the
// zone's task and back, the update log, counters and record operations.
#pragma once

#include <cstdint>

#include <kel/event.h>
#include <kel/stats.h>
#include <kel/types.h>

#include <dns/diff.h>
#include <dns/types.h>

#include <kestrel/client.h>

inline constexpr kel_eventtype_t NS_EVENT_UPDATE = KEL_EVENTCLASS_DNS + 4;
inline constexpr kel_eventtype_t NS_EVENT_UPDATEDONE = KEL_EVENTCLASS_DNS + 5;

// One update, sent to the zone's task and back to the client's task as
// the same event; the zone reference lives exactly as long as the event.
struct update_event_t {
  kel_event_t base;
  dns_zone_t *zone;
  kel_result_t result;
  dns_message_t *answer;  // a forwarded update's answer from the master
};

void update_log(ns_client_t *client, dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
kel_result_t update_checkacl(ns_client_t *client, dns_acl_t *acl, const char *message,
                             const dns_name_t *zonename, bool slave, bool has_ssutable);
// The handler of the update event on the zone's task: the whole
// transaction of one request.
void update_action(kel_task_t *task, kel_event_t *event);
void updatedone_action(kel_task_t *task, kel_event_t *event);
// Sends the update to the zone's task, to `action` there (the zone
// reference goes with the event; the client waits with nupdates 1).
kel_result_t update_send_event(ns_client_t *client, dns_zone_t **zonep,
                               kel_taskaction_t action);
// Answers the request with the result's rcode.
void update_respond(ns_client_t *client, kel_result_t result);
// A slave zone's update to its masters (the zone reference goes to the
// forward on success).
kel_result_t update_send_forward(ns_client_t *client, dns_zone_t **zonep);

// Post-update checks on the new version (unsigned zones); REFUSED
// refuses the update.
kel_result_t update_check_mx(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                             dns_dbversion_t *ver, dns_diff_t *diff);
kel_result_t update_remove_orphaned_ds(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff);
kel_result_t update_rollback_private(dns_db_t *db, dns_rdatatype_t privatetype,
                                     dns_dbversion_t *ver, dns_diff_t *diff);
