// The configuration checks, as a table of rules.
//
// Each rule guards one assumption of the daemon's loader (noted beside
// it) and has one message.  Every rule runs over the whole configuration,
// logs each problem against the object where it was written and marks the
// check failed; warnings mark nothing.  The grammar already limits most
// words to their lists; what remains here is what a grammar cannot say.
#include <wren9/check.h>

#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/netaddr.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>

namespace {

using obj_t = const cfg_obj_t *;

struct checkctx {
  obj_t config;
  kel_log_t *lctx;
  kel_mem_t *mctx;
  bool failed = false;
  // Set when one zone statement is checked in its place (a zone added
  // at run time): the rules then look at that zone only, with the
  // statements of the configuration and of `zoneview` it may refer to.
  obj_t zone = nullptr;
  obj_t zoneview = nullptr;
  // Zone statements that passed these rules before in an equal context
  // (wren9_check_kestrelconf_since): the rules of one zone pass them over,
  // the rules across zones still count them.  Each with its namesake.
  wren9_unchanged_t unchanged{};
  // Every zone statement is passed over, in the views it was in, with no
  // other zone beside them: the rules across zones passed for them.
  bool zones_as_checked = false;
  // The option maps to check (all_maps), made once per check.
  std::vector<obj_t> maps{};
};

bool to_check(const checkctx &c, obj_t zone) {
  return !c.unchanged.contains(zone);
}

// One scope of options: a view (or the top level when there are none),
// its option maps most specific first, its class and its zones.
struct scope {
  const char *viewname;  // "_default" for the top level
  obj_t view;            // the view tuple, or NULL
  obj_t vopts;           // the view's map, or NULL
  obj_t options;         // the options block, or NULL
  obj_t zones;           // list of zone tuples, or NULL
  dns_rdataclass_t rdclass;
};

// ------------------------------------------------------------ access helpers

obj_t mget(obj_t map, const char *name) {
  obj_t obj = nullptr;
  if (map == nullptr || !cfg_obj_ismap(map)) return nullptr;
  if (cfg_map_get(map, name, &obj) != KEL_R_SUCCESS) return nullptr;
  return obj;
}

// The rules look dozens of names up in every zone's map: by their keys
// (CFG_CLAUSEKEY), made once.
obj_t mget(obj_t map, cfg_clausekey_t key) {
  obj_t obj = nullptr;
  if (map == nullptr || !cfg_obj_ismap(map)) return nullptr;
  if (cfg_map_getkey(map, key, &obj) != KEL_R_SUCCESS) return nullptr;
  return obj;
}

// The keys of a table of clause names, in its order (made once per table by
// the caller's static).
template <std::size_t N>
std::array<cfg_clausekey_t, N> clausekeys(const char *const (&names)[N]) {
  std::array<cfg_clausekey_t, N> keys{};
  for (std::size_t i = 0; i < N; ++i) keys[i] = cfg_clausekey(names[i]);
  return keys;
}

// The first map of `maps` that has the clause.
obj_t lookup(std::initializer_list<obj_t> maps, const char *name) {
  for (obj_t m : maps) {
    if (obj_t o = mget(m, name); o != nullptr) return o;
  }
  return nullptr;
}

obj_t tget(obj_t tuple, const char *name) {
  if (tuple == nullptr || !cfg_obj_istuple(tuple)) return nullptr;
  obj_t o = cfg_tuple_get(tuple, name);
  return o == nullptr || cfg_obj_isvoid(o) ? nullptr : o;
}

const char *str(obj_t o) {
  return o != nullptr && cfg_obj_isstring(o) ? cfg_obj_asstring(o) : nullptr;
}

// Calls f for each element of a list, or for the object itself when it is
// not a list (a clause that may appear once or many times).
template <class F> void each(obj_t obj, F f) {
  if (obj == nullptr) return;
  if (!cfg_obj_islist(obj)) {
    f(obj);
    return;
  }
  for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
    f(static_cast<obj_t>(cfg_listelt_value(e)));
  }
}

void fail(checkctx &c, obj_t obj, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fail(checkctx &c, obj_t obj, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  cfg_obj_log(obj, c.lctx, KEL_LOG_ERROR, "%s", buf);
  c.failed = true;
}

void warn(checkctx &c, obj_t obj, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void warn(checkctx &c, obj_t obj, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  cfg_obj_log(obj, c.lctx, KEL_LOG_WARNING, "%s", buf);
}

bool is_name(const char *text) {
  if (text == nullptr) return false;
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  kel_buffer_t b;
  kel_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text)));
  kel_buffer_add(&b, static_cast<unsigned int>(std::strlen(text)));
  return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) == KEL_R_SUCCESS;
}

