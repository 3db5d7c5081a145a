// Views and view lists: lookup by name and class, zone lookup across
// views, background loads (one callback, later, from a library task),
// the new-zone file name and context, delegation-only decisions, cache
// sharing and flushes, and the reference kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/taskmgr.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/fwdtable.h>
#include <dns/keytable.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

namespace {

// Owns the storage behind a parsed name, so the pointer from get() is good just as long as the
// Name lives. A temporary such as Name("example.").get() therefore lasts to the end of the
// statement that uses it, and must not be kept longer.
struct Name {
  dns_fixedname_t fn;
  explicit Name(const char *text) {
    dns_fixedname_init(&fn);
    EXPECT_EQ(dns_name_fromstring(&fn.name, text, 0, nullptr), KEL_R_SUCCESS) << text;
  }
  const dns_name_t *get() const { return &fn.name; }
};

// The fixture's list owns the views: add() hands the creator's reference to it and returns a
// borrowed pointer, which a test must not detach while the view is listed. Views a test creates
// itself, or moves to another list, are not released here.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  }
  void TearDown() override {
    // The head is read anew on every pass because unlinking changes it. Unlinking gives the list's
    // reference back to the caller, and the detach then drops it.
    while (list.head != nullptr) {
      dns_view_t *v = list.head;
      dns_viewlist_unlink(&list, v);
      dns_view_detach(&v);
    }
    // The order matters: views go first, then the task manager, then the memory context that both
    // were created from. The manager is null in tests that did not call starttasks().
    if (taskmgr != nullptr) kel__taskmgr_destroy(&taskmgr);
    kel_mem_detach(&mctx);
  }
  dns_view_t *add(const char *name, dns_rdataclass_t rdclass) {
    dns_view_t *v = nullptr;
    // EXPECT is used because ASSERT returns from the function without a value, which does not
    // compile in a function that returns a pointer.
    EXPECT_EQ(dns_view_create(mctx, rdclass, name, &v), KEL_R_SUCCESS);
    dns_viewlist_append(&list, v);
    return v;
  }
  // Makes a zone with the view's class and leaves it to the view: the local reference is dropped
  // at the end, so the one taken by the view keeps the zone alive. The zone gets no file, so a
  // load of it fails. A failed ASSERT leaves just this helper, not the calling test.
  void addzone(dns_view_t *v, const char *origin) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zone_create(&z, mctx), KEL_R_SUCCESS);
    Name n(origin);
    ASSERT_EQ(dns_zone_setorigin(z, n.get()), KEL_R_SUCCESS);
    dns_zone_setclass(z, v->rdclass);
    EXPECT_EQ(dns_view_addzone(v, z), KEL_R_SUCCESS);
    dns_zone_detach(&z);
  }
  void starttasks() { ASSERT_EQ(kel__taskmgr_create(mctx, 2, 0, &taskmgr), KEL_R_SUCCESS); }

  kel_mem_t *mctx = nullptr;
  kel_taskmgr_t *taskmgr = nullptr;
  dns_viewlist_t list;
};

TEST_F(ViewTest, ViewListFindsByExactNameAndClass) {
  dns_view_t *in1 = add("internal", 1);
  dns_view_t *ch = add("internal", 3);
  dns_view_t *ext = add("external", 1);
  struct Case {
    const char *name;
    dns_rdataclass_t rdclass;
    // The same name may be listed once per class, so both must match. "Internal" checks that case
    // counts, and "intern" that a prefix is not enough.
    dns_view_t *want;
  } cases[] = {
      {"internal", 1, in1}, {"internal", 3, ch},  {"external", 1, ext},
      {"external", 3, nullptr}, {"Internal", 1, nullptr}, {"intern", 1, nullptr},
  };
  for (const Case &c : cases) {
    // Starts as null on every pass, so the check after a failed lookup shows that nothing was
    // handed out.
    dns_view_t *v = nullptr;
    kel_result_t r = dns_viewlist_find(&list, c.name, c.rdclass, &v);
    if (c.want == nullptr) {
      EXPECT_EQ(r, KEL_R_NOTFOUND) << c.name;
      EXPECT_EQ(v, nullptr);
    } else {
      EXPECT_EQ(r, KEL_R_SUCCESS) << c.name;
      EXPECT_EQ(v, c.want) << c.name;
      // A successful find gives the caller a reference of its own. Without this detach the view
      // would outlive TearDown.
      dns_view_detach(&v);
    }
  }
}

