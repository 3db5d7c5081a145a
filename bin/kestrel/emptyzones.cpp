// Zones the server makes by itself: DNS64 reverse zones and automatic
// empty zones.  Both are master zones of built-in data sources, except an
// empty zone below which the configuration has zones of its own: that one
// gets an ordinary database with its SOA, its NS and a delegation to each
// of those zones, so that queries for them are not answered NXDOMAIN.
#include <kestrel/emptyzones.h>

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stats.h>

#include <dns/db.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zonemgr.h>

#include <kestrel/config.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

// Services of the daemon proper, which the configuration library the unit
// tests link does not hold: referenced weakly.
extern ns_server *ns_g_server __attribute__((weak));

// Upper case as the names are stored; processed in this order.
const char *const empty_zones[] = {
    // RFC 1918
    "10.IN-ADDR.ARPA", "16.172.IN-ADDR.ARPA", "17.172.IN-ADDR.ARPA", "18.172.IN-ADDR.ARPA",
    "19.172.IN-ADDR.ARPA", "20.172.IN-ADDR.ARPA", "21.172.IN-ADDR.ARPA", "22.172.IN-ADDR.ARPA",
    "23.172.IN-ADDR.ARPA", "24.172.IN-ADDR.ARPA", "25.172.IN-ADDR.ARPA", "26.172.IN-ADDR.ARPA",
    "27.172.IN-ADDR.ARPA", "28.172.IN-ADDR.ARPA", "29.172.IN-ADDR.ARPA", "30.172.IN-ADDR.ARPA",
    "31.172.IN-ADDR.ARPA", "168.192.IN-ADDR.ARPA",

    // RFC 6598 (shared address space)
    "64.100.IN-ADDR.ARPA", "65.100.IN-ADDR.ARPA", "66.100.IN-ADDR.ARPA", "67.100.IN-ADDR.ARPA",
    "68.100.IN-ADDR.ARPA", "69.100.IN-ADDR.ARPA", "70.100.IN-ADDR.ARPA", "71.100.IN-ADDR.ARPA",
    "72.100.IN-ADDR.ARPA", "73.100.IN-ADDR.ARPA", "74.100.IN-ADDR.ARPA", "75.100.IN-ADDR.ARPA",
    "76.100.IN-ADDR.ARPA", "77.100.IN-ADDR.ARPA", "78.100.IN-ADDR.ARPA", "79.100.IN-ADDR.ARPA",
    "80.100.IN-ADDR.ARPA", "81.100.IN-ADDR.ARPA", "82.100.IN-ADDR.ARPA", "83.100.IN-ADDR.ARPA",
    "84.100.IN-ADDR.ARPA", "85.100.IN-ADDR.ARPA", "86.100.IN-ADDR.ARPA", "87.100.IN-ADDR.ARPA",
    "88.100.IN-ADDR.ARPA", "89.100.IN-ADDR.ARPA", "90.100.IN-ADDR.ARPA", "91.100.IN-ADDR.ARPA",
    "92.100.IN-ADDR.ARPA", "93.100.IN-ADDR.ARPA", "94.100.IN-ADDR.ARPA", "95.100.IN-ADDR.ARPA",
    "96.100.IN-ADDR.ARPA", "97.100.IN-ADDR.ARPA", "98.100.IN-ADDR.ARPA", "99.100.IN-ADDR.ARPA",
    "100.100.IN-ADDR.ARPA", "101.100.IN-ADDR.ARPA", "102.100.IN-ADDR.ARPA",
    "103.100.IN-ADDR.ARPA", "104.100.IN-ADDR.ARPA", "105.100.IN-ADDR.ARPA",
    "106.100.IN-ADDR.ARPA", "107.100.IN-ADDR.ARPA", "108.100.IN-ADDR.ARPA",
    "109.100.IN-ADDR.ARPA", "110.100.IN-ADDR.ARPA", "111.100.IN-ADDR.ARPA",
    "112.100.IN-ADDR.ARPA", "113.100.IN-ADDR.ARPA", "114.100.IN-ADDR.ARPA",
    "115.100.IN-ADDR.ARPA", "116.100.IN-ADDR.ARPA", "117.100.IN-ADDR.ARPA",
    "118.100.IN-ADDR.ARPA", "119.100.IN-ADDR.ARPA", "120.100.IN-ADDR.ARPA",
    "121.100.IN-ADDR.ARPA", "122.100.IN-ADDR.ARPA", "123.100.IN-ADDR.ARPA",
    "124.100.IN-ADDR.ARPA", "125.100.IN-ADDR.ARPA", "126.100.IN-ADDR.ARPA",
    "127.100.IN-ADDR.ARPA",

    // RFC 5735 and RFC 5737
    "0.IN-ADDR.ARPA",            // this network
    "127.IN-ADDR.ARPA",          // loopback
    "254.169.IN-ADDR.ARPA",      // link local
    "2.0.192.IN-ADDR.ARPA",      // TEST-NET-1
    "100.51.198.IN-ADDR.ARPA",   // TEST-NET-2
    "113.0.203.IN-ADDR.ARPA",    // TEST-NET-3
    "255.255.255.255.IN-ADDR.ARPA",  // broadcast

    // Local IPv6 unicast addresses (RFC 4291, RFC 4193)
    "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA",
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA",
    "D.F.IP6.ARPA",
    // IPv6 link local and site local
    "8.E.F.IP6.ARPA", "9.E.F.IP6.ARPA", "A.E.F.IP6.ARPA", "B.E.F.IP6.ARPA",
    // IPv6 example prefix (RFC 3849)
    "8.B.D.0.1.0.0.2.IP6.ARPA",

    nullptr,
};

