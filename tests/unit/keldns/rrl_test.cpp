// Response rate limiting: what passes, what is dropped and what slips,
// for rates, slip, the passing of seconds, client networks, kinds of
// answer, TCP and exempt clients, log lines and qps-scale.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/acl.h>
#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/view.h>

namespace {

// All times in these tests are this base plus a small offset, handed to the limiter as an
// argument, so seconds pass only when a test says so.
constexpr kel_stdtime_t kT0 = 1000000;

// IPv6 is tried first, then IPv4. A text that is neither records a test failure, but the function
// still returns, with the zeroed address from the first line. The port is the same for every
// client.
kel_sockaddr_t addr(const std::string &text) {
  kel_sockaddr_t sa{};
  struct in6_addr in6;
  struct in_addr in;
  if (inet_pton(AF_INET6, text.c_str(), &in6) == 1)
    kel_sockaddr_fromin6(&sa, &in6, 5300);
  else if (inet_pton(AF_INET, text.c_str(), &in) == 1)
    kel_sockaddr_fromin(&sa, &in, 5300);
  else
    ADD_FAILURE() << text;
  return sa;
}

// A case names just the settings that differ from these defaults. In make, responses also sets the
// rates for referrals and for answers without data, so those kinds follow it.
struct Settings {
  std::uint32_t responses = 5;
  std::uint32_t nxdomains = 5;
  std::uint32_t errors = 5;
  std::uint32_t all = 0;
  std::uint32_t slip = 0;
  unsigned int v4len = 24;
  unsigned int v6len = 56;
  unsigned int window = 15;
};

// A burst of n identical answers in one second.
struct Burst {
  const char *client;
  kel_result_t kind;
  const char *name;  // NULL for errors
  // An offset in seconds from kT0, not an absolute time.
  kel_stdtime_t second;
  int n;
  // The three add up to n. With 20 answers, a rate of 5 and slip 2, 5 pass and 15 are limited; the
  // 2nd, 4th and so on up to the 14th of those slip, which makes 7, and the other 8 are dropped.
  int pass, slip, drop;  // expected
  bool tcp = false;
  dns_rdataclass_t qclass = dns_rdataclass_in;
};

// The bursts run in order against one limiter, so a later burst finds the credit that the earlier
// ones left behind.
struct Case {
  const char *what;
  Settings settings;
  std::vector<Burst> bursts;
};

// Each test gets its own memory context and view. The limiter hangs on the view: make puts it
// there and ask reaches it through the view alone, so a test needs the pointer from make only to
// change settings.
class RrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_result_register();
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "rrl", &view), KEL_R_SUCCESS);
  }
  // The view was created from the memory context, so it has to go first.
  void TearDown() override {
    dns_view_detach(&view);
    kel_mem_detach(&mctx);
  }

  // r is the configured rate and scaled the one in force, which qps-scale may lower; both start
  // equal. The text is what the log line shows in front of the number.
  static void set(dns_rrl_rate_t &rate, std::uint32_t v, const char *text) {
    rate.r = v;
    rate.scaled = v;
    rate.str = text;
  }

  // Puts a new limiter on the current view. A test that calls this again for the same view first
  // destroys the limiter that is there, as Verdicts does between its cases.
  dns_rrl_t *make(const Settings &s) {
    dns_rrl_t *rrl = nullptr;
    EXPECT_EQ(dns_rrl_init(&rrl, view, 100), KEL_R_SUCCESS);
    // The cap that ManyClientsStayWithinTheTable runs past with its 5000 networks.
    rrl->max_entries = 1000;
    set(rrl->responses_per_second, s.responses, "responses-per-second");
    set(rrl->referrals_per_second, s.responses, "referrals-per-second");
    set(rrl->nodata_per_second, s.responses, "nodata-per-second");
    set(rrl->nxdomains_per_second, s.nxdomains, "nxdomains-per-second");
    set(rrl->errors_per_second, s.errors, "errors-per-second");
    set(rrl->all_per_second, s.all, "all-per-second");
    set(rrl->slip, s.slip, "slip");
    rrl->window = s.window;
    rrl->ipv4_prefixlen = s.v4len;
    // A length of 24 shifts by 8 and gives 0xffffff00. The length must be 1 to 32, as shifting a
    // 32-bit value by 32 is undefined.
    rrl->ipv4_mask = s.v4len == 32 ? 0xffffffffu : 0xffffffffu << (32 - s.v4len);
    rrl->ipv6_prefixlen = s.v6len;
    // Signed, because the count of bits left goes below zero once the prefix ends inside an
    // earlier word.
    int remaining = static_cast<int>(s.v6len);
    for (auto &w : rrl->ipv6_mask) {
      // Each word takes up to 32 bits of the prefix. For 56 the first word is 0xffffffff, the
      // second has 24 bits left and becomes 0xffffff00, and the rest are 0. The two tests on
      // remaining keep the shift between 1 and 31.
      w = remaining <= 0 ? 0 : remaining < 32 ? 0xffffffffu << (32 - remaining) : 0xffffffffu;
      remaining -= 32;
    }
    return rrl;
  }

  // Puts one answer to the limiter and returns its verdict. A null name stands for an error
  // answer: the limiter then gets no name and type 0, where a named question has type A. The time
  // comes from the caller, so repeated calls with one value all fall in the same second.
  dns_rrl_result_t ask(const char *client, kel_result_t kind, const char *name,
                       kel_stdtime_t now, bool tcp = false, char *log = nullptr,
                       bool wouldlog = false, dns_rdataclass_t qclass = dns_rdataclass_in) {
    kel_sockaddr_t sa = addr(client);
    // Declared outside the if because qname points into it and must stay valid until dns_rrl
    // returns.
    dns_fixedname_t fixed;
    dns_name_t *qname = nullptr;
    if (name != nullptr) {
      qname = dns_fixedname_initname(&fixed);
      EXPECT_EQ(dns_name_fromstring(qname, name, 0, nullptr), KEL_R_SUCCESS);
    }
    char buf[DNS_RRL_LOG_BUF_LEN];
    // The size passed is that of the local buffer even when the caller gives its own, so a
    // caller's log must hold DNS_RRL_LOG_BUF_LEN bytes.
    return dns_rrl(view, &sa, tcp, qclass, name != nullptr ? dns_rdatatype_a : 0,
                   qname, kind, now, wouldlog, log != nullptr ? log : buf, sizeof(buf));
  }

  kel_mem_t *mctx = nullptr;
  // The view that make and ask work on. A test with two views swaps the other one in here for the
  // call.
  dns_view_t *view = nullptr;
};

