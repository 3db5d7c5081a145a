// View configuration over parsed configuration text, load after load as
// the server does it: which zone objects a reload keeps, which caches
// views share or keep, and how the view's access lists fall back on one
// another and on the built-in defaults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/taskmgr.h>
#include <kel/stdtime.h>
#include <kel/timer.h>
#include <dns/acache.h>
#include <dns/acl.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dns64.h>
#include <dns/fixedname.h>
#include <dns/fwdtable.h>
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rpz.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>
#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/server.h>
#include <kestrel/viewconf.h>

// Loads configuration text again and again into one server object and inspects the views left in
// service. load() parses the text, creates the views, configures them, and swaps them into the
// server only if nothing failed, so a test can compare one load with the next. The fixture sets
// the process-wide pointers to its own objects and clears them at the end. Most tests are tables:
// a piece of text goes in, and a result code or the state of a view is checked. The vector
// declared here collects the source addresses offered for reserved dispatches.
extern std::vector<kel_sockaddr_t> reserved_dispatch_requests;

namespace {

// A name with its own storage, handy as a temporary in a call. The tests write the same zone both
// as "ss" and as "ss.", so the final dot makes no difference here. Text that does not parse fails
// the test but still leaves an object behind.
struct Name {
  dns_fixedname_t fn;
  explicit Name(const char *text) {
    dns_fixedname_init(&fn);
    EXPECT_EQ(dns_name_fromstring(&fn.name, text, 0, nullptr), KEL_R_SUCCESS) << text;
  }
  // The pointer leads into this object. For a temporary it is good until the end of the full
  // expression, so it can be passed to a call but must not be stored; a test that stores it needs
  // a named object, as the session key test has.
  operator const dns_name_t *() const { return &fn.name; }
};

// Holds one server for the whole of a test, so a second load() in the same test acts as a reload:
// it finds the views and caches that the first one put into service. Each test starts with a new
// server and empty lists.
class ViewConfTest : public ::testing::Test {
  // Public: the steps of the table-driven tests below call back into it.
 public:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ns_g_mctx = mctx_;
    ASSERT_EQ(kel__taskmgr_create(mctx_, 2, 0, &taskmgr_), KEL_R_SUCCESS);
    ASSERT_EQ(kel__timermgr_create(mctx_, &timermgr_), KEL_R_SUCCESS);
    ns_g_taskmgr = taskmgr_;
    ns_g_timermgr = timermgr_;
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
    // The defaults are parsed by the same parser that later frees them. ns_g_defaults is looked up
    // inside this tree and owns nothing, so it has to be set after the tree exists and dropped
    // before the tree is destroyed.
    ASSERT_EQ(ns_config_parsedefaults(parser_, &ns_g_config), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_map_get(ns_g_config, "options", &ns_g_defaults), KEL_R_SUCCESS);
    server_ = new ns_server_t();
    // The access list environment, the zone manager and the statistics hang on the server and are
    // made before it is published as ns_g_server, so nothing that reaches the server through the
    // global finds it half built.
    ASSERT_EQ(dns_aclenv_init(mctx_, &server_->acl_environment), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zonemgr_create(mctx_, taskmgr_, timermgr_, nullptr, &server_->zone_manager),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_generalstats_create(mctx_, &server_->zone_stats, 13), KEL_R_SUCCESS);
    ns_g_server = server_;
  }
  void TearDown() override {
    // Teardown runs from users to providers. Views go first, because they hold zones and caches;
    // then the cache list, the zone manager, and only later the timer and task managers the zone
    // manager was created with. The memory context is last, since everything else was allocated
    // from it.
    release(&server_->viewlist);
    cachelist_clear(&server_->cachelist);
    dns_zonemgr_shutdown(server_->zone_manager);
    dns_zonemgr_detach(&server_->zone_manager);
    dns_stats_detach(&server_->zone_stats);
    dns_aclenv_destroy(&server_->acl_environment);
    delete server_;
    ns_g_server = nullptr;
    // The trees are destroyed through the parser that made them, so all of them, and the defaults
    // below, must go before the parser does.
    for (cfg_obj_t *&c : configs_) cfg_obj_destroy(parser_, &c);
    ns_g_defaults = nullptr;
    cfg_obj_destroy(parser_, &ns_g_config);
    cfg_parser_destroy(&parser_);
    kel__timermgr_destroy(&timermgr_);
    kel__taskmgr_destroy(&taskmgr_);
    ns_g_taskmgr = nullptr;
    ns_g_timermgr = nullptr;
    ns_g_mctx = nullptr;
    kel_mem_detach(&mctx_);
  }
  static void release(dns_viewlist_t *list) {
    while (list->head != nullptr) {
      dns_view_t *v = list->head;
      // Unlinking moves the head on to the next view, which is what ends the loop; it comes before
      // the detach because the view may be gone afterwards. The list is left empty, so a second
      // call does nothing and a test may release the views early without upsetting TearDown.
      dns_viewlist_unlink(list, v);
      dns_view_detach(&v);
    }
  }

  // One configuration load as the server makes it: every view created,
  // then each configured; on success the new views and caches go into
  // service and the previous ones are released.
  kel_result_t load(const std::string &text) {
    cfg_obj_t *conf = nullptr;
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    // The buffer starts out empty over the text; adding the full size marks those bytes as filled,
    // and without it the parser would find nothing to read.
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    kel_result_t r = cfg_parse_buffer(parser_, &b, &cfg_type_kestrelconf, &conf);
    EXPECT_EQ(r, KEL_R_SUCCESS) << text;
    if (r != KEL_R_SUCCESS) return r;
    // Stored before anything else can fail, so the tree is freed in TearDown whichever way the
    // load ends. It also outlives the load: a test reads the latest one through configs_.back().
    configs_.push_back(conf);
    cfg_aclconfctx_t *actx = nullptr;
    EXPECT_EQ(cfg_aclconfctx_create(mctx_, &actx), KEL_R_SUCCESS);

    dns_viewlist_t views;
    ns_cachelist_t caches;
    const cfg_obj_t *vlist = nullptr;
    (void)cfg_map_get(conf, "view", &vlist);
    std::vector<const cfg_obj_t *> vconfigs;
    for (const cfg_listelt_t *e = cfg_list_first(vlist); e != nullptr; e = cfg_list_next(e)) {
      vconfigs.push_back(cfg_listelt_value(e));
    }
    // Text without a view statement still makes one view. The null entry stands for it, and
    // get_viewinfo gives such an entry the name _default and class IN.
    if (vconfigs.empty()) vconfigs.push_back(nullptr);
    for (const cfg_obj_t *vconfig : vconfigs) {
      dns_view_t *view = nullptr;
      r = create_view(vconfig, &views, &view);
      // The error stays in r, and the condition of the second loop tests it, so one view that
      // cannot be made means that none is configured.
      if (r != KEL_R_SUCCESS) break;
      r = setup_newzones(view, conf, vconfig, parser_, actx);
      // Only the reference taken by this loop is dropped; the list keeps the view alive, and the
      // second loop looks it up there again.
      dns_view_detach(&view);
      if (r != KEL_R_SUCCESS) break;
    }
    for (std::size_t i = 0; r == KEL_R_SUCCESS && i < vconfigs.size(); i++) {
      dns_view_t *view = nullptr;
      r = find_view(vconfigs[i], &views, &view);
      if (r != KEL_R_SUCCESS) break;
      // All views of a load share the local cache list and the same access list context. The cache
      // list is how two views that name one cache come to use the same object.
      r = configure_view(view, conf, vconfigs[i], &caches, nullptr, mctx_, actx, true);
      // A view is frozen only after its configuration succeeded, so the views that go into service
      // are frozen ones and a failed one is thrown away as it is.
      if (r == KEL_R_SUCCESS) dns_view_freeze(view);
      dns_view_detach(&view);
    }
    if (r == KEL_R_SUCCESS) {
      // After the exchange the local lists hold the previous views and caches; after a failure
      // they still hold the new, unfinished ones. The two clean-up calls below are thus right in
      // both cases, and a failed load leaves the server as it was.
      dns_viewlist_swap(&server_->viewlist, &views);
      std::swap(server_->cachelist, caches);
    }
    release(&views);
    cachelist_clear(&caches);
    cfg_aclconfctx_detach(&actx);
    return r;
  }

  // Looks among the views in service, by name and class, since two views may share a name if their
  // classes differ. Class 1 is IN and 3 is CHAOS. A miss fails the test and returns null, so a
  // caller that goes on to use the pointer has to check it first.
  dns_view_t *view(const char *name, dns_rdataclass_t rdclass = 1) {
    for (dns_view_t *v = server_->viewlist.head; v != nullptr; v = v->link_next) {
      if (std::strcmp(v->name, name) == 0 && v->rdclass == rdclass) return v;
    }
    ADD_FAILURE() << "no view " << name;
    return nullptr;
  }
  // The zone object serving origin in the view (no reference kept: the
  // view holds it while it is in service).
  dns_zone_t *zone(const char *viewname, const char *origin) {
    dns_zone_t *z = nullptr;
    dns_view_t *v = view(viewname);
    if (v == nullptr || dns_view_findzone(v, Name(origin), &z) != KEL_R_SUCCESS) return nullptr;
    dns_zone_t *found = z;
    // The lookup took a reference, which is given back here. The pointer is good for comparing and
    // reading while the zone is in service; a test that wants to compare it after another load
    // must attach to the zone itself.
    dns_zone_detach(&z);
    return found;
  }
  // Counts the cache entries of the server and not the views, so two views that share a cache
  // count once.
  std::size_t ncaches() {
    std::size_t n = 0;
    for (ns_cache_t *c = server_->cachelist.head; c != nullptr; c = c->next) n++;
    return n;
  }

  kel_mem_t *mctx_ = nullptr;
  kel_taskmgr_t *taskmgr_ = nullptr;
  kel_timermgr_t *timermgr_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
  std::vector<cfg_obj_t *> configs_;
  ns_server_t *server_ = nullptr;
};

