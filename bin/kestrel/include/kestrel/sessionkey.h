// The session key: a TSIG key the daemon makes itself so that a local
// update client can sign updates without any key configuration.  It is
// written as one key clause to the session key file, which only the
// daemon's user may read, and added to every view's key ring.
#pragma once

#include <kel/types.h>

#include <kelcfg/cfg.h>
#include <kestrel/server.h>

// Reads session-keyfile, session-keyname and session-keyalg from maps
// (NULL-terminated, ending with the built-in defaults) and makes, keeps,
// replaces or removes the server's session key.  A failure leaves no
// session key (or, for a bad name or algorithm, the one there was); the
// load goes on without one.
kel_result_t configure_session_key(const cfg_obj_t **maps, ns_server_t *server,
                                   kel_mem_t *mctx);
// Deletes the key file and forgets the key.
void cleanup_session_key(ns_server_t *server, kel_mem_t *mctx);
