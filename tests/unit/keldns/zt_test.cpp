// Zone tables: deepest match, partial match, the no-exact option, mount
// and unmount rules, walk order, and lookups racing mounts and unmounts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include <set>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/acl.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dns/zt.h>

namespace {

std::string totext(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

struct Name {
  dns_fixedname_t fn;
  explicit Name(const char *text) {
    dns_fixedname_init(&fn);
    EXPECT_EQ(dns_name_fromstring(&fn.name, text, 0, nullptr), KEL_R_SUCCESS) << text;
  }
  const dns_name_t *get() const { return &fn.name; }
};

class ZtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zt_create(mctx, 1, &zt), KEL_R_SUCCESS);
  }
  void TearDown() override {
    for (dns_zone_t *&z : zones) dns_zone_detach(&z);
    if (zt != nullptr) dns_zt_detach(&zt);
    kel_mem_detach(&mctx);
  }
  dns_zone_t *zone(const char *origin) {
    dns_zone_t *z = nullptr;
    EXPECT_EQ(dns_zone_create(&z, mctx), KEL_R_SUCCESS);
    Name n(origin);
    EXPECT_EQ(dns_zone_setorigin(z, n.get()), KEL_R_SUCCESS);
    zones.push_back(z);
    return z;
  }
  void mount(const char *origin) { ASSERT_EQ(dns_zt_mount(zt, zone(origin)), KEL_R_SUCCESS); }

  // The result of a find and the origin of the zone it handed back.
  std::pair<kel_result_t, std::string> find(const char *name, unsigned int opts = 0) {
    Name n(name);
    dns_fixedname_t found;
    dns_fixedname_init(&found);
    dns_zone_t *z = nullptr;
    kel_result_t r = dns_zt_find(zt, n.get(), opts, dns_fixedname_name(&found), &z);
    std::string origin;
    if (z != nullptr) {
      origin = totext(dns_zone_getorigin(z));
      EXPECT_EQ(origin, totext(dns_fixedname_name(&found)));
      dns_zone_detach(&z);
    }
    return {r, origin};
  }

  kel_mem_t *mctx = nullptr;
  dns_zt_t *zt = nullptr;
  std::vector<dns_zone_t *> zones;
};

