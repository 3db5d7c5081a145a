// The HTTP statistics channel as the server core sees it.
#pragma once

#include <cstdio>

#include <kel/types.h>
#include <kelcfg/cfg.h>

struct ns_server;

struct ns_statschannel;
using ns_statschannel_t = ns_statschannel;

// Rebuilds the listeners in server->statschannels; returns success.
kel_result_t ns_statschannels_configure(ns_server *server, const cfg_obj_t *config,
                                        cfg_aclconfctx_t *aclconfctx);
void ns_statschannels_shutdown(ns_server *server);
// Appends one statistics dump to an open file.
kel_result_t ns_stats_dump(ns_server *server, FILE *fp);
