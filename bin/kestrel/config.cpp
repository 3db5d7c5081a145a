// The daemon's configuration module: built-in defaults and the services
// through which the other modules read parsed configuration.
#include <kestrel/config.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/secalg.h>
#include <dns/tsig.h>
#include <kelcfg/grammar.h>

// Build settings: the lookaside validation registry's zone name and the
// base64 key data of the two initial trust anchors.  The values here are
// placeholders of the right shape (an RSA exponent header and key bytes);
// a release build passes the real ones, e.g.
//   -DKESTREL_ROOT_KEYDATA='"AwEAA..."'
// which changes the length of the default text accordingly.
#ifndef KESTREL_DLV_NAME
#define KESTREL_DLV_NAME "dlv.example.net."
#endif
#ifndef KESTREL_DLV_KEYDATA
// A replacement has to be a string literal, because it is joined to its neighbours inside
// defaultconf. The line breaks and tabs are part of the value and end up inside the quoted key
// string that the parser reads.
#define KESTREL_DLV_KEYDATA                                      \
  "AwEAAZEGAu5qfpDt1fN45elG+BqUJcBhxWjIzENhE8HfElOOR0MIjErX\n" \
  "\t\t\t\t22K9NpUpSxrdoDMCf+FZ3C3F1bC0IdLeqXJijpt1ajJgxldmEYb04+iV\n" \
  "\t\t\t\tZQOaMDQEG736VdZrHgyQcYkCwN4LxUKIiYvU/by22MQbnXP++OUYFEjA\n" \
  "\t\t\t\tqYw7TDba"
#endif
#ifndef KESTREL_ROOT_KEYDATA
// The managed-keys clause labels this key with algorithm 8 and the lookaside key with algorithm 5.
// A replacement key of another algorithm needs that number changed too, not just the key data.
#define KESTREL_ROOT_KEYDATA                                     \
  "AwEAATQrp5/JtQ3FxtYgEjoCzcIiV8KwbAG9jo58amcgFa3begirmnF1\n" \
  "\t\t\t\tfvrXW8KLlJn3tATO6AZBNVxEclT4Jgw13Vr9U1xied9j1Qb9sThTar8f\n" \
  "\t\t\t\tVPr7uUF511u0taKY/qD5q2FcntdPwrSQ2As2nKzHG48C6xXMXqgAf9lv\n" \
  "\t\t\t\ts6xH8yg5zgP2kUFqIjXjvqesVOlMl8haDq+fUxPcowV+WAKHVOxdM3yF\n" \
  "\t\t\t\tgZ3YZZ9H5NyWx68/T/I8MOLYVtTBkzbBe4jENTVwivT9zKMfWHCQaq9r\n" \
  "\t\t\t\tFeLcFFihSk5ANeIviiNodDAYa4Dek1bqVCRdDna6D3oZGk46YB6hGVOY\n" \
  "\t\t\t\tPx3RtGM5WY0="
#endif

// The functions below take the configuration as an argument and do not read this pointer.
cfg_obj_t *ns_g_config = nullptr;
// ns_config_getport puts this last in its lookup chain and asks it for "port" directly, so it has
// to be the options block of the parsed defaults, not the whole tree. It must be set before that
// call: while it is null the chain ends early, and a configuration without a port trips the INSIST
// there.
const cfg_obj_t *ns_g_defaults = nullptr;
// Log context for the error messages of this module, such as an unknown class, a bad port or a
// missing masters list.
kel_log_t *ns_g_lctx = nullptr;
in_port_t ns_g_port = 0;

