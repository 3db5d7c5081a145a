// Built-in data sources: the simple-database drivers "_builtin" (the
// CHAOS information zones version, hostname, authors and id, and the
// automatic empty zones) and "_dns64" (reverse zones of DNS64 prefixes,
// whose names are answered with a CNAME to the in-addr.arpa name of the
// embedded IPv4 address).
#pragma once

// Registers both drivers; a failure is fatal.  Called once at start-up.
void ns_builtin_init();
// Unregisters them at the final clean-up.
void ns_builtin_deinit();
