// Rdata: the public calls, dispatching to the type descriptors in rdata/,
// and the generic RFC 3597 form for everything without one.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/hex.h>

#include <dns/fixedname.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "name/compressimpl.h"
#include "name/nameimpl.h"
#include "rdata/rdata_p.h"

using namespace rdatai;

namespace {

// The RDLENGTH field of a DNS message has 16 bits, so no rdata may be longer than this. The
// functions that build rdata in a target buffer check the stored length as well, because names
// grow when they are decompressed and input that fitted on the wire can exceed the limit once
// stored.
inline constexpr unsigned int MAXRDATA = 65535;

// Rdata with this flag is handled apart from its type: rendering writes nothing, name checks pass,
// additional data is skipped and conversion to a struct is refused. Text output is suppressed only
// if the length is 0 too.
bool is_update(const dns_rdata_t *rdata) {
  return (rdata->flags & DNS_RDATA_UPDATE) != 0;
}

const desc *desc_of(const dns_rdata_t *rdata) { return lookup(rdata->rdclass, rdata->type); }

// Finds the domain names inside stored rdata and reports them as offsets from rdata->data, lengths
// and field flags. The precomputed layout in ti is tried first, then the type's own walk. A type
// without a descriptor yields zero spans and success. The caller provides room for MAXSPANS
// entries.
kel_result_t spans_of(const typeinfo &ti, const dns_rdata_t *rdata, namespan *spans,
                      unsigned int *n) {
  *n = 0;
  const desc *d = ti.d;
  if (d == nullptr) return KEL_R_SUCCESS;
  // One name after fixed fields: it has to measure exactly what is left. With a 2-octet number in
  // front and 19 octets in all, the name must take 17; any other result falls through to the
  // slower walk below.
  if (ti.name_at >= 0) {
    unsigned int at = unsigned(ti.name_at);
    if (rdata->length > at && namelen(rdata->data + at, rdata->length - at) == rdata->length - at) {
      spans[0] = namespan{at, rdata->length - at, ti.flags[ti.nlayout - 1]};
      *n = 1;
      return KEL_R_SUCCESS;
    }
  } else if (ti.nlayout > 0) {
    // Names and fixed fields that fill the rdata exactly: the usual
    // shape, read without the field walk.  Anything else (damaged data)
    // goes the long way for its error.
    unsigned int pos = 0, count = 0, len = rdata->length;
    bool exact = true;
    for (unsigned int i = 0; i < ti.nlayout && exact; i++) {
      // A size of 0 stands for a name, whose length has to be measured; other sizes are fixed
      // octet counts.
      unsigned int k = ti.size[i];
      if (k == 0) {
        // The test on pos keeps namelen from being called with nothing left to read, and a
        // measured length of 0 means no valid name starts here.
        k = pos < len ? namelen(rdata->data + pos, len - pos) : 0;
        if (k == 0) exact = false;
        else if (count < MAXSPANS) spans[count++] = namespan{pos, k, ti.flags[i]};
      }
      pos += k;
      // A fixed field can step past the end of truncated data, so the loop stops here before the
      // next field is read.
      if (pos > len) exact = false;
    }
    // Ending early is damage too: trailing octets after a well-formed layout must reach the long
    // walk and not be accepted here.
    if (exact && pos == len) {
      *n = count;
      return KEL_R_SUCCESS;
    }
  }
  if (d->names != nullptr) return d->names(rdata, spans, n);
  if (d->fields != nullptr) return fields_names(*d, rdata, spans, n);
  return KEL_R_SUCCESS;
}

// The name that ends the rdata of a type whose one name comes after its
// fixed fields (NS, CNAME, MX and the like), walked once for its labels'
// offsets: its length, or 0 when it does not fill the rest exactly (then
// spans_of takes the rdata the long way, for its error too).
unsigned int tail_name(const typeinfo &ti, const dns_rdata_t *rdata, unsigned char *off,
                       unsigned int *labels) {
  if (ti.name_at < 0 || rdata->length <= unsigned(ti.name_at)) return 0;
  const unsigned char *p = rdata->data + ti.name_at;
  unsigned int max = rdata->length - unsigned(ti.name_at), n = 0, k = 0;
  // Each pass reads one length octet and records where that label starts. For the octets 03 f o o
  // 00 with max 5 it stores offsets 0 and 4, returns 5 and sets labels to 2, the root label
  // included.
  while (n < max) {
    unsigned int l = p[n];
    if (l > DNS_NAME_LABELLEN) return 0;  // stored form has no pointers
    off[k++] = static_cast<unsigned char>(n);
    n += l + 1;
    if (n > DNS_NAME_MAXWIRE || n > max) return 0;
    if (l == 0) {
      // The root label must be the last octet; anything behind it makes the shape unusual.
      if (n != max) return 0;
      *labels = k;
      return n;
    }
  }
  // The data ran out before a root label was found.
  return 0;
}

// Canonical form: the stored form with the names of the RFC 4034 §6.2
// types lower-cased.  `out` is left empty when it equals the stored form.
kel_result_t canonical(const dns_rdata_t *rdata, std::string &out) {
  out.clear();
  const typeinfo &ti = describe(rdata->rdclass, rdata->type);
  const desc *d = ti.d;
  // Without a descriptor or without T_CANON the stored form is already canonical, so out stays
  // empty.
  if (d == nullptr || (d->flags & T_CANON) == 0) return KEL_R_SUCCESS;
  namespan spans[MAXSPANS];
  unsigned int n;
  RETERR(spans_of(ti, rdata, spans, &n));
  // A first pass only looks for an upper-case letter, which saves the copy for names already in
  // lower case. It also keeps the empty result unambiguous: out is filled only when at least one
  // octet has to change.
  bool upper = false;
  for (unsigned int i = 0; i < n && !upper; i++)
    for (unsigned int k = 0; k < spans[i].length; k++) {
      unsigned char c = rdata->data[spans[i].offset + k];
      if (c >= 'A' && c <= 'Z') upper = true;
    }
  if (!upper) return KEL_R_SUCCESS;
  out.assign(reinterpret_cast<const char *>(rdata->data), rdata->length);
  for (unsigned int i = 0; i < n; i++) {
    // Label lengths are below 64, so only the label octets change.
    for (unsigned int k = 0; k < spans[i].length; k++) {
      char &c = out[spans[i].offset + k];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
  }
  return KEL_R_SUCCESS;
}

// Orders octet strings as unsigned values from the left, and a string that is a prefix of the
// other sorts first: 01 02 comes before 01 02 00.
int region_order(const unsigned char *a, unsigned int al, const unsigned char *b,
                 unsigned int bl) {
  unsigned int l = al < bl ? al : bl;
  // memcmp must not be given a null pointer even for length 0, and empty rdata may have one.
  int c = l > 0 ? std::memcmp(a, b, l) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return al < bl ? -1 : (al > bl ? 1 : 0);
}

// Skips to the end of the line after a failure or for extra tokens.
void skip_line(kel_lex_t *lex) {
  kel_token_t token;
  // The count bounds the loop should the lexer never report an end; a lexer error also ends it.
  for (int i = 0; i < 100000; i++) {
    if (kel_lex_getmastertoken(lex, &token, kel_tokentype_qstring, true) != KEL_R_SUCCESS)
      return;
    if (token.type == kel_tokentype_eol || token.type == kel_tokentype_eof) return;
  }
}

// Runs after the \# token has been read and takes a decimal length followed by hex. For "\# 4
// 0a000001" it decodes four octets and accepts them; with only three octets of hex the count
// differs from 4 and the result is a syntax error.
kel_result_t generic_fromtext(textin &in) {
  RETERR(in.get());
  std::uint64_t len;
  RETERR(parse_uint(in.text(), MAXRDATA, &len));
  unsigned int start = kel_buffer_usedlength(in.target);
  // A length of 0 reads no hex, so a stray token after it is left for dns_rdata_fromtext to report
  // as extra.
  if (len > 0) {
    std::string all;
    RETERR(in.rest(all, true));
    RETERR(decode_hex(all, in.target));
  }
  if (kel_buffer_usedlength(in.target) - start != len) return DNS_R_SYNTAX;
  // The generic form of a known type must hold valid rdata of that type
  // (RFC 3597 §5): run it through the type's wire parser.
  const desc *d = lookup(in.rdclass, in.type);
  if (d == nullptr) return KEL_R_SUCCESS;
  // The octets are copied out and then taken back from the target, because the wire parser writes
  // its own result at the same place. Reading and writing the same memory would corrupt the input.
  std::vector<unsigned char> raw(static_cast<unsigned char *>(in.target->base) + start,
                                 static_cast<unsigned char *>(in.target->base) + start + len);
  kel_buffer_subtract(in.target, unsigned(len));
  kel_buffer_t source;
  kel_buffer_init(&source, raw.data(), unsigned(raw.size()));
  kel_buffer_add(&source, unsigned(raw.size()));
  kel_buffer_setactive(&source, unsigned(raw.size()));
  dns_decompress_t dctx;
  // Pointers are refused both here and by the false at the end of w: there is no message around
  // this data for them to point into.
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
  wirein w{&source, &dctx, in.options, in.target, in.rdclass, in.type, false};
  kel_result_t result = d->fromwire != nullptr ? d->fromwire(w) : fields_fromwire(*d, w);
  if (result == KEL_R_SUCCESS && w.left() != 0) result = DNS_R_EXTRADATA;
  // A full target keeps its own code so that the caller can tell it from bad input. Other failures
  // become a syntax error, since the source was text.
  if (result == KEL_R_NOSPACE) return result;
  return result == KEL_R_SUCCESS ? result : kel_result_t(DNS_R_SYNTAX);
}

// Writes the \# marker, the length in decimal and the hex. Empty rdata ends after the 0. The space
// before the hex is replaced by an opening group in multi-line output, and close() is called in
// both cases.
kel_result_t generic_totext(const dns_rdata_t *rdata, textout &out) {
  RETERR(out.str("\\# "));
  RETERR(out.num(rdata->length));
  if (rdata->length == 0) return KEL_R_SUCCESS;
  kel_region_t r{rdata->data, rdata->length};
  if (out.multiline()) {
    RETERR(out.open());
  } else {
    RETERR(out.sp());
  }
  RETERR(out.hex(&r));
  return out.close();
}

void stdio_msg(dns_rdatacallbacks_t *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace

// Errors and warnings go to stderr through stdio_msg, which adds the newline; the other members
// start as null.
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks) {
  REQUIRE(callbacks != nullptr);
  *callbacks = dns_rdatacallbacks_t{nullptr, nullptr, stdio_msg, stdio_msg, nullptr, nullptr};
}

void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks) {
  dns_rdatacallbacks_init(callbacks);
}

void dns_rdata_init(dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  *rdata = dns_rdata_t DNS_RDATA_INIT;
}

void dns_rdata_reset(dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  // The rdata must be off its list first. Clearing the links of a listed element would leave its
  // neighbours pointing at it.
  REQUIRE(rdata->link.prev == nullptr && rdata->link.next == nullptr);
  *rdata = dns_rdata_t DNS_RDATA_INIT;
}

// A shallow copy: both rdata point to the same octets, whose buffer must outlive them both. The
// links are cleared, so the clone is on no list even when the source is.
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target) {
  REQUIRE(src != nullptr && target != nullptr);
  target->data = src->data;
  target->length = src->length;
  target->rdclass = src->rdclass;
  target->type = src->type;
  target->flags = src->flags;
  target->link.prev = target->link.next = nullptr;
}