// Every option with a default is here, so a lookup chain ending with the
// defaults always resolves.  No terminating NUL is handed to the parser.
static const char defaultconf[] =
    "#\n"
    "# Built-in defaults of the name server.\n"
    "#\n"
    "# Every option that the server reads without checking for its presence\n"
    "# has its value here.  The options block is the last place every lookup\n"
    "# goes: a zone option is looked up in the zone, then in its view, then in\n"
    "# the options of the configuration file, and last here.  A view option\n"
    "# goes view, options, defaults; a server-wide option options, defaults.\n"
    "#\n"
    "# Options that are commented out have no default on purpose: the code that\n"
    "# reads them copes with their absence (a process setting, or nothing).\n"
    "#\n"
    "# Obsolete options stay here with their old values so that older readers\n"
    "# of this text still find them; the server itself ignores them.\n"
    "#\n"
    "# The view \"_wren\" answers the CHAOS class queries for the server's\n"
    "# version, host name, authors and id from the built-in data source; the\n"
    "# options \"version\", \"hostname\" and \"server-id\" change what it says.\n"
    "#\n"
    "# The managed keys at the end are the initial trust anchors; which of them\n"
    "# is used, and when, is described above them.\n"
    "#\n"
    "###########################################################################\n"
    "###########################################################################\n"
    "###########################################################################\n"
    "###########################################################################\n"
    "###########################################################################"
    "\n"
    "options {\n"
    "#\tblackhole {none;};\n"
    "\tcoresize default;\n"
    "\tdatasize default;\n"
    "#\tdirectory <none>\n"
    "\tfiles unlimited;\n"
    "#\tpid-file \"" "/usr/local/var/run/kestrel/kestrel.pid" "\"; /* or /pebbled.pid */\n"
    "#\tsession-keyfile \"" "/usr/local/var/run/kestrel/session.key" "\";\n"
    "\tsession-keyname local-ddns;\n"
    "\tsession-keyalg hmac-sha256;\n"
    "\tstacksize default;\n"
    "\tdeallocate-on-exit true;\n"
    "#\ttkey-dhkey <none>\n"
    "#\ttkey-gssapi-credential <none>\n"
    "#\ttkey-domain <none>\n"
    "\tdump-file \"kestrel_dump.db\";\n"
    "\tfake-iquery no;\n"
    "\thas-old-clients false;\n"
    "\theartbeat-interval 60;\n"
    "\thost-statistics no;\n"
    "\tinterface-interval 60;\n"
    "\tlisten-on {any;};\n"
    "\tlisten-on-v6 {none;};\n"
    "\tmatch-mapped-addresses no;\n"
    "\tmax-rsa-exponent-size 0; /* no limit */\n"
    "\tmemstatistics-file \"kestrel.memstats\";\n"
    "\tmultiple-cnames no;\n"
    "\twrenkeys-file \"/usr/local/etc/wren.keys\";\n"
    "#\tpebble <none>\n"
    "\tport 53;\n"
    "\trecursing-file \"kestrel.recursing\";\n"
    "\tsecroots-file \"kestrel.secroots\";\n"
    "\trecursive-clients 1000;\n"
    "\tresolver-query-timeout 10;\n"
    "\trrset-order { order random; };\n"
    "\tserial-queries 20;\n"
    "\tserial-query-rate 20;\n"
    "\tserver-id none;\n"
    "\tstatistics-file \"kestrel.stats\";\n"
    "\tstatistics-interval 60;\n"
    "\ttcp-clients 100;\n"
    "\ttcp-listen-queue 10;\n"
    "#\ttkey-dhkey <none>\n"
    "#\ttkey-gssapi-credential <none>\n"
    "#\ttkey-domain <none>\n"
    "\ttransfers-per-ns 2;\n"
    "\ttransfers-in 10;\n"
    "\ttransfers-out 10;\n"
    "\ttreat-cr-as-space true;\n"
    "\tuse-id-pool true;\n"
    "\tuse-ixfr true;\n"
    "\tedns-udp-size 4096;\n"
    "\tmax-udp-size 4096;\n"
    "\trequest-nsid false;\n"
    "\treserved-sockets 512;\n"
    "\n"
    "\t/* DLV */\n"
    "\tdnssec-lookaside . trust-anchor " KESTREL_DLV_NAME ";\n"
    "\n"
    "\t/* view */\n"
    "\tallow-notify {none;};\n"
    "\tallow-update-forwarding {none;};\n"
    "\tallow-query-cache { localnets; localhost; };\n"
    "\tallow-query-cache-on { any; };\n"
    "\tallow-recursion { localnets; localhost; };\n"
    "\tallow-recursion-on { any; };\n"
    "#\tallow-v6-synthesis <obsolete>;\n"
    "#\tsortlist <none>\n"
    "#\ttopology <none>\n"
    "\tauth-nxdomain false;\n"
    "\tminimal-responses false;\n"
    "\trecursion true;\n"
    "\tprovide-ixfr true;\n"
    "\trequest-ixfr true;\n"
    "\tfetch-glue no;\n"
    "\trfc2308-type1 no;\n"
    "\tadditional-from-auth true;\n"
    "\tadditional-from-cache true;\n"
    "\tquery-source address *;\n"
    "\tquery-source-v6 address *;\n"
    "\tnotify-source *;\n"
    "\tnotify-source-v6 *;\n"
    "\tcleaning-interval 0;  /* now meaningless */\n"
    "\tmin-roots 2;\n"
    "\tlame-ttl 600;\n"
    "\tmax-ncache-ttl 10800; /* 3 hours */\n"
    "\tmax-cache-ttl 604800; /* 1 week */\n"
    "\ttransfer-format many-answers;\n"
    "\tmax-cache-size 0;\n"
    "\tcheck-names master fail;\n"
    "\tcheck-names slave warn;\n"
    "\tcheck-names response ignore;\n"
    "\tcheck-dup-records warn;\n"
    "\tcheck-mx warn;\n"
    "\tcheck-spf warn;\n"
    "\tacache-enable no;\n"
    "\tacache-cleaning-interval 60;\n"
    "\tmax-acache-size 16M;\n"
    "\tdnssec-enable yes;\n"
    "\tdnssec-validation yes;\n"
    "\tdnssec-accept-expired no;\n"
    "\tclients-per-query 10;\n"
    "\tmax-clients-per-query 100;\n"
    "\tzero-no-soa-ttl-cache no;\n"
    "\tnsec3-test-zone no;\n"
    "\tallow-new-zones no;\n"
    "\tfilter-aaaa-on-v4 no;\n"
    "\tfilter-aaaa { any; };\n"
    "\n"
    "\t/* zone */\n"
    "\tallow-query {any;};\n"
    "\tallow-query-on {any;};\n"
    "\tallow-transfer {any;};\n"
    "\tnotify yes;\n"
    "#\talso-notify <none>\n"
    "\tnotify-delay 5;\n"
    "\tnotify-to-soa no;\n"
    "\tdialup no;\n"
    "#\tforward <none>\n"
    "#\tforwarders <none>\n"
    "\tmaintain-ixfr-base no;\n"
    "#\tmax-ixfr-log-size <obsolete>\n"
    "\ttransfer-source *;\n"
    "\ttransfer-source-v6 *;\n"
    "\talt-transfer-source *;\n"
    "\talt-transfer-source-v6 *;\n"
    "\tmax-transfer-time-in 120;\n"
    "\tmax-transfer-time-out 120;\n"
    "\tmax-transfer-idle-in 60;\n"
    "\tmax-transfer-idle-out 60;\n"
    "\tmax-retry-time 1209600; /* 2 weeks */\n"
    "\tmin-retry-time 500;\n"
    "\tmax-refresh-time 2419200; /* 4 weeks */\n"
    "\tmin-refresh-time 300;\n"
    "\tmulti-master no;\n"
    "\tdnssec-secure-to-insecure no;\n"
    "\tsig-validity-interval 30; /* days */\n"
    "\tsig-signing-nodes 100;\n"
    "\tsig-signing-signatures 10;\n"
    "\tsig-signing-type 65534;\n"
    "\tinline-signing no;\n"
    "\tzone-statistics terse;\n"
    "\tmax-journal-size unlimited;\n"
    "\tixfr-from-differences false;\n"
    "\tcheck-wildcard yes;\n"
    "\tcheck-sibling yes;\n"
    "\tcheck-integrity yes;\n"
    "\tcheck-mx-cname warn;\n"
    "\tcheck-srv-cname warn;\n"
    "\tzero-no-soa-ttl yes;\n"
    "\tupdate-check-ksk yes;\n"
    "\tserial-update-method increment;\n"
    "\tdnssec-update-mode maintain;\n"
    "\tdnssec-dnskey-kskonly no;\n"
    "\tdnssec-loadkeys-interval 60;\n"
    "\ttry-tcp-refresh yes; /* fall back to TCP for failed SOA queries */\n"
    "};\n"
    "\n"
    "#\n"
    "#  Zones in the \"_wren\" view are NOT counted in the count of zones.\n"
    "#\n"
    "view \"_wren\" chaos {\n"
    "\trecursion no;\n"
    "\tnotify no;\n"
    "\tallow-new-zones no;\n"
    "\n"
    "\t# Prevent use of this zone in DNS amplified reflection DoS attacks\n"
    "\trate-limit {\n"
    "\t\tresponses-per-second 3;\n"
    "\t\tslip 0;\n"
    "\t\tmin-table-size 10;\n"
    "\t};\n"
    "\n"
    "\tzone \"version.wren\" chaos {\n"
    "\t\ttype master;\n"
    "\t\tdatabase \"_builtin version\";\n"
    "\t};\n"
    "\n"
    "\tzone \"hostname.wren\" chaos {\n"
    "\t\ttype master;\n"
    "\t\tdatabase \"_builtin hostname\";\n"
    "\t};\n"
    "\n"
    "\tzone \"authors.wren\" chaos {\n"
    "\t\ttype master;\n"
    "\t\tdatabase \"_builtin authors\";\n"
    "\t};\n"
    "\n"
    "\tzone \"id.server\" chaos {\n"
    "\t\ttype master;\n"
    "\t\tdatabase \"_builtin id\";\n"
    "\t};\n"
    "};\n"
    "\n"
    "#\n"
    "#  Default trusted key(s) for builtin DLV support\n"
    "#  (used if \"dnssec-lookaside auto;\" is set and\n"
    "#  wrenkeys-file does not exist).\n"
    "#\n"
    "#  The root key is used if \"dnssec-validation auto;\"\n"
    "#  is set and wrenkeys-file does not exist; the keys\n"
    "#  there take the place of both when it does.\n"
    "#\n"
    "managed-keys {\n"
    "\t# DLV KEY\n"
    "\t" KESTREL_DLV_NAME " initial-key 257 3 5 \"" KESTREL_DLV_KEYDATA "\";\n"
    "\n"
    "\t# ROOT KEY\n"
    "\t. initial-key 257 3 8 \"" KESTREL_ROOT_KEYDATA "\";\n"
    "};\n"
    "\n"
    "# END MANAGED KEYS\n";

