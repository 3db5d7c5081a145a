// The direct record writer of outgoing transfers.
#include <kestrel/xfrwriter.h>

#include <cstdint>
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/result.h>
#include <kel/shortcopy.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rdatatype.h>

namespace {

// Compression pointers reach the first 16 KiB of a message only.
constexpr unsigned int kPointerLimit = 0x4000;

bool same_owner(const xfrwriter_t *w, const dns_name_t *owner) {
  // Octet for octet: transfers keep every owner's own spelling.
  return w->ownerlen != 0 && owner->length == w->ownerlen &&
         kel_sameshort(owner->ndata, w->owner, w->ownerlen);
}

// A name once more that was rendered at [start, end), as the table would
// give it: a pointer to that rendering when it can be pointed at, else
// the same octets again (they end in the same pointer, or are the whole
// name).
inline kel_result_t repeat_rendering(unsigned int start, unsigned int end, kel_buffer_t *b) {
  const unsigned char *base = static_cast<const unsigned char *>(b->base);
  const bool was_pointer = (base[start] & 0xc0) == 0xc0;
  if (!was_pointer && start < kPointerLimit) {
    if (kel_buffer_availablelength(b) < 2) return KEL_R_NOSPACE;
    kel_buffer_putuint16(b, static_cast<std::uint16_t>(0xc000 | start));
    return KEL_R_SUCCESS;
  }
  const unsigned int n = end - start;
  if (kel_buffer_availablelength(b) < n) return KEL_R_NOSPACE;
  // Copied within the buffer, from wholly before the write position.
  kel_copyshort(static_cast<unsigned char *>(kel_buffer_used(b)), base + start, n);
  kel_buffer_add(b, n);
  return KEL_R_SUCCESS;
}

kel_result_t repeat_owner(const xfrwriter_t *w, kel_buffer_t *b) {
  return repeat_rendering(w->owner_start, w->owner_end, b);
}

// Whether the rdata is an MX naming its owner.
bool is_mx_to_owner(const dns_name_t *owner, const dns_rdata_t *rdata) {
  return rdata->type == dns_rdatatype_mx && rdata->length == 2 + owner->length &&
         kel_sameshort(rdata->data + 2, owner->ndata, owner->length);
}

// An MX naming its own owner (a host that takes its own mail, the bulk
// of many zones) gets the owner's rendering again, without a look-up:
// the preference, then the name as the table would give it.  False for
// any other rdata; the rdata's own writing decides then.
bool write_mx_to_owner(const dns_name_t *owner, const dns_rdata_t *rdata, unsigned int ostart,
                       unsigned int oend, kel_buffer_t *b, kel_result_t *r) {
  if (!is_mx_to_owner(owner, rdata)) return false;
  if (kel_buffer_availablelength(b) < 2) {
    *r = KEL_R_NOSPACE;
    return true;
  }
  kel_buffer_putmem(b, rdata->data, 2);
  *r = repeat_rendering(ostart, oend, b);
  return true;
}

// Rdata of the types that hold no name that is ever compressed, copied
// as they are (what their own writing does, after a look at the type's
// description): the bulk of a zone's records, addresses, texts and the
// DNSSEC records.
bool is_plain_rdata(const dns_rdata_t *rdata) {
  switch (rdata->type) {
    case dns_rdatatype_a:
    case dns_rdatatype_aaaa:
    case dns_rdatatype_txt:
    case dns_rdatatype_ds:
    case dns_rdatatype_dnskey:
    case dns_rdatatype_rrsig:
    case dns_rdatatype_nsec:
    case dns_rdatatype_nsec3:
    case dns_rdatatype_nsec3param:
      return rdata->flags == 0;  // an update's empty rdata: its own writing says
    default:
      return false;
  }
}

// Plain rdata copied; false for any other.
bool write_plain_rdata(const dns_rdata_t *rdata, kel_buffer_t *b, kel_result_t *r) {
  if (!is_plain_rdata(rdata)) return false;
  const unsigned int n = rdata->length;
  if (kel_buffer_availablelength(b) < n) {
    *r = KEL_R_NOSPACE;
    return true;
  }
  if (n != 0) kel_copyshort(static_cast<unsigned char *>(kel_buffer_used(b)), rdata->data, n);
  kel_buffer_add(b, n);
  *r = KEL_R_SUCCESS;
  return true;
}

// Type, class, TTL and RDLENGTH at f.
void put_fields(unsigned char *f, const dns_rdata_t *rdata, std::uint32_t ttl,
                unsigned int rdlength) {
  f[0] = static_cast<unsigned char>(rdata->type >> 8);
  f[1] = static_cast<unsigned char>(rdata->type);
  f[2] = static_cast<unsigned char>(rdata->rdclass >> 8);
  f[3] = static_cast<unsigned char>(rdata->rdclass);
  f[4] = static_cast<unsigned char>(ttl >> 24);
  f[5] = static_cast<unsigned char>(ttl >> 16);
  f[6] = static_cast<unsigned char>(ttl >> 8);
  f[7] = static_cast<unsigned char>(ttl);
  f[8] = static_cast<unsigned char>(rdlength >> 8);
  f[9] = static_cast<unsigned char>(rdlength);
}

// The bulk of a transfer in one go: another record of the owner written
// last, with plain rdata or an MX naming the owner, when the most it can
// take (the owner's rendering again, the fields and the rdata) fits
// below `limit`.  The octets are what the general path writes.  False
// when that does not hold.
bool write_repeat_plain(const xfrwriter_t *w, const dns_name_t *owner, std::uint32_t ttl,
                        const dns_rdata_t *rdata, kel_buffer_t *b, unsigned int limit) {
  if (!same_owner(w, owner)) return false;
  const bool mx = !is_plain_rdata(rdata);
  if (mx && !is_mx_to_owner(owner, rdata)) return false;
  const unsigned int start = b->used, n = rdata->length;
  const unsigned int rendered = w->owner_end - w->owner_start;
  if (limit < start || limit - start < rendered + 10 + n) return false;
  auto *base = static_cast<unsigned char *>(b->base);
  unsigned char *out = base + start;
  unsigned int at;
  if ((base[w->owner_start] & 0xc0) != 0xc0 && w->owner_start < kPointerLimit) {
    out[0] = static_cast<unsigned char>(0xc0 | (w->owner_start >> 8));
    out[1] = static_cast<unsigned char>(w->owner_start);
    at = 2;
  } else {
    kel_copyshort(out, base + w->owner_start, rendered);
    at = rendered;
  }
  if (mx) {
    // The preference, then the owner's rendering once more.
    put_fields(out + at, rdata, ttl, 2 + at);
    std::memcpy(out + at + 10, rdata->data, 2);
    kel_copyshort(out + at + 12, out, at);
    b->used = start + at + 12 + at;
    return true;
  }
  put_fields(out + at, rdata, ttl, n);
  if (n != 0) kel_copyshort(out + at + 10, rdata->data, n);
  b->used = start + at + 10 + n;
  return true;
}

// Past pointer reach the compression table takes no new suffix, so its
// answer for a suffix is the same every time: an owner whose labels after
// the first are those of the owner before it, written as its first label
// and a pointer, is its own first label and that pointer.  Siblings in
// zone order are the bulk of a large zone.  (Only a name written whole
// within reach before, say as an early record's rdata, would have had a
// pointer of its own: valid either way, a label longer this way.)  False
// when that does not hold; the look-up decides then.
bool write_sibling(const xfrwriter_t *w, const dns_name_t *owner, kel_buffer_t *b) {
  const unsigned int start = kel_buffer_usedlength(b);
  if (w->ownerlen == 0 || start < kPointerLimit || w->owner_start < kPointerLimit) return false;
  const unsigned int prev_first = 1u + w->owner[0], first = 1u + owner->ndata[0];
  if (first == 1 || w->owner_end - w->owner_start != prev_first + 2) return false;
  const unsigned char *base = static_cast<const unsigned char *>(b->base);
  if ((base[w->owner_end - 2] & 0xc0) != 0xc0) return false;
  const unsigned int tail = owner->length - first;
  if (tail != w->ownerlen - prev_first ||
      !kel_sameshort(owner->ndata + first, w->owner + prev_first, tail))
    return false;
  if (kel_buffer_availablelength(b) < first + 2) return false;  // the look-up says NOSPACE
  auto *out = static_cast<unsigned char *>(kel_buffer_used(b));
  kel_copyshort(out, owner->ndata, first);
  out[first] = base[w->owner_end - 2];
  out[first + 1] = base[w->owner_end - 1];
  kel_buffer_add(b, first + 2);
  return true;
}

kel_result_t write_record(xfrwriter_t *w, const dns_name_t *owner, std::uint32_t ttl,
                          const dns_rdata_t *rdata, kel_buffer_t *b, dns_compress_t *cctx) {
  const unsigned int start = kel_buffer_usedlength(b);
  const bool repeat = same_owner(w, owner);
  kel_result_t r = KEL_R_SUCCESS;
  if (repeat)
    r = repeat_owner(w, b);
  else if (!write_sibling(w, owner, b))
    r = dns_name_towiresibling(owner, cctx, b);
  if (r != KEL_R_SUCCESS) return r;
  const unsigned int owner_end = kel_buffer_usedlength(b);
  if (kel_buffer_availablelength(b) < 10) return KEL_R_NOSPACE;
  // The RDLENGTH is filled in below.
  put_fields(static_cast<unsigned char *>(kel_buffer_used(b)), rdata, ttl, 0);
  kel_buffer_add(b, 10);
  const unsigned int rdstart = kel_buffer_usedlength(b);
  if (!write_plain_rdata(rdata, b, &r) && !write_mx_to_owner(owner, rdata, start, owner_end, b, &r))
    r = dns_rdata_towire(rdata, cctx, b);
  if (r != KEL_R_SUCCESS) return r;
  const unsigned int rdlen = kel_buffer_usedlength(b) - rdstart;
  unsigned char *p = static_cast<unsigned char *>(b->base) + rdstart - 2;
  p[0] = static_cast<unsigned char>(rdlen >> 8);
  p[1] = static_cast<unsigned char>(rdlen);
  if (!repeat) {
    kel_copyshort(w->owner, owner->ndata, owner->length);
    w->ownerlen = owner->length;
    w->owner_start = start;
    w->owner_end = owner_end;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

void xfrwriter_init(xfrwriter_t *w, dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->buffer != nullptr && msg->cctx != nullptr);
  w->msg = msg;
  w->ownerlen = 0;
}

kel_result_t xfrwriter_add(xfrwriter_t *w, const dns_name_t *owner, std::uint32_t ttl,
                           const dns_rdata_t *rdata) {
  REQUIRE(w->msg != nullptr);
  REQUIRE(DNS_NAME_VALID(owner) && (owner->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
  dns_message_t *msg = w->msg;
  kel_buffer_t *b = msg->buffer;
  // The signature's space stays out of reach, as in the message's own
  // rendering.
  const unsigned int saved_length = b->length;
  const unsigned int start = kel_buffer_usedlength(b);
  if (b->length - start < msg->reserved) return KEL_R_NOSPACE;
  if (write_repeat_plain(w, owner, ttl, rdata, b, b->length - msg->reserved)) {
    msg->counts[DNS_SECTION_ANSWER]++;
    return KEL_R_SUCCESS;
  }
  b->length -= msg->reserved;
  kel_result_t r = write_record(w, owner, ttl, rdata, b, msg->cctx);
  b->length = saved_length;
  if (r != KEL_R_SUCCESS) {
    kel_buffer_subtract(b, kel_buffer_usedlength(b) - start);
    dns_compress_rollback(msg->cctx, static_cast<std::uint16_t>(start));
    return r;
  }
  msg->counts[DNS_SECTION_ANSWER]++;
  return KEL_R_SUCCESS;
}
