// The address database: finds answered from the cache (glue only when
// asked for), from the root hints, in the families asked; aliases; a
// find that can learn nothing more sends no event; finds that look a
// name up (a resolver over a server of the test's own): one event each,
// "more addresses" when the lookup taught some, "no more" when not,
// "canceled" after a cancel; the server table's size bound and dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/task.h>
#include <kel/taskmgr.h>

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/result.h>
#include <dns/view.h>

#include <atomic>
#include <thread>

#include <dns/dispatch.h>

#include "../../../lib/keldns/adb/adb_p.h"
#include "db_testutil.h"
#include "dispatch_testutil.h"

namespace {

using dbtest::Name;
using dbtest::Records;

// A view with an empty cache and one root server in its hints.
void make_view(kel_mem_t *mctx, const std::string &root, dns_view_t **viewp) {
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "v", viewp), KEL_R_SUCCESS);
  dns_cache_t *cache = nullptr;
  ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, dns_rdataclass_in, "v", "rbt", 0,
                              nullptr, &cache),
            KEL_R_SUCCESS);
  // The view keeps its own hold on the cache, so the local reference is dropped at once. Later
  // code reaches the cache through view->cache.
  dns_view_setcache(*viewp, cache);
  dns_cache_detach(&cache);
  // The hints carry both the root's NS record and that server's address. The address is what a
  // find for "ns.root." returns, and where a resolver on this view starts.
  dns_db_t *hints = dbtest::makezone(mctx, ".", "$TTL 3600000\n. NS ns.root.\nns.root. A " + root + "\n");
  dns_view_sethints(*viewp, hints);
  dns_db_detach(&hints);
}

// Fixture for finds without a resolver: answers can come from the view's cache or its hints and
// from nowhere else. The address database is made beside the view here, while AdbLookupTest gets
// one through dns_view_createresolver.
class AdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    make_view(mctx, "192.0.2.53", &view);
    ASSERT_EQ(dns_adb_create(mctx, view, nullptr, nullptr, &adb), KEL_R_SUCCESS);
  }
  void TearDown() override {
    // Reverse order of creation. The memory context goes last because the view and the address
    // database were allocated from it.
    dns_adb_detach(&adb);
    dns_view_detach(&view);
    kel_mem_detach(&mctx);
  }
  // Puts one rrset straight into the view's cache database with a TTL of 300. The trust level
  // decides whether a find sees it as an answer or as glue.
  void cache(const char *owner, const char *type, std::vector<std::string> texts,
             dns_trust_t trust) {
    dns_db_t *db = nullptr;
    dns_cache_attachdb(view->cache, &db);
    Records r(mctx, type, std::move(texts), 300);
    r.rds.trust = trust;
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    // The true argument creates the node when it is missing, so a second call for the same owner,
    // such as A and then AAAA for "ns.example.", adds to one node.
    ASSERT_EQ(dns_db_findnode(db, n, true, &node), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_addrdataset(db, node, nullptr, 0, &r.rds, 0, nullptr), KEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
  }
  // A copy of what the tests check, taken so that the find itself can be destroyed before find()
  // returns.
  struct Found {
    kel_result_t result;
    std::vector<std::string> addresses;
    unsigned int options = 0;
    unsigned int pending = 0;
    std::string target;
  };
  Found find(const char *name, unsigned int options, in_port_t port = 53,
             kel_task_t *task = nullptr) {
    Name n(name);
    dns_fixedname_t fixed;
    dns_name_t *target = dns_fixedname_initname(&fixed);
    dns_adbfind_t *f = nullptr;
    Found out;
    // The handler is passed only along with a task. It fails the test if it runs, so each find
    // made here also checks that no event arrives.
    out.result = dns_adb_createfind(adb, task, task != nullptr ? never_called : nullptr,
                                    nullptr, n, dns_rootname, 0, options, 0, target, port, &f);
    // Without a find the copy stays empty, the target included. The alias check therefore also
    // needs an alias result to come with a find.
    if (f == nullptr) return out;
    for (const dns_adbaddrinfo_t &a : f->list) {
      char buf[KEL_SOCKADDR_FORMATSIZE];
      kel_sockaddr_format(&a.sockaddr, buf, sizeof(buf));
      out.addresses.emplace_back(buf);
    }
    out.options = f->options;
    out.pending = f->query_pending;
    if (out.result == DNS_R_ALIAS) out.target = dbtest::totext(target);
    // Last, because the list walked above belongs to the find.
    dns_adb_destroyfind(&f);
    return out;
  }
  // Static so that it fits a plain function pointer. The receiver of an event has to free it, even
  // in this failure case.
  static void never_called(kel_task_t *, kel_event_t *event) {
    ADD_FAILURE() << "an event came";
    kel_event_free(&event);
  }
  kel_mem_t *mctx = nullptr;
  dns_view_t *view = nullptr;
  dns_adb_t *adb = nullptr;
};

