// Texts of DNSSEC algorithms, key protocols, DS digest types and CERT
// types: mnemonics (any case on input) or decimal numbers.
#pragma once

#include <kel/buffer.h>
#include <kel/region.h>
#include <dns/types.h>

// RSAMD5, DH, DSA, RSASHA1, NSEC3DSA, NSEC3RSASHA1, RSASHA256, RSASHA512,
// ECCGOST, ECDSAP256SHA256, ECDSAP384SHA384, INDIRECT, PRIVATEDNS,
// PRIVATEOID; numbers 0-255.  DNS_R_UNKNOWN otherwise.
kel_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, kel_textregion_t *source);
kel_result_t dns_secalg_totext(dns_secalg_t secalg, kel_buffer_t *target);
void dns_secalg_format(dns_secalg_t alg, char *array, unsigned int size);
inline constexpr unsigned int DNS_SECALG_FORMATSIZE = 20;

// NONE, TLS, EMAIL, DNSSEC, IPSEC, ALL; numbers 0-255.
kel_result_t dns_secproto_fromtext(dns_secproto_t *secprotop, kel_textregion_t *source);
kel_result_t dns_secproto_totext(dns_secproto_t secproto, kel_buffer_t *target);

// SHA-1 (also SHA1), SHA-256 (SHA256), GOST, SHA-384 (SHA384); numbers.
kel_result_t dns_dsdigest_fromtext(dns_dsdigest_t *dsdigestp, kel_textregion_t *source);
kel_result_t dns_dsdigest_totext(dns_dsdigest_t dsdigest, kel_buffer_t *target);
void dns_dsdigest_format(dns_dsdigest_t typ, char *array, unsigned int size);

// PKIX, SPKI, PGP, IPKIX, ISPKI, IPGP, ACPKIX, IACPKIX, URI, OID; numbers
// 0-65535.
kel_result_t dns_cert_fromtext(dns_cert_t *certp, kel_textregion_t *source);
kel_result_t dns_cert_totext(dns_cert_t cert, kel_buffer_t *target);
