// Zone configuration (see kestrel/zoneconf.h).
#include <strings.h>

#include <array>
#include <cstring>
#include <iterator>
#include <string>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>

#include <dns/acl.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>

#include <kestrel/config.h>
#include <kestrel/log.h>
#include <kestrel/globals.h>
#include <kestrel/server.h>
#include <kestrel/zoneconf.h>
#include <kestrel/ssuconf.h>

#include "staticstub.h"

// The client code is not part of every build yet: referenced weakly, so
// a build without it registers no self test.
bool ns_client_isself(dns_view_t *view, dns_tsigkey_t *key, const kel_sockaddr_t *srcaddr,
                      const kel_sockaddr_t *dstaddr, dns_rdataclass_t rdclass, void *arg)
    __attribute__((weak));

namespace {

constexpr int kZoneStatCounters = 39;  // the per-zone request counters

// Without a server object there is nothing to reserve the address with, and the call does nothing.
void reserve_dispatch(const kel_sockaddr_t *addr) {
  if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, addr);
}

// Every zone looks its settings up through its own map, its view's, the
// options and the defaults: by the names' keys (CFG_CLAUSEKEY), made once.
const cfg_obj_t *lookup(const cfg_obj_t **maps, cfg_clausekey_t key) {
  const cfg_obj_t *obj = nullptr;
  // A failed search becomes null, so callers have one thing to test and need not handle a result
  // code.
  if (ns_config_getkey(maps, key, &obj) != KEL_R_SUCCESS) return nullptr;
  return obj;
}

// For options the defaults always hold.
const cfg_obj_t *must(const cfg_obj_t **maps, cfg_clausekey_t key) {
  const cfg_obj_t *obj = lookup(maps, key);
  // A missing option stops the program here. An option that may be absent from the defaults has to
  // be read with lookup and given its fallback by the caller, as check-wildcard and
  // use-alt-transfer-source are.
  INSIST(obj != nullptr);
  return obj;
}

bool getbool(const cfg_obj_t **maps, cfg_clausekey_t key) {
  return cfg_obj_asboolean(must(maps, key));
}

std::uint32_t getuint(const cfg_obj_t **maps, cfg_clausekey_t key) {
  return cfg_obj_asuint32(must(maps, key));
}

std::uint32_t getminutes(const cfg_obj_t **maps, cfg_clausekey_t key) {
  return ns_config_minutes(must(maps, key));
}

// "warn", "fail", "ignore".
enum class mode { warn, fail, ignore };
// The words are compared without regard to case, and a word other than these three trips the
// INSIST, so this is for options whose values are limited to them.
mode getmode(const cfg_obj_t *obj) {
  const char *s = cfg_obj_asstring(obj);
  if (strcasecmp(s, "warn") == 0) return mode::warn;
  if (strcasecmp(s, "fail") == 0) return mode::fail;
  INSIST(strcasecmp(s, "ignore") == 0);
  return mode::ignore;
}

// Both bits from one check/fail option: warn gives check, fail both.
void setcheckfail(dns_zone_t *zone, mode m, unsigned int check, unsigned int fail) {
  // Both bits are written in every mode, ignore included, so a zone configured a second time does
  // not keep a bit from its earlier setting.
  dns_zone_setoption(zone, check, m != mode::ignore);
  dns_zone_setoption(zone, fail, m == mode::fail);
}

// Recursive, one level for each word, with n the number of words found so far. The deepest level
// knows the total and allocates the array; each level then stores its own word on the way back.
// For "abc de" the third call sees the end with n = 2, allocates two slots, then slot 1 gets "de"
// and slot 0 gets "abc".
kel_result_t strtoargvsub(kel_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp,
                          unsigned int n) {
  while (*s == ' ' || *s == '\t') s++;
  if (*s == '\0') {
    *argcp = n;
    *argvp = nullptr;
    // Blank text gives a count of zero and a null array, with nothing allocated, so the caller has
    // nothing to free.
    if (n == 0) return KEL_R_SUCCESS;
    *argvp = static_cast<char **>(kel_mem_get(mctx, n * sizeof(char *)));
    return *argvp == nullptr ? KEL_R_NOMEMORY : KEL_R_SUCCESS;
  }
  char *p = s;
  while (*p != ' ' && *p != '\t' && *p != '\0') p++;
  // The blank after the word is overwritten with a terminator and stepped over. At the end of the
  // text p stays on the existing terminator, so the next level sees an empty rest instead of
  // reading past it.
  if (*p != '\0') *p++ = '\0';
  kel_result_t r = strtoargvsub(mctx, p, argcp, argvp, n + 1);
  if (r != KEL_R_SUCCESS) return r;
  (*argvp)[n] = s;
  return KEL_R_SUCCESS;
}

// The journal size option: -1 first, then the value; too large refused.
kel_result_t setjournalsize(const cfg_obj_t **maps, dns_zone_t *zone, dns_zone_t *raw) {
  if (raw != nullptr) dns_zone_setjournalsize(raw, -1);
  dns_zone_setjournalsize(zone, -1);
  const cfg_obj_t *obj = must(maps, CFG_CLAUSEKEY("max-journal-size"));
  std::int32_t size;
  if (cfg_obj_isstring(obj)) {
    INSIST(strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0);
    // The same number as the largest value accepted below, so "unlimited" and 2147483647 come out
    // alike.
    size = 0x7fffffff;
  } else {
    std::uint64_t value = cfg_obj_asuint64(obj);
    // The limit is what a signed 32-bit size can hold: 2147483647 passes and 2147483648 is
    // refused. After a refusal the zones keep the -1 set above.
    if (value > 0x7fffffffULL) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "'max-journal-size %lld' is too large",
                  static_cast<long long>(value));
      return KEL_R_RANGE;
    }
    size = static_cast<std::int32_t>(value);
  }
  if (raw != nullptr) dns_zone_setjournalsize(raw, size);
  dns_zone_setjournalsize(zone, size);
  return KEL_R_SUCCESS;
}