// Put before most texts so that a view holds just the zones the text names, without the automatic
// empty ones. It is a whole options block; tests that need other options write this setting into a
// block of their own instead.
const char *kNoEmpty = "options { empty-zones-enable no; };\n";

TEST_F(ViewConfTest, ReloadKeepsTheZoneObjectsThatStillFit) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v {\n"
                 " zone same { type master; file \"same.db\"; };\n"
                 " zone refile { type master; file \"a.db\"; };\n"
                 " zone retype { type slave; file \"t.db\"; masters { 192.0.2.1; }; };\n"
                 " zone slave { type slave; file \"s.db\"; masters { 192.0.2.1; }; };\n"
                 " zone moved { type master; file \"m.db\"; };\n"
                 " zone gone { type master; file \"g.db\"; };\n"
                 "};\n"
                 "view w { zone other { type master; file \"o.db\"; }; };\n"),
            KEL_R_SUCCESS);
  // "kept" means the same object, compared by address. A zone with unchanged type and file is
  // kept, and so is the slave whose masters change. A new file, a new type, or a move from view v
  // to view w each give a new object.
  struct Case {
    const char *origin;
    dns_zone_t *before;
    const char *viewafter;
    bool kept;
  } cases[] = {
      {"same", nullptr, "v", true},      {"refile", nullptr, "v", false},
      {"retype", nullptr, "v", false},   {"slave", nullptr, "v", true},
      {"moved", nullptr, "w", false},
  };
  std::vector<dns_zone_t *> held;
  for (Case &c : cases) {
    c.before = zone("v", c.origin);
    ASSERT_NE(c.before, nullptr) << c.origin;
    dns_zone_t *ref = nullptr;
    dns_zone_attach(c.before, &ref);  // so a dropped object cannot be reused by address
    held.push_back(ref);
  }
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v {\n"
                 " zone same { type master; file \"same.db\"; };\n"
                 " zone refile { type master; file \"b.db\"; };\n"
                 " zone retype { type master; file \"t.db\"; };\n"
                 " zone slave { type slave; file \"s.db\"; masters { 192.0.2.2; }; };\n"
                 "};\n"
                 "view w {\n"
                 " zone other { type master; file \"o.db\"; };\n"
                 " zone moved { type master; file \"m.db\"; };\n"
                 "};\n"),
            KEL_R_SUCCESS);
  // Each zone is looked up in the view that should serve it after the reload, which is w for the
  // one that moved and v for the others.
  for (const Case &c : cases) {
    dns_zone_t *after = zone(c.viewafter, c.origin);
    ASSERT_NE(after, nullptr) << c.origin;
    EXPECT_EQ(after == c.before, c.kept) << c.origin;
    // Kept or new, the zone belongs to the view in service now.
    EXPECT_EQ(dns_zone_getview(after), view(c.viewafter)) << c.origin;
  }
  // A kept zone takes the new settings.
  EXPECT_EQ(dns_zone_getmasterscount(zone("v", "slave")), 1u);
  // The second text has no statement for this zone, so the new view must not serve it, even though
  // the view before it did.
  EXPECT_EQ(zone("v", "gone"), nullptr);
  // These are the test's own references, taken above. They have to go before TearDown, or the old
  // zones would outlive the zone manager and the memory context.
  for (dns_zone_t *&z : held) dns_zone_detach(&z);
}

TEST_F(ViewConfTest, ZoneStatementsThatFailEndTheLoad) {
  // Each row gives the result of the whole load. A repeated name is refused among zones and among
  // views, but "a" in IN and "a" in CHAOS are two views. A second redirect zone in a view counts
  // as a repeat though its name differs. A zone of another class than its view is an error.
  struct {
    const char *conf;
    kel_result_t result;
  } cases[] = {
      {"view v { zone a { type master; file \"a\"; }; zone a { type master; file \"b\"; }; };",
       KEL_R_EXISTS},
      {"view v { zone a chaos { type master; file \"a\"; }; };", KEL_R_FAILURE},
      {"zone a chaos { type master; file \"a\"; };", KEL_R_FAILURE},
      {"view v { zone r { type redirect; file \"r\"; }; zone r2 { type redirect; file \"q\"; }; };",
       KEL_R_EXISTS},
      {"view v { zone x { type hint; file \"h\"; }; };", KEL_R_SUCCESS},  // non-root: ignored
      {"view a { }; view a { };", KEL_R_EXISTS},
      {"view a { }; view a chaos { };", KEL_R_SUCCESS},
      {"view v { zone \".\" { type hint; file \"/nonexistent/root.hints\"; }; };",
       KEL_R_FILENOTFOUND},
      {"view v { zone \".\" { type hint; }; };", KEL_R_FAILURE},
      {"view v { zone x { type HINT; file \"h\"; }; };", KEL_R_SUCCESS},  // case ignored
  };
  // The rows run on one server. After a failing row the views of the last good one are still in
  // service, so the next row is a reload of those.
  for (const auto &c : cases) {
    EXPECT_EQ(load(std::string(kNoEmpty) + c.conf), c.result) << c.conf;
  }
  // Delegation-only zones make no zone object.
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { zone example { type delegation-only; };\n"
                 " zone d.test { type master; file \"d\"; delegation-only yes; }; };"),
            KEL_R_SUCCESS);
  // There are two ways to the same mark: a zone of type delegation-only, which leaves no zone
  // object, and the delegation-only option of an ordinary zone, which is served as well.
  EXPECT_TRUE(dns_view_isdelegationonly(view("v"), Name("example.")));
  EXPECT_TRUE(dns_view_isdelegationonly(view("v"), Name("d.test.")));
  EXPECT_EQ(zone("v", "example"), nullptr);

  // A zone made for a statement that then fails does not stay with the
  // zone manager.
  release(&server_->viewlist);
  // The views were released first, so the load below has no old zone to take over. The count can
  // then differ only by zones that this load made and failed to give back.
  unsigned int before = dns_zonemgr_getcount(server_->zone_manager, DNS_ZONESTATE_ANY);
  // (A static-stub zone without servers fails after its zone is made.)
  EXPECT_NE(load(std::string(kNoEmpty) + "view v { zone ss { type static-stub; }; };"),
            KEL_R_SUCCESS);
  EXPECT_EQ(dns_zonemgr_getcount(server_->zone_manager, DNS_ZONESTATE_ANY), before);
}

TEST_F(ViewConfTest, StaticStubZonesHoldTheirConfiguredDelegation) {
  // With addresses the zone is its own name server: the NS target is the apex and the addresses
  // sit there. With names the target is the given name and the apex has no address. A port is
  // refused, as is a server name inside the zone, such as ns.ss below ss, and so is a zone with no
  // server at all.
  struct Case {
    const char *options;
    bool loads;
    const char *ns;      // the apex NS target, when it loads
    bool addresses;      // A/AAAA at the apex
  } cases[] = {
      {"server-addresses { 192.0.2.1; 2001:db8::1; };", true, "ss.", true},
      {"server-names { \"ns.example.net\"; };", true, "ns.example.net.", false},
      {"server-addresses { 192.0.2.1 port 5300; };", false, nullptr, false},
      {"server-names { \"ns.ss\"; };", false, nullptr, false},
      {"", false, nullptr, false},
  };
  for (const Case &c : cases) {
    // Drops the view of the row before, so each zone is built from its own statement and not taken
    // over from an earlier one.
    release(&server_->viewlist);
    kel_result_t r = load(std::string(kNoEmpty) + "view v { zone ss { type static-stub; " +
                          c.options + " }; };");
    EXPECT_EQ(r == KEL_R_SUCCESS, c.loads) << c.options;
    if (r != KEL_R_SUCCESS) continue;
    dns_zone_t *z = zone("v", "ss");
    ASSERT_NE(z, nullptr);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(z, &db), KEL_R_SUCCESS) << c.options;
    EXPECT_TRUE(dns_db_isstub(db));
    // The false asks for an existing node only, so finding the apex shows that the load put
    // records there.
    dns_dbnode_t *apex = nullptr;
    ASSERT_EQ(dns_db_findnode(db, Name("ss."), false, &apex), KEL_R_SUCCESS);
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_findrdataset(db, apex, nullptr, dns_rdatatype_ns, 0, 0, &rds, nullptr),
              KEL_R_SUCCESS);
    dns_rdata_t rdata = DNS_RDATA_INIT;
    ASSERT_EQ(dns_rdataset_first(&rds), KEL_R_SUCCESS);
    dns_rdataset_current(&rds, &rdata);
    dns_rdata_ns_t ns;
    ASSERT_EQ(dns_rdata_tostruct(&rdata, &ns, nullptr), KEL_R_SUCCESS);
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(&ns.name, text, sizeof(text));
    // The name is compared before the rdataset is let go below, since a structure made without a
    // memory context may point into the record data.
    EXPECT_EQ(dns_name_equal(&ns.name, Name(c.ns)), true) << text;
    dns_rdata_freestruct(&ns);
    dns_rdataset_disassociate(&rds);
    bool a = dns_db_findrdataset(db, apex, nullptr, dns_rdatatype_a, 0, 0, &rds, nullptr) ==
             KEL_R_SUCCESS;
    // The same rdataset served the NS lookup and is used again, so it is let go only if the A
    // lookup bound it; a row without addresses leaves it unbound.
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    EXPECT_EQ(a, c.addresses) << c.options;
    // The node goes back to its database before the last use of that database is given up.
    dns_db_detachnode(db, &apex);
    dns_db_detach(&db);
  }
}