TEST_F(ViewTest, ViewListSwapAndUnlinkKeepOrder) {
  dns_view_t *a = add("a", 1);
  dns_view_t *b = add("b", 1);
  dns_view_t *c = add("c", 1);
  // After this b's reference belongs to the test, which is why b can be appended to another list
  // without a new attach.
  dns_viewlist_unlink(&list, b);
  EXPECT_EQ(list.head, a);
  EXPECT_EQ(a->link_next, c);
  EXPECT_EQ(list.tail, c);
  dns_viewlist_t other;
  dns_viewlist_append(&other, b);
  // Exchanges the contents of the two lists: list now holds b alone, and other holds a and c.
  dns_viewlist_swap(&list, &other);
  EXPECT_EQ(list.head, b);
  EXPECT_EQ(list.tail, b);
  EXPECT_EQ(other.head, a);
  // Hand the swapped-out views back so TearDown releases everything.
  dns_viewlist_swap(&list, &other);
  // The second swap has put a and c back on list and left b on other. Moving b over makes the
  // order a, c, b, with each reference on the list that TearDown empties.
  dns_viewlist_unlink(&other, b);
  dns_viewlist_append(&list, b);
}

TEST_F(ViewTest, FindZoneAcrossViews) {
  dns_view_t *in1 = add("one", 1);
  dns_view_t *in2 = add("two", 1);
  dns_view_t *ch = add("chaos", 3);
  addzone(in1, "example.");
  addzone(in2, "example.net.");
  // example.net. now exists in view "two" (class 1) and in "chaos" (class 3). A search limited to
  // class 1 finds one zone, while a search of all classes finds two and reports KEL_R_EXISTS.
  addzone(ch, "example.net.");
  addzone(ch, "version.wren.");
  struct Case {
    const char *name;
    bool allclasses;
    dns_rdataclass_t rdclass;
    kel_result_t result;
  } cases[] = {
      {"example.", false, 1, KEL_R_SUCCESS},
      {"example.", true, 0, KEL_R_SUCCESS},
      // Only an exact origin counts; an enclosing zone does not.
      {"www.example.", true, 0, KEL_R_NOTFOUND},
      {"version.wren.", false, 1, KEL_R_NOTFOUND},
      {"version.wren.", false, 3, KEL_R_SUCCESS},
      {"example.net.", false, 1, KEL_R_SUCCESS},
      // In two views of all classes: ambiguous.
      {"example.net.", true, 0, KEL_R_EXISTS},
  };
  for (const Case &c : cases) {
    Name n(c.name);
    dns_zone_t *z = nullptr;
    // With allclasses set, the table passes 0 as the class, since the search is then not limited
    // to one.
    kel_result_t r = dns_viewlist_findzone(&list, n.get(), c.allclasses, c.rdclass, &z);
    EXPECT_EQ(r, c.result) << c.name << " " << c.allclasses << " " << c.rdclass;
    if (r == KEL_R_SUCCESS) {
      EXPECT_TRUE(dns_name_equal(dns_zone_getorigin(z), n.get()));
      dns_zone_detach(&z);
    } else {
      // Holds for the ambiguous case as well as for no match: no zone is handed out, so there is
      // no reference to drop.
      EXPECT_EQ(z, nullptr);
    }
  }
  // The view's own findzone is exact too.
  dns_zone_t *z = nullptr;
  // View "one" holds example., which encloses this name, so a lookup that accepted the closest
  // enclosing zone would succeed here.
  Name www("www.example.");
  EXPECT_EQ(dns_view_findzone(in1, www.get(), &z), KEL_R_NOTFOUND);
  EXPECT_EQ(z, nullptr);
}