void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          const kel_region_t *r) {
  REQUIRE(rdata != nullptr && r != nullptr && r->length <= MAXRDATA);
  // The region's memory is referenced and not copied, so it has to stay in place as long as the
  // rdata is used. The list links are not touched.
  rdata->data = r->base;
  rdata->length = r->length;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
}

void dns_rdata_toregion(const dns_rdata_t *rdata, kel_region_t *r) {
  REQUIRE(rdata != nullptr && r != nullptr);
  r->base = rdata->data;
  r->length = rdata->length;
}

bool dns_rdata_knowntype(dns_rdataclass_t rdclass, dns_rdatatype_t type) {
  return lookup(rdclass, type) != nullptr;
}

// Sorts by class, then type, then canonical form, so for T_CANON types two rdata that differ only
// in the letter case of their names compare equal.
int dns_rdata_compare(const dns_rdata_t *a, const dns_rdata_t *b) {
  REQUIRE(a != nullptr && b != nullptr);
  if (a->rdclass != b->rdclass) return a->rdclass < b->rdclass ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  std::string ca, cb;
  // A damaged rdata compares by its bytes.
  if (canonical(a, ca) != KEL_R_SUCCESS) ca.clear();
  if (canonical(b, cb) != KEL_R_SUCCESS) cb.clear();
  const unsigned char *pa = ca.empty() ? a->data : reinterpret_cast<const unsigned char *>(ca.data());
  const unsigned char *pb = cb.empty() ? b->data : reinterpret_cast<const unsigned char *>(cb.data());
  // Lower-casing never changes the length, so the stored lengths are right for the canonical
  // strings as well.
  return region_order(pa, a->length, pb, b->length);
}

