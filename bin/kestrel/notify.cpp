// NOTIFY requests: until the notify service is built, no zone is served
// for notifies, so every notify is answered NOTAUTH.
#include <kestrel/notify.h>

#include <dns/result.h>

#include <kestrel/client.h>

void ns_notify_start(ns_client_t *client) { ns_client_error(client, DNS_R_NOTAUTH); }