TEST_F(ZtTest, DeepestMatchPartialMatchAndNoExact) {
  mount("example.");
  mount("sub.example.");
  mount("a.b.c.sub.example.");
  mount("other.");
  struct Case {
    const char *name;
    unsigned int opts;
    kel_result_t result;
    const char *origin;
  } cases[] = {
      {"example.", 0, KEL_R_SUCCESS, "example"},
      {"EXAMPLE.", 0, KEL_R_SUCCESS, "example"},
      {"www.example.", 0, DNS_R_PARTIALMATCH, "example"},
      {"sub.example.", 0, KEL_R_SUCCESS, "sub.example"},
      {"x.y.sub.example.", 0, DNS_R_PARTIALMATCH, "sub.example"},
      {"X.y.SUB.Example.", 0, DNS_R_PARTIALMATCH, "sub.example"},
      {"Z.A.b.C.sub.EXAMPLE.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, "a.b.c.sub.example"},
      // c.sub.example. is no zone: the walk goes on up to sub.example.
      {"c.sub.example.", 0, DNS_R_PARTIALMATCH, "sub.example"},
      {"z.a.b.c.sub.example.", 0, DNS_R_PARTIALMATCH, "a.b.c.sub.example"},
      {"sub.example.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, "example"},
      {"www.sub.example.", DNS_ZTFIND_NOEXACT, DNS_R_PARTIALMATCH, "sub.example"},
      {"example.", DNS_ZTFIND_NOEXACT, KEL_R_NOTFOUND, ""},
      {"com.", 0, KEL_R_NOTFOUND, ""},
      {".", 0, KEL_R_NOTFOUND, ""},
      {"xexample.", 0, KEL_R_NOTFOUND, ""},
  };
  for (const Case &c : cases) {
    auto [r, origin] = find(c.name, c.opts);
    EXPECT_EQ(r, c.result) << c.name << " " << c.opts << ": " << kel_result_totext(r);
    EXPECT_EQ(origin, c.origin) << c.name << " " << c.opts;
    // The lent zone is the one find gives.
    Name n(c.name);
    dns_zone_t *lent = nullptr;
    EXPECT_EQ(dns_zt_findlent(zt, n.get(), c.opts, &lent), r) << c.name << " " << c.opts;
    EXPECT_EQ(lent != nullptr ? totext(dns_zone_getorigin(lent)) : std::string(), origin)
        << c.name << " " << c.opts;
    // The check without a reference agrees with find for every zone.
    for (dns_zone_t *z : zones) {
      bool exact = false;
      bool same = dns_zt_findis(zt, n.get(), c.opts, z, &exact);
      EXPECT_EQ(same, totext(dns_zone_getorigin(z)) == origin) << c.name << " " << c.opts;
      if (same) {
        EXPECT_EQ(exact, r == KEL_R_SUCCESS) << c.name << " " << c.opts;
      }
    }
  }
}

TEST_F(ZtTest, LeafZonesHaveNoOtherOriginBelowThem) {
  mount("example.");
  mount("sub.example.");
  mount("other.");
  dns_zone_t *example = zones[0], *sub = zones[1], *other = zones[2];
  dns_zone_t *unmounted = zone("x.example.");
  struct Step {
    const char *what;
    bool example, sub, other, unmounted;
  };
  auto check = [&](const Step &st) {
    // Twice: the second answer is the remembered one.
    for (int round = 0; round < 2; round++) {
      EXPECT_EQ(dns_zt_isleaf(zt, example), st.example) << st.what << " " << round;
      EXPECT_EQ(dns_zt_isleaf(zt, sub), st.sub) << st.what << " " << round;
      EXPECT_EQ(dns_zt_isleaf(zt, other), st.other) << st.what << " " << round;
      EXPECT_EQ(dns_zt_isleaf(zt, unmounted), st.unmounted) << st.what << " " << round;
    }
  };
  check({"sub.example. below example.", false, true, true, false});
  ASSERT_EQ(dns_zt_unmount(zt, sub), KEL_R_SUCCESS);
  check({"sub.example. gone", true, false, true, false});
  ASSERT_EQ(dns_zt_mount(zt, unmounted), KEL_R_SUCCESS);
  check({"x.example. mounted", false, false, true, true});
}

// A stamp taken before asking the table names what the answer was for: it
// moves on with every change of the set of zones, never comes back to an
// earlier value, and no two tables share one (a table made anew at the
// same address with the same zones must not pass for the old one).
TEST_F(ZtTest, TheStampMovesWithEveryChangeAndIsTheTablesOwn) {
  std::set<std::uint64_t> seen;
  auto fresh = [&](const char *what) {
    EXPECT_TRUE(seen.insert(dns_zt_stamp(zt)).second) << what;
  };
  fresh("empty");
  EXPECT_EQ(dns_zt_stamp(zt), *seen.begin()) << "unchanged without a change";
  mount("example.");
  fresh("mounted");
  dns_zone_t *sub = zone("sub.example.");
  ASSERT_EQ(dns_zt_mount(zt, sub), KEL_R_SUCCESS);
  fresh("a second zone");
  ASSERT_EQ(dns_zt_unmount(zt, sub), KEL_R_SUCCESS);
  fresh("unmounted again");
  for (int i = 0; i < 3; i++) {
    dns_zt_t *other = nullptr;
    ASSERT_EQ(dns_zt_create(mctx, 1, &other), KEL_R_SUCCESS);
    EXPECT_TRUE(seen.insert(dns_zt_stamp(other)).second) << "another table " << i;
    dns_zt_detach(&other);
  }
}

TEST_F(ZtTest, RootZoneEnclosesEverything) {
  mount(".");
  mount("example.");
  EXPECT_EQ(find(".").first, KEL_R_SUCCESS);
  EXPECT_EQ(find("com."), std::make_pair(kel_result_t{DNS_R_PARTIALMATCH}, std::string(".")));
  EXPECT_EQ(find("example.", DNS_ZTFIND_NOEXACT),
            std::make_pair(kel_result_t{DNS_R_PARTIALMATCH}, std::string(".")));
  EXPECT_EQ(find(".", DNS_ZTFIND_NOEXACT).first, KEL_R_NOTFOUND);
}

TEST_F(ZtTest, MountAndUnmountRules) {
  dns_zone_t *a = zone("example.");
  ASSERT_EQ(dns_zt_mount(zt, a), KEL_R_SUCCESS);
  // A second zone of the same origin is refused, and unmounting it (not
  // the mounted one) finds nothing.
  dns_zone_t *b = zone("Example.");
  EXPECT_EQ(dns_zt_mount(zt, b), KEL_R_EXISTS);
  EXPECT_EQ(dns_zt_unmount(zt, b), KEL_R_NOTFOUND);
  EXPECT_EQ(dns_zt_count(zt), 1u);
  mount("sub.example.");
  EXPECT_EQ(dns_zt_unmount(zt, a), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_unmount(zt, a), KEL_R_NOTFOUND);
  EXPECT_EQ(find("www.example.").first, KEL_R_NOTFOUND);
  EXPECT_EQ(find("www.sub.example.").second, "sub.example");
  EXPECT_EQ(dns_zt_mount(zt, b), KEL_R_SUCCESS);
  EXPECT_EQ(find("www.example.").second, "Example");
}

// A zone mounted by a hash taken once (from another spelling of its
// origin too) is the zone every lookup finds, and a name given twice is
// refused as by dns_zt_mount.
TEST_F(ZtTest, HashedCallsAgreeWithThePlainOnes) {
  dns_zt_t *other = nullptr;
  ASSERT_EQ(dns_zt_create(mctx, 1, &other), KEL_R_SUCCESS);
  dns_zone_t *a = zone("Sub.Example.");
  const unsigned int hash = dns_zt_originhash(Name("sub.example.").get());
  EXPECT_EQ(hash, dns_zt_originhash(dns_zone_getorigin(a)));
  EXPECT_FALSE(dns_zt_holdshashed(zt, a, hash));
  ASSERT_EQ(dns_zt_mounthashed(zt, a, hash), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_zt_holdshashed(zt, a, hash));
  EXPECT_TRUE(dns_zt_holds(zt, a));
  EXPECT_EQ(find("www.sub.example.").second, "Sub.Example");
  EXPECT_EQ(dns_zt_mounthashed(zt, zone("sub.example."), hash), KEL_R_EXISTS);
  // The same hash serves the second table.
  ASSERT_EQ(dns_zt_mounthashed(other, a, hash), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_zt_holds(other, a));
  dns_zone_t *found = nullptr;
  ASSERT_EQ(dns_zt_findexact(other, Name("SUB.example.").get(), &found), KEL_R_SUCCESS);
  EXPECT_EQ(found, a);
  dns_zone_detach(&found);
  EXPECT_EQ(dns_zt_unmount(zt, a), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_zt_holdshashed(zt, a, hash));
  dns_zt_detach(&other);
}

TEST_F(ZtTest, ManyZonesSurviveGrowthAndRemoval) {
  // Enough zones to resize the table several times; every other one is
  // removed again, in a different order from the mounts.
  const int n = 600;
  std::vector<dns_zone_t *> mine;
  for (int i = 0; i < n; i++) {
    std::string o = "z" + std::to_string(i) + ".example.";
    dns_zone_t *z = zone(o.c_str());
    ASSERT_EQ(dns_zt_mount(zt, z), KEL_R_SUCCESS);
    mine.push_back(z);
  }
  for (int i = n - 1; i >= 0; i -= 2) ASSERT_EQ(dns_zt_unmount(zt, mine[i]), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_count(zt), static_cast<unsigned int>(n / 2));
  for (int i = 0; i < n; i++) {
    std::string q = "www.z" + std::to_string(i) + ".example.";
    auto [r, origin] = find(q.c_str());
    if (i % 2 == 0) {
      EXPECT_EQ(r, DNS_R_PARTIALMATCH) << q;
      EXPECT_EQ(origin, "z" + std::to_string(i) + ".example");
    } else {
      EXPECT_EQ(r, KEL_R_NOTFOUND) << q;
    }
  }
}

struct Walk {
  std::vector<std::string> seen;
  std::string failat;
};

// Names (as text) in the canonical order of names.
std::vector<std::string> canonical(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    Name na(a.c_str()), nb(b.c_str());
    return dns_name_compare(na.get(), nb.get()) < 0;
  });
  return names;
}

