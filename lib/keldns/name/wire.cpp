// Names to and from wire form, with compression.
#include <cstdint>
#include <cstring>

#include <kel/shortcopy.h>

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

// The hash state of a suffix: its first label (`k` octets at `pos` in
// `nd`, the length octet included) taken a word at a time into the state
// of the rest of the name (`h`; 0 for the root), so the keys of all of a
// name's suffixes take one pass over it, from the root.  Case-blind
// unless the context is case-sensitive (then only the same spelling can
// match anyway).  The last partial word is read as the eight octets that
// end the label, shifted (they lie inside the name), or as the eight from
// its start, masked; only names shorter than eight octets are read octet
// by octet.  A suffix's key is the state's high half.
template <bool Sensitive>
inline std::uint64_t suffix_state(const unsigned char *nd, unsigned int length, unsigned int pos,
                                  unsigned int k, std::uint64_t h) {
  auto fold = [](std::uint64_t x) { return Sensitive ? x : lower8(x); };
  constexpr std::uint64_t mul = 0x9e3779b97f4a7c15u;
  unsigned int end = pos + k;
  for (; pos + 8 <= end; pos += 8) h = (h ^ fold(load64(nd + pos))) * mul;
  unsigned int left = end - pos;
  std::uint64_t x = 0;
  if (left > 0) {
    if (end >= 8) {
      x = load64(nd + end - 8) >> (8 * (8 - left));
    } else if (pos + 8 <= length) {
      x = load64(nd + pos) & (~std::uint64_t(0) >> (8 * (8 - left)));
    } else {
      for (unsigned int i = 0; i < left; i++) x |= std::uint64_t(nd[pos + i]) << (8 * i);
    }
  }
  return (h ^ fold(x)) * mul;
}

// Does node `e` spell the labels of `nd` from `first` on in the message?
// Each node's label is compared where it is written, and so is the link
// to the rest of its name (the parent's label right after it, a pointer
// to it, or the root octet), so only what the message really holds
// matches.
template <bool Sensitive>
[[gnu::always_inline]] inline bool spells(const dns_compress_t *cctx, const kel_buffer_t *target,
                                          unsigned int e, const unsigned char *nd,
                                          const unsigned char *off, unsigned int first,
                                          unsigned int last) {
  const unsigned char *msg = static_cast<const unsigned char *>(target->base);
  unsigned int used = target->used;
  for (unsigned int j = first;; j++) {
    const dns_compress_node &n = cctx->node[e];
    const unsigned char *label = nd + off[j];
    unsigned int k = label[0] + 1u;
    unsigned int at = n.offset + k;  // where the rest of the name is
    if (at >= used || !equal_octets<!Sensitive>(msg + n.offset, label, k)) return false;
    if (n.parent == dns_compress_impl::kRootNode) return j + 1 == last && msg[at] == 0;
    if (j + 1 == last || n.parent >= cctx->nodes) return false;
    const dns_compress_node &p = cctx->node[n.parent];
    if (p.offset != at && !(p.target != 0 && at + 1 < used && msg[at] == (0xc0 | (p.offset >> 8)) &&
                            msg[at + 1] == (p.offset & 0xff)))
      return false;
    e = n.parent;
  }
}

// The longest suffix (from label `match` on) with a target node that
// spells it: its node and offset; `match` stays `last` when none does.
struct Found {
  unsigned int match, node, pointer;
};

// The newest target node of key keys[i] that spells the labels from `i`
// on, or kEnd.
template <bool Sensitive>
[[gnu::always_inline]] inline unsigned int probe(const dns_compress_t *cctx,
                                                 const kel_buffer_t *target,
                                                 const unsigned char *nd, const unsigned char *off,
                                                 unsigned int i, unsigned int last,
                                                 const std::uint32_t *keys) {
  for (unsigned int e = cctx->buckets[dns_compress_impl::bucket_of(keys[i])];
       e != dns_compress_impl::kEnd; e = cctx->node[e].next) {
    const dns_compress_node &n = cctx->node[e];
    if (n.key == keys[i] && n.target != 0 && spells<Sensitive>(cctx, target, e, nd, off, i, last))
      return e;
  }
  return dns_compress_impl::kEnd;
}