// Whether an address list is of the masters form (elements with keys).
bool haskeys(const cfg_obj_t *list) {
  const cfg_listelt_t *e = cfg_list_first(cfg_tuple_get(list, "addresses"));
  // The first element decides for the whole list. An empty list counts as the keyed form, which
  // sends it down the keyed path of setserverlist.
  return e == nullptr || cfg_obj_istuple(cfg_listelt_value(e));
}

// An address list with keys (also-notify, masters) onto the zone.
kel_result_t setserverlist(const cfg_obj_t *config, const cfg_obj_t *obj, dns_zone_t *zone,
                           bool masters, std::uint32_t *countp) {
  kel_mem_t *mctx = dns_zone_getmctx(zone);
  kel_sockaddr_t *addrs = nullptr;
  dns_name_t **keys = nullptr;
  std::uint32_t count = 0;
  kel_result_t r = KEL_R_SUCCESS;
  // A null obj skips both readers and reaches the keyed setter with null arrays and a count of
  // zero, so a zone with no such clause is still given an explicit empty list.
  if (obj != nullptr && !haskeys(obj)) {
    // A plain address list (the grammar's also-notify): no keys.
    r = ns_config_getiplist(config, obj, 0, mctx, &addrs, &count);
    if (r != KEL_R_SUCCESS) return r;
    r = masters ? dns_zone_setmasters(zone, addrs, count)
                : dns_zone_setalsonotify(zone, addrs, count);
    // Given back whether or not the setter succeeded; its result is kept in r and returned after
    // the clean-up.
    ns_config_putiplist(mctx, &addrs, count);
    if (countp != nullptr) *countp = count;
    return r;
  }
  if (obj != nullptr) {
    r = ns_config_getipandkeylist(config, obj, mctx, &addrs, &keys, &count);
    if (r != KEL_R_SUCCESS) return r;
  }
  r = masters ? dns_zone_setmasterswithkeys(zone, addrs, keys, count)
              : dns_zone_setalsonotifywithkeys(zone, addrs, keys, count);
  // With a count of zero there is no list to put back. The count is reported even when the setter
  // failed, but not when reading the list did, since that returned earlier.
  if (count != 0) ns_config_putipandkeylist(mctx, &addrs, &keys, count);
  if (countp != nullptr) *countp = count;
  return r;
}

using srcsetter_t = kel_result_t (*)(dns_zone_t *, const kel_sockaddr_t *);
// Reads through must, so each source option used here needs a default. The setter is passed in so
// that IPv4 and IPv6, notify and transfer sources share one path.
kel_result_t setsource(const cfg_obj_t **maps, cfg_clausekey_t key, dns_zone_t *zone,
                       srcsetter_t set) {
  return set(zone, cfg_obj_assockaddr(must(maps, key)));
}

// Decides more than NOTIFY: in ns_zone_configure it guards the whole block with outgoing transfer
// limits, journal size, IXFR and name checks, and in ns_zone_configure_shared the allow-transfer
// ACL.
bool sends_notify(dns_zonetype_t ztype) {
  return ztype != dns_zone_stub && ztype != dns_zone_staticstub && ztype != dns_zone_redirect;
}

// The same three types whose transfer sources ns_zone_configure sets in its closing switch. A type
// added to one has to be added to the other, or its source addresses are set but not reserved.
bool transfers_in(dns_zonetype_t ztype) {
  return ztype == dns_zone_slave || ztype == dns_zone_stub || ztype == dns_zone_redirect;
}

// The reserved ports the zone's sources ask the server to keep open (the
// server drops the reservations no zone renewed in a load).
void reserve_sources(dns_zone_t *zone, dns_zone_t *mayberaw, dns_zonetype_t ztype) {
  // Notify sources are read from the zone itself and transfer sources from the raw zone when there
  // is one, because that is where ns_zone_configure put them.
  if (sends_notify(ztype)) {
    reserve_dispatch(dns_zone_getnotifysrc4(zone));
    reserve_dispatch(dns_zone_getnotifysrc6(zone));
  }
  if (transfers_in(ztype)) {
    reserve_dispatch(dns_zone_getxfrsource4(mayberaw));
    reserve_dispatch(dns_zone_getxfrsource6(mayberaw));
  }
}

// Ties a clause name to the view member that caches its compiled ACL; the pointer to member lets
// ns_zone_configureacl serve all the kinds with one body.
struct aclkind {
  const char *option;
  dns_acl_t *dns_view::*slot;
};
// Every zone asks for up to six of them, in up to four maps each.
cfg_clausekey_t aclkey(ns_zoneacl_kind kind);
// Indexed directly by ns_zoneacl_kind, here and in the key table made from it, so the rows must
// stay in the order of that enumeration. A row out of place would read one clause and cache it in
// another's slot.
const aclkind aclkinds[] = {
    {"allow-notify", &dns_view::notifyacl},
    {"allow-query", &dns_view::queryacl},
    {"allow-query-on", &dns_view::queryonacl},
    {"allow-transfer", &dns_view::transferacl},
    {"allow-update", &dns_view::updateacl},
    {"allow-update-forwarding", &dns_view::upfwdacl},
};

