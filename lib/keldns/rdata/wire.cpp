// Wire helpers: reading stored rdata, reading rdata out of a message, and
// the name pieces shared by text, wire and structures.
#include <cstring>

#include <kel/error.h>
#include <kel/mem.h>

#include <dns/fixedname.h>

#include "rdata_p.h"

namespace rdatai {

// Moves rdata between its stored form, messages, text and C structures. A reader walks stored
// rdata with a pointer and a count of bytes left, relying on namelen to measure names, which are
// stored uncompressed. A wirein takes fields from a message buffer and appends them to a target,
// expanding compressed names on the way. The struct_ helpers either borrow or duplicate according
// to mctx, and the matching free calls need the same mctx. The textin and textout methods
// translate names relative to an origin.
unsigned int namelen(const unsigned char *p, unsigned int max) {
  unsigned int n = 0;
  while (n < max) {
    unsigned int l = p[n];
    if (l > 63) return 0;  // no pointers or extended labels in stored form
    // Counts the length byte and the label: for 03 "www" 00, n goes from 0 to 4 to 5, and 5 is
    // returned, root byte included.
    n += l + 1;
    if (n > DNS_NAME_MAXWIRE || n > max) return 0;
    if (l == 0) return n;
  }
  // Ran out of bytes before a root label. Zero can stand for failure because the shortest name,
  // the root, is one byte long.
  return 0;
}

// The reader points straight into the rdata's bytes, so they must outlive it and any slice taken
// from it.
reader make_reader(const dns_rdata_t *rdata) {
  return reader{rdata, rdata->data, rdata->length};
}

// As in the other reader methods, the bound is checked before p is read and the cursor moves only
// on success, so a failed read leaves the position unchanged.
kel_result_t reader::u8(std::uint8_t *v) {
  if (left < 1) return DNS_R_FORMERR;
  *v = p[0];
  p += 1;
  left -= 1;
  return KEL_R_SUCCESS;
}
kel_result_t reader::u16(std::uint16_t *v) {
  if (left < 2) return DNS_R_FORMERR;
  *v = std::uint16_t((p[0] << 8) | p[1]);
  p += 2;
  left -= 2;
  return KEL_R_SUCCESS;
}
kel_result_t reader::u32(std::uint32_t *v) {
  if (left < 4) return DNS_R_FORMERR;
  *v = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
       (std::uint32_t(p[2]) << 8) | p[3];
  p += 4;
  left -= 4;
  return KEL_R_SUCCESS;
}
// Big-endian like u16 and u32; the upper 16 bits of the result stay zero.
kel_result_t reader::u48(std::uint64_t *v) {
  if (left < 6) return DNS_R_FORMERR;
  std::uint64_t x = 0;
  for (int i = 0; i < 6; i++) x = (x << 8) | p[i];
  *v = x;
  p += 6;
  left -= 6;
  return KEL_R_SUCCESS;
}
kel_result_t reader::bytes(unsigned int n, const unsigned char **pp) {
  if (left < n) return DNS_R_FORMERR;
  *pp = p;
  p += n;
  left -= n;
  return KEL_R_SUCCESS;
}
kel_result_t reader::name(dns_name_t *name) {
  unsigned int n = namelen(p, left);
  if (n == 0) return DNS_R_FORMERR;
  kel_region_t r{const_cast<unsigned char *>(p), n};
  dns_name_fromregion(name, &r);
  p += n;
  left -= n;
  return KEL_R_SUCCESS;
}
kel_result_t reader::skipname() {
  unsigned int n = namelen(p, left);
  if (n == 0) return DNS_R_FORMERR;
  p += n;
  left -= n;
  return KEL_R_SUCCESS;
}
kel_result_t reader::charstring(const unsigned char **pp, std::uint8_t *len) {
  // Testing left first keeps p[0] from being read at the end of the data. For 03 "abc", *len is 3,
  // *pp points at "a" and the cursor moves by 4.
  if (left < 1 || left < 1u + p[0]) return DNS_R_FORMERR;
  *len = p[0];
  *pp = p + 1;
  p += 1u + *len;
  left -= 1u + *len;
  return KEL_R_SUCCESS;
}

// ---- from a message ------------------------------------------------------------

kel_result_t wirein::copy(unsigned int n) {
  // Both buffers are checked before either moves, so a failure changes neither.
  if (left() < n) return KEL_R_UNEXPECTEDEND;
  if (kel_buffer_availablelength(target) < n) return KEL_R_NOSPACE;
  kel_buffer_putmem(target, kel_buffer_current(source), n);
  kel_buffer_forward(source, n);
  return KEL_R_SUCCESS;
}
kel_result_t wirein::peek8(unsigned int off, std::uint8_t *v) {
  if (left() < off + 1) return KEL_R_UNEXPECTEDEND;
  *v = kel_buffer_current(source)[off];
  return KEL_R_SUCCESS;
}
kel_result_t wirein::peek16(unsigned int off, std::uint16_t *v) {
  if (left() < off + 2) return KEL_R_UNEXPECTEDEND;
  const unsigned char *q = kel_buffer_current(source) + off;
  *v = std::uint16_t((q[0] << 8) | q[1]);
  return KEL_R_SUCCESS;
}

kel_result_t wirein::name() {
  // The name may not run past the rdata: parse with the buffer's end
  // pulled in to the active end; pointers go backwards, so earlier names
  // of the message stay reachable.
  unsigned int saved_used = source->used;
  // Put back right after the parse, before any return, because the source buffer belongs to the
  // caller.
  source->used = source->active;
  dns_decompress_t local;
  dns_decompress_t *d = dctx;
  if (d == nullptr) {
    dns_decompress_init(&local, -1, DNS_DECOMPRESS_STRICT);
    d = &local;
  }
  // The context may be the caller's, so its permitted methods are changed for this one name and
  // then restored.
  unsigned int saved_methods = dns_decompress_getmethods(d);
  dns_decompress_setmethods(d, decompress ? DNS_COMPRESS_GLOBAL14 : DNS_COMPRESS_NONE);
  dns_offsets_t offsets;
  dns_name_t n;
  dns_name_init(&n, offsets);
  kel_result_t result = dns_name_fromwire(&n, source, d, options & DNS_RDATA_DOWNCASE, target);
  dns_decompress_setmethods(d, saved_methods);
  source->used = saved_used;
  if (result == DNS_R_DISALLOWED || result == DNS_R_BADPOINTER ||
      result == DNS_R_BADLABELTYPE)
    return DNS_R_FORMERR;
  return result;
}

// ---- names in structures and output ---------------------------------------------

kel_result_t put_name(const dns_name_t *name, kel_buffer_t *target) {
  // Stored names must end in the root label; namelen would reject a relative one when it is read
  // back.
  if (!dns_name_isabsolute(name)) return DNS_R_SYNTAX;
  kel_region_t r;
  dns_name_toregion(name, &r);
  return putmem(target, r.base, r.length);
}

// With a mctx the copy is duplicated and must go back through struct_freename with that mctx; a
// failed duplication is fatal rather than reported.
void struct_name(dns_name_t *to, dns_name_t *from, kel_mem_t *mctx) {
  dns_name_init(to, nullptr);
  if (mctx == nullptr) {
    kel_region_t r;
    dns_name_toregion(from, &r);
    dns_name_fromregion(to, &r);
  } else {
    RUNTIME_CHECK(dns_name_dup(from, mctx, to) == KEL_R_SUCCESS);
  }
}

unsigned char *struct_mem(const unsigned char *p, unsigned int len, kel_mem_t *mctx) {
  // Zero length gives nullptr in both modes. Without a mctx the caller's own bytes are returned,
  // so they must outlive the structure.
  if (mctx == nullptr || len == 0) return len == 0 ? nullptr : const_cast<unsigned char *>(p);
  auto *q = static_cast<unsigned char *>(kel_mem_allocate(mctx, len));
  std::memcpy(q, p, len);
  return q;
}

void struct_freename(dns_name_t *name, kel_mem_t *mctx) {
  if (mctx != nullptr && dns_name_isvalid(name)) dns_name_free(name, mctx);
}

void struct_freemem(void *p, kel_mem_t *mctx) {
  if (mctx != nullptr && p != nullptr) kel_mem_free(mctx, p);
}

kel_result_t textin::name(unsigned int flags) {
  RETERR(get());
  std::string_view s = text();
  // Without an origin, relative names are completed with the root.
  const dns_name_t *o = origin != nullptr ? origin : dns_rootname;
  if (s == "@") return put_name(o, target);  // the origin itself
  kel_buffer_t b;
  kel_buffer_init(&b, const_cast<char *>(s.data()), unsigned(s.size()));
  kel_buffer_add(&b, unsigned(s.size()));
  dns_offsets_t offsets;
  dns_name_t n;
  dns_name_init(&n, offsets);
  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t result = dns_name_fromtext(&n, &b, o, options & DNS_RDATA_DOWNCASE, target);
  if (result != KEL_R_SUCCESS) return result;
  if (!dns_name_isabsolute(&n)) {
    // Still relative, as a relative origin can leave it: the bytes just written are taken back.
    kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
    return DNS_R_SYNTAX;
  }
  // A name failing the check is refused only under CHECKNAMESFAIL; otherwise it is kept with a
  // warning. FF_HOST wins if both flags are set.
  if ((options & DNS_RDATA_CHECKNAMES) != 0 && (flags & (FF_HOST | FF_MAILBOX)) != 0) {
    bool ok = (flags & FF_HOST) != 0 ? dns_name_ishostname(&n, false) : dns_name_ismailbox(&n);
    if (!ok) {
      if ((options & DNS_RDATA_CHECKNAMESFAIL) != 0) return DNS_R_BADNAME;
      warn((flags & FF_HOST) != 0 ? "bad host name" : "bad mailbox name");
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t textout::name(const dns_name_t *name) {
  if (origin != nullptr && dns_name_isabsolute(origin)) {
    unsigned int nl = dns_name_countlabels(name), ol = dns_name_countlabels(origin);
    if (nl == ol && dns_name_equal(name, origin)) return str("@");
    if (nl > ol && dns_name_issubdomain(name, origin)) {
      dns_offsets_t offsets;
      dns_name_t prefix;
      dns_name_init(&prefix, offsets);
      dns_name_getlabelsequence(name, 0, nl - ol, &prefix);
      return dns_name_totext(&prefix, false, target);
    }
  }
  return dns_name_totext(name, false, target);
}

}  // namespace rdatai
