// Names to and from text.
#include <atomic>
#include <cstdio>

#include <dns/name.h>
#include <dns/result.h>

#include "nameimpl.h"

using namespace dns_nameimpl;

namespace {

// Converts names between wire form and text. Parsing builds the wire form in a local array and
// moves the source on only after the result is stored, so a failure leaves the input unread.
// Printing writes behind the used part of the target and claims the space only once all the text
// fits. The process-wide filter held here may then rework what dns_name_totext2 wrote, which also
// affects dns_name_totext and dns_name_format but not file name text.
std::atomic<dns_name_totextfilter_t> totext_filter{nullptr};

// These are printable but get a backslash, because bare they would read as a label separator or as
// zone file syntax.
bool special(unsigned char c) {
  switch (c) {
    case '"': case '(': case ')': case '.': case ';':
    case '\\': case '@': case '$':
      return true;
    default:
      return false;
  }
}

bool isdigit_(char c) { return c >= '0' && c <= '9'; }

}  // namespace

kel_result_t dns_name_fromtext(dns_name_t *name, kel_buffer_t *source,
                               const dns_name_t *origin, unsigned int options,
                               kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && KEL_BUFFER_VALID(source));
  REQUIRE(origin == nullptr || DNS_NAME_VALID(origin));
  REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
  REQUIRE(target != nullptr || name->buffer != nullptr);
  bool downcase = (options & DNS_NAME_DOWNCASE) != 0;

  const char *tp = reinterpret_cast<const char *>(kel_buffer_current(source));
  unsigned int tlen = kel_buffer_remaininglength(source);
  // All the remaining input is taken as one name, spaces included, so the caller has to cut the
  // buffer to the name beforehand.
  if (tlen == 0) return KEL_R_UNEXPECTEDEND;

  unsigned char wire[DNS_NAME_MAXWIRE];
  unsigned int nused = 0, labels = 0;
  bool absolute = false;

  if (tlen == 1 && tp[0] == '.') {
    wire[nused++] = 0;
    labels = 1;
    absolute = true;
  } else {
    unsigned int label_start = 0, count = 0;
    bool in_label = false;
    unsigned int i = 0;
    while (i < tlen) {
      char c = tp[i++];
      if (c == '.') {
        // Catches a leading dot and two dots in a row; the lone dot of the root was handled above.
        if (!in_label) return DNS_R_EMPTYLABEL;
        // A label's length is known only at its end, so its octet was reserved at label_start. For
        // ab.cd, octet 0 gets 2 here and the next label starts at octet 3.
        wire[label_start] = static_cast<unsigned char>(count);
        labels++;
        in_label = false;
        if (i == tlen) {
          if (nused + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
          wire[nused++] = 0;
          labels++;
          absolute = true;
        }
        continue;
      }
      unsigned int value;
      // An escaped character does not end a label: \. and \046 both put a dot (code 46) inside it.
      if (c == '\\') {
        if (i == tlen) return DNS_R_BADESCAPE;
        if (isdigit_(tp[i])) {
          // A digit after the backslash commits to three of them, so \25 at the end of the text is
          // an error.
          if (tlen - i < 3 || !isdigit_(tp[i + 1]) || !isdigit_(tp[i + 2]))
            return DNS_R_BADESCAPE;
          value = unsigned(tp[i] - '0') * 100 + unsigned(tp[i + 1] - '0') * 10 +
                  unsigned(tp[i + 2] - '0');
          if (value > 255) return DNS_R_BADESCAPE;
          i += 3;
        } else {
          value = static_cast<unsigned char>(tp[i++]);
        }
      } else {
        value = static_cast<unsigned char>(c);
      }
      if (!in_label) {
        if (nused + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
        label_start = nused++;
        count = 0;
        in_label = true;
      }
      // Tested before storing, so a label of exactly DNS_NAME_LABELLEN octets passes and one more
      // character fails.
      if (count == DNS_NAME_LABELLEN) return DNS_R_LABELTOOLONG;
      if (nused + 1 > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      wire[nused++] = downcase ? lower[value] : static_cast<unsigned char>(value);
      count++;
    }
    if (in_label) {
      wire[label_start] = static_cast<unsigned char>(count);
      labels++;
    }
    // Only text without a final dot is completed. The origin is read before result_buffer clears
    // anything, so it may lie in the buffer being written.
    if (!absolute && origin != nullptr && origin->labels > 0) {
      if (nused + origin->length > DNS_NAME_MAXWIRE) return DNS_R_NAMETOOLONG;
      for (unsigned int k = 0; k < origin->length; k++)
        wire[nused++] = downcase ? lower[origin->ndata[k]] : origin->ndata[k];
      labels += origin->labels;
      absolute = dns_name_isabsolute(origin);
    }
  }
  // An absolute name ends in the root label, which counts toward the limit;
  // a relative one might still be completed later, so the limit holds for
  // the parts as they are.
  kel_buffer_t *b = result_buffer(name, target);
  kel_result_t result = emit(name, b, wire, nused, labels, absolute);
  if (result == KEL_R_SUCCESS) kel_buffer_forward(source, tlen);
  return result;
}

kel_result_t dns_name_totext2(const dns_name_t *name, unsigned int options,
                              kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && KEL_BUFFER_VALID(target));
  bool omit_final_dot = (options & DNS_NAME_OMITFINALDOT) != 0;
  bool absolute = dns_name_isabsolute(name);
  unsigned int start = kel_buffer_usedlength(target);
  unsigned char *out = kel_buffer_used(target);
  unsigned int avail = kel_buffer_availablelength(target);
  unsigned int n = 0;

#define PUT(ch)                        \
  do {                                 \
    if (n >= avail) return KEL_R_NOSPACE; \
    out[n++] = static_cast<unsigned char>(ch); \
  } while (0)

  if (name->labels == 0) {
    PUT('@');
  } else if (absolute && name->labels == 1) {
    // The root keeps its dot even under DNS_NAME_OMITFINALDOT, as the text would otherwise be
    // empty.
    PUT('.');
  } else {
    const unsigned char *p = name->ndata;
    const unsigned char *end = p + name->length;
    bool first = true;
    while (p < end) {
      unsigned int count = *p++;
      if (count == 0) break;
      if (!first) PUT('.');
      first = false;
      for (unsigned int k = 0; k < count; k++) {
        unsigned char c = *p++;
        if (special(c)) {
          PUT('\\');
          PUT(c);
        } else if (c > 0x20 && c < 0x7f) {
          PUT(c);
        } else {
          // Three digits are written even for small values, which is the form dns_name_fromtext
          // expects: octet 9 gives \009 and a space \032.
          PUT('\\');
          PUT('0' + c / 100);
          PUT('0' + (c / 10) % 10);
          PUT('0' + c % 10);
        }
      }
    }
    if (absolute && !omit_final_dot) PUT('.');
  }
#undef PUT
  kel_buffer_add(target, n);
  // The acquire pairs with the release in dns_name_settotextfilter, so a thread that sees a filter
  // also sees what was written before it was installed.
  if (dns_name_totextfilter_t filter = totext_filter.load(std::memory_order_acquire)) {
    kel_result_t result = filter(target, start, absolute);
    if (result != KEL_R_SUCCESS) {
      // Removes this text along with whatever the filter appended, bringing the target back to its
      // length on entry.
      kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
      return result;
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t dns_name_totext(const dns_name_t *name, bool omit_final_dot,
                             kel_buffer_t *target) {
  return dns_name_totext2(name, omit_final_dot ? unsigned(DNS_NAME_OMITFINALDOT) : 0u, target);
}

kel_result_t dns_name_tofilenametext(const dns_name_t *name, bool omit_final_dot,
                                     kel_buffer_t *target) {
  REQUIRE(DNS_NAME_VALID(name) && KEL_BUFFER_VALID(target));
  static const char hex[] = "0123456789abcdef";
  bool absolute = dns_name_isabsolute(name);
  unsigned char *out = kel_buffer_used(target);
  unsigned int avail = kel_buffer_availablelength(target);
  unsigned int n = 0;

#define PUT(ch)                        \
  do {                                 \
    if (n >= avail) return KEL_R_NOSPACE; \
    out[n++] = static_cast<unsigned char>(ch); \
  } while (0)

  if (name->labels == 0) {
    PUT('@');
  } else if (absolute && name->labels == 1) {
    PUT('.');
  } else {
    const unsigned char *p = name->ndata;
    const unsigned char *end = p + name->length;
    bool first = true;
    while (p < end) {
      unsigned int count = *p++;
      if (count == 0) break;
      if (!first) PUT('.');
      first = false;
      for (unsigned int k = 0; k < count; k++) {
        // Folding makes names that differ only in case give the same file name.
        unsigned char c = lower[*p++];
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
          PUT(c);
        } else {
          // A dot inside a label becomes %2e and so stays distinct from a separator; a slash,
          // 0x2f, becomes %2f, and the percent sign itself is escaped too.
          PUT('%');
          PUT(hex[c >> 4]);
          PUT(hex[c & 15]);
        }
      }
    }
    if (absolute && !omit_final_dot) PUT('.');
  }
#undef PUT
  kel_buffer_add(target, n);
  return KEL_R_SUCCESS;
}

void dns_name_format(const dns_name_t *name, char *cp, unsigned int size) {
  REQUIRE(cp != nullptr || size == 0);
  if (size == 0) return;
  // Room for the longest text and whatever the filter makes of it.
  char tmp[2 * DNS_NAME_FORMATSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, tmp, sizeof(tmp) - 1);
  if (!DNS_NAME_VALID(name) || dns_name_totext(name, true, &b) != KEL_R_SUCCESS) {
    std::snprintf(cp, size, "<unknown>");
    return;
  }
  unsigned int n = kel_buffer_usedlength(&b);
  // One octet is kept for the terminator: 11 characters with size 8 are cut to 7 and the NUL.
  if (n > size - 1) n = size - 1;
  std::memcpy(cp, tmp, n);
  cp[n] = '\0';
}

kel_result_t dns_name_settotextfilter(dns_name_totextfilter_t proc) {
  // Storing null turns filtering off, since dns_name_totext2 tests the pointer before calling it.
  totext_filter.store(proc, std::memory_order_release);
  return KEL_R_SUCCESS;
}