// Hands out the static array itself, so the caller must not free or change it. The length leaves
// out the terminating NUL, though the array does have one. lengthp may be null.
const char *ns_config_defaulttext(std::size_t *lengthp) {
  if (lengthp != nullptr) *lengthp = sizeof(defaultconf) - 1;
  return defaultconf;
}

// Parses the text above with the caller's parser and returns the parser's own result code. The
// caller receives the tree through conf.
kel_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf) {
  kel_buffer_t b;
  // The cast is there because the buffer takes a non-const pointer, while defaultconf is const and
  // must not be written through it.
  kel_buffer_init(&b, const_cast<char *>(defaultconf), sizeof(defaultconf) - 1);
  // The text is already in place, so its length is just marked as filled; without this step the
  // buffer would hold no data to parse.
  kel_buffer_add(&b, sizeof(defaultconf) - 1);
  // The defaults keep obsolete options so old readers find them; saying
  // so at every start would be noise.
  cfg_parser_setflags(parser, CFG_PCTX_NOOBSOLETEWARN, true);
  kel_result_t r = cfg_parse_buffer2(parser, &b, "built-in defaults", &cfg_type_kestrelconf,
                                     conf);
  // Cleared whether or not the parse succeeded, so that a configuration file read later with the
  // same parser still gets its warnings about obsolete options. The flag is set to false, not put
  // back to an earlier value.
  cfg_parser_setflags(parser, CFG_PCTX_NOOBSOLETEWARN, false);
  return r;
}

