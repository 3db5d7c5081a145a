// Static-stub zones: the apex NS rrset, and the A/AAAA rrsets of the apex
// when addresses are configured (the addresses are then the glue of the
// apex itself), in a fresh stub database at every load.
#include "staticstub.h"

#include <cstring>
#include <deque>
#include <vector>

#include <kel/error.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/zone.h>

#include <kelcfg/cfg.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>

namespace {

// One day, in seconds, for all the records made here.
constexpr dns_ttl_t kTtl = 86400;

// Three record lists and the data their records point into.
struct Records {
  // Class, type and TTL are set on the lists up front because add() takes the class and type of
  // each record from its list.
  explicit Records(dns_rdataclass_t rdclass) {
    for (auto *l : {&ns, &a, &aaaa}) {
      dns_rdatalist_init(l);
      l->rdclass = rdclass;
      l->ttl = kTtl;
    }
    ns.type = dns_rdatatype_ns;
    a.type = dns_rdatatype_a;
    aaaa.type = dns_rdatatype_aaaa;
  }
  // Copies the data first and builds the record on the copy, so callers may pass addresses of
  // locals, such as the name in servernames. The list links to the rdata in the deque, which in
  // turn points into the block.
  void add(dns_rdatalist_t *list, const void *data, unsigned int length) {
    blocks.emplace_back(static_cast<const unsigned char *>(data),
                        static_cast<const unsigned char *>(data) + length);
    rdatas.emplace_back();
    dns_rdata_t *rdata = &rdatas.back();
    dns_rdata_init(rdata);
    kel_region_t r{blocks.back().data(), length};
    dns_rdata_fromregion(rdata, list->rdclass, list->type, &r);
    dns_rdatalist_append(list, rdata);
  }
  dns_rdatalist_t ns, a, aaaa;
  // Deques, because growing them at the end does not move the elements already there. With vectors
  // a later add() could leave the lists pointing to freed records. For the same reason a filled
  // Records must not be copied: the lists of the copy would still point into the first one.
  std::deque<std::vector<unsigned char>> blocks;
  std::deque<dns_rdata_t> rdatas;
};

// Collects the addresses, IPv4 as 4-byte A data and IPv6 as 16-byte AAAA data. A port or an IPv6
// scope is refused because neither record type has room for it.
kel_result_t serveraddrs(const cfg_obj_t *list, dns_zone_t *zone, Records *rec) {
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    const kel_sockaddr_t *sa = cfg_obj_assockaddr(obj);
    if (kel_sockaddr_getport(sa) != 0) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR,
                  "port is not configurable for static stub server-addresses");
      return KEL_R_FAILURE;
    }
    if (kel_sockaddr_pf(sa) == AF_INET6 && sa->type.sin6.sin6_scope_id != 0) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR,
                  "scoped address is not allowed for static stub server-addresses");
      return KEL_R_FAILURE;
    }
    if (kel_sockaddr_pf(sa) == AF_INET)
      rec->add(&rec->a, &sa->type.sin.sin_addr, 4);
    else
      rec->add(&rec->aaaa, &sa->type.sin6.sin6_addr, 16);
  }
  // With at least one address the zone's own name becomes its name server, once however many
  // addresses there are. An NS record's data is just the name in wire form, so the name's region
  // can be used as it is. An empty list adds nothing.
  if (rec->a.rdata.head != nullptr || rec->aaaa.rdata.head != nullptr) {
    kel_region_t r;
    dns_name_toregion(dns_zone_getorigin(zone), &r);
    rec->add(&rec->ns, r.base, r.length);
  }
  return KEL_R_SUCCESS;
}