constexpr unsigned int kBoth = DNS_ADBFIND_INET | DNS_ADBFIND_INET6;

TEST_F(AdbTest, FindsAnswerFromWhatTheViewHolds) {
  cache("ns.example.", "A", {"192.0.2.1"}, dns_trust_answer);
  cache("ns.example.", "AAAA", {"2001:db8::1"}, dns_trust_answer);
  cache("glue.example.", "A", {"192.0.2.2"}, dns_trust_glue);
  cache("alias.example.", "CNAME", {"ns.example."}, dns_trust_answer);
  struct Case {
    const char *name;
    unsigned int options;
    in_port_t port;
    kel_result_t result;
    std::vector<std::string> addresses;
  } cases[] = {
      {"ns.example.", kBoth, 53, KEL_R_SUCCESS, {"192.0.2.1#53", "2001:db8::1#53"}},
      {"ns.example.", DNS_ADBFIND_INET, 5300, KEL_R_SUCCESS, {"192.0.2.1#5300"}},
      {"ns.example.", DNS_ADBFIND_INET6, 53, KEL_R_SUCCESS, {"2001:db8::1#53"}},
      // Glue only when the caller takes it.
      {"glue.example.", kBoth, 53, KEL_R_SUCCESS, {}},
      {"glue.example.", kBoth | DNS_ADBFIND_GLUEOK, 53, KEL_R_SUCCESS, {"192.0.2.2#53"}},
      // The hints when the cache knows nothing.
      {"ns.root.", kBoth, 53, KEL_R_SUCCESS, {"192.0.2.53#53"}},
      {"nothing.example.", kBoth, 53, KEL_R_SUCCESS, {}},
      {"alias.example.", kBoth, 53, DNS_R_ALIAS, {}},
  };
  for (const Case &c : cases) {
    Found f = find(c.name, c.options, c.port);
    EXPECT_EQ(f.result, c.result) << c.name;
    // The order of the families is not part of this test. Sorted as text, "192..." comes before
    // "2001...", which is the order the expected lists use.
    std::vector<std::string> sorted = f.addresses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.addresses) << c.name << " options " << c.options;
  }
  EXPECT_EQ(find("alias.example.", kBoth).target, "ns.example");
}

TEST_F(AdbTest, AFindThatCanLearnNothingPromisesNoEvent) {
  // No resolver: nothing can be looked up, so no event will come and the
  // caller must not wait for one.
  kel_taskmgr_t *taskmgr = nullptr;
  ASSERT_EQ(kel__taskmgr_create(mctx, 1, 0, &taskmgr), KEL_R_SUCCESS);
  kel_task_t *task = nullptr;
  ASSERT_EQ(kel_task_create(taskmgr, 0, &task), KEL_R_SUCCESS);
  Found f = find("nothing.example.", kBoth | DNS_ADBFIND_WANTEVENT, 53, task);
  EXPECT_EQ(f.result, KEL_R_SUCCESS);
  // The flag being cleared in the returned find tells the caller not to wait, although it had
  // asked for an event and supplied a task.
  EXPECT_EQ(f.options & DNS_ADBFIND_WANTEVENT, 0u);
  EXPECT_EQ(f.pending, 0u);
  kel_task_detach(&task);
  kel__taskmgr_destroy(&taskmgr);
}