cfg_clausekey_t aclkey(ns_zoneacl_kind kind) {
  // Filled once, on the first call, and reused by every later one; initialisation of a local
  // static is thread-safe in C++.
  static const auto keys = [] {
    std::array<cfg_clausekey_t, std::size(aclkinds)> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = cfg_clausekey(aclkinds[i].option);
    return k;
  }();
  return keys[kind];
}

}  // namespace

// The text is cut up in place and the words point into it, so it must be writable and outlive the
// array. The array is the caller's to give back to mctx, with a size of *argcp pointers.
kel_result_t ns_zone_strtoargv(kel_mem_t *mctx, char *text, unsigned int *argcp,
                               char ***argvp) {
  REQUIRE(mctx != nullptr && text != nullptr && argcp != nullptr && argvp != nullptr);
  return strtoargvsub(mctx, text, argcp, argvp, 0);
}

dns_zonetype_t ns_zone_typefromconfig(const cfg_obj_t *zoptions) {
  const cfg_obj_t *obj = nullptr;
  kel_result_t r = cfg_map_get(zoptions, "type", &obj);
  // A zone statement without a type stops the program, so the configuration must have been checked
  // before it comes here.
  INSIST(r == KEL_R_SUCCESS);
  return ns_config_getzonetype(obj);
}

// Looks in the zone's own options first, then at the ACL already compiled in the view, then in the
// view's options, the global options and the defaults. The first clause found is compiled and set;
// if there is none the zone's ACL is cleared.
kel_result_t ns_zone_configureacl(const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                                  const cfg_obj_t *config, ns_zoneacl_kind kind,
                                  cfg_aclconfctx_t *actx, dns_zone_t *zone,
                                  ns_zone_aclsetter_t setzacl,
                                  ns_zone_aclclearer_t clearzacl) {
  REQUIRE(kind <= ns_zoneacl_updateforwarding);
  REQUIRE(zone != nullptr && setzacl != nullptr && clearzacl != nullptr);
  const aclkind &k = aclkinds[kind];
  const cfg_clausekey_t key = aclkey(kind);
  dns_view_t *view = dns_zone_getview(zone);
  // Null means "do not share": either the zone has no view, or, further down, it has a clause of
  // its own. Otherwise this is the view's slot, which may still be empty.
  dns_acl_t **shared = view != nullptr ? &(view->*k.slot) : nullptr;
  const cfg_obj_t *aclobj = nullptr;

  if (zconfig != nullptr) {
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    if (zoptions != nullptr && cfg_map_getkey(zoptions, key, &aclobj) == KEL_R_SUCCESS)
      shared = nullptr;  // a zone's own ACL is never shared
  }
  if (aclobj == nullptr) {
    // An earlier zone of this view has already compiled the inherited clause, so neither the
    // search nor the compilation is repeated.
    if (shared != nullptr && *shared != nullptr) {
      setzacl(zone, *shared);
      return KEL_R_SUCCESS;
    }
    // Room for view options, global options and defaults plus the closing null. The zone's own
    // options are left out because they were searched above.
    const cfg_obj_t *maps[4];
    int i = 0;
    if (vconfig != nullptr) {
      const cfg_obj_t *voptions = cfg_tuple_get(vconfig, "options");
      if (voptions != nullptr) maps[i++] = voptions;
    }
    const cfg_obj_t *options = nullptr;
    if (config != nullptr &&
        cfg_map_getkey(config, CFG_CLAUSEKEY("options"), &options) == KEL_R_SUCCESS)
      maps[i++] = options;
    maps[i++] = ns_g_defaults;
    maps[i] = nullptr;
    if (ns_config_getkey(maps, key, &aclobj) != KEL_R_SUCCESS) {
      // Clearing matters for a zone being configured again, which could otherwise keep the ACL
      // from a clause that has since been removed.
      clearzacl(zone);
      return KEL_R_SUCCESS;
    }
  }
  dns_acl_t *acl = nullptr;
  kel_result_t r =
      cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, dns_zone_getmctx(zone), 0, &acl);
  // Nothing has been changed yet at this point: the zone keeps the ACL it had and the view's slot
  // stays empty, so a later zone will try the clause again.
  if (r != KEL_R_SUCCESS) return r;
  setzacl(zone, acl);
  // Leaves the compiled ACL in the view for the zones after this one. The slot takes its own
  // reference, so the local one can be dropped below. Only an empty slot gets here, as a filled
  // one returned earlier.
  if (shared != nullptr) dns_acl_attach(acl, shared);
  dns_acl_detach(&acl);
  return KEL_R_SUCCESS;
}

// Answers whether an existing zone object can be kept for a new statement: the type, the use of
// inline signing and the file name must all agree. A static-stub zone is refused before any
// comparison.
bool ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig) {
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  dns_zonetype_t ztype = ns_zone_typefromconfig(zoptions);
  if (ztype == dns_zone_staticstub) {
    dns_zone_log(zone, KEL_LOG_DEBUG(1), "not reusable: staticstub");
    return false;
  }
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  // With inline signing the raw zone carries the configured type and file name, while its signed
  // twin is a master with ".signed" added to the name. Comparing the twin would report a mismatch
  // each time for a zone that has a file.
  dns_zone_t *cmp = raw != nullptr ? raw : zone;
  const char *zfile = dns_zone_getfile(cmp);
  dns_zonetype_t ctype = dns_zone_gettype(cmp);
  bool hadraw = raw != nullptr;
  // Given back before the checks, so that none of the early returns below has to do it.
  if (raw != nullptr) dns_zone_detach(&raw);

  const cfg_obj_t *obj = nullptr;
  bool inline_signing = cfg_map_get(zoptions, "inline-signing", &obj) == KEL_R_SUCCESS &&
                        cfg_obj_asboolean(obj);
  if (!inline_signing && hadraw) {
    dns_zone_log(zone, KEL_LOG_DEBUG(1), "not reusable: old zone was inline-signing");
    return false;
  }
  if (inline_signing && !hadraw) {
    dns_zone_log(zone, KEL_LOG_DEBUG(1), "not reusable: old zone was not inline-signing");
    return false;
  }
  if (ztype != ctype) {
    dns_zone_log(zone, KEL_LOG_DEBUG(1), "not reusable: type mismatch");
    return false;
  }
  obj = nullptr;
  const char *cfile =
      cfg_map_get(zoptions, "file", &obj) == KEL_R_SUCCESS ? cfg_obj_asstring(obj) : nullptr;
  // Equal means both names are absent, or both are present and the same to the letter. A name on
  // one side alone is a mismatch, as is a difference in case.
  if (!((cfile == nullptr && zfile == nullptr) ||
        (cfile != nullptr && zfile != nullptr && std::strcmp(cfile, zfile) == 0))) {
    dns_zone_log(zone, KEL_LOG_DEBUG(1), "not reusable: filename mismatch");
    return false;
  }
  return true;
}