// Walks a null-terminated array of maps and stops at the first one that holds the option, so the
// caller must list the most specific map first. With {view, options, defaults, nullptr}, a
// "lame-ttl" found just in the defaults gives 600, while one in the view hides both others. The
// object found still belongs to its map. On KEL_R_NOTFOUND *obj stays null.
kel_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
  REQUIRE(maps != nullptr && name != nullptr && obj != nullptr && *obj == nullptr);
  for (unsigned int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *val = nullptr;
    if (cfg_map_get(maps[i], name, &val) == KEL_R_SUCCESS) {
      *obj = val;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

// The same first-hit walk as ns_config_get, but with a clause key in place of the name. The two
// should keep the same order and end rule, or an option would resolve differently depending on how
// it is asked for.
kel_result_t ns_config_getkey(const cfg_obj_t **maps, cfg_clausekey_t key,
                              const cfg_obj_t **obj) {
  REQUIRE(maps != nullptr && obj != nullptr && *obj == nullptr);
  for (unsigned int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *val = nullptr;
    if (cfg_map_getkey(maps[i], key, &val) == KEL_R_SUCCESS) {
      *obj = val;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

// Turns a value in minutes into seconds and holds it at UINT32_MAX instead of letting it wrap.
// 71582788 minutes give 4294967280 seconds, which still fits; 71582789 would give 4294967340 and
// come back as 4294967295.
std::uint32_t ns_config_minutes(const cfg_obj_t *obj) {
  // Widened before the multiplication; a 32-bit product would already have wrapped by the time of
  // the comparison.
  std::uint64_t seconds = std::uint64_t{cfg_obj_asuint32(obj)} * 60;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(seconds);
}

// Finds the check-names mode for one kind of data, given by which ("master", "slave" or "response"
// in the defaults). The option comes in two shapes, a single mode or a list of type and mode
// pairs, and a map can hold the option without covering the wanted type.
kel_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which,
                               const cfg_obj_t **obj) {
  REQUIRE(maps != nullptr && which != nullptr && obj != nullptr && *obj == nullptr);
  for (unsigned int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *checknames = nullptr;
    if (cfg_map_get(maps[i], "check-names", &checknames) != KEL_R_SUCCESS) continue;
    // A single mode applies whatever which says, so it ends the search at once.
    if (!cfg_obj_islist(checknames)) {
      *obj = checknames;  // the zone form: one mode
      return KEL_R_SUCCESS;
    }
    // A list that lacks the wanted type does not end the search; the outer loop goes on to the
    // next map. If the options block says just "check-names master fail" and which is "response",
    // this loop runs out and the defaults then supply ignore.
    for (const cfg_listelt_t *e = cfg_list_first(checknames); e != nullptr;
         e = cfg_list_next(e)) {
      const cfg_obj_t *pair = cfg_listelt_value(e);
      const char *type = cfg_obj_asstring(cfg_tuple_get(pair, "type"));
      if (strcasecmp(type, which) == 0) {
        *obj = cfg_tuple_get(pair, "mode");
        return KEL_R_SUCCESS;
      }
    }
  }
  return KEL_R_NOTFOUND;
}

int ns_config_listcount(const cfg_obj_t *list) {
  return static_cast<int>(cfg_list_length(list, false));
}

// Reads an optional class. A null object or one that is not a string counts as not given and
// yields defclass with success, so failure means that a class was written but not recognised. In
// that case the error is logged and *classp is left as it was.
kel_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                dns_rdataclass_t *classp) {
  REQUIRE(classp != nullptr);
  if (classobj == nullptr || !cfg_obj_isstring(classobj)) {
    *classp = defclass;
    return KEL_R_SUCCESS;
  }
  const char *s = cfg_obj_asstring(classobj);
  kel_textregion_t r{const_cast<char *>(s), static_cast<unsigned int>(std::strlen(s))};
  // Converted into a local first, so that *classp changes on success alone.
  dns_rdataclass_t c = 0;
  kel_result_t result = dns_rdataclass_fromtext(&c, &r);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(classobj, ns_g_lctx, KEL_LOG_ERROR, "unknown class '%s'", s);
    return result;
  }
  *classp = c;
  return KEL_R_SUCCESS;
}

// Follows the same rules as ns_config_getclass, for a record type: an absent or non-string object
// gives deftype, and unknown text is logged and leaves *typep alone.
kel_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                               dns_rdatatype_t *typep) {
  REQUIRE(typep != nullptr);
  if (typeobj == nullptr || !cfg_obj_isstring(typeobj)) {
    *typep = deftype;
    return KEL_R_SUCCESS;
  }
  const char *s = cfg_obj_asstring(typeobj);
  kel_textregion_t r{const_cast<char *>(s), static_cast<unsigned int>(std::strlen(s))};
  dns_rdatatype_t t = 0;
  kel_result_t result = dns_rdatatype_fromtext(&t, &r);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(typeobj, ns_g_lctx, KEL_LOG_ERROR, "unknown type '%s'", s);
    return result;
  }
  *typep = t;
  return KEL_R_SUCCESS;
}