TEST_F(ViewConfTest, ForwardZonesFillTheForwardingTable) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v {\n"
                 " forwarders { 192.0.2.53; }; forward only;\n"
                 " zone f1 { type forward; forwarders { 192.0.2.1 port 5300; 192.0.2.2; }; };\n"
                 " zone f2 { type forward; forward only; forwarders { 192.0.2.3; }; };\n"
                 " zone off { type forward; forwarders { }; };\n"
                 "};\n"),
            KEL_R_SUCCESS);
  dns_view_t *v = view("v");
  ASSERT_NE(v, nullptr);
  struct {
    const char *name;
    dns_fwdpolicy_t policy;
    std::size_t naddrs;
    in_port_t port;
  } cases[] = {
      {"www.f1.", dns_fwdpolicy_first, 2, 5300},
      {"f2.", dns_fwdpolicy_only, 1, 53},
      {"a.off.", dns_fwdpolicy_none, 0, 0},
      {"elsewhere.", dns_fwdpolicy_only, 1, 53},  // the view's own forwarders
  };
  for (const auto &c : cases) {
    dns_forwarders_t *f = nullptr;
    ASSERT_EQ(dns_fwdtable_find(v->fwdtable, Name(c.name), nullptr, &f), KEL_R_SUCCESS) << c.name;
    EXPECT_EQ(f->fwdpolicy, c.policy) << c.name;
    ASSERT_EQ(f->addrs.size(), c.naddrs) << c.name;
    // The zone with the empty list has no first address to look at; its row checks only the policy
    // and the count.
    if (c.naddrs > 0) {
      EXPECT_EQ(kel_sockaddr_getport(&f->addrs[0]), c.port) << c.name;
    }
  }
  // Every view gets a table of secure roots, empty until anchors come.
  dns_keytable_t *kt = nullptr;
  ASSERT_EQ(dns_view_getsecroots(v, &kt), KEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_count(kt), 0u);
  dns_keytable_detach(&kt);
}

TEST_F(ViewConfTest, CachesAreSharedByNameAndKeptAcrossReloads) {
  struct Step {
    const char *conf;
    kel_result_t result;
    // After the load: a check of the caches.
    std::function<void(ViewConfTest *, const std::vector<dns_cache_t *> &before)> check;
  };
  // Takes the cache of each view in view order, so before[0] in the checks is the cache of view a.
  // Ahead of the first load there are no views and the result is empty, which is why the first
  // check does not use it.
  auto caches = [](ViewConfTest *t) {
    std::vector<dns_cache_t *> out;
    for (dns_view_t *v = t->server_->viewlist.head; v != nullptr; v = v->link_next) {
      out.push_back(v->cache);
    }
    return out;
  };
  const std::string two = "view a { attach-cache shared; %A };\nview b { attach-cache shared; %B };\n";
  auto conf = [&](const char *a, const char *b) {
    std::string s = std::string(kNoEmpty) + two;
    // Each marker is replaced once, by an option or by nothing, so the two views differ in exactly
    // the options that the caller passes in.
    s.replace(s.find("%A"), 2, a);
    s.replace(s.find("%B"), 2, b);
    return s;
  };
  std::vector<std::string> confs = {
      conf("", ""),                                         // 0: shared
      conf("", ""),                                         // 1: same again: kept
      conf("max-cache-ttl 60;", ""),                        // 2: mismatch: fails
      conf("cleaning-interval 5;", ""),                     // 3: sharing needs equal cleaning
  };
  // Three of the four texts run here; the last is loaded after the reuse table below. The steps
  // hold pointers into confs, so that vector must not change while they are in use.
  std::vector<Step> steps = {
      {confs[0].c_str(), KEL_R_SUCCESS,
       [](ViewConfTest *t, const std::vector<dns_cache_t *> &) {
         EXPECT_EQ(t->view("a")->cache, t->view("b")->cache);
         EXPECT_STREQ(dns_cache_getname(t->view("a")->cache), "shared");
         // Only the second view counts as sharing. The first made the cache and is its primary
         // view, although both point to the same object and the server lists a single cache.
         EXPECT_FALSE(dns_view_iscacheshared(t->view("a")));
         EXPECT_TRUE(dns_view_iscacheshared(t->view("b")));
         EXPECT_EQ(t->ncaches(), 1u);
       }},
      {confs[1].c_str(), KEL_R_SUCCESS,
       [](ViewConfTest *t, const std::vector<dns_cache_t *> &before) {
         // attach-cache names another cache than the view: not taken over.
         EXPECT_NE(t->view("a")->cache, before[0]);
         EXPECT_EQ(t->view("a")->cache, t->view("b")->cache);
       }},
      {confs[2].c_str(), KEL_R_FAILURE,
       [](ViewConfTest *t, const std::vector<dns_cache_t *> &before) {
         EXPECT_EQ(t->view("a")->cache, before[0]);  // the views in service stay
       }},
  };
  for (const Step &s : steps) {
    // Taken before the load, because a successful one replaces the views in service and releases
    // the old ones.
    std::vector<dns_cache_t *> before = caches(this);
    EXPECT_EQ(load(s.conf), s.result) << s.conf;
    s.check(this, before);
  }

  // A view's own cache (no attach-cache) is what a reload keeps.
  struct Reuse {
    std::string options;
    bool kept;
  } reuse[] = {
      // Each load against the one before it.
      {"", true},
      {"", true},
      {"dnssec-validation auto;", true},  // auto counts as on
      {"dnssec-validation yes;", true},
      {"dnssec-validation no;", false},
      {"", false},
      {"dnssec-accept-expired yes;", false},
      {"", false},
      {"check-names response fail;", false},
      {"check-names response warn;", false},
      {"check-names response ignore;", true},  // only fail counts
      {"max-cache-ttl 60;", false},
      {"", false},
      {"zero-no-soa-ttl-cache yes;", false},
      // Settings a kept cache simply takes.
      {"zero-no-soa-ttl-cache yes; cleaning-interval 10; max-cache-size 1000000;", true},
      {"max-ncache-ttl 3600;", false},
      {"max-ncache-ttl 700000;", false},
      {"max-ncache-ttl 604800;", true},  // 700000 was stored as 604800
  };
  dns_cache_t *last = nullptr;
  for (const Reuse &r : reuse) {
    ASSERT_EQ(load(std::string(kNoEmpty) + "view own { " + r.options + " };\n"), KEL_R_SUCCESS)
        << r.options;
    dns_cache_t *now = view("own")->cache;
    // The first row has nothing to be compared with: the views in service before it are a and b,
    // and none is called own.
    if (last != nullptr) {
      EXPECT_EQ(now == last, r.kept) << r.options;
    }
    last = now;
    if (r.options == "max-ncache-ttl 700000;") {
      EXPECT_EQ(view("own")->maxncachettl, 604800u);
    }
  }

  // Sharing also needs the same cleaning interval and size.
  EXPECT_EQ(load(confs[3]), KEL_R_FAILURE);
  // A view may name the cache of a view defined after it: the earlier
  // view makes it under that name and is its primary view.
  ASSERT_EQ(load(std::string(kNoEmpty) + "view a { attach-cache b; };\nview b { };\n"),
            KEL_R_SUCCESS);
  EXPECT_EQ(view("a")->cache, view("b")->cache);
  ASSERT_NE(server_->cachelist.head, nullptr);
  // View a comes first in the text, so it makes the cache and owns it, even though the cache bears
  // the name of view b. The server then lists one cache for the two views.
  EXPECT_EQ(server_->cachelist.head->primary_view, view("a"));
  EXPECT_EQ(ncaches(), 1u);
}

