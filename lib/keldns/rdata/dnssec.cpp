// DNSSEC types (DS, DLV, DNSKEY, KEY, RRSIG, SIG, NSEC, NSEC3, NSEC3PARAM,
// the private KEYDATA), the child's copies for its parent (CDS, CDNSKEY,
// CSYNC), the zone digest (ZONEMD) and the key-material types beside them
// (DHCID, SSHFP, TLSA, SMIMEA, OPENPGPKEY, CERT).
#include <cstdio>

#include <dns/fixedname.h>
#include <dns/secalg.h>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

// Field tables list the parts of a record in wire order, so their order has to match the reads and
// writes in the struct functions further down. DS, DLV and CDS share this table: tag, algorithm,
// digest type, then the digest as the variable tail.
constexpr field f_ds[] = {{F::U16, 0, nullptr},
                          {F::ALG, 0, nullptr},
                          {F::U8, 0, nullptr},
                          {F::HEX, FF_BREAK, nullptr}};
// Flags, protocol, algorithm and key, used by DNSKEY and CDNSKEY. It differs from f_key in the
// last entry, where B64 stands in place of B64OPT.
constexpr field f_dnskey[] = {{F::U16, 0, nullptr},
                              {F::U8, 0, nullptr},
                              {F::ALG, 0, nullptr},
                              {F::B64, FF_BREAK, nullptr}};
// Same layout as f_dnskey, but with B64OPT for the tail because a KEY record may carry no key
// material at all; key_fromstruct likewise writes a zero-length key without complaint.
constexpr field f_key[] = {{F::U16, 0, nullptr},
                           {F::U8, 0, nullptr},
                           {F::ALG, 0, nullptr},
                           {F::B64OPT, FF_BREAK, nullptr}};
// Three 32-bit times come before an ordinary key layout. They take 3 * 4 = 12 octets, which is the
// offset d_keydata passes to key_totext; adding or resizing a leading field means changing that
// number too.
constexpr field f_keydata[] = {{F::TIME, 0, nullptr},  {F::TIME, 0, nullptr},
                               {F::TIME, 0, nullptr},  {F::U16, 0, nullptr},
                               {F::U8, 0, nullptr},    {F::ALG, 0, nullptr},
                               {F::B64OPT, FF_BREAK, nullptr}};
// Expiry comes before signing time, as on the wire. The numeric part ahead of the signer name is 2
// + 1 + 1 + 4 + 4 + 4 + 2 = 18 octets.
constexpr field f_rrsig[] = {{F::TYPE, 0, nullptr},  {F::ALG, 0, nullptr},
                             {F::U8, 0, nullptr},    {F::U32, 0, nullptr},
                             {F::TIME, FF_BREAK, nullptr}, {F::TIME, 0, nullptr},
                             {F::U16, 0, nullptr},   {F::NAME, 0, nullptr},
                             {F::B64, FF_BREAK, nullptr}};
constexpr field f_nsec[] = {{F::NAME, 0, nullptr}, {F::BITMAP, 0, nullptr}};
// Salt and next hash each carry a one-octet length in the rdata, which nsec3_tostruct reads as
// character strings. The bitmap has no length of its own and runs to the end of the record.
constexpr field f_nsec3[] = {{F::U8, 0, nullptr},   {F::U8, 0, nullptr},
                             {F::U16, 0, nullptr},  {F::SALT, 0, nullptr},
                             {F::HASH, FF_BREAK, nullptr}, {F::BITMAP, FF_BREAK, nullptr}};
constexpr field f_nsec3param[] = {{F::U8, 0, nullptr},
                                  {F::U8, 0, nullptr},
                                  {F::U16, 0, nullptr},
                                  {F::SALT, 0, nullptr}};
constexpr field f_dhcid[] = {{F::B64, 0, nullptr}};
constexpr field f_sshfp[] = {{F::U8, 0, nullptr}, {F::U8, 0, nullptr}, {F::HEX, FF_BREAK, nullptr}};
constexpr field f_tlsa[] = {{F::U8, 0, nullptr},
                            {F::U8, 0, nullptr},
                            {F::U8, 0, nullptr},
                            {F::HEX, FF_BREAK, nullptr}};