namespace {

// The size that setquerystats() gives to a zone's set of request counters.
constexpr int kZoneRequestCounters = 39;
// One day in seconds, given to each record that add_rdata() writes.
constexpr dns_ttl_t kEmptyTTL = 86400;

// The address of the weak symbol is tested before its value: where nothing defines it the address
// is null, and reading the variable would crash.
ns_server *server() { return &ns_g_server != nullptr ? ns_g_server : nullptr; }

// Null when there is no server or it keeps no zone statistics. Callers hand the result straight to
// dns_zone_setstats().
kel_stats_t *zone_counters() {
  ns_server *s = server();
  if (s == nullptr || s->zone_stats == nullptr) return nullptr;
  return dns_stats_getcounters(s->zone_stats);
}

// ": view <name>", or nothing for the default view.
void view_words(dns_view_t *view, const char **sep, const char **name) {
  // The two strings fit a "%s%s" in the log formats. A view named "internal" gives "automatic
  // empty zone: view internal: " before the zone's name, and the default view gives "automatic
  // empty zone: ".
  bool is_default = std::strcmp(view->name, "_default") == 0;
  *sep = is_default ? "" : ": view ";
  *name = is_default ? "" : view->name;
}

// Clears what the view does not set, because a zone reused from the previous load may still carry
// the ACLs it had then. dns64_reverse() can do without the clearing, as its zone is always new.
void set_view_queryacls(dns_zone_t *zone, dns_view_t *view) {
  if (view->queryacl != nullptr) {
    dns_zone_setqueryacl(zone, view->queryacl);
  } else {
    dns_zone_clearqueryacl(zone);
  }
  if (view->queryonacl != nullptr) {
    dns_zone_setqueryonacl(zone, view->queryonacl);
  } else {
    dns_zone_clearqueryonacl(zone);
  }
}

// One rdata in a new version of db at name.
kel_result_t add_rdata(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                       dns_rdata_t *rdata) {
  // The list and the rdataset live on the stack and refer to the caller's rdata, so that rdata and
  // the bytes behind it must stay valid until this returns.
  dns_rdatalist_t list;
  dns_rdatalist_init(&list);
  list.rdclass = rdata->rdclass;
  list.type = rdata->type;
  list.ttl = kEmptyTTL;
  dns_rdatalist_append(&list, rdata);

  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  kel_result_t result = dns_rdatalist_tordataset(&list, &rdataset);
  if (result != KEL_R_SUCCESS) return result;

  dns_dbnode_t *node = nullptr;
  // With true the node is created when the name is not there yet, as in a database that has just
  // been made.
  result = dns_db_findnode(db, name, true, &node);
  if (result == KEL_R_SUCCESS) {
    result = dns_db_addrdataset(db, node, version, 0, &rdataset, 0, nullptr);
    dns_db_detachnode(db, &node);
  }
  // Runs whether or not the add worked and leaves result as it is, so that DNS_R_UNCHANGED for a
  // repeated record gets through to find_delegations().
  dns_rdataset_disassociate(&rdataset);
  return result;
}

// The zone statement's type word, or NULL when it has none.
const char *zone_type_word(const cfg_obj_t *zoptions) {
  const cfg_obj_t *obj = nullptr;
  if (zoptions == nullptr || cfg_map_get(zoptions, "type", &obj) != KEL_R_SUCCESS) {
    return nullptr;
  }
  return cfg_obj_asstring(obj);
}

// Forward zones delegate nothing unless they forward only: with "first"
// an answer from the empty zone is what the forwarders' failure falls
// back to anyway.
bool delegates(const cfg_obj_t *zconfig) {
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  const char *type = zone_type_word(zoptions);
  // A zone without a type word counts as delegating. Past this line zoptions cannot be null, since
  // a type was read from it.
  if (type == nullptr || strcasecmp(type, "forward") != 0) return true;
  const cfg_obj_t *obj = nullptr;
  // A forward zone that does not say how it forwards is treated like one that says "first".
  if (cfg_map_get(zoptions, "forward", &obj) != KEL_R_SUCCESS) return false;
  return strcasecmp(cfg_obj_asstring(obj), "only") == 0;
}

// The database of an empty zone with delegations, built while the zone
// statements are read; made at the first delegation.
struct delegation_db {
  // Null until the first delegation turns up. create_empty_zone() reads a non-null db as the sign
  // that there are delegations.
  dns_db_t *db = nullptr;
  // The one open version that all records go into; null before start() and again once it has been
  // committed.
  dns_dbversion_t *version = nullptr;