// How the cache and recursion lists fall back on each other and on the
// built-in defaults.
TEST_F(ViewConfTest, AccessListFallbacks) {
  // Sorts a list into four kinds by what it lets through. Absent means that the view has no list
  // at all, which is not the same as a list that matches nobody; kSome is any other list, so rows
  // that expect it do not say which addresses it holds.
  enum Want { kAbsent, kAny, kNone, kSome };
  auto kind = [](const dns_acl_t *acl) {
    if (acl == nullptr) return kAbsent;
    if (dns_acl_isany(acl)) return kAny;
    if (dns_acl_isnone(acl)) return kNone;
    return kSome;
  };
  // The last field tells whether the cache list and the recursion list are one object. With
  // nothing set both are kSome but separate. Setting just one of allow-recursion, allow-query or
  // allow-query-cache makes them the same. With recursion off and no list given, the cache list is
  // none and the recursion list absent.
  struct Case {
    const char *what;
    const char *options;  // in the view statement
    const char *global;   // in the options block
    Want query, cache, recursion, recursionon, cacheon;
    bool cache_is_recursion;
  } cases[] = {
      {"nothing set", "", "", kAny, kSome, kSome, kAny, kAny, false},
      {"only allow-recursion", "allow-recursion { 192.0.2.0/24; };", "", kAny, kSome, kSome,
       kAny, kAny, true},
      {"only allow-query", "allow-query { 192.0.2.0/24; };", "", kSome, kSome, kSome, kAny,
       kAny, true},
      {"allow-query at options level", "", "allow-query { 192.0.2.0/24; };", kSome, kSome,
       kSome, kAny, kAny, true},
      {"only allow-query-cache", "allow-query-cache { 192.0.2.0/24; };", "", kAny, kSome,
       kSome, kAny, kAny, true},
      {"no recursion", "recursion no;", "", kAny, kNone, kAbsent, kAbsent, kAny, false},
      {"no recursion, allow-recursion", "recursion no; allow-recursion { 192.0.2.0/24; };", "",
       kAny, kSome, kSome, kAbsent, kAny, true},
      {"allow-query-cache-on", "allow-query-cache-on { 192.0.2.1; };", "", kAny, kSome, kSome,
       kAny, kSome, false},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(load(std::string("options { empty-zones-enable no; ") + c.global + " };\n" +
                   "view v { " + c.options + " };\n"),
              KEL_R_SUCCESS)
        << c.what;
    dns_view_t *v = view("v");
    EXPECT_EQ(kind(v->queryacl), c.query) << c.what;
    EXPECT_EQ(kind(v->cacheacl), c.cache) << c.what;
    EXPECT_EQ(kind(v->recursionacl), c.recursion) << c.what;
    EXPECT_EQ(kind(v->recursiononacl), c.recursionon) << c.what;
    EXPECT_EQ(kind(v->cacheonacl), c.cacheon) << c.what;
    // Compares addresses and not contents, so two equal lists made separately count as different.
    // This is what tells a fallback that shares the list from one that takes another default.
    EXPECT_EQ(v->cacheacl == v->recursionacl, c.cache_is_recursion) << c.what;
    // Zone operations default to the built-in lists; updates to none.
    EXPECT_EQ(kind(v->notifyacl), kNone) << c.what;
    EXPECT_EQ(kind(v->transferacl), kAny) << c.what;
    EXPECT_EQ(kind(v->updateacl), kAbsent) << c.what;
    EXPECT_EQ(kind(v->upfwdacl), kNone) << c.what;
    EXPECT_EQ(v->queryonacl, nullptr) << c.what;
  }

  // The built-in CHAOS view never takes allow-recursion from the options;
  // its cache list is the options' allow-query-cache, else nothing.
  const char *wren = "view \"_wren\" chaos { recursion no; };\n";
  ASSERT_EQ(load(std::string("options { allow-recursion { 192.0.2.0/24; }; };\n") + wren),
            KEL_R_SUCCESS);
  // The options block of this load does set allow-recursion, so a null here shows that the view
  // did not pick it up.
  EXPECT_EQ(view("_wren", 3)->recursionacl, nullptr);
  EXPECT_EQ(kind(view("_wren", 3)->cacheacl), kNone);
  ASSERT_EQ(load(std::string("options { allow-query-cache { 192.0.2.0/24; }; };\n") + wren),
            KEL_R_SUCCESS);
  EXPECT_EQ(kind(view("_wren", 3)->cacheacl), kSome);

  // filter-aaaa only from the view level; deny-answer parts.
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { filter-aaaa-on-v4 yes; deny-answer-addresses { 192.0.2.0/24; };\n"
                 " deny-answer-aliases { \"example.\"; } except-from { \"ok.example.\"; }; };\n"),
            KEL_R_SUCCESS);
  dns_view_t *v = view("v");
  EXPECT_EQ(v->v4_aaaa_acl, nullptr);
  EXPECT_EQ(kind(v->denyansweracl), kSome);
  // The except-from part was written for the aliases only, so the address rule has no exclusions
  // while the name rule has both its table and its exclusions.
  EXPECT_EQ(v->answeracl_exclude, nullptr);
  EXPECT_NE(v->denyanswernames, nullptr);
  EXPECT_NE(v->answernames_exclude, nullptr);
}

TEST_F(ViewConfTest, ViewInfoAndCounting) {
  const char *name = nullptr;
  dns_rdataclass_t rdclass = 0;
  // A null statement is how the default view is asked for; name and class then come from built-in
  // values and not from any text.
  ASSERT_EQ(get_viewinfo(nullptr, &name, &rdclass), KEL_R_SUCCESS);
  EXPECT_STREQ(name, "_default");
  EXPECT_EQ(rdclass, 1);
  ASSERT_EQ(load("zone a { type master; file \"a\"; };\nzone b { type master; file \"b\"; };\n"
                 "options { empty-zones-enable no; };\n"),
            KEL_R_SUCCESS);
  // Counts the zone statements directly inside the given block: two at the top level of the last
  // text loaded. The options block has none, and that gives 0 and not an error.
  EXPECT_EQ(count_zones(configs_.back()), 2);
  EXPECT_NE(zone("_default", "a"), nullptr);
  const cfg_obj_t *opts = nullptr;
  ASSERT_EQ(cfg_map_get(configs_.back(), "options", &opts), KEL_R_SUCCESS);
  EXPECT_EQ(count_zones(opts), 0);
}

}  // namespace

namespace {

// Which automatic empty zones a view gets.
TEST_F(ViewConfTest, EmptyZonesFollowRecursionAndTheSkipRules) {
  auto has = [this](const char *viewname, const char *name) {
    return zone(viewname, name) != nullptr;
  };
  // Two of the automatic zones stand for the whole set: 10.in-addr.arpa, which some rows disable
  // or configure, and 127.in-addr.arpa, which shows whether the others are affected. They follow
  // recursion unless empty-zones-enable says otherwise. Forwarding with "only" at view level drops
  // both, "first" drops none, and a forward-only zone drops just its own name.
  struct Case {
    const char *what;
    const char *conf;
    bool ten, onetwentyseven;
  } cases[] = {
      {"recursive view", "view v { };", true, true},
      {"recursion off", "view v { recursion no; };", false, false},
      {"enabled without recursion", "view v { recursion no; empty-zones-enable yes; };", true,
       true},
      {"disabled", "view v { empty-zones-enable no; };", false, false},
      {"one disabled", "view v { disable-empty-zone \"10.IN-ADDR.ARPA\"; };", false, true},
      {"own zone of that name",
       "view v { zone 10.in-addr.arpa { type master; file \"ten.db\"; }; };", true, true},
      {"forwarding only covers everything",
       "view v { forwarders { 192.0.2.53; }; forward only; };", false, false},
      {"forwarding first does not", "view v { forwarders { 192.0.2.53; }; forward first; };",
       true, true},
      {"a forward-only zone of that name",
       "view v { zone 10.in-addr.arpa { type forward; forward only; "
       "forwarders { 192.0.2.1; }; }; };",
       false, true},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(load(c.conf), KEL_R_SUCCESS) << c.what;
    dns_zone_t *ten = zone("v", "10.in-addr.arpa");
    // Found by searching the text of the row, so a new row that contains "type master" for another
    // zone would be checked as if 10.in-addr.arpa were configured.
    bool ownzone = std::strstr(c.conf, "type master") != nullptr;
    if (ownzone) {
      // The configured zone stays what it is.
      ASSERT_NE(ten, nullptr);
      // An automatic zone would be found under the same name; the file name is what tells the
      // configured zone from it.
      EXPECT_STREQ(dns_zone_getfile(ten), "ten.db") << c.what;
    } else {
      EXPECT_EQ(ten != nullptr, c.ten) << c.what;
    }
    EXPECT_EQ(has("v", "127.in-addr.arpa"), c.onetwentyseven) << c.what;
  }
  // Never in another class.
  ASSERT_EQ(load("view c chaos { empty-zones-enable yes; };"), KEL_R_SUCCESS);
  // This counts every zone of the view, so no automatic zone at all was made, although the text
  // turns them on explicitly.
  EXPECT_EQ(dns_zt_count(view("c", 3)->zonetable), 0u);
}

// Zones below an empty zone become delegations in it, whether they come
// from the view's statements or from its zones added at run time.
TEST_F(ViewConfTest, EmptyZonesDelegateToZonesOfBothLists) {
  char templ[] = "/tmp/viewconftest-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ;
  char oldcwd[4096];
  // The file of run-time zones is opened by a name relative to the working directory, so the test
  // moves into its own directory for the load and keeps the old path to return to.
  ASSERT_NE(getcwd(oldcwd, sizeof(oldcwd)), nullptr);
  ASSERT_EQ(chdir(templ), 0);
  {
    // The name is that of the view with ".newzones" added. The file must be complete and closed
    // before the load, which reads it because the view allows new zones.
    FILE *f = std::fopen("v.newzones", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("zone \"2.10.in-addr.arpa\" { type master; file \"two.db\"; };\n", f);
    std::fclose(f);
  }
  kel_result_t r = load(
      "view v { allow-new-zones yes;\n"
      " zone 1.10.in-addr.arpa { type forward; forward only; forwarders { 192.0.2.1; }; };\n"
      "};\n");
  // The result of the load is only stored above and is checked after the directory has been left
  // and removed; checking it first would leave both behind when the load fails.
  ASSERT_EQ(chdir(oldcwd), 0);
  std::string rm = "rm -rf " + dir;
  ASSERT_EQ(std::system(rm.c_str()), 0);
  ASSERT_EQ(r, KEL_R_SUCCESS);

  dns_zone_t *added = zone("v", "2.10.in-addr.arpa");
  ASSERT_NE(added, nullptr);
  // The added mark separates this zone from those of the view's own statements and shows that it
  // came from the file.
  EXPECT_TRUE(dns_zone_getadded(added));
  dns_zone_t *ten = zone("v", "10.in-addr.arpa");
  ASSERT_NE(ten, nullptr);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_zone_getdb(ten, &db), KEL_R_SUCCESS);
  for (const char *below : {"1.10.in-addr.arpa.", "2.10.in-addr.arpa."}) {
    dns_db_t *d = db;
    dns_dbnode_t *node = nullptr;
    // Nothing is created by this lookup, so a node below the empty zone is there only because the
    // load put a delegation in. The forward zone has one too, though it never becomes a zone
    // object. A miss is not fatal, so that the database is still detached.
    EXPECT_EQ(dns_db_findnode(d, Name(below), false, &node), KEL_R_SUCCESS) << below;
    if (node != nullptr) dns_db_detachnode(d, &node);
  }
  dns_db_detach(&db);
}

}  // namespace

namespace {

TEST_F(ViewConfTest, Dns64PrefixesGiveEntriesAndReverseZones) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { dns64 64:ff9b::/96 { clients { 192.0.2.0/24; }; };\n"
                 "  dns64 2001:db8::/32 { recursive-only yes; }; };\n"
                 "view \"_wren\" chaos { recursion no; dns64 64:ff9b::/96 { }; };\n"),
            KEL_R_SUCCESS);
  dns_view_t *v = view("v");
  EXPECT_EQ(v->dns64cnt, 2u);
  ASSERT_NE(v->dns64, nullptr);
  EXPECT_NE(dns_dns64_next(v->dns64), nullptr);
  // The reverse zone has one label for each four bits of the prefix, last digit first. A /96 has
  // 24: the digits of 0064:ff9b reversed, with 16 zeros for the four empty groups before them. The
  // /32 below has 8, from 2001:0db8.
  EXPECT_NE(zone("v", "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.b.9.f.f.4.6.0.0.ip6.arpa"), nullptr);
  EXPECT_NE(zone("v", "8.b.d.0.1.0.0.2.ip6.arpa"), nullptr);
  // The built-in view takes no DNS64.
  EXPECT_EQ(view("_wren", 3)->dns64cnt, 0u);
  EXPECT_EQ(view("_wren", 3)->dns64, nullptr);
}

}  // namespace