// Canonical text of a name for use as a map key.
std::string name_key(const char *text) {
  std::string s(text);
  for (auto &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (s.size() > 1 && s.back() == '.' && (s.size() < 2 || s[s.size() - 2] != '\\')) {
    s.pop_back();
  }
  return s;
}

// The same key without a copy, for the tables every zone goes into: the
// text without its final dots, compared and hashed with case folded.
struct namekey {
  std::string_view text;
  explicit namekey(const char *t) : text(t) {
    while (text.size() > 1 && text.back() == '.' && text[text.size() - 2] != '\\') {
      text.remove_suffix(1);
    }
  }
  bool operator==(const namekey &o) const {
    return text.size() == o.text.size() && strncasecmp(text.data(), o.text.data(), text.size()) == 0;
  }
};
struct namekey_hash {
  std::size_t operator()(const namekey &k) const {
    std::size_t h = 14695981039346656037ULL;
    for (unsigned char ch : k.text) {
      h = (h ^ static_cast<unsigned char>(std::tolower(ch))) * 1099511628211ULL;
    }
    return h;
  }
};
template <class V> using namekey_map = std::unordered_map<namekey, V, namekey_hash>;

bool class_fromtext(const char *text, dns_rdataclass_t *rdclass) {
  kel_textregion_t r;
  r.base = const_cast<char *>(text);
  r.length = static_cast<unsigned int>(std::strlen(text));
  return dns_rdataclass_fromtext(rdclass, &r) == KEL_R_SUCCESS;
}

bool type_fromtext(const char *text) {
  dns_rdatatype_t t;
  kel_textregion_t r;
  r.base = const_cast<char *>(text);
  r.length = static_cast<unsigned int>(std::strlen(text));
  return dns_rdatatype_fromtext(&t, &r) == KEL_R_SUCCESS;
}

scope view_scope(obj_t v, obj_t options) {
  scope s{"", v, tget(v, "options"), options, nullptr, dns_rdataclass_in};
  s.viewname = str(tget(v, "name")) != nullptr ? str(tget(v, "name")) : "";
  s.zones = mget(s.vopts, CFG_CLAUSEKEY("zone"));
  if (const char *cl = str(tget(v, "class")); cl != nullptr) {
    dns_rdataclass_t rc;
    if (class_fromtext(cl, &rc)) s.rdclass = rc;
  }
  return s;
}

std::vector<scope> scopes(checkctx &c) {
  std::vector<scope> out;
  obj_t options = mget(c.config, CFG_CLAUSEKEY("options"));
  if (c.zone != nullptr) {
    scope s = c.zoneview != nullptr
                  ? view_scope(c.zoneview, options)
                  : scope{"_default", nullptr, nullptr, options, nullptr, dns_rdataclass_in};
    s.zones = c.zone;  // `each` takes a single object as a list of one
    out.push_back(s);
    return out;
  }
  obj_t views = mget(c.config, CFG_CLAUSEKEY("view"));
  if (views == nullptr) {
    out.push_back({"_default", nullptr, nullptr, options, mget(c.config, CFG_CLAUSEKEY("zone")),
                   dns_rdataclass_in});
    return out;
  }
  each(views, [&](obj_t v) { out.push_back(view_scope(v, options)); });
  return out;
}

// Calls f for each zone statement of the list `zones` to check.  When every
// zone was passed over the lists are not walked at all.
template <class F> void each_zone_in(const checkctx &c, obj_t zones, F f) {
  if (c.zones_as_checked && c.zone == nullptr) return;
  each(zones, [&](obj_t z) {
    if (to_check(c, z)) f(z);
  });
}

// Calls f for every zone statement to check (top level and in views).
template <class F> void each_zone(checkctx &c, F f) {
  if (c.zone != nullptr) {
    f(c.zone);
    return;
  }
  each_zone_in(c, mget(c.config, CFG_CLAUSEKEY("zone")), f);
  each(mget(c.config, CFG_CLAUSEKEY("view")),
       [&](obj_t v) { each_zone_in(c, mget(tget(v, "options"), CFG_CLAUSEKEY("zone")), f); });
}

// Every option map to check: options, views, zones (top level and in
// views).
std::vector<obj_t> collect_maps(checkctx &c) {
  std::vector<obj_t> maps{};
  auto zone = [&](obj_t z) {
    if (obj_t zm = tget(z, "options"); zm != nullptr) maps.push_back(zm);
  };
  if (c.zone != nullptr) {
    zone(c.zone);
    return maps;
  }
  if (obj_t o = mget(c.config, CFG_CLAUSEKEY("options")); o != nullptr) maps.push_back(o);
  each(mget(c.config, CFG_CLAUSEKEY("view")), [&](obj_t v) {
    if (obj_t m = tget(v, "options"); m != nullptr) {
      maps.push_back(m);
      each_zone_in(c, mget(m, CFG_CLAUSEKEY("zone")), zone);
    }
  });
  each_zone_in(c, mget(c.config, CFG_CLAUSEKEY("zone")), zone);
  return maps;
}

const std::vector<obj_t> &all_maps(const checkctx &c) { return c.maps; }

// Names of the statements of a kind at the top level (and in a view).
std::set<std::string> names_of(obj_t config, obj_t vopts, const char *stmt, bool named_map) {
  std::set<std::string> names;
  auto add = [&](obj_t list) {
    each(list, [&](obj_t s) {
      const char *n = named_map ? str(cfg_map_getname(s)) : str(tget(s, "name"));
      if (n != nullptr) names.insert(name_key(n));
    });
  };
  add(mget(config, stmt));
  if (vopts != nullptr) add(mget(vopts, stmt));
  return names;
}

// ------------------------------------------------------------ keys

struct hmacalg {
  const char *name;
  unsigned int digestbits;
};
constexpr hmacalg hmacalgs[] = {
    {"hmac-md5", 128},    {"hmac-md5.sig-alg.reg.int", 128},
    {"hmac-md5.sig-alg.reg.int.", 128},
    {"hmac-sha1", 160},   {"hmac-sha224", 224}, {"hmac-sha256", 256},
    {"hmac-sha384", 384}, {"hmac-sha512", 512},
};

// The algorithm an algorithm text names, with or without a "-bits"
// suffix; *len gets the length of the name part.
const hmacalg *find_hmac(const char *text, std::size_t *len) {
  for (const auto &a : hmacalgs) {
    std::size_t n = std::strlen(a.name);
    if (strncasecmp(text, a.name, n) == 0 && (text[n] == '\0' || text[n] == '-')) {
      *len = n;
      return &a;
    }
  }
  return nullptr;
}

// A MAC may be cut to the larger of 80 bits and half the digest, no
// shorter (RFC 8945): a shorter one could be guessed.
unsigned int least_bits(unsigned int digestbits) {
  return digestbits / 2 > 80 ? digestbits / 2 : 80;
}

bool truncation_allowed(const char *digits, unsigned int digestbits) {
  char *end = nullptr;
  unsigned long bits = std::strtoul(digits, &end, 10);
  return *digits != '\0' && *end == '\0' && std::isdigit(static_cast<unsigned char>(*digits)) &&
         bits >= least_bits(digestbits) && bits <= digestbits;
}

// Rule: key statements are complete and usable (the key ring and the
// TSIG code take algorithm, size and secret as given).
bool check_key(obj_t key, kel_log_t *lctx) {
  checkctx c{nullptr, lctx, nullptr};
  const char *keyname = str(cfg_map_getname(key));
  if (keyname == nullptr) keyname = "";
  obj_t algobj = mget(key, CFG_CLAUSEKEY("algorithm"));
  obj_t secretobj = mget(key, CFG_CLAUSEKEY("secret"));
  if (str(algobj) == nullptr || str(secretobj) == nullptr) {
    fail(c, key, "key '%s' must have both 'secret' and 'algorithm' defined", keyname);
    return false;
  }
  const char *algtext = str(algobj);
  std::size_t len = 0;
  const hmacalg *found = find_hmac(algtext, &len);
  if (found == nullptr) {
    fail(c, algobj, "key '%s': unknown algorithm '%s'", keyname, algtext);
    return false;
  }
  if (algtext[len] == '-' && !truncation_allowed(algtext + len + 1, found->digestbits)) {
    fail(c, algobj, "key '%s': %s truncation must be from %u to %u bits", keyname, found->name,
         least_bits(found->digestbits), found->digestbits);
    return false;
  }
  unsigned char raw[1024];
  kel_buffer_t b;
  kel_buffer_init(&b, raw, sizeof(raw));
  kel_result_t r = kel_base64_decodestring(str(secretobj), &b);
  std::memset(raw, 0, sizeof(raw));
  if (r != KEL_R_SUCCESS) {
    // The secret itself is never shown.
    fail(c, secretobj, "key '%s': bad secret: %s", keyname, kel_result_totext(r));
    return false;
  }
  return true;
}

void rule_keys(checkctx &c) {
  auto keys = [&](obj_t list) {
    std::map<std::string, obj_t> seen;
    each(list, [&](obj_t key) {
      if (!check_key(key, c.lctx)) c.failed = true;
      const char *n = str(cfg_map_getname(key));
      if (n == nullptr) return;
      if (!is_name(n)) {
        fail(c, key, "key '%s': bad name", n);
        return;
      }
      auto [it, fresh] = seen.emplace(name_key(n), key);
      if (!fresh) {
        fail(c, key, "key '%s': already exists; previous definition: %s:%u", n,
             cfg_obj_file(it->second), cfg_obj_line(it->second));
      }
    });
  };
  keys(mget(c.config, CFG_CLAUSEKEY("key")));
  each(mget(c.config, CFG_CLAUSEKEY("view")), [&](obj_t v) { keys(mget(tget(v, "options"), CFG_CLAUSEKEY("key"))); });
}

// ------------------------------------------------------------ rules

// Rule: words the daemon looks up in fixed tables (preferred-glue,
// rrset-order and update-policy types, classes) are in them.
void rule_words(checkctx &c) {
  for (obj_t m : all_maps(c)) {
    if (const char *g = str(mget(m, CFG_CLAUSEKEY("preferred-glue"))); g != nullptr) {
      if (strcasecmp(g, "A") != 0 && strcasecmp(g, "AAAA") != 0 && strcasecmp(g, "NONE") != 0) {
        fail(c, mget(m, CFG_CLAUSEKEY("preferred-glue")), "'%s' is not a valid value for '%s'", g,
             "preferred-glue");
      }
    }
    each(mget(m, CFG_CLAUSEKEY("rrset-order")), [&](obj_t e) {
      dns_rdataclass_t rc;
      if (const char *cl = str(tget(e, "class")); cl != nullptr && !class_fromtext(cl, &rc)) {
        fail(c, tget(e, "class"), "'%s' is not a valid value for '%s'", cl, "class");
      }
      if (const char *t = str(tget(e, "type")); t != nullptr && !type_fromtext(t)) {
        fail(c, tget(e, "type"), "'%s' is not a valid value for '%s'", t, "type");
      }
    });
    obj_t up = mget(m, CFG_CLAUSEKEY("update-policy"));
    if (up != nullptr && cfg_obj_islist(up)) {
      each(up, [&](obj_t rule) {
        each(tget(rule, "types"), [&](obj_t t) {
          const char *tt = str(t);
          if (tt != nullptr && strcasecmp(tt, "ANY") != 0 && !type_fromtext(tt)) {
            fail(c, t, "'%s' is not a valid value for '%s'", tt, "type");
          }
        });
      });
    }
  }
  // The session key is made with this algorithm at every load.
  obj_t ska = c.zone == nullptr ? mget(mget(c.config, CFG_CLAUSEKEY("options")), CFG_CLAUSEKEY("session-keyalg")) : nullptr;
  if (const char *alg = str(ska); alg != nullptr) {
    std::size_t len = 0;
    const hmacalg *found = find_hmac(alg, &len);
    if (found == nullptr) {
      fail(c, ska, "'%s' is not a valid value for '%s'", alg, "session-keyalg");
    } else if (alg[len] == '-' && !truncation_allowed(alg + len + 1, found->digestbits)) {
      fail(c, ska, "session-keyalg: %s truncation must be from %u to %u bits", found->name,
           least_bits(found->digestbits), found->digestbits);
    }
  }
  auto cls = [&](obj_t tuple) {
    dns_rdataclass_t rc;
    if (const char *cl = str(tget(tuple, "class")); cl != nullptr && !class_fromtext(cl, &rc)) {
      fail(c, tget(tuple, "class"), "'%s' is not a valid value for '%s'", cl, "class");
    }
  };
  if (c.zone == nullptr) each(mget(c.config, CFG_CLAUSEKEY("view")), cls);
  each_zone(c, cls);
}

// Rule: the DNS64 synthesiser takes only the RFC 6052 prefix lengths.
void rule_dns64(checkctx &c) {
  std::vector<obj_t> maps{};
  if (obj_t o = mget(c.config, CFG_CLAUSEKEY("options")); o != nullptr) maps.push_back(o);
  each(mget(c.config, CFG_CLAUSEKEY("view")), [&](obj_t v) { maps.push_back(tget(v, "options")); });
  for (obj_t m : maps) {
    each(mget(m, CFG_CLAUSEKEY("dns64")), [&](obj_t d) {
      obj_t p = cfg_map_getname(d);
      if (p == nullptr || !cfg_obj_isnetprefix(p)) return;
      kel_netaddr_t na;
      unsigned int len = 0;
      cfg_obj_asnetprefix(p, &na, &len);
      if (na.family != AF_INET6 || (len != 32 && len != 40 && len != 48 && len != 56 &&
                                    len != 64 && len != 96)) {
        fail(c, p, "dns64 requires an IPv6 prefix of length 32, 40, 48, 56, 64 or 96");
      }
      obj_t suffix = mget(d, CFG_CLAUSEKEY("suffix"));
      if (suffix != nullptr && cfg_obj_issockaddr(suffix) &&
          kel_sockaddr_pf(cfg_obj_assockaddr(suffix)) != PF_INET6) {
        fail(c, suffix, "dns64 requires an IPv6 prefix of length 32, 40, 48, 56, 64 or 96");
      }
    });
  }
}

// Rule: texts the daemon converts with dns_name_fromtext are names.
void rule_names(checkctx &c) {
  auto name = [&](obj_t o) {
    const char *t = str(o);
    if (t != nullptr && !is_name(t)) fail(c, o, "'%s' is not a valid name", t);
  };
  auto namelist = [&](obj_t l) { each(l, name); };
  for (obj_t m : all_maps(c)) {
    namelist(mget(m, CFG_CLAUSEKEY("disable-empty-zone")));
    each(mget(m, CFG_CLAUSEKEY("dnssec-must-be-secure")), [&](obj_t t) { name(tget(t, "name")); });
    each(mget(m, CFG_CLAUSEKEY("disable-algorithms")), [&](obj_t t) { name(tget(t, "name")); });
    obj_t da = mget(m, CFG_CLAUSEKEY("deny-answer-aliases"));
    namelist(tget(da, "name"));
    namelist(tget(da, "except-from"));
    namelist(tget(mget(m, CFG_CLAUSEKEY("deny-answer-addresses")), "except-from"));
    obj_t rdo = mget(m, CFG_CLAUSEKEY("root-delegation-only"));
    if (rdo != nullptr && cfg_obj_islist(rdo)) namelist(rdo);
    namelist(mget(m, CFG_CLAUSEKEY("server-names")));
    name(mget(m, CFG_CLAUSEKEY("empty-server")));
    name(mget(m, CFG_CLAUSEKEY("empty-contact")));
    name(mget(m, CFG_CLAUSEKEY("dns64-server")));
    name(mget(m, CFG_CLAUSEKEY("dns64-contact")));
    name(mget(m, CFG_CLAUSEKEY("session-keyname")));
    name(mget(m, CFG_CLAUSEKEY("tkey-domain")));
    obj_t rpz = mget(m, CFG_CLAUSEKEY("response-policy"));
    each(tget(rpz, "zone list"), [&](obj_t z) {
      name(tget(z, "zone name"));
      name(tget(tget(z, "policy"), "cname"));
    });
    obj_t up = mget(m, CFG_CLAUSEKEY("update-policy"));
    if (up != nullptr && cfg_obj_islist(up)) {
      each(up, [&](obj_t rule) {
        name(tget(rule, "identity"));
        name(tget(rule, "name"));
      });
    }
  }
  each_zone(c, [&](obj_t z) { name(tget(z, "name")); });
  if (c.zone != nullptr) return;
  auto anchors = [&](obj_t m) {
    each(mget(m, CFG_CLAUSEKEY("trusted-keys")), [&](obj_t l) { each(l, [&](obj_t k) { name(tget(k, "name")); }); });
    each(mget(m, CFG_CLAUSEKEY("managed-keys")), [&](obj_t l) { each(l, [&](obj_t k) { name(tget(k, "name")); }); });
  };
  anchors(c.config);
  each(mget(c.config, CFG_CLAUSEKEY("view")), [&](obj_t v) { anchors(tget(v, "options")); });
}

// Rule: a lookaside domain needs its trust anchor (the validator builds
// the anchor name unconditionally).
void rule_lookaside(checkctx &c) {
  for (obj_t m : all_maps(c)) {
    each(mget(m, CFG_CLAUSEKEY("dnssec-lookaside")), [&](obj_t t) {
      const char *d = str(tget(t, "domain"));
      if (d == nullptr || strcasecmp(d, "no") == 0 || strcasecmp(d, "auto") == 0) return;
      obj_t anchor = tget(t, "trust-anchor");
      if (str(anchor) == nullptr) {
        fail(c, t, "dnssec-lookaside '%s': missing 'trust-anchor'", d);
      } else if (!is_name(d) || !is_name(str(anchor))) {
        fail(c, t, "dnssec-lookaside '%s': bad domain or trust anchor", d);
      }
    });
  }
}

// Rule: every zone has a type, and the type's source of data.
void rule_zonetypes(checkctx &c) {
  auto zone = [&](obj_t z) {
    const char *zname = str(tget(z, "name"));
    obj_t zm = tget(z, "options");
    const char *type = str(mget(zm, CFG_CLAUSEKEY("type")));
    if (zname == nullptr) zname = "";
    if (type == nullptr) {
      fail(c, z, "zone '%s': type not present", zname);
      return;
    }
    if ((strcasecmp(type, "master") == 0 || strcasecmp(type, "redirect") == 0) &&
        mget(zm, CFG_CLAUSEKEY("file")) == nullptr && mget(zm, CFG_CLAUSEKEY("database")) == nullptr) {
      fail(c, z, "zone '%s': missing 'file' entry", zname);
    }
    if (strcasecmp(type, "hint") == 0 && mget(zm, CFG_CLAUSEKEY("file")) == nullptr) {
      fail(c, z, "zone '%s': missing 'file' entry", zname);
    }
    if ((strcasecmp(type, "slave") == 0 || strcasecmp(type, "stub") == 0) &&
        mget(zm, CFG_CLAUSEKEY("masters")) == nullptr) {
      fail(c, z, "zone '%s': missing 'masters' entry", zname);
    }
  };
  each_zone(c, zone);
}

// Rule: one view per name and class, one zone per name in a view, and
// top-level zones only without views (the daemon keys its tables so).
void rule_duplicates(checkctx &c) {
  // Every zone counts here, checked before or not: a kept zone and a new
  // one may share a name.
  std::unordered_map<std::string, obj_t> views;
  for (const scope &s : scopes(c)) {
    if (s.view != nullptr) {
      std::string key = name_key(s.viewname) + "/" + std::to_string(s.rdclass);
      auto [it, fresh] = views.emplace(key, s.view);
      if (!fresh) {
        fail(c, s.view, "view '%s': already exists; previous definition: %s:%u", s.viewname,
             cfg_obj_file(it->second), cfg_obj_line(it->second));
      }
    }
    // The same zones in the same views as in a configuration that passed
    // have no name twice.
    if (c.zones_as_checked) continue;
    namekey_map<obj_t> zones;
    each(s.zones, [&](obj_t z) {
      const char *zname = str(tget(z, "name"));
      if (zname == nullptr) return;
      auto [it, fresh] = zones.emplace(namekey(zname), z);
      if (!fresh) {
        fail(c, z, "zone '%s': already exists; previous definition: %s:%u", zname,
             cfg_obj_file(it->second), cfg_obj_line(it->second));
      }
    });
  }
  if (mget(c.config, CFG_CLAUSEKEY("view")) != nullptr) {
    each(mget(c.config, CFG_CLAUSEKEY("zone")), [&](obj_t z) {
      fail(c, z, "zone '%s': when using 'view' statements, all zones must be in views",
           str(tget(z, "name")) != nullptr ? str(tget(z, "name")) : "");
    });
  }
}

// Whether a zone writes its file: a slave or stub zone stores what it
// transfers there; a master zone that takes updates, or that the server
// signs in place, writes its changes into it.
bool writes_file(const scope &s, obj_t zone) {
  obj_t zm = tget(zone, "options");
  const char *type = str(mget(zm, CFG_CLAUSEKEY("type")));
  if (type == nullptr) return false;
  if (strcasecmp(type, "slave") == 0 || strcasecmp(type, "stub") == 0) return true;
  if (strcasecmp(type, "master") != 0) return false;
  if (mget(zm, CFG_CLAUSEKEY("update-policy")) != nullptr) return true;
  obj_t au = nullptr;
  for (obj_t m : {zm, s.vopts, s.options}) {
    if ((au = mget(m, CFG_CLAUSEKEY("allow-update"))) != nullptr) break;
  }
  if (au != nullptr && cfg_obj_islist(au)) {
    const cfg_listelt_t *first = cfg_list_first(au);
    bool none = first == nullptr ||
                (cfg_list_next(first) == nullptr && str(cfg_listelt_value(first)) != nullptr &&
                 strcasecmp(str(cfg_listelt_value(first)), "none") == 0);
    if (!none) return true;
  }
  obj_t is = lookup({zm, s.vopts, s.options}, "inline-signing");
  obj_t ad = lookup({zm, s.vopts, s.options}, "auto-dnssec");
  bool inline_signing = is != nullptr && cfg_obj_isboolean(is) && cfg_obj_asboolean(is);
  return !inline_signing && str(ad) != nullptr && strcasecmp(str(ad), "off") != 0;
}

// The last part of a file name (what follows its last slash).
std::string_view last_part(std::string_view file) {
  std::size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

// One list of zone statements and the scope whose options they read.
struct zonelist {
  const scope *s;
  obj_t zones;
};

// A file that a zone writes is that zone's alone: another zone reading it
// would serve the writer's data, one writing it too would overwrite it.
// Zones that only read may share a file.  Names are compared as the
// server opens them (wren9_zone_path); to keep that off the common case,
// only names whose last parts agree are spelt out and compared.
void check_files(checkctx &c, const std::vector<zonelist> &lists) {
  obj_t options = mget(c.config, CFG_CLAUSEKEY("options"));
  const char *directory = str(mget(options, CFG_CLAUSEKEY("directory")));
  struct user {
    const scope *s;
    obj_t zone;
    const char *file;
    int writes;        // -1: not worked out yet
    std::string path;  // empty: not spelt out yet
    std::size_t next;  // the next file whose name ends the same, or npos
  };
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<user> files;  // one per file, with the zone that tells
  std::unordered_map<std::string_view, std::size_t> bylast;
  auto path_of = [&](user &u) -> const std::string & {
    if (u.path.empty()) u.path = wren9_zone_path(directory != nullptr ? directory : "", u.file);
    return u.path;
  };
  for (const zonelist &l : lists) {
    each(l.zones, [&](obj_t z) {
      const char *file = str(mget(tget(z, "options"), CFG_CLAUSEKEY("file")));
      if (file == nullptr) return;
      user self{l.s, z, file, -1, {}, npos};
      auto [it, fresh] = bylast.emplace(last_part(file), files.size());
      std::size_t at = npos;
      if (!fresh) {
        for (std::size_t i = it->second; i != npos; i = files[i].next) {
          if (path_of(files[i]) == path_of(self)) {
            at = i;
            break;
          }
        }
      }
      if (at == npos) {
        if (!fresh) self.next = std::exchange(it->second, files.size());
        files.push_back(std::move(self));
        return;
      }
      user &first = files[at];
      if (first.writes < 0) first.writes = writes_file(*first.s, first.zone) ? 1 : 0;
      bool writes = writes_file(*l.s, z);
      if (first.writes == 0 && !writes) return;
      const char *zname = str(tget(z, "name")), *fname = str(tget(first.zone, "name"));
      fail(c, z, "zone '%s': file '%s' is also the file of zone '%s' (%s:%u), and %s writes it",
           zname != nullptr ? zname : "", file, fname != nullptr ? fname : "",
           cfg_obj_file(first.zone), cfg_obj_line(first.zone),
           writes && first.writes != 0 ? "each" : writes ? "this zone" : "that zone");
      if (writes) {
        first.s = l.s;
        first.zone = z;
        first.file = file;
        first.writes = 1;
      }
    });
  }
}

// Rule: check_files over every zone statement of the configuration (a
// new zone may name a kept zone's file).
void rule_files(checkctx &c) {
  // What it reads (each zone's file, type and updates, and the options
  // of its view and the top level) is as in a configuration that passed.
  if (c.zones_as_checked) return;
  std::vector<scope> all = scopes(c);
  std::vector<zonelist> lists;
  for (const scope &s : all) lists.push_back({&s, s.zones});
  check_files(c, lists);
}

// Rule: a zone's class is its view's (zones are added to the view's
// table by class).
void rule_zoneclass(checkctx &c) {
  for (const scope &s : scopes(c)) {
    each_zone_in(c, s.zones, [&](obj_t z) {
      const char *cl = str(tget(z, "class"));
      dns_rdataclass_t rc;
      if (cl == nullptr || !class_fromtext(cl, &rc)) return;
      const char *zname = str(tget(z, "name"));
      if (rc != s.rdclass) {
        fail(c, z, "zone '%s': wrong class for view '%s'", zname != nullptr ? zname : "",
             s.viewname);
      }
    });
  }
}

// Address-match lists of one map and where to find them.
const char *const aml_clauses[] = {
    "blackhole", "allow-query-cache", "allow-query-cache-on", "allow-recursion",
    "allow-recursion-on", "filter-aaaa", "match-clients", "match-destinations", "sortlist",
    "topology", "allow-notify", "allow-query", "allow-query-on", "allow-transfer",
    "allow-update", "allow-update-forwarding",
};
const auto &aml_clausekeys() {
  static const auto keys = clausekeys(aml_clauses);
  return keys;
}

struct refctx {
  checkctx &c;
  obj_t config;
  const std::set<std::string> &acls;
  const std::set<std::string> &keys;
};

void check_aml(refctx &r, obj_t aml, int depth);

void check_amlelt(refctx &r, obj_t e, int depth) {
  if (e == nullptr) return;
  if (cfg_obj_islist(e)) {
    check_aml(r, e, depth + 1);
  } else if (cfg_obj_istuple(e) && std::strcmp(cfg_obj_typename(e), "negated") == 0) {
    check_amlelt(r, tget(e, "value"), depth);
  } else if (cfg_obj_istuple(e)) {  // key reference
    const char *k = str(tget(e, "name"));
    if (k != nullptr && r.keys.count(name_key(k)) == 0) {
      r.c.failed = true;
      cfg_obj_log(e, r.c.lctx, KEL_LOG_ERROR, "undefined key '%s'", k);
    }
  } else if (cfg_obj_isstring(e)) {
    const char *n = cfg_obj_asstring(e);
    if (strcasecmp(n, "any") == 0 || strcasecmp(n, "none") == 0 ||
        strcasecmp(n, "localhost") == 0 || strcasecmp(n, "localnets") == 0) {
      return;
    }
    if (r.acls.count(name_key(n)) == 0) fail(r.c, e, "undefined ACL '%s'", n);
  } else if (cfg_obj_isnetprefix(e)) {
    kel_netaddr_t na;
    unsigned int len = 0;
    cfg_obj_asnetprefix(e, &na, &len);
    if (kel_netaddr_prefixok(&na, len) != KEL_R_SUCCESS) {
      char buf[128];
      kel_netaddr_format(&na, buf, sizeof(buf));
      warn(r.c, e, "'%s/%u': address/prefix length mismatch", buf, len);
    }
  }
}

void check_aml(refctx &r, obj_t aml, int depth) {
  if (depth > 32) return;
  each(aml, [&](obj_t e) { check_amlelt(r, e, depth); });
}

// Rule: acl, masters and key references name statements that exist (the
// loader looks them up and treats "not found" as impossible); acl and
// masters statements are unique and do not refer to themselves.
void rule_references(checkctx &c) {
  std::set<std::string> acls = names_of(c.config, nullptr, "acl", false);
  std::map<std::string, obj_t> mastersdefs;
  each(mget(c.config, CFG_CLAUSEKEY("masters")), [&](obj_t m) {
    if (const char *n = str(tget(m, "name")); n != nullptr) mastersdefs.emplace(name_key(n), m);
  });
  std::set<std::string> topkeys = names_of(c.config, nullptr, "key", true);
  // A zone checked in its place: the statements it refers to were
  // checked with the configuration.
  if (c.zone == nullptr) {
    std::map<std::string, obj_t> seen;
    each(mget(c.config, CFG_CLAUSEKEY("acl")), [&](obj_t a) {
      const char *n = str(tget(a, "name"));
      if (n == nullptr) return;
      const char *reserved[] = {"any", "none", "localhost", "localnets"};
      for (const char *w : reserved) {
        if (strcasecmp(n, w) == 0) fail(c, a, "acl '%s': name is reserved", n);
      }
      auto [it, fresh] = seen.emplace(name_key(n), a);
      if (!fresh) {
        fail(c, a, "acl '%s': already exists; previous definition: %s:%u", n,
             cfg_obj_file(it->second), cfg_obj_line(it->second));
      }
    });
    std::map<std::string, obj_t> seenmasters;
    each(mget(c.config, CFG_CLAUSEKEY("masters")), [&](obj_t m) {
      const char *n = str(tget(m, "name"));
      if (n == nullptr) return;
      auto [it, fresh] = seenmasters.emplace(name_key(n), m);
      if (!fresh) {
        fail(c, m, "masters '%s': already exists; previous definition: %s:%u", n,
             cfg_obj_file(it->second), cfg_obj_line(it->second));
      }
    });

    // acl statements, with loops found by walking names.
    refctx r{c, c.config, acls, topkeys};
    each(mget(c.config, CFG_CLAUSEKEY("acl")), [&](obj_t a) { check_aml(r, tget(a, "value"), 0); });
    std::map<std::string, obj_t> defs;
    each(mget(c.config, CFG_CLAUSEKEY("acl")), [&](obj_t a) {
      if (const char *n = str(tget(a, "name")); n != nullptr) defs.emplace(name_key(n), a);
    });
    for (const auto &entry : defs) {
      const std::string &name = entry.first;
      obj_t def = entry.second;
      std::set<std::string> visiting;
      bool loop = false;
      auto walk = [&](auto &&self, obj_t list, int depth) -> void {
        if (loop || depth > 64) return;
        each(list, [&](obj_t e) {
          while (e != nullptr && cfg_obj_istuple(e) &&
                 std::strcmp(cfg_obj_typename(e), "negated") == 0) {
            e = tget(e, "value");
          }
          if (e == nullptr) return;
          if (cfg_obj_islist(e)) {
            self(self, e, depth + 1);
          } else if (cfg_obj_isstring(e)) {
            std::string k = name_key(cfg_obj_asstring(e));
            if (k == name) {
              loop = true;
            } else if (auto it = defs.find(k); it != defs.end() && visiting.insert(k).second) {
              self(self, tget(it->second, "value"), depth + 1);
            }
          }
        });
      };
      walk(walk, tget(def, "value"), 0);
      if (loop) fail(c, def, "acl '%s': refers to itself", str(tget(def, "name")));
    }
  }

  // masters references, from zones and masters statements.
  auto check_masters = [&](obj_t list, const std::set<std::string> &keys, obj_t self) {
    each(list, [&](obj_t e) {
      obj_t v = tget(e, "masterselement");
      if (const char *n = str(v); n != nullptr) {
        auto it = mastersdefs.find(name_key(n));
        if (it == mastersdefs.end()) {
          fail(c, v, "masters list '%s' not defined", n);
        } else if (it->second == self) {
          fail(c, v, "masters list '%s' refers to itself", n);
        }
      }
      if (const char *k = str(tget(e, "key")); k != nullptr && keys.count(name_key(k)) == 0) {
        fail(c, tget(e, "key"), "undefined key '%s'", k);
      }
    });
  };
  if (c.zone == nullptr) {
    each(mget(c.config, CFG_CLAUSEKEY("masters")),
         [&](obj_t m) { check_masters(tget(m, "addresses"), topkeys, m); });
  }

  for (const scope &s : scopes(c)) {
    std::set<std::string> keys = names_of(c.config, s.vopts, "key", true);
    refctx r{c, c.config, acls, keys};
    std::vector<obj_t> maps;
    if (s.options != nullptr && c.zone == nullptr) maps.push_back(s.options);
    if (s.vopts != nullptr && c.zone == nullptr) maps.push_back(s.vopts);
    each_zone_in(c, s.zones, [&](obj_t z) {
      if (obj_t zm = tget(z, "options"); zm != nullptr) maps.push_back(zm);
    });
    for (obj_t m : maps) {
      for (cfg_clausekey_t cl : aml_clausekeys()) check_aml(r, mget(m, cl), 0);
      each(mget(m, CFG_CLAUSEKEY("listen-on")), [&](obj_t l) { check_aml(r, tget(l, "acl"), 0); });
      each(mget(m, CFG_CLAUSEKEY("listen-on-v6")), [&](obj_t l) { check_aml(r, tget(l, "acl"), 0); });
      check_aml(r, tget(mget(m, CFG_CLAUSEKEY("deny-answer-addresses")), "acl"), 0);
      check_aml(r, mget(mget(m, CFG_CLAUSEKEY("rate-limit")), CFG_CLAUSEKEY("exempt-clients")), 0);
      each(mget(m, CFG_CLAUSEKEY("dns64")), [&](obj_t d) {
        check_aml(r, mget(d, CFG_CLAUSEKEY("clients")), 0);
        check_aml(r, mget(d, CFG_CLAUSEKEY("mapped")), 0);
        check_aml(r, mget(d, CFG_CLAUSEKEY("exclude")), 0);
      });
      check_masters(tget(mget(m, CFG_CLAUSEKEY("masters")), "addresses"), keys, nullptr);
    }
    if (c.zone != nullptr) return;
    // server statements name their key.
    auto servers = [&](obj_t list) {
      each(list, [&](obj_t srv) {
        obj_t k = mget(srv, CFG_CLAUSEKEY("keys"));
        if (const char *kn = str(k); kn != nullptr && keys.count(name_key(kn)) == 0) {
          fail(c, k, "undefined key '%s'", kn);
        }
      });
    };
    if (s.view == nullptr) servers(mget(c.config, CFG_CLAUSEKEY("server")));
    servers(mget(s.vopts, CFG_CLAUSEKEY("server")));
  }
  if (mget(c.config, CFG_CLAUSEKEY("view")) != nullptr) {
    refctx r{c, c.config, acls, topkeys};
    if (obj_t o = mget(c.config, CFG_CLAUSEKEY("options")); o != nullptr) {
      for (cfg_clausekey_t cl : aml_clausekeys()) check_aml(r, mget(o, cl), 0);
    }
    each(mget(c.config, CFG_CLAUSEKEY("server")), [&](obj_t srv) {
      obj_t k = mget(srv, CFG_CLAUSEKEY("keys"));
      if (const char *kn = str(k); kn != nullptr && topkeys.count(name_key(kn)) == 0) {
        fail(c, k, "undefined key '%s'", kn);
      }
    });
  }

  // control and statistics channels.
  refctx r{c, c.config, acls, topkeys};
  each(mget(c.config, CFG_CLAUSEKEY("controls")), [&](obj_t ctl) {
    auto keys = [&](obj_t chan) {
      each(tget(chan, "keys"), [&](obj_t k) {
        if (const char *kn = str(k); kn != nullptr && topkeys.count(name_key(kn)) == 0) {
          fail(c, k, "undefined key '%s'", kn);
        }
      });
    };
    each(mget(ctl, CFG_CLAUSEKEY("inet")), [&](obj_t i) {
      check_aml(r, tget(i, "allow"), 0);
      keys(i);
    });
    each(mget(ctl, CFG_CLAUSEKEY("unix")), keys);
  });
  each(mget(c.config, CFG_CLAUSEKEY("statistics-channels")), [&](obj_t sc) {
    each(mget(sc, CFG_CLAUSEKEY("inet")), [&](obj_t i) { check_aml(r, tget(i, "allow"), 0); });
  });
}

// Rule: ports fit 16 bits (the server's port also leaves room above it,
// listen-on ports are below 65535) and port ranges are ordered.
void rule_ports(checkctx &c) {
  auto port = [&](obj_t o, unsigned int max) {
    if (o != nullptr && cfg_obj_isuint32(o) && cfg_obj_asuint32(o) > max) {
      fail(c, o, "port %u out of range", cfg_obj_asuint32(o));
    }
  };
  auto sockports = [&](obj_t list) {
    each(list, [&](obj_t e) {
      if (cfg_obj_istuple(e) && std::strcmp(cfg_obj_typename(e), "name_port") == 0) {
        port(tget(e, "port"), 65535);
      }
    });
  };
  static const char *const serverlists[] = {"also-notify", "forwarders", "masters",
                                            "dual-stack-servers"};
  static const char *const portlists[] = {"use-v4-udp-ports", "use-v6-udp-ports",
                                          "avoid-v4-udp-ports", "avoid-v6-udp-ports"};
  static const auto serverlistkeys = clausekeys(serverlists);
  static const auto portlistkeys = clausekeys(portlists);
  for (obj_t m : all_maps(c)) {
    port(mget(m, CFG_CLAUSEKEY("port")), 65534);
    each(mget(m, CFG_CLAUSEKEY("listen-on")), [&](obj_t l) { port(tget(l, "port"), 65534); });
    each(mget(m, CFG_CLAUSEKEY("listen-on-v6")), [&](obj_t l) { port(tget(l, "port"), 65534); });
    for (cfg_clausekey_t cl : serverlistkeys) {
      obj_t t = mget(m, cl);
      port(tget(t, "port"), 65535);
      sockports(tget(t, "addresses"));
    }
    for (cfg_clausekey_t cl : portlistkeys) {
      each(mget(m, cl), [&](obj_t e) {
        if (cfg_obj_isuint32(e)) {
          port(e, 65535);
        } else if (cfg_obj_istuple(e)) {
          obj_t lo = tget(e, "loport"), hi = tget(e, "hiport");
          port(lo, 65535);
          port(hi, 65535);
          if (lo != nullptr && hi != nullptr && cfg_obj_asuint32(lo) > cfg_obj_asuint32(hi)) {
            fail(c, e, "port range %u %u is reversed", cfg_obj_asuint32(lo),
                 cfg_obj_asuint32(hi));
          }
        }
      });
    }
  }
  if (c.zone != nullptr) return;
  each(mget(c.config, CFG_CLAUSEKEY("masters")), [&](obj_t m) { port(tget(m, "port"), 65535); });
  each(mget(c.config, CFG_CLAUSEKEY("pebble")), [&](obj_t p) {
    port(tget(mget(p, CFG_CLAUSEKEY("listen-on")), "port"), 65535);
  });
}

// Rule: a journal size the zones can hold (they keep it in 31 bits and
// refuse a larger one at load time).
void rule_sizes(checkctx &c) {
  for (obj_t m : all_maps(c)) {
    obj_t o = mget(m, CFG_CLAUSEKEY("max-journal-size"));
    if (o != nullptr && cfg_obj_isuint64(o) && cfg_obj_asuint64(o) > 0x7fffffffULL) {
      fail(c, o, "'max-journal-size %llu' is too large",
           static_cast<unsigned long long>(cfg_obj_asuint64(o)));
    }
  }
}

// Rule: rate limits inside the limiter's bounds.
void rule_ratelimit(checkctx &c) {
  for (obj_t m : all_maps(c)) {
    obj_t rl = mget(m, CFG_CLAUSEKEY("rate-limit"));
    if (rl == nullptr) continue;
    auto u = [&](const char *n) -> obj_t {
      obj_t o = mget(rl, n);
      return o != nullptr && cfg_obj_isuint32(o) ? o : nullptr;
    };
    struct bound {
      const char *name;
      unsigned int lo, hi;
    };
    const bound bounds[] = {
        {"responses-per-second", 0, 1000}, {"referrals-per-second", 0, 1000},
        {"nodata-per-second", 0, 1000},    {"nxdomains-per-second", 0, 1000},
        {"errors-per-second", 0, 1000},    {"all-per-second", 0, 1000},
        {"slip", 0, 10},                   {"window", 1, 3600},
        {"qps-scale", 1, UINT32_MAX},      {"ipv4-prefix-length", 8, 32},
        {"ipv6-prefix-length", 16, 64},
    };
    for (const bound &b : bounds) {
      obj_t o = u(b.name);
      if (o != nullptr && (cfg_obj_asuint32(o) < b.lo || cfg_obj_asuint32(o) > b.hi)) {
        fail(c, o, "rate-limit: '%s %u' out of range %u to %u", b.name, cfg_obj_asuint32(o),
             b.lo, b.hi);
      }
    }
    obj_t mn = u("min-table-size"), mx = u("max-table-size");
    unsigned int minv = mn != nullptr ? cfg_obj_asuint32(mn) : 500;
    if (minv == 0) minv = 1;
    if (mx != nullptr && cfg_obj_asuint32(mx) < minv) {
      fail(c, mx, "rate-limit: 'max-table-size %u' out of range %u to %u",
           cfg_obj_asuint32(mx), minv, UINT32_MAX);
    }
  }
}

// Rule: views that share a cache (attach-cache) agree on what the cache
// holds and how it is cleaned.
void rule_attachcache(checkctx &c) {
  const char *const params[] = {"max-cache-size",        "max-cache-ttl",
                                "max-ncache-ttl",        "cleaning-interval",
                                "dnssec-accept-expired", "dnssec-validation",
                                "zero-no-soa-ttl-cache"};
  auto text = [](obj_t o) {
    std::string s;
    if (o != nullptr) cfg_print(o, [](void *cl, const char *t, int n) {
      static_cast<std::string *>(cl)->append(t, static_cast<std::size_t>(n));
    }, &s);
    return s;
  };
  struct user {
    const scope *s;
    bool attached;  // the first view naming the cache used attach-cache
    std::vector<std::string> values;
  };
  std::map<std::string, user> caches;
  std::vector<scope> all = scopes(c);
  for (const scope &s : all) {
    if (s.view == nullptr) continue;
    obj_t ac = lookup({s.vopts, s.options}, "attach-cache");
    std::string cache = name_key(str(ac) != nullptr ? str(ac) : s.viewname);
    user u{&s, ac != nullptr, {}};
    for (const char *p : params) u.values.push_back(text(lookup({s.vopts, s.options}, p)));
    auto [it, fresh] = caches.emplace(cache, u);
    // Views of one name in different classes keep their own caches
    // unless one of them asks to attach.
    if (!fresh && (ac != nullptr || it->second.attached) && it->second.values != u.values) {
      fail(c, s.view, "views %s and %s can't share the cache due to configuration parameter "
                      "mismatch",
           it->second.s->viewname, s.viewname);
    }
  }
}

// Rule: new-zone files are named after their view, so views allowing new
// zones must differ by name, not only by class.
void rule_newzones(checkctx &c) {
  std::map<std::string, const char *> seen;
  for (const scope &s : scopes(c)) {
    if (s.view == nullptr) continue;
    obj_t anz = lookup({s.vopts, s.options}, "allow-new-zones");
    if (anz == nullptr || !cfg_obj_isboolean(anz) || !cfg_obj_asboolean(anz)) continue;
    if (!seen.emplace(name_key(s.viewname), s.viewname).second) {
      fail(c, s.view, "view '%s': allow-new-zones needs a view name unique across classes",
           s.viewname);
    }
  }
}

// Rule: update-policy local grants the session key, which needs a file.
void rule_sessionkey(checkctx &c) {
  obj_t options = mget(c.config, CFG_CLAUSEKEY("options"));
  obj_t skf = mget(options, CFG_CLAUSEKEY("session-keyfile"));
  if (skf == nullptr || !cfg_obj_isvoid(skf)) return;
  for (obj_t m : all_maps(c)) {
    obj_t up = mget(m, CFG_CLAUSEKEY("update-policy"));
    if (const char *s = str(up); s != nullptr && strcasecmp(s, "local") == 0) {
      fail(c, up, "update-policy local requires a session key file (session-keyfile none)");
    }
  }
}

// Rule: search domains come from resolv.conf text and are written back
// into configuration text: no quoting or statement characters.
void rule_search(checkctx &c) {
  each(mget(c.config, CFG_CLAUSEKEY("pebble")), [&](obj_t p) {
    each(mget(p, CFG_CLAUSEKEY("search")), [&](obj_t s) {
      const char *t = str(s);
      if (t == nullptr) return;
      bool bad = false;
      for (const char *q = t; *q != '\0'; q++) {
        unsigned char ch = static_cast<unsigned char>(*q);
        if (ch == '"' || ch == '\\' || ch == ';' || ch == '}' || ch == '{' || std::iscntrl(ch)) {
          bad = true;
        }
      }
      if (bad || !is_name(t)) fail(c, s, "bad search domain");
    });
  });
}

// Warnings: legal settings that expose the server.
void rule_exposed(checkctx &c) {
  for (obj_t m : all_maps(c)) {
    each(mget(m, CFG_CLAUSEKEY("allow-update")), [&](obj_t e) {
      if (cfg_obj_isnetprefix(e)) {
        warn(c, e, "allow-update by address can be spoofed; prefer keys (update-policy)");
      }
    });
  }
  if (c.zone != nullptr) return;
  each(mget(c.config, CFG_CLAUSEKEY("statistics-channels")), [&](obj_t sc) {
    each(mget(sc, CFG_CLAUSEKEY("inet")), [&](obj_t i) {
      if (tget(i, "allow") == nullptr) {
        warn(c, i, "statistics channel without 'allow' is open to every address");
      }
    });
  });
  each(mget(c.config, CFG_CLAUSEKEY("pebble")), [&](obj_t p) {
    each(tget(mget(p, CFG_CLAUSEKEY("listen-on")), "addresses"), [&](obj_t a) {
      if (!cfg_obj_issockaddr(a)) return;
      const kel_sockaddr_t *sa = cfg_obj_assockaddr(a);
      bool loopback =
          (sa->type.sa.sa_family == AF_INET &&
           (ntohl(sa->type.sin.sin_addr.s_addr) >> 24) == 127) ||
          (sa->type.sa.sa_family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&sa->type.sin6.sin6_addr));
      if (!loopback) warn(c, a, "lightweight resolver listening on a non-loopback address");
    });
  });
}

struct rule {
  const char *name;
  void (*check)(checkctx &);
  bool zone;  // applies to a zone statement checked in its place
};

const rule rules[] = {
    {"keys", rule_keys, false},
    {"words", rule_words, true},
    {"dns64", rule_dns64, false},
    {"names", rule_names, true},
    {"lookaside", rule_lookaside, true},
    {"zone types", rule_zonetypes, true},
    {"duplicates", rule_duplicates, false},
    {"zone files", rule_files, false},
    {"zone class", rule_zoneclass, true},
    {"references", rule_references, true},
    {"ports", rule_ports, true},
    {"rate-limit", rule_ratelimit, true},
    {"sizes", rule_sizes, true},
    {"attach-cache", rule_attachcache, false},
    {"allow-new-zones", rule_newzones, false},
    {"session key", rule_sessionkey, true},
    {"search domains", rule_search, false},
    {"exposed", rule_exposed, true},
};

// ------------------------------------------------------------ what changed

const char *const kTopExcept[] = {"zone", "view", nullptr};
const char *const kViewExcept[] = {"zone", nullptr};

// Adds to out each zone of the list `zones` equal to its namesake in the
// list `before`.  Zones mostly stay where they were written: each is first
// compared with the one in its place, and only the others are looked up.
// True when every zone of `zones` has an equal namesake of its own and
// `before` has no other zone (the lists hold the same statements).
bool same_zones(obj_t before, obj_t zones, wren9_unchanged_t &out) {
  if (before == nullptr || zones == nullptr || !cfg_obj_islist(before) ||
      !cfg_obj_islist(zones)) {
    return before == nullptr && zones == nullptr;
  }
  auto name = [](obj_t z) { return str(tget(z, "name")); };
  std::size_t nbefore = 0;
  for (const cfg_listelt_t *e = cfg_list_first(before); e != nullptr; e = cfg_list_next(e)) {
    nbefore++;
  }
  out.reserve(out.size() + nbefore);
  std::vector<bool> taken(nbefore, false);  // namesakes already matched
  namekey_map<std::size_t> old;  // made at the first zone out of place
  auto lookup = [&](const char *n) -> std::size_t {
    if (old.empty()) {
      std::size_t i = 0;
      each(before, [&](obj_t z) {
        if (const char *bn = name(z); bn != nullptr) old.emplace(namekey(bn), i);
        i++;
      });
    }
    auto it = old.find(namekey(n));
    return it != old.end() ? it->second : nbefore;
  };
  std::vector<obj_t> olds;  // by position, made with the map
  bool all = true;
  std::size_t count = 0;
  const cfg_listelt_t *b = cfg_list_first(before);
  for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr;
       e = cfg_list_next(e), count++) {
    obj_t z = cfg_listelt_value(e);
    obj_t inplace = b != nullptr ? cfg_listelt_value(b) : nullptr;
    if (b != nullptr) b = cfg_list_next(b);
    const char *n = name(z);
    if (n == nullptr) {
      all = false;
      continue;
    }
    const char *pn = inplace != nullptr ? name(inplace) : nullptr;
    obj_t namesake = nullptr;
    std::size_t at = nbefore;
    if (pn != nullptr && namekey(pn) == namekey(n)) {
      namesake = inplace;
      at = count;
    } else if ((at = lookup(n)) < nbefore) {
      if (olds.empty()) each(before, [&](obj_t o) { olds.push_back(o); });
      namesake = olds[at];
    }
    if (namesake != nullptr && cfg_obj_equal(namesake, z)) {
      out[z] = namesake;
      if (taken[at]) all = false;
      taken[at] = true;
    } else {
      all = false;
    }
  }
  return all && count == nbefore;
}