constexpr field f_openpgpkey[] = {{F::B64, 0, nullptr}};
constexpr field f_csync[] = {{F::U32, 0, nullptr}, {F::U16, 0, nullptr}, {F::BITMAP, 0, nullptr}};
// The first three entries add up to the 6 octets counted by ZONEMD_HEAD, so the two have to change
// together.
constexpr field f_zonemd[] = {{F::U32, 0, nullptr},
                              {F::U8, 0, nullptr},
                              {F::U8, 0, nullptr},
                              {F::HEX, FF_BREAK, nullptr}};

// ---- key comments -----------------------------------------------------------------

kel_result_t key_comment(const dns_rdata_t *rdata, unsigned int off, textout &out) {
  bool want = (out.flags & DNS_RDATA_STYLE_RRCOMMENT) != 0 || out.comments();
  // Four octets are needed from off: two of flags, one of protocol and one of algorithm. Shorter
  // rdata yields no remark instead of an error, because the record itself has already been printed
  // by then.
  if (!want || rdata->length < off + 4) return KEL_R_SUCCESS;
  // The flags are big-endian: octets 01 01 give 257, the usual value for a key-signing key, and 01
  // 00 gives 256.
  std::uint16_t flags = std::uint16_t((rdata->data[off] << 8) | rdata->data[off + 1]);
  std::uint8_t alg = rdata->data[off + 3];
  RETERR(out.str(" ;"));
  // The KSK or ZSK role is printed for these three types alone. A KEY record goes straight from
  // the opening semicolon to the algorithm.
  if (rdata->type == dns_rdatatype_dnskey || rdata->type == dns_rdatatype_cdnskey ||
      rdata->type == dns_rdatatype_keydata) {
    bool ksk = (flags & DNS_KEYFLAG_KSK) != 0;
    bool revoked = (flags & DNS_KEYFLAG_REVOKE) != 0;
    RETERR(out.str(ksk ? " KSK" : " ZSK"));
    if (revoked) RETERR(out.str(" (revoked)"));
    RETERR(out.str(";"));
  }
  char name[DNS_SECALG_FORMATSIZE];
  dns_secalg_format(alg, name, sizeof(name));
  RETERR(out.str(" alg = "));
  RETERR(out.str(name));
  RETERR(out.str("; key id = "));
  return out.num(dns_rdata_keytag(rdata));
}

template <const field *FS, unsigned int N, unsigned int OFF>
kel_result_t key_totext(reader &rd, textout &out) {
  // A throwaway descriptor that holds nothing but the table and its count, with the flags zero and
  // the hooks null. fields_totext therefore sees plain fields, whichever record type is being
  // printed.
  desc d{0, 0, FS, N, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  RETERR(fields_totext(d, rd, out));
  // By now the reader has moved past the fields, so the remark works from the whole rdata and
  // indexes it by OFF.
  return key_comment(rd.rdata, OFF, out);
}

// ---- DS / DLV ------------------------------------------------------------------------

kel_result_t ds_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *ds = static_cast<dns_rdata_ds_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u16(&ds->key_tag));
  RETERR(rd.u8(&ds->algorithm));
  RETERR(rd.u8(&ds->digest_type));
  // The digest may not be empty. A CDS delete request still gets through, since its five zero
  // octets leave one after the 4-octet head.
  if (rd.empty()) return DNS_R_FORMERR;
  ds->mctx = mctx;
  ds->length = std::uint16_t(rd.left);
  ds->digest = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t ds_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *ds = static_cast<const dns_rdata_ds_t *>(source);
  // Tested before the first put, so a struct with no digest leaves the target buffer untouched.
  if (ds->length == 0) return DNS_R_FORMERR;
  RETERR(put16(target, ds->key_tag));
  RETERR(put8(target, ds->algorithm));
  RETERR(put8(target, ds->digest_type));
  return putmem(target, ds->digest, ds->length);
}
void ds_freestruct(void *source) {
  auto *ds = static_cast<dns_rdata_ds_t *>(source);
  struct_freemem(ds->digest, ds->mctx);
  // Cleared last because the release above still needs the memory context.
  ds->mctx = nullptr;
}

