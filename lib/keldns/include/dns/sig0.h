// SIG(0) (RFC 2931): a transaction signature made with a DNSSEC private
// key (RSA, ECDSA, Ed25519), carried as a SIG record owned by the root at
// the very end of the additional section.
//
// The signature covers the SIG rdata (without the signature) and the
// message without the SIG(0).  Replies are signed the same way (a parsed
// reply does not hold its request's bytes).  Validity: five minutes either
// side of the signing time.
#pragma once

#include <kel/buffer.h>
#include <kel/types.h>

#include <dns/types.h>

// Signs the rendered message with msg->sig0key (called by renderend).
kel_result_t dns_sig0_sign(dns_message_t *msg);
// Verifies the parsed message's SIG(0) with the public `key` over the wire
// form.  Results: success; DNS_R_NOIDENTITY (key NULL: nobody to check
// against); DNS_R_KEYUNAUTHORIZED (another signer, algorithm or key tag);
// DNS_R_SIGFUTURE / DNS_R_SIGEXPIRED; DNS_R_SIGINVALID; DNS_R_FORMERR.
kel_result_t dns_sig0_verify(kel_buffer_t *source, dns_message_t *msg, dst_key_t *key);
