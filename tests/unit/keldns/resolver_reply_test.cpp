// Replies parsed one after another on one resolver task: each fetch gets
// its own reply's data and nothing of the one before, also after a reply
// that could not be parsed (the task's reply message is reused).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/task.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>

#include "db_testutil.h"
#include "dispatch_testutil.h"

namespace {

using dbtest::Name;

// A root server of the test's own: answers from a table of names (the
// addresses of each A rrset), and for "broken.example." a reply whose
// one answer record is cut short.
class TableRoot {
 public:
  explicit TableRoot(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)) {
    addr = raw_.udp();
    // Started last, once the socket is open and addr is known; from here on answers_ is only read,
    // by serve(), so it needs no lock.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() tests stop_ once a round, so the join waits for the round under way. Without it the
  // thread would outlive the socket and the table it uses.
  ~TableRoot() {
    stop_ = true;
    thread_.join();
  }
  kel_sockaddr_t addr;

 private:
  static std::string a_record(const std::string &dotted) {
    unsigned int b[4];
    EXPECT_EQ(std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]), 4);
    // The length is passed because the literal holds zero bytes and would otherwise end at the
    // first one. With the four address bytes a record comes to 16 bytes.
    std::string r("\xc0\x0c\x00\x01\x00\x01\x00\x00\x01\x2c\x00\x04", 12);
    for (unsigned int v : b) r += static_cast<char>(v);
    return r;
  }
  void serve() {
    while (!stop_) {
      std::string q;
      kel_sockaddr_t from;
      // A query has at least 17 bytes: a header of 12, then one for an empty name and two each for
      // type and class. A round without one goes back to test stop_.
      if (!raw_.recvfrom(&q, &from, 50) || q.size() < 17) continue;
      std::size_t end = 12;
      std::string qname;
      // Each label is a length byte and its text. For one.example. end goes from 12 to 16 to 24,
      // where the zero byte stands; the root name leaves qname empty.
      while (end < q.size() && q[end] != 0) {
        std::size_t len = static_cast<unsigned char>(q[end]);
        qname += q.substr(end + 1, len) + ".";
        end += len + 1;
      }
      end += 5;  // the root label, type and class
      if (end > q.size()) continue;
      std::string r = q.substr(0, end);
      r[2] = static_cast<char>(0x84 | (q[2] & 0x01));  // QR, AA, RD as asked
      r[3] = 0;
      // Just the header and the question were copied, so the query's record counts must go: one
      // left standing, say for an additional record, would announce data that does not follow. The
      // branches below set r[7] again.
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      bool a = q[end - 4] == 0 && q[end - 3] == 1;
      auto it = answers_.find(qname);
      if (qname == "broken.example." && a) {
        r[7] = 1;
        r += std::string("\xc0\x0c\x00\x01", 4);  // the rest of the record is missing
      } else if (it != answers_.end() && a) {
        r[7] = static_cast<char>(it->second.size());
        for (const std::string &addr : it->second) r += a_record(addr);
      } else if (qname.empty() && q[end - 4] == 0 && q[end - 3] == 2) {  // priming
        r[7] = 1;
        r += std::string("\xc0\x0c\x00\x02\x00\x01\x00\x00\x01\x2c\x00\x09\x02ns\x04root\x00", 21);
      }
      // Sent also when no branch matched: the reply then says no error with no answers, so the
      // resolver need not wait for a timeout.
      raw_.sendto(r, from);
    }
  }
  std::map<std::string, std::vector<std::string>> answers_;
  disptest::Raw raw_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A view whose hints lead to the server above. resolve() starts a fetch and waits on the mailbox;
