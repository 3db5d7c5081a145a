// Meta types carried in messages: OPT (EDNS), TSIG and TKEY.
#include <string>

#include <kel/base64.h>

#include <dns/fixedname.h>
#include <dns/tsigrcode.h>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

// ---- OPT: options as code, length, data --------------------------------------------

kel_result_t opt_check(const unsigned char *p, unsigned int len) {
  // Walks the options by their 4-octet headers, two for the code and two for the length,
  // big-endian. 00 03 00 02 61 62 has length 2, so i goes from 0 to 6 and ends exactly at len. No
  // options at all is valid, and so is an option of length 0.
  unsigned int i = 0;
  while (i < len) {
    if (len - i < 4) return DNS_R_FORMERR;
    unsigned int olen = unsigned((p[i + 2] << 8) | p[i + 3]);
    // Subtracting what is already known to be there avoids any overflow in the comparison.
    if (len - i - 4 < olen) return DNS_R_FORMERR;
    i += 4 + olen;
  }
  return KEL_R_SUCCESS;
}
kel_result_t opt_fromwire(wirein &in) {
  // Checked in place first, so malformed options are refused before any are copied.
  RETERR(opt_check(kel_buffer_current(in.source), in.left()));
  return in.copyrest();
}
// Validates the whole block before touching the target, which lets the first/next/current
// functions below step through it by header. The offset is their cursor and starts at the first
// option.
kel_result_t opt_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  RETERR(opt_check(rdata->data, rdata->length));
  auto *o = static_cast<dns_rdata_opt_t *>(target);
  o->mctx = mctx;
  o->options = struct_mem(rdata->data, rdata->length, mctx);
  o->length = std::uint16_t(rdata->length);
  o->offset = 0;
  return KEL_R_SUCCESS;
}
// The caller may have built the options by hand, so they get the same check as wire data before
// being written.
kel_result_t opt_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *o = static_cast<const dns_rdata_opt_t *>(source);
  RETERR(opt_check(o->options, o->length));
  return putmem(target, o->options, o->length);
}
void opt_freestruct(void *source) {
  auto *o = static_cast<dns_rdata_opt_t *>(source);
  struct_freemem(o->options, o->mctx);
  o->mctx = nullptr;
}

// ---- TSIG / TKEY shared pieces ----------------------------------------------------------

kel_result_t error_fromtext(textin &in) {
  RETERR(in.get());
  std::uint64_t n;
  if (parse_uint(in.text(), 0xffff, &n) == KEL_R_SUCCESS) return put16(in.target, unsigned(n));
  std::string z(in.text());
  kel_textregion_t r{z.data(), unsigned(z.size())};
  dns_rcode_t rc;
  RETERR(dns_tsigrcode_fromtext(&rc, &r));
  return put16(in.target, rc);
}

// "size data": a 16-bit count then that many bytes in base64 (no token
// when the count is 0).
kel_result_t sized_b64_fromtext(textin &in) {
  // "3 YWJj" gives 00 03 61 62 63, while "4 YWJj" fails with SYNTAX because only three octets were
  // decoded. The data has to be a single token.
  std::uint16_t size;
  RETERR(in.get());
  std::uint64_t n;
  RETERR(parse_uint(in.text(), 0xffff, &n));
  size = std::uint16_t(n);
  RETERR(put16(in.target, size));
  // Must return before the next get, which would otherwise swallow the following field of the
  // record.
  if (size == 0) return KEL_R_SUCCESS;
  RETERR(in.get());
  // Taken after the count is written, so the difference below covers the decoded data alone.
  unsigned int start = kel_buffer_usedlength(in.target);
  RETERR(decode_b64(in.text(), in.target));
  if (kel_buffer_usedlength(in.target) - start != size) return DNS_R_SYNTAX;
  return KEL_R_SUCCESS;
}
kel_result_t sized_b64_totext(reader &rd, textout &out) {
  std::uint16_t size;
  const unsigned char *p;
  RETERR(rd.u16(&size));
  RETERR(rd.bytes(size, &p));
  RETERR(out.num(size));
  // No separator after a zero count; the caller supplies the one before the next field, and
  // sized_b64_fromtext expects no data token here.
  if (size == 0) return KEL_R_SUCCESS;
  RETERR(out.sp());
  kel_region_t r{const_cast<unsigned char *>(p), size};
  return kel_base64_totext(&r, -1, nullptr, out.target);
}
// Peeking leaves the count unread, so a single copy moves it together with its data: a size of 32
// copies 34 octets. The sum is made in unsigned int, so even 65535 does not wrap.
kel_result_t sized_fromwire(wirein &in) {
  std::uint16_t size;
  RETERR(in.peek16(0, &size));
  return in.copy(2u + size);
}