namespace {

TEST_F(ViewConfTest, AdditionalDataCacheReachesTheZones) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { acache-enable yes; max-acache-size unlimited;\n"
                 "  acache-cleaning-interval 2; zone a { type master; file \"a\"; }; };\n"
                 "view w { zone b { type master; file \"b\"; }; };\n"),
            KEL_R_SUCCESS);
  dns_view_t *v = view("v");
  ASSERT_NE(v->acache, nullptr);
  // "unlimited" is kept as the largest 32-bit value. The cleaning interval is written in minutes
  // and kept in seconds, so 2 becomes 120.
  EXPECT_EQ(dns_acache_getcachesize(v->acache), 4294967295u);
  EXPECT_EQ(dns_acache_getcleaninginterval(v->acache), 120u);
  // The zone must point to the very cache of its view. View w has no such cache, and its zone has
  // none either.
  EXPECT_EQ(dns_zone_getacache(zone("v", "a")), v->acache);
  EXPECT_EQ(view("w")->acache, nullptr);
  EXPECT_EQ(dns_zone_getacache(zone("w", "b")), nullptr);
  // A kept zone follows its new view: none there now.
  ASSERT_EQ(load(std::string(kNoEmpty) + "view v { zone a { type master; file \"a\"; }; };\n"),
            KEL_R_SUCCESS);
  // Name, type and file are as before, so the zone is one that a reload keeps; its old link to a
  // cache of the previous view has to be cleared.
  EXPECT_EQ(dns_zone_getacache(zone("v", "a")), nullptr);
}

}  // namespace

TEST_F(ViewConfTest, AnswerSettingsFollowTheOptionsWithinTheirBounds) {
  // Options are given at either level and the view's value wins. Numbers out of range are moved to
  // the nearest bound and do not fail the load: a UDP size of 100 becomes 512 and 65000 becomes
  // 4096, an exponent size of 17 becomes 35 and 9000 becomes 4096.
  struct Case {
    const char *what;
    const char *global;   // in the options block
    const char *options;  // in the view statement
    std::function<bool(dns_view_t *)> holds;
  } cases[] = {
      {"defaults", "", "",
       [](dns_view_t *v) {
         // Taken together these are the built-in values with neither block setting anything. The
         // exponent limit is 0 here, below the lowest bound of 35, so the bounds apply to a value
         // that was set and not to the default.
         return v->maxudp == 4096 && v->maxbits == 0 && v->recursion && !v->auth_nxdomain &&
                !v->minimalresponses && v->transfer_format == dns_many_answers &&
                v->additionalfromauth && v->additionalfromcache && v->provideixfr &&
                !v->requestnsid && v->v4_aaaa == dns_v4_aaaa_ok && v->enablednssec &&
                v->preferred_glue == 0 && !v->matchrecursiveonly && !dns_view_getrootdelonly(v);
       }},
      {"view options over the options block", "minimal-responses no;", "minimal-responses yes;",
       [](dns_view_t *v) { return v->minimalresponses; }},
      {"udp size below 512", "max-udp-size 100;", "",
       [](dns_view_t *v) { return v->maxudp == 512; }},
      {"udp size above 4096", "", "max-udp-size 65000;",
       [](dns_view_t *v) { return v->maxudp == 4096; }},
      {"udp size in range", "", "max-udp-size 1232;",
       [](dns_view_t *v) { return v->maxudp == 1232; }},
      {"exponent below 35", "max-rsa-exponent-size 17;", "",
       [](dns_view_t *v) { return v->maxbits == 35; }},
      {"exponent above 4096", "max-rsa-exponent-size 9000;", "",
       [](dns_view_t *v) { return v->maxbits == 4096; }},
      {"flags", "", "auth-nxdomain yes; provide-ixfr no; request-nsid yes; dnssec-enable no;",
       [](dns_view_t *v) {
         return v->auth_nxdomain && !v->provideixfr && v->requestnsid && !v->enablednssec;
       }},
      {"one-answer transfers", "", "transfer-format one-answer;",
       [](dns_view_t *v) { return v->transfer_format == dns_one_answer; }},
      {"additional data refused without recursion", "",
       "recursion no; additional-from-auth no; additional-from-cache no;",
       [](dns_view_t *v) { return !v->additionalfromauth && !v->additionalfromcache; }},
      {"additional data forced on with recursion", "",
       "recursion yes; additional-from-auth no; additional-from-cache no;",
       [](dns_view_t *v) { return v->additionalfromauth && v->additionalfromcache; }},
      {"filter-aaaa-on-v4 yes", "", "filter-aaaa-on-v4 yes;",
       [](dns_view_t *v) { return v->v4_aaaa == dns_v4_aaaa_filter; }},
      {"filter-aaaa-on-v4 break-dnssec", "", "filter-aaaa-on-v4 break-dnssec;",
       [](dns_view_t *v) { return v->v4_aaaa == dns_v4_aaaa_break_dnssec; }},
      {"preferred glue AAAA", "", "preferred-glue AAAA;",
       [](dns_view_t *v) { return v->preferred_glue == dns_rdatatype_aaaa; }},
      {"preferred glue of another type", "", "preferred-glue mx;",
       [](dns_view_t *v) { return v->preferred_glue == 0; }},
      {"match-recursive-only", "", "match-recursive-only yes;",
       [](dns_view_t *v) { return v->matchrecursiveonly; }},
      {"root delegation-only", "", "root-delegation-only;",
       [](dns_view_t *v) { return dns_view_getrootdelonly(v); }},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(load(std::string("options { empty-zones-enable no; ") + c.global + " };\n" +
                   "view v { " + c.options + " };\n"),
              KEL_R_SUCCESS)
        << c.what;
    dns_view_t *v = view("v");
    ASSERT_NE(v, nullptr);
    // A row yields one yes or no, so a failure names the row but not the member that differed; the
    // long default row has to be taken apart by hand.
    EXPECT_TRUE(c.holds(v)) << c.what;
  }
}

TEST_F(ViewConfTest, RootDelegationOnlyExcludesItsNames) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { root-delegation-only exclude { \"de\"; \"lu\"; }; };\n"),
            KEL_R_SUCCESS);
  dns_view_t *v = view("v");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(dns_view_getrootdelonly(v));
  // The exclusion lifts the rule for the listed names only. "fr" is not listed anywhere and is
  // delegation-only just through the root setting.
  EXPECT_FALSE(dns_view_isdelegationonly(v, Name("de")));
  EXPECT_TRUE(dns_view_isdelegationonly(v, Name("fr")));
}

// --- keys ------------------------------------------------------------------------------

// The key of that name in the view's static ring, or NULL (no reference
// kept: the ring holds it).
dns_tsigkey_t *static_key(dns_view_t *v, const char *name) {
  dns_tsigkey_t *key = nullptr;
  if (v == nullptr || v->statickeys == nullptr ||
      dns_tsigkeyring_find(v->statickeys, Name(name), nullptr, &key) != KEL_R_SUCCESS)
    return nullptr;
  // The lookup took a reference that is given back at once. The pointer stays good as long as the
  // ring of that view does, so it must not be used after the next load.
  dns_tsigkey_t *found = key;
  dns_tsigkey_detach(&key);
  return found;
}

TEST_F(ViewConfTest, KeyRingsHoldTheTopLevelKeysAndTheViewsOwn) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "key \"Top.Key\" { algorithm hmac-sha256; secret \"c2VjcmV0\"; };\n"
                 "view v {\n"
                 " key \"vkey\" { algorithm HMAC-SHA512-256; secret \"c2VjcmV0\"; };\n"
                 "};\n"
                 "view w { };\n"),
            KEL_R_SUCCESS);
  dns_tsigkey_t *top = static_key(view("v"), "top.key");
  ASSERT_NE(top, nullptr);
  char text[DNS_NAME_FORMATSIZE];
  dns_name_format(&top->name, text, sizeof(text));
  EXPECT_STREQ(text, "top.key");  // stored lower-cased
  // The MAC length of HMAC-SHA256 without a cut is its whole digest, 32 bytes. The secret is kept
  // decoded: eight base64 characters without padding make 6 bytes.
  EXPECT_EQ(top->alg, unsigned(DNS_TSIG_HMACSHA256));
  EXPECT_EQ(dns_tsigkey_maclength(top), 32u);
  EXPECT_EQ(top->secretlen, 6u);
  dns_tsigkey_t *vkey = static_key(view("v"), "vkey");
  ASSERT_NE(vkey, nullptr);
  EXPECT_EQ(dns_tsigkey_maclength(vkey), 32u);  // cut to 256 bits
  EXPECT_NE(static_key(view("w"), "top.key"), nullptr);
  // A key written inside view v stays there, while the top-level key is found in the rings of both
  // views.
  EXPECT_EQ(static_key(view("w"), "vkey"), nullptr);
}