// What a load callback reports back to the waiting test. The task thread writes it and the test
// reads it, both under m. It lives on the test's stack, so the test has to wait for the callback
// before it returns.
struct Loaded {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int inline_calls = 0;
  std::thread::id thread;
};

// Set on the test's thread while it is inside dns_view_asyncload.
thread_local bool in_call = false;

// Runs as the load callback. in_call is thread-local, so a task thread sees its own false copy
// even while the test is still inside dns_view_asyncload; the inline count rises just when the
// callback runs on the calling thread.
kel_result_t loaded(void *arg) {
  auto *l = static_cast<Loaded *>(arg);
  std::lock_guard<std::mutex> g(l->m);
  l->calls++;
  if (in_call) l->inline_calls++;
  l->thread = std::this_thread::get_id();
  // Notifying while the lock is held keeps the waiting test from waking, returning and destroying
  // cv while it is still in use here.
  l->cv.notify_all();
  return KEL_R_SUCCESS;
}

class ViewLoadTest : public ViewTest, public ::testing::WithParamInterface<int> {};

TEST_P(ViewLoadTest, AsyncLoadCallsBackOnceLaterFromALibraryTask) {
  // A view with GetParam() zones (none, or several whose loads fail
  // because they have no file): the callback still comes exactly once,
  // from a task thread, never from inside the call.
  starttasks();
  dns_view_t *v = add("v", 1);
  dns_cache_t *cache = nullptr;
  // The cache is what ties this view to the task manager, as the test creates no resolver. A view
  // with neither cannot start a load, as AsyncLoadWithoutTasksFailsWithoutCallback shows.
  ASSERT_EQ(dns_cache_create3(mctx, mctx, taskmgr, nullptr, 1, "v", "rbt", 0, nullptr, &cache),
            KEL_R_SUCCESS);
  dns_view_setcache2(v, cache, false);
  dns_cache_detach(&cache);
  // With a parameter of 0 the loop does nothing, and the callback has to come although no zone
  // load finishes to trigger it.
  for (int i = 0; i < GetParam(); i++) {
    addzone(v, ("z" + std::to_string(i) + ".example.").c_str());
  }
  Loaded l;
  in_call = true;
  ASSERT_EQ(dns_view_asyncload(v, loaded, &l), KEL_R_SUCCESS);
  in_call = false;
  {
    std::unique_lock<std::mutex> g(l.m);
    // The predicate is tested before sleeping, so a callback that came before the wait is not
    // missed. The time limit turns a lost callback into a failed test instead of a hang.
    ASSERT_TRUE(l.cv.wait_for(g, std::chrono::seconds(10), [&] { return l.calls > 0; }));
  }
  // Give a second, wrong callback the time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The lock was given up before the sleep, so a second callback could get in and be counted. It
  // is taken again for reading the results.
  std::lock_guard<std::mutex> g(l.m);
  EXPECT_EQ(l.calls, 1);
  EXPECT_EQ(l.inline_calls, 0);
  EXPECT_NE(l.thread, std::this_thread::get_id());
}

// No zones, a single zone that is both first and last to finish, and several that have to be
// counted down to one callback.
INSTANTIATE_TEST_SUITE_P(Zones, ViewLoadTest, ::testing::Values(0, 1, 5));

