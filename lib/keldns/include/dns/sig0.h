// SIG(0) (RFC 2931): a transaction signature made with a DNSSEC private
// key (RSA, ECDSA, Ed25519), carried as a SIG record owned by the root at
// the very end of the additional section.
//
// Signing and verifying need DST keys (dst/dst.h).  Until that layer is
// in place both give KEL_R_NOTIMPLEMENTED, so renderend of a message with
// a SIG(0) key fails with it rather than sending the message unsigned.
#pragma once

#include <kel/buffer.h>
#include <kel/types.h>

#include <dns/types.h>

// Signs the rendered message with msg->sig0key (called by renderend).
kel_result_t dns_sig0_sign(dns_message_t *msg);
// Verifies the parsed message's SIG(0) with `key` over the wire form.
kel_result_t dns_sig0_verify(kel_buffer_t *source, dns_message_t *msg, dst_key_t *key);
