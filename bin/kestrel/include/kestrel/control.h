// The control channel as the server core sees it: the controls object,
// created and freed with the server, configured by every load.
#pragma once

#include <kel/buffer.h>
#include <kel/types.h>
#include <kelcfg/cfg.h>

struct kelcc_sexpr;

struct ns_server;

struct ns_controls;
using ns_controls_t = ns_controls;

kel_result_t ns_controls_create(ns_server *server, ns_controls_t **ctrlsp);
void ns_controls_destroy(ns_controls_t **ctrlsp);
// Rebuilds the control-channel listeners; always succeeds.
kel_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                   cfg_aclconfctx_t *aclconfctx);
void ns_controls_shutdown(ns_controls_t *controls);
// Carries out one authenticated control message on the server task: the
// command in its `_data` `type`, its reply text appended to `text`.
kel_result_t ns_control_docommand(kelcc_sexpr *request, kel_buffer_t *text);