kel_result_t record(dns_zone_t *zone, void *arg) {
  auto *w = static_cast<Walk *>(arg);
  std::string o = totext(dns_zone_getorigin(zone));
  w->seen.push_back(o);
  return o == w->failat ? KEL_R_FAILURE : KEL_R_SUCCESS;
}

TEST_F(ZtTest, ApplyWalksInCanonicalOrderAndStopsOnRequest) {
  for (const char *o : {"b.example.", "example.", "a.example.", "net.", "z.a.example."}) {
    mount(o);
  }
  Walk all;
  EXPECT_EQ(dns_zt_apply(zt, true, record, &all), KEL_R_SUCCESS);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"example", "a.example", "z.a.example",
                                                "b.example", "net"}));
  Walk stop;
  stop.failat = "a.example";
  EXPECT_EQ(dns_zt_apply(zt, true, record, &stop), KEL_R_FAILURE);
  EXPECT_EQ(stop.seen.size(), 2u);
  Walk go;
  go.failat = "a.example";
  EXPECT_EQ(dns_zt_apply(zt, false, record, &go), KEL_R_FAILURE);
  EXPECT_EQ(go.seen.size(), 5u);
}

// The walk's order is the names' canonical order also where labels hold
// the bytes 0 and 1, differ only in case, or one label begins another.
TEST_F(ZtTest, ApplyOrderIsTheNameOrderForEveryKindOfLabel) {
  const char *origins[] = {
      "example.",        "a.example.",     "B.example.",      "b.example.a.",
      "\\000.example.", "\\001.example.", "\\000\\001.example.", "\\001\\000.example.",
      "\\002.example.", "a\\000.example.", "a\\001.example.", "ab.example.",
      "Ab.a.example.",   "aB.a.example.x.", "\\255.example.", "z.",
      "example.net.",    "-.example.",      "A.",              "a\\000a.example.",
  };
  std::vector<std::string> want;
  for (const char *o : origins) {
    mount(o);
    want.push_back(totext(Name(o).get()));
  }
  want = canonical(want);
  Walk all;
  EXPECT_EQ(dns_zt_apply(zt, true, record, &all), KEL_R_SUCCESS);
  EXPECT_EQ(all.seen, want);
}

