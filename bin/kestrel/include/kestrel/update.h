// Dynamic update requests (UPDATE opcode), as request dispatch hands them
// over.
#pragma once

#include <kel/types.h>

struct ns_client;
using ns_client_t = ns_client;

// Handles one UPDATE request on the client's task; `sigresult` is the
// request's signature check for the chosen view.  Ends the request itself.
void ns_update_start(ns_client_t *client, kel_result_t sigresult);