TEST_F(AdbTest, FastestServerFirst) {
  cache("ns.example.", "A", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, dns_trust_answer);
  // The table behind the address database, filled directly instead of by real answers. The port
  // has to be 53 as in the find below, since servers are told apart by socket address.
  kel_dns_servers *servers = kel_dns_adb_servers(adb);
  kel_sockaddr_t sa;
  struct in_addr in;
  in.s_addr = htonl(0xc0000202);  // 192.0.2.2
  kel_sockaddr_fromin(&sa, &in, 53);
  servers->answered(&sa, 1000);
  in.s_addr = htonl(0xc0000203);  // 192.0.2.3
  kel_sockaddr_fromin(&sa, &in, 53);
  servers->answered(&sa, 200000);
  Found f = find("ns.example.", DNS_ADBFIND_INET);
  ASSERT_EQ(f.addresses.size(), 3u);
  EXPECT_EQ(f.addresses[0], "192.0.2.2#53");
  EXPECT_EQ(f.addresses[2], "192.0.2.3#53");
}

std::string dump(dns_adb_t *adb) {
  char *text = nullptr;
  std::size_t len = 0;
  FILE *fp = open_memstream(&text, &len);
  dns_adb_dump(adb, fp);
  // The stream sets text and len when it is closed, so they are read after this call. The buffer
  // comes from malloc and is released with free.
  std::fclose(fp);
  std::string out(text, len);
  std::free(text);
  return out;
}

TEST_F(AdbTest, SizeBoundAndDump) {
  EXPECT_EQ(dns_adb_getadbsize(adb), 0u);
  kel_dns_servers *servers = kel_dns_adb_servers(adb);
  auto addr = [](unsigned int i) {
    kel_sockaddr_t sa;
    struct in_addr in;
    in.s_addr = htonl(0x0a000000 + i);
    kel_sockaddr_fromin(&sa, &in, 53);
    return sa;
  };
  kel_sockaddr_t first = addr(1);
  // The first time heard from a server is taken as it is, so the dump must show exactly 1500.
  servers->answered(&first, 1500);
  Name zone("lame.example.");
  // The value is large enough for both marks to be still in force when the dump is taken.
  servers->setlame(&first, zone, 4000000000u);
  servers->setnoedns(&first, 4000000000u);
  std::string text = dump(adb);
  EXPECT_NE(text.find("10.0.0.1#53"), std::string::npos) << text;
  EXPECT_NE(text.find("srtt 1500"), std::string::npos) << text;
  EXPECT_NE(text.find("lame for lame.example"), std::string::npos) << text;
  EXPECT_NE(text.find("no edns"), std::string::npos) << text;
  // Comment lines only: the dump file stays readable as master-file text.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
    EXPECT_EQ(text[at], ';') << text.substr(at, 40);

  // Bounded: many servers later, the table holds about what the size
  // allows, and the server heard from last is still there.
  dns_adb_setadbsize(adb, 64 * 1024);
  EXPECT_EQ(dns_adb_getadbsize(adb), 64u * 1024);
  for (unsigned int i = 2; i < 20000; i++) {
    kel_sockaddr_t sa = addr(i);
    servers->answered(&sa, 1000 + i);
  }
  EXPECT_LE(servers->bytes(), 64u * 1024);
  // Guards against keeping the bound by emptying the table. More than 100 entries in 65536 bytes
  // leaves room for about 650 bytes each.
  EXPECT_GT(servers->entries(), 100u);
  text = dump(adb);
  EXPECT_NE(text.find("10.0.78.31#53"), std::string::npos);  // 19999
  // The server heard from longest ago has made way for newer ones.
  EXPECT_EQ(text.find("10.0.0.1#53"), std::string::npos);
}