// A walk keeps the order of the last one while the origins stay the
// same, and sees every mount and unmount made since.  The unmounted zone
// is freed before the next walk: a walk that used the order kept from
// before would touch it (ASan).
TEST_F(ZtTest, ApplyFollowsMountsAndUnmountsBetweenWalks) {
  for (const char *o : {"b.example.", "a.example."}) mount(o);
  auto walk = [&] {
    Walk w;
    EXPECT_EQ(dns_zt_apply(zt, true, record, &w), KEL_R_SUCCESS);
    return w.seen;
  };
  using names = std::vector<std::string>;
  EXPECT_EQ(walk(), (names{"a.example", "b.example"}));
  EXPECT_EQ(walk(), (names{"a.example", "b.example"}));
  mount("aa.example.");
  EXPECT_EQ(walk(), (names{"a.example", "aa.example", "b.example"}));
  dns_zone_t *a = zones[1];
  ASSERT_EQ(dns_zt_unmount(zt, a), KEL_R_SUCCESS);
  zones.erase(zones.begin() + 1);
  dns_zone_detach(&a);
  EXPECT_EQ(walk(), (names{"aa.example", "b.example"}));
  mount("a.example.");
  EXPECT_EQ(walk(), (names{"a.example", "aa.example", "b.example"}));
}

// A new table takes the order of an old one's last walk for the zones it
// shares with it (the same zone objects) and places the others among
// them; its walk is the canonical order whatever it took.  Old: the old
// table's origins; new: the new table's, "+" marking a zone object of its
// own (a zone of the old table otherwise, by origin).
struct TakeOrderCase {
  const char *what;
  std::vector<const char *> old_origins;
  std::vector<const char *> new_origins;
  bool old_walked;
  bool old_changed_after;  // a mount in the old table after its walk
  bool taken;
};

