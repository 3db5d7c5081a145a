// SVCB and HTTPS (RFC 9460), one layout: a priority, a target name that is
// never compressed, and the service parameters, which are the one field
// kind of their own.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <kel/base64.h>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

enum : std::uint16_t {
  KEY_MANDATORY = 0,
  KEY_ALPN = 1,
  KEY_NODEFAULTALPN = 2,
  KEY_PORT = 3,
  KEY_IPV4HINT = 4,
  KEY_ECH = 5,
  KEY_IPV6HINT = 6,
  KEY_INVALID = 65535,
};

constexpr std::array<std::string_view, 7> key_names = {
    "mandatory", "alpn", "no-default-alpn", "port", "ipv4hint", "ech", "ipv6hint"};

// "alpn" or "key1" alike; leading zeros and the reserved 65535 are not keys.
kel_result_t key_fromtext(std::string_view s, std::uint16_t *key) {
  for (std::size_t i = 0; i < key_names.size(); i++)
    if (s == key_names[i]) {
      *key = std::uint16_t(i);
      return KEL_R_SUCCESS;
    }
  if (s.size() < 4 || s.substr(0, 3) != "key" || (s[3] == '0' && s.size() > 4))
    return DNS_R_SYNTAX;
  std::uint64_t n;
  if (parse_uint(s.substr(3), 65535, &n) != KEL_R_SUCCESS || n == KEY_INVALID)
    return DNS_R_SYNTAX;
  *key = std::uint16_t(n);
  return KEL_R_SUCCESS;
}

std::string key_totext(std::uint16_t key) {
  if (key < key_names.size()) return std::string(key_names[key]);
  return "key" + std::to_string(key);
}

// A value-list: items split at commas, where a backslash keeps the next
// character (an escaped comma or backslash) inside the item.
kel_result_t split_list(std::string_view s, std::vector<std::string> &items) {
  items.assign(1, std::string());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      if (++i == s.size()) return DNS_R_SYNTAX;
      items.back().push_back(s[i]);
    } else if (s[i] == ',') {
      items.emplace_back();
    } else {
      items.back().push_back(s[i]);
    }
  }
  for (const std::string &item : items)
    if (item.empty()) return DNS_R_SYNTAX;
  return KEL_R_SUCCESS;
}

void put16(std::string &w, unsigned int v) {
  w.push_back(char(v >> 8));
  w.push_back(char(v & 0xff));
}

// The wire value of one parameter from its text value (escapes decoded);
// has_value false when the key stood alone.
kel_result_t value_fromtext(std::uint16_t key, bool has_value, const std::string &v,
                            std::string &w) {
  std::vector<std::string> items;
  // no-default-alpn takes no value; a key of our own only may stand alone.
  const kel_result_t ok = KEL_R_SUCCESS, bad = DNS_R_SYNTAX;
  if (key == KEY_NODEFAULTALPN) return has_value ? bad : ok;
  if (!has_value) return key > KEY_IPV6HINT ? ok : bad;
  switch (key) {
    case KEY_MANDATORY: {
      RETERR(split_list(v, items));
      std::vector<std::uint16_t> keys;
      for (const std::string &item : items) {
        std::uint16_t k;
        RETERR(key_fromtext(item, &k));
        keys.push_back(k);
      }
      std::sort(keys.begin(), keys.end());
      for (std::uint16_t k : keys) put16(w, k);
      return KEL_R_SUCCESS;
    }
    case KEY_ALPN:
      RETERR(split_list(v, items));
      for (const std::string &item : items) {
        if (item.size() > 255) return DNS_R_TEXTTOOLONG;
        w.push_back(char(item.size()));
        w += item;
      }
      return KEL_R_SUCCESS;
    case KEY_PORT: {
      std::uint64_t n;
      RETERR(parse_uint(v, 65535, &n));
      put16(w, unsigned(n));
      return KEL_R_SUCCESS;
    }
    case KEY_IPV4HINT:
    case KEY_IPV6HINT: {
      // Addresses hold no escapes: the raw list is split at commas.
      const int family = key == KEY_IPV4HINT ? AF_INET : AF_INET6;
      std::size_t at = 0;
      for (;;) {
        std::size_t comma = v.find(',', at);
        std::string item = v.substr(at, comma == std::string::npos ? comma : comma - at);
        unsigned char a[16];
        if (inet_pton(family, item.c_str(), a) != 1)
          return family == AF_INET ? DNS_R_BADDOTTEDQUAD : DNS_R_BADAAAA;
        w.append(reinterpret_cast<const char *>(a), family == AF_INET ? 4 : 16);
        if (comma == std::string::npos) return KEL_R_SUCCESS;
        at = comma + 1;
      }
    }
    case KEY_ECH: {
      std::vector<unsigned char> buf(v.size());
      kel_buffer_t b;
      kel_buffer_init(&b, buf.data(), unsigned(buf.size()));
      if (!v.empty()) RETERR(decode_b64(v, &b));
      w.append(reinterpret_cast<const char *>(buf.data()), b.used);
      return KEL_R_SUCCESS;
    }
    default:
      w = v;
      return KEL_R_SUCCESS;
  }
}

