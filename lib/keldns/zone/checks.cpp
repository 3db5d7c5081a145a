// Checks of a loaded zone: the apex, the targets of NS, MX and SRV
// records (integrity, glue, sibling glue) and SPF records.  Findings are
// logged with the texts of messages.h; each check's option bits decide
// whether a finding is silent, a warning or fails the load.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kel/log.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "messages.h"
#include "zone_p.h"

namespace {

enum class Severity { silent, warn, fail };

std::string name_text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

// What a part of a walk on a thread of its own found, kept to be told
// in order afterwards: a message, or a target for the zone's callback.
struct Finding {
  Severity severity;
  std::string text;  // a message when not empty
  dns_rdatatype_t type = 0;
  std::string owner, target;  // wire names, for the callback
};

struct Checker {
  dns_zone_t *zone;
  dns_db_t *db;
  const dns_name_t *origin;
  bool failed = false;
  std::vector<Finding> *findings = nullptr;  // kept here instead of told
  // The version a walk reads (NULL: the current one at each lookup).
  dns_dbversion_t *version = nullptr;

  // A walk's lookups all read the version current when it starts: one
  // reference for the walk, not one per lookup.
  struct AtVersion {
    Checker &c;
    explicit AtVersion(Checker &checker) : c(checker) { dns_db_currentversion(c.db, &c.version); }
    ~AtVersion() { dns_db_closeversion(c.db, &c.version, false); }
    AtVersion(const AtVersion &) = delete;
    AtVersion &operator=(const AtVersion &) = delete;
  };

  void report(Severity s, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    if (s == Severity::silent) return;
    va_list ap;
    va_start(ap, fmt);
    if (findings != nullptr) {
      char text[2048];
      std::vsnprintf(text, sizeof(text), fmt, ap);
      findings->push_back(Finding{s, text, 0, {}, {}});
    } else {
      dns_internal::zone_vlog(zone, DNS_LOGCATEGORY_GENERAL,
                              s == Severity::fail ? KEL_LOG_ERROR : KEL_LOG_WARNING, fmt, ap);
    }
    va_end(ap);
    if (s == Severity::fail) failed = true;
  }
  // Tells what a part found, as if found here.
  void replay(const std::vector<Finding> &found) {
    for (const Finding &f : found) {
      if (!f.text.empty()) {
        report(f.severity, "%s", f.text.c_str());
        continue;
      }
      dns_name_t owner, target;
      dns_name_init(&owner, nullptr);
      dns_name_init(&target, nullptr);
      kel_region_t ro{reinterpret_cast<unsigned char *>(const_cast<char *>(f.owner.data())),
                      static_cast<unsigned int>(f.owner.size())};
      kel_region_t rt{reinterpret_cast<unsigned char *>(const_cast<char *>(f.target.data())),
                      static_cast<unsigned int>(f.target.size())};
      dns_name_fromregion(&owner, &ro);
      dns_name_fromregion(&target, &rt);
      outside(f.type, &owner, &target);
    }
  }

  Severity choose(unsigned int failbit, unsigned int warnbit) const {
    if (zone->option(failbit)) return Severity::fail;
    if (zone->option(warnbit)) return Severity::warn;
    return Severity::silent;
  }
  // A target that is an alias: fails unless the type's warn or ignore
  // bit says otherwise.  NS targets have no such bits.
  Severity alias_severity(dns_rdatatype_t type) const {
    unsigned int warnbit = 0, ignorebit = 0;
    if (type == dns_rdatatype_mx) {
      warnbit = DNS_ZONEOPT_WARNMXCNAME;
      ignorebit = DNS_ZONEOPT_IGNOREMXCNAME;
    } else if (type == dns_rdatatype_srv) {
      warnbit = DNS_ZONEOPT_WARNSRVCNAME;
      ignorebit = DNS_ZONEOPT_IGNORESRVCNAME;
    } else {
      return Severity::fail;
    }
    if (zone->option(ignorebit)) return Severity::silent;
    if (zone->option(warnbit)) return Severity::warn;
    return Severity::fail;
  }
  Severity noaddress_severity(dns_rdatatype_t type) const {
    if (type == dns_rdatatype_ns) return choose(DNS_ZONEOPT_FATALNS, DNS_ZONEOPT_CHECKNS);
    if (type == dns_rdatatype_mx) return choose(DNS_ZONEOPT_CHECKMXFAIL, DNS_ZONEOPT_CHECKMX);
    return Severity::warn;
  }

