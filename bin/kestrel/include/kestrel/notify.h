// NOTIFY requests, as request dispatch hands them over.
#pragma once

struct ns_client;
using ns_client_t = ns_client;

// Handles one NOTIFY request on the client's task and ends the request.
void ns_notify_start(ns_client_t *client);
