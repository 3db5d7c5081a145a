// update-policy: a zone's rules as a policy table.
#include <kestrel/ssuconf.h>

#include <cstring>
#include <strings.h>
#include <vector>

#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/ssu.h>
#include <dns/zone.h>

#include <kelcfg/cfg.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

namespace {

struct matchword {
  const char *word;
  unsigned int type;
};
// zonesub and subdomain share one match type. They differ only in where the name comes from, which
// add_rule settles with a separate test of the word.
const matchword matchwords[] = {
    {"name", dns_ssumatchtype_name},
    {"subdomain", dns_ssumatchtype_subdomain},
    {"wildcard", dns_ssumatchtype_wildcard},
    {"self", dns_ssumatchtype_self},
    {"selfsub", dns_ssumatchtype_selfsub},
    {"selfwild", dns_ssumatchtype_selfwild},
    {"krb5-self", dns_ssumatchtype_selfkrb5},
    {"ms-self", dns_ssumatchtype_selfms},
    {"ms-subdomain", dns_ssumatchtype_subdomainms},
    {"krb5-subdomain", dns_ssumatchtype_subdomainkrb5},
    {"tcp-self", dns_ssumatchtype_tcpself},
    {"6to4-self", dns_ssumatchtype_6to4self},
    {"zonesub", dns_ssumatchtype_subdomain},
    {"external", dns_ssumatchtype_external},
};

// Names are completed with the root, not with the zone's origin, so "host" and "host." give the
// same name. The cast drops const only because the buffer type wants it; the text is just read.
// Adding len marks the whole text as present, as the parser reads only the used part of the
// buffer.
kel_result_t name_of(const char *text, dns_name_t *name) {
  kel_buffer_t b;
  std::size_t len = std::strlen(text);
  kel_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(len));
  kel_buffer_add(&b, static_cast<unsigned int>(len));
  return dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
}

// Turns one configured rule into one table entry. All parts are converted first and the table is
// touched only by the last call, so a rule with a bad name or type adds nothing. The errors are
// logged here, so the caller only has to pass the result on.
kel_result_t add_rule(dns_ssutable_t *table, const cfg_obj_t *rule, dns_zone_t *zone) {
  const cfg_obj_t *identity = cfg_tuple_get(rule, "identity");
  const char *mode = cfg_obj_asstring(cfg_tuple_get(rule, "mode"));
  const char *matchtext = cfg_obj_asstring(cfg_tuple_get(rule, "matchtype"));
  // A mode other than grant, in upper or lower case, makes the rule a denial.
  bool grant = strcasecmp(mode, "grant") == 0;
  unsigned int matchtype = dns_ssumatchtype_name;
  for (const matchword &m : matchwords)
    if (strcasecmp(matchtext, m.word) == 0) matchtype = m.type;
  bool zonesub = strcasecmp(matchtext, "zonesub") == 0;

  dns_fixedname_t fident, fname;
  dns_name_t *ident = dns_fixedname_initname(&fident);
  dns_name_t *name = dns_fixedname_initname(&fname);
  const char *identtext = cfg_obj_asstring(identity);
  kel_result_t result = name_of(identtext, ident);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(identity, ns_g_lctx, KEL_LOG_ERROR, "'%s' is not a valid name", identtext);
    return result;
  }
  // The rule's own name field is not read for zonesub. In the zone example.org, "grant k zonesub
  // A" becomes the same entry as "grant k subdomain example.org. A".
  if (zonesub) {
    result = dns_name_copy(dns_zone_getorigin(zone), name, nullptr);
    if (result != KEL_R_SUCCESS) {
      cfg_obj_log(identity, ns_g_lctx, KEL_LOG_ERROR, "error copying origin: %s",
                  kel_result_totext(result));
      return result;
    }
  } else {
    const char *nametext = cfg_obj_asstring(cfg_tuple_get(rule, "name"));
    result = name_of(nametext, name);
    if (result != KEL_R_SUCCESS) {
      cfg_obj_log(identity, ns_g_lctx, KEL_LOG_ERROR, "'%s' is not a valid name", nametext);
      return result;
    }
  }
  // With no types in the rule the vector stays empty and the entry is added with a count of 0.
  std::vector<dns_rdatatype_t> types;
  const cfg_obj_t *typelist = cfg_tuple_get(rule, "types");
  for (const cfg_listelt_t *e = cfg_list_first(typelist); e != nullptr; e = cfg_list_next(e)) {
    const char *text = cfg_obj_asstring(cfg_listelt_value(e));
    kel_textregion_t r;
    r.base = const_cast<char *>(text);
    r.length = static_cast<unsigned int>(std::strlen(text));
    dns_rdatatype_t type;
    result = dns_rdatatype_fromtext(&type, &r);
    if (result != KEL_R_SUCCESS) {
      cfg_obj_log(identity, ns_g_lctx, KEL_LOG_ERROR, "'%s' is not a valid type", text);
      return result;
    }
    types.push_back(type);
  }
  return dns_ssutable_addrule(table, grant, ident, matchtype, name,
                              static_cast<unsigned int>(types.size()), types.data());
}

}  // namespace

// Builds the new table on the side and gives it to the zone only when every rule was accepted;
// after an error the zone keeps the table it had. A zone without update-policy gets a null table,
// which also removes one left from an earlier configuration.
kel_result_t ns_zone_configuressutable(const cfg_obj_t *zoptions, dns_zone_t *zone,
                                       const char *zname) {
  const cfg_obj_t *policy = nullptr;
  if (zoptions == nullptr || cfg_map_get(zoptions, "update-policy", &policy) != KEL_R_SUCCESS ||
      policy == nullptr) {
    dns_zone_setssutable(zone, nullptr);
    return KEL_R_SUCCESS;
  }
  // The value is either a string or a list of rules, so its kind is tested before it is read as a
  // string. The comparison is case sensitive, unlike those for the words inside a rule.
  bool local = cfg_obj_isstring(policy) && std::strcmp(cfg_obj_asstring(policy), "local") == 0;
  dns_ssutable_t *table = nullptr;
  kel_result_t result = dns_ssutable_create(dns_zone_getmctx(zone), &table);
  if (result != KEL_R_SUCCESS) return result;
  if (!local) {
    // The loop ends at the first rule that fails, and its result is what the function returns.
    for (const cfg_listelt_t *e = cfg_list_first(policy); e != nullptr && result == KEL_R_SUCCESS;
         e = cfg_list_next(e))
      result = add_rule(table, cfg_listelt_value(e), zone);
  } else if (ns_g_server == nullptr || ns_g_server->session_keyname == nullptr) {
    // The local policy grants to the session key's name, so configure_session_key must have run
    // with a key file enabled before such a zone is configured.
    ns_log_server(KEL_LOG_ERROR,
                  "failed to enable auto DDNS policy for zone %s: session key not found", zname);
    result = KEL_R_NOTFOUND;
  } else {
    // The same as: grant <session key> zonesub ANY.
    const dns_rdatatype_t any = dns_rdatatype_any;
    result = dns_ssutable_addrule(table, true, ns_g_server->session_keyname,
                                  dns_ssumatchtype_subdomain, dns_zone_getorigin(zone), 1, &any);
  }
  if (result == KEL_R_SUCCESS) dns_zone_setssutable(zone, table);
  // Drops this function's own reference. After success the zone holds another and the table lives
  // on; after an error this was the last one and the partly filled table goes away.
  dns_ssutable_detach(&table);
  return result;
}