// done() runs as the action of the fetch's event, copies the addresses into the Outcome, gives
// back what the fetch held and then fills the mailbox.
class ResolverReplyTest : public disptest::Net {
 protected:
  void SetUp() override {
    Net::SetUp();
    dns_result_register();
    ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "v", &view), KEL_R_SUCCESS);
    dns_cache_t *cache = nullptr;
    ASSERT_EQ(dns_cache_create3(mctx, mctx, nullptr, nullptr, dns_rdataclass_in, "v", "rbt", 0,
                                nullptr, &cache),
              KEL_R_SUCCESS);
    dns_view_setcache(view, cache);
    dns_cache_detach(&cache);
    dns_db_t *hints =
        dbtest::makezone(mctx, ".", "$TTL 3600000\n. NS ns.root.\nns.root. A 127.0.0.1\n");
    dns_view_sethints(view, hints);
    dns_db_detach(&hints);
    // The hints give ns.root. an address but no port, and the test server listens on a port of its
    // own, so the view has to be told it.
    view->dstport = kel_sockaddr_getport(&root.addr);
    ASSERT_EQ(dns_dispatchmgr_create(mctx, nullptr, &dmgr), KEL_R_SUCCESS);
    kel_sockaddr_t any = disptest::loopback4(0);
    ASSERT_EQ(dns_dispatch_getudp(dmgr, sm, tm, &any, 4096, 1000, 32768, 16411, 16433,
                                  DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_IPV4 |
                                      DNS_DISPATCHATTR_EXCLUSIVE,
                                  0x1e, &disp4),
              KEL_R_SUCCESS);
    // One task: every reply is parsed on it, one after another.
    ASSERT_EQ(dns_view_createresolver(view, tm, 1, 1, sm, timermgr, 0, dmgr, disp4, nullptr),
              KEL_R_SUCCESS);
  }
  void TearDown() override {
    dns_view_detach(&view);
    dns_dispatch_detach(&disp4);
    dns_dispatchmgr_destroy(&dmgr);
    Net::TearDown();
  }
  struct Outcome {
    disptest::Mailbox box;
    dns_rdataset_t rdataset;
    kel_result_t result = KEL_R_FAILURE;
    std::vector<std::string> addresses;
  };
  static void done(kel_task_t *, kel_event_t *event) {
    auto *ev = static_cast<dns_fetchevent_t *>(event);
    auto *o = static_cast<Outcome *>(ev->ev_arg);
    // Kept aside because the event is freed before the fetch it names is destroyed.
    dns_fetch_t *fetch = ev->fetch;
    o->result = ev->result;
    if (ev->result == KEL_R_SUCCESS && dns_rdataset_isassociated(&o->rdataset)) {
      for (kel_result_t r = dns_rdataset_first(&o->rdataset); r == KEL_R_SUCCESS;
           r = dns_rdataset_next(&o->rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&o->rdataset, &rdata);
        char text[32];
        std::snprintf(text, sizeof(text), "%u.%u.%u.%u", rdata.data[0], rdata.data[1],
                      rdata.data[2], rdata.data[3]);
        o->addresses.emplace_back(text);
      }
      // The order of records in a set carries no meaning, so they are compared sorted; the
      // expected lists are written in ascending order.
      std::sort(o->addresses.begin(), o->addresses.end());
    }
    if (dns_rdataset_isassociated(&o->rdataset)) dns_rdataset_disassociate(&o->rdataset);
    // The node goes first, as releasing it needs the database still held.
    if (ev->node != nullptr) dns_db_detachnode(ev->db, &ev->node);
    if (ev->db != nullptr) dns_db_detach(&ev->db);
    kel_event_free(&event);
    dns_resolver_destroyfetch(&fetch);
    // Must stay last: it wakes resolve(), after which the test may destroy the Outcome that o
    // points to.
    o->box.put(disptest::Report{});
  }
  void resolve(const char *name, Outcome *o) {
    dns_rdataset_init(&o->rdataset);
    Name n(name);
    dns_fetch_t *fetch = nullptr;
    ASSERT_EQ(dns_resolver_createfetch2(view->resolver, n, dns_rdatatype_a, nullptr, nullptr,
                                        nullptr, nullptr, 0, 0, task, done, o, &o->rdataset,
                                        nullptr, &fetch),
              KEL_R_SUCCESS)
        << name;
    disptest::Report r;
    ASSERT_TRUE(o->box.take(&r, std::chrono::seconds(60))) << name;
  }
  TableRoot root{{
      {"one.example.", {"192.0.2.1"}},
      {"two.example.", {"192.0.2.2", "192.0.2.3"}},
      {"three.example.", {"192.0.2.4"}},
      {"ns.root.", {"127.0.0.1"}},  // looked up once the root's only server failed
  }};
  dns_dispatchmgr_t *dmgr = nullptr;
  dns_dispatch_t *disp4 = nullptr;
  dns_view_t *view = nullptr;
};

// The order of the cases matters: two.example. leaves two addresses behind, then comes a broken
// reply, then three.example. with one. Anything carried over would show as an extra address or as
// data for a broken name.
TEST_F(ResolverReplyTest, EachFetchGetsItsOwnReplysDataAlsoAfterAnUnparsableOne) {
  struct Case {
    const char *name;
    bool answered;
    std::vector<std::string> addresses;
  } cases[] = {
      {"one.example.", true, {"192.0.2.1"}},
      {"two.example.", true, {"192.0.2.2", "192.0.2.3"}},
      {"broken.example.", false, {}},
      {"three.example.", true, {"192.0.2.4"}},
      {"broken.example.", false, {}},  // the bad cache or another try: no answer either way
      {"one.example.", true, {"192.0.2.1"}},  // from the cache now
  };
  for (const Case &c : cases) {
    Outcome o;
    resolve(c.name, &o);
    EXPECT_EQ(o.result == KEL_R_SUCCESS, c.answered) << c.name << ": " << kel_result_totext(o.result);
    EXPECT_EQ(o.addresses, c.addresses) << c.name;
  }
}

}  // namespace