// The same ordering on the octets as stored: a difference in the case of a name counts here.
int dns_rdata_casecompare(const dns_rdata_t *a, const dns_rdata_t *b) {
  REQUIRE(a != nullptr && b != nullptr);
  if (a->rdclass != b->rdclass) return a->rdclass < b->rdclass ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  return region_order(a->data, a->length, b->data, b->length);
}

// Reads from the source's current position to the end of its active region and appends the stored
// form to the target. The result points into the target's memory. On failure both the source
// position and the used length of the target are put back, so the caller sees neither buffer
// moved.
kel_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, kel_buffer_t *source,
                                dns_decompress_t *dctx, unsigned int options,
                                kel_buffer_t *target) {
  REQUIRE(rdata != nullptr && KEL_BUFFER_VALID(source) && KEL_BUFFER_VALID(target));
  REQUIRE(source->active >= source->current && source->active <= source->used);
  unsigned int saved_current = source->current;
  unsigned int start = kel_buffer_usedlength(target);
  const desc *d = lookup(rdclass, type);
  // The last member says whether the parser may follow compression pointers; only T_DECOMPRESS
  // types turn it on, and unknown types are copied as they are.
  wirein in{source, dctx, options, target, rdclass, type,
            d != nullptr && (d->flags & T_DECOMPRESS) != 0};
  kel_result_t result;
  if (d == nullptr)
    result = in.copyrest();
  else if (d->fromwire != nullptr)
    result = d->fromwire(in);
  else
    result = fields_fromwire(*d, in);
  // A parser that succeeds without using the whole active region has met data that does not belong
  // to the type.
  if (result == KEL_R_SUCCESS && in.left() != 0) result = DNS_R_EXTRADATA;
  if (result == KEL_R_SUCCESS && kel_buffer_usedlength(target) - start > MAXRDATA)
    result = DNS_R_FORMERR;
  if (result != KEL_R_SUCCESS) {
    source->current = saved_current;
    kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
    return result;
  }
  rdata->data = static_cast<unsigned char *>(target->base) + start;
  rdata->length = kel_buffer_usedlength(target) - start;
  rdata->rdclass = rdclass;
  rdata->type = type;
  rdata->flags = 0;
  return KEL_R_SUCCESS;
}