// Applies one zone statement to a zone and, with inline signing, to its raw twin. Settings go from
// the general to those tied to the type, then on to the ACLs. The first error returns at once and
// what was already set stays set, so a failed call leaves the zone partly configured.
kel_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                               const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac,
                               dns_zone_t *zone, dns_zone_t *raw) {
  REQUIRE(zconfig != nullptr && zone != nullptr);
  kel_mem_t *mctx = dns_zone_getmctx(zone);
  dns_zone_t *mayberaw = raw != nullptr ? raw : zone;
  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const cfg_obj_t *options = nullptr;
  if (config != nullptr && cfg_map_get(config, "options", &options) != KEL_R_SUCCESS)
    options = nullptr;

  // At most four maps, the most specific first, and a closing null that ends the search. The order
  // is what lets a zone's setting override its view's, and a view's override the global one.
  const cfg_obj_t *maps[5];
  int n = 0;
  maps[n++] = zoptions;
  const cfg_obj_t *vclassobj = nullptr;
  if (vconfig != nullptr) {
    const cfg_obj_t *voptions = cfg_tuple_get(vconfig, "options");
    if (voptions != nullptr) maps[n++] = voptions;
    vclassobj = cfg_tuple_get(vconfig, "class");
  }
  if (options != nullptr) maps[n++] = options;
  maps[n++] = ns_g_defaults;
  maps[n] = nullptr;

  // For clauses that count only in the zone's own statement, such as file, journal and masters; a
  // value in the view or the global options is not seen through this.
  auto zonelevel = [&](const char *name) -> const cfg_obj_t * {
    const cfg_obj_t *obj = nullptr;
    return cfg_map_get(zoptions, name, &obj) == KEL_R_SUCCESS ? obj : nullptr;
  };

  // Class.
  dns_rdataclass_t vclass = dns_rdataclass_in, zclass;
  kel_result_t r = KEL_R_SUCCESS;
  if (vconfig != nullptr) {
    r = ns_config_getclass(vclassobj, dns_rdataclass_in, &vclass);
    if (r != KEL_R_SUCCESS) return r;
  }
  // The zone's class falls back to the view's, which itself falls back to IN, so a zone with no
  // class in a CH view becomes CH.
  r = ns_config_getclass(cfg_tuple_get(zconfig, "class"), vclass, &zclass);
  if (r != KEL_R_SUCCESS) return r;
  dns_zone_setclass(zone, zclass);
  if (raw != nullptr) dns_zone_setclass(raw, zclass);

  // Type.
  dns_zonetype_t ztype = ns_zone_typefromconfig(zoptions);
  if (raw != nullptr) {
    dns_zone_settype(raw, ztype);
    // The signed twin is a master whatever the statement says: an inline-signed slave has a slave
    // as its raw zone and a master in front. ztype stays the configured type, so the tests on it
    // below speak of the raw zone when there is one.
    dns_zone_settype(zone, dns_zone_master);
  } else {
    dns_zone_settype(zone, ztype);
  }

  // Database.
  const cfg_obj_t *dbobj = zonelevel("database");
  {
    char *cpval = nullptr;
    // A std::string and not a literal, because ns_zone_strtoargv writes terminators into the text
    // it is given. The configured text is duplicated for the same reason.
    std::string rbt = "rbt";
    if (dbobj != nullptr) {
      cpval = kel_mem_strdup(mctx, cfg_obj_asstring(dbobj));
      if (cpval == nullptr) return KEL_R_NOMEMORY;
    }
    unsigned int dbargc = 0;
    char **dbargv = nullptr;
    r = ns_zone_strtoargv(mctx, cpval != nullptr ? cpval : rbt.data(), &dbargc, &dbargv);
    if (r == KEL_R_SUCCESS) {
      // An empty text leaves the default database.
      if (dbargc > 0) r = dns_zone_setdbtype(zone, dbargc, dbargv);
      if (dbargv != nullptr) kel_mem_put(mctx, dbargv, dbargc * sizeof(char *));
    }
    // Freed after dns_zone_setdbtype has run, since the words in dbargv point into this copy.
    if (cpval != nullptr) kel_mem_free(mctx, cpval);
    if (r != KEL_R_SUCCESS) return r;
  }

  // File.
  const cfg_obj_t *fileobj = zonelevel("file");
  const char *filename = fileobj != nullptr ? cfg_obj_asstring(fileobj) : nullptr;
  // A master must get its data from somewhere: a file or a database clause of its own. Other types
  // may have neither, and then reach dns_zone_setfile2 with a null name.
  if (ztype == dns_zone_master && dbobj == nullptr && filename == nullptr) {
    ns_log_server(KEL_LOG_ERROR, "zone '%s': 'file' not specified", zname);
    return KEL_R_FAILURE;
  }
  dns_masterformat_t format =
      ztype == dns_zone_slave ? dns_masterformat_raw : dns_masterformat_text;
  // Replaces the default just chosen, raw for a slave and text for the rest, when the option is
  // set at any level. These two words are compared with regard to case, unlike most others in this
  // function.
  if (const cfg_obj_t *f = lookup(maps, CFG_CLAUSEKEY("masterfile-format")); f != nullptr) {
    const char *s = cfg_obj_asstring(f);
    if (std::strcmp(s, "text") == 0)
      format = dns_masterformat_text;
    else if (std::strcmp(s, "raw") == 0)
      format = dns_masterformat_raw;
    else
      INSIST(false);
  }
  if (raw != nullptr && filename != nullptr) {
    r = dns_zone_setfile2(raw, filename, format);
    if (r != KEL_R_SUCCESS) return r;
    // For a file named "db.example" the raw zone gets "db.example" in the chosen format and the
    // signed zone gets "db.example.signed", which is in raw format whatever masterfile-format
    // says.
    std::string signedname = std::string(filename) + ".signed";
    r = dns_zone_setfile2(zone, signedname.c_str(), dns_masterformat_raw);
  } else {
    r = dns_zone_setfile2(zone, filename, format);
  }
  if (r != KEL_R_SUCCESS) return r;

  // Journal.
  if (const cfg_obj_t *j = zonelevel("journal"); j != nullptr) {
    r = dns_zone_setjournal(mayberaw, cfg_obj_asstring(j));
    if (r != KEL_R_SUCCESS) return r;
  }

  // Dial-up.
  {
    const cfg_obj_t *obj = must(maps, CFG_CLAUSEKEY("dialup"));
    dns_dialuptype_t dialup = dns_dialuptype_no;
    if (cfg_obj_isboolean(obj)) {
      dialup = cfg_obj_asboolean(obj) ? dns_dialuptype_yes : dns_dialuptype_no;
    } else {
      const char *s = cfg_obj_asstring(obj);
      if (strcasecmp(s, "notify") == 0)
        dialup = dns_dialuptype_notify;
      else if (strcasecmp(s, "notify-passive") == 0)
        dialup = dns_dialuptype_notifypassive;
      else if (strcasecmp(s, "refresh") == 0)
        dialup = dns_dialuptype_refresh;
      else if (strcasecmp(s, "passive") == 0)
        dialup = dns_dialuptype_passive;
      else
        INSIST(false);
    }
    if (raw != nullptr) dns_zone_setdialup(raw, dialup);
    dns_zone_setdialup(zone, dialup);
  }

  // Statistics.
  {
    const cfg_obj_t *obj = must(maps, CFG_CLAUSEKEY("zone-statistics"));
    dns_zonestat_level_t level = dns_zonestat_terse;
    // A plain "no" means terse, not none; turning the level down to none takes the word itself. A
    // plain "yes" means full.
    if (cfg_obj_isboolean(obj)) {
      level = cfg_obj_asboolean(obj) ? dns_zonestat_full : dns_zonestat_terse;
    } else {
      const char *s = cfg_obj_asstring(obj);
      if (strcasecmp(s, "full") == 0)
        level = dns_zonestat_full;
      else if (strcasecmp(s, "terse") == 0)
        level = dns_zonestat_terse;
      else if (strcasecmp(s, "none") == 0)
        level = dns_zonestat_none;
      else
        INSIST(false);
    }
    dns_zone_setstatlevel(zone, level);
    kel_stats_t *stats = nullptr;
    // Request counters are made for the full level alone. At the other levels a null is handed
    // over, so the setter is called in each case and not just when counters exist.
    if (level == dns_zonestat_full) {
      r = kel_stats_create(mctx, &stats, kZoneStatCounters);
      if (r != KEL_R_SUCCESS) return r;
    }
    dns_zone_setrequeststats(zone, stats);
    // Drops the reference from creation, after the zone has been given the counters.
    if (stats != nullptr) kel_stats_detach(&stats);
  }

  if (sends_notify(ztype)) {
    // Notify.
    const cfg_obj_t *obj = must(maps, CFG_CLAUSEKEY("notify"));
    dns_notifytype_t notifytype;
    if (cfg_obj_isboolean(obj)) {
      notifytype = cfg_obj_asboolean(obj) ? dns_notifytype_yes : dns_notifytype_no;
    } else {
      const char *s = cfg_obj_asstring(obj);
      if (strcasecmp(s, "explicit") == 0)
        notifytype = dns_notifytype_explicit;
      else if (strcasecmp(s, "master-only") == 0)
        notifytype = dns_notifytype_masteronly;
      else
        INSIST(false);
    }
    // The configured notify type goes to the signed zone below; the raw twin is turned off
    // explicitly so that it sends none for its unsigned content.
    if (raw != nullptr) dns_zone_setnotifytype(raw, dns_notifytype_no);
    dns_zone_setnotifytype(zone, notifytype);

    // Read through all the maps, so a list in the view or the global options applies too; with
    // none anywhere the zone gets an empty list.
    r = setserverlist(config, lookup(maps, CFG_CLAUSEKEY("also-notify")), zone, false, nullptr);
    if (r != KEL_R_SUCCESS) return r;
    r = setsource(maps, CFG_CLAUSEKEY("notify-source"), zone, dns_zone_setnotifysrc4);
    if (r != KEL_R_SUCCESS) return r;
    r = setsource(maps, CFG_CLAUSEKEY("notify-source-v6"), zone, dns_zone_setnotifysrc6);
    if (r != KEL_R_SUCCESS) return r;
    dns_zone_setoption(zone, DNS_ZONEOPT_NOTIFYTOSOA, getbool(maps, CFG_CLAUSEKEY("notify-to-soa")));

    dns_zone_setisself(zone, ns_client_isself != nullptr ? ns_client_isself : nullptr,
                       nullptr);

    dns_zone_setmaxxfrout(zone, getminutes(maps, CFG_CLAUSEKEY("max-transfer-time-out")));
    dns_zone_setidleout(zone, getminutes(maps, CFG_CLAUSEKEY("max-transfer-idle-out")));

    r = setjournalsize(maps, zone, raw);
    if (r != KEL_R_SUCCESS) return r;

    obj = must(maps, CFG_CLAUSEKEY("ixfr-from-differences"));
    bool ixfrdiff;
    if (cfg_obj_isboolean(obj)) {
      ixfrdiff = cfg_obj_asboolean(obj);
    } else {
      const char *s = cfg_obj_asstring(obj);
      // The words switch the option on for zones of that type: "master" gives true on a master and
      // false on a slave. The value takes effect only when there is no raw zone.
      if (strcasecmp(s, "master") == 0)
        ixfrdiff = ztype == dns_zone_master;
      else if (strcasecmp(s, "slave") == 0)
        ixfrdiff = ztype == dns_zone_slave;
      else
        INSIST(false);
    }
    if (raw != nullptr) {
      // The signed zone is always built from the raw zone's differences.
      dns_zone_setoption(raw, DNS_ZONEOPT_IXFRFROMDIFFS, true);
      dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, true);
    } else {
      dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, ixfrdiff);
    }

    dns_zone_setrequestixfr(zone, getbool(maps, CFG_CLAUSEKEY("request-ixfr")));

    obj = nullptr;
    // The option is kept by role, and every type here other than master takes the "slave" entry.
    r = ns_checknames_get(maps, ztype == dns_zone_master ? "master" : "slave", &obj);
    INSIST(r == KEL_R_SUCCESS && obj != nullptr);
    mode cn = getmode(obj);
    if (raw != nullptr) {
      // Names are checked where the data comes in, which is the raw zone. Both bits are cleared on
      // the signed twin so that it does not check the same names again.
      setcheckfail(raw, cn, DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL);
      dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMES, false);
      dns_zone_setoption(zone, DNS_ZONEOPT_CHECKNAMESFAIL, false);
    } else {
      setcheckfail(zone, cn, DNS_ZONEOPT_CHECKNAMES, DNS_ZONEOPT_CHECKNAMESFAIL);
    }

    dns_zone_setnotifydelay(zone, getuint(maps, CFG_CLAUSEKEY("notify-delay")));
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKSIBLING, getbool(maps, CFG_CLAUSEKEY("check-sibling")));
    dns_zone_setoption(zone, DNS_ZONEOPT_CHECKSPF,
                       getmode(must(maps, CFG_CLAUSEKEY("check-spf"))) == mode::warn);
    dns_zone_setzeronosoattl(zone, getbool(maps, CFG_CLAUSEKEY("zero-no-soa-ttl")));
    dns_zone_setoption(zone, DNS_ZONEOPT_NSEC3TESTZONE, getbool(maps, CFG_CLAUSEKEY("nsec3-test-zone")));
  } else if (ztype == dns_zone_redirect) {
    // A redirect zone is left out by sends_notify, so the two settings it still needs, notify off
    // and a journal size, are made here.
    dns_zone_setnotifytype(zone, dns_notifytype_no);
    r = setjournalsize(maps, zone, nullptr);
    if (r != KEL_R_SUCCESS) return r;
  }

  if (ztype == dns_zone_master) {
    // The update policy belongs with the zone that takes the updates, which is the raw one under
    // inline signing.
    r = ns_zone_configuressutable(zoptions, mayberaw, zname);
    if (r != KEL_R_SUCCESS) return r;
  }

  // The second half of the test brings in inline-signed slaves: their raw zone is a slave, but the
  // signed twin needs the signing settings, and these are set on zone and not on mayberaw.
  if (ztype == dns_zone_master || raw != nullptr) {
    const cfg_obj_t *obj = must(maps, CFG_CLAUSEKEY("sig-validity-interval"));
    std::uint32_t seconds = cfg_obj_asuint32(cfg_tuple_get(obj, "validity")) * 86400;
    dns_zone_setsigvalidityinterval(zone, seconds);
    const cfg_obj_t *resignobj = cfg_tuple_get(obj, "re-sign");
    std::uint32_t resign;
    // Without a re-sign value it is a quarter of the validity: 30 days are 2592000 seconds, giving
    // 648000, or 7.5 days. A given value counts days when the validity is over 7 days and hours
    // otherwise: 5 means 432000 seconds with a validity of 30, but 18000 with one of 7.
    if (resignobj == nullptr || cfg_obj_isvoid(resignobj))
      resign = seconds / 4;
    else if (seconds > 7 * 86400)
      resign = cfg_obj_asuint32(resignobj) * 86400;
    else
      resign = cfg_obj_asuint32(resignobj) * 3600;
    dns_zone_setsigresigninginterval(zone, resign);

    if (const cfg_obj_t *kd = lookup(maps, CFG_CLAUSEKEY("key-directory")); kd != nullptr) {
      r = dns_zone_setkeydirectory(zone, cfg_obj_asstring(kd));
      if (r != KEL_R_SUCCESS) return r;
    }
    dns_zone_setsignatures(zone, getuint(maps, CFG_CLAUSEKEY("sig-signing-signatures")));
    dns_zone_setnodes(zone, getuint(maps, CFG_CLAUSEKEY("sig-signing-nodes")));
    dns_zone_setprivatetype(zone,
                            static_cast<dns_rdatatype_t>(getuint(maps, CFG_CLAUSEKEY("sig-signing-type"))));
    dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, getbool(maps, CFG_CLAUSEKEY("update-check-ksk")));
    dns_zone_setoption(zone, DNS_ZONEOPT_DNSKEYKSKONLY,
                       getbool(maps, CFG_CLAUSEKEY("dnssec-dnskey-kskonly")));
    r = dns_zone_setrefreshkeyinterval(zone, getuint(maps, CFG_CLAUSEKEY("dnssec-loadkeys-interval")));
    if (r != KEL_R_SUCCESS) return r;
    // When the zone has no such clause the key options are left untouched. "maintain" implies
    // "allow" and sets both; "off" clears both.
    if (const cfg_obj_t *ad = zonelevel("auto-dnssec"); ad != nullptr) {
      const char *s = cfg_obj_asstring(ad);
      bool allow = false, maint = false;
      if (strcasecmp(s, "allow") == 0) {
        allow = true;
      } else if (strcasecmp(s, "maintain") == 0) {
        allow = maint = true;
      } else {
        INSIST(strcasecmp(s, "off") == 0);
      }
      dns_zone_setkeyopt(zone, DNS_ZONEKEY_ALLOW, allow);
      dns_zone_setkeyopt(zone, DNS_ZONEKEY_MAINTAIN, maint);
    }
  }

  if (ztype == dns_zone_master) {
    // Read with lookup and not must: when the option is nowhere to be found the check is off.
    const cfg_obj_t *obj = lookup(maps, CFG_CLAUSEKEY("check-wildcard"));
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKWILDCARD,
                       obj != nullptr && cfg_obj_asboolean(obj));
    setcheckfail(mayberaw, getmode(must(maps, CFG_CLAUSEKEY("check-dup-records"))),
                 DNS_ZONEOPT_CHECKDUPRR, DNS_ZONEOPT_CHECKDUPRRFAIL);
    setcheckfail(mayberaw, getmode(must(maps, CFG_CLAUSEKEY("check-mx"))), DNS_ZONEOPT_CHECKMX,
                 DNS_ZONEOPT_CHECKMXFAIL);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_CHECKINTEGRITY,
                       getbool(maps, CFG_CLAUSEKEY("check-integrity")));
    // The CNAME checks count the other way: both bits clear is fail.
    mode m = getmode(must(maps, CFG_CLAUSEKEY("check-mx-cname")));
    // For warn this gives WARN set and IGNORE clear, for ignore both set, and for fail neither.
    // setcheckfail cannot be used here, as it would set both bits for fail.
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_WARNMXCNAME, m != mode::fail);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_IGNOREMXCNAME, m == mode::ignore);
    m = getmode(must(maps, CFG_CLAUSEKEY("check-srv-cname")));
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_WARNSRVCNAME, m != mode::fail);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_IGNORESRVCNAME, m == mode::ignore);
    dns_zone_setoption(mayberaw, DNS_ZONEOPT_SECURETOINSECURE,
                       getbool(maps, CFG_CLAUSEKEY("dnssec-secure-to-insecure")));
    if (const cfg_obj_t *um = zonelevel("dnssec-update-mode"); um != nullptr) {
      const char *s = cfg_obj_asstring(um);
      if (strcasecmp(s, "no-resign") == 0)
        dns_zone_setkeyopt(zone, DNS_ZONEKEY_NORESIGN, true);
      else
        INSIST(strcasecmp(s, "maintain") == 0);
    }
    const char *sum = cfg_obj_asstring(must(maps, CFG_CLAUSEKEY("serial-update-method")));
    dns_zone_setserialupdatemethod(zone, strcasecmp(sum, "unixtime") == 0
                                             ? dns_updatemethod_unixtime
                                             : dns_updatemethod_increment);
  }

  switch (ztype) {
    case dns_zone_slave:
    case dns_zone_stub:
    case dns_zone_redirect: {
      std::uint32_t count = 0;
      // Masters must stand in the zone's own statement and are not inherited. They go to the raw
      // zone when there is one, as do the limits, timers and sources below, because that is the
      // zone that transfers in.
      r = setserverlist(config, zonelevel("masters"), mayberaw, true, &count);
      if (r != KEL_R_SUCCESS) return r;
      // Needs more than one address: with a single master the option stays off even when
      // multi-master is set to yes.
      dns_zone_setoption(mayberaw, DNS_ZONEOPT_MULTIMASTER,
                         count > 1 && getbool(maps, CFG_CLAUSEKEY("multi-master")));
      dns_zone_setmaxxfrin(mayberaw, getminutes(maps, CFG_CLAUSEKEY("max-transfer-time-in")));
      dns_zone_setidlein(mayberaw, getminutes(maps, CFG_CLAUSEKEY("max-transfer-idle-in")));
      dns_zone_setmaxrefreshtime(mayberaw, getuint(maps, CFG_CLAUSEKEY("max-refresh-time")));
      dns_zone_setminrefreshtime(mayberaw, getuint(maps, CFG_CLAUSEKEY("min-refresh-time")));
      dns_zone_setmaxretrytime(mayberaw, getuint(maps, CFG_CLAUSEKEY("max-retry-time")));
      dns_zone_setminretrytime(mayberaw, getuint(maps, CFG_CLAUSEKEY("min-retry-time")));
      r = setsource(maps, CFG_CLAUSEKEY("transfer-source"), mayberaw, dns_zone_setxfrsource4);
      if (r != KEL_R_SUCCESS) return r;
      r = setsource(maps, CFG_CLAUSEKEY("transfer-source-v6"), mayberaw, dns_zone_setxfrsource6);
      if (r != KEL_R_SUCCESS) return r;
      r = setsource(maps, CFG_CLAUSEKEY("alt-transfer-source"), mayberaw, dns_zone_setaltxfrsource4);
      if (r != KEL_R_SUCCESS) return r;
      r = setsource(maps, CFG_CLAUSEKEY("alt-transfer-source-v6"), mayberaw,
                    dns_zone_setaltxfrsource6);
      if (r != KEL_R_SUCCESS) return r;
      const cfg_obj_t *obj = lookup(maps, CFG_CLAUSEKEY("use-alt-transfer-source"));
      bool usealt;
      if (obj != nullptr) {
        usealt = cfg_obj_asboolean(obj);
      } else {
        dns_view_t *view = dns_zone_getview(zone);
        // With the option unset, the alternate sources are used only in the view named "_default";
        // a zone without a view, or in one with another name, does not use them.
        usealt = view != nullptr && view->name != nullptr &&
                 std::strcmp(view->name, "_default") == 0;
      }
      dns_zone_setoption(mayberaw, DNS_ZONEOPT_USEALTXFRSRC, usealt);
      dns_zone_setoption(mayberaw, DNS_ZONEOPT_TRYTCPREFRESH, getbool(maps, CFG_CLAUSEKEY("try-tcp-refresh")));
      break;
    }
    case dns_zone_staticstub:
      r = configure_staticstub(zoptions, zone, zname, "rbt");
      if (r != KEL_R_SUCCESS) return r;
      break;
    default:
      break;
  }
  // Comes last because the shared part ends by reading the zone's type, update ACL and source
  // addresses back from the zone, so they have to be set by then.
  return ns_zone_configure_shared(config, vconfig, zconfig, ac, zone, raw);
}