  // Asks the installed callback about a target this zone cannot judge.
  void outside(dns_rdatatype_t type, const dns_name_t *owner, const dns_name_t *target) {
    if (findings != nullptr) {
      // The callbacks are the zone's: asked on its own thread, in order.
      findings->push_back(
          Finding{Severity::silent, {}, type,
                  std::string(reinterpret_cast<const char *>(owner->ndata), owner->length),
                  std::string(reinterpret_cast<const char *>(target->ndata), target->length)});
      return;
    }
    bool ok = true;
    if (type == dns_rdatatype_ns && zone->checkns != nullptr)
      ok = zone->checkns(zone, target, owner);
    else if (type == dns_rdatatype_mx && zone->checkmx != nullptr)
      ok = zone->checkmx(zone, target, owner);
    else if (type == dns_rdatatype_srv && zone->checksrv != nullptr)
      ok = zone->checksrv(zone, target, owner);
    if (!ok) {
      char tbuf[32];
      dns_rdatatype_format(type, tbuf, sizeof(tbuf));
      report(Severity::fail, dns_zonemsg::kTargetRefused, name_text(owner).c_str(), tbuf,
             name_text(target).c_str());
    }
  }

  kel_result_t find(const dns_name_t *name, dns_rdatatype_t type, dns_fixedname_t *found) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    kel_result_t r = dns_db_find(db, name, version, type, DNS_DBFIND_GLUEOK, 0, nullptr,
                                 dns_fixedname_initname(found), &rds, nullptr);
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    return r;
  }

  void target(dns_rdatatype_t type, const dns_name_t *owner, const dns_name_t *target) {
    if (dns_name_equal(target, dns_rootname)) return;  // "no service" (RFC 7505, 2782)
    if (!dns_name_issubdomain(target, origin)) {
      outside(type, owner, target);
      return;
    }
    dns_fixedname_t f1, f2;
    kel_result_t r1 = find(target, dns_rdatatype_a, &f1);
    if (r1 == KEL_R_SUCCESS || r1 == DNS_R_GLUE) return;
    kel_result_t r2 = KEL_R_SUCCESS;
    if (r1 != DNS_R_CNAME && r1 != DNS_R_DNAME) {
      r2 = find(target, dns_rdatatype_aaaa, &f2);
      if (r2 == KEL_R_SUCCESS || r2 == DNS_R_GLUE) return;
    }
    // A finding: only now the texts.
    char tbuf[32];
    dns_rdatatype_format(type, tbuf, sizeof(tbuf));
    const std::string o = name_text(owner), t = name_text(target);
    if (r1 == DNS_R_CNAME) {
      report(alias_severity(type), dns_zonemsg::kTargetCname, o.c_str(), tbuf, t.c_str());
      return;
    }
    if (r1 == DNS_R_DNAME) {
      report(alias_severity(type), dns_zonemsg::kTargetDname, o.c_str(), tbuf, t.c_str(),
             name_text(dns_fixedname_name(&f1)).c_str());
      return;
    }
    if (r1 == DNS_R_DELEGATION || r2 == DNS_R_DELEGATION) {
      const dns_name_t *cut = dns_fixedname_name(r1 == DNS_R_DELEGATION ? &f1 : &f2);
      if (type != dns_rdatatype_ns) {
        outside(type, owner, target);  // the child zone's business
      } else if (dns_name_equal(cut, owner) || dns_name_equal(owner, origin)) {
        // Glue that resolution needs: without it the delegation (or the
        // zone's own name servers) cannot be reached.
        report(Severity::fail, dns_zonemsg::kGlueMissing, o.c_str(), t.c_str());
      } else if (zone->option(DNS_ZONEOPT_CHECKSIBLING)) {
        report(noaddress_severity(type), dns_zonemsg::kTargetNoAddress, o.c_str(), tbuf,
               t.c_str());
      }
      return;
    }
    report(noaddress_severity(type), dns_zonemsg::kTargetNoAddress, o.c_str(), tbuf, t.c_str());
  }

