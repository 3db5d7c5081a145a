// Names to and from wire form, with compression.
#include <cstdint>
#include <cstring>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/result.h>

#include "compressimpl.h"
#include "nameimpl.h"

using namespace dns_nameimpl;

namespace {

// More pointer hops than a 255-octet name has labels serve no purpose; the
// cap bounds the work a hostile message can cause.
constexpr unsigned int MAX_HOPS = DNS_NAME_MAXLABELS;

// Hash of the suffix of `nd` (a name of `length` octets) from `pos` to
// its end, case-blind, a word at a time.  The last partial word is read
// as the eight octets that end the name, shifted; names shorter than a
// word are read octet by octet.
std::uint32_t suffix_hash(const unsigned char *nd, unsigned int pos, unsigned int length) {
  constexpr std::uint64_t mul = 0x9e3779b97f4a7c15u;
  std::uint64_t h = length - pos;
  for (; pos + 8 <= length; pos += 8) h = (h ^ lower8(load64(nd + pos))) * mul;
  unsigned int k = length - pos;
  if (k > 0) {
    std::uint64_t x = 0;
    if (length >= 8) {
      x = load64(nd + length - 8) >> (8 * (8 - k));
    } else {
      for (unsigned int i = 0; i < k; i++) x |= std::uint64_t(nd[pos + i]) << (8 * i);
    }
    h = (h ^ lower8(x)) * mul;
  }
  return std::uint32_t(h >> 32) ^ std::uint32_t(h);
}

// Does the rendered name at `pos` equal the labels of `nd` from `first`
// on (`off` their offsets, `labels` counting the root)?
bool same_suffix(const dns_compress_t *cctx, const kel_buffer_t *target, unsigned int pos,
                 const unsigned char *nd, const unsigned char *off, unsigned int first,
                 unsigned int labels) {
  const unsigned char *msg = static_cast<const unsigned char *>(target->base);
  unsigned int used = target->used;
  unsigned int hops = 0;
  for (unsigned int j = first; j < labels; j++) {
    for (;;) {
      if (pos >= used) return false;
      unsigned int c = msg[pos];
      if ((c & 0xc0) != 0xc0) break;
      if (pos + 1 >= used || ++hops > MAX_HOPS) return false;
      pos = ((c & 0x3f) << 8) | msg[pos + 1];
    }
    // The label with its length octet (never a letter, so folding case
    // keeps it exact).
    const unsigned char *label = nd + off[j];
    unsigned int k = label[0] + 1u;
    if (pos + k > used) return false;
    bool same = cctx->sensitive ? equal_octets<false>(msg + pos, label, k)
                                : equal_octets<true>(msg + pos, label, k);
    if (!same) return false;
    if (k == 1) return true;
    pos += k;
  }
  return false;
}

}  // namespace

kel_result_t dns_name_fromwire(dns_name_t *name, kel_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options,
                               kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && KEL_BUFFER_VALID(source));
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
  REQUIRE(target != nullptr || name->buffer != nullptr);
  bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
  bool pointers_ok = dctx->type == DNS_DECOMPRESS_ANY ||
                     (dctx->type == DNS_DECOMPRESS_STRICT &&
                      (dctx->allowed & DNS_COMPRESS_GLOBAL14) != 0);

  const unsigned char *base = static_cast<const unsigned char *>(source->base);
  unsigned int cur = source->current;
  unsigned int end = source->active > cur ? source->active : cur;
  unsigned int limit = cur;  // pointers must go below this
  unsigned int resume = 0;   // where the source continues after the name
  bool jumped = false;
  unsigned int hops = 0;

  unsigned char wire[DNS_NAME_MAXWIRE];
  unsigned int nused = 0, labels = 0;

  for (;;) {
    if (cur >= end) return KEL_R_UNEXPECTEDEND;
    unsigned int c = base[cur++];
    if (c <= DNS_NAME_LABELLEN) {
      // Every wire name ends with the root octet, so a label must leave
      // room for it.
      if (nused + 1 + c + (c > 0 ? 1 : 0) > DNS_NAME_MAXWIRE) return DNS_R_FORMERR;
      if (c > end - cur) return KEL_R_UNEXPECTEDEND;
      wire[nused++] = static_cast<unsigned char>(c);
      labels++;
      if (downcase) {
        for (unsigned int k = 0; k < c; k++) wire[nused++] = lower[base[cur + k]];
      } else {
        std::memcpy(wire + nused, base + cur, c);
        nused += c;
      }
      cur += c;
      if (c == 0) break;
    } else if ((c & 0xc0) == 0xc0) {
      if (!pointers_ok) return DNS_R_DISALLOWED;
      if (cur >= end) return KEL_R_UNEXPECTEDEND;
      unsigned int ptr = ((c & 0x3f) << 8) | base[cur++];
      if (!jumped) {
        resume = cur;
        jumped = true;
      }
      if (ptr >= limit) return DNS_R_BADPOINTER;
      if (++hops > MAX_HOPS) return DNS_R_TOOMANYHOPS;
      limit = ptr;
      cur = ptr;
      // A pointer's data lies before the name, within what was read so far.
      end = source->active > cur ? source->active : cur;
    } else {
      return DNS_R_BADLABELTYPE;  // 0x40 extended and 0x80 reserved types
    }
  }
  if (!jumped) resume = cur;

  kel_buffer_t *b = result_buffer(name, target);
  kel_result_t result = emit(name, b, wire, nused, labels, true);
  if (result != KEL_R_SUCCESS) return result;
  source->current = resume;
  return KEL_R_SUCCESS;
}