TEST_F(ZtTest, TakeOrderKeepsSharedZonesPlacesTheOthersAndFallsBackToASort) {
  const std::vector<const char *> base = {"b.example.", "example.", "d.example.", "net.",
                                          "a.b.example.", "z.", "c.example."};
  const TakeOrderCase cases[] = {
      {"the same zones", base, base, true, false, true},
      {"new zones first, between and last",
       base,
       {"b.example.", "example.", "d.example.", "net.", "a.b.example.", "z.", "c.example.",
        "+a.", "+bb.example.", "+zz."},
       true, false, true},
      {"zones removed", base, {"b.example.", "net.", "z."}, true, false, true},
      {"a zone made again under a kept origin",
       base,
       {"b.example.", "example.", "+d.example.", "net.", "a.b.example.", "z.", "c.example."},
       true, false, true},
      {"another case of a kept name",
       base,
       {"b.example.", "EXAMPLE.", "+A.b.Example.", "net.", "z.", "c.example."},
       true, false, true},
      {"more new zones than kept ones",
       base,
       {"net.", "+a.", "+b.", "+c.", "+d.", "+e.", "+f.", "+g.", "+h."},
       true, false, false},
      {"the old table was never walked", base, base, false, false, false},
      {"the old table changed after its walk", base, base, true, true, false},
      {"nothing kept, nothing new", base, {}, true, false, true},
  };
  for (const TakeOrderCase &c : cases) {
    SCOPED_TRACE(c.what);
    dns_zt_t *old = nullptr;
    dns_zt_t *fresh = nullptr;
    ASSERT_EQ(dns_zt_create(mctx, 1, &old), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zt_create(mctx, 1, &fresh), KEL_R_SUCCESS);
    std::map<std::string, dns_zone_t *> byorigin;
    for (const char *o : c.old_origins) {
      dns_zone_t *z = zone(o);
      ASSERT_EQ(dns_zt_mount(old, z), KEL_R_SUCCESS);
      byorigin[o] = z;
    }
    Walk w;
    if (c.old_walked) {
      ASSERT_EQ(dns_zt_apply(old, true, record, &w), KEL_R_SUCCESS);
    }
    if (c.old_changed_after) {
      ASSERT_EQ(dns_zt_mount(old, zone("later.")), KEL_R_SUCCESS);
    }
    std::vector<std::string> want;
    dns_zt_reserve(fresh, c.new_origins.size());
    for (const char *o : c.new_origins) {
      bool own = o[0] == '+';
      const char *origin = own ? o + 1 : o;
      dns_zone_t *z = nullptr;
      if (own) {
        z = zone(origin);
      } else {
        std::string folded(origin);
        for (char &ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        ASSERT_TRUE(byorigin.count(folded)) << origin;
        z = byorigin[folded];
      }
      ASSERT_EQ(dns_zt_mount(fresh, z), KEL_R_SUCCESS) << origin;
      want.push_back(totext(dns_zone_getorigin(z)));
    }
    EXPECT_EQ(dns_zt_takeorder(fresh, old), c.taken);
    want = canonical(want);
    Walk got;
    EXPECT_EQ(dns_zt_apply(fresh, true, record, &got), KEL_R_SUCCESS);
    EXPECT_EQ(got.seen, want);
    // The order taken follows the table's changes, as a sorted one does.
    ASSERT_EQ(dns_zt_mount(fresh, zone("m.example.")), KEL_R_SUCCESS);
    Walk after;
    EXPECT_EQ(dns_zt_apply(fresh, true, record, &after), KEL_R_SUCCESS);
    EXPECT_EQ(after.seen.size(), want.size() + 1);
    EXPECT_EQ(after.seen, canonical(after.seen));
    dns_zt_detach(&fresh);
    dns_zt_detach(&old);
  }
}

// Room made beforehand leaves every origin findable as the table fills.
TEST_F(ZtTest, ReserveKeepsFindsRight) {
  mount("before.");
  dns_zt_reserve(zt, 1000);
  dns_zt_reserve(zt, 10);  // never shrinks
  for (int i = 0; i < 300; i++) mount(("z" + std::to_string(i) + ".example.").c_str());
  EXPECT_EQ(find("before.").first, KEL_R_SUCCESS);
  for (int i = 0; i < 300; i++) {
    std::string o = "z" + std::to_string(i) + ".example";
    auto got = find(("www." + o + ".").c_str());
    EXPECT_EQ(got.first, static_cast<kel_result_t>(DNS_R_PARTIALMATCH));
    EXPECT_EQ(got.second, o);
  }
  EXPECT_EQ(dns_zt_count(zt), 301u);
}

// An action may change the table it walks (delzone from a walk).
kel_result_t unmount_self(dns_zone_t *zone, void *arg) {
  return dns_zt_unmount(static_cast<dns_zt_t *>(arg), zone);
}

TEST_F(ZtTest, ApplyMayUnmountTheZonesItVisits) {
  mount("a.");
  mount("b.");
  EXPECT_EQ(dns_zt_apply(zt, true, unmount_self, zt), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_count(zt), 0u);
}

TEST_F(ZtTest, ReadersNeverSeeAHalfRemovedZone) {
  // Readers look up names below zones that a writer keeps mounting and
  // unmounting (and enough others to make the table grow meanwhile).
  // Each answer must be one of the two consistent states; a zone handed
  // out must stay usable after its unmount (ASan checks the memory).
  mount("example.");
  const int nzones = 16;
  std::vector<dns_zone_t *> flip;
  for (int i = 0; i < nzones; i++) {
    std::string o = "z" + std::to_string(i) + ".example.";
    flip.push_back(zone(o.c_str()));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      dns_fixedname_t found;
      unsigned int i = static_cast<unsigned int>(t);
      while (!stop.load()) {
        i++;
        std::string q = "www.z" + std::to_string(i % nzones) + ".example.";
        Name n(q.c_str());
        dns_fixedname_init(&found);
        dns_zone_t *z = nullptr;
        kel_result_t r = dns_zt_find(zt, n.get(), 0, dns_fixedname_name(&found), &z);
        std::string want = q.substr(4, q.size() - 5);
        std::string got = z != nullptr ? totext(dns_zone_getorigin(z)) : "";
        bool ok = r == DNS_R_PARTIALMATCH && (got == want || got == "example") &&
                  got == totext(dns_fixedname_name(&found));
        if (!ok) bad++;
        if (z != nullptr) dns_zone_detach(&z);
        lookups++;
      }
    });
  }
  std::vector<dns_zone_t *> extra;
  for (int round = 0; round < 200; round++) {
    for (dns_zone_t *z : flip) ASSERT_EQ(dns_zt_mount(zt, z), KEL_R_SUCCESS);
    std::string o = "extra" + std::to_string(round) + ".";
    ASSERT_EQ(dns_zt_mount(zt, zone(o.c_str())), KEL_R_SUCCESS);
    for (dns_zone_t *z : flip) ASSERT_EQ(dns_zt_unmount(zt, z), KEL_R_SUCCESS);
  }
  stop.store(true);
  for (auto &t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lookups.load(), 0);
}