  void apex() {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, origin, false, &node) != KEL_R_SUCCESS) {
      report(Severity::fail, "%s", dns_zonemsg::kNoSoa);
      return;
    }
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &rds, nullptr) !=
        KEL_R_SUCCESS) {
      report(Severity::fail, "%s", dns_zonemsg::kNoSoa);
    } else {
      const unsigned int n = dns_rdataset_count(&rds);
      if (n != 1) report(Severity::fail, dns_zonemsg::kManySoa, n);
      dns_rdataset_disassociate(&rds);
    }
    if (!zone->option(DNS_ZONEOPT_NOCHECKNS)) {
      if (dns_db_findrdataset(db, node, version, dns_rdatatype_ns, 0, 0, &rds, nullptr) !=
          KEL_R_SUCCESS)
        report(Severity::fail, "%s", dns_zonemsg::kNoNs);
      else
        dns_rdataset_disassociate(&rds);
    }
    dns_db_detachnode(db, &node);
  }

  // A target, as wire bytes in the walk's buffer (a fixed name must not
  // be copied, and a vector each would cost the walk an allocation per
  // target).
  struct Item {
    dns_rdatatype_t type;
    std::uint32_t at;
    std::uint32_t len;
  };

  // The state of a visit in canonical order: the last delegation seen,
  // and the current node's targets.
  struct Walk {
    dns_fixedname_t fcut;
    dns_name_t *cut = dns_fixedname_initname(&fcut);
    bool have_cut = false;
    std::vector<Item> items;
    std::vector<unsigned char> bytes;
  };

  // The records of one rrset of node n at the walk's version, to `each`
  // (rdata); false when the node has no such rrset.
  template <typename Each>
  bool records(dns_dbnode_t *n, dns_rdatatype_t type, Each each) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    if (dns_db_findrdataset(db, n, version, type, 0, 0, &rds, nullptr) != KEL_R_SUCCESS)
      return false;
    for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(&rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      each(rdata);
    }
    dns_rdataset_disassociate(&rds);
    return true;
  }

  // The targets and SPF state of one node.  Only the types the checks
  // read are looked up (most nodes hold none of them); the targets come
  // in the order of their types, as a walk over all the node's rrsets
  // would give them.
  void node(dns_dbnode_t *n, Walk &w, bool *has_ns, bool *spf_missing) {
    w.items.clear();
    w.bytes.clear();
    const bool integrity = zone->option(DNS_ZONEOPT_CHECKINTEGRITY);
    const bool checkns = !zone->option(DNS_ZONEOPT_NOCHECKNS);
    auto targets = [&](dns_rdatatype_t type, std::size_t skip, bool wanted) {
      return records(n, type, [&](const dns_rdata_t &rdata) {
        if (!wanted || rdata.length <= skip) return;
        kel_region_t region{rdata.data + skip, static_cast<unsigned int>(rdata.length - skip)};
        dns_name_t t;
        dns_name_init(&t, nullptr);
        dns_name_fromregion(&t, &region);
        w.items.push_back(Item{type, static_cast<std::uint32_t>(w.bytes.size()), t.length});
        w.bytes.insert(w.bytes.end(), t.ndata, t.ndata + t.length);
      });
    };
    *has_ns = targets(dns_rdatatype_ns, 0, integrity && checkns);
    if (integrity) {
      targets(dns_rdatatype_mx, 2, true);
      targets(dns_rdatatype_srv, 6, true);
    }
    *spf_missing = false;
    if (zone->option(DNS_ZONEOPT_CHECKSPF) && records(n, dns_rdatatype_spf, [](const dns_rdata_t &) {})) {
      bool has_spftxt = false;
      records(n, dns_rdatatype_txt, [&](const dns_rdata_t &rdata) {
        if (rdata.length >= 7 && rdata.data[0] >= 6 &&
            std::memcmp(rdata.data + 1, "v=spf1", 6) == 0 &&
            (rdata.data[0] == 6 || rdata.data[7] == ' '))
          has_spftxt = true;
      });
      *spf_missing = !has_spftxt;
    }
  }

  // Checks one node; false when it is below the last delegation (glue or
  // occluded data: nothing to check).  The node is detached here.
  void visit(Walk &w, const dns_name_t *name, dns_dbnode_t **n) {
    if (w.have_cut && dns_name_issubdomain(name, w.cut) && !dns_name_equal(name, w.cut)) {
      dns_db_detachnode(db, n);
      return;
    }
    bool has_ns = false, spf_missing = false;
    node(*n, w, &has_ns, &spf_missing);
    dns_db_detachnode(db, n);
    if (has_ns && !dns_name_equal(name, origin)) {
      dns_name_copy(name, w.cut, nullptr);
      w.have_cut = true;
    }
    for (Item &item : w.items) {
      dns_name_t t;
      dns_name_init(&t, nullptr);
      kel_region_t region{w.bytes.data() + item.at, item.len};
      dns_name_fromregion(&t, &region);
      target(item.type, name, &t);
    }
    if (spf_missing)
      report(Severity::warn, dns_zonemsg::kSpfNoTxt, name_text(name).c_str());
  }

  // Every node from `from` (the first when NULL) up to `to` (the end
  // when NULL) in canonical order.  A part that starts inside the order
  // first finds the delegation its first name lies below, if any: the
  // walk from the first would have it as its last cut there (a name below
  // a cut follows it before any name that is not).
  void walk(const dns_name_t *from = nullptr, const dns_name_t *to = nullptr) {
    dns_dbiterator_t *it = nullptr;
    if (dns_db_createiterator(db, DNS_DB_NONSEC3, &it) != KEL_R_SUCCESS) return;
    AtVersion at(*this);
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    Walk w;
    kel_result_t r = from == nullptr ? dns_dbiterator_first(it) : dns_dbiterator_seek(it, from);
    if (r == KEL_R_NOTFOUND) r = KEL_R_SUCCESS;  // at the next name
    bool first = true;
    while (r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      dns_dbnode_t *n = nullptr;
      r = dns_dbiterator_current(it, &n, name);
      if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
      if (to != nullptr && dns_name_compare(name, to) >= 0) {
        dns_db_detachnode(db, &n);
        break;
      }
      // The lookups of the targets must not hold the iterator's place.
      dns_dbiterator_pause(it);
      if (first && from != nullptr) outer_cut(w, name);
      first = false;
      visit(w, name, &n);
      r = dns_dbiterator_next(it);
    }
    dns_dbiterator_destroy(&it);
  }

  static constexpr std::size_t kMaxParts = 4;
  static constexpr std::size_t kPartNodes = 16384;  // fewer are not worth a thread

  // The whole walk in parts on threads of their own, split at names of
  // `owners` (nodes of the zone, in any order): the database is only
  // read, and each part's findings are told in the order of the whole.
  void walk_parts(const std::vector<std::string> &owners) {
    const std::size_t nodes = dns_db_nodecount(db);
    const std::size_t nparts = std::min<std::size_t>(
        {kMaxParts, std::max(1u, std::thread::hardware_concurrency()), nodes / kPartNodes});
    if (nparts < 2 || owners.size() < nparts * 16) {
      walk();
      return;
    }
    // Some owners spread over the file, sorted: every k-th is a split.
    std::vector<dns_fixedname_t> samples(nparts * 16);
    std::vector<const dns_name_t *> sorted;
    for (std::size_t i = 0; i < samples.size(); i++) {
      const std::string &wire = owners[i * owners.size() / samples.size()];
      dns_name_t name;
      dns_name_init(&name, nullptr);
      kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(wire.data())),
                     static_cast<unsigned int>(wire.size())};
      dns_name_fromregion(&name, &r);
      dns_name_copy(&name, dns_fixedname_initname(&samples[i]), nullptr);
      sorted.push_back(dns_fixedname_name(&samples[i]));
    }
    std::sort(sorted.begin(), sorted.end(), [](const dns_name_t *a, const dns_name_t *b) {
      return dns_name_compare(a, b) < 0;
    });
    std::vector<const dns_name_t *> splits{nullptr};
    for (std::size_t p = 1; p < nparts; p++) {
      const dns_name_t *at = sorted[p * sorted.size() / nparts];
      if (dns_name_compare(at, origin) > 0 &&
          (splits.back() == nullptr || dns_name_compare(at, splits.back()) > 0))
        splits.push_back(at);
    }
    splits.push_back(nullptr);
    std::vector<std::vector<Finding>> found(splits.size() - 1);
    std::vector<std::thread> threads;
    for (std::size_t p = 1; p + 1 < splits.size(); p++) {
      threads.emplace_back([this, from = splits[p], to = splits[p + 1], f = &found[p]] {
        Checker part{zone, db, origin};
        part.findings = f;
        part.walk(from, to);
      });
    }
    Checker first{zone, db, origin};
    first.findings = &found[0];
    first.walk(nullptr, splits[1]);
    for (std::thread &t : threads) t.join();
    for (const auto &f : found) replay(f);
  }

  // The same visit of the named nodes only: the others hold nothing the
  // checks read, and a large zone has few of these.  The canonical order
  // makes the findings and the delegations the same as the whole walk's.
  void walk(const std::vector<std::string> &owners) {
    // Sorted by a key whose bytes compare as the names do: labels from
    // the root, lower-cased, each ended by 0 (0 and 1 escaped as 1 1 and
    // 1 2), so that a label sorts before any longer one it begins.
    std::vector<std::pair<std::string, std::size_t>> keys(owners.size());
    for (std::size_t i = 0; i < owners.size(); i++) {
      const std::string &wire = owners[i];
      std::size_t starts[DNS_NAME_MAXLABELS], n = 0;
      for (std::size_t o = 0; o < wire.size() && wire[o] != 0 && n < DNS_NAME_MAXLABELS;
           o += static_cast<unsigned char>(wire[o]) + 1u)
        starts[n++] = o;
      std::string &key = keys[i].first;
      key.reserve(wire.size() + 1);
      while (n-- > 0) {
        const std::size_t len = static_cast<unsigned char>(wire[starts[n]]);
        for (std::size_t k = starts[n] + 1; k <= starts[n] + len && k < wire.size(); k++) {
          unsigned char c = static_cast<unsigned char>(wire[k]);
          if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
          if (c <= 1) {
            key.push_back('\1');
            c = static_cast<unsigned char>(c + 1);
          }
          key.push_back(static_cast<char>(c));
        }
        key.push_back('\0');
      }
      keys[i].second = i;
    }
    AtVersion at(*this);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const auto &a, const auto &b) { return a.first == b.first; }),
               keys.end());
    Walk w;
    for (const auto &key : keys) {
      const std::string &wire = owners[key.second];
      dns_name_t name;
      dns_name_init(&name, nullptr);
      kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(wire.data())),
                     static_cast<unsigned int>(wire.size())};
      dns_name_fromregion(&name, &r);
      dns_dbnode_t *n = nullptr;
      if (dns_db_findnode(db, &name, false, &n) != KEL_R_SUCCESS) continue;
      visit(w, &name, &n);
    }
  }

  // Every node below `top` in canonical order, as the whole walk visits
  // them (cuts below it hide what lies under them).
  void walk_below(const dns_name_t *top) {
    dns_dbiterator_t *it = nullptr;
    if (dns_db_createiterator(db, DNS_DB_NONSEC3, &it) != KEL_R_SUCCESS) return;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    Walk w;
    kel_result_t r = dns_dbiterator_seek(it, top);
    if (r == KEL_R_NOTFOUND) r = KEL_R_SUCCESS;  // at the next name
    while (r == KEL_R_SUCCESS || r == DNS_R_NEWORIGIN) {
      dns_dbnode_t *n = nullptr;
      r = dns_dbiterator_current(it, &n, name);
      if (r != KEL_R_SUCCESS && r != DNS_R_NEWORIGIN) break;
      if (!dns_name_issubdomain(name, top)) {
        dns_db_detachnode(db, &n);
        break;
      }
      dns_dbiterator_pause(it);
      if (dns_name_equal(name, top))
        dns_db_detachnode(db, &n);
      else
        visit(w, name, &n);
      r = dns_dbiterator_next(it);
    }
    dns_dbiterator_destroy(&it);
  }

  // Whether the name holds NS at the walk's version.
  bool has_ns(const dns_name_t *name) {
    dns_dbnode_t *n = nullptr;
    if (dns_db_findnode(db, name, false, &n) != KEL_R_SUCCESS) return false;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    const bool ns = dns_db_findrdataset(db, n, version, dns_rdatatype_ns, 0, 0, &rds,
                                        nullptr) == KEL_R_SUCCESS;
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    dns_db_detachnode(db, &n);
    return ns;
  }

  // The highest name above `name` and below the origin that holds NS.
  void outer_cut(Walk &w, const dns_name_t *name) {
    const unsigned int labels = dns_name_countlabels(name);
    const unsigned int olabels = dns_name_countlabels(origin);
    for (unsigned int l = olabels + 1; l < labels; l++) {
      dns_name_t above;
      dns_name_init(&above, nullptr);
      dns_name_getlabelsequence(name, labels - l, l, &above);
      if (has_ns(&above)) {
        dns_name_copy(&above, w.cut, nullptr);
        w.have_cut = true;
        return;
      }
    }
  }
};

}  // namespace