kel_result_t dns_rdata_towire(const dns_rdata_t *rdata, dns_compress_t *cctx,
                              kel_buffer_t *target) {
  REQUIRE(rdata != nullptr && KEL_BUFFER_VALID(target));
  if (is_update(rdata)) return KEL_R_SUCCESS;
  const typeinfo &ti = describe(rdata->rdclass, rdata->type);
  const desc *d = ti.d;
  unsigned int start = kel_buffer_usedlength(target);
  // The stored octets go out unchanged. Space is checked for the whole rdata first, so nothing is
  // written in part when it does not fit.
  if (d == nullptr || cctx == nullptr || (d->flags & T_COMPRESS) == 0) {
    if (kel_buffer_availablelength(target) < rdata->length) return KEL_R_NOSPACE;
    kel_buffer_putmem(target, rdata->data, rdata->length);
    return KEL_R_SUCCESS;
  }
  REQUIRE(DNS_COMPRESS_VALID(cctx));
  // The names of these types are compressed whatever the context's
  // methods say.
  unsigned int saved_methods = cctx->allowed;
  kel_result_t result = KEL_R_SUCCESS;
  unsigned char off[DNS_NAME_MAXLABELS];
  unsigned int labels = 0;
  if (unsigned int len = tail_name(ti, rdata, off, &labels); len != 0) {
    // The usual shape: the fixed fields, then the name with its offsets.
    unsigned int at = rdata->length - len;
    if (at > 0) result = putmem(target, rdata->data, at);
    if (result == KEL_R_SUCCESS) {
      cctx->allowed = DNS_COMPRESS_GLOBAL14;
      unsigned int whole;
      result = dns_compress_impl::towire(rdata->data + at, len, off, labels, cctx, target, &whole);
      // The context is shared by the rest of the message, so its methods are put back at once,
      // whether the name was written or not.
      cctx->allowed = saved_methods;
    }
    if (result != KEL_R_SUCCESS) {
      kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
      // Names recorded while rendering lie in the octets just removed. Unless they are dropped
      // from the context too, a later name could be compressed to a pointer into them.
      dns_compress_rollback(cctx, start);
    }
    return result;
  }
  namespan spans[MAXSPANS];
  unsigned int n;
  // Returning here is harmless: nothing has been written and the context's methods are not changed
  // yet.
  RETERR(spans_of(ti, rdata, spans, &n));
  cctx->allowed = DNS_COMPRESS_GLOBAL14;
  unsigned int pos = 0;
  // One pass more than there are names: the last one copies what follows the final name. For SOA
  // rdata of 42 octets with names at 0 (10 long) and 10 (12 long), passes 0 and 1 write the names
  // and pass 2 copies the 20 octets from 22 on.
  for (unsigned int i = 0; i <= n && result == KEL_R_SUCCESS; i++) {
    unsigned int end = i < n ? spans[i].offset : rdata->length;
    if (end > pos) result = putmem(target, rdata->data + pos, end - pos);
    if (result != KEL_R_SUCCESS || i == n) break;
    // Spans are whole valid names (the reader checked them).
    unsigned int whole;
    result = dns_compress_impl::towire(rdata->data + spans[i].offset, spans[i].length, nullptr,
                                       0, cctx, target, &whole);
    pos = spans[i].offset + spans[i].length;
  }
  cctx->allowed = saved_methods;
  if (result != KEL_R_SUCCESS) {
    kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
    dns_compress_rollback(cctx, start);
  }
  return result;
}

