// Name storage, properties, comparison and hashing.
#include <dns/name.h>

#include <mutex>

#include <openssl/rand.h>

#include <kel/error.h>
#include <kel/shortcopy.h>
#include <dns/result.h>

#include "nameimpl.h"

using namespace dns_nameimpl;

namespace {

// Holds the core operations on names kept in wire form, a run of length-prefixed labels: checking,
// slicing, comparing, hashing, joining and copying. Slices, clones and regions share the source's
// storage and must not outlive it. When a result goes to a buffer, its octets are first assembled
// in a local array and passed to emit(). That order matters, because choosing the name's own
// buffer clears it, and an input may live there.
unsigned char root_data[] = {0};
unsigned char root_offsets[] = {0};
dns_name_t root = DNS_NAME_INITABSOLUTE(root_data, root_offsets);

// One label of one character with no root label behind it, so this name is relative.
unsigned char wild_data[] = {1, '*'};
unsigned char wild_offsets[] = {0};
dns_name_t wild = DNS_NAME_INITNONABSOLUTE(wild_data, wild_offsets);

// Per-process hash key, so outside data cannot aim at one bucket.
std::uint32_t hash_key() {
  // A local static is initialized once even when threads race here. The key differs from run to
  // run, so hashes must not be stored or compared between processes.
  static const std::uint32_t key = [] {
    std::uint32_t k = 0;
    RUNTIME_CHECK(RAND_bytes(reinterpret_cast<unsigned char *>(&k), sizeof(k)) == 1);
    return k;
  }();
  return key;
}

// Works through the whole wire form, length octets included; folding leaves those alone because
// they are below 'A'.
unsigned int hash_bytes(const unsigned char *p, unsigned int n, bool case_sensitive) {
  std::uint32_t h = 2166136261u ^ hash_key();
  if (case_sensitive) {
    for (unsigned int i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  } else {
    for (unsigned int i = 0; i < n; i++) h = (h ^ lower[p[i]]) * 16777619u;
  }
  // These shifts and multiplies carry differences in the high bits down to the low ones, for
  // tables that index by the low bits.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

bool is_letter_digit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

const dns_name_t *dns_rootname = &root;
const dns_name_t *dns_wildcardname = &wild;

// Copies only when everything fits, so on KEL_R_NOSPACE neither the target nor the name is changed
// here. With a null name the octets are written and nothing else is set.
kel_result_t dns_nameimpl::emit(dns_name_t *name, kel_buffer_t *target,
                                const unsigned char *wire, unsigned int length,
                                unsigned int labels, bool absolute) {
  if (kel_buffer_availablelength(target) < length) return KEL_R_NOSPACE;
  unsigned char *dst = kel_buffer_used(target);
  kel_copyshort(dst, wire, length);
  kel_buffer_add(target, length);
  if (name != nullptr) set_name(name, dst, length, labels, absolute);
  return KEL_R_SUCCESS;
}

// Empties the name for reuse but leaves its offset table and buffer attached. A name that owns
// heap memory is refused, because clearing ndata would lose the pointer dns_name_free needs.
void dns_name_reset(dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  REQUIRE((name->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0);
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  if (name->buffer != nullptr) kel_buffer_clear(name->buffer);
}

void dns_name_invalidate(dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  // Without its magic the name fails the REQUIRE of later calls until it is initialized again. No
  // memory is released here.
  name->magic = 0;
  name->ndata = nullptr;
  name->length = 0;
  name->labels = 0;
  name->attributes = 0;
  name->offsets = nullptr;
  name->buffer = nullptr;
  name->link.prev = name->link.next = nullptr;
}

bool dns_name_isvalid(const dns_name_t *name) {
  if (!DNS_NAME_VALID(name)) return false;
  if (name->length > DNS_NAME_MAXWIRE || name->labels > DNS_NAME_MAXLABELS) return false;
  unsigned int off = 0, labels = 0;
  while (off < name->length) {
    unsigned int n = name->ndata[off];
    if (n > DNS_NAME_LABELLEN) return false;
    if (name->offsets != nullptr && name->offsets[labels] != off) return false;
    labels++;
    off += n + 1;
    if (n == 0) break;
  }
  // A label that claims to run past the end leaves off above length, and a root label before the
  // end leaves it below, so this one test rejects both.
  return off == name->length && labels == name->labels;
}

void dns_name_setbuffer(dns_name_t *name, kel_buffer_t *buffer) {
  REQUIRE(DNS_NAME_VALID(name));
  // A buffer can be attached only where there is none, so swapping one for another takes a call
  // with null in between.
  REQUIRE((buffer != nullptr && name->buffer == nullptr) || buffer == nullptr);
  name->buffer = buffer;
}

bool dns_name_hasbuffer(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->buffer != nullptr;
}

bool dns_name_isabsolute(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
}

bool dns_name_iswildcard(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  // The length test comes first because an empty name may have a null ndata and the root name has
  // only one octet.
  return name->length >= 2 && name->ndata[0] == 1 && name->ndata[1] == '*';
}

bool dns_name_internalwildcard(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  if (name->labels < 2) return false;
  // Starts at the second label, since a leading * does not count: a.*.b is found and *.a.b is not.
  unsigned int off = 1u + name->ndata[0];
  for (unsigned int i = 1; i < name->labels; i++) {
    unsigned int n = name->ndata[off];
    if (n == 1 && name->ndata[off + 1] == '*') return true;
    off += n + 1;
  }
  return false;
}

unsigned int dns_name_countlabels(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  return name->labels;
}

void dns_name_getlabel(const dns_name_t *name, unsigned int n, kel_region_t *label) {
  REQUIRE(DNS_NAME_VALID(name) && label != nullptr && n < name->labels);
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = offsets_of(name, local);
  label->base = name->ndata + off[n];
  // The region takes in the length octet and points into the name's own data.
  label->length = 1u + name->ndata[off[n]];
}

void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first,
                               unsigned int n, dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target));
  REQUIRE(first <= source->labels && n <= source->labels - first);
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off = offsets_of(source, local);
  // The offset table has no entry for the end of the name, so a position equal to labels means
  // source->length. For ab.cd.ef. the offsets are 0, 3, 6 and 9 and the length is 10: first 1 with
  // n 2 gives octets 3 to 8, and first 1 with n 3 runs from 3 to the end.
  unsigned int start = first < source->labels ? off[first] : source->length;
  unsigned int end = first + n < source->labels ? off[first + n] : source->length;
  // Only a sequence that reaches the last label of an absolute name includes the root label; an
  // empty one is relative.
  bool absolute = n > 0 && first + n == source->labels && dns_name_isabsolute(source);
  // The slice borrows the source's storage, so it must not be marked as an owner that
  // dns_name_free would release.
  target->attributes &= ~(DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
  set_name(target, source->ndata + start, end - start, n, absolute);
}

void dns_name_clone(const dns_name_t *source, dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target) && source != target);
  target->ndata = source->ndata;
  target->length = source->length;
  target->labels = source->labels;
  // Ownership and the read-only mark stay with the source; the clone merely borrows the octets.
  target->attributes = source->attributes &
                       ~(DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
  // The target's table is storage of its own, so its entries are filled in rather than the pointer
  // shared.
  if (target->offsets != nullptr && source->labels > 0) {
    if (source->offsets != nullptr)
      std::memcpy(target->offsets, source->offsets, source->labels);
    else
      fill_offsets(source->ndata, source->labels, target->offsets);
  }
}

void dns_name_fromregion(dns_name_t *name, const kel_region_t *r) {
  REQUIRE(DNS_NAME_VALID(name) && r != nullptr);
  REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
  // Take labels up to the root label or the end of the region; a damaged
  // label stops the name short rather than overrunning.
  unsigned int len = r->length < DNS_NAME_MAXWIRE ? r->length : DNS_NAME_MAXWIRE;
  unsigned int off = 0, labels = 0;
  bool absolute = false;
  while (off < len) {
    unsigned int n = r->base[off];
    // A label may end exactly at len but not beyond. Compression pointers, whose first octet is
    // 192 or more, stop the walk here too, so names in the region have to be uncompressed.
    if (n > DNS_NAME_LABELLEN || off + 1 + n > len) break;
    labels++;
    off += n + 1;
    if (n == 0) {
      absolute = true;
      break;
    }
  }
  if (name->buffer != nullptr) {
    // The region may lie in the name's own buffer, which result_buffer clears, so the octets are
    // set aside first.
    unsigned char wire[DNS_NAME_MAXWIRE];
    std::memcpy(wire, r->base, off);
    kel_buffer_t *b = result_buffer(name, nullptr);
    // The buffer may be too small; take what fits as whole labels is not
    // meaningful, so a short buffer is a caller's bug.
    RUNTIME_CHECK(emit(name, b, wire, off, labels, absolute) == KEL_R_SUCCESS);
  } else {
    // Without a buffer the name borrows the region's memory, which has to stay in place while the
    // name is in use.
    set_name(name, r->base, off, labels, absolute);
  }
}

void dns_name_toregion(const dns_name_t *name, kel_region_t *r) {
  REQUIRE(DNS_NAME_VALID(name) && r != nullptr);
  r->base = name->ndata;
  r->length = name->length;
}

kel_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest, kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(dest));
  REQUIRE((dest->attributes & DNS_NAMEATTR_READONLY) == 0);
  unsigned char wire[DNS_NAME_MAXWIRE];
  // An empty name has no data pointer at all.
  if (source->length > 0) kel_copyshort(wire, source->ndata, source->length);
  kel_buffer_t *b = result_buffer(dest, target);
  return emit(dest, b, wire, source->length, source->labels, dns_name_isabsolute(source));
}