// The table behind Verdicts, built on first use. Networks that must stay apart are picked to be
// close: 65.66.90 and 97.98.122 are the ASCII codes of "ABZ" and "abz", 4142:5a00 and 6162:7a00
// are the same bytes in IPv6, and c000:200 holds the bytes of 192.0.2.0.
const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"the rate passes, the rest is dropped", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 20, 5, 0, 15}}},
      {"slip 2 truncates every second limited answer", {.slip = 2},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 20, 5, 7, 8}}},
      {"slip 1 truncates every limited answer", {.slip = 1},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 20, 5, 15, 0}}},
      {"each second brings one second's worth of credit", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 20, 5, 0, 15},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.", 1, 20, 5, 0, 15},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.", 10, 20, 5, 0, 15}}},
      {"a quiet spell saves no more than one second's worth", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 1, 1, 0, 0},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.", 60, 20, 5, 0, 15}}},
      {"one /24 shares its rate", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 3, 3, 0, 0},
        {"192.0.2.200", KEL_R_SUCCESS, "www.example.", 0, 5, 2, 0, 3},
        {"192.0.3.1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0}}},
      {"a /32 prefix counts each address", {.v4len = 32},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"192.0.2.2", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0}}},
      {"an IPv6 /56 shares its rate, the next /56 does not", {},
       {{"2001:db8:0:1::1", KEL_R_SUCCESS, "www.example.", 0, 3, 3, 0, 0},
        {"2001:db8:0:ff::2", KEL_R_SUCCESS, "www.example.", 0, 5, 2, 0, 3},
        {"2001:db8:0:100::1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0}}},
      {"an IPv4 network and the IPv6 one of the same leading bits are apart", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"c000:200::1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0}}},
      // The hash of the key folds the name's case; a network's bytes are
      // not letters, so two networks a case bit apart stay apart.
      {"networks whose bytes differ like a letter's case are apart", {},
       {{"65.66.90.1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"97.98.122.1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"4142:5a00::1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"6162:7a00::1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0}}},
      {"a name in another case shares the rate", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "WWW.Example.", 0, 3, 3, 0, 0},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 5, 2, 0, 3}}},
      // Names are hashed eight bytes at a time, then the rest: names that
      // differ only in that rest, and names shorter than eight bytes,
      // stay apart.
      {"names that differ after their last whole eight bytes are apart", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.a.", 0, 5, 5, 0, 0},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.b.", 0, 6, 5, 0, 1},
        {"192.0.2.1", KEL_R_SUCCESS, "a.", 0, 5, 5, 0, 0},
        {"192.0.2.1", KEL_R_SUCCESS, "b.", 0, 6, 5, 0, 1}}},
      {"another class is counted apart, for IPv4 and IPv6 clients", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 6, 5, 0, 1, false, dns_rdataclass_ch},
        {"192.0.2.1", DNS_R_NXDOMAIN, "example.", 0, 5, 5, 0, 0},
        {"192.0.2.1", DNS_R_NXDOMAIN, "example.", 0, 6, 5, 0, 1, false, dns_rdataclass_ch},
        {"2001:db8::1", KEL_R_SUCCESS, "www.example.", 0, 5, 5, 0, 0},
        {"2001:db8::1", KEL_R_SUCCESS, "www.example.", 0, 6, 5, 0, 1, false, dns_rdataclass_ch}}},
      {"TCP always passes", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 20, 20, 0, 0, true}}},
      {"other questions and other kinds are counted apart", {},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 6, 5, 0, 1},
        {"192.0.2.1", KEL_R_SUCCESS, "ftp.example.", 0, 6, 5, 0, 1},
        {"192.0.2.1", DNS_R_NXDOMAIN, "example.", 0, 6, 5, 0, 1},
        {"192.0.2.1", DNS_R_NXRRSET, "www.example.", 0, 6, 5, 0, 1},
        {"192.0.2.1", DNS_R_DELEGATION, "sub.example.", 0, 6, 5, 0, 1},
        {"192.0.2.1", DNS_R_REFUSED, nullptr, 0, 6, 5, 0, 1}}},
      {"errors are dropped, never slipped", {.slip = 1},
       {{"192.0.2.1", DNS_R_REFUSED, nullptr, 0, 10, 5, 0, 5}}},
      {"a rate of 0 is no limit", {.nxdomains = 0},
       {{"192.0.2.1", DNS_R_NXDOMAIN, "example.", 0, 50, 50, 0, 0}}},
      {"all-per-second caps every kind together", {.responses = 100, .nxdomains = 100,
                                                    .errors = 100, .all = 4},
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.", 0, 3, 3, 0, 0},
        {"192.0.2.1", DNS_R_NXDOMAIN, "example.", 0, 3, 1, 0, 2}}},
  };
  return table;
}