kel_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx,
                             kel_buffer_t *target) {
  unsigned int whole;
  return dns_compress_impl::towire(name, cctx, target, &whole);
}

kel_result_t dns_compress_impl::towire(const dns_name_t *name, dns_compress_t *cctx,
                                       kel_buffer_t *target, unsigned int *whole) {
  REQUIRE(DNS_NAME_VALID(name) && DNS_COMPRESS_VALID(cctx) && KEL_BUFFER_VALID(target));
  bool compress = (name->attributes & (DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_NOCOMPRESS)) ==
                  DNS_NAMEATTR_ABSOLUTE;
  if (!compress || name->labels <= 1) {
    *whole = kNoTarget;
    if (kel_buffer_availablelength(target) < name->length) return KEL_R_NOSPACE;
    kel_buffer_putmem(target, name->ndata, name->length);
    return KEL_R_SUCCESS;
  }
  return towire(name->ndata, name->length, name->offsets, name->labels, cctx, target, whole);
}

kel_result_t dns_compress_impl::towire(const unsigned char *nd, unsigned int length,
                                       const unsigned char *off, unsigned int labels,
                                       dns_compress_t *cctx, kel_buffer_t *target,
                                       unsigned int *whole) {
  *whole = kNoTarget;
  unsigned int start = kel_buffer_usedlength(target);
  unsigned int avail = kel_buffer_availablelength(target);
  unsigned char *out = static_cast<unsigned char *>(target->base) + start;
  if ((cctx->allowed & DNS_COMPRESS_GLOBAL14) == 0 || length <= 1) {
    if (avail < length) return KEL_R_NOSPACE;
    std::memcpy(out, nd, length);
    kel_buffer_add(target, length);
    return KEL_R_SUCCESS;
  }

  // The first name again: its octets are in the message as they are.
  if (cctx->first_len == length && unsigned(cctx->first_at) + length <= target->used) {
    const unsigned char *first = static_cast<const unsigned char *>(target->base) + cctx->first_at;
    if (cctx->sensitive ? equal_octets<false>(first, nd, length)
                        : equal_octets<true>(first, nd, length)) {
      if (avail < 2) return KEL_R_NOSPACE;
      out[0] = static_cast<unsigned char>(0xc0 | (cctx->first_at >> 8));
      out[1] = static_cast<unsigned char>(cctx->first_at);
      kel_buffer_add(target, 2);
      *whole = cctx->first_at;
      return KEL_R_SUCCESS;
    }
  }

  unsigned char local[DNS_NAME_MAXLABELS];
  if (off == nullptr) {
    unsigned int pos = 0;
    labels = 0;
    for (;;) {
      local[labels++] = static_cast<unsigned char>(pos);
      if (nd[pos] == 0) break;
      pos += 1u + nd[pos];
    }
    off = local;
  }
  // The longest suffix already in the message wins: hashed and looked up
  // longest first, so a name met before costs one hash of its octets.
  // The hashes of the suffixes passed over are the entries to add.
  std::uint32_t hashes[DNS_NAME_MAXLABELS];
  unsigned int last = labels - 1;  // the root label
  unsigned int match = last;
  unsigned int pointer = 0;
  for (unsigned int i = 0; i < last && match == last; i++) {
    hashes[i] = suffix_hash(nd, off[i], length);
    for (unsigned int e = cctx->buckets[dns_compress_impl::bucket_of(hashes[i])]; e != 0xffff;
         e = cctx->entries[e].next) {
      if (cctx->entries[e].hash == hashes[i] &&
          same_suffix(cctx, target, cctx->entries[e].offset, nd, off, i, labels)) {
        match = i;
        pointer = cctx->entries[e].offset;
        break;
      }
    }
  }

  if (match < last) {
    unsigned int prefix = off[match];
    if (avail < prefix + 2u) return KEL_R_NOSPACE;
    std::memcpy(out, nd, prefix);
    out[prefix] = static_cast<unsigned char>(0xc0 | (pointer >> 8));
    out[prefix + 1] = static_cast<unsigned char>(pointer);
    kel_buffer_add(target, prefix + 2u);
  } else {
    if (avail < length) return KEL_R_NOSPACE;
    std::memcpy(out, nd, length);
    kel_buffer_add(target, length);
  }
  // The same name next time: the longest match is this name itself, at
  // the pointer just used or where it was just written (when the table
  // took it).  No other entry can match it, or this one would have.
  if (match == 0) *whole = pointer;
  for (unsigned int j = 0; j < match; j++) {
    if (dns_compress_impl::add(cctx, hashes[j], start + off[j]) && j == 0) *whole = start;
  }
  // Only a name the table holds whole: then a pointer to it is what the
  // table would give.
  if (cctx->first_len == 0 && match == last && *whole == start) {
    cctx->first_at = static_cast<std::uint16_t>(start);
    cctx->first_len = static_cast<std::uint16_t>(length);
  }
  return KEL_R_SUCCESS;
}