  // The version is closed first, as that needs its database, and false throws its changes away.
  // After create_empty_zone() has committed, only the reference to the database is left to drop.
  ~delegation_db() {
    if (version != nullptr) dns_db_closeversion(db, &version, false);
    if (db != nullptr) dns_db_detach(&db);
  }

  // Makes the database, opens its version and writes the SOA and NS at the zone's own name. It is
  // to be called once; after a failure part way, the destructor cleans up what was made.
  kel_result_t start(const dns_name_t *name, dns_view_t *view, const char *const *argv,
                     unsigned int argc) {
    kel_result_t result =
        dns_db_create(view->mctx, "rbt", name, dns_dbtype_zone, view->rdclass, 0, nullptr, &db);
    if (result != KEL_R_SUCCESS) return result;
    result = dns_db_newversion(db, &version);
    if (result != KEL_R_SUCCESS) return result;

    // These are the words of the built-in data source, the server third and the contact fourth.
    // With two words the zone itself is the server and the root the contact; with three only the
    // contact falls back.
    const char *servertext = argc > 2 ? argv[2] : "@";
    const char *contacttext = argc > 3 ? argv[3] : ".";
    dns_fixedname_t sfixed;
    dns_fixedname_t cfixed;
    dns_name_t *servername = dns_fixedname_initname(&sfixed);
    dns_name_t *contactname = dns_fixedname_initname(&cfixed);
    // "@" stands for the zone's own name, so that name is copied and nothing is parsed.
    if (std::strcmp(servertext, "@") == 0) {
      result = dns_name_copy(name, servername, nullptr);
    } else {
      result = dns_name_fromstring(servername, servertext, 0, nullptr);
    }
    if (result != KEL_R_SUCCESS) return result;
    result = dns_name_fromstring(contactname, contacttext, 0, nullptr);
    if (result != KEL_R_SUCCESS) return result;

    result = add_soa(db, version, name, servername, contactname);
    if (result != KEL_R_SUCCESS) return result;
    return add_ns(db, version, name, servername);
  }
};

// Adds the delegations to the zones of the statement lists strictly below
// name.  No database is made when there are none.
kel_result_t find_delegations(const dns_name_t *name, dns_view_t *view,
                              const cfg_obj_t *const *zonelists, const char *const *argv,
                              unsigned int argc, delegation_db *ddb) {
  if (zonelists == nullptr) return KEL_R_SUCCESS;
  // The array of lists ends with a null pointer; a null array, caught above, means there are no
  // statements to look at.
  for (const cfg_obj_t *const *list = zonelists; *list != nullptr; list++) {
    for (const cfg_listelt_t *element = cfg_list_first(*list); element != nullptr;
         element = cfg_list_next(element)) {
      const cfg_obj_t *zconfig = cfg_listelt_value(element);
      const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
      dns_fixedname_t fixed;
      dns_name_t *zonename = dns_fixedname_initname(&fixed);
      // One zone name that does not parse makes the whole search fail, and create_empty_zone()
      // then stops before it has touched a zone.
      kel_result_t result = dns_name_fromstring(zonename, zname, 0, nullptr);
      if (result != KEL_R_SUCCESS) return result;
      // A name counts as a subdomain of itself, hence the second test. For the empty zone
      // 10.IN-ADDR.ARPA, a configured 1.10.in-addr.arpa goes on, while 10.in-addr.arpa and
      // 168.192.in-addr.arpa are skipped.
      if (!dns_name_issubdomain(zonename, name) || dns_name_equal(zonename, name)) continue;
      if (!delegates(zconfig)) continue;
      // Made only now, so that an empty zone with nothing below it keeps its built-in data source.
      if (ddb->db == nullptr) {
        result = ddb->start(name, view, argv, argc);
        if (result != KEL_R_SUCCESS) return result;
      }
      // An NS record has to name some server, and here it is the root name. What counts is the
      // zone cut, which keeps names below it from being denied.
      result = add_ns(ddb->db, ddb->version, zonename, dns_rootname);
      // The same zone named in two lists is one delegation.
      if (result != KEL_R_SUCCESS && result != DNS_R_UNCHANGED) return result;
    }
  }
  return KEL_R_SUCCESS;
}

// A candidate from the previous load serves again when nothing that made
// it has changed.
bool reusable(dns_zone_t *zone, const char *const *argv, unsigned int argc) {
  if (zone == nullptr) return false;
  // argv is what the zone would be made with now. A zone that was built with delegations therefore
  // does not match once it has none, nor the other way round.
  if (check_dbtype(zone, argc, argv, dns_zone_getmctx(zone)) != KEL_R_SUCCESS) return false;
  if (dns_zone_gettype(zone) != dns_zone_master) return false;
  // A zone made here never has a file, so one that has came from somewhere else.
  if (dns_zone_getfile(zone) != nullptr) return false;
  dns_zone_t *raw = nullptr;
  // Hands out a reference to the raw zone if there is one, which must be given back before the
  // zone is turned down.
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    dns_zone_detach(&raw);
    return false;
  }
  return true;
}