TEST_F(ViewConfTest, KeyStatementsThatFailEndTheLoad) {
  // A number after the algorithm cuts the MAC to that many bits. SHA-1 gives 160, so 200 is too
  // long; SHA-256 gives 256, so 80 is less than half of it. The last row shows that the top-level
  // keys and those of a view share one set of names, so a view cannot override a key.
  struct Case {
    const char *what;
    const char *text;
    kel_result_t result;
  } cases[] = {
      {"secret not base64", "key k { algorithm hmac-sha256; secret \"*!*\"; };\n",
       KEL_R_BADBASE64},
      {"unknown algorithm", "key k { algorithm hmac-sha3; secret \"c2VjcmV0\"; };\n",
       DNS_R_BADALG},
      {"cut above the digest", "key k { algorithm hmac-sha1-200; secret \"c2VjcmV0\"; };\n",
       DNS_R_BADALG},
      {"cut below half the digest",
       "key k { algorithm hmac-sha256-80; secret \"c2VjcmV0\"; };\n", DNS_R_BADALG},
      {"a view key of a top-level key's name",
       "key k { algorithm hmac-sha256; secret \"c2VjcmV0\"; };\n"
       "view v { key k { algorithm hmac-sha1; secret \"c2VjcmV0\"; }; };\n",
       KEL_R_EXISTS},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(load(std::string(kNoEmpty) + c.text), c.result) << c.what;
  }
}

TEST_F(ViewConfTest, EveryViewRingHoldsTheSessionKey) {
  Name keyname("local-ddns");
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  const unsigned char secret[32] = {1, 2, 3};
  // The key goes into no ring here, only to the server object; the load below is what must add it
  // to the ring of each view.
  ASSERT_EQ(dns_tsigkey_create(keyname, dns_tsig_hmacsha256_name, secret, sizeof(secret), false,
                               nullptr, now, now, mctx_, nullptr, &server_->sessionkey),
            KEL_R_SUCCESS);
  // The server only borrows a pointer to the local name, which is why it is set back to null
  // before the test returns.
  server_->session_keyname = const_cast<dns_name_t *>(static_cast<const dns_name_t *>(keyname));
  kel_result_t r = load(std::string(kNoEmpty) + "view v { };\nview w { };\n");
  // Not fatal on purpose: the clean-up at the end of the test must run even if the load failed, or
  // TearDown would meet a key and a name that it does not release.
  EXPECT_EQ(r, KEL_R_SUCCESS);
  // The rings must hold the server's own key object and not a copy of it.
  EXPECT_EQ(static_key(view("v"), "local-ddns"), server_->sessionkey);
  EXPECT_EQ(static_key(view("w"), "local-ddns"), server_->sessionkey);
  // The views go first because their rings refer to the key; after that the last reference is
  // dropped here.
  release(&server_->viewlist);
  server_->session_keyname = nullptr;
  dns_tsigkey_detach(&server_->sessionkey);
}

TEST_F(ViewConfTest, NegotiatedKeysStayWithAViewOfTheSameNameAndClass) {
  ASSERT_EQ(load(std::string(kNoEmpty) + "view v { };\nview w { };\n"), KEL_R_SUCCESS);
  dns_tsig_keyring_t *vring = view("v")->dynamickeys;
  dns_tsig_keyring_t *wring = view("w")->dynamickeys;
  ASSERT_NE(vring, nullptr);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  const unsigned char secret[32] = {9};
  // The key is created straight into the ring of view v and is valid for an hour, so the lookup
  // after the reload cannot miss it because it expired.
  ASSERT_EQ(dns_tsigkey_create(Name("negotiated"), dns_tsig_hmacsha256_name, secret,
                               sizeof(secret), true, Name("creator"), now, now + 3600, mctx_,
                               vring, nullptr),
            KEL_R_SUCCESS);
  // View v has a predecessor of the same name and class and takes over its ring. "renamed" has
  // none, so it gets a ring of its own and not the one that w had.
  ASSERT_EQ(load(std::string(kNoEmpty) + "view v { };\nview renamed { };\n"), KEL_R_SUCCESS);
  EXPECT_EQ(view("v")->dynamickeys, vring);
  EXPECT_NE(view("renamed")->dynamickeys, wring);
  dns_tsigkey_t *key = nullptr;
  // Looks the key up through the new view, which shows that the ring was handed on with its
  // contents.
  EXPECT_EQ(dns_view_gettsig(view("v"), Name("negotiated"), &key), KEL_R_SUCCESS);
  if (key != nullptr) dns_tsigkey_detach(&key);
}

// --- server statements and rrset-order ---------------------------------------------------

dns_peer_t *peer_of(dns_view_t *v, const char *address) {
  kel_netaddr_t na;
  struct in6_addr in6;
  struct in_addr in4;
  // The text is tried as IPv4 and then as IPv6; text that is neither returns null, just as a view
  // without peers or an address without a match does.
  if (inet_pton(AF_INET, address, &in4) == 1)
    kel_netaddr_fromin(&na, &in4);
  else if (inet_pton(AF_INET6, address, &in6) == 1)
    kel_netaddr_fromin6(&na, &in6);
  else
    return nullptr;
  dns_peer_t *peer = nullptr;
  if (v == nullptr || v->peers == nullptr ||
      dns_peerlist_peerbyaddr(v->peers, &na, &peer) != KEL_R_SUCCESS)
    return nullptr;
  dns_peer_t *found = peer;
  dns_peer_detach(&peer);  // the list keeps its own
  return found;
}

std::string port_and_address(const kel_sockaddr_t &sa) {
  char buf[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&sa, buf, sizeof(buf));
  return buf;
}

TEST_F(ViewConfTest, ServerStatementsBecomeTheViewsPeers) {
  // The vector is shared by the whole process, so entries from loads of earlier tests have to go
  // before this load is judged by it.
  reserved_dispatch_requests.clear();
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "server 192.0.2.0/24 { bogus yes; edns no; edns-udp-size 100;\n"
                 "  max-udp-size 65535; transfers 7; transfer-format one-answer;\n"
                 "  keys \"xfr-key\"; provide-ixfr no; request-ixfr yes;\n"
                 "  transfer-source 10.0.0.1 port 53; transfer-source-v6 2001:db8::1;\n"
                 "  notify-source 10.0.0.2 port 1053; query-source address 10.0.0.3; };\n"
                 "server 2001:db8::53 { transfer-source 10.0.0.9; transfer-source-v6 "
                 "2001:db8::9 port 53; edns-udp-size 1232; };\n"
                 "view v { };\n"
                 "view own { server 198.51.100.1 { bogus yes; }; };\n"),
            KEL_R_SUCCESS);
  // The statement names a /24 and the lookup a single address in it, so the peer is found by
  // prefix and not by equality.
  dns_peer_t *p = peer_of(view("v"), "192.0.2.77");
  ASSERT_NE(p, nullptr);
  bool flag = false;
  EXPECT_EQ(dns_peer_getbogus(p, &flag), KEL_R_SUCCESS);
  EXPECT_TRUE(flag);
  EXPECT_EQ(dns_peer_getsupportedns(p, &flag), KEL_R_SUCCESS);
  EXPECT_FALSE(flag);
  EXPECT_EQ(dns_peer_getprovideixfr(p, &flag), KEL_R_SUCCESS);
  EXPECT_FALSE(flag);
  EXPECT_EQ(dns_peer_getrequestixfr(p, &flag), KEL_R_SUCCESS);
  EXPECT_TRUE(flag);
  EXPECT_EQ(dns_peer_getrequestnsid(p, &flag), KEL_R_NOTFOUND);  // unset stays unset
  std::uint16_t size = 0;
  EXPECT_EQ(dns_peer_getudpsize(p, &size), KEL_R_SUCCESS);
  // The statement asked for 100. Below, 65535 for max-udp-size comes back as 4096, so both sizes
  // are held between 512 and 4096, while 1232 for the IPv6 server passes unchanged.
  EXPECT_EQ(size, 512);  // raised to what every server takes
  EXPECT_EQ(dns_peer_getmaxudp(p, &size), KEL_R_SUCCESS);
  EXPECT_EQ(size, 4096);
  std::uint32_t transfers = 0;
  EXPECT_EQ(dns_peer_gettransfers(p, &transfers), KEL_R_SUCCESS);
  EXPECT_EQ(transfers, 7u);
  // Starts at a value that is not expected back, so the check fails if the getter reports success
  // without writing.
  unsigned int format = 9;
  EXPECT_EQ(dns_peer_gettransferformat(p, &format), KEL_R_SUCCESS);
  EXPECT_EQ(format, unsigned(dns_one_answer));
  dns_name_t *key = nullptr;
  ASSERT_EQ(dns_peer_getkey(p, &key), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_name_equal(key, Name("xfr-key")));
  kel_sockaddr_t sa;
  ASSERT_EQ(dns_peer_gettransfersource(p, &sa), KEL_R_SUCCESS);
  EXPECT_EQ(port_and_address(sa), "10.0.0.1#53");  // the IPv4 one for an IPv4 server
  ASSERT_EQ(dns_peer_getnotifysource(p, &sa), KEL_R_SUCCESS);
  EXPECT_EQ(port_and_address(sa), "10.0.0.2#1053");
  ASSERT_EQ(dns_peer_getquerysource(p, &sa), KEL_R_SUCCESS);
  EXPECT_EQ(port_and_address(sa), "10.0.0.3#0");

  dns_peer_t *p6 = peer_of(view("v"), "2001:db8::53");
  ASSERT_NE(p6, nullptr);
  ASSERT_EQ(dns_peer_gettransfersource(p6, &sa), KEL_R_SUCCESS);
  // This server has both transfer sources set. Its address is IPv6, so the IPv6 source is used and
  // the IPv4 one plays no part.
  EXPECT_EQ(port_and_address(sa), "2001:db8::9#53");
  EXPECT_EQ(dns_peer_getudpsize(p6, &size), KEL_R_SUCCESS);
  EXPECT_EQ(size, 1232);
  EXPECT_EQ(peer_of(view("v"), "198.51.100.1"), nullptr);

  // A view with server statements of its own ignores the top-level ones.
  EXPECT_EQ(peer_of(view("own"), "192.0.2.77"), nullptr);
  ASSERT_NE(peer_of(view("own"), "198.51.100.1"), nullptr);

  // Every source address set is offered to the server's reserved
  // dispatches (which keep those below port 1024).
  std::vector<std::string> asked;
  // The addresses are turned into text so that they can be looked for by value, whatever order the
  // load offered them in.
  for (const kel_sockaddr_t &a : reserved_dispatch_requests) asked.push_back(port_and_address(a));
  for (const char *want : {"10.0.0.1#53", "10.0.0.2#1053", "10.0.0.3#0", "2001:db8::9#53"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), want), asked.end()) << want;
  // This is the IPv4 transfer source of the IPv6 server. It does not fit the family of that
  // server, so it is neither used nor offered.
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "10.0.0.9#0"), asked.end());
}