// ---- TSIG ------------------------------------------------------------------------------

kel_result_t tsig_fromtext(textin &in) {
  RETERR(in.name(0));
  RETERR(in.get());
  std::uint64_t t;
  RETERR(parse_uint(in.text(), 0xffffffffffffULL, &t));
  RETERR(put48(in.target, t));
  RETERR(in.u16());  // fudge
  RETERR(sized_b64_fromtext(in));
  RETERR(in.u16());  // original id
  RETERR(error_fromtext(in));
  return sized_b64_fromtext(in);
}
// Both counted blocks print their size first, which is how the parser knows whether a data token
// follows. Anything left after the second block is a format error.
kel_result_t tsig_totext(reader &rd, textout &out) {
  dns_fixedname_t fn;
  dns_name_t *alg = dns_fixedname_initname(&fn);
  std::uint64_t t;
  std::uint16_t fudge, id, err;
  RETERR(rd.name(alg));
  RETERR(out.name(alg));
  RETERR(rd.u48(&t));
  RETERR(rd.u16(&fudge));
  RETERR(out.sp());
  RETERR(out.num(t));
  RETERR(out.sp());
  RETERR(out.num(fudge));
  RETERR(out.sp());
  RETERR(sized_b64_totext(rd, out));
  RETERR(rd.u16(&id));
  RETERR(rd.u16(&err));
  RETERR(out.sp());
  RETERR(out.num(id));
  RETERR(out.sp());
  RETERR(dns_tsigrcode_totext(err, out.target));
  RETERR(out.sp());
  RETERR(sized_b64_totext(rd, out));
  return rd.empty() ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_FORMERR);
}
// The fixed parts are copied in lumps: 6 + 2 octets before the signature and 2 + 2 after it.
kel_result_t tsig_fromwire(wirein &in) {
  RETERR(in.name());
  RETERR(in.copy(8));  // time signed, fudge
  RETERR(sized_fromwire(in));
  RETERR(in.copy(4));  // original id, error
  return sized_fromwire(in);
}
// The rdata begins with its algorithm name, and that is its only name, so one span at offset 0 is
// enough. The TKEY descriptor uses this function as well, since its rdata starts the same way.
kel_result_t tsig_names(const dns_rdata_t *rdata, namespan *spans, unsigned int *n) {
  unsigned int l = namelen(rdata->data, rdata->length);
  if (l == 0) return DNS_R_FORMERR;
  spans[0] = namespan{0, l, 0};
  *n = 1;
  return KEL_R_SUCCESS;
}
// Everything is read and the end checked before the first struct_ call, so an early return leaves
// nothing to free. Until then mac and other point into the rdata. Plain fields such as timesigned
// may already have been set when an error is returned.
kel_result_t tsig_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_any_tsig_t *>(target);
  reader rd = make_reader(rdata);
  dns_name_t fn;
  dns_name_t *alg = unbuffered_name(&fn);
  const unsigned char *mac, *other;
  RETERR(rd.name(alg));
  RETERR(rd.u48(&s->timesigned));
  RETERR(rd.u16(&s->fudge));
  RETERR(rd.u16(&s->siglen));
  RETERR(rd.bytes(s->siglen, &mac));
  RETERR(rd.u16(&s->originalid));
  RETERR(rd.u16(&s->error));
  RETERR(rd.u16(&s->otherlen));
  RETERR(rd.bytes(s->otherlen, &other));
  if (!rd.empty()) return DNS_R_FORMERR;
  s->mctx = mctx;
  struct_name(&s->algorithm, alg, mctx);
  s->signature = struct_mem(mac, s->siglen, mctx);
  s->other = struct_mem(other, s->otherlen, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t tsig_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_any_tsig_t *>(source);
  // The struct holds the time in a wider integer than the 48 bits on the wire, so larger values
  // are refused before anything is written.
  if (s->timesigned > 0xffffffffffffULL) return KEL_R_RANGE;
  RETERR(put_name(&s->algorithm, target));
  RETERR(put48(target, s->timesigned));
  RETERR(put16(target, s->fudge));
  RETERR(put16(target, s->siglen));
  RETERR(putmem(target, s->signature, s->siglen));
  RETERR(put16(target, s->originalid));
  RETERR(put16(target, s->error));
  RETERR(put16(target, s->otherlen));
  return putmem(target, s->other, s->otherlen);
}
// Each release needs s->mctx, so it is cleared last.
void tsig_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_any_tsig_t *>(source);
  struct_freename(&s->algorithm, s->mctx);
  struct_freemem(s->signature, s->mctx);
  struct_freemem(s->other, s->mctx);
  s->mctx = nullptr;
}