// ---- DNSKEY / KEY ----------------------------------------------------------------------

kel_result_t key_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *k = static_cast<dns_rdata_key_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u16(&k->flags));
  RETERR(rd.u8(&k->protocol));
  RETERR(rd.u8(&k->algorithm));
  k->mctx = mctx;
  k->datalen = std::uint16_t(rd.left);
  k->data = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t key_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *k = static_cast<const dns_rdata_key_t *>(source);
  RETERR(put16(target, k->flags));
  RETERR(put8(target, k->protocol));
  RETERR(put8(target, k->algorithm));
  return putmem(target, k->data, k->datalen);
}
// Adds the rule that a DNSKEY or CDNSKEY must hold key data, then writes through key_fromstruct.
// The test stays out of key_fromstruct because d_key uses that function directly and permits an
// empty key.
kel_result_t dnskey_fromstruct(const void *source, kel_buffer_t *target) {
  if (static_cast<const dns_rdata_key_t *>(source)->datalen == 0) return DNS_R_FORMERR;
  return key_fromstruct(source, target);
}
void key_freestruct(void *source) {
  auto *k = static_cast<dns_rdata_key_t *>(source);
  struct_freemem(k->data, k->mctx);
  k->mctx = nullptr;
}

// ---- KEYDATA ---------------------------------------------------------------------------

kel_result_t keydata_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *k = static_cast<dns_rdata_keydata_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u32(&k->refresh));
  RETERR(rd.u32(&k->addhd));
  RETERR(rd.u32(&k->removehd));
  RETERR(rd.u16(&k->flags));
  RETERR(rd.u8(&k->protocol));
  RETERR(rd.u8(&k->algorithm));
  k->mctx = mctx;
  k->datalen = std::uint16_t(rd.left);
  k->data = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t keydata_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *k = static_cast<const dns_rdata_keydata_t *>(source);
  RETERR(put32(target, k->refresh));
  RETERR(put32(target, k->addhd));
  RETERR(put32(target, k->removehd));
  RETERR(put16(target, k->flags));
  RETERR(put8(target, k->protocol));
  RETERR(put8(target, k->algorithm));
  return putmem(target, k->data, k->datalen);
}
void keydata_freestruct(void *source) {
  auto *k = static_cast<dns_rdata_keydata_t *>(source);
  struct_freemem(k->data, k->mctx);
  k->mctx = nullptr;
}

// ---- RRSIG / SIG ---------------------------------------------------------------------------

kel_result_t rrsig_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_rrsig_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u16(&s->covered));
  RETERR(rd.u8(&s->algorithm));
  RETERR(rd.u8(&s->labels));
  RETERR(rd.u32(&s->originalttl));
  RETERR(rd.u32(&s->timeexpire));
  RETERR(rd.u32(&s->timesigned));
  RETERR(rd.u16(&s->keyid));
  dns_name_t fn;
  // The signer is parsed into a local name first, as that read can still fail. struct_name passes
  // it on to the struct once nothing more can be rejected, since the local is gone when the
  // function returns.
  dns_name_t *signer = unbuffered_name(&fn);
  RETERR(rd.name(signer));
  s->mctx = mctx;
  struct_name(&s->signer, signer, mctx);
  s->siglen = std::uint16_t(rd.left);
  s->signature = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