// Reads one rdata up to the end of its line. A first token of \# selects the generic form for any
// type; otherwise the type's own parser or the field walk reads it. On failure the target is cut
// back to where it began.
kel_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, kel_lex_t *lexer,
                                const dns_name_t *origin, unsigned int options,
                                kel_buffer_t *target, dns_rdatacallbacks_t *callbacks) {
  REQUIRE(lexer != nullptr && KEL_BUFFER_VALID(target));
  unsigned int start = kel_buffer_usedlength(target);
  const desc *d = lookup(rdclass, type);
  textin in{lexer, origin, options, target, callbacks, rdclass, type, {}};
  kel_result_t result = in.get(kel_tokentype_qstring, true);
  bool at_end = false;
  if (result == KEL_R_SUCCESS) {
    if (in.token.type == kel_tokentype_string && in.text() == "\\#") {
      result = generic_fromtext(in);
    } else {
      // The token was only looked at, so it is given back for the type's parser to start on.
      in.unget();
      if (d == nullptr || (d->flags & T_NOTEXT) != 0)
        result = DNS_R_SYNTAX;  // unknown types only in the generic form
      else if (d->fromtext != nullptr)
        result = d->fromtext(in);
      else
        result = fields_fromtext(*d, in);
    }
  }
  if (result == KEL_R_SUCCESS) {
    // The record is good only if nothing but the end of the line follows.
    result = in.get(kel_tokentype_qstring, true);
    if (result == KEL_R_SUCCESS) {
      if (in.at_eol())
        at_end = true;
      else
        result = DNS_R_EXTRATOKEN;
    }
  }
  if (result == KEL_R_SUCCESS && kel_buffer_usedlength(target) - start > MAXRDATA)
    result = KEL_R_NOSPACE;
  // After an error the rest of the line is thrown away so that reading can go on with the next
  // record. When the end of line has already been consumed, skipping again would swallow that next
  // record.
  if (!at_end) skip_line(lexer);
  if (result != KEL_R_SUCCESS) {
    kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
    return result;
  }
  // A null rdata is allowed for callers that want only the octets in the target.
  if (rdata != nullptr) {
    rdata->data = static_cast<unsigned char *>(target->base) + start;
    rdata->length = kel_buffer_usedlength(target) - start;
    rdata->rdclass = rdclass;
    rdata->type = type;
    rdata->flags = 0;
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_rdata_tofmttext(const dns_rdata_t *rdata, const dns_name_t *origin,
                                 unsigned int flags, unsigned int width,
                                 unsigned int split_width, const char *linebreak,
                                 kel_buffer_t *target) {
  REQUIRE(rdata != nullptr && KEL_BUFFER_VALID(target));
  if (is_update(rdata) && rdata->length == 0) return KEL_R_SUCCESS;
  textout out{target, origin, flags, 0, 0, linebreak != nullptr ? linebreak : " "};
  // A usable split_width sets the line width; otherwise width counts if it is at least 16, and 44
  // replaces anything smaller. Width 10 with split_width 0 gives 44.
  if (split_width != 0 && split_width != DNS_RDATA_NOSPLIT)
    out.width = split_width;
  else
    out.width = width >= 16 ? width : 44;
  out.split = split_width;
  // The caller's line break would end a record early in single-line output, so a space takes its
  // place.
  if (!out.multiline()) out.linebreak = " ";
  unsigned int start = kel_buffer_usedlength(target);
  out.start = start;
  const desc *d = desc_of(rdata);
  kel_result_t result;
  reader rd = make_reader(rdata);
  if (d == nullptr || (d->flags & T_NOTEXT) != 0)
    result = generic_totext(rdata, out);
  else if (d->totext != nullptr)
    result = d->totext(rd, out);
  else
    result = fields_totext(*d, rd, out);
  // A damaged stored rdata (from a raw file) is shown in the generic form.
  if (result == DNS_R_FORMERR) {
    // The failed attempt may have written text and opened a group, so both are undone before the
    // generic form starts.
    kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
    out.paren = false;
    result = generic_totext(rdata, out);
  }
  if (result != KEL_R_SUCCESS) kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
  return result;
}

kel_result_t dns_rdata_totext(const dns_rdata_t *rdata, const dns_name_t *origin,
                              kel_buffer_t *target) {
  return dns_rdata_tofmttext(rdata, origin, 0, 0, 0, " ", target);
}

kel_result_t dns_rdata_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  REQUIRE(rdata != nullptr && target != nullptr && !is_update(rdata));
  const desc *d = desc_of(rdata);
  if (d == nullptr || d->tostruct == nullptr) return KEL_R_NOTIMPLEMENTED;
  RETERR(d->tostruct(rdata, target, mctx));
  // Relies on the common header lying at the start of each type's struct. It is filled in only
  // after success, and dns_rdata_freestruct picks the descriptor from it, so a struct whose
  // conversion failed must not be passed there.
  auto *common = static_cast<dns_rdatacommon_t *>(target);
  common->rdclass = rdata->rdclass;
  common->rdtype = rdata->type;
  return KEL_R_SUCCESS;
}

// The descriptor comes from the arguments and not from the struct's header, so source has to be
// the struct that belongs to this type.
kel_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                  dns_rdatatype_t type, const void *source,
                                  kel_buffer_t *target) {
  REQUIRE(source != nullptr && KEL_BUFFER_VALID(target));
  const desc *d = lookup(rdclass, type);
  if (d == nullptr || d->fromstruct == nullptr) return KEL_R_NOTIMPLEMENTED;
  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t result = d->fromstruct(source, target);
  if (result == KEL_R_SUCCESS && kel_buffer_usedlength(target) - start > MAXRDATA)
    result = KEL_R_NOSPACE;
  if (result != KEL_R_SUCCESS) {
    kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
    return result;
  }
  if (rdata != nullptr) {
    rdata->data = static_cast<unsigned char *>(target->base) + start;
    rdata->length = kel_buffer_usedlength(target) - start;
    rdata->rdclass = rdclass;
    rdata->type = type;
    rdata->flags = 0;
  }
  return KEL_R_SUCCESS;
}