TEST_F(RrlTest, Verdicts) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    // Each case starts with a new limiter, or the counts of the case before would use up its rate;
    // many cases ask for the same client and name in the same second.
    dns_rrl_view_destroy(view);
    make(c.settings);
    for (const Burst &b : c.bursts) {
      SCOPED_TRACE(b.client);
      int pass = 0, slip = 0, drop = 0;
      // The whole burst falls in one second, so no new credit arrives while it runs.
      for (int i = 0; i < b.n; i++) {
        switch (ask(b.client, b.kind, b.name, kT0 + b.second, b.tcp, nullptr, false, b.qclass)) {
          case DNS_RRL_RESULT_OK:
            pass++;
            break;
          case DNS_RRL_RESULT_SLIP:
            slip++;
            break;
          case DNS_RRL_RESULT_DROP:
            drop++;
            break;
        }
      }
      // Only the totals are compared, so the order of verdicts inside a burst is not checked.
      EXPECT_EQ(pass, b.pass);
      EXPECT_EQ(slip, b.slip);
      EXPECT_EQ(drop, b.drop);
    }
  }
}

// The same flood is sent from inside and outside the exempt prefix: the first must pass whole, the
// second shows that the limiter is still at work.
TEST_F(RrlTest, ExemptClientsPass) {
  dns_rrl_t *rrl = make({});
  // The list goes straight onto the limiter, before the first question is asked.
  ASSERT_EQ(dns_acl_create(mctx, 0, &rrl->exempt), KEL_R_SUCCESS);
  kel_netaddr_t na;
  struct in_addr in;
  inet_pton(AF_INET, "192.0.2.0", &in);
  kel_netaddr_fromin(&na, &in);
  ASSERT_EQ(dns_acl_addprefix(rrl->exempt, &na, 24, false), KEL_R_SUCCESS);
  for (int i = 0; i < 20; i++)
    EXPECT_EQ(ask("192.0.2.9", KEL_R_SUCCESS, "www.example.", kT0), DNS_RRL_RESULT_OK);
  // Counts every verdict other than OK, so a slip would count as well as a drop. Of 20 answers at
  // the default rate of 5, 15 remain.
  int limited = 0;
  for (int i = 0; i < 20; i++)
    limited += ask("198.51.100.9", KEL_R_SUCCESS, "www.example.", kT0) != DNS_RRL_RESULT_OK;
  EXPECT_EQ(limited, 15);
}