// Writes the fields in the order rrsig_tostruct reads them. A put that fails part way returns at
// once, leaving the earlier fields in the target, so the caller must discard the buffer contents
// on error.
kel_result_t rrsig_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_rrsig_t *>(source);
  RETERR(put16(target, s->covered));
  RETERR(put8(target, s->algorithm));
  RETERR(put8(target, s->labels));
  RETERR(put32(target, s->originalttl));
  RETERR(put32(target, s->timeexpire));
  RETERR(put32(target, s->timesigned));
  RETERR(put16(target, s->keyid));
  RETERR(put_name(&s->signer, target));
  return putmem(target, s->signature, s->siglen);
}
void rrsig_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_rrsig_t *>(source);
  // Name and signature are released separately, both through the context stored by rrsig_tostruct,
  // so mctx has to stay set until both are done.
  struct_freename(&s->signer, s->mctx);
  struct_freemem(s->signature, s->mctx);
  s->mctx = nullptr;
}

// ---- NSEC ---------------------------------------------------------------------------------

kel_result_t nsec_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_nsec_t *>(target);
  reader rd = make_reader(rdata);
  dns_name_t fn;
  dns_name_t *next = unbuffered_name(&fn);
  RETERR(rd.name(next));
  // The bitmap is checked before anything is stored in the struct, so a malformed record returns
  // with nothing to release.
  RETERR(bitmap_check(rd.p, rd.left, true));
  s->mctx = mctx;
  struct_name(&s->next, next, mctx);
  s->len = std::uint16_t(rd.left);
  s->typebits = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t nsec_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_nsec_t *>(source);
  // The caller may have built the bitmap by hand, so it gets the same check as on reading, ahead
  // of any output.
  RETERR(bitmap_check(s->typebits, s->len, true));
  RETERR(put_name(&s->next, target));
  return putmem(target, s->typebits, s->len);
}
void nsec_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_nsec_t *>(source);
  struct_freename(&s->next, s->mctx);
  struct_freemem(s->typebits, s->mctx);
  s->mctx = nullptr;
}

// ---- NSEC3 / NSEC3PARAM --------------------------------------------------------------------

kel_result_t nsec3_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_nsec3_t *>(target);
  reader rd = make_reader(rdata);
  // Both pointers are held back until the bitmap has passed its check; the struct receives its
  // salt and next members after that.
  const unsigned char *salt, *next;
  RETERR(rd.u8(&s->hash));
  RETERR(rd.u8(&s->flags));
  RETERR(rd.u16(&s->iterations));
  RETERR(rd.charstring(&salt, &s->salt_length));
  RETERR(rd.charstring(&next, &s->next_length));
  RETERR(bitmap_check(rd.p, rd.left, true));
  s->mctx = mctx;
  s->salt = struct_mem(salt, s->salt_length, mctx);
  s->next = struct_mem(next, s->next_length, mctx);
  s->len = std::uint16_t(rd.left);
  s->typebits = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t nsec3_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_nsec3_t *>(source);
  // An NSEC3 record needs a next hash, whereas an empty salt is legal and is written as a lone
  // zero length octet.
  if (s->next_length == 0) return DNS_R_FORMERR;
  RETERR(bitmap_check(s->typebits, s->len, true));
  RETERR(put8(target, s->hash));
  RETERR(put8(target, s->flags));
  RETERR(put16(target, s->iterations));
  RETERR(put8(target, s->salt_length));
  RETERR(putmem(target, s->salt, s->salt_length));
  RETERR(put8(target, s->next_length));
  RETERR(putmem(target, s->next, s->next_length));
  return putmem(target, s->typebits, s->len);
}
void nsec3_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_nsec3_t *>(source);
  struct_freemem(s->salt, s->mctx);
  struct_freemem(s->next, s->mctx);
  struct_freemem(s->typebits, s->mctx);
  s->mctx = nullptr;
}

kel_result_t nsec3param_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_nsec3param_t *>(target);
  reader rd = make_reader(rdata);
  const unsigned char *salt;
  RETERR(rd.u8(&s->hash));
  RETERR(rd.u8(&s->flags));
  RETERR(rd.u16(&s->iterations));
  RETERR(rd.charstring(&salt, &s->salt_length));
  // The salt is the last field and, unlike NSEC3, no bitmap follows, so leftover octets make the
  // record malformed.
  if (!rd.empty()) return DNS_R_FORMERR;
  s->mctx = mctx;
  s->salt = struct_mem(salt, s->salt_length, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t nsec3param_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_nsec3param_t *>(source);
  RETERR(put8(target, s->hash));
  RETERR(put8(target, s->flags));
  RETERR(put16(target, s->iterations));
  RETERR(put8(target, s->salt_length));
  return putmem(target, s->salt, s->salt_length);
}
void nsec3param_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_nsec3param_t *>(source);
  struct_freemem(s->salt, s->mctx);
  s->mctx = nullptr;
}