void dns_name_destroy() {}

// Accepts labels of letters, digits and inner hyphens. With wildcard set, a first label of exactly
// * passes as well. The empty name and the root have no label that could fail, so they return
// true.
bool dns_name_ishostname(const dns_name_t *name, bool wildcard) {
  REQUIRE(DNS_NAME_VALID(name));
  const unsigned char *p = name->ndata;
  const unsigned char *end = p + name->length;
  bool first = true;
  while (p < end) {
    unsigned int n = *p++;
    if (n == 0) break;
    if (first && wildcard && n == 1 && *p == '*') {
      p++;
      first = false;
      continue;
    }
    for (unsigned int i = 0; i < n; i++) {
      unsigned char c = p[i];
      if (c == '-') {
        if (i == 0 || i == n - 1) return false;
      } else if (!is_letter_digit(c)) {
        return false;
      }
    }
    p += n;
    first = false;
  }
  return true;
}

// The first label may hold any visible ASCII character, 0x21 to 0x7e, while the labels after it
// must pass as a plain host name. So a+b.cd. is accepted and cd.a+b. is not.
bool dns_name_ismailbox(const dns_name_t *name) {
  REQUIRE(DNS_NAME_VALID(name));
  if (name->length == 0 || name->ndata[0] == 0) return true;
  unsigned int n = name->ndata[0];
  for (unsigned int i = 1; i <= n; i++) {
    unsigned char c = name->ndata[i];
    if (c < 0x21 || c > 0x7e) return false;
  }
  dns_name_t rest;
  dns_name_init(&rest, nullptr);
  dns_name_getlabelsequence(name, 1, name->labels - 1, &rest);
  return dns_name_ishostname(&rest, false);
}

