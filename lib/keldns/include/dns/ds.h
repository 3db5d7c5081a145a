// DS records from DNSKEY records (RFC 4034 §5, RFC 4509, RFC 6605).
#pragma once

#include <kel/types.h>

#include <dns/types.h>

// Room for the largest DS rdata: 4 bytes of fields and a SHA-384 digest.
inline constexpr unsigned int DNS_DS_BUFFERSIZE = 52;

// Digests 1 SHA-1, 2 SHA-256, 4 SHA-384.  GOST (3) and unknown digests
// are not supported.
bool dns_ds_digest_supported(unsigned int digest_type);

// Builds the DS rdata of key (a DNSKEY rdata owned by owner) into buffer
// (DNS_DS_BUFFERSIZE bytes) and points rdata at it.  The digest covers
// the lower-cased owner in wire form and the DNSKEY rdata.  Results:
// DST_R_NOTSUPPORTED for GOST, DST_R_UNSUPPORTEDALG for unknown digests,
// DNS_R_FORMERR for a key rdata shorter than 4 bytes.
kel_result_t dns_ds_buildrdata(const dns_name_t *owner, const dns_rdata_t *key,
                               unsigned int digest_type, unsigned char *buffer,
                               dns_rdata_t *rdata);