// Maps the zone type word to its enum value, ignoring case. "Static-Stub" has first letter s and
// length 11, which rules out "slave" (5) and "stub" (4) before the full compare. A new zone type
// in the grammar needs a row here, or it runs into the INSIST below.
ns_zonekind ns_config_zonekind(const cfg_obj_t *zonetypeobj) {
  // The grammar admits these words only: the first letter and the length
  // tell them apart, the compare makes sure.
  static const struct {
    // Must be in lower case: the first letter of the input is lowered before it is compared with
    // this text, but the table's own letter is not.
    const char *text;
    ns_zonekind kind;
  } kinds[] = {{"master", ns_zonekind::master},
               {"slave", ns_zonekind::slave},
               {"stub", ns_zonekind::stub},
               {"static-stub", ns_zonekind::staticstub},
               {"hint", ns_zonekind::hint},
               {"forward", ns_zonekind::forward},
               {"delegation-only", ns_zonekind::delegationonly},
               {"redirect", ns_zonekind::redirect}};
  const char *s = cfg_obj_asstring(zonetypeobj);
  const std::size_t length = std::strlen(s);
  // The cast keeps a char with a negative value from reaching tolower, whose behaviour is
  // undefined for such arguments other than EOF.
  const int first = std::tolower(static_cast<unsigned char>(s[0]));
  for (const auto &k : kinds) {
    if (k.text[0] == first && std::strlen(k.text) == length && strcasecmp(s, k.text) == 0) {
      return k.kind;
    }
  }
  INSIST(false && "zone type not of the grammar");
  return ns_zonekind::master;
}

// Translates the kind for zones that are set up as zone objects. Hint, forward and delegation-only
// have no counterpart here and end in the INSIST, so a caller must deal with those three before
// calling.
dns_zonetype_t ns_config_getzonetype(const cfg_obj_t *zonetypeobj) {
  switch (ns_config_zonekind(zonetypeobj)) {
    case ns_zonekind::master:
      return dns_zone_master;
    case ns_zonekind::slave:
      return dns_zone_slave;
    case ns_zonekind::stub:
      return dns_zone_stub;
    case ns_zonekind::staticstub:
      return dns_zone_staticstub;
    case ns_zonekind::redirect:
      return dns_zone_redirect;
    default:
      break;
  }
  INSIST(false && "zone type not handed over by zone configuration");
  return dns_zone_none;
}

// Finds the server-wide port: the options block of config if there is one, then the defaults.
// config may be null, in which case the defaults alone decide and give 53. On KEL_R_RANGE *portp
// is not written.
kel_result_t ns_config_getport(const cfg_obj_t *config, in_port_t *portp) {
  REQUIRE(portp != nullptr);
  // Room for at most two maps, options and defaults, plus the null that ends the walk in
  // ns_config_get.
  const cfg_obj_t *maps[3] = {nullptr, nullptr, nullptr};
  const cfg_obj_t *options = nullptr;
  unsigned int i = 0;
  if (config != nullptr && cfg_map_get(config, "options", &options) == KEL_R_SUCCESS) {
    maps[i++] = options;
  }
  maps[i++] = ns_g_defaults;
  maps[i] = nullptr;
  const cfg_obj_t *portobj = nullptr;
  kel_result_t r = ns_config_get(maps, "port", &portobj);
  // Holds because the built-in text sets "port"; removing it there would turn a configuration
  // without a port into an assertion failure here.
  INSIST(r == KEL_R_SUCCESS);
  if (cfg_obj_asuint32(portobj) >= UINT16_MAX) {
    cfg_obj_log(portobj, ns_g_lctx, KEL_LOG_ERROR, "port '%u' out of range",
                cfg_obj_asuint32(portobj));
    return KEL_R_RANGE;
  }
  *portp = static_cast<in_port_t>(cfg_obj_asuint32(portobj));
  return KEL_R_SUCCESS;
}

// The list's own port, or fallback (0: the server-wide port).
static kel_result_t list_port(const cfg_obj_t *config, const cfg_obj_t *list,
                              in_port_t fallback, in_port_t *portp) {
  const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
  // When the list names no port, this tuple field is not a number and the choice falls to the
  // fallback.
  if (cfg_obj_isuint32(portobj)) {
    std::uint32_t val = cfg_obj_asuint32(portobj);
    if (val > UINT16_MAX) {
      cfg_obj_log(portobj, ns_g_lctx, KEL_LOG_ERROR, "port '%u' out of range", val);
      return KEL_R_RANGE;
    }
    *portp = static_cast<in_port_t>(val);
    return KEL_R_SUCCESS;
  }
  if (fallback != 0) {
    *portp = fallback;
    return KEL_R_SUCCESS;
  }
  return ns_config_getport(config, portp);
}