struct param {
  std::uint16_t key;
  const unsigned char *value;
  std::uint16_t length;
};

// Walks the parameters of a wire form: each checked in its key's format,
// keys strictly increasing, every mandatory key present and
// no-default-alpn only with alpn.  The last two are rules for the zone's
// author, checked on the wire too: what is accepted must print as text
// that reads back.
kel_result_t params_check(const unsigned char *p, unsigned int len,
                          std::vector<param> *out = nullptr) {
  std::vector<param> params;
  unsigned int i = 0;
  while (i < len) {
    if (len - i < 4) return DNS_R_FORMERR;
    param pr{std::uint16_t((p[i] << 8) | p[i + 1]), p + i + 4,
             std::uint16_t((p[i + 2] << 8) | p[i + 3])};
    i += 4;
    if (len - i < pr.length) return DNS_R_FORMERR;
    i += pr.length;
    if (!params.empty() && pr.key <= params.back().key) return DNS_R_FORMERR;
    // 65535 is reserved as the invalid key: its text form does not read.
    if (pr.key == KEY_INVALID) return DNS_R_FORMERR;
    const unsigned char *v = pr.value;
    const unsigned int n = pr.length;
    bool ok = true;
    switch (pr.key) {
      case KEY_MANDATORY:
        ok = n >= 2 && n % 2 == 0;
        for (unsigned int k = 0; ok && k < n; k += 2) {
          unsigned int key = unsigned(v[k] << 8) | v[k + 1];
          ok = key != KEY_MANDATORY && (k == 0 || key > (unsigned(v[k - 2] << 8) | v[k - 1]));
        }
        break;
      case KEY_ALPN: {
        ok = n > 0;
        unsigned int k = 0;
        while (ok && k < n) {
          ok = v[k] > 0 && n - k - 1 >= v[k];
          k += 1u + v[k];
        }
        break;
      }
      case KEY_NODEFAULTALPN: ok = n == 0; break;
      case KEY_PORT: ok = n == 2; break;
      case KEY_IPV4HINT: ok = n >= 4 && n % 4 == 0; break;
      case KEY_IPV6HINT: ok = n >= 16 && n % 16 == 0; break;
      default: break;
    }
    if (!ok) return DNS_R_FORMERR;
    params.push_back(pr);
  }
  auto has = [&](unsigned int key) {
    return std::any_of(params.begin(), params.end(),
                       [key](const param &pr) { return pr.key == key; });
  };
  for (const param &pr : params)
    if (pr.key == KEY_MANDATORY)
      for (unsigned int k = 0; k < pr.length; k += 2)
        if (!has(unsigned(pr.value[k] << 8) | pr.value[k + 1])) return DNS_R_FORMERR;
  if (has(KEY_NODEFAULTALPN) && !has(KEY_ALPN)) return DNS_R_FORMERR;
  if (out != nullptr) *out = std::move(params);
  return KEL_R_SUCCESS;
}

// A value in quotes with every character the master-file lexer acts on
// escaped, blanks and parentheses included: a quote that does not begin
// a token quotes nothing for it, so the value must be one plain token.
std::string quoted(std::string_view raw) {
  std::string s = "\"";
  for (unsigned char c : raw) {
    if (c <= 0x20 || c >= 0x7f) {
      char b[5];
      std::snprintf(b, sizeof(b), "\\%03u", unsigned(c));
      s += b;
    } else {
      if (c == '"' || c == '\\' || c == ';' || c == '(' || c == ')') s.push_back('\\');
      s.push_back(char(c));
    }
  }
  return s + "\"";
}

