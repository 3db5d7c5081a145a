// The managed-keys zones of the views (one per view, the CHAOS view
// "_wren" aside), kept across loads by view name and class, and their
// refreshes.
//
// A load prepares the zone of each new view: the zone in service for a
// view of that name and class (or one read from its file) lends its state
// to the new view's key table, and nothing in the zone changes.  Once the
// new views are in service, commit makes the prepared zones the ones in
// service and syncs each with its view's configured managed keys (the
// file follows); a load that fails before that aborts, and the zones in
// service stay as they were.  Everything runs on the server's task.
#pragma once

#include <cstdio>

#include <kel/types.h>

#include <dns/types.h>

#include <kelcfg/cfg.h>

struct ns_server;

// Seconds of each hold-down under the test switch (-T mkeytimers=N);
// 0 keeps the standard timers.
extern unsigned int ns_g_mkeytimers;

// After the view's trust anchors are configured (vconfig may be NULL).
kel_result_t ns_keyzones_prepare(dns_view_t *view, const cfg_obj_t *vconfig,
                                 const cfg_obj_t *config);
void ns_keyzones_commit(ns_server *server);
// For the secure-roots dump: the state of each key of the view's
// managed-keys zone in service (nothing for a view whose zone is empty).
kel_result_t ns_keyzones_dump(const dns_view_t *view, FILE *fp);
void ns_keyzones_abort();
void ns_keyzones_shutdown();