// ---- TKEY (RFC 2930) -----------------------------------------------------------------------

kel_result_t tkey_fromtext(textin &in) {
  RETERR(in.name(0));
  for (int i = 0; i < 2; i++) {
    RETERR(in.get());
    std::uint32_t t;
    RETERR(parse_time(in.text(), &t));
    RETERR(put32(in.target, t));
  }
  RETERR(in.u16());  // mode
  RETERR(error_fromtext(in));
  RETERR(sized_b64_fromtext(in));
  return sized_b64_fromtext(in);
}
// The fixed fields are all read before any text is produced, so rdata too short for them gives no
// partial output. The key and other data are then read and printed in turn.
kel_result_t tkey_totext(reader &rd, textout &out) {
  dns_fixedname_t fn;
  dns_name_t *alg = dns_fixedname_initname(&fn);
  std::uint32_t inc, exp;
  std::uint16_t mode, err;
  RETERR(rd.name(alg));
  RETERR(rd.u32(&inc));
  RETERR(rd.u32(&exp));
  RETERR(rd.u16(&mode));
  RETERR(rd.u16(&err));
  RETERR(out.name(alg));
  RETERR(out.sp());
  RETERR(out.num(inc));
  RETERR(out.sp());
  RETERR(out.num(exp));
  RETERR(out.sp());
  RETERR(out.num(mode));
  RETERR(out.sp());
  RETERR(dns_tsigrcode_totext(err, out.target));
  RETERR(out.sp());
  RETERR(sized_b64_totext(rd, out));
  RETERR(out.sp());
  RETERR(sized_b64_totext(rd, out));
  return rd.empty() ? kel_result_t(KEL_R_SUCCESS) : kel_result_t(DNS_R_FORMERR);
}
// 12 is two 32-bit times plus the 16-bit mode and error.
kel_result_t tkey_fromwire(wirein &in) {
  RETERR(in.name());
  RETERR(in.copy(12));  // inception, expire, mode, error
  RETERR(sized_fromwire(in));
  return sized_fromwire(in);
}
// Works as tsig_tostruct does: key and other stay pointers into the rdata until all lengths have
// been checked, and only then are the struct's members made from them.
kel_result_t tkey_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_tkey_t *>(target);
  reader rd = make_reader(rdata);
  dns_name_t fn;
  dns_name_t *alg = unbuffered_name(&fn);
  const unsigned char *key, *other;
  RETERR(rd.name(alg));
  RETERR(rd.u32(&s->inception));
  RETERR(rd.u32(&s->expire));
  RETERR(rd.u16(&s->mode));
  RETERR(rd.u16(&s->error));
  RETERR(rd.u16(&s->keylen));
  RETERR(rd.bytes(s->keylen, &key));
  RETERR(rd.u16(&s->otherlen));
  RETERR(rd.bytes(s->otherlen, &other));
  if (!rd.empty()) return DNS_R_FORMERR;
  s->mctx = mctx;
  struct_name(&s->algorithm, alg, mctx);
  s->key = struct_mem(key, s->keylen, mctx);
  s->other = struct_mem(other, s->otherlen, mctx);
  return KEL_R_SUCCESS;
}
// Each length member is written as the count and also sets how many octets are taken from its
// pointer, so the two must agree in the caller's struct.
kel_result_t tkey_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_tkey_t *>(source);
  RETERR(put_name(&s->algorithm, target));
  RETERR(put32(target, s->inception));
  RETERR(put32(target, s->expire));
  RETERR(put16(target, s->mode));
  RETERR(put16(target, s->error));
  RETERR(put16(target, s->keylen));
  RETERR(putmem(target, s->key, s->keylen));
  RETERR(put16(target, s->otherlen));
  return putmem(target, s->other, s->otherlen);
}
void tkey_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_tkey_t *>(source);
  struct_freename(&s->algorithm, s->mctx);
  struct_freemem(s->key, s->mctx);
  struct_freemem(s->other, s->mctx);
  s->mctx = nullptr;
}

}  // namespace