// Copies a plain address list into a new array. The port of each entry comes from the first of
// these that is set: the address itself, the list, defport, the server-wide port. With "port 5353"
// on the list, an address with its own port 54 keeps 54 and one without gets 5353. The caller owns
// the array and returns it through ns_config_putiplist with the same memory context and count.
kel_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                 in_port_t defport, kel_mem_t *mctx, kel_sockaddr_t **addrsp,
                                 std::uint32_t *countp) {
  REQUIRE(addrsp != nullptr && *addrsp == nullptr && countp != nullptr);
  in_port_t port = 0;
  // The port is settled before memory is taken, so this failure has nothing to release.
  kel_result_t r = list_port(config, list, defport, &port);
  if (r != KEL_R_SUCCESS) return r;
  const cfg_obj_t *addrlist = cfg_tuple_get(list, "addresses");
  // The loop below writes one slot for each direct element of this list and has no bound check of
  // its own, so the count has to cover just those elements.
  std::uint32_t count = cfg_list_length(addrlist, false);
  // An empty list still gets room for one entry, so that *addrsp is non-null on success and can go
  // to ns_config_putiplist like any other result.
  auto *addrs = static_cast<kel_sockaddr_t *>(
      kel_mem_get(mctx, (count == 0 ? 1 : count) * sizeof(kel_sockaddr_t)));
  std::uint32_t i = 0;
  for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr; e = cfg_list_next(e)) {
    // Copied by value, so that setting the port on the next line changes the copy and not the
    // parsed configuration.
    addrs[i] = *cfg_obj_assockaddr(cfg_listelt_value(e));
    if (kel_sockaddr_getport(&addrs[i]) == 0) kel_sockaddr_setport(&addrs[i], port);
    i++;
  }
  *addrsp = addrs;
  *countp = count;
  return KEL_R_SUCCESS;
}

// Gives back an array from ns_config_getiplist and clears the caller's pointer, so a second call
// with it trips the REQUIRE.
void ns_config_putiplist(kel_mem_t *mctx, kel_sockaddr_t **addrsp, std::uint32_t count) {
  REQUIRE(addrsp != nullptr && *addrsp != nullptr);
  // The size must be worked out exactly as at allocation, including the one entry for a count of
  // 0.
  kel_mem_put(mctx, *addrsp, (count == 0 ? 1 : count) * sizeof(kel_sockaddr_t));
  *addrsp = nullptr;
}