kel_result_t value_totext(const param &pr, textout &out) {
  const unsigned char *v = pr.value;
  const unsigned int n = pr.length;
  char buf[INET6_ADDRSTRLEN];
  std::string s;
  switch (pr.key) {
    case KEY_MANDATORY:
      for (unsigned int k = 0; k < n; k += 2) {
        if (k > 0) s += ',';
        s += key_totext(std::uint16_t((v[k] << 8) | v[k + 1]));
      }
      return out.str(s);
    case KEY_ALPN: {
      // List escapes first (comma, backslash), then the string's own.
      std::string list;
      for (unsigned int k = 0; k < n; k += 1u + v[k]) {
        if (k > 0) list += ',';
        for (unsigned int j = 1; j <= v[k]; j++) {
          if (v[k + j] == ',' || v[k + j] == '\\') list += '\\';
          list += char(v[k + j]);
        }
      }
      return out.str(quoted(list));
    }
    case KEY_PORT: return out.num(unsigned(v[0] << 8) | v[1]);
    case KEY_IPV4HINT:
    case KEY_IPV6HINT: {
      const unsigned int size = pr.key == KEY_IPV4HINT ? 4 : 16;
      for (unsigned int k = 0; k < n; k += size) {
        if (k > 0) s += ',';
        inet_ntop(size == 4 ? AF_INET : AF_INET6, v + k, buf, sizeof(buf));
        s += buf;
      }
      return out.str(s);
    }
    case KEY_ECH: {
      if (n == 0) return out.str("\"\"");
      kel_region_t r{const_cast<unsigned char *>(v), n};
      return kel_base64_totext(&r, -1, nullptr, out.target);
    }
    default:
      return out.str(quoted(std::string_view(reinterpret_cast<const char *>(v), n)));
  }
}

// The token of a value that opened a quote runs on to the token closing
// it (the lexer splits a quoted value at its blanks: one blank is kept).
kel_result_t quoted_value(textin &in, std::string &v) {
  auto closed = [](const std::string &s) {
    if (s.size() < 2 || s.back() != '"') return false;
    std::size_t slashes = 0;
    for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; i--) slashes++;
    return slashes % 2 == 0;
  };
  while (!closed(v)) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) return KEL_R_UNBALANCEDQUOTES;
    v += ' ';
    v += in.text();
  }
  v = v.substr(1, v.size() - 2);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t svcparams_fromtext(textin &in) {
  std::vector<std::pair<std::uint16_t, std::string>> params;
  for (;;) {
    RETERR(in.get(kel_tokentype_string, true));
    if (in.at_eol()) {
      in.unget();
      break;
    }
    if (in.token.type != kel_tokentype_string) return DNS_R_SYNTAX;
    std::string_view t = in.text();
    std::size_t eq = t.find('=');
    std::uint16_t key;
    RETERR(key_fromtext(t.substr(0, eq), &key));
    std::string value, raw, wire;
    const bool has_value = eq != std::string_view::npos;
    if (has_value) {
      raw = std::string(t.substr(eq + 1));
      if (!raw.empty() && raw[0] == '"')
        RETERR(quoted_value(in, raw));
      else if (raw.empty())
        return DNS_R_SYNTAX;
      RETERR(unescape(raw, value, 65535));
    }
    RETERR(value_fromtext(key, has_value, value, wire));
    if (wire.size() > 65535) return DNS_R_TEXTTOOLONG;
    params.emplace_back(key, std::move(wire));
  }
  std::sort(params.begin(), params.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  const unsigned int start = in.target->used;
  for (std::size_t i = 0; i < params.size(); i++) {
    if (i > 0 && params[i].first == params[i - 1].first) return DNS_R_SYNTAX;
    RETERR(rdatai::put16(in.target, params[i].first));
    RETERR(rdatai::put16(in.target, unsigned(params[i].second.size())));
    RETERR(putmem(in.target, params[i].second.data(), params[i].second.size()));
  }
  const unsigned char *p = static_cast<const unsigned char *>(in.target->base) + start;
  kel_result_t result = params_check(p, in.target->used - start);
  return result == DNS_R_FORMERR ? kel_result_t(DNS_R_SYNTAX) : result;
}

kel_result_t svcparams_check(const unsigned char *p, unsigned int len) {
  return params_check(p, len);
}

kel_result_t svcparams_totext(const unsigned char *p, unsigned int len, textout &out) {
  std::vector<param> params;
  RETERR(params_check(p, len, &params));
  for (std::size_t i = 0; i < params.size(); i++) {
    if (i > 0) RETERR(out.sp());
    RETERR(out.str(key_totext(params[i].key)));
    const bool bare = params[i].length == 0 && params[i].key != KEY_ECH;
    if (bare) continue;
    RETERR(out.str("="));
    RETERR(value_totext(params[i], out));
  }
  return KEL_R_SUCCESS;
}

namespace {
constexpr field f_svcb[] = {{F::U16, 0, nullptr}, {F::NAME, 0, nullptr},
                            {F::SVCPARAMS, 0, nullptr}};
#define FIELDS(a) a, sizeof(a) / sizeof((a)[0])
}  // namespace

const desc d_svcb = {dns_rdatatype_svcb, 0, FIELDS(f_svcb), 0, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_https = {dns_rdatatype_https, 0, FIELDS(f_svcb), 0, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace rdatai