// Null without a server, as in the unit tests; zones are then made straight from a memory context
// and stay unmanaged.
dns_zonemgr_t *zone_manager() {
  ns_server *s = server();
  return s != nullptr ? s->zone_manager : nullptr;
}

// A new zone of the server's zone manager (of mctx without one), handed
// to it.
kel_result_t new_managed_zone(kel_mem_t *mctx, const dns_name_t *origin, dns_zone_t **zonep) {
  dns_zonemgr_t *zmgr = zone_manager();
  kel_result_t result = zmgr != nullptr ? dns_zonemgr_createzone(zmgr, zonep)
                                        : dns_zone_create(zonep, mctx);
  if (result != KEL_R_SUCCESS) return result;
  // From here on a failure leaves *zonep set, and detaching it is the caller's job.
  // create_empty_zone() does that at its cleanup label.
  result = dns_zone_setorigin(*zonep, origin);
  if (result == KEL_R_SUCCESS && zmgr != nullptr) result = dns_zonemgr_managezone(zmgr, *zonep);
  return result;
}

// The text of an absolute name: the driver reads its arguments relative
// to the zone, so "ns.example" from the configuration must not become a
// name below the reverse zone.
kel_result_t absolute_text(const char *text, char *out, unsigned int size) {
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  kel_result_t result = dns_name_fromstring(name, text, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  kel_buffer_t b;
  // One byte is held back for the terminator, which is written by hand below at the used length.
  // size must therefore be at least 1.
  kel_buffer_init(&b, out, size - 1);
  result = dns_name_totext(name, false, &b);
  if (result != KEL_R_SUCCESS) return result;
  out[kel_buffer_usedlength(&b)] = '\0';
  return KEL_R_SUCCESS;
}

}  // namespace

