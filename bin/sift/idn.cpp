// IDN layer of the lookup tools (see idn.h).
#include "idn.h"

#include <iconv.h>
#include <idn2.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

namespace {

// Converts domain names between the user's charset and the ASCII form used in DNS, label by label,
// with libidn2 and iconv. The action bits choose the steps. Encoding goes from local charset to
// UTF-8, unifies the dots, converts the labels and joins them again; decoding runs the other way
// and accepts a label only if it encodes back to itself. Both write to the caller's buffer only at
// the end, so an error leaves it untouched.
bool codeset_is_utf8() {
  const char *cs = nl_langinfo(CODESET);
  return cs == nullptr || strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0;
}

bool is_ascii(const std::string &s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Local charset <-> UTF-8.
idn_result_t convert(const std::string &in, std::string *out, bool to_utf8) {
  // ASCII text is passed through in any locale, which spares iconv for ordinary host names.
  if (codeset_is_utf8() || is_ascii(in)) {
    *out = in;
    return idn_success;
  }
  const char *cs = nl_langinfo(CODESET);
  iconv_t cd = to_utf8 ? iconv_open("UTF-8", cs) : iconv_open(cs, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return idn_failure;
  std::vector<char> src(in.begin(), in.end());
  // Four output bytes per input byte plus 16, so 10 bytes get room for 56. If that were too
  // little, iconv would fail and the name would be refused, not cut short.
  std::vector<char> dst(in.size() * 4 + 16);
  char *ip = src.data();
  size_t il = src.size();
  char *op = dst.data();
  size_t ol = dst.size();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return idn_invalid_encoding;
  out->assign(dst.data(), static_cast<size_t>(op - dst.data()));
  return idn_success;
}

// The ideographic and full-width full stops become ".".
std::string map_delimiters(const std::string &in) {
  // Each entry must be three bytes long, because the loop compares and skips exactly three.
  static const char *const stops[] = {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"};
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    bool hit = false;
    for (const char *s : stops) {
      if (in.compare(i, 3, s) == 0) {
        out.push_back('.');
        i += 3;
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(in[i++]);
  }
  return out;
}

// Splits on unescaped dots; each label keeps its escapes.
std::vector<std::string> labels_of(const std::string &name, bool *trailing_dot) {
  std::vector<std::string> labels;
  std::string cur;
  *trailing_dot = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A backslash and the character after it stay together, so an escaped dot does not split:
    // a\.b.c gives the labels a\.b and c.
    if (c == '\\' && i + 1 < name.size()) {
      cur.push_back(c);
      cur.push_back(name[++i]);
      continue;
    }
    if (c == '.') {
      labels.push_back(cur);
      cur.clear();
      if (i + 1 == name.size()) *trailing_dot = true;
      continue;
    }
    cur.push_back(c);
  }
  // A trailing dot adds no empty label. The root "." becomes one empty label with the flag set,
  // and join() turns that back into ".".
  if (!cur.empty() || labels.empty()) labels.push_back(cur);
  return labels;
}

std::string join(const std::vector<std::string> &labels, bool trailing_dot) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out.push_back('.');
    out += labels[i];
  }
  if (trailing_dot) out.push_back('.');
  return out;
}

idn_result_t put(const std::string &s, char *to, std::size_t tolen) {
  // The terminating NUL needs room too: a 63-byte name wants tolen of at least 64. Nothing is
  // written on overflow.
  if (s.size() + 1 > tolen) return idn_buffer_overflow;
  std::memcpy(to, s.c_str(), s.size() + 1);
  return idn_success;
}

}  // namespace

idn_result_t idn_nameinit(int) { return idn_success; }

idn_result_t idn_encodename(int actions, const char *from, char *to, std::size_t tolen) {
  std::string s = from;
  if ((actions & IDN_LOCALCONV) != 0) {
    std::string u;
    idn_result_t r = convert(s, &u, true);
    if (r != idn_success) return r;
    s = u;
  }
  // Has to come before the split, since labels_of() knows only the ASCII dot.
  if ((actions & IDN_DELIMMAP) != 0) s = map_delimiters(s);
  if ((actions & IDN_IDNCONV) != 0 && !is_ascii(s)) {
    bool dot = false;
    std::vector<std::string> labels = labels_of(s, &dot);
    for (std::string &label : labels) {
      // An ASCII label next to a converted one keeps its case and escapes and skips the checks
      // below.
      if (is_ascii(label)) continue;
      char *out = nullptr;
      int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
      if (rc != IDN2_OK) {
        // Some code points are valid only under the transitional mapping.
        rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
      }
      if (rc != IDN2_OK) return rc == IDN2_MALLOC ? idn_nomemory : idn_invalid_name;
      label = out;
      idn2_free(out);
      // Catches characters that libidn2 let through but a host name may not hold, such as an
      // underscore.
      if ((actions & IDN_ASCCHECK) != 0) {
        for (unsigned char c : label)
          if (!(std::isalnum(c) || c == '-')) return idn_prohibited;
      }
      // DNS allows at most 63 bytes per label, and the limit applies to the encoded form.
      if ((actions & IDN_LENCHECK) != 0 && label.size() > 63) return idn_invalid_length;
    }
    s = join(labels, dot);
  }
  return put(s, to, tolen);
}

idn_result_t idn_decodename(int actions, const char *from, char *to, std::size_t tolen) {
  std::string s = from;
  bool dot = false;
  std::vector<std::string> labels = labels_of(s, &dot);
  bool changed = false;
  // DECODE_APP (0x4000 with the ASCII check) decodes and converts to the
  // local charset.
  const bool decode = (actions & (0x4000 | IDN_IDNCONV)) != 0;
  if (decode) {
    for (std::string &label : labels) {
      // The prefix is matched in any case, as DNS names are. Other labels are left alone.
      if (label.size() < 4 || strncasecmp(label.c_str(), "xn--", 4) != 0) continue;
      char *out = nullptr;
      if (idn2_to_unicode_8z8z(label.c_str(), &out, 0) != IDN2_OK) return idn_invalid_name;
      std::string unicode = out;
      idn2_free(out);
      // A name from a reply is shown decoded only when it is a valid IDN
      // that encodes back to the same label: punycode alone decodes to
      // anything, controls (U+009B is a terminal's CSI) and bidi
      // overrides included.
      char *back = nullptr;
      bool valid = idn2_to_ascii_8z(unicode.c_str(), &back, IDN2_NONTRANSITIONAL) == IDN2_OK &&
                   strcasecmp(back, label.c_str()) == 0;
      idn2_free(back);
      // One bad label rejects the whole name, so no mixture of decoded and doubtful labels is
      // returned.
      if (!valid) return idn_invalid_name;
      label = unicode;
      changed = true;
    }
  }
  // With nothing decoded, the input is copied as it came and no charset conversion can fail.
  if (!changed) return put(s, to, tolen);
  std::string u = join(labels, dot);
  if ((actions & (0x4000 | IDN_LOCALCONV)) != 0) {
    std::string l;
    idn_result_t r = convert(u, &l, false);
    if (r != idn_success) return r;
    u = l;
  }
  return put(u, to, tolen);
}

const char *idn_result_tostring(idn_result_t result) {
  switch (result) {
    case idn_success: return "success";
    case idn_notfound: return "not found";
    case idn_invalid_encoding: return "invalid encoding found";
    case idn_invalid_syntax: return "invalid syntax";
    case idn_invalid_name: return "invalid name";
    case idn_invalid_message: return "invalid message";
    case idn_invalid_action: return "invalid action";
    case idn_invalid_codepoint: return "invalid code point";
    case idn_invalid_length: return "invalid length";
    case idn_buffer_overflow: return "buffer overflow";
    case idn_noentry: return "no such entry";
    case idn_nomemory: return "out of memory";
    case idn_nofile: return "no such file";
    case idn_nomapping: return "no mapping to output character set";
    case idn_context_required: return "context information required";
    case idn_prohibited: return "prohibited character found";
    case idn_failure: return "general failure";
    default: return "unknown result code";
  }
}