TEST_F(RrlTest, OneLineWhenLimitingBegins) {
  // The window is shortened to 5 seconds so that a jump of a few seconds ends an episode.
  dns_rrl_t *rrl = make({.slip = 2, .window = 5});
  char log[DNS_RRL_LOG_BUF_LEN];
  std::vector<std::string> lines;
  // Asks n times in one second and keeps each line that is not empty. This relies on the limiter
  // emptying the buffer when it has nothing to say; otherwise an old line would be counted again.
  auto run = [&](kel_stdtime_t now, int n) {
    for (int i = 0; i < n; i++) {
      ask("192.0.2.1", KEL_R_SUCCESS, "www.example.", now, false, log, true);
      if (log[0] != '\0') lines.push_back(log);
    }
  };
  // 15 of these 20 answers are over the rate, yet just one of them may leave a line.
  run(kT0, 20);
  ASSERT_EQ(lines.size(), 1u);
  // The line gives the client's network rather than its address, the name without its final dot,
  // and the text and value of the rate that was exceeded.
  EXPECT_EQ(lines[0],
            "drop limit response answers to 192.0.2.0/24 for www.example IN A "
            "(responses-per-second 5)");
  run(kT0 + 1, 20);  // still the same flood
  EXPECT_EQ(lines.size(), 1u);
  // The last answer was at kT0 + 1, so nine seconds have passed, more than the window of 5.
  run(kT0 + 10, 20);  // after a quiet window, a new episode
  EXPECT_EQ(lines.size(), 2u);

  // Nothing is written when the caller would not log it.
  ask("192.0.2.1", KEL_R_SUCCESS, "ftp.example.", kT0 + 10, false, log, false);
  // These go over the rate of 5 for a name not asked before, so limiting does begin here, and the
  // buffer must still come back empty.
  for (int i = 0; i < 10; i++) {
    ask("192.0.2.1", KEL_R_SUCCESS, "ftp.example.", kT0 + 10, false, log, false);
    EXPECT_STREQ(log, "");
  }

  // With log_only set, the line must say what would have been done. NXDOMAIN for this name is a
  // new kind of answer here, so its limiting starts an episode of its own and adds the third line.
  rrl->log_only = true;
  for (int i = 0; i < 10; i++) {
    ask("192.0.2.1", DNS_R_NXDOMAIN, "example.", kT0 + 10, false, log, true);
    if (log[0] != '\0') lines.push_back(log);
  }
  ASSERT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(lines[2].rfind("would ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find("NXDOMAIN answers to 192.0.2.0/24 for example IN"), std::string::npos)
      << lines[2];
}

TEST_F(RrlTest, QpsScaleLowersTheRates) {
  // The other rates keep their default of 5; only the one for responses is checked below.
  dns_rrl_t *rrl = make({.responses = 10});
  rrl->qps_scale = 20;
  // A first second to start the estimate, then 80 answers in a second
  // from many networks: the next second's rate is 10 * 20/80.
  ask("192.0.2.1", KEL_R_SUCCESS, "www.example.", kT0);
  for (int i = 0; i < 80; i++) {
    std::string client = "10.0." + std::to_string(i) + ".1";
    ask(client.c_str(), KEL_R_SUCCESS, "www.example.", kT0 + 1);
  }
  // The first answer of a later second brings the 80 of the second before into the estimate, which
  // is why the values are read only after it.
  ask("192.0.2.1", KEL_R_SUCCESS, "www.example.", kT0 + 2);
  EXPECT_NEAR(rrl->qps.load(), 80.0, 1.0);
  // 10 * 20/80 is 2.5, which ends up as 3. The configured rate must stay at 10, as later scaling
  // has to start from it.
  EXPECT_EQ(rrl->responses_per_second.scaled.load(), 3u);
  EXPECT_EQ(rrl->responses_per_second.r, 10u);
}

TEST_F(RrlTest, ManyClientsStayWithinTheTable) {
  make({});
  // More networks than the table holds: old entries make room and each
  // new network still gets its rate.
  for (int i = 0; i < 5000; i++) {
    std::string client = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
    // 100 new networks arrive each second, so 1000 have come after ten seconds, before the window
    // of 15 has passed. Entries must therefore be reused while still recent, and a reused one must
    // not hand its old count to the new network, whose only answer has to pass.
    EXPECT_EQ(ask(client.c_str(), KEL_R_SUCCESS, "www.example.", kT0 + i / 100),
              DNS_RRL_RESULT_OK);
  }
}

TEST_F(RrlTest, WorkersShareOneClientsRate) {
  make({.responses = 50});
  // One network reaches several workers at once: together they let its
  // rate through once, while each other network keeps its own.
  std::atomic<int> passed{0}, others{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; w++) {
    // w is captured by value because the loop goes on changing it while the thread runs; the
    // counters and the fixture are shared by reference.
    workers.emplace_back([&, w] {
      std::string own = "10.1." + std::to_string(w) + ".1";
      for (int i = 0; i < 200; i++) {
        // The comparison yields 0 or 1, which is added atomically. All threads use the one second
        // kT0, so no fresh credit arrives however long the run takes.
        passed += ask("192.0.2.1", KEL_R_SUCCESS, "www.example.", kT0) == DNS_RRL_RESULT_OK;
        others += ask(own.c_str(), KEL_R_SUCCESS, "www.example.", kT0) == DNS_RRL_RESULT_OK;
      }
    });
  }
  // The threads hold references to the counters, so all must end before these are read or go out
  // of scope.
  for (auto &t : workers) t.join();
  // The eight workers ask 1600 times for the shared network and exactly 50 may pass: more would
  // mean that two workers spent the same credit, fewer that credit was lost.
  EXPECT_EQ(passed.load(), 50);
  EXPECT_EQ(others.load(), 8 * 50);
}

}  // namespace

// Each worker keeps the last key it made for a flood's next answer: an
// answer asked in turn with others that differ in one part of the key
// only, or of another view's limiter, still counts as its own.  Rate 1:
// the second of each pair asked in a second is held back, whatever came
// between.
TEST_F(RrlTest, AnswersAskedInTurnKeepTheirOwnCounts) {
  struct Ask {
    const char *client;
    kel_result_t kind;
    const char *name;
    dns_rdataclass_t qclass;
  };
  // Each entry pairs two questions that differ in one part of the key, so a comparison that skips
  // that part would take the second for the first.
  const std::vector<std::pair<const char *, std::vector<Ask>>> turns = {
      {"names", {{"192.0.2.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in},
                 {"192.0.2.1", KEL_R_SUCCESS, "b.example.", dns_rdataclass_in}}},
      {"names of one length",
       {{"192.0.2.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in},
        {"192.0.2.1", KEL_R_SUCCESS, "a.exbmple.", dns_rdataclass_in}}},
      // Names of one length are told apart eight bytes at a time: a
      // difference in the first, a middle or only the last word counts,
      // and in names shorter than a word.
      {"names of one length, apart in their first word",
       {{"192.0.2.1", KEL_R_SUCCESS, "a.example.com.", dns_rdataclass_in},
        {"192.0.2.1", KEL_R_SUCCESS, "b.example.com.", dns_rdataclass_in}}},
      {"names of one length, apart in a middle word",
       {{"192.0.2.1", KEL_R_SUCCESS, "www.aaaaaaaa.example.", dns_rdataclass_in},
        {"192.0.2.1", KEL_R_SUCCESS, "www.aaaabaaa.example.", dns_rdataclass_in}}},
      {"names of one length, apart in their last byte",
       {{"192.0.2.1", KEL_R_SUCCESS, "www.example.a.", dns_rdataclass_in},
        {"192.0.2.1", KEL_R_SUCCESS, "www.example.b.", dns_rdataclass_in}}},
      {"short names of one length", {{"192.0.2.1", KEL_R_SUCCESS, "a.", dns_rdataclass_in},
                                     {"192.0.2.1", KEL_R_SUCCESS, "b.", dns_rdataclass_in}}},
      {"networks", {{"192.0.2.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in},
                    {"192.0.3.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in}}},
      {"IPv6 networks", {{"2001:db8:0:100::1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in},
                         {"2001:db8:0:200::1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in}}},
      {"kinds", {{"192.0.2.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_in},
                 {"192.0.2.1", DNS_R_NXRRSET, "a.example.", dns_rdataclass_in}}},
      {"classes", {{"192.0.2.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_ch},
                   {"192.0.2.1", KEL_R_SUCCESS, "a.example.", dns_rdataclass_hs}}},
  };
  for (const auto &[what, asks] : turns) {
    SCOPED_TRACE(what);
    dns_rrl_view_destroy(view);
    // Setting responses to 1 also sets the rate for answers without data, which the pair of kinds
    // needs. Slip stays 0, so a limited answer is a drop.
    make({.responses = 1, .nxdomains = 1});
    // The order is first, second, first, second. If the two shared a count, the second would
    // already be dropped in round 0; if the return to the first made a fresh count, it would pass
    // in round 1.
    for (int round = 0; round < 2; round++) {
      for (const Ask &a : asks) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(ask(a.client, a.kind, a.name, kT0, false, nullptr, false, a.qclass),
                  round == 0 ? DNS_RRL_RESULT_OK : DNS_RRL_RESULT_DROP);
      }
    }
  }

  // Two views' limiters, one question: the key of one limiter is never
  // the other's, even after another question came between.
  dns_view_t *other = nullptr;
  ASSERT_EQ(dns_view_create(mctx, dns_rdataclass_in, "other", &other), KEL_R_SUCCESS);
  dns_rrl_view_destroy(view);
  make({.responses = 1});
  // make works on the member view, so the other view is swapped in to get its limiter and then
  // swapped out again.
  std::swap(view, other);
  make({.responses = 1});
  std::swap(view, other);
  // v is a copy, so the first swap puts the wanted view in the member for ask and the second puts
  // the old one back. When v already is the member, both swaps change nothing.
  auto in = [&](dns_view_t *v, const char *name) {
    std::swap(view, v);
    dns_rrl_result_t r = ask("192.0.2.1", KEL_R_SUCCESS, name, kT0);
    std::swap(view, v);
    return r;
  };
  EXPECT_EQ(in(view, "a.example."), DNS_RRL_RESULT_OK);
  EXPECT_EQ(in(other, "a.example."), DNS_RRL_RESULT_OK);
  // A different question between the two for a.example., so that the drop on the next line cannot
  // rest on the last key alone.
  EXPECT_EQ(in(other, "b.example."), DNS_RRL_RESULT_OK);
  EXPECT_EQ(in(other, "a.example."), DNS_RRL_RESULT_DROP);
  // This view has had one answer, at the start, and its count must have survived three questions
  // to the other limiter.
  EXPECT_EQ(in(view, "a.example."), DNS_RRL_RESULT_DROP);
  // Has to happen here, as TearDown detaches only the member view before it releases the memory
  // context.
  dns_view_detach(&other);
}
