// Names to and from wire form, with compression.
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

std::uint32_t mix_label(std::uint32_t h, const unsigned char *label) {
  unsigned int n = label[0];
  h = (h ^ n) * 16777619u;
  for (unsigned int i = 1; i <= n; i++) h = (h ^ lower[label[i]]) * 16777619u;
  return h ^ (h >> 15);
}

// Does the rendered name at `pos` equal labels [first, labels) of `name`?
bool same_suffix(const dns_compress_t *cctx, const kel_buffer_t *target, unsigned int pos,
                 const dns_name_t *name, const unsigned char *off, unsigned int first) {
  const unsigned char *msg = static_cast<const unsigned char *>(target->base);
  unsigned int used = target->used;
  unsigned int hops = 0;
  for (unsigned int j = first; j < name->labels; j++) {
    for (;;) {
      if (pos >= used) return false;
      unsigned int c = msg[pos];
      if ((c & 0xc0) != 0xc0) break;
      if (pos + 1 >= used || ++hops > MAX_HOPS) return false;
      pos = ((c & 0x3f) << 8) | msg[pos + 1];
    }
    const unsigned char *label = name->ndata + off[j];
    unsigned int n = label[0];
    if (msg[pos] != n || pos + 1 + n > used) return false;
    const unsigned char *a = msg + pos + 1;
    const unsigned char *b = label + 1;
    if (cctx->sensitive) {
      // Labels are short: a loop beats a call.
      for (unsigned int k = 0; k < n; k++)
        if (a[k] != b[k]) return false;
    } else {
      for (unsigned int k = 0; k < n; k++)
        if (lower[a[k]] != lower[b[k]]) return false;
    }
    if (n == 0) return true;
    pos += 1 + n;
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
  *whole = kNoTarget;
  unsigned int start = kel_buffer_usedlength(target);
  bool compress = (cctx->allowed & DNS_COMPRESS_GLOBAL14) != 0 && dns_name_isabsolute(name) &&
                  (name->attributes & DNS_NAMEATTR_NOCOMPRESS) == 0 && name->labels > 1;
  if (!compress) {
    if (kel_buffer_availablelength(target) < name->length) return KEL_R_NOSPACE;
    kel_buffer_putmem(target, name->ndata, name->length);
    return KEL_R_SUCCESS;
  }

  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = offsets_of(name, local);
  std::uint32_t hashes[DNS_NAME_MAXLABELS];
  unsigned int last = name->labels - 1;  // the root label
  hashes[last] = 2166136261u;
  for (unsigned int j = last; j-- > 0;) hashes[j] = mix_label(hashes[j + 1], name->ndata + off[j]);

  // The longest suffix already in the message wins.
  unsigned int match = last;
  unsigned int pointer = 0;
  for (unsigned int i = 0; i < last && match == last; i++) {
    for (unsigned int e = cctx->buckets[hashes[i] & (DNS_COMPRESS_BUCKETS - 1)]; e != 0xffff;
         e = cctx->entries[e].next) {
      if (cctx->entries[e].hash == hashes[i] &&
          same_suffix(cctx, target, cctx->entries[e].offset, name, off, i)) {
        match = i;
        pointer = cctx->entries[e].offset;
        break;
      }
    }
  }

  unsigned int wlen = match < last ? off[match] + 2u : name->length;
  if (kel_buffer_availablelength(target) < wlen) return KEL_R_NOSPACE;
  if (match < last) {
    kel_buffer_putmem(target, name->ndata, off[match]);
    kel_buffer_putuint16(target, static_cast<std::uint16_t>(0xc000 | pointer));
  } else {
    kel_buffer_putmem(target, name->ndata, name->length);
  }
  // The same name next time: the longest match is this name itself, at
  // the pointer just used or where it was just written (when the table
  // took it).  No other entry can match it, or this one would have.
  if (match == 0) *whole = pointer;
  for (unsigned int j = 0; j < match; j++) {
    if (dns_compress_impl::add(cctx, hashes[j], start + off[j]) && j == 0) *whole = start;
  }
  return KEL_R_SUCCESS;
}