TEST_F(ZtTest, LoadNewSkipsNothingOnAnEmptyTableAndReportsFailures) {
  EXPECT_EQ(dns_zt_load(zt, true), KEL_R_SUCCESS);
  EXPECT_EQ(dns_zt_loadnew(zt, false), KEL_R_SUCCESS);
  // A zone without a file cannot load: the failure comes back.
  mount("example.");
  EXPECT_NE(dns_zt_load(zt, false), KEL_R_SUCCESS);
}

std::string slurp(const std::string &file) {
  std::ifstream f(file);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(ZtTest, FreezeWritesDynamicZonesAndThawRereadsThem) {
  namespace fs = std::filesystem;
  char templ[] = "/tmp/zttest-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  fs::path dir = templ;
  auto text = [](int serial) {
    return "$TTL 300\n@ SOA ns hostmaster " + std::to_string(serial) +
           " 3600 900 604800 300\n NS ns\nns A 192.0.2.1\n";
  };
  std::string dynfile = (dir / "dyn.db").string(), statfile = (dir / "static.db").string();
  std::ofstream(dynfile) << text(1);
  // A comment only its author's file has: a static zone's file is never
  // rewritten.
  std::ofstream(statfile) << "; keep me\n" << text(7);
  dns_zone_t *dyn = zone("dyn.example.");
  dns_zone_t *stat = zone("static.example.");
  dns_acl_t *any = nullptr;
  ASSERT_EQ(dns_acl_any(mctx, &any), KEL_R_SUCCESS);
  for (dns_zone_t *z : {dyn, stat}) dns_zone_settype(z, dns_zone_master);
  dns_zone_setupdateacl(dyn, any);
  dns_acl_detach(&any);
  ASSERT_EQ(dns_zone_setfile(dyn, dynfile.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setfile(stat, statfile.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zt_mount(zt, dyn), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zt_mount(zt, stat), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zt_load(zt, true), KEL_R_SUCCESS);
  // The dynamic zone's file is replaced while it runs (as updates would
  // leave it out of date): freezing writes the zone's own data back.
  std::ofstream(dynfile) << "; stale\n";
  ASSERT_EQ(dns_zt_freezezones(zt, true), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_zone_getupdatedisabled(dyn));
  EXPECT_NE(slurp(dynfile).find("hostmaster"), std::string::npos);
  EXPECT_EQ(slurp(statfile).rfind("; keep me", 0), 0u);
  // Edited while frozen: thawing reads the new serial.
  std::ofstream(dynfile) << text(2);
  ASSERT_EQ(dns_zt_freezezones(zt, false), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_zone_getupdatedisabled(dyn));
  EXPECT_EQ(dns_zone_getserial(dyn), 2u);
  // A file broken while frozen keeps the zone frozen.
  ASSERT_EQ(dns_zt_freezezones(zt, true), KEL_R_SUCCESS);
  std::ofstream(dynfile) << "garbage (\n";
  EXPECT_NE(dns_zt_freezezones(zt, false), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_zone_getupdatedisabled(dyn));
  fs::remove_all(dir);
}

}  // namespace