TEST_F(ViewTest, AsyncLoadOfManagedZonesCallsBackOnceAfterAll) {
  // Zones with tasks of the zone manager load on those tasks, in
  // parallel; the callback still comes once, after the last of them.
  starttasks();
  dns_zonemgr_t *zm = nullptr;
  ASSERT_EQ(dns_zonemgr_create(mctx, taskmgr, nullptr, nullptr, &zm), KEL_R_SUCCESS);
  dns_view_t *v = add("v", 1);
  // Here the resolver call, not a cache, gives the view its task manager.
  ASSERT_EQ(dns_view_createresolver(v, taskmgr, 31, 4, nullptr, nullptr, 0, nullptr, nullptr,
                                    nullptr),
            KEL_R_SUCCESS);
  for (int i = 0; i < 20; i++) {
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zonemgr_createzone(zm, &z), KEL_R_SUCCESS);
    Name n(("m" + std::to_string(i) + ".example.").c_str());
    ASSERT_EQ(dns_zone_setorigin(z, n.get()), KEL_R_SUCCESS);
    // The zone is put under the manager before the load starts, so that it has a task of the
    // manager to load on.
    ASSERT_EQ(dns_zonemgr_managezone(zm, z), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_addzone(v, z), KEL_R_SUCCESS);
    dns_zone_detach(&z);
  }
  Loaded l;
  in_call = true;
  ASSERT_EQ(dns_view_asyncload(v, loaded, &l), KEL_R_SUCCESS);
  in_call = false;
  {
    std::unique_lock<std::mutex> g(l.m);
    ASSERT_TRUE(l.cv.wait_for(g, std::chrono::seconds(10), [&] { return l.calls > 0; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> g(l.m);
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(l.inline_calls, 0);
  }
  // The zone manager is shut down and released inside the test, because TearDown destroys the task
  // manager it was created with.
  dns_zonemgr_shutdown(zm);
  dns_zonemgr_detach(&zm);
}

TEST_F(ViewTest, AsyncLoadWithoutTasksFailsWithoutCallback) {
  dns_view_t *v = add("v", 1);
  Loaded l;
  EXPECT_EQ(dns_view_asyncload(v, loaded, &l), KEL_R_NOTFOUND);
  // Read without the lock: this test starts no task manager, so no other thread can touch l.
  EXPECT_EQ(l.calls, 0);
}

TEST_F(ViewTest, AsyncLoadKeepsTheViewUntilTheCallback) {
  // The caller may drop its view while the load runs.
  starttasks();
  dns_view_t *v = nullptr;
  // Created directly and not through add(), so the test holds the reference itself and can drop it
  // during the load.
  ASSERT_EQ(dns_view_create(mctx, 1, "gone", &v), KEL_R_SUCCESS);
  ASSERT_EQ(dns_view_createresolver(v, taskmgr, 31, 4, nullptr, nullptr, 0, nullptr, nullptr,
                                    nullptr),
            KEL_R_SUCCESS);
  addzone(v, "example.");
  Loaded l;
  ASSERT_EQ(dns_view_asyncload(v, loaded, &l), KEL_R_SUCCESS);
  // From here on the load has to keep the view alive by its own reference.
  dns_view_detach(&v);
  // Declared after l, so the lock is released before l is destroyed at the end of the test.
  std::unique_lock<std::mutex> g(l.m);
  ASSERT_TRUE(l.cv.wait_for(g, std::chrono::seconds(10), [&] { return l.calls > 0; }));
  EXPECT_EQ(l.calls, 1);
}

TEST_F(ViewTest, CreateResolverRecordsItsArguments) {
  starttasks();
  dns_view_t *v = add("v", 1);
  // The record can be read before any resolver is created; created tells whether the other fields
  // have been filled in.
  EXPECT_FALSE(dns_view_resolverargs(v)->created);
  ASSERT_EQ(dns_view_createresolver(v, taskmgr, 31, 16, nullptr, nullptr, 0x7, nullptr, nullptr,
                                    nullptr),
            KEL_R_SUCCESS);
  const dns_view_resolverargs_t *a = dns_view_resolverargs(v);
  EXPECT_TRUE(a->created);
  EXPECT_EQ(a->taskmgr, taskmgr);
  EXPECT_EQ(a->ntasks, 31u);
  EXPECT_EQ(a->ndisp, 16u);
  EXPECT_EQ(a->options, 0x7u);
  // The call succeeds but leaves this pointer null: it keeps the arguments and builds no resolver
  // object.
  EXPECT_EQ(v->resolver, nullptr);
}

int destroyed = 0;
// Frees a context made with new int, so it must not be registered for one of another type. The
// count lets the test tell a missed call from a repeated one.
void destroyctx(void **ctxp) {
  destroyed++;
  delete static_cast<int *>(*ctxp);
  *ctxp = nullptr;
}

TEST_F(ViewTest, NewZoneFileNameAndContext) {
  struct Case {
    const char *view;
    // Characters that do not suit a file name become a percent sign and their hex code: "/" gives
    // %2F and a space %20. A dot is escaped at the start but kept inside, so ".." gives "%2E."
    // before the suffix. The percent sign is escaped too, which keeps a plain "%" apart from an
    // escape.
    const char *file;
  } cases[] = {
      {"_default", "_default.newzones"},
      {"internal.net", "internal.net.newzones"},
      {"a/b", "a%2Fb.newzones"},
      {"..", "%2E..newzones"},
      {"50%", "50%25.newzones"},
      {"sp ace", "sp%20ace.newzones"},
  };
  for (const Case &c : cases) {
    dns_view_t *v = add(c.view, 1);
    EXPECT_EQ(dns_view_getnewzonefile(v), nullptr);
    dns_view_setnewzones(v, true, nullptr, nullptr);
    ASSERT_NE(dns_view_getnewzonefile(v), nullptr);
    EXPECT_STREQ(dns_view_getnewzonefile(v), c.file);
    // Turning new zones off clears the file name again.
    dns_view_setnewzones(v, false, nullptr, nullptr);
    EXPECT_EQ(dns_view_getnewzonefile(v), nullptr);
  }
  // A replaced context and the last one (when the view goes) are each
  // destroyed once.
  destroyed = 0;
  dns_view_t *v = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "ctx", &v), KEL_R_SUCCESS);
  // This view is on no list, so the detach below drops its last strong reference and with it the
  // second context.
  dns_view_setnewzones(v, true, new int(1), destroyctx);
  dns_view_setnewzones(v, true, new int(2), destroyctx);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(*static_cast<int *>(dns_view_getnewzonectx(v)), 2);
  dns_view_detach(&v);
  EXPECT_EQ(destroyed, 2);
}