// Succeeds only when the zone's database words are the same as argv, in number, order and case. A
// failure means either that they differ or that they could not be read, and reusable() treats both
// alike.
kel_result_t check_dbtype(dns_zone_t *zone, unsigned int count, const char *const *argv,
                          kel_mem_t *mctx) {
  char **have = nullptr;
  kel_result_t result = dns_zone_getdbtype(zone, &have, mctx);
  if (result != KEL_R_SUCCESS) return result;
  result = KEL_R_SUCCESS;
  // Stops at the first difference or at the end of the zone's own list, so it never reads past the
  // terminating null.
  for (unsigned int i = 0; i < count; i++) {
    if (have[i] == nullptr || std::strcmp(have[i], argv[i]) != 0) {
      result = KEL_R_FAILURE;
      break;
    }
  }
  // The zone may have more words than argv: "rbt" followed by another word must not match "rbt"
  // alone. Reading have[count] is in bounds because the loop found every entry before it non-null.
  if (result == KEL_R_SUCCESS && have[count] != nullptr) result = KEL_R_FAILURE;
  kel_mem_free(mctx, have);
  return result;
}

// Sets the statistics level and the request counters together. Only the full level gets a counter
// set.
kel_result_t setquerystats(dns_zone_t *zone, kel_mem_t *mctx, dns_zonestat_level_t level) {
  kel_stats_t *stats = nullptr;
  dns_zone_setstatlevel(zone, level);
  if (level == dns_zonestat_full) {
    kel_result_t result = kel_stats_create(mctx, &stats, kZoneRequestCounters);
    if (result != KEL_R_SUCCESS) return result;
  }
  // At other levels stats is still null here, and passing it on means a reused zone is not simply
  // left with its old setting.
  dns_zone_setrequeststats(zone, stats);
  // Drops the local reference only; the zone goes on using the counters.
  if (stats != nullptr) kel_stats_detach(&stats);
  return KEL_R_SUCCESS;
}

kel_result_t add_soa(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                     const dns_name_t *origin, const dns_name_t *contact) {
  // Holds the bytes of the record, so it has to outlast the call of add_rdata() below.
  unsigned char buf[DNS_SOA_BUFFERSIZE];
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  kel_result_t result = dns_soa_buildrdata(origin, contact, dns_db_class(db), 0, 28800, 7200,
                                           604800, 86400, buf, &rdata);
  if (result != KEL_R_SUCCESS) return result;
  return add_rdata(db, version, name, &rdata);
}

kel_result_t add_ns(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                    const dns_name_t *nsname) {
  kel_region_t r;
  // An NS record's data is nothing but the server's name in wire form, so the name's own bytes
  // serve as the rdata without a copy. nsname must stay valid until add_rdata() returns.
  dns_name_toregion(nsname, &r);
  dns_rdata_t rdata;
  dns_rdata_init(&rdata);
  dns_rdata_fromregion(&rdata, dns_db_class(db), dns_rdatatype_ns, &r);
  return add_rdata(db, version, name, &rdata);
}