namespace dns_internal {

namespace {

bool checks_apex(const dns_zone_t *zone) {
  return zone->type == dns_zone_master || zone->type == dns_zone_slave ||
         zone->type == dns_zone_redirect || zone->option(DNS_ZONEOPT_CHECKAPEX);
}

}  // namespace

kel_result_t zone_transfer_checks(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version) {
  Checker c{zone, db, dns_db_origin(db)};
  c.version = version;
  if (checks_apex(zone)) c.apex();
  return c.failed ? static_cast<kel_result_t>(DNS_R_BADZONE) : KEL_R_SUCCESS;
}

kel_result_t zone_postload_checks(dns_zone_t *zone, dns_db_t *db,
                                  const std::vector<std::string> *owners) {
  Checker c{zone, db, dns_db_origin(db)};
  if (checks_apex(zone)) c.apex();
  if (c.failed) return DNS_R_BADZONE;
  if (zone->type == dns_zone_master &&
      (zone->option(DNS_ZONEOPT_CHECKINTEGRITY) || zone->option(DNS_ZONEOPT_CHECKSPF))) {
    // Where most nodes hold targets the whole walk is as quick, and
    // needs no sorted copy of the owners; the owners tell where to split
    // it into parts for several threads.
    if (owners != nullptr && owners->size() <= dns_db_nodecount(db) / 4)
      c.walk(*owners);
    else if (owners != nullptr)
      c.walk_parts(*owners);
    else
      c.walk();
  }
  return c.failed ? static_cast<kel_result_t>(DNS_R_BADZONE) : KEL_R_SUCCESS;
}

unsigned int zone_delegation_checks(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *version,
                                    const dns_diff_t *diff) {
  if (zone->type != dns_zone_master || !zone->option(DNS_ZONEOPT_CHECKINTEGRITY)) return 0;
  const dns_name_t *origin = dns_db_origin(db);
  Checker c{zone, db, origin};
  c.version = version;
  std::vector<Finding> found;
  c.findings = &found;
  // Each node is checked once: the names in wire form, lower-cased.
  std::set<std::string> seen, below;
  auto first_time = [](std::set<std::string> &set, const dns_name_t *name) {
    dns_fixedname_t fkey;
    dns_name_t *key = dns_fixedname_initname(&fkey);
    dns_name_downcase(name, key, nullptr);
    return set.emplace(reinterpret_cast<const char *>(key->ndata), key->length).second;
  };
  for (const dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    if (!dns_name_issubdomain(&t->name, origin) || dns_name_equal(&t->name, origin)) continue;
    // The node the load's walk checks for this name: the highest cut
    // above it (the name is glue or occluded), else the name itself.
    Checker::Walk w;
    c.outer_cut(w, &t->name);
    const dns_name_t *cut = w.have_cut ? w.cut : &t->name;
    dns_dbnode_t *n = nullptr;
    if (first_time(seen, cut) && dns_db_findnode(db, cut, false, &n) == KEL_R_SUCCESS) {
      Checker::Walk own;
      c.visit(own, cut, &n);
    }
    // A cut taken away shows the delegations below it.
    if (!w.have_cut && t->op == DNS_DIFFOP_DEL && t->rdata.type == dns_rdatatype_ns &&
        !c.has_ns(&t->name) && first_time(below, &t->name))
      c.walk_below(&t->name);
  }
  unsigned int errors = 0;
  for (const Finding &f : found) {
    if (f.severity != Severity::fail || f.text.empty()) continue;
    dns_zone_log(zone, KEL_LOG_ERROR, "%s", f.text.c_str());
    errors++;
  }
  return errors;
}

}  // namespace dns_internal