// ---- SSHFP / TLSA ----------------------------------------------------------------------------

kel_result_t sshfp_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_sshfp_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u8(&s->algorithm));
  RETERR(rd.u8(&s->digest_type));
  s->mctx = mctx;
  s->length = std::uint16_t(rd.left);
  s->digest = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t sshfp_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_sshfp_t *>(source);
  // A record without a fingerprint is refused before the algorithm or digest type reaches the
  // buffer.
  if (s->length == 0) return DNS_R_FORMERR;
  RETERR(put8(target, s->algorithm));
  RETERR(put8(target, s->digest_type));
  return putmem(target, s->digest, s->length);
}
void sshfp_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_sshfp_t *>(source);
  struct_freemem(s->digest, s->mctx);
  s->mctx = nullptr;
}
// Used for TLSA and SMIMEA, which share one layout: three single octets, then data up to the end.
// The caller supplies a dns_rdata_tlsa_t for either type.
kel_result_t tlsa_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_tlsa_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u8(&s->usage));
  RETERR(rd.u8(&s->selector));
  RETERR(rd.u8(&s->match));
  s->mctx = mctx;
  s->length = std::uint16_t(rd.left);
  s->data = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t tlsa_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_tlsa_t *>(source);
  if (s->length == 0) return DNS_R_FORMERR;
  RETERR(put8(target, s->usage));
  RETERR(put8(target, s->selector));
  RETERR(put8(target, s->match));
  return putmem(target, s->data, s->length);
}
void tlsa_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_tlsa_t *>(source);
  struct_freemem(s->data, s->mctx);
  s->mctx = nullptr;
}

// ---- ZONEMD (RFC 8976): a digest shorter than 12 octets is refused -------------------

constexpr unsigned int ZONEMD_HEAD = 6, ZONEMD_MINDIGEST = 12;

kel_result_t zonemd_fromtext(textin &in) {
  // The target may already hold earlier output, so the record's size is measured as growth in
  // used. Starting at 100, an end at 117 is a 17-octet record and a syntax error, while 118 is
  // accepted.
  const unsigned int start = in.target->used;
  // Parsing goes through the field table of d_zonemd, whose own text hook is this function. The
  // length test has to wait until the hex has been decoded, so a rejected record has already been
  // written to the target.
  RETERR(fields_fromtext(d_zonemd, in));
  return in.target->used - start < ZONEMD_HEAD + ZONEMD_MINDIGEST ? kel_result_t(DNS_R_SYNTAX)
                                                                  : kel_result_t(KEL_R_SUCCESS);
}
kel_result_t zonemd_fromwire(wirein &in) {
  // On the wire the length is known beforehand, so a short record is refused before a single octet
  // is copied. Exactly 18 octets pass, and the rest is then copied as it stands.
  if (in.left() < ZONEMD_HEAD + ZONEMD_MINDIGEST) return DNS_R_FORMERR;
  return in.copyrest();
}

// ---- CERT (RFC 4398): type and algorithm may be mnemonics -----------------------------------