std::string view_key(obj_t v) {
  const char *n = str(tget(v, "name"));
  const char *cl = str(tget(v, "class"));
  return name_key(n != nullptr ? n : "") + "/" + name_key(cl != nullptr ? cl : "in");
}

// The zone statements of config whose check in `checked` holds for them
// too: equal statements, in views equal but for their zones (matched by
// name and class), under top-level statements equal but for zones and
// views.  What a zone's rules read is all in there.  *same: the two hold
// the same zone statements in the same views and contexts (the rules
// across zones, which `checked` passed, would find what they found there).
wren9_unchanged_t unchanged_zones(obj_t config, obj_t checked, bool *same) {
  wren9_unchanged_t out;
  *same = false;
  if (checked == nullptr || !cfg_obj_ismap(checked) ||
      !cfg_map_equal_except(checked, config, kTopExcept)) {
    return out;
  }
  obj_t views = mget(config, CFG_CLAUSEKEY("view"));
  obj_t oldviews = mget(checked, CFG_CLAUSEKEY("view"));
  if ((views == nullptr) != (oldviews == nullptr)) return out;
  if (views == nullptr) {
    *same = same_zones(mget(checked, CFG_CLAUSEKEY("zone")), mget(config, CFG_CLAUSEKEY("zone")),
                       out);
    return out;
  }
  // Top-level zones beside views are refused; they are not passed over.
  bool all = mget(config, CFG_CLAUSEKEY("zone")) == nullptr &&
             mget(checked, CFG_CLAUSEKEY("zone")) == nullptr;
  std::unordered_map<std::string, obj_t> old;
  std::size_t nold = 0, nviews = 0;
  each(oldviews, [&](obj_t v) {
    old.emplace(view_key(v), v);
    nold++;
  });
  std::unordered_set<obj_t> matched;
  each(views, [&](obj_t v) {
    nviews++;
    auto it = old.find(view_key(v));
    if (it == old.end()) {
      all = false;
      return;
    }
    obj_t before = tget(it->second, "options"), now = tget(v, "options");
    if (!cfg_obj_equal(tget(it->second, "name"), tget(v, "name")) ||
        !cfg_obj_equal(tget(it->second, "class"), tget(v, "class")) ||
        !cfg_map_equal_except(before, now, kViewExcept)) {
      all = false;
      return;
    }
    if (!matched.insert(it->second).second) all = false;
    if (!same_zones(mget(before, CFG_CLAUSEKEY("zone")), mget(now, CFG_CLAUSEKEY("zone")), out)) {
      all = false;
    }
  });
  *same = all && nviews == nold && old.size() == nold;
  return out;
}