// Takes the type from the statement, not from the zone, to choose which ACLs apply. The server
// part must follow the loop, since it inspects the update ACL the loop has just set.
kel_result_t ns_zone_configure_shared(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                      const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac,
                                      dns_zone_t *zone, dns_zone_t *raw) {
  REQUIRE(zconfig != nullptr && zone != nullptr);
  dns_zone_t *mayberaw = raw != nullptr ? raw : zone;
  dns_zonetype_t ztype = ns_zone_typefromconfig(cfg_tuple_get(zconfig, "options"));

  // The ACLs a zone takes from its view's, options' or the defaults'
  // clauses are compiled once per load and shared through the new view.
  struct zoneacl {
    bool applies;
    ns_zoneacl_kind kind;
    dns_zone_t *target;
    ns_zone_aclsetter_t set;
    ns_zone_aclclearer_t clear;
  };
  // The target follows the work: notifies, updates and forwarded updates arrive at the raw zone
  // when there is one, while queries and outgoing transfers are answered from the signed zone.
  const zoneacl acls[] = {
      {ztype == dns_zone_slave, ns_zoneacl_notify, mayberaw, dns_zone_setnotifyacl,
       dns_zone_clearnotifyacl},
      {true, ns_zoneacl_query, zone, dns_zone_setqueryacl, dns_zone_clearqueryacl},
      {true, ns_zoneacl_queryon, zone, dns_zone_setqueryonacl, dns_zone_clearqueryonacl},
      {sends_notify(ztype), ns_zoneacl_transfer, zone, dns_zone_setxfracl,
       dns_zone_clearxfracl},
      {ztype == dns_zone_master, ns_zoneacl_update, mayberaw, dns_zone_setupdateacl,
       dns_zone_clearupdateacl},
      {ztype == dns_zone_slave, ns_zoneacl_updateforwarding, mayberaw, dns_zone_setforwardacl,
       dns_zone_clearforwardacl},
  };
  // A kind that does not apply is skipped outright, so neither its setter nor its clearer runs.
  // The first failure ends the loop, with the earlier ACLs in place and the server part not run.
  for (const zoneacl &a : acls) {
    if (!a.applies) continue;
    kel_result_t r =
        ns_zone_configureacl(zconfig, vconfig, config, a.kind, ac, a.target, a.set, a.clear);
    if (r != KEL_R_SUCCESS) return r;
  }
  ns_zone_configure_server(zconfig, zone, raw);
  return KEL_R_SUCCESS;
}

void ns_zone_configure_server(const cfg_obj_t *zconfig, dns_zone_t *zone, dns_zone_t *raw) {
  dns_zone_t *mayberaw = raw != nullptr ? raw : zone;
  // The type the statement gave the zone (a raw zone has it, its signed
  // twin is a master).
  dns_zonetype_t ztype = dns_zone_gettype(mayberaw);
  if (ztype == dns_zone_master) {
    dns_acl_t *updateacl = dns_zone_getupdateacl(mayberaw);
    // The log context and the module table are tested before use, so without logging set up the
    // warning is dropped and the rest still runs.
    if (updateacl != nullptr && dns_acl_isinsecure(updateacl) && ns_g_lctx != nullptr &&
        ns_g_modules != nullptr) {
      const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
      kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, &ns_g_modules[2], KEL_LOG_WARNING,
                    "zone '%s' allows updates by IP address, which is insecure", zname);
    }
  }
  // Runs for every type; reserve_sources itself picks which addresses count. It reads them from
  // the zones, so the sources must have been set before this is called.
  reserve_sources(zone, mayberaw, ztype);
}