TEST_F(ViewTest, DelegationOnlyDecisions) {
  dns_view_t *v = add("v", 1);
  Name com("com."), net("net."), excom("example.com."), org("org.");
  ASSERT_EQ(dns_view_adddelegationonly(v, excom.get()), KEL_R_SUCCESS);
  EXPECT_FALSE(dns_view_isdelegationonly(v, com.get()));
  EXPECT_TRUE(dns_view_isdelegationonly(v, excom.get()));
  // Makes top-level names delegation-only without listing them, so com. and org. change their
  // answer. net. is exempt through the exclusion, and the root itself and deeper names are not
  // covered by this switch.
  dns_view_setrootdelonly(v, true);
  ASSERT_EQ(dns_view_excludedelegationonly(v, net.get()), KEL_R_SUCCESS);
  EXPECT_TRUE(dns_view_getrootdelonly(v));
  EXPECT_TRUE(dns_view_isdelegationonly(v, com.get()));
  EXPECT_TRUE(dns_view_isdelegationonly(v, org.get()));
  EXPECT_FALSE(dns_view_isdelegationonly(v, net.get()));
  EXPECT_FALSE(dns_view_isdelegationonly(v, dns_rootname));
  Name deep("www.example.com.");
  EXPECT_FALSE(dns_view_isdelegationonly(v, deep.get()));
}