// A root server of the test's own on loopback: "ns.example." has an
// address, "none.example." does not exist (no SOA, so nothing is
// cached), "silent.example." is never answered.
class FakeRoot {
 public:
  FakeRoot() {
    // The socket and its address are ready before the thread starts, so serve() can use raw at
    // once and a test can read addr without waiting.
    addr = raw.udp();
    thread = std::thread([this] { serve(); });
  }
  ~FakeRoot() {
    // The limited wait in recvfrom lets serve() notice the flag even when no query comes. The join
    // has to finish before raw is destroyed, as the thread still reads from it.
    stop = true;
    thread.join();
  }
  kel_sockaddr_t addr;

 private:
  void serve() {
    while (!stop) {
      std::string q;
      kel_sockaddr_t from;
      // 17 bytes is the shortest query with a question: a 12-byte header, the root label, and two
      // bytes each for type and class.
      if (!raw.recvfrom(&q, &from, 50) || q.size() < 17) continue;
      std::size_t end = 12;
      std::string qname;
      // Walks the length-prefixed labels. For "ns.example." end goes from 12 to 15 to 23, where
      // the zero byte stops it. The root name stops at 12 and leaves qname empty.
      while (end < q.size() && q[end] != 0) {
        std::size_t len = static_cast<unsigned char>(q[end]);
        qname += q.substr(end + 1, len) + ".";
        end += len + 1;
      }
      end += 5;  // the root label, type and class
      // A label length running past the packet also ends up here, before any byte of the question
      // is used.
      if (end > q.size() || qname == "silent.example.") continue;
      // Header and question are echoed, so the query ID and question count match. Anything after
      // the question is cut off, which is why the additional count is zeroed below.
      std::string r = q.substr(0, end);
      r[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // QR, AA, RD as asked
      // Response code 3 is NXDOMAIN. Other names without a record get a plain empty answer.
      r[3] = qname == "none.example." ? 3 : 0;
      bool a = qname == "ns.example." && q[end - 4] == 0 && q[end - 3] == 1;
      bool ns = qname.empty() && q[end - 4] == 0 && q[end - 3] == 2;  // the priming query
      r[6] = 0;
      r[7] = a || ns ? 1 : 0;
      r[8] = r[9] = r[10] = r[11] = 0;
      // The length is given because the literal contains zero bytes, where a C string would end.
      if (a) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04\xc0\x00\x02\x09", 16);
      if (ns) r += std::string("\xc0\x0c\x00\x02\x00\x01\x00\x00\x01\x2c\x00\x09\x02ns\x04root\x00", 21);
      raw.sendto(r, from);
    }
  }
  disptest::Raw raw;
  // Atomic because the test's thread sets it while the server thread reads it.
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Fixture for real lookups: start() asks the address database, whose resolver queries FakeRoot
// over loopback, and done() passes the resulting event to the test through the mailbox.
class AdbLookupTest : public disptest::Net {
 protected:
  void SetUp() override {
    Net::SetUp();
    dns_result_register();
    make_view(mctx, "127.0.0.1", &view);
    // Sends the resolver's queries to FakeRoot's port. The addresses in a find still carry the
    // port that find was given, 53.
    view->dstport = kel_sockaddr_getport(&root.addr);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dmgr), KEL_R_SUCCESS);
    kel_sockaddr_t any = disptest::loopback4(0);
    ASSERT_EQ(dns_dispatch_getudp(dmgr, sm, tm, &any, 4096, 1000, 32768, 16411, 16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                                      DNS_DISPATCHATTR_EXCLUSIVE,
                                  0x1e, &disp4),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_createresolver(view, tm, 2, 4, sm, timermgr, 0, dmgr, disp4, nullptr),
              KEL_R_SUCCESS);
    ASSERT_NE(view->adb, nullptr);
  }
  void TearDown() override {
    // The view goes first because its resolver uses the dispatch, then the dispatch before its
    // manager, and last the managers that Net provides.
    dns_view_detach(&view);
    dns_dispatch_detach(&disp4);
    dns_dispatchmgr_destroy(&dmgr);
    Net::TearDown();
  }
  static void done(kel_task_t *, kel_event_t *ev) {
    auto *box = static_cast<disptest::Mailbox *>(ev->ev_arg);
    disptest::Report r;
    r.type = ev->ev_type;
    // The type is copied before the event is freed, and the event is freed before put() wakes the
    // test, which then destroys the find.
    kel_event_free(&ev);
    box->put(r);
  }
  // Starts an IPv4 find that wants an event. The caller owns the returned find and destroys it
  // after its event has come.
  dns_adbfind_t *start(const char *name, kel_result_t *result) {
    Name n(name);
    dns_adbfind_t *f = nullptr;
    *result = dns_adb_createfind(view->adb, task, done, &box, n, dns_rootname, 0,
                                 DNS_ADBFIND_INET | DNS_ADBFIND_WANTEVENT, 0, nullptr, 53, &f);
    return f;
  }
  FakeRoot root;
  dns_dispatchmgr_t *dmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr;
  dns_view_t *view = nullptr;
  disptest::Mailbox box;
};