// The entries are positional. OPT has no text form, so both text handlers are null and T_NOTEXT is
// set; it has no names to report either.
const desc d_opt = {dns_rdatatype_opt, 0, nullptr, 0, T_NOTEXT, nullptr, nullptr,
                    opt_fromwire, opt_tostruct, opt_fromstruct, opt_freestruct, nullptr,
                    nullptr};
// No field list here: the counted blocks are not among the field kinds, so each conversion has its
// own function.
const desc d_tsig = {dns_rdatatype_tsig, 0, nullptr, 0, 0, tsig_fromtext,
                     tsig_totext, tsig_fromwire, tsig_tostruct, tsig_fromstruct,
                     tsig_freestruct, tsig_names, nullptr};
const desc d_tkey = {dns_rdatatype_tkey, 0, nullptr, 0, 0, tkey_fromtext, tkey_totext,
                     tkey_fromwire, tkey_tostruct, tkey_fromstruct, tkey_freestruct,
                     tsig_names, nullptr};

}  // namespace rdatai

// Start of the iteration: first, then current to read an option and next to advance, until NOMORE.
// An empty block gives NOMORE at once, and current should then not be used.
kel_result_t dns_rdata_opt_first(dns_rdata_opt_t *opt) {
  REQUIRE(opt != nullptr);
  opt->offset = 0;
  return opt->length == 0 ? KEL_R_NOMORE : KEL_R_SUCCESS;
}
kel_result_t dns_rdata_opt_next(dns_rdata_opt_t *opt) {
  // The cursor must be on an option with a full header, which also rules out calling this on an
  // empty block.
  REQUIRE(opt != nullptr && opt->offset + 4u <= opt->length);
  unsigned int len = unsigned((opt->options[opt->offset + 2] << 8) | opt->options[opt->offset + 3]);
  unsigned int next = opt->offset + 4u + len;
  // With options of length 2 and 0, ten octets in all, the cursor goes from 0 to 6; the next call
  // computes 10 and stops. On NOMORE the offset is unchanged and stays on the last option.
  if (next >= opt->length) return KEL_R_NOMORE;
  // Fits in 16 bits, because next is below opt->length here.
  opt->offset = std::uint16_t(next);
  return KEL_R_SUCCESS;
}
// Reads the option under the cursor without moving it. The data pointer refers into opt->options,
// so it is valid only as long as that memory is, and it is null for an option of length 0.
kel_result_t dns_rdata_opt_current(dns_rdata_opt_t *opt, dns_rdata_opt_opcode_t *opcode) {
  REQUIRE(opt != nullptr && opcode != nullptr);
  // The header must be in range before its length can be read; the second test then covers the
  // data.
  if (opt->offset + 4u > opt->length) return DNS_R_FORMERR;
  const unsigned char *p = opt->options + opt->offset;
  unsigned int len = unsigned((p[2] << 8) | p[3]);
  if (opt->offset + 4u + len > opt->length) return DNS_R_FORMERR;
  opcode->opcode = std::uint16_t((p[0] << 8) | p[1]);
  opcode->length = std::uint16_t(len);
  opcode->data = len > 0 ? const_cast<unsigned char *>(p + 4) : nullptr;
  return KEL_R_SUCCESS;
}