// Names that dns_name_equal accepts hash alike when case_sensitive is false, so tables that ignore
// case have to pass false.
unsigned int dns_name_hash(const dns_name_t *name, bool case_sensitive) {
  REQUIRE(DNS_NAME_VALID(name));
  return hash_bytes(name->ndata, name->length, case_sensitive);
}

unsigned int dns_name_fullhash(const dns_name_t *name, bool case_sensitive) {
  REQUIRE(DNS_NAME_VALID(name));
  return hash_bytes(name->ndata, name->length, case_sensitive);
}

// Compares label by label from the root end, so a name sorts next to its relatives. nlabels counts
// the trailing labels in common, root included, and only the sign of order matters. For ab.cd.
// against xy.cd. the root and cd match, then 'a' - 'x' gives -23: two common labels and
// dns_namereln_commonancestor.
dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2,
                                    int *orderp, unsigned int *nlabelsp) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  REQUIRE(orderp != nullptr && nlabelsp != nullptr);
  // The walk pairs labels from the end, which makes no sense if just one of the names ends at the
  // root.
  REQUIRE(dns_name_isabsolute(name1) == dns_name_isabsolute(name2));

  unsigned char local1[DNS_NAME_MAXLABELS], local2[DNS_NAME_MAXLABELS];
  const unsigned char *off1 = offsets_of(name1, local1);
  const unsigned char *off2 = offsets_of(name2, local2);
  unsigned int l1 = name1->labels, l2 = name2->labels;
  int ldiff = int(l1) - int(l2);
  unsigned int l = l1 < l2 ? l1 : l2;
  unsigned int nlabels = 0;
  int order = 0;

  while (l-- > 0) {
    const unsigned char *a = name1->ndata + off1[--l1];
    const unsigned char *b = name2->ndata + off2[--l2];
    unsigned int c1 = *a++, c2 = *b++;
    unsigned int count = c1 < c2 ? c1 : c2;
    for (unsigned int i = 0; i < count; i++) {
      int d = int(lower[a[i]]) - int(lower[b[i]]);
      if (d != 0) {
        order = d;
        goto done;
      }
    }
    // All octets of the shorter label matched, so it sorts first: ab comes before abc.
    if (c1 != c2) {
      order = int(c1) - int(c2);
      goto done;
    }
    nlabels++;
  }
  *orderp = ldiff;
  *nlabelsp = nlabels;
  // The shorter name matched in full, so the label counts decide. Fewer labels in name1 means it
  // contains name2, and order is the difference.
  if (ldiff < 0) return dns_namereln_contains;
  if (ldiff > 0) return dns_namereln_subdomain;
  return dns_namereln_equal;