// Looks for a named masters list at the top level of config, ignoring case; the first match wins.
// The result points into the configuration and is not a copy. A null config gives KEL_R_NOTFOUND,
// as does one without any masters clause.
static kel_result_t get_masters_def(const cfg_obj_t *config, const char *name,
                                    const cfg_obj_t **ret) {
  const cfg_obj_t *masters = nullptr;
  if (config == nullptr || cfg_map_get(config, "masters", &masters) != KEL_R_SUCCESS) {
    return KEL_R_NOTFOUND;
  }
  for (const cfg_listelt_t *e = cfg_list_first(masters); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *list = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(list, "name")), name) == 0) {
      *ret = list;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

namespace {
// Arrays grow by this many entries.
constexpr std::uint32_t GROW = 16;

// Working state of ns_config_getipandkeylist. addrs and keys run in parallel: keys[i] belongs to
// addrs[i] and is null when that address has no key. The vectors release their own storage, but
// the names that keys points to come from mctx and need free_keys if the result is given up.
struct expansion {
  kel_mem_t *mctx;
  std::vector<kel_sockaddr_t> addrs;
  std::vector<dns_name_t *> keys;
  // Borrowed pointers to strings in the configuration, which must outlive this object.
  std::vector<const char *> names;  // lists already expanded

  // Testing addrs alone is enough, because an entry is added to both vectors together and they
  // therefore have equal length.
  void reserve_step() {
    if (addrs.size() == addrs.capacity()) {
      addrs.reserve(addrs.size() + GROW);
      keys.reserve(keys.size() + GROW);
    }
  }
  // For the failure path: releases each name's data, then the structure around it. The vector is
  // emptied afterwards, so no pointer to freed memory stays behind.
  void free_keys() {
    for (dns_name_t *k : keys) {
      if (k == nullptr) continue;
      dns_name_free(k, mctx);
      kel_mem_put(mctx, k, sizeof(*k));
    }
    keys.clear();
  }
};
}  // namespace

// Flattens a masters list, whose elements are addresses or names of other masters lists, into two
// parallel arrays of addresses and key names. Nested lists are expanded in place: {A; "m"; B} with
// m = {C; D} gives A, C, D, B. An explicit stack replaces recursion. The caller owns both arrays
// and the names, and releases them through ns_config_putipandkeylist. On failure the output
// arguments are not touched.
kel_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list,
                                       kel_mem_t *mctx, kel_sockaddr_t **addrsp,
                                       dns_name_t ***keysp, std::uint32_t *countp) {
  REQUIRE(addrsp != nullptr && *addrsp == nullptr);
  REQUIRE(keysp != nullptr && *keysp == nullptr && countp != nullptr);
  expansion x{mctx, {}, {}, {}};
  // A list put aside while a nested one is expanded: where to go on, and the port that applied
  // there.
  struct frame {
    const cfg_listelt_t *next;
    in_port_t port;
  };
  std::vector<frame> stack;
  kel_result_t r = KEL_R_SUCCESS;
  in_port_t port = 0;
  const cfg_listelt_t *elt = nullptr;

newlist:
  // The fallback is 0 for nested lists too, so a named list does not inherit the port of the list
  // that mentions it; without a port of its own it gets the server-wide one.
  r = list_port(config, list, 0, &port);
  if (r != KEL_R_SUCCESS) goto fail;
  elt = cfg_list_first(cfg_tuple_get(list, "addresses"));
// Entered after a nested list ends, with elt and port taken from the stack. Going through newlist
// instead would start the outer list over.
resume:
  for (; elt != nullptr; elt = cfg_list_next(elt)) {
    const cfg_obj_t *item = cfg_listelt_value(elt);
    const cfg_obj_t *addr = cfg_tuple_get(item, "masterselement");
    const cfg_obj_t *key = cfg_tuple_get(item, "key");
    if (!cfg_obj_issockaddr(addr)) {
      const char *listname = cfg_obj_asstring(addr);
      bool seen = false;
      // A list is expanded once; later mentions add nothing. This is also what ends a cycle: if a
      // names b and b names a, the second a is found here and skipped.
      for (const char *n : x.names) seen = seen || strcasecmp(n, listname) == 0;
      if (seen) continue;
      const cfg_obj_t *found = nullptr;
      r = get_masters_def(config, listname, &found);
      if (r != KEL_R_SUCCESS) {
        cfg_obj_log(addr, ns_g_lctx, KEL_LOG_ERROR, "masters \"%s\" not found", listname);
        goto fail;
      }
      // Recorded before the list is walked, so that a list naming itself is caught as well.
      x.names.push_back(listname);
      // Saves the element after the reference. It is null when the reference came last; the
      // resumed loop then does nothing and the next frame is popped.
      stack.push_back({cfg_list_next(elt), port});
      list = found;
      goto newlist;
    }
    x.reserve_step();
    // A copy again, so that the port can be filled in without altering the configuration.
    kel_sockaddr_t sa = *cfg_obj_assockaddr(addr);
    if (kel_sockaddr_getport(&sa) == 0) kel_sockaddr_setport(&sa, port);
    dns_name_t *keyname = nullptr;
    if (cfg_obj_isstring(key)) {
      // The parsed name lives in this stack buffer, which ends with the block. The result
      // therefore needs its own duplicate from mctx.
      dns_fixedname_t fn;
      dns_name_t *n = dns_fixedname_initname(&fn);
      r = dns_name_fromstring(n, cfg_obj_asstring(key), 0, nullptr);
      if (r != KEL_R_SUCCESS) goto fail;
      keyname = static_cast<dns_name_t *>(kel_mem_get(mctx, sizeof(dns_name_t)));
      dns_name_init(keyname, nullptr);
      r = dns_name_dup(n, mctx, keyname);
      if (r != KEL_R_SUCCESS) {
        // keyname is not yet in x.keys, so free_keys would miss it and it has to be returned here.
        kel_mem_put(mctx, keyname, sizeof(dns_name_t));
        goto fail;
      }
    }
    x.addrs.push_back(sa);
    // A null is stored as well for an address without a key; leaving it out would shift later keys
    // to the wrong addresses.
    x.keys.push_back(keyname);
  }
  // One list is finished. If another was waiting for it, go on there with its own port; an empty
  // stack means that the outermost list is done.
  if (!stack.empty()) {
    elt = stack.back().next;
    port = stack.back().port;
    stack.pop_back();
    goto resume;
  }

  // Reached with an empty list or with references that led to no address. Both arrays stay null,
  // so the caller must not pass them to ns_config_putipandkeylist, which requires them to be set.
  if (x.addrs.empty()) {
    *countp = 0;
    return KEL_R_SUCCESS;
  }
  {
    // The arrays are allocated at exactly n entries, not at the capacity of the vectors, because
    // the release function derives their sizes from the count.
    std::uint32_t n = static_cast<std::uint32_t>(x.addrs.size());
    auto *addrs = static_cast<kel_sockaddr_t *>(kel_mem_get(mctx, n * sizeof(kel_sockaddr_t)));
    auto **keys = static_cast<dns_name_t **>(kel_mem_get(mctx, n * sizeof(dns_name_t *)));
    for (std::uint32_t i = 0; i < n; i++) {
      addrs[i] = x.addrs[i];
      // The names change owner here: the vector drops its pointers when x goes away without
      // freeing what they point to.
      keys[i] = x.keys[i];
    }
    *addrsp = addrs;
    *keysp = keys;
    *countp = n;
  }
  return KEL_R_SUCCESS;

fail:
  // Releases the keys gathered so far; the addresses go with their vector.
  x.free_keys();
  return r;
}

// Releases a non-empty result of ns_config_getipandkeylist. It needs the same memory context and
// the unchanged count, which gives both array sizes and the number of names.
void ns_config_putipandkeylist(kel_mem_t *mctx, kel_sockaddr_t **addrsp, dns_name_t ***keysp,
                               std::uint32_t count) {
  REQUIRE(addrsp != nullptr && *addrsp != nullptr);
  REQUIRE(keysp != nullptr && *keysp != nullptr);
  kel_mem_put(mctx, *addrsp, count * sizeof(kel_sockaddr_t));
  // The names go before the array that holds their pointers; null entries are addresses without a
  // key.
  for (std::uint32_t i = 0; i < count; i++) {
    dns_name_t *k = (*keysp)[i];
    if (k == nullptr) continue;
    dns_name_free(k, mctx);
    kel_mem_put(mctx, k, sizeof(*k));
  }
  kel_mem_put(mctx, *keysp, count * sizeof(dns_name_t *));
  *addrsp = nullptr;
  *keysp = nullptr;
}

