// Outgoing zone transfers, as query answering hands them over.
#pragma once

#include <dns/types.h>

struct ns_client;
using ns_client_t = ns_client;

// Takes over a query whose question type is AXFR or IXFR (`reqtype`) and
// ends the request itself; the caller does nothing after the call.
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype);