done:
  *orderp = order;
  *nlabelsp = nlabels;
  return nlabels > 0 ? dns_namereln_commonancestor : dns_namereln_none;
}

int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2) {
  int order;
  unsigned int nlabels;
  (void)dns_name_fullcompare(name1, name2, &order, &nlabels);
  return order;
}

bool dns_name_equal(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  // Equal lengths are also what lets equal_fold read the same number of octets on both sides.
  if (name1->length != name2->length || name1->labels != name2->labels) return false;
  if (((name1->attributes ^ name2->attributes) & DNS_NAMEATTR_ABSOLUTE) != 0) return false;
  // Length octets are at most 63, below 'A', so lower-casing them is
  // harmless and the whole wire form compares in one pass.
  return equal_fold(name1->ndata, name2->ndata, name1->length);
}

bool dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  if (name1->length != name2->length || name1->labels != name2->labels) return false;
  if (((name1->attributes ^ name2->attributes) & DNS_NAMEATTR_ABSOLUTE) != 0) return false;
  return std::memcmp(name1->ndata, name2->ndata, name1->length) == 0;
}

// Orders by wire octets from the front, length octets included, so the result can differ from
// dns_name_compare. z. starts with length 1 and aa. with 2, so z. comes first here, while
// dns_name_compare puts aa. first.
int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  unsigned int n = name1->length < name2->length ? name1->length : name2->length;
  for (unsigned int i = 0; i < n; i++) {
    int d = int(lower[name1->ndata[i]]) - int(lower[name2->ndata[i]]);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  if (name1->length == name2->length) return 0;
  return name1->length < name2->length ? -1 : 1;
}

bool dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2) {
  REQUIRE(DNS_NAME_VALID(name1) && DNS_NAME_VALID(name2));
  if (((name1->attributes ^ name2->attributes) & DNS_NAMEATTR_ABSOLUTE) != 0) return false;
  // name2's wire form ends name1's, starting where one of name1's labels
  // does: no label-by-label walk needed.
  unsigned int l1 = name1->labels, l2 = name2->labels;
  // The empty name is a suffix of each relative name. Returning here also keeps l1 - l2 below from
  // pointing past the last table entry.
  if (l2 == 0) return true;
  if (l2 > l1 || name2->length > name1->length) return false;
  unsigned int start = name1->length - name2->length;
  unsigned char local[DNS_NAME_MAXLABELS];
  const unsigned char *off1 = offsets_of(name1, local);
  // An octet inside a label can look like a length octet, so equal tails alone prove nothing. For
  // ab.cd. under cd., start is 7 - 4 = 3, and the offset of label 3 - 2 = 1 is 3 as well.
  if (off1[l1 - l2] != start) return false;
  return equal_fold(name1->ndata + start, name2->ndata, name2->length);
}