// Every suffix hashed from the root; `below_first` (unless NULL) is the
// state of the suffix after the first label.
template <bool Sensitive>
[[gnu::always_inline]] inline Found longest(const dns_compress_t *cctx, const kel_buffer_t *target,
                                            const unsigned char *nd, unsigned int length,
                                            const unsigned char *off, unsigned int last,
                                            std::uint32_t *keys, std::uint64_t *below_first) {
  std::uint64_t h = 0;
  for (unsigned int j = last; j-- > 0;) {
    if (below_first != nullptr && j == 0) *below_first = h;
    h = suffix_state<Sensitive>(nd, length, off[j], nd[off[j]] + 1u, h);
    keys[j] = std::uint32_t(h >> 32);
  }
  // The message's first name (the question) has nothing to point at.
  if (cctx->count == 0) return Found{last, dns_compress_impl::kRootNode, 0};
  for (unsigned int i = 0; i < last; i++) {
    unsigned int e = probe<Sensitive>(cctx, target, nd, off, i, last, keys);
    if (e != dns_compress_impl::kEnd) return Found{i, e, cctx->node[e].offset};
  }
  return Found{last, dns_compress_impl::kRootNode, 0};
}

// A name of two labels or more under the remembered suffix: the whole
// name's one probe, else the suffix's node; what longest() gives, as no
// other target spells that suffix.  False when the name is not under it.
template <bool Sensitive>
[[gnu::always_inline]] inline bool under_memo(const dns_compress_t *cctx,
                                              const kel_buffer_t *target, const unsigned char *nd,
                                              unsigned int length, const unsigned char *off,
                                              unsigned int last, std::uint32_t *keys, Found *w) {
  if (last < 2 || cctx->memo_len != length - off[1] || cctx->memo_node >= cctx->nodes ||
      cctx->node[cctx->memo_node].target == 0 ||
      !spells<Sensitive>(cctx, target, cctx->memo_node, nd, off, 1, last))
    return false;
  keys[0] = std::uint32_t(suffix_state<Sensitive>(nd, length, 0, off[1], cctx->memo_state) >> 32);
  unsigned int e = probe<Sensitive>(cctx, target, nd, off, 0, last, keys);
  if (e != dns_compress_impl::kEnd)
    *w = Found{0, e, cctx->node[e].offset};
  else
    *w = Found{1, cctx->memo_node, cctx->node[cctx->memo_node].offset};
  return true;
}

// A name sent whole (no pointer), as nearly every question is: its labels
// checked in one pass and copied once, straight into the target.  False
// (nothing changed) for anything else, which the general loop takes,
// errors included.
inline bool whole_name(dns_name_t *name, kel_buffer_t *source, kel_buffer_t *target,
                       bool downcase) {
  const unsigned char *base = static_cast<const unsigned char *>(source->base);
  unsigned int cur = source->current;
  unsigned int end = source->active > cur ? source->active : cur;
  unsigned int pos = cur, labels = 0;
  for (;;) {
    if (pos >= end) return false;
    unsigned int c = base[pos];
    if (c > DNS_NAME_LABELLEN) return false;
    labels++;
    pos += 1 + c;
    if (c == 0) break;
    // Room for the root label.
    if (pos - cur > DNS_NAME_MAXWIRE - 1) return false;
  }
  unsigned int length = pos - cur;
  // The name's own buffer is cleared first (the result replaces it).
  kel_buffer_t *b = target != nullptr ? target : name->buffer;
  unsigned int from = target != nullptr ? b->used : 0;
  if (b->length - from < length) return false;
  unsigned char *dst = static_cast<unsigned char *>(b->base) + from;
  const unsigned char *src = base + cur;
  // Where the name would land on its own wire form, the general loop
  // copies through a temporary.
  auto d = reinterpret_cast<std::uintptr_t>(dst), o = reinterpret_cast<std::uintptr_t>(src);
  if (d < o + length && o < d + length) return false;
  if (target == nullptr) kel_buffer_clear(b);
  if (downcase) {
    for (unsigned int k = 0; k < length; k++) dst[k] = lower[src[k]];
  } else {
    kel_copyshort(dst, src, length);
  }
  kel_buffer_add(b, length);
  set_name(name, dst, length, labels, true);
  source->current = pos;
  return true;
}

