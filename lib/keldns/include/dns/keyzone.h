// The managed-keys zone of a view: the state of each managed trust
// anchor under automated updates of trust anchors (RFC 5011), kept as
// KEYDATA records in a file of its own.
//
// Each key of a managed name is in one of these states:
//   - trusted: an anchor of the view (initial keys, and keys that came
//     through their add hold-down);
//   - pending: seen in a DNSKEY rrset signed by a trusted key, waiting for
//     its add hold-down to pass (it must still be there at a refresh after
//     that time);
//   - revoked: seen with the REVOKE bit, signed by itself; no anchor any
//     more, and dropped once its remove hold-down has passed.
//
// The view's key table is rebuilt at every load from configuration; the
// zone outlives loads.  `apply` only reads the zone (so a load that fails
// afterwards leaves it untouched); `sync` brings the zone in line with the
// managed keys of a configuration that went into service.  Callers
// serialise the calls on one zone (the server's task); the key table has
// its own lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <kel/types.h>

#include <dns/types.h>

struct dns_keyzone;
using dns_keyzone_t = dns_keyzone;

// Seconds.  The defaults are the RFC's; tests shorten them.
struct dns_keyzone_timing {
  std::uint32_t addholddown = 30 * 86400;
  std::uint32_t removeholddown = 30 * 86400;
  std::uint32_t minrefresh = 3600;
  std::uint32_t maxrefresh = 15 * 86400;
};

kel_result_t dns_keyzone_create(kel_mem_t *mctx, const char *file, dns_keyzone_t **kzp);
void dns_keyzone_attach(dns_keyzone_t *source, dns_keyzone_t **targetp);
void dns_keyzone_detach(dns_keyzone_t **kzp);
void dns_keyzone_settiming(dns_keyzone_t *kz, const dns_keyzone_timing &timing);
const char *dns_keyzone_file(const dns_keyzone_t *kz);

// Reads the file; a file that does not exist is an empty zone.  A file
// that does not read whole leaves the zone as it was (DNS_R_SYNTAX or the
// read's failure).
kel_result_t dns_keyzone_load(dns_keyzone_t *kz);
// When `kz` holds no keys: takes the keys of `from` and their state (the
// same view's zone under its former file name), to be written at the
// next sync.
void dns_keyzone_adopt(dns_keyzone_t *kz, const dns_keyzone_t *from);

// Puts the zone's trusted keys in place of the configured initial keys of
// every managed name the zone knows (a name without a trusted key left
// stays covered without a key, so nothing under it validates).  Changes
// only the table.
void dns_keyzone_apply(dns_keyzone_t *kz, dns_keytable_t *kt);
// apply, then: names newly managed enter with their initial keys trusted
// and due for a refresh now; names no longer managed leave.  Writes the
// file when the zone changed.
kel_result_t dns_keyzone_sync(dns_keyzone_t *kz, dns_keytable_t *kt, kel_stdtime_t now);

// One refresh of name: keyset is its DNSKEY rrset as fetched, sigs the
// signatures over it (either may be NULL: a failed fetch).  Unless a
// trusted key signed the set, nothing changes but the time of the next
// try.  Changes the table as keys become trusted or are revoked; writes
// the file.
kel_result_t dns_keyzone_refresh(dns_keyzone_t *kz, dns_keytable_t *kt, const dns_name_t *name,
                                 dns_rdataset_t *keyset, dns_rdataset_t *sigs,
                                 kel_stdtime_t now);

// The managed names whose refresh is due at now, as text; and the time of
// the earliest refresh (0 for an empty zone).
std::vector<std::string> dns_keyzone_due(dns_keyzone_t *kz, kel_stdtime_t now);
kel_stdtime_t dns_keyzone_nextrefresh(dns_keyzone_t *kz);

// One line per key: "name/ALGORITHM/id ; trusted|pending|revoked".
kel_result_t dns_keyzone_dump(dns_keyzone_t *kz, FILE *fp);