TEST_F(ViewConfTest, RrsetOrderRulesCoverTheirNames) {
  // Each row asks for one name and type in class IN. Rules are tried in order and the first that
  // fits decides: in the two-rule rows MX gets fixed and A falls to random. A plain name covers
  // only itself, a wildcard also names several labels below, and when no rule fits the answer is
  // cyclic.
  struct Case {
    const char *what;
    const char *order;  // the rrset-order statement, or none for the default
    const char *name;
    dns_rdatatype_t type;
    unsigned int mode;
  } cases[] = {
      {"default: random", "", "www.example.", dns_rdatatype_a, DNS_RDATASETATTR_RANDOMIZE},
      {"default covers the root", "", ".", dns_rdatatype_ns, DNS_RDATASETATTR_RANDOMIZE},
      {"no name: every name", "rrset-order { order fixed; };", "a.b.c.", dns_rdatatype_mx,
       DNS_RDATASETATTR_FIXEDORDER},
      {"no name: the root too", "rrset-order { order fixed; };", ".", dns_rdatatype_ns,
       DNS_RDATASETATTR_FIXEDORDER},
      {"a name: only that name",
       "rrset-order { name \"x.example\" order random; };", "x.example.", dns_rdatatype_a,
       DNS_RDATASETATTR_RANDOMIZE},
      {"a name: others fall through",
       "rrset-order { name \"x.example\" order random; };", "y.example.", dns_rdatatype_a,
       DNS_ORDER_CYCLIC},
      {"type and class", "rrset-order { class IN type MX order fixed; order random; };",
       "m.example.", dns_rdatatype_mx, DNS_RDATASETATTR_FIXEDORDER},
      {"first rule wins", "rrset-order { class IN type MX order fixed; order random; };",
       "m.example.", dns_rdatatype_a, DNS_RDATASETATTR_RANDOMIZE},
      {"wildcard name", "rrset-order { name \"*.example\" order fixed; };", "a.b.example.",
       dns_rdatatype_txt, DNS_RDATASETATTR_FIXEDORDER},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(load(std::string("options { empty-zones-enable no; ") + c.order + " };\n" +
                   "view v { };\n"),
              KEL_R_SUCCESS)
        << c.what;
    dns_view_t *v = view("v");
    ASSERT_NE(v, nullptr);
    // Even the rows without a statement must have an order table, since the random default is
    // itself a rule in it.
    ASSERT_NE(v->order, nullptr);
    EXPECT_EQ(dns_order_find(v->order, Name(c.name), c.type, dns_rdataclass_in), c.mode)
        << c.what;
  }
}

namespace {

TEST_F(ViewConfTest, RateLimitStatementFillsTheLimiter) {
  struct Case {
    const char *what;
    const char *statement;
    std::function<bool(const dns_rrl_t *)> holds;
  } cases[] = {
      {"responses alone give the other kinds their rate", "responses-per-second 5;",
       [](const dns_rrl_t *r) {
         // One rate is written and the other kinds take it over, except the limit over all
         // responses, which stays at 0. The remaining values are the built-in ones. The scaled
         // rate starts out equal to the configured one.
         return r->responses_per_second.r == 5 && r->referrals_per_second.r == 5 &&
                r->nodata_per_second.r == 5 && r->nxdomains_per_second.r == 5 &&
                r->errors_per_second.r == 5 && r->all_per_second.r == 0 &&
                r->nxdomains_per_second.scaled == 5 && r->slip.r == 2 && r->window == 15 &&
                r->min_entries == 500 && r->max_entries == 20000 && r->ipv4_prefixlen == 24 &&
                r->ipv6_prefixlen == 56 && r->qps_scale == 0 && r->qps == 1.0 &&
                !r->log_only && r->exempt == nullptr &&
                std::strcmp(r->errors_per_second.str, "errors-per-second") == 0;
       }},
      {"a large minimum raises the maximum", "min-table-size 30000;",
       [](const dns_rrl_t *r) { return r->max_entries == 30000; }},
      {"IPv6 /56 and IPv4 /32 masks", "ipv6-prefix-length 56; ipv4-prefix-length 32;",
       [](const dns_rrl_t *r) {
         // A prefix is laid over 32-bit words from the left. 56 = 32 + 24, so the first word is
         // full and the second has its upper 24 bits set. For IPv4, 32 bits fill the single word.
         return r->ipv6_mask[0] == 0xffffffffu && r->ipv6_mask[1] == 0xffffff00u &&
                r->ipv6_mask[2] == 0 && r->ipv6_mask[3] == 0 && r->ipv4_mask == 0xffffffffu;
       }},
      {"IPv6 /64 and IPv4 /8 masks", "ipv6-prefix-length 64; ipv4-prefix-length 8;",
       [](const dns_rrl_t *r) {
         // 64 bits fill exactly two words and leave the others at 0, the case where no word is
         // partly filled; an IPv4 prefix of 8 sets just the top byte.
         return r->ipv6_mask[0] == 0xffffffffu && r->ipv6_mask[1] == 0xffffffffu &&
                r->ipv6_mask[2] == 0 && r->ipv6_mask[3] == 0 && r->ipv4_mask == 0xff000000u;
       }},
      {"the rest of the options", "slip 0; window 60; qps-scale 250; log-only yes; "
                                  "exempt-clients { 192.0.2.0/24; }; all-per-second 20;",
       [](const dns_rrl_t *r) {
         return r->slip.r == 0 && r->window == 60 && r->qps_scale == 250 && r->log_only &&
                r->exempt != nullptr && r->all_per_second.r == 20;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(std::string(kNoEmpty) + "view v { rate-limit { " + c.statement + " }; };\n"),
              KEL_R_SUCCESS);
    const dns_rrl_t *rrl = view("v")->rrl;
    ASSERT_NE(rrl, nullptr);
    EXPECT_TRUE(c.holds(rrl));
  }

  // The built-in CHAOS view's own statement; a view without one has none.
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { };\n"
                 "view \"_wren\" chaos { recursion no; rate-limit { responses-per-second 3;"
                 " slip 0; min-table-size 10; }; };\n"),
            KEL_R_SUCCESS);
  EXPECT_EQ(view("v")->rrl, nullptr);
  const dns_rrl_t *wren = view("_wren", 3)->rrl;
  ASSERT_NE(wren, nullptr);
  // A small minimum is taken as written and leaves the maximum at its default; only a minimum
  // above the maximum moves it, as in the table above.
  EXPECT_EQ(wren->min_entries, 10u);
  EXPECT_EQ(wren->max_entries, 20000u);
  EXPECT_EQ(wren->slip.r, 0u);
  EXPECT_EQ(wren->responses_per_second.r, 3u);
}

TEST_F(ViewConfTest, RateLimitOutOfBoundsEndsTheLoad) {
  // The prefix rows lie one step outside lengths that the test before this one loads: 7 against 8
  // for IPv4 and 65 against 64 for IPv6. A minimum of 30000 is fine on its own, where it raises
  // the default maximum, but fails against a maximum written as 20000.
  for (const char *statement :
       {"slip 11;", "window 0;", "window 3601;", "qps-scale 0;", "responses-per-second 1001;",
        "errors-per-second 1001;", "min-table-size 30000; max-table-size 20000;",
        "ipv4-prefix-length 7;", "ipv6-prefix-length 65;"}) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(load(std::string(kNoEmpty) + "view v { rate-limit { " + statement + " }; };\n"),
              KEL_R_RANGE);
  }
}

