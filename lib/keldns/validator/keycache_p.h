// The DNSKEYs a resolver's validations have decoded, kept for the next
// ones: decoding a key (and setting up the verification context that the
// cryptography keeps per key object) costs about as much as checking a
// signature, and the answers of one zone are all signed by the same few
// keys.  Shared by the resolver's workers; internal to the DNS library.
#pragma once

#include <kel/types.h>

#include <dns/types.h>
#include <dst/dst.h>

namespace kel_dns_validation {

struct KeyCache;

KeyCache *keycache_create(kel_mem_t *mctx);
void keycache_destroy(KeyCache **kcp);

// The key of the DNSKEY rdata at name, attached (the caller frees it), or
// NULL when the rdata makes no key.  A key is remembered by its owner and
// its rdata, so a changed key is a new entry.
dst_key_t *keycache_get(KeyCache *kc, const dns_name_t *name, const dns_rdata_t *rdata);

}  // namespace kel_dns_validation

// The resolver's key cache (resolver.cpp).
kel_dns_validation::KeyCache *kel_dns_resolver_keycache(dns_resolver_t *res);