bool dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname) {
  REQUIRE(DNS_NAME_VALID(name) && DNS_NAME_VALID(wname));
  REQUIRE(dns_name_iswildcard(wname));
  // dns_name_fullcompare insists that both names are absolute or both relative, so a mismatch is
  // answered here.
  if (dns_name_isabsolute(name) != dns_name_isabsolute(wname)) return false;
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  dns_name_getlabelsequence(wname, 1, wname->labels - 1, &suffix);
  int order;
  unsigned int nlabels;
  // The name must lie strictly below the suffix, at whatever depth. For *.cd., both ab.cd. and
  // x.ab.cd. match, but cd. itself compares equal and does not.
  return dns_name_fullcompare(name, &suffix, &order, &nlabels) == dns_namereln_subdomain;
}

kel_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                  dns_name_t *name, kel_buffer_t *target) {
  // A null part and an empty part are treated alike: they add nothing.
  bool copy_prefix = prefix != nullptr && prefix->labels > 0;
  bool copy_suffix = suffix != nullptr && suffix->labels > 0;
  REQUIRE(prefix == nullptr || DNS_NAME_VALID(prefix));
  REQUIRE(suffix == nullptr || DNS_NAME_VALID(suffix));
  REQUIRE(name == nullptr || DNS_NAME_VALID(name));
  REQUIRE(name != nullptr || target != nullptr);
  // A root label in the middle would end the name early, so an absolute prefix is accepted only
  // when nothing follows it.
  REQUIRE(!(copy_prefix && copy_suffix && dns_name_isabsolute(prefix)));

  unsigned int plen = copy_prefix ? prefix->length : 0;
  unsigned int slen = copy_suffix ? suffix->length : 0;
  // Has to come before the copies, since wire holds just DNS_NAME_MAXWIRE octets.
  if (plen + slen > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
  unsigned char wire[DNS_NAME_MAXWIRE];
  if (plen > 0) std::memcpy(wire, prefix->ndata, plen);
  if (slen > 0) std::memcpy(wire + plen, suffix->ndata, slen);
  unsigned int labels = (copy_prefix ? prefix->labels : 0) + (copy_suffix ? suffix->labels : 0);
  bool absolute = copy_suffix ? dns_name_isabsolute(suffix)
                              : (copy_prefix && dns_name_isabsolute(prefix));
  kel_buffer_t *b = result_buffer(name, target);
  return emit(name, b, wire, plen + slen, labels, absolute);
}

void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix) {
  REQUIRE(DNS_NAME_VALID(name) && suffixlabels <= name->labels);
  // The split is counted from the right: ab.cd.ef. has 4 labels, so suffixlabels 2 gives the
  // prefix ab.cd and the suffix ef. with its root label.
  unsigned int plabels = name->labels - suffixlabels;
  if (prefix != nullptr) dns_name_getlabelsequence(name, 0, plabels, prefix);
  if (suffix != nullptr) dns_name_getlabelsequence(name, plabels, suffixlabels, suffix);
}

kel_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name,
                               kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(name));
  // Changing case moves no label, so in place only the octets are rewritten and the offsets stay
  // right.
  if (source == name && target == nullptr) {
    REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
    for (unsigned int i = 0; i < name->length; i++) name->ndata[i] = lower[name->ndata[i]];
    return KEL_R_SUCCESS;
  }
  unsigned char wire[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < source->length; i++) wire[i] = lower[source->ndata[i]];
  unsigned int length = source->length, labels = source->labels;
  bool absolute = dns_name_isabsolute(source);
  kel_buffer_t *b = result_buffer(name, target);
  return emit(name, b, wire, length, labels, absolute);
}

kel_result_t dns_name_digest(const dns_name_t *name, dns_digestfunc_t digest, void *arg) {
  REQUIRE(DNS_NAME_VALID(name) && digest != nullptr);
  // Folding first gives names that differ only in case the same digest. The copy is on the stack,
  // so the callback must be done with it when it returns.
  unsigned char wire[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < name->length; i++) wire[i] = lower[name->ndata[i]];
  kel_region_t r{wire, name->length};
  return digest(arg, &r);
}