TEST_F(ViewConfTest, ResponsePolicyListKeepsItsOrderAndSettings) {
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v {\n"
                 " response-policy { zone \"One.Rpz\"; zone two.rpz policy cname Walled.Example.;"
                 " zone three.rpz recursive-only no max-policy-ttl 60; }"
                 " max-policy-ttl 30 break-dnssec yes min-ns-dots 2;\n"
                 " zone one.rpz { type master; file \"1.db\"; };\n"
                 " zone two.rpz { type slave; file \"2.db\"; masters { 192.0.2.1; }; };\n"
                 " zone three.rpz { type master; file \"3.db\"; };\n"
                 "};\n"),
            KEL_R_SUCCESS);
  dns_view_t *v = view("v");
  ASSERT_NE(v->rpzs, nullptr);
  ASSERT_EQ(v->rpzs->zones.size(), 3u);
  // The flag of the whole list holds only if every entry is recursive-only. The third entry says
  // no, so it is off here, while the first entry keeps its own flag on, as checked below.
  EXPECT_FALSE(v->rpzs->recursive_only);  // one entry says no
  EXPECT_TRUE(v->rpz_break_dnssec);
  // The statement counts dots and the view stores labels, one more than the dots: 2 becomes 3.
  EXPECT_EQ(v->rpz_min_ns_labels, 3u);
  const char *origins[] = {"one.rpz.", "two.rpz.", "three.rpz."};
  for (unsigned int i = 0; i < 3; i++) {
    const dns_rpz_zone_t *z = v->rpzs->zones[i].get();
    SCOPED_TRACE(origins[i]);
    // The number of a policy zone is its place in the statement, so the order in the text must
    // survive the load.
    EXPECT_EQ(z->num, i);
    EXPECT_TRUE(z->defined);
    // This comparison respects case, so it shows that "One.Rpz" was stored in lower case. The
    // NSDNAME name below it is the origin with one label put in front.
    EXPECT_TRUE(dns_name_caseequal(&z->origin.name, Name(origins[i])));
    EXPECT_TRUE(dns_name_issubdomain(&z->nsdname.name, &z->origin.name));
    EXPECT_EQ(dns_name_countlabels(&z->nsdname.name), dns_name_countlabels(&z->origin.name) + 1);
    EXPECT_TRUE(dns_name_equal(&z->passthru.name, Name("rpz-passthru.")));
  }
  // An entry without a policy follows the data of its zone. Its TTL limit is the 30 of the
  // statement, whereas the third entry has its own limit of 60, which comes before that.
  EXPECT_EQ(v->rpzs->zones[0]->policy, DNS_RPZ_POLICY_GIVEN);
  EXPECT_EQ(v->rpzs->zones[0]->max_policy_ttl, 30u);
  EXPECT_TRUE(v->rpzs->zones[0]->recursive_only);
  EXPECT_EQ(v->rpzs->zones[1]->policy, DNS_RPZ_POLICY_CNAME);
  // The target is kept lower-cased.
  EXPECT_TRUE(dns_name_caseequal(&v->rpzs->zones[1]->cname.name, Name("walled.example.")));
  EXPECT_EQ(v->rpzs->zones[2]->max_policy_ttl, 60u);
  EXPECT_FALSE(v->rpzs->zones[2]->recursive_only);

  // Without the statement's settings: recursive-only, TTL 5, two labels.
  ASSERT_EQ(load(std::string(kNoEmpty) +
                 "view v { response-policy { zone a.rpz; };"
                 " zone a.rpz { type master; file \"a.db\"; }; };\n"),
            KEL_R_SUCCESS);
  // The view has to be fetched again, because the second load put a new one into service and
  // released the one that v pointed to.
  v = view("v");
  ASSERT_NE(v->rpzs, nullptr);
  EXPECT_TRUE(v->rpzs->recursive_only);
  EXPECT_FALSE(v->rpz_break_dnssec);
  EXPECT_EQ(v->rpz_min_ns_labels, 2u);
  EXPECT_EQ(v->rpzs->zones[0]->max_policy_ttl, 5u);
}

TEST_F(ViewConfTest, ResponsePolicyListsThatFailEndTheLoad) {
  // Names are compared without regard to case, so a.rpz and A.RPZ are one zone. Each listed zone
  // must be served by the view itself: b.rpz has no statement, and a forward zone has one but
  // makes no zone object, so both end as not found.
  struct Case {
    const char *what;
    const char *body;
    kel_result_t result;
  } cases[] = {
      {"the same zone twice, in another case",
       "response-policy { zone a.rpz; zone A.RPZ; }; zone a.rpz { type master; file \"a\"; };",
       DNS_R_DUPLICATE},
      {"the root zone", "response-policy { zone \".\"; };", DNS_R_EMPTYLABEL},
      {"a zone no statement serves", "response-policy { zone a.rpz; zone b.rpz; };"
       " zone a.rpz { type master; file \"a\"; };", KEL_R_NOTFOUND},
      {"a forward zone is no policy zone",
       "response-policy { zone a.rpz; }; zone a.rpz { type forward; forwarders { 192.0.2.1; }; };",
       KEL_R_NOTFOUND},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load(std::string(kNoEmpty) + "view v { " + c.body + " };\n"), c.result);
  }
}


}  // namespace

namespace {
// Two different sets of public key data that load with algorithm 13 in the key statements below,
// so two anchors need not carry the same key.
const char *kKeyA = "tMlnUtUMB18ayR+TibjX69tlAm2ObtL0lyo99TPKoY12u4tlTEk/sebc3oZuWfZPbZ2l8DVXT6OozxIDfW0ICw==";
const char *kKeyB = "BxfWNDCmTW2B50u7k16G6NW8QD3aKagdCp4vch7yKJe3+yBGMJ5F0zTCdmRItU4pIWcrUu+i4UNZB6ZhDrwFug==";

std::size_t anchors(dns_view_t *v) {
  dns_keytable_t *kt = nullptr;
  EXPECT_EQ(dns_view_getsecroots(v, &kt), KEL_R_SUCCESS);
  // A failed lookup has already failed the test on the line above; the 0 only lets it go on to its
  // other checks. The table comes with a reference, which is given back after counting.
  if (kt == nullptr) return 0;
  std::size_t n = dns_keytable_count(kt);
  dns_keytable_detach(&kt);
  return n;
}
}  // namespace

// Trust anchors from the key statements, load after load: the table is
// made anew each time; a key the cryptography cannot use is skipped alone
// (the anchors after it still load); other bad keys fail the load.
TEST_F(ViewConfTest, TrustAnchorsComeFromTheKeyStatements) {
  // The count is checked only for loads that succeed. Trusted and managed keys go into one table,
  // as do those of the view and of the top level. The bad rows break one field each: 65536 does
  // not fit 16 bits of flags, 256 does not fit 8 bits of protocol, and "AAAA" is valid base64 but
  // only 3 bytes of key.
  struct Case {
    std::string conf;
    kel_result_t result;
    std::size_t count;
  } cases[] = {
      {std::string("trusted-keys { example. 257 3 13 \"") + kKeyA + "\"; };\n" +
           "managed-keys { other. initial-key 257 3 13 \"" + kKeyB + "\"; };\n",
       KEL_R_SUCCESS, 2},
      // Algorithm 253 has no cryptography here: only that key is lost.
      {std::string("trusted-keys { a. 257 3 253 \"") + kKeyA + "\"; b. 257 3 13 \"" + kKeyA +
           "\"; c. 257 3 13 \"" + kKeyB + "\"; };\n",
       KEL_R_SUCCESS, 2},
      {std::string("trusted-keys { a. 65536 3 13 \"") + kKeyA + "\"; };\n", KEL_R_FAILURE, 0},
      {std::string("trusted-keys { a. 257 256 13 \"") + kKeyA + "\"; };\n", KEL_R_FAILURE, 0},
      {std::string("trusted-keys { a. 257 3 13 \"!!notbase64\"; };\n"), KEL_R_FAILURE, 0},
      {std::string("trusted-keys { a. 257 3 13 \"AAAA\"; };\n"), KEL_R_FAILURE, 0},
      // The view's own keys and the top-level ones.
      {std::string("trusted-keys { top. 257 3 13 \"") + kKeyA + "\"; };\n" +
           "view v { trusted-keys { own. 257 3 13 \"" + kKeyB + "\"; }; };\n",
       KEL_R_SUCCESS, 2},
  };
  for (const Case &c : cases) {
    kel_result_t r = load(std::string(kNoEmpty) + c.conf);
    EXPECT_EQ(r, c.result) << c.conf;
    // After a failed load the server still has the views of the row before, so counting now would
    // give the anchors of another text.
    if (r != KEL_R_SUCCESS) continue;
    // Taken from the head of the list and not by name, since some rows name their view and others
    // get the default one; each row makes a single view.
    dns_view_t *v = server_->viewlist.head;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(anchors(v), c.count) << c.conf;
  }
  // The managed-keys directory must be one.
  EXPECT_NE(load("options { empty-zones-enable no; managed-keys-directory \"/dev/null\"; };\n"),
            KEL_R_SUCCESS);
}

// dnssec-lookaside: the view's lookaside name comes from the view's
// statement or the options block, never from the built-in default alone;
// "auto" takes the built-in registry and loads its key, "no" turns
// lookaside off, and of several statements the last decides.
TEST_F(ViewConfTest, LookasideNameComesFromTheViewOrTheOptions) {
  // A trust-anchor statement only names the lookaside zone and adds no key, hence the count of 0;
  // "auto" brings both the name and one anchor. In the last two rows the view and the options
  // block disagree, once in each direction, and the view decides both times.
  struct Case {
    const char *conf;
    const char *dlv;  // expected lookaside name, or none
    std::size_t count;
  } cases[] = {
      {"options { empty-zones-enable no; };\n", nullptr, 0},
      {"options { empty-zones-enable no; dnssec-lookaside no; };\n", nullptr, 0},
      {"options { empty-zones-enable no; dnssec-lookaside . trust-anchor DLV.Example; };\n",
       "dlv.example.", 0},
      {"options { empty-zones-enable no; dnssec-lookaside . trust-anchor a.example;\n"
       "  dnssec-lookaside . trust-anchor b.example; };\n",
       "b.example.", 0},
      {"options { empty-zones-enable no; dnssec-lookaside auto; };\n", "dlv.example.net.", 1},
      // The view's statement before the options block's.
      {"options { empty-zones-enable no; dnssec-lookaside . trust-anchor a.example; };\n"
       "view v { dnssec-lookaside no; };\n",
       nullptr, 0},
      {"options { empty-zones-enable no; dnssec-lookaside no; };\n"
       "view v { dnssec-lookaside . trust-anchor c.example; };\n",
       "c.example.", 0},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(load(c.conf), KEL_R_SUCCESS) << c.conf;
    // Rows without a view statement are served by the default view and the others by v, so the
    // single view is taken from the head of the list.
    dns_view_t *v = server_->viewlist.head;
    ASSERT_NE(v, nullptr);
    if (c.dlv == nullptr) {
      // No lookaside is a null name and not an empty one, so code that uses the name has to test
      // for null first.
      EXPECT_EQ(v->dlv, nullptr) << c.conf;
    } else {
      ASSERT_NE(v->dlv, nullptr) << c.conf;
      // This comparison ignores case, so the row that writes DLV.Example matches whichever way the
      // view stored it.
      EXPECT_TRUE(dns_name_equal(v->dlv, Name(c.dlv))) << c.conf;
    }
    EXPECT_EQ(anchors(v), c.count) << c.conf;
  }
}