// Any name, pointers and errors included; kept out of line so that the
// whole names do not pay for its frame.
[[gnu::noinline]] kel_result_t fromwire_any(dns_name_t *name, kel_buffer_t *source,
                                            dns_decompress_t *dctx, bool downcase,
                                            kel_buffer_t *target) {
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
  // The labels are checked where they lie and copied a run at a time (up
  // to a pointer, or the root label): one copy for a name sent whole.
  unsigned int run = cur;  // where the labels not yet copied start
  auto copy_run = [&](unsigned int upto) {
    unsigned int n = upto - run;
    unsigned char *dst = wire + nused - n;
    if (downcase) {
      // Label lengths are below 64, never letters: the table keeps them.
      for (unsigned int k = 0; k < n; k++) dst[k] = lower[base[run + k]];
    } else {
      kel_copyshort(dst, base + run, n);
    }
  };

  for (;;) {
    if (cur >= end) return KEL_R_UNEXPECTEDEND;
    unsigned int c = base[cur];
    if (c <= DNS_NAME_LABELLEN) {
      // Every wire name ends with the root octet, so a label must leave
      // room for it.
      if (nused + 1 + c + (c > 0 ? 1 : 0) > DNS_NAME_MAXWIRE) return DNS_R_FORMERR;
      if (c > end - cur - 1) return KEL_R_UNEXPECTEDEND;
      nused += 1 + c;
      labels++;
      cur += 1 + c;
      if (c == 0) {
        copy_run(cur);
        break;
      }
    } else if ((c & 0xc0) == 0xc0) {
      if (!pointers_ok) return DNS_R_DISALLOWED;
      copy_run(cur);
      cur++;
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
      run = cur;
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

}  // namespace

kel_result_t dns_name_fromwire(dns_name_t *name, kel_buffer_t *source,
                               dns_decompress_t *dctx, unsigned int options,
                               kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && KEL_BUFFER_VALID(source));
  REQUIRE(DNS_DECOMPRESS_VALID(dctx));
  REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
  REQUIRE(target != nullptr || name->buffer != nullptr);
  bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
  if (whole_name(name, source, target, downcase)) return KEL_R_SUCCESS;
  return fromwire_any(name, source, dctx, downcase, target);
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

namespace {

// The octets written out.  A transfer renders hundreds of thousands of
// short owners, and there the string move the compiler makes of a copy
// of unknown length shows (its start-up is most of the look-up's time);
// answers copy a few names each, where the plain copy is as fast.
template <bool Memo>
inline void copy_out(unsigned char *out, const unsigned char *nd, unsigned int n) {
  if constexpr (Memo)
    kel_copyshort(out, nd, n);
  else
    std::memcpy(out, nd, n);
}

// The renderer; with Memo, under the suffix remembered from the call
// before (and remembering this name's for the next).
template <bool Memo>
kel_result_t render(const unsigned char *nd, unsigned int length, const unsigned char *off,
                    unsigned int labels, dns_compress_t *cctx, kel_buffer_t *target,
                    unsigned int *whole) {
  using dns_compress_impl::kNoTarget;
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
  // The keys of every suffix, from the root; then the longest suffix
  // already in the message that a pointer may point at wins (a name met
  // before costs one probe).
  unsigned int last = labels - 1;  // the root label
  std::uint32_t keys[DNS_NAME_MAXLABELS];
  Found w;
  bool memo = false;
  if constexpr (Memo)
    memo = cctx->sensitive ? under_memo<true>(cctx, target, nd, length, off, last, keys, &w)
                           : under_memo<false>(cctx, target, nd, length, off, last, keys, &w);
  std::uint64_t below_first = 0;
  if (!memo)
    w = cctx->sensitive ? longest<true>(cctx, target, nd, length, off, last, keys,
                                        Memo ? &below_first : nullptr)
                        : longest<false>(cctx, target, nd, length, off, last, keys,
                                         Memo ? &below_first : nullptr);

  if (w.match < last) {
    unsigned int prefix = off[w.match];
    if (avail < prefix + 2u) return KEL_R_NOSPACE;
    copy_out<Memo>(out, nd, prefix);
    out[prefix] = static_cast<unsigned char>(0xc0 | (w.pointer >> 8));
    out[prefix + 1] = static_cast<unsigned char>(w.pointer);
    kel_buffer_add(target, prefix + 2u);
  } else {
    if (avail < length) return KEL_R_NOSPACE;
    copy_out<Memo>(out, nd, length);
    kel_buffer_add(target, length);
  }
  // The same name next time: the longest match is this name itself, at
  // the pointer just used or where it was just written (when its first
  // label became a target).
  if (w.match == 0) *whole = w.pointer;
  // The labels written out become nodes: targets while the table has
  // room and the offset is below 0x4000, as many as there are from the
  // first label on.  Once a label could not be a target, no later label
  // (or name) can be until the table is rolled back to before it; the
  // rest of this name's labels are kept only as the links of its targets.
  unsigned int room = DNS_COMPRESS_TABLESIZE - cctx->count;
  unsigned int targets = w.match < room ? w.match : room;
  while (targets > 0 && start + off[targets - 1] >= 0x4000) targets--;
  unsigned int base = cctx->nodes;
  const bool added = targets > 0 && base + w.match <= DNS_COMPRESS_NODES;
  if (added) {
    for (unsigned int j = 0; j < w.match; j++) {
      unsigned int parent = j + 1 < w.match ? base + j + 1 : w.node;
      dns_compress_impl::add(cctx, keys[j], start + off[j], parent, j < targets);
    }
    *whole = start;
  }
  // The suffix after the first label, for the next name: found whole
  // (the name's own node links to it when the name was), or just
  // written out as a target.
  if (Memo && !memo && last >= 2) {
    unsigned int s1 = dns_compress_impl::kRootNode;
    if (w.match == 1)
      s1 = w.node;
    else if (w.match == 0)
      s1 = cctx->node[w.node].parent;
    else if (added && targets >= 2)
      s1 = base + 1;
    if (s1 < cctx->nodes && cctx->node[s1].target != 0) {
      cctx->memo_len = static_cast<std::uint16_t>(length - off[1]);
      cctx->memo_node = static_cast<std::uint16_t>(s1);
      cctx->memo_state = below_first;
    }
  }
  // Only a name the table holds whole: then a pointer to it is what the
  // table would give.
  if (cctx->first_len == 0 && w.match == last && *whole == start) {
    cctx->first_at = static_cast<std::uint16_t>(start);
    cctx->first_len = static_cast<std::uint16_t>(length);
  }
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_compress_impl::towire(const unsigned char *nd, unsigned int length,
                                       const unsigned char *off, unsigned int labels,
                                       dns_compress_t *cctx, kel_buffer_t *target,
                                       unsigned int *whole) {
  return render<false>(nd, length, off, labels, cctx, target, whole);
}

kel_result_t dns_name_towiresibling(const dns_name_t *name, dns_compress_t *cctx,
                                    kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && DNS_COMPRESS_VALID(cctx) && KEL_BUFFER_VALID(target));
  unsigned int whole;
  if ((name->attributes & (DNS_NAMEATTR_ABSOLUTE | DNS_NAMEATTR_NOCOMPRESS)) !=
          DNS_NAMEATTR_ABSOLUTE ||
      name->labels <= 1)
    return dns_compress_impl::towire(name, cctx, target, &whole);
  return render<true>(name->ndata, name->length, name->offsets, name->labels, cctx, target,
                      &whole);
}