kel_result_t servernames(const cfg_obj_t *list, dns_zone_t *zone, Records *rec,
                         const char *zname) {
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    const char *text = cfg_obj_asstring(obj);
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    kel_result_t r = dns_name_fromstring(name, text, 0, nullptr);
    if (r != KEL_R_SUCCESS) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "server-name '%s' is not a valid name", text);
      return r;
    }
    // A name equal to the zone's counts as a subdomain too and is refused. A server named inside
    // the zone could only be found by asking the zone itself.
    if (dns_name_issubdomain(name, dns_zone_getorigin(zone))) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR,
                  "server-name '%s' must not be a subdomain of zone name '%s'", text, zname);
      return KEL_R_FAILURE;
    }
    kel_region_t region;
    dns_name_toregion(name, &region);
    rec->add(&rec->ns, region.base, region.length);
  }
  return KEL_R_SUCCESS;
}

// The rdataset is only a view of the list, so the Records behind it must still exist during this
// call. It is disassociated whether or not the add succeeded.
kel_result_t add_list(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                      dns_rdatalist_t *list) {
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  RUNTIME_CHECK(dns_rdatalist_tordataset(list, &rds) == KEL_R_SUCCESS);
  kel_result_t r = dns_db_addrdataset(db, node, version, 0, &rds, 0, nullptr);
  dns_rdataset_disassociate(&rds);
  return r;
}

}  // namespace

// Fills a new database and swaps it into the zone only if every step succeeded, so a failed load
// leaves the zone's present database in place. From the creation of the database on, errors run
// through r to the common release at the end instead of returning early.
kel_result_t configure_staticstub(const cfg_obj_t *zoptions, dns_zone_t *zone,
                                  const char *zname, const char *dbtype) {
  dns_db_t *db = nullptr;
  kel_result_t r = dns_db_create(dns_zone_getmctx(zone), dbtype, dns_zone_getorigin(zone),
                                 dns_dbtype_stub, dns_zone_getclass(zone), 0, nullptr, &db);
  if (r != KEL_R_SUCCESS) return r;
  Records rec(dns_zone_getclass(zone));
  const cfg_obj_t *obj = nullptr;
  if (cfg_map_get(zoptions, "server-addresses", &obj) == KEL_R_SUCCESS)
    r = serveraddrs(obj, zone, &rec);
  obj = nullptr;
  // Both options may be given together: the NS set then holds the zone's own name and the listed
  // names.
  if (r == KEL_R_SUCCESS && cfg_map_get(zoptions, "server-names", &obj) == KEL_R_SUCCESS)
    r = servernames(obj, zone, &rec, zname);
  // Reached when neither option is given, and also when the lists given are empty.
  if (r == KEL_R_SUCCESS && rec.ns.rdata.head == nullptr) {
    ns_log_server(KEL_LOG_ERROR, "No NS record is configured for a static-stub zone '%s'",
                  zname);
    r = KEL_R_FAILURE;
  }
  dns_dbversion_t *version = nullptr;
  dns_dbnode_t *apex = nullptr;
  if (r == KEL_R_SUCCESS) r = dns_db_newversion(db, &version);
  // The true asks for the apex node to be created, as the new database is still empty.
  if (r == KEL_R_SUCCESS) r = dns_db_findnode(db, dns_zone_getorigin(zone), true, &apex);
  if (r == KEL_R_SUCCESS) r = add_list(db, apex, version, &rec.ns);
  // The address sets are optional, so an empty list is skipped rather than added as an rrset
  // without records.
  if (r == KEL_R_SUCCESS && rec.a.rdata.head != nullptr) r = add_list(db, apex, version, &rec.a);
  if (r == KEL_R_SUCCESS && rec.aaaa.rdata.head != nullptr)
    r = add_list(db, apex, version, &rec.aaaa);
  // Node and version are released before the database they belong to. The version is committed
  // even after an error, which does no harm because that database is then never given to the zone.
  if (apex != nullptr) dns_db_detachnode(db, &apex);
  if (version != nullptr) dns_db_closeversion(db, &version, true);
  if (r == KEL_R_SUCCESS) r = dns_zone_replacedb(zone, db, false);
  // Drops the local reference; after a successful replacement the zone keeps the database alive
  // with its own.
  dns_db_detach(&db);
  return r;
}