// Builds the reverse name from the prefix, makes a zone with the "_dns64" data source under it and
// adds it to the view. Only whole bytes of the prefix count, as prefixlen is divided by 8.
kel_result_t dns64_reverse(dns_view_t *view, kel_mem_t *mctx, const kel_netaddr_t *prefix,
                           unsigned int prefixlen, const char *server, const char *contact) {
  // Nibbles of the prefix bytes, the last byte first.
  char reverse[sizeof("X.X.") * 16 + sizeof("ip6.arpa.")];
  // At most 16 bytes of 4 characters each, then "ip6.arpa." and the terminator, come to 74
  // characters, which fit in reverse.
  char *cp = reverse;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&prefix->type.in6);
  // The low nibble goes before the high one. For 2001:db8::/32 the bytes 20 01 0d b8 are read from
  // the end and give "8.b.d.0.1.0.0.2.", to which "ip6.arpa." is added.
  for (int i = static_cast<int>(prefixlen / 8) - 1; i >= 0; i--) {
    cp += std::snprintf(cp, sizeof(reverse) - static_cast<std::size_t>(cp - reverse), "%x.%x.",
                        bytes[i] & 0xf, (bytes[i] >> 4) & 0xf);
  }
  std::snprintf(cp, sizeof(reverse) - static_cast<std::size_t>(cp - reverse), "ip6.arpa.");

  // The root name stands in for a server or contact that was not given.
  char servertext[DNS_NAME_FORMATSIZE] = ".";
  char contacttext[DNS_NAME_FORMATSIZE] = ".";
  kel_result_t result;
  if (server != nullptr) {
    result = absolute_text(server, servertext, sizeof(servertext));
    if (result != KEL_R_SUCCESS) return result;
  }
  if (contact != nullptr) {
    result = absolute_text(contact, contacttext, sizeof(contacttext));
    if (result != KEL_R_SUCCESS) return result;
  }
  // The third and fourth words point into the local buffers, which live until the function
  // returns.
  const char *dns64_dbtype[4] = {"_dns64", "dns64", servertext, contacttext};

  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  result = dns_name_fromstring(name, reverse, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;

  dns_zone_t *zone = nullptr;
  result = dns_zone_create(&zone, mctx);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_zone_setorigin(zone, name);
  if (result != KEL_R_SUCCESS) goto cleanup;
  dns_zone_setview(zone, view);
  // Without a server the zone is left unmanaged but is still set up and added.
  if (zone_manager() != nullptr) {
    result = dns_zonemgr_managezone(zone_manager(), zone);
    if (result != KEL_R_SUCCESS) goto cleanup;
  }
  dns_zone_setclass(zone, view->rdclass);
  dns_zone_settype(zone, dns_zone_master);
  dns_zone_setstats(zone, zone_counters());
  result = dns_zone_setdbtype(zone, 4, dns64_dbtype);
  if (result != KEL_R_SUCCESS) goto cleanup;
  if (view->queryacl != nullptr) dns_zone_setqueryacl(zone, view->queryacl);
  if (view->queryonacl != nullptr) dns_zone_setqueryonacl(zone, view->queryonacl);
  dns_zone_setdialup(zone, dns_dialuptype_no);
  dns_zone_setnotifytype(zone, dns_notifytype_no);
  dns_zone_setoption(zone, DNS_ZONEOPT_NOCHECKNS, true);
  result = setquerystats(zone, mctx, dns_zonestat_none);
  if (result != KEL_R_SUCCESS) goto cleanup;
  result = dns_view_addzone(view, zone);
  if (result != KEL_R_SUCCESS) goto cleanup;
  {
    const char *sep;
    const char *vname;
    view_words(view, &sep, &vname);
    ns_log_server(KEL_LOG_INFO, "dns64 reverse zone%s%s: %s", sep, vname, reverse);
  }

cleanup:
  // Success passes through here too: the local reference is dropped, and the zone lives on through
  // the view.
  dns_zone_detach(&zone);
  return result;
}

