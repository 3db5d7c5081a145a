// TKEY (RFC 2930): TSIG keys agreed in band.  The server side answers a
// Diffie-Hellman exchange (mode 2) with a key of its own, whose shared
// secret, mixed with both sides' nonces, becomes a TSIG key in the
// view's dynamic ring; and it deletes such a key (mode 5).  Every other
// mode, GSS-API (3) among them (this build has no GSS-API), is answered
// with the TKEY error BADMODE.
//
// The answer carries the TKEY record (its error field says how it went)
// in the answer section, and for a Diffie-Hellman exchange the server's
// KEY record beside it.  A key made here is "generated": it signs and
// verifies, but names no signer (dns_message_signer), so no access list
// or update rule can grant it anything.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>
#include <dst/gssapi.h>

enum : unsigned int {
  DNS_TKEYMODE_SERVERASSIGNED = 1,
  DNS_TKEYMODE_DIFFIEHELLMAN = 2,
  DNS_TKEYMODE_GSSAPI = 3,
  DNS_TKEYMODE_RESOLVERASSIGNED = 4,
  DNS_TKEYMODE_DELETE = 5,
};

struct dns_tkeyctx {
  kel_mem_t *mctx;
  dst_key_t *dhkey;                // the server's Diffie-Hellman key, or NULL
  dns_name_t *domain;              // appended to the names of new keys, or NULL
  dst_gss_cred_id_t gsscred;       // never set in this build
  char *gssapi_keytab;             // kept as configured
};

// An empty context (*tctxp must be NULL); the caller fills the fields
// (the key and name it hands over are the context's to free).
kel_result_t dns_tkeyctx_create(kel_mem_t *mctx, kel_entropy_t *ectx, dns_tkeyctx_t **tctxp);
void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp);

// Answers the parsed, signature-checked TKEY query `msg` (it becomes the
// reply, ready to render).  New keys go into `ring` (the view's dynamic
// ring); `reserved` (the view's static ring, may be NULL) holds names no
// new key may take.  A Diffie-Hellman exchange must be signed with a key
// of the view that TKEY did not make (its name becomes the new key's
// creator); a deletion with the key itself or with its creator.
// Results: success (the TKEY error tells the outcome), DNS_R_FORMERR for
// a query without a well-formed TKEY record of the question's name,
// DNS_R_REFUSED for an exchange that is not signed.
kel_result_t dns_tkey_processquery(dns_message_t *msg, dns_tkeyctx_t *tctx,
                                   dns_tsig_keyring_t *ring,
                                   dns_tsig_keyring_t *reserved = nullptr);