void dns_rdata_freestruct(void *source) {
  REQUIRE(source != nullptr);
  auto *common = static_cast<dns_rdatacommon_t *>(source);
  const desc *d = lookup(common->rdclass, common->rdtype);
  if (d != nullptr && d->freestruct != nullptr) d->freestruct(source);
}

kel_result_t dns_rdata_additionaldata(const dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                                      void *arg) {
  REQUIRE(rdata != nullptr && add != nullptr);
  if (is_update(rdata)) return KEL_R_SUCCESS;
  const typeinfo &ti = describe(rdata->rdclass, rdata->type);
  // This flag is set up with the type's description; past this point d is used without a null
  // check.
  if (!ti.additional) return KEL_R_SUCCESS;
  const desc *d = ti.d;
  if (d->additional != nullptr) return d->additional(rdata, add, arg);
  dns_offsets_t off;
  unsigned int labels = 0;
  if (unsigned int len = tail_name(ti, rdata, off, &labels); len != 0) {
    // Only the flags of the last field matter, since the name closes the rdata.
    if ((ti.flags[ti.nlayout - 1] & FF_ADDITIONAL) == 0) return KEL_R_SUCCESS;
    // The name as it lies, with the offsets the walk found.
    dns_name_t name;
    dns_name_init(&name, nullptr);
    dns_nameimpl::set_name(&name, rdata->data + (rdata->length - len), len, labels, true);
    // Both the name and its offsets live on this stack frame, so the callback must copy the name
    // if it wants to keep it.
    name.offsets = off;
    return add(arg, &name, dns_rdatatype_a);
  }
  namespan spans[MAXSPANS];
  unsigned int n;
  RETERR(spans_of(ti, rdata, spans, &n));
  for (unsigned int i = 0; i < n; i++) {
    if ((spans[i].flags & FF_ADDITIONAL) == 0) continue;
    dns_offsets_t offsets;
    dns_name_t name;
    dns_name_init(&name, offsets);
    kel_region_t r{rdata->data + spans[i].offset, spans[i].length};
    dns_name_fromregion(&name, &r);
    // The first callback failure ends the walk and is returned.
    RETERR(add(arg, &name, dns_rdatatype_a));
  }
  return KEL_R_SUCCESS;
}