kel_result_t check_all(obj_t config, obj_t checked, kel_log_t *lctx, kel_mem_t *mctx,
                       wren9_unchanged_t *unchanged) {
  if (unchanged != nullptr) unchanged->clear();
  if (config == nullptr || !cfg_obj_ismap(config)) return KEL_R_FAILURE;
  checkctx c{config, lctx, mctx};
  c.unchanged = unchanged_zones(config, checked, &c.zones_as_checked);
  c.maps = collect_maps(c);
  for (const rule &r : rules) r.check(c);
  if (c.failed) return KEL_R_FAILURE;
  if (unchanged != nullptr) *unchanged = std::move(c.unchanged);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t wren9_check_kestrelconf(const cfg_obj_t *config, kel_log_t *lctx,
                                     kel_mem_t *mctx) {
  return check_all(config, nullptr, lctx, mctx, nullptr);
}

kel_result_t wren9_check_kestrelconf_since(const cfg_obj_t *config, const cfg_obj_t *checked,
                                           kel_log_t *lctx, kel_mem_t *mctx,
                                           wren9_unchanged_t *unchanged) {
  return check_all(config, checked, lctx, mctx, unchanged);
}

kel_result_t wren9_check_zone(const cfg_obj_t *config, const cfg_obj_t *view,
                              const cfg_obj_t *zone, kel_log_t *lctx, kel_mem_t *mctx) {
  if (config == nullptr || !cfg_obj_ismap(config) || zone == nullptr ||
      !cfg_obj_istuple(zone)) {
    return KEL_R_FAILURE;
  }
  checkctx c{config, lctx, mctx};
  c.zone = zone;
  c.zoneview = view;
  c.maps = collect_maps(c);
  for (const rule &r : rules) {
    if (r.zone) r.check(c);
  }
  return c.failed ? KEL_R_FAILURE : KEL_R_SUCCESS;
}

kel_result_t wren9_check_key(const cfg_obj_t *key, kel_log_t *lctx) {
  if (key == nullptr || !cfg_obj_ismap(key)) return KEL_R_FAILURE;
  return check_key(key, lctx) ? KEL_R_SUCCESS : KEL_R_FAILURE;
}

std::string wren9_zone_path(std::string_view directory, std::string_view file) {
  std::string joined;
  if (!directory.empty() && (file.empty() || file.front() != '/')) {
    joined.assign(directory);
    joined.push_back('/');
  }
  joined.append(file);
  // Lexically only: repeated slashes and "." parts go; ".." parts stay as
  // written (through a link they may lead elsewhere).
  std::string path;
  if (!joined.empty() && joined.front() == '/') path.push_back('/');
  std::size_t at = 0;
  while (at < joined.size()) {
    std::size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    std::string_view part(joined.data() + at, end - at);
    if (!part.empty() && part != ".") {
      if (!path.empty() && path.back() != '/') path.push_back('/');
      path.append(part);
    }
    at = end + 1;
  }
  return path.empty() ? std::string(".") : path;
}

kel_result_t wren9_check_addedzones(const cfg_obj_t *config,
                                    std::span<const wren9_addedzones> added, kel_log_t *lctx,
                                    kel_mem_t *mctx) {
  if (config == nullptr || !cfg_obj_ismap(config)) return KEL_R_FAILURE;
  checkctx c{config, lctx, mctx};
  std::vector<scope> all = scopes(c);
  std::vector<zonelist> lists;
  for (const scope &s : all) lists.push_back({&s, s.zones});
  bool names_a_file = false;
  for (const wren9_addedzones &a : added) {
    // The scope of the view the zones were added to (the view statements
    // are the configuration's own).
    const scope *in = nullptr;
    for (const scope &s : all) {
      if (s.view == a.view) in = &s;
    }
    if (in == nullptr) continue;
    lists.push_back({in, a.zones});
    each(a.zones, [&](obj_t z) {
      if (mget(tget(z, "options"), CFG_CLAUSEKEY("file")) != nullptr) names_a_file = true;
    });
  }
  if (names_a_file) check_files(c, lists);
  return c.failed ? KEL_R_FAILURE : KEL_R_SUCCESS;
}