kel_result_t cert_fromtext(textin &in) {
  RETERR(in.get());
  // The region below takes a pointer and a length into this string, so the string has to live
  // until dns_cert_fromtext returns.
  std::string z(in.text());
  kel_textregion_t r{z.data(), unsigned(z.size())};
  dns_cert_t ct;
  // Whatever reason the lookup gives, a type it can't resolve is reported as DNS_R_UNKNOWN.
  if (dns_cert_fromtext(&ct, &r) != KEL_R_SUCCESS) return DNS_R_UNKNOWN;
  RETERR(put16(in.target, ct));
  RETERR(in.u16());
  RETERR(in.get());
  std::uint8_t alg;
  RETERR(parse_secalg(in.text(), &alg));
  RETERR(put8(in.target, alg));
  return in.b64rest(true);
}
kel_result_t cert_totext(reader &rd, textout &out) {
  std::uint16_t ct, tag;
  std::uint8_t alg;
  RETERR(rd.u16(&ct));
  RETERR(rd.u16(&tag));
  RETERR(rd.u8(&alg));
  // The certificate must not be empty. Testing here, before the first output call, means a bad
  // record leaves no half-printed text.
  if (rd.empty()) return DNS_R_FORMERR;
  RETERR(dns_cert_totext(ct, out.target));
  RETERR(out.sp());
  RETERR(out.num(tag));
  RETERR(out.sp());
  // The algorithm is printed as a number even though cert_fromtext also takes a mnemonic.
  RETERR(out.num(alg));
  // open() is paired with the close() that ends the function; anything added between them must
  // stay inside that pair.
  RETERR(out.open());
  kel_region_t r;
  rd.rest(&r);
  RETERR(out.b64(&r));
  return out.close();
}
// CERT has its own text hooks but no wire hook, so for the wire layout this table is all that
// d_cert supplies.
constexpr field f_cert[] = {{F::U16, 0, nullptr},
                            {F::U16, 0, nullptr},
                            {F::U8, 0, nullptr},
                            {F::B64, 0, nullptr}};

// Expands to two initialisers, the table and its entry count, filling two neighbouring slots of a
// desc. It needs a real array: given a pointer, sizeof would produce a wrong count.
#define FIELDS(a) a, sizeof(a) / sizeof((a)[0])
// Counts for the key_totext template arguments, taken from the tables so that an added field is
// picked up without further edits. At present they are 4, 4 and 7.
constexpr unsigned int N_DNSKEY = sizeof(f_dnskey) / sizeof(f_dnskey[0]);
constexpr unsigned int N_KEY = sizeof(f_key) / sizeof(f_key[0]);
constexpr unsigned int N_KEYDATA = sizeof(f_keydata) / sizeof(f_keydata[0]);

}  // namespace

// Slots are positional: type, class (0 when not tied to one), table and count, flags, then hooks
// for text in, text out, wire in, to struct, from struct and free. The last two are null
// throughout. These objects are the way the functions in the unnamed namespace are reached from
// elsewhere.
const desc d_ds = {dns_rdatatype_ds, 0, FIELDS(f_ds), 0, nullptr, nullptr, nullptr,
                   ds_tostruct, ds_fromstruct, ds_freestruct, nullptr, nullptr};
const desc d_dlv = {dns_rdatatype_dlv, 0, FIELDS(f_ds), 0, nullptr, nullptr, nullptr,
                    ds_tostruct, ds_fromstruct, ds_freestruct, nullptr, nullptr};
const desc d_cds = {dns_rdatatype_cds, 0, FIELDS(f_ds), 0, nullptr, nullptr, nullptr,
                    ds_tostruct, ds_fromstruct, ds_freestruct, nullptr, nullptr};
// Requires key data through dnskey_fromstruct. A CDNSKEY delete request meets that rule, because
// its key "AA==" decodes to one zero octet.
const desc d_cdnskey = {dns_rdatatype_cdnskey, 0, FIELDS(f_dnskey), T_KEYCOMMENT, nullptr,
                        key_totext<f_dnskey, N_DNSKEY, 0>, nullptr, key_tostruct,
                        dnskey_fromstruct, key_freestruct, nullptr, nullptr};
const desc d_dnskey = {dns_rdatatype_dnskey, 0, FIELDS(f_dnskey), T_KEYCOMMENT, nullptr,
                       key_totext<f_dnskey, N_DNSKEY, 0>, nullptr, key_tostruct,
                       dnskey_fromstruct, key_freestruct, nullptr, nullptr};