// Feeds the canonical form to the callback in one region. Damaged rdata returns its error here,
// whereas dns_rdata_compare falls back to the raw octets.
kel_result_t dns_rdata_digest(const dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg) {
  REQUIRE(rdata != nullptr && digest != nullptr);
  std::string c;
  RETERR(canonical(rdata, c));
  kel_region_t r;
  if (c.empty()) {
    r = kel_region_t{rdata->data, rdata->length};
  } else {
    r = kel_region_t{reinterpret_cast<unsigned char *>(c.data()), unsigned(c.size())};
  }
  return digest(arg, &r);
}

namespace {
bool reverse_owner(const dns_name_t *owner) {
  static unsigned char inaddr[] = "\007in-addr\004arpa";
  // Offsets of the length octets: 1 + 7 puts "arpa" at 8, and 8 + 1 + 4 puts the root at 13. The
  // literal's closing zero octet serves as the root label.
  static unsigned char inaddr_off[] = {0, 8, 13};
  static unsigned char ip6[] = "\003ip6\004arpa";
  static unsigned char ip6_off[] = {0, 4, 9};
  static unsigned char ip6int[] = "\003ip6\003int";
  static unsigned char ip6int_off[] = {0, 4, 8};
  static dns_name_t n1 = DNS_NAME_INITABSOLUTE(inaddr, inaddr_off);
  static dns_name_t n2 = DNS_NAME_INITABSOLUTE(ip6, ip6_off);
  static dns_name_t n3 = DNS_NAME_INITABSOLUTE(ip6int, ip6int_off);
  return dns_name_issubdomain(owner, &n1) || dns_name_issubdomain(owner, &n2) ||
         dns_name_issubdomain(owner, &n3);
}
}  // namespace