// ---------------------------------------------------------------- TSIG algorithms

namespace {
// Links a table row to its TSIG algorithm name through hmac_name; hmacnone marks the end row.
enum hmac_kind { hmacnone = 0, hmacmd5 = 1, hmacsha1, hmacsha224, hmacsha256, hmacsha384,
                 hmacsha512 };
// One accepted spelling of an algorithm. size is the full digest length in bits; 0 means that this
// spelling takes no length suffix, and 128 bits are then reported. A null str ends the table.
struct algorithm {
  const char *str;
  hmac_kind hmac;
  unsigned int type;
  std::uint16_t size;
};
// The three MD5 spellings share a beginning, but the lookup also checks the character after the
// match. "hmac-md5.sig-alg.reg.int" has a dot after the first row's eight characters, so it passes
// that row and matches the second.
const algorithm algorithms[] = {
    {"hmac-md5", hmacmd5, 157, 128},
    {"hmac-md5.sig-alg.reg.int", hmacmd5, 157, 0},
    {"hmac-md5.sig-alg.reg.int.", hmacmd5, 157, 0},
    {"hmac-sha1", hmacsha1, 161, 160},
    {"hmac-sha224", hmacsha224, 162, 224},
    {"hmac-sha256", hmacsha256, 163, 256},
    {"hmac-sha384", hmacsha384, 164, 384},
    {"hmac-sha512", hmacsha512, 165, 512},
    {nullptr, hmacnone, 0, 0},
};

// Gives null for hmacnone alone, and the lookup below returns KEL_R_NOTFOUND before it would ask
// for that. A new kind needs a case here as well as a table row.
const dns_name_t *hmac_name(hmac_kind kind) {
  switch (kind) {
    case hmacmd5: return dns_tsig_hmacmd5_name;
    case hmacsha1: return dns_tsig_hmacsha1_name;
    case hmacsha224: return dns_tsig_hmacsha224_name;
    case hmacsha256: return dns_tsig_hmacsha256_name;
    case hmacsha384: return dns_tsig_hmacsha384_name;
    case hmacsha512: return dns_tsig_hmacsha512_name;
    case hmacnone: break;
  }
  return nullptr;
}
}  // namespace

// For callers that do not need the type number; all rules are those of ns_config_getkeyalgorithm2.
kel_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                       std::uint16_t *digestbits) {
  return ns_config_getkeyalgorithm2(str, name, nullptr, digestbits);
}

// Splits a string such as "hmac-sha256-128" into algorithm and MAC length. Here the row
// "hmac-sha256" matches 11 characters, the suffix gives 128, and the permitted range is 128 to
// 256, so 128 is reported; without a suffix it would be 256. str must not be null, but each output
// pointer may be.
kel_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                        unsigned int *typep, std::uint16_t *digestbits) {
  REQUIRE(str != nullptr);
  const algorithm *a = nullptr;
  std::size_t len = 0;
  for (a = algorithms; a->str != nullptr; a++) {
    len = std::strlen(a->str);
    // Equality over len characters means that str is at least that long, so reading str[len] stays
    // within the string or on its NUL. Requiring an end or a dash there keeps "hmac-sha2567" from
    // matching "hmac-sha256".
    if (strncasecmp(a->str, str, len) == 0 &&
        (str[len] == '\0' || (a->size != 0 && str[len] == '-'))) {
      break;
    }
  }
  if (a->str == nullptr) return KEL_R_NOTFOUND;
  std::uint16_t bits = 0;
  // len still holds the length of the matched row, so this looks at the character right after the
  // name. A row of size 0 cannot get here with a dash, since the match refuses it.
  if (str[len] == '-') {
    const char *p = str + len + 1;
    // A dash with nothing after it, as in "hmac-sha1-", is an error and not a request for the full
    // length.
    if (*p == '\0') return KEL_R_BADNUMBER;
    unsigned long v = 0;
    for (; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') return KEL_R_BADNUMBER;
      v = v * 10 + static_cast<unsigned long>(*p - '0');
      // Checked after each digit, which keeps v small enough that the next multiplication cannot
      // overflow however long the suffix is. It also means that "99999x" gives KEL_R_RANGE before
      // the letter is seen.
      if (v > UINT16_MAX) return KEL_R_RANGE;
    }
    // A suffix only cuts the MAC, and never below what a receiver must
    // accept (the larger of 80 bits and half the digest): a shorter MAC
    // could be guessed.
    unsigned int least = a->size / 2 > 80 ? a->size / 2 : 80;
    // For hmac-sha1 the permitted range is 80 to 160, for hmac-md5 80 to 128 because half of 128
    // is below 80, and for hmac-sha512 256 to 512.
    if (v > a->size || v < least) return KEL_R_RANGE;
    bits = static_cast<std::uint16_t>(v);
  } else {
    bits = a->size != 0 ? a->size : 128;
  }
  // Outputs are written once every check has passed, so a failed call leaves the caller's values
  // alone.
  if (name != nullptr) *name = hmac_name(a->hmac);
  if (typep != nullptr) *typep = a->type;
  if (digestbits != nullptr) *digestbits = bits;
  return KEL_R_SUCCESS;
}