// Looks for delegations first, because they decide which database the zone needs and so whether
// candidate can serve again. Settings are then applied to a reused and a new zone alike, and the
// zone is added to the view last.
kel_result_t create_empty_zone(dns_zone_t *candidate, const dns_name_t *name, dns_view_t *view,
                               const cfg_obj_t *const *zonelists, const char *const *argv,
                               unsigned int argc, dns_zonestat_level_t statlevel) {
  delegation_db ddb;
  kel_result_t result = find_delegations(name, view, zonelists, argv, argc, &ddb);
  if (result != KEL_R_SUCCESS) return result;

  static const char *const rbt_dbtype[] = {"rbt"};
  // With delegations the zone is compared with a plain "rbt" zone, otherwise with the words of the
  // built-in source.
  const char *const *dbtype = ddb.db != nullptr ? rbt_dbtype : argv;
  unsigned int dbtypec = ddb.db != nullptr ? 1 : argc;

  dns_zone_t *zone = nullptr;
  dns_zone_t *newzone = nullptr;
  // A reused zone keeps its origin, class, type and statistics, which are set only for a new one.
  // newzone stays null, so cleanup leaves the caller's reference to candidate alone.
  if (reusable(candidate, dbtype, dbtypec)) {
    zone = candidate;
  } else {
    result = new_managed_zone(view->mctx, name, &newzone);
    if (result != KEL_R_SUCCESS) goto cleanup;
    zone = newzone;
    // A zone with delegations is given no database words, as its finished database is put in place
    // further down.
    if (ddb.db == nullptr) {
      result = dns_zone_setdbtype(zone, argc, argv);
      if (result != KEL_R_SUCCESS) goto cleanup;
    }
    dns_zone_setclass(zone, view->rdclass);
    dns_zone_settype(zone, dns_zone_master);
    dns_zone_setstats(zone, zone_counters());
  }

  // The inverted mask clears every option except DNS_ZONEOPT_NOCHECKNS, and the next call sets
  // that one. Whatever a reused zone had before, it ends up with exactly this option.
  dns_zone_setoption(zone, ~static_cast<unsigned int>(DNS_ZONEOPT_NOCHECKNS), false);
  dns_zone_setoption(zone, DNS_ZONEOPT_NOCHECKNS, true);
  dns_zone_setnotifytype(zone, dns_notifytype_no);
  dns_zone_setdialup(zone, dns_dialuptype_no);
  set_view_queryacls(zone, view);
  // The update and transfer ACLs are cleared for the same reason as the options: a reused zone may
  // have brought some along.
  dns_zone_clearupdateacl(zone);
  dns_zone_clearxfracl(zone);
  result = setquerystats(zone, view->mctx, statlevel);
  if (result != KEL_R_SUCCESS) goto cleanup;

  if (ddb.db != nullptr) {
    // The commit has to come before the database is handed over, or the records written so far
    // would not be visible in it. It also clears ddb.version, so the destructor does not try to
    // close it again.
    dns_db_closeversion(ddb.db, &ddb.version, true);
    result = dns_zone_replacedb(zone, ddb.db, false);
    if (result != KEL_R_SUCCESS) goto cleanup;
  }

  dns_zone_setview(zone, view);
  result = dns_view_addzone(view, zone);
  if (result != KEL_R_SUCCESS) goto cleanup;

  {
    const char *sep;
    const char *vname;
    view_words(view, &sep, &vname);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(name, text, sizeof(text));
    ns_log_server(KEL_LOG_INFO, "automatic empty zone%s%s: %s", sep, vname, text);
  }

cleanup:
  // Only a zone made here is released. After success the view keeps it alive, and after a failure
  // this drops the reference from new_managed_zone().
  if (newzone != nullptr) dns_zone_detach(&newzone);
  return result;
}