TEST_F(AdbLookupTest, ALookupEndsInOneEvent) {
  struct Case {
    const char *name;
    kel_eventtype_t event;
    std::vector<std::string> after;  // the addresses a new find then has
  } cases[] = {
      {"ns.example.", DNS_EVENT_ADBMOREADDRESSES, {"192.0.2.9#53"}},
      {"none.example.", DNS_EVENT_ADBNOMOREADDRESSES, {}},
  };
  for (const Case &c : cases) {
    kel_result_t result;
    dns_adbfind_t *f = start(c.name, &result);
    ASSERT_EQ(result, KEL_R_SUCCESS) << c.name;
    EXPECT_TRUE(f->list.empty());
    // Just the family asked for is being looked up; the flag checked next says that an event will
    // follow.
    EXPECT_EQ(f->query_pending, unsigned(DNS_ADBFIND_INET));
    EXPECT_NE(f->options & DNS_ADBFIND_WANTEVENT, 0u);
    disptest::Report r;
    ASSERT_TRUE(box.take(&r, std::chrono::seconds(60))) << c.name;
    EXPECT_EQ(r.type, c.event) << c.name;
    EXPECT_TRUE(box.quiet()) << c.name;
    dns_adb_destroyfind(&f);

    Name n(c.name);
    // A second find, with no task and no event wanted, shows what the lookup left behind: the new
    // address, or an empty list with success.
    ASSERT_EQ(dns_adb_createfind(view->adb, nullptr, nullptr, nullptr, n, dns_rootname, 0,
                                 DNS_ADBFIND_INET, 0, nullptr, 53, &f),
              KEL_R_SUCCESS);
    std::vector<std::string> got;
    for (const dns_adbaddrinfo_t &a : f->list) got.push_back(disptest::fmt(a.sockaddr));
    EXPECT_EQ(got, c.after) << c.name;
    dns_adb_destroyfind(&f);
  }
}

TEST_F(AdbLookupTest, ACancelledFindStillGetsItsOneEvent) {
  kel_result_t result;
  // This name gets no reply, so the lookup is still open when the cancel arrives.
  dns_adbfind_t *f = start("silent.example.", &result);
  ASSERT_EQ(result, KEL_R_SUCCESS);
  ASSERT_EQ(f->query_pending, unsigned(DNS_ADBFIND_INET));
  dns_adb_cancelfind(f);
  dns_adb_cancelfind(f);  // twice: still one event
  disptest::Report r;
  ASSERT_TRUE(box.take(&r, std::chrono::seconds(60)));
  EXPECT_EQ(r.type, DNS_EVENT_ADBCANCELED);
  EXPECT_TRUE(box.quiet());
  dns_adb_destroyfind(&f);
}

}  // namespace
