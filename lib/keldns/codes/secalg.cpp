// DNSSEC algorithms, key protocols, DS digest types, CERT types.
#include <dns/result.h>
#include <dns/secalg.h>

#include "codetext.h"

using namespace dns_codes;

namespace {

// Mnemonics for reading and writing alike; an algorithm number without a row still passes through
// as a decimal.
constexpr mnemonic secalgs[] = {
    {dns_secalg_rsamd5, "RSAMD5"},
    {dns_secalg_dh, "DH"},
    {dns_secalg_dsa, "DSA"},
    {dns_secalg_rsasha1, "RSASHA1"},
    {dns_secalg_nsec3dsa, "NSEC3DSA"},
    {dns_secalg_nsec3rsasha1, "NSEC3RSASHA1"},
    {dns_secalg_rsasha256, "RSASHA256"},
    {dns_secalg_rsasha512, "RSASHA512"},
    {dns_secalg_eccgost, "ECCGOST"},
    {dns_secalg_ecdsap256sha256, "ECDSAP256SHA256"},
    {dns_secalg_ecdsap384sha384, "ECDSAP384SHA384"},
    {dns_secalg_indirect, "INDIRECT"},
    {dns_secalg_privatedns, "PRIVATEDNS"},
    {dns_secalg_privateoid, "PRIVATEOID"},
};

// Only these names are special; any other protocol number up to 255 is read and written as digits.
constexpr mnemonic secprotos[] = {
    {dns_secproto_none, "NONE"},     {dns_secproto_tls, "TLS"},
    {dns_secproto_email, "EMAIL"},   {dns_secproto_dnssec, "DNSSEC"},
    {dns_secproto_ipsec, "IPSEC"},   {dns_secproto_all, "ALL"},
};

// Output forms first: lookup_value takes the first match.
constexpr mnemonic dsdigests[] = {
    {dns_dsdigest_sha1, "SHA-1"},     {dns_dsdigest_sha256, "SHA-256"},
    {dns_dsdigest_gost, "GOST"},      {dns_dsdigest_sha384, "SHA-384"},
    {dns_dsdigest_sha1, "SHA1"},      {dns_dsdigest_sha256, "SHA256"},
    {dns_dsdigest_sha384, "SHA384"},
};

// Certificate types are 16-bit values in DNS, unlike the 8-bit codes of the other tables in use
// here, hence the larger limit in dns_cert_fromtext.
constexpr mnemonic certs[] = {
    {dns_cert_pkix, "PKIX"},     {dns_cert_spki, "SPKI"},   {dns_cert_pgp, "PGP"},
    {dns_cert_ipkix, "IPKIX"},   {dns_cert_ispki, "ISPKI"}, {dns_cert_ipgp, "IPGP"},
    {dns_cert_acpkix, "ACPKIX"}, {dns_cert_iacpkix, "IACPKIX"},
    {dns_cert_uri, "URI"},       {dns_cert_oid, "OID"},
};

// Shared by the four parsers below. The row count N is deduced from the array reference, so the
// table must be passed as an array, not as a pointer. On failure *valuep is not written.
template <std::size_t N>
kel_result_t fromtext(const mnemonic (&table)[N], kel_textregion_t *source,
                      unsigned int max, unsigned int *valuep) {
  REQUIRE(source != nullptr);
  // Names are tried before digits. No mnemonic in these tables is purely numeric, so a decimal can
  // never be caught by the table.
  if (lookup_text(table, N, source, valuep) ||
      decimal(source->base, source->length, max, valuep))
    return KEL_R_SUCCESS;
  return DNS_R_UNKNOWN;
}

// The inverse of fromtext: the first row with the value, otherwise a bare decimal. If the target
// has too little room, puttext returns KEL_R_NOSPACE and adds nothing.
template <std::size_t N>
kel_result_t totext(const mnemonic (&table)[N], unsigned int value, kel_buffer_t *target) {
  REQUIRE(KEL_BUFFER_VALID(target));
  if (const char *s = lookup_value(table, N, value)) return puttext(target, s);
  return putnumber(target, "", value);
}

}  // namespace

// The limit 0xff is the range of the 8-bit algorithm field: "8" and "RSASHA256" both give 8, while
// "256" is unknown.
kel_result_t dns_secalg_fromtext(dns_secalg_t *secalgp, kel_textregion_t *source) {
  REQUIRE(secalgp != nullptr);
  unsigned int v;
  kel_result_t result = fromtext(secalgs, source, 0xff, &v);
  // The value is copied only on success, because v is otherwise unset and the caller's variable
  // should keep its old content.
  if (result == KEL_R_SUCCESS) *secalgp = dns_secalg_t(v);
  return result;
}
kel_result_t dns_secalg_totext(dns_secalg_t secalg, kel_buffer_t *target) {
  return totext(secalgs, secalg, target);
}
// The lambda captures the number and lets the shared format helper supply the buffer, the
// terminator and the cut to size.
void dns_secalg_format(dns_secalg_t alg, char *array, unsigned int size) {
  REQUIRE(array != nullptr || size == 0);
  format(array, size, [alg](kel_buffer_t *b) { return dns_secalg_totext(alg, b); });
}

// The null check on source happens inside the shared fromtext; only the output pointer is checked
// here.
kel_result_t dns_secproto_fromtext(dns_secproto_t *secprotop, kel_textregion_t *source) {
  REQUIRE(secprotop != nullptr);
  unsigned int v;
  kel_result_t result = fromtext(secprotos, source, 0xff, &v);
  if (result == KEL_R_SUCCESS) *secprotop = dns_secproto_t(v);
  return result;
}
kel_result_t dns_secproto_totext(dns_secproto_t secproto, kel_buffer_t *target) {
  return totext(secprotos, secproto, target);
}

// Accepts the spellings with and without the hyphen: "SHA256" and "SHA-256" both give 2.
kel_result_t dns_dsdigest_fromtext(dns_dsdigest_t *dsdigestp, kel_textregion_t *source) {
  REQUIRE(dsdigestp != nullptr);
  unsigned int v;
  kel_result_t result = fromtext(dsdigests, source, 0xff, &v);
  if (result == KEL_R_SUCCESS) *dsdigestp = dns_dsdigest_t(v);
  return result;
}
// Digest 2 is written as "SHA-256" even if it was read as "SHA256", since the hyphenated row
// stands earlier in the table.
kel_result_t dns_dsdigest_totext(dns_dsdigest_t dsdigest, kel_buffer_t *target) {
  return totext(dsdigests, dsdigest, target);
}
void dns_dsdigest_format(dns_dsdigest_t typ, char *array, unsigned int size) {
  REQUIRE(array != nullptr || size == 0);
  format(array, size, [typ](kel_buffer_t *b) { return dns_dsdigest_totext(typ, b); });
}

// Takes decimals up to 65535, so an unlisted certificate type survives a round trip through
// dns_cert_totext.
kel_result_t dns_cert_fromtext(dns_cert_t *certp, kel_textregion_t *source) {
  REQUIRE(certp != nullptr);
  unsigned int v;
  kel_result_t result = fromtext(certs, source, 0xffff, &v);
  if (result == KEL_R_SUCCESS) *certp = dns_cert_t(v);
  return result;
}
kel_result_t dns_cert_totext(dns_cert_t cert, kel_buffer_t *target) {
  return totext(certs, cert, target);
}