TEST_F(ViewTest, SharedCacheFlushAndFixup) {
  dns_view_t *a = add("a", 1);
  dns_view_t *b = add("b", 1);
  dns_cache_t *cache = nullptr;
  ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, 1, "shared", "rbt", 0, nullptr,
                              &cache),
            KEL_R_SUCCESS);
  // The last argument is what dns_view_iscacheshared reports later. It belongs to the view, not to
  // the cache: a and b use the same cache but give different answers.
  dns_view_setcache2(a, cache, false);
  dns_view_setcache2(b, cache, true);
  EXPECT_FALSE(dns_view_iscacheshared(a));
  EXPECT_TRUE(dns_view_iscacheshared(b));
  EXPECT_STREQ(dns_cache_getname(b->cache), "shared");
  EXPECT_EQ(a->cachedb, b->cachedb);
  // Kept for comparison and not referenced. View b still uses this database after the flush, so
  // the new one cannot turn up at the same address.
  dns_db_t *before = a->cachedb;
  ASSERT_EQ(dns_view_flushcache(a), KEL_R_SUCCESS);
  EXPECT_NE(a->cachedb, before);
  EXPECT_EQ(b->cachedb, before);  // b still has the old one ...
  // With true the view just takes up the cache's current database. A second real flush would make
  // yet another one, and b would differ from a again.
  ASSERT_EQ(dns_view_flushcache2(b, true), KEL_R_SUCCESS);
  EXPECT_EQ(b->cachedb, a->cachedb);  // ... until it takes up the new one
  dns_cache_detach(&cache);
}

TEST_F(ViewTest, WeakReferenceOutlivesTheView) {
  dns_view_t *v = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "weak", &v), KEL_R_SUCCESS);
  addzone(v, "example.");
  dns_view_t *w = nullptr;
  // A weak reference keeps the view object and its name readable, but not its zones. It has to be
  // given back with dns_view_weakdetach, not with dns_view_detach.
  dns_view_weakattach(v, &w);
  dns_view_detach(&v);
  // Zones are gone with the last strong reference; the object stays.
  EXPECT_EQ(w->zonetable, nullptr);
  EXPECT_STREQ(w->name, "weak");
  dns_view_weakdetach(&w);
}

TEST_F(ViewTest, ReferencesTakenWhileOnAListKeepTheViewAfterItLeaves) {
  // References taken and given back on other threads than their own, some
  // before the view went on the list: none is lost when the view leaves
  // it, and the last one, wherever it is dropped, lets the zones go.
  struct Case {
    int before;  // taken before the view is listed
    int during;  // taken while it is listed
    int dropped_listed;  // of all of them, dropped before it leaves
  };
  // Covers both ends: in {2, 6, 8} all eight references are dropped while listed, so the list's
  // own is the last. In {0, 8, 3} five are left after the view leaves, and the fifth detach lets
  // the zones go.
  for (Case c : {Case{0, 1, 0}, Case{0, 8, 3}, Case{2, 6, 8}, Case{3, 0, 3}, Case{4, 4, 7}}) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.during << " " << c.dropped_listed);
    dns_view_t *v = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "served", &v), KEL_R_SUCCESS);
    addzone(v, "example.");
    dns_view_t *weak = nullptr;
    dns_view_weakattach(v, &weak);
    // Sized in advance, so the slots whose addresses are passed to attach and detach do not move.
    std::vector<dns_view_t *> refs(static_cast<std::size_t>(c.before + c.during), nullptr);
    // Joins at once, so the steps run one after another. What is tested is that the count holds
    // across threads, not that it stands up to concurrent use.
    auto on_thread = [](auto f) { std::thread(f).join(); };
    for (int i = 0; i < c.before; i++) on_thread([&] { dns_view_attach(v, &refs[i]); });
    dns_viewlist_t served;
    dns_viewlist_append(&served, v);  // the list takes the creator's reference
    for (int i = c.before; i < c.before + c.during; i++)
      on_thread([&] { dns_view_attach(v, &refs[i]); });
    // Drops from the front, so references taken before the view was listed go first: {4, 4, 7}
    // gives back those four and three of the later ones.
    for (int i = 0; i < c.dropped_listed; i++) on_thread([&] { dns_view_detach(&refs[i]); });
    dns_viewlist_unlink(&served, v);
    dns_view_detach(&v);  // the list's
    // The zone table is checked before each detach, so it must still be there with one reference
    // left and be gone after the loop.
    for (std::size_t i = static_cast<std::size_t>(c.dropped_listed); i < refs.size(); i++) {
      EXPECT_NE(weak->zonetable, nullptr) << "gone with " << refs.size() - i << " references left";
      on_thread([&] { dns_view_detach(&refs[i]); });
    }
    EXPECT_EQ(weak->zonetable, nullptr);
    dns_view_weakdetach(&weak);
  }
}