// Takes key_fromstruct itself, without the DNSKEY length rule, to go with the optional key in
// f_key.
const desc d_key = {dns_rdatatype_key, 0, FIELDS(f_key), T_KEYCOMMENT, nullptr,
                    key_totext<f_key, N_KEY, 0>, nullptr, key_tostruct, key_fromstruct,
                    key_freestruct, nullptr, nullptr};
// The 12 skips the three leading times so that key_comment finds the flags. With 0 it would read
// the refresh time as flags.
const desc d_keydata = {dns_rdatatype_keydata, 0, FIELDS(f_keydata), T_KEYCOMMENT, nullptr,
                        key_totext<f_keydata, N_KEYDATA, 12>, nullptr, keydata_tostruct,
                        keydata_fromstruct, keydata_freestruct, nullptr, nullptr};
const desc d_rrsig = {dns_rdatatype_rrsig, 0, FIELDS(f_rrsig), T_CANON, nullptr, nullptr,
                      nullptr, rrsig_tostruct, rrsig_fromstruct, rrsig_freestruct, nullptr,
                      nullptr};
// Same table and struct functions as RRSIG, plus T_DECOMPRESS: the signer name in the older SIG
// type may arrive compressed, which the DNSSEC rules forbid for RRSIG.
const desc d_sig = {dns_rdatatype_sig, 0, FIELDS(f_rrsig), T_DECOMPRESS | T_CANON, nullptr,
                    nullptr, nullptr, rrsig_tostruct, rrsig_fromstruct, rrsig_freestruct,
                    nullptr, nullptr};
const desc d_nsec = {dns_rdatatype_nsec, 0, FIELDS(f_nsec), 0, nullptr, nullptr, nullptr,
                     nsec_tostruct, nsec_fromstruct, nsec_freestruct, nullptr, nullptr};
const desc d_nsec3 = {dns_rdatatype_nsec3, 0, FIELDS(f_nsec3), 0, nullptr, nullptr, nullptr,
                      nsec3_tostruct, nsec3_fromstruct, nsec3_freestruct, nullptr, nullptr};
const desc d_nsec3param = {dns_rdatatype_nsec3param, 0, FIELDS(f_nsec3param), 0, nullptr,
                           nullptr, nullptr, nsec3param_tostruct, nsec3param_fromstruct,
                           nsec3param_freestruct, nullptr, nullptr};
// The one descriptor here bound to a class, since DHCID is defined for IN. It offers no struct
// conversion, so those slots are null.
const desc d_dhcid = {dns_rdatatype_dhcid, dns_rdataclass_in, FIELDS(f_dhcid), 0, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_sshfp = {dns_rdatatype_sshfp, 0, FIELDS(f_sshfp), 0, nullptr, nullptr, nullptr,
                      sshfp_tostruct, sshfp_fromstruct, sshfp_freestruct, nullptr, nullptr};
const desc d_tlsa = {dns_rdatatype_tlsa, 0, FIELDS(f_tlsa), 0, nullptr, nullptr, nullptr,
                     tlsa_tostruct, tlsa_fromstruct, tlsa_freestruct, nullptr, nullptr};
// Reuses the TLSA table and struct functions, so a change made to them for TLSA alters SMIMEA as
// well.
const desc d_smimea = {dns_rdatatype_smimea, 0, FIELDS(f_tlsa), 0, nullptr, nullptr, nullptr,
                       tlsa_tostruct, tlsa_fromstruct, tlsa_freestruct, nullptr, nullptr};
const desc d_openpgpkey = {dns_rdatatype_openpgpkey, 0, FIELDS(f_openpgpkey), 0, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_csync = {dns_rdatatype_csync, 0, FIELDS(f_csync), 0, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr};
// Overrides text and wire input to enforce the minimum digest length. The text output slot stays
// null.
const desc d_zonemd = {dns_rdatatype_zonemd, 0, FIELDS(f_zonemd), 0, zonemd_fromtext, nullptr,
                       zonemd_fromwire, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_cert = {dns_rdatatype_cert, 0, FIELDS(f_cert), 0, cert_fromtext, cert_totext,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace rdatai
