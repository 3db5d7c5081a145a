// Server statements: per-address (or per-prefix) settings for the remote
// servers a view talks to, as the view's peer list.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <kelcfg/cfg.h>

// One "server" statement as a new peer (*peerp must be NULL).  Source
// addresses below port 1024 get a reserved dispatch of the server.
kel_result_t configure_peer(const cfg_obj_t *cpeer, kel_mem_t *mctx, dns_peer_t **peerp);
// The view's peer list from its own server statements, else the
// top-level ones, in statement order; replaces the view's list.
kel_result_t configure_view_peers(dns_view_t *view, const cfg_obj_t *config,
                                  const cfg_obj_t *vconfig, kel_mem_t *mctx);