TEST_F(ViewTest, ViewLeavingItsListUnderLoadGoesWithTheLastReference) {
  // Workers take and drop references as requests do while the view is
  // taken out of service; it must stay as long as one is held and go with
  // the last.
  dns_view_t *v = nullptr;
  ASSERT_EQ(dns_view_create(mctx, 1, "replaced", &v), KEL_R_SUCCESS);
  addzone(v, "example.");
  dns_view_t *weak = nullptr;
  dns_view_weakattach(v, &weak);
  dns_viewlist_t served;
  dns_viewlist_append(&served, v);
  constexpr int kWorkers = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, dead_seen{0};
  std::vector<std::thread> workers;
  // Each worker holds one reference throughout (as a request holds the
  // view it found) and takes and drops more on top of it.
  std::vector<dns_view_t *> held(kWorkers, nullptr);
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&, w] {
      dns_view_attach(v, &held[static_cast<std::size_t>(w)]);
      // Counted after the attach. The test waits for all the workers here, so none of them can
      // still be attaching through v once the list's reference is dropped.
      started++;
      long n = 0;
      // Runs until told to stop, to overlap with the unlink and detach below, and for at least
      // 1000 rounds even if stop is set early.
      while (!stop.load() || n < 1000) {
        dns_view_t *r = nullptr;
        // Attaches through the worker's own held reference, which guarantees that the view is
        // alive at this point.
        dns_view_attach(held[static_cast<std::size_t>(w)], &r);
        if (r->zonetable == nullptr) dead_seen++;
        dns_view_detach(&r);
        n++;
      }
    });
  }
  while (started.load() < kWorkers) std::this_thread::yield();
  dns_viewlist_unlink(&served, v);
  // The list's reference is dropped through a copy, so v, which the workers capture by reference,
  // is not changed under them.
  dns_view_t *listref = v;
  dns_view_detach(&listref);
  stop = true;
  for (auto &t : workers) t.join();
  EXPECT_EQ(dead_seen.load(), 0);
  for (int w = 0; w < kWorkers; w++) {
    EXPECT_NE(weak->zonetable, nullptr);
    // The references go in the order 1, 2, 3, 4, 5, 0, each on a new thread rather than the one
    // that took it. The last of them must let the zones go.
    std::thread([&] { dns_view_detach(&held[static_cast<std::size_t>((w + 1) % kWorkers)]); })
        .join();
  }
  EXPECT_EQ(weak->zonetable, nullptr);
  dns_view_weakdetach(&weak);
}

TEST_F(ViewTest, SecurityRootsStartEmptyAndAreReplacedByInit) {
  dns_view_t *v = add("v", 1);
  dns_keytable_t *kt = nullptr;
  // Before dns_view_initsecroots the view has no table at all, which is a different answer from an
  // empty one.
  EXPECT_EQ(dns_view_getsecroots(v, &kt), KEL_R_NOTFOUND);
  ASSERT_EQ(dns_view_initsecroots(v, mctx), KEL_R_SUCCESS);
  ASSERT_EQ(dns_view_getsecroots(v, &kt), KEL_R_SUCCESS);
  EXPECT_EQ(dns_keytable_count(kt), 0u);
  ASSERT_EQ(dns_keytable_addname(kt, Name("example.").get(), false), KEL_R_SUCCESS);
  // Names compare without regard to case, so this is the entry just added, and the differing last
  // argument does not make it a new one.
  EXPECT_EQ(dns_keytable_addname(kt, Name("EXAMPLE.").get(), true), KEL_R_EXISTS);
  EXPECT_TRUE(dns_keytable_issecuredomain(kt, Name("a.b.example.").get(), nullptr));
  EXPECT_FALSE(dns_keytable_issecuredomain(kt, Name("example.org.").get(), nullptr));
  // A second init starts again from an empty table; the old one lives on
  // while referenced.
  ASSERT_EQ(dns_view_initsecroots(v, mctx), KEL_R_SUCCESS);
  dns_keytable_t *kt2 = nullptr;
  ASSERT_EQ(dns_view_getsecroots(v, &kt2), KEL_R_SUCCESS);
  // The comparison means something because kt is still held: the old table cannot have been freed
  // and its address used again.
  EXPECT_NE(kt2, kt);
  EXPECT_EQ(dns_keytable_count(kt2), 0u);
  EXPECT_EQ(dns_keytable_count(kt), 1u);
  dns_keytable_detach(&kt2);
  dns_keytable_detach(&kt);
}