bool dns_rdata_checkowner(const dns_name_t *name, dns_rdataclass_t rdclass,
                          dns_rdatatype_t type, bool wildcard) {
  REQUIRE(name != nullptr);
  switch (type) {
    case dns_rdatatype_a:
      if (rdclass != dns_rdataclass_in && rdclass != dns_rdataclass_hs) return true;
      return dns_name_ishostname(name, wildcard);
    case dns_rdatatype_aaaa:
    case dns_rdatatype_a6:
      if (rdclass != dns_rdataclass_in) return true;
      return dns_name_ishostname(name, wildcard);
    case dns_rdatatype_mx:
      return dns_name_ishostname(name, wildcard);
    default:
      return true;
  }
}

// Returns false for damaged rdata as well as for a bad name, but fills in bad only in the second
// case.
bool dns_rdata_checknames(const dns_rdata_t *rdata, const dns_name_t *owner, dns_name_t *bad) {
  REQUIRE(rdata != nullptr);
  if (is_update(rdata)) return true;
  namespan spans[MAXSPANS];
  unsigned int n;
  if (spans_of(describe(rdata->rdclass, rdata->type), rdata, spans, &n) != KEL_R_SUCCESS)
    return false;
  for (unsigned int i = 0; i < n; i++) {
    std::uint8_t fl = spans[i].flags;
    // What a PTR points to must be a host name only when its owner lies in a reverse tree;
    // elsewhere it may be any name.
    if (rdata->type == dns_rdatatype_ptr && owner != nullptr && reverse_owner(owner))
      fl |= FF_HOST;
    if ((fl & (FF_HOST | FF_MAILBOX)) == 0) continue;
    dns_offsets_t offsets;
    dns_name_t name;
    dns_name_init(&name, offsets);
    kel_region_t r{rdata->data + spans[i].offset, spans[i].length};
    dns_name_fromregion(&name, &r);
    // With both flags set, the host rule is the one applied.
    bool ok = (fl & FF_HOST) != 0 ? dns_name_ishostname(&name, false) : dns_name_ismailbox(&name);
    if (!ok) {
      if (bad != nullptr) (void)dns_name_copy(&name, bad, nullptr);
      return false;
    }
  }
  return true;
}

dns_rdatatype_t dns_rdata_covers(const dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  if ((rdata->type != dns_rdatatype_rrsig && rdata->type != dns_rdatatype_sig) ||
      rdata->length < 2)
    return 0;
  // The covered type is the first field, in network order: 00 30 gives 48.
  return dns_rdatatype_t((rdata->data[0] << 8) | rdata->data[1]);
}

std::uint16_t dns_rdata_keytag(const dns_rdata_t *rdata) {
  REQUIRE(rdata != nullptr);
  const unsigned char *p = rdata->data;
  unsigned int len = rdata->length;
  // This type has 12 octets in front of the fields that the other key types start with, and they
  // do not count towards the tag.
  if (rdata->type == dns_rdatatype_keydata) {
    if (len < 12) return 0;
    p += 12;
    len -= 12;
  } else if (rdata->type != dns_rdatatype_dnskey && rdata->type != dns_rdatatype_cdnskey &&
             rdata->type != dns_rdatatype_key) {
    return 0;
  }
  if (len < 4) return 0;
  if (p[3] == dns_secalg_rsamd5) {
    // RFC 4034 appendix B.1: the low 16 bits of the modulus.
    return len >= 4 ? std::uint16_t((p[len - 3] << 8) | p[len - 2]) : 0;
  }
  std::uint32_t ac = 0;
  // Adds the data as 16-bit words in network order, an odd last octet counting as the high half.
  // For 01 01 03 08 that is 0x0101 + 0x0308 = 0x0409, or 1033. With at most 65535 octets the sum
  // fits 32 bits.
  for (unsigned int i = 0; i < len; i++) ac += (i & 1) ? p[i] : std::uint32_t(p[i]) << 8;
  // The carries are folded in once: a sum of 0x1fffe becomes 0x1ffff, which leaves 0xffff.
  ac += (ac >> 16) & 0xffff;
  return std::uint16_t(ac & 0xffff);
}
