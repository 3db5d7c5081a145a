// Whether a signed zone is completely and correctly signed: its DNSKEY
// set signed by its key-signing keys, every authoritative RRset by every
// algorithm in use, and the NSEC chain or NSEC3 chains complete and
// consistent.  Reports go to standard error; a zone that fails ends the
// process through fatal.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

// Returns only when the zone passed.  Signatures are judged at `now`
// (the signer checks its output at the time it signed for, which may lie
// ahead).  ignore_kskflag: every self-signing key counts and every record
// must be signed by the algorithms of all active keys, the DNSKEY set
// included; keyset_kskonly: the DNSKEY set is signed by KSKs only.
void verifyzone(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *origin,
                kel_mem_t *mctx, bool ignore_kskflag, bool keyset_kskonly, kel_stdtime_t now);

// A name below the origin with an NS set; its TTL goes to *ttlp when given.
bool is_delegation(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *origin,
                   const dns_name_t *name, dns_dbnode_t *node, std::uint32_t *ttlp);