TEST_F(ViewTest, ForwardingTableFindsTheDeepestEntry) {
  dns_view_t *v = add("v", 1);
  ASSERT_NE(v->fwdtable, nullptr);
  // Its content does not matter: the checks look at how many addresses an entry has, not at what
  // they are.
  kel_sockaddr_t a{};
  ASSERT_EQ(dns_fwdtable_add(v->fwdtable, Name("10.in-addr.arpa.").get(), &a, 1, dns_fwdpolicy_only),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_fwdtable_add(v->fwdtable, Name("1.10.in-addr.arpa.").get(), nullptr, 0,
                             dns_fwdpolicy_none),
            KEL_R_SUCCESS);
  // The refused add must leave the first entry as it was. The table below checks this by still
  // expecting policy only and one address for 10.in-addr.arpa.
  EXPECT_EQ(dns_fwdtable_add(v->fwdtable, Name("10.IN-ADDR.ARPA.").get(), nullptr, 0,
                             dns_fwdpolicy_first),
            KEL_R_EXISTS);
  // 9.8.10.IN-ADDR.ARPA. falls back to the entry for 10, while 2.1.10 stops at the deeper 1.10,
  // whose policy none and empty address list hide the one above. in-addr.arpa. lies above both
  // entries and so finds nothing.
  struct {
    const char *qname;
    kel_result_t result;
    dns_fwdpolicy_t policy;
    std::size_t naddrs;
  } cases[] = {
      {"10.in-addr.arpa.", KEL_R_SUCCESS, dns_fwdpolicy_only, 1},
      {"9.8.10.IN-ADDR.ARPA.", KEL_R_SUCCESS, dns_fwdpolicy_only, 1},
      {"2.1.10.in-addr.arpa.", KEL_R_SUCCESS, dns_fwdpolicy_none, 0},
      {"in-addr.arpa.", KEL_R_NOTFOUND, dns_fwdpolicy_none, 0},
      {"example.", KEL_R_NOTFOUND, dns_fwdpolicy_none, 0},
  };
  for (const auto &c : cases) {
    dns_forwarders_t *f = nullptr;
    EXPECT_EQ(dns_fwdtable_find(v->fwdtable, Name(c.qname).get(), nullptr, &f), c.result) << c.qname;
    // For names that are not found, the policy and address count in the table are just fillers.
    if (c.result != KEL_R_SUCCESS) continue;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->fwdpolicy, c.policy) << c.qname;
    EXPECT_EQ(f->addrs.size(), c.naddrs) << c.qname;
  }
  // The root covers everything.
  ASSERT_EQ(dns_fwdtable_add(v->fwdtable, dns_rootname, &a, 1, dns_fwdpolicy_first),
            KEL_R_SUCCESS);
  dns_forwarders_t *f = nullptr;
  // The same name found nothing in the loop above, so the success comes from the root entry.
  EXPECT_EQ(dns_fwdtable_find(v->fwdtable, Name("example.").get(), nullptr, &f), KEL_R_SUCCESS);
}

}  // namespace
