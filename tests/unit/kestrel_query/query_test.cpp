// Query answering over zones of a view: answers, referrals with glue,
// negative answers with SOA, alias chains, wildcards, ANY, DNSSEC proofs
// for clients that set DO, additional data, and the per-query resources.
//
// The client here is a bare ns_client_t whose send, error and next
// operations record what query answering asked for; the response is read
// straight from the client's message.  That is why these tests are a
// program of their own: the client module's tests need the real operations.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <strings.h>
#include <string>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>

#include <dns/acache.h>
#include <dns/acl.h>
#include <dns/compress.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/order.h>
#include <dns/zt.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rrl.h>
#include <dns/stats.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>

#include <kestrel/client.h>
#include <kestrel/config.h>
#include <kestrel/query.h>
#include <kestrel/server.h>

#include "../../../bin/kestrel/query_p.h"
#include "../keldns/db_testutil.h"

namespace fs = std::filesystem;

// --- What the client operations were asked to do -----------------------

namespace {

struct Outcome {
  int sends = 0;
  int errors = 0;
  int nexts = 0;
  kel_result_t error = KEL_R_SUCCESS;
  int references = 0;
  // The response sent was marked for the answer memo to keep.
  bool kept = false;
  // Sent from the answer memo's bytes, not rendered.
  bool from_memo = false;
  // What was sent, when sends are rendered (render_sends).
  std::vector<unsigned char> wire;
};
// Per thread: a test may answer on several clients at once, each on its
// own thread.
thread_local Outcome outcome;

// Tests that compare the bytes sent set this: the send then renders the
// response as the client's does (the question alone when truncated, no
// DNSSEC records unless asked for) and hands it to the memo when the
// query marked it.
thread_local bool render_sends = false;

void render_sent(ns_client_t *client) {
  dns_message_t *m = client->message;
  unsigned char buf[4096];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  dns_compress_t cctx;
  ASSERT_EQ(dns_compress_init(&cctx, -1, client->mctx), KEL_R_SUCCESS);
  dns_compress_setsensitive(&cctx, true);
  const unsigned int opts =
      (client->attributes & NS_CLIENTATTR_WANTDNSSEC) != 0 ? 0U : +DNS_MESSAGERENDER_OMITDNSSEC;
  ASSERT_EQ(dns_message_renderbegin(m, &cctx, &b), KEL_R_SUCCESS);
  ASSERT_EQ(dns_message_rendersection(m, DNS_SECTION_QUESTION, 0), KEL_R_SUCCESS);
  if ((m->flags & DNS_MESSAGEFLAG_TC) == 0) {
    for (dns_section_t s : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY, DNS_SECTION_ADDITIONAL})
      ASSERT_EQ(dns_message_rendersection(m, s, DNS_MESSAGERENDER_PARTIAL | opts), KEL_R_SUCCESS);
  }
  ASSERT_EQ(dns_message_renderend(m), KEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  kel_region_t r;
  kel_buffer_usedregion(&b, &r);
  outcome.wire.assign(r.base, r.base + r.length);
  if (client->query.memo.capture) ns_query_memoize(client, r.base, r.length);
}

}  // namespace

void ns_client_send(ns_client_t *client) {
  outcome.sends++;
  outcome.kept = client->query.memo.capture;
  if (render_sends) render_sent(client);
}
void ns_client_sendwire(ns_client_t *client, const unsigned char *wire, unsigned int length) {
  outcome.sends++;
  outcome.from_memo = true;
  outcome.wire.assign(wire, wire + length);
  outcome.wire[0] = static_cast<unsigned char>(client->message->id >> 8);
  outcome.wire[1] = static_cast<unsigned char>(client->message->id & 0xff);
}
void ns_client_error(ns_client_t *client, kel_result_t result) {
  outcome.errors++;
  outcome.error = result;
  client->message->rcode = dns_result_torcode(result);
}
// No server counters here: the pending ones are let go.
void ns_client_flushstats(ns_client_t *client) { client->npendingstats = 0; }
void ns_client_next(ns_client_t *, kel_result_t result) {
  outcome.nexts++;
  outcome.error = result;
}
void ns_client_attach(ns_client_t *source, ns_client_t **targetp) {
  outcome.references++;
  *targetp = source;
}
void ns_client_detach(ns_client_t **clientp) {
  outcome.references--;
  *clientp = nullptr;
}
kel_result_t ns_client_replace(ns_client_t *) { return KEL_R_SUCCESS; }
// Recursion is not exercised here: a fetch never starts.
void ns_client_recursing(ns_client_t *) {}
void ns_client_killoldestquery(ns_client_t *) {}
void ns_client_settimeout(ns_client_t *, unsigned int) {}
bool ns_client_shuttingdown(ns_client_t *) { return false; }
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
  if (client->query.restarts > 0) dns_message_puttempname(client->message, &client->query.qname);
  client->query.qname = name;
}
kel_result_t ns_client_sourceip(dns_clientinfo_t *ci, kel_sockaddr_t **addrp) {
  *addrp = &static_cast<ns_client_t *>(ci->data)->peeraddr;
  return KEL_R_SUCCESS;
}
kel_result_t ns_client_checkaclsilent(ns_client_t *client, const kel_netaddr_t *netaddr,
                                      dns_acl_t *acl, bool default_allow) {
  if (acl == nullptr) return default_allow ? KEL_R_SUCCESS : kel_result_t{DNS_R_REFUSED};
  kel_netaddr_t peer;
  if (netaddr == nullptr) {
    kel_netaddr_fromsockaddr(&peer, &client->peeraddr);
    netaddr = &peer;
  }
  int match = 0;
  (void)dns_acl_match(netaddr, client->signer, acl, &client->view->aclenv, &match, nullptr);
  return match > 0 ? KEL_R_SUCCESS : kel_result_t{DNS_R_REFUSED};
}
void ns_client_aclmsg(const char *msg, const dns_name_t *, dns_rdatatype_t, dns_rdataclass_t,
                      char *buf, unsigned int len) {
  std::snprintf(buf, len, "%s", msg);
}
thread_local std::vector<std::string> logged;
void ns_client_log(ns_client_t *, kel_logcategory_t *, kel_logmodule_t *, int, const char *fmt,
                   ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  logged.push_back(line);
}
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t) {
  ns_client_error(client, DNS_R_REFUSED);
}

// The daemon's globals that query answering reads.
ns_server *ns_g_server = nullptr;
bool ns_g_clienttest = false;
bool ns_g_nosoa = false;
bool ns_g_noaa = false;
bool ns_g_nonearest = false;
kel_logcategory_t test_categories[16];
kel_logmodule_t test_modules[16];
kel_logcategory_t *ns_g_categories = test_categories;
kel_logmodule_t *ns_g_modules = test_modules;

namespace {

const char *kExample = R"(
$ORIGIN example.
$TTL 3600
@       SOA   ns1.example. hostmaster.example. 1 3600 900 604800 300
@       NS    ns1
@       NS    ns.other.test.
ns1     A     192.0.2.1
ns1     AAAA  2001:db8::1
www     A     192.0.2.10
www     A     192.0.2.11
mail    MX    10 mx1
mx1     A     192.0.2.20
srv     SRV   0 0 53 target
target  A     192.0.2.21
alias   CNAME www
c1      CNAME c2
c2      CNAME www
ext     CNAME www.other.test.
dn      DNAME other.test.
*.wild  A     192.0.2.30
sub     NS    ns.sub
ns.sub  A     192.0.2.40
a.b     A     192.0.2.50
txt     TXT   "hello"
hid     TXT   "signed too early"
hid     RRSIG TXT 8 2 300 20300101000000 20200101000000 1 example. AAAA
)";

const char *kOther = R"(
$ORIGIN other.test.
$TTL 600
@       SOA   ns.other.test. hostmaster.other.test. 7 3600 900 604800 120
@       NS    ns
ns      A     198.51.100.2
www     A     198.51.100.10
)";

// A zone with an NSEC chain and a key (signatures are placeholders: the
// server passes them on, it does not check them).
const char *kSigned = R"(
$ORIGIN signed.test.
$TTL 300
@       SOA   ns.signed.test. hostmaster.signed.test. 1 3600 900 604800 60
@       RRSIG SOA 8 2 300 20300101000000 20200101000000 1 signed.test. AAAA
@       NS    ns
@       RRSIG NS 8 2 300 20300101000000 20200101000000 1 signed.test. AAAA
@       DNSKEY 257 3 8 AwEAAcw5QLr0Ry8gdB6VhFKl0tDgvtPnz7tg7i8hEM6PTiaD0mCE5kP2SqeN4PuXzM/n1DEkFEYuDRqBPnRMr4jD3zs=
@       RRSIG DNSKEY 8 2 300 20300101000000 20200101000000 1 signed.test. AAAA
@       NSEC  b.signed.test. SOA NS DNSKEY RRSIG NSEC
@       RRSIG NSEC 8 2 300 20300101000000 20200101000000 1 signed.test. AAAA
b       A     192.0.2.60
b       RRSIG A 8 3 300 20300101000000 20200101000000 1 signed.test. AAAA
b       NSEC  ns.signed.test. A RRSIG NSEC
b       RRSIG NSEC 8 3 300 20300101000000 20200101000000 1 signed.test. AAAA
ns      A     192.0.2.61
ns      RRSIG A 8 3 300 20300101000000 20200101000000 1 signed.test. AAAA
ns      NSEC  *.w.signed.test. A RRSIG NSEC
ns      RRSIG NSEC 8 3 300 20300101000000 20200101000000 1 signed.test. AAAA
*.w     A     192.0.2.62
*.w     RRSIG A 8 3 300 20300101000000 20200101000000 1 signed.test. AAAA
*.w     NSEC  signed.test. A RRSIG NSEC
*.w     RRSIG NSEC 8 3 300 20300101000000 20200101000000 1 signed.test. AAAA
)";

struct Rr {
  std::string owner;
  std::string type;
  bool operator<(const Rr &o) const { return owner < o.owner || (owner == o.owner && type < o.type); }
  bool operator==(const Rr &o) const { return owner == o.owner && type == o.type; }
};

std::string text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

std::string typetext(dns_rdatatype_t type) {
  char buf[64];
  dns_rdatatype_format(type, buf, sizeof(buf));
  return buf;
}

std::vector<Rr> section(dns_message_t *m, dns_section_t s) {
  std::vector<Rr> out;
  for (dns_name_t *n = m->sections[s].head; n != nullptr; n = n->link.next)
    for (dns_rdataset_t *r = n->list.head; r != nullptr; r = r->link.next)
      out.push_back({text(n), r->type == dns_rdatatype_rrsig ? "RRSIG(" + typetext(r->covers) + ")"
                                                           : typetext(r->type)});
  return out;
}

unsigned int records(dns_message_t *m, dns_section_t s) {
  unsigned int n = 0;
  for (dns_name_t *name = m->sections[s].head; name != nullptr; name = name->link.next)
    for (dns_rdataset_t *r = name->list.head; r != nullptr; r = r->link.next)
      n += dns_rdataset_count(r);
  return n;
}

// A change of the zone example.: 200 TXT records of about 200 octets
// each, added at big.example or taken away, committed at once.
struct BigTxt {
  static constexpr unsigned int kRecords = 200;
  dbtest::Name owner{"big.example."};
  dbtest::Records txt;
  explicit BigTxt(kel_mem_t *mctx) : txt(mctx, "TXT", texts()) {}
  static std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (unsigned int i = 0; i < kRecords; i++)
      out.push_back('"' + std::to_string(i) + std::string(200, 'x') + '"');
    return out;
  }
  void commit(dns_db_t *db, bool add) {
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, owner, true, &node), KEL_R_SUCCESS);
    if (add) {
      EXPECT_EQ(dns_db_addrdataset(db, node, w, 0, &txt.rds, 0, nullptr), KEL_R_SUCCESS);
    } else {
      EXPECT_EQ(dns_db_deleterdataset(db, node, w, dns_rdatatype_txt, 0), KEL_R_SUCCESS);
    }
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &w, true);
  }
};

class QueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns_result_register(); }

  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, "test", &view_), KEL_R_SUCCESS);
    dir_ = fs::temp_directory_path() / ("querytest." + std::to_string(getpid()));
    fs::create_directories(dir_);
    addzone("example.", kExample);
    addzone("other.test.", kOther);
    addzone("signed.test.", kSigned);
    std::string loop = "$ORIGIN loop.test.\n$TTL 60\n@ SOA ns hm 1 1 1 1 1\n@ NS ns\nns A 192.0.2.1\n";
    for (int i = 0; i < 20; i++)
      loop += "n" + std::to_string(i) + " CNAME n" + std::to_string(i + 1) + "\n";
    addzone("loop.test.", loop.c_str());
    dns_view_freeze(view_);
    newclient();
  }

  void TearDown() override {
    if (client_.magic != 0) freeclient();
    dns_view_detach(&view_);
    fs::remove_all(dir_);
    kel_mem_detach(&mctx_);
  }

  void addzone(const char *origin, const char *data) {
    std::string file = (dir_ / origin).string() + "db";
    std::ofstream(file) << data;
    dns_zone_t *z = nullptr;
    ASSERT_EQ(dns_zone_create(&z, mctx_), KEL_R_SUCCESS);
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(n, origin, 0, nullptr), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_setorigin(z, n), KEL_R_SUCCESS);
    dns_zone_setclass(z, dns_rdataclass_in);
    dns_zone_settype(z, dns_zone_master);
    ASSERT_EQ(dns_zone_setfile(z, file.c_str()), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_addzone(view_, z), KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_load(z), KEL_R_SUCCESS) << origin;
    dns_zone_detach(&z);
  }

  void newclient() { newclient(client_); }
  void newclient(ns_client_t &client) {
    client = ns_client_t{};
    client.magic = 1;
    client.mctx = mctx_;
    client.view = view_;
    ASSERT_EQ(dns_message_create(mctx_, DNS_MESSAGE_INTENTPARSE, &client.message), KEL_R_SUCCESS);
    ASSERT_EQ(ns_query_init(&client), KEL_R_SUCCESS);
    struct in_addr peer;
    inet_pton(AF_INET, "192.0.2.99", &peer);
    kel_sockaddr_fromin(&client.peeraddr, &peer, 5300);
    struct in_addr dest;
    inet_pton(AF_INET, "127.0.0.1", &dest);
    kel_netaddr_fromin(&client.destaddr, &dest);
  }

  void freeclient() { freeclient(client_); }
  void freeclient(ns_client_t &client) {
    dns_message_reset(client.message, DNS_MESSAGE_INTENTPARSE);
    ns_query_free(&client);
    dns_message_destroy(&client.message);
    client.magic = 0;
  }

  // Ends the previous request the way the client does, then asks.
  void ask(const char *qname, dns_rdatatype_t qtype, bool dnssec = false, bool rd = false,
           bool cd = false, bool tcp = true) {
    ask_on(client_, qname, qtype, dnssec, rd, cd, tcp);
  }
  void ask_on(ns_client_t &client, const char *qname, dns_rdatatype_t qtype, bool dnssec = false,
              bool rd = false, bool cd = false, bool tcp = true) {
    dns_message_reset(client.message, DNS_MESSAGE_INTENTPARSE);
    if (client.next != nullptr) {
      client.next(&client);
      client.next = nullptr;
    }
    client.attributes = (tcp ? +NS_CLIENTATTR_TCP : 0U) | extra_attributes_;
    client.ednsflags = dnssec ? +DNS_MESSAGEEXTFLAG_DO : 0U;
    client.udpsize = 4096;
    outcome = Outcome{};
    logged.clear();

    unsigned char wire[512];
    kel_buffer_t b;
    kel_buffer_init(&b, wire, sizeof(wire));
    kel_buffer_putuint16(&b, 0x1234);
    kel_buffer_putuint16(&b, (rd ? +DNS_MESSAGEFLAG_RD : 0U) | (cd ? +DNS_MESSAGEFLAG_CD : 0U));
    kel_buffer_putuint16(&b, 1);
    kel_buffer_putuint16(&b, 0);
    kel_buffer_putuint16(&b, 0);
    kel_buffer_putuint16(&b, 0);
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(n, qname, 0, nullptr), KEL_R_SUCCESS);
    kel_region_t r;
    dns_name_toregion(n, &r);
    kel_buffer_putmem(&b, r.base, r.length);
    kel_buffer_putuint16(&b, qtype);
    kel_buffer_putuint16(&b, dns_rdataclass_in);
    ASSERT_EQ(dns_message_parse(client.message, &b, 0), KEL_R_SUCCESS);
    ns_query_start(&client);
    EXPECT_EQ(outcome.references, 0) << "client reference kept";
  }

  dns_message_t *msg() { return client_.message; }
  bool aa() { return (msg()->flags & DNS_MESSAGEFLAG_AA) != 0; }

  kel_mem_t *mctx_ = nullptr;
  dns_view_t *view_ = nullptr;
  fs::path dir_;
  ns_client_t client_{};
  // Client attributes every request gets (recursion available, say).
  unsigned int extra_attributes_ = 0;
};

// One question, the answer expected: rcode, AA, the rrsets of the answer
// and authority sections, and some rrsets the additional section must hold.
struct Case {
  const char *what;
  const char *qname;
  dns_rdatatype_t qtype;
  dns_rcode_t rcode;
  bool aa;
  std::vector<Rr> answer;
  std::vector<Rr> authority;
  std::vector<Rr> additional_has;
};

TEST_F(QueryTest, LookupsOverZones) {
  const Case cases[] = {
      {"answer with apex NS and its addresses",
       "www.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {{"www.example", "A"}},
       {{"example", "NS"}},
       {{"ns1.example", "A"}, {"ns1.example", "AAAA"}}},
      {"MX answer with the exchanger's address",
       "mail.example",
       dns_rdatatype_mx,
       dns_rcode_noerror,
       true,
       {{"mail.example", "MX"}},
       {{"example", "NS"}},
       {{"mx1.example", "A"}}},
      {"SRV answer with the target's address",
       "srv.example",
       dns_rdatatype_srv,
       dns_rcode_noerror,
       true,
       {{"srv.example", "SRV"}},
       {{"example", "NS"}},
       {{"target.example", "A"}}},
      {"NS at the apex: no second copy in authority",
       "example",
       dns_rdatatype_ns,
       dns_rcode_noerror,
       true,
       {{"example", "NS"}},
       {},
       {{"ns1.example", "A"}}},
      {"referral with glue, not authoritative",
       "host.sub.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       false,
       {},
       {{"sub.example", "NS"}},
       {{"ns.sub.example", "A"}}},
      {"NXDOMAIN with SOA",
       "nope.example",
       dns_rdatatype_a,
       dns_rcode_nxdomain,
       true,
       {},
       {{"example", "SOA"}},
       {}},
      {"NODATA with SOA",
       "www.example",
       dns_rdatatype_aaaa,
       dns_rcode_noerror,
       true,
       {},
       {{"example", "SOA"}},
       {}},
      {"empty non-terminal is NODATA",
       "b.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {},
       {{"example", "SOA"}},
       {}},
      {"CNAME followed inside the zone",
       "alias.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {{"alias.example", "CNAME"}, {"www.example", "A"}},
       {{"example", "NS"}},
       {}},
      {"CNAME chain",
       "c1.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {{"c1.example", "CNAME"}, {"c2.example", "CNAME"}, {"www.example", "A"}},
       {{"example", "NS"}},
       {}},
      {"CNAME into another zone of the view",
       "ext.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {{"ext.example", "CNAME"}, {"www.other.test", "A"}},
       {{"other.test", "NS"}},
       {}},
      {"DNAME with synthesized CNAME",
       "www.dn.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {{"dn.example", "DNAME"}, {"www.dn.example", "CNAME"}, {"www.other.test", "A"}},
       {{"other.test", "NS"}},
       {}},
      {"wildcard answer under the query name",
       "anything.wild.example",
       dns_rdatatype_a,
       dns_rcode_noerror,
       true,
       {{"anything.wild.example", "A"}},
       {{"example", "NS"}},
       {}},
      {"wildcard NODATA",
       "anything.wild.example",
       dns_rdatatype_txt,
       dns_rcode_noerror,
       true,
       {},
       {{"example", "SOA"}},
       {}},
      {"ANY returns every rrset of the node",
       "ns1.example",
       dns_rdatatype_any,
       dns_rcode_noerror,
       true,
       {{"ns1.example", "A"}, {"ns1.example", "AAAA"}},
       {{"example", "NS"}},
       {}},
      {"ANY in an unsigned zone leaves DNSSEC records out",
       "hid.example",
       dns_rdatatype_any,
       dns_rcode_noerror,
       true,
       {{"hid.example", "TXT"}},
       {{"example", "NS"}},
       {}},
      {"DS at a delegation comes from the parent",
       "sub.example",
       dns_rdatatype_ds,
       dns_rcode_noerror,
       true,
       {},
       {{"example", "SOA"}},
       {}},
      {"DS for a zone served without its parent comes from that zone",
       "other.test",
       dns_rdatatype_ds,
       dns_rcode_noerror,
       true,
       {},
       {{"other.test", "SOA"}},
       {}},
      {"name outside every zone without a cache is refused",
       "www.elsewhere.test",
       dns_rdatatype_a,
       dns_rcode_refused,
       false,
       {},
       {},
       {}},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.what);
    ask(tc.qname, tc.qtype);
    EXPECT_EQ(msg()->rcode, tc.rcode);
    if (tc.rcode == dns_rcode_refused) {
      EXPECT_EQ(outcome.errors, 1);
      continue;
    }
    EXPECT_EQ(outcome.sends, 1);
    EXPECT_EQ(aa(), tc.aa);
    auto an = section(msg(), DNS_SECTION_ANSWER);
    EXPECT_EQ(an, tc.answer);
    auto au = section(msg(), DNS_SECTION_AUTHORITY);
    EXPECT_EQ(std::set<Rr>(au.begin(), au.end()),
              std::set<Rr>(tc.authority.begin(), tc.authority.end()));
    auto ad = section(msg(), DNS_SECTION_ADDITIONAL);
    for (const Rr &rr : tc.additional_has)
      EXPECT_NE(std::find(ad.begin(), ad.end(), rr), ad.end()) << rr.owner << " " << rr.type;
  }
}

TEST_F(QueryTest, NoRrsetTwiceAndAdditionalSkipsAnswerData) {
  // ns1 is both the answer and an NS target: its A must not come back in
  // the additional section, its AAAA may.
  ask("ns1.example", dns_rdatatype_a);
  auto an = section(msg(), DNS_SECTION_ANSWER);
  auto ad = section(msg(), DNS_SECTION_ADDITIONAL);
  EXPECT_EQ(an, (std::vector<Rr>{{"ns1.example", "A"}}));
  EXPECT_EQ(std::count(ad.begin(), ad.end(), Rr{"ns1.example", "A"}), 0);
  EXPECT_EQ(std::count(ad.begin(), ad.end(), Rr{"ns1.example", "AAAA"}), 1);
  EXPECT_EQ(records(msg(), DNS_SECTION_ANSWER), 1u);
}

TEST_F(QueryTest, DuplicateChecksLookThroughAnswerAuthorityAndAdditional) {
  // mail MX in the answer, the apex NS in the authority section, the
  // addresses of mx1 and ns1 in the additional section.
  ask("mail.example", dns_rdatatype_mx);
  dns_name_t *ns1 = nullptr;
  for (dns_name_t *n = msg()->sections[DNS_SECTION_ADDITIONAL].head; n != nullptr;
       n = n->link.next)
    if (text(n) == "ns1.example") ns1 = n;
  ASSERT_NE(ns1, nullptr);
  struct {
    const char *name;
    dns_rdatatype_t type;
    bool duplicate;
    dns_name_t *mname;
  } cases[] = {
      {"mail.example", dns_rdatatype_mx, true, nullptr},
      {"mail.example", dns_rdatatype_a, false, nullptr},  // answer only: no mname
      {"example", dns_rdatatype_ns, true, nullptr},
      {"ns1.example", dns_rdatatype_aaaa, true, nullptr},
      {"ns1.example", dns_rdatatype_txt, false, ns1},  // the additional name
      {"mx1.example", dns_rdatatype_any, true, nullptr},
      {"nope.example", dns_rdatatype_a, false, nullptr},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + " " + typetext(tc.type));
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(n, tc.name, 0, nullptr), KEL_R_SUCCESS);
    dns_name_t *mname = nullptr;
    EXPECT_EQ(query_isduplicate(&client_, n, tc.type, &mname), tc.duplicate);
    EXPECT_EQ(mname, tc.mname);
  }
  // Every additional name once, with each of its rrsets once.
  auto ad = section(msg(), DNS_SECTION_ADDITIONAL);
  EXPECT_EQ(std::set<Rr>(ad.begin(), ad.end()).size(), ad.size());
  std::set<std::string> owners;
  for (dns_name_t *n = msg()->sections[DNS_SECTION_ADDITIONAL].head; n != nullptr;
       n = n->link.next)
    EXPECT_TRUE(owners.insert(text(n)).second) << text(n);
}

TEST_F(QueryTest, SoaOfNegativeAnswersTakesTheMinimumTtl) {
  ask("nope.example", dns_rdatatype_a);
  dns_name_t *soaname = msg()->sections[DNS_SECTION_AUTHORITY].head;
  ASSERT_NE(soaname, nullptr);
  EXPECT_EQ(soaname->list.head->ttl, 300u);
}

TEST_F(QueryTest, SeventeenCnamesStopAfterSixteenRestarts) {
  ask("n0.loop.test", dns_rdatatype_a);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_EQ(records(msg(), DNS_SECTION_ANSWER), 17u);
  EXPECT_EQ(outcome.sends, 1);
}

TEST_F(QueryTest, DnssecProofsForDoClients) {
  struct {
    const char *what;
    const char *qname;
    dns_rdatatype_t qtype;
    dns_rcode_t rcode;
    std::vector<Rr> answer;
    std::vector<Rr> authority;
  } cases[] = {
      {"signed answer", "b.signed.test", dns_rdatatype_a, dns_rcode_noerror,
       {{"b.signed.test", "A"}, {"b.signed.test", "RRSIG(A)"}},
       {{"signed.test", "NS"}, {"signed.test", "RRSIG(NS)"}}},
      {"NODATA proves the type is absent", "b.signed.test", dns_rdatatype_txt,
       dns_rcode_noerror, {},
       {{"signed.test", "SOA"}, {"signed.test", "RRSIG(SOA)"}, {"b.signed.test", "NSEC"},
        {"b.signed.test", "RRSIG(NSEC)"}}},
      {"wildcard answer proves the name itself absent", "x.w.signed.test", dns_rdatatype_a,
       dns_rcode_noerror,
       {{"x.w.signed.test", "A"}, {"x.w.signed.test", "RRSIG(A)"}},
       {{"signed.test", "NS"}, {"signed.test", "RRSIG(NS)"}, {"*.w.signed.test", "NSEC"},
        {"*.w.signed.test", "RRSIG(NSEC)"}}},
      {"wildcard NODATA: the wildcard's NSEC under its own owner", "x.w.signed.test",
       dns_rdatatype_txt, dns_rcode_noerror, {},
       {{"signed.test", "SOA"}, {"signed.test", "RRSIG(SOA)"}, {"*.w.signed.test", "NSEC"},
        {"*.w.signed.test", "RRSIG(NSEC)"}}},
      {"NXDOMAIN proves name and wildcard absent", "c.signed.test", dns_rdatatype_a,
       dns_rcode_nxdomain, {},
       {{"signed.test", "SOA"}, {"signed.test", "RRSIG(SOA)"}, {"b.signed.test", "NSEC"},
        {"b.signed.test", "RRSIG(NSEC)"}, {"signed.test", "NSEC"},
        {"signed.test", "RRSIG(NSEC)"}}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    ask(tc.qname, tc.qtype, true);
    EXPECT_EQ(msg()->rcode, tc.rcode);
    EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), tc.answer);
    auto au = section(msg(), DNS_SECTION_AUTHORITY);
    EXPECT_EQ(std::set<Rr>(au.begin(), au.end()),
              std::set<Rr>(tc.authority.begin(), tc.authority.end()));
  }
  // Without DO the same NXDOMAIN carries only the SOA.
  ask("c.signed.test", dns_rdatatype_a, false);
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY), (std::vector<Rr>{{"signed.test", "SOA"}}));
}

TEST_F(QueryTest, AdIsClearedWhenTheAnswerIsNotSecure) {
  // Zone data is never validated by this server, so AD asked for through
  // DO does not survive into the response.
  ask("b.signed.test", dns_rdatatype_a, true);
  EXPECT_EQ(outcome.sends, 1);
  EXPECT_EQ(msg()->flags & DNS_MESSAGEFLAG_AD, 0u);
}

TEST_F(QueryTest, ResourcesAreKeptSmallAcrossRequests) {
  ns_query_t *q = &client_.query;
  ask("www.example", dns_rdatatype_a);
  auto reset = client_.next;
  ASSERT_NE(reset, nullptr);
  client_.next = nullptr;

  // Five databases in one request: two more version records than the
  // three preallocated; after the reset four stay free.
  dns_message_reset(client_.message, DNS_MESSAGE_INTENTPARSE);
  reset(&client_);
  dns_db_t *dbs[5] = {};
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(dns_db_create(mctx_, "rbt", dns_rootname, dns_dbtype_zone, dns_rdataclass_in, 0,
                            nullptr, &dbs[i]),
              KEL_R_SUCCESS);
    ASSERT_NE(query_findversion(&client_, dbs[i]), nullptr);
  }
  // Three name buffers in use: only the last one is kept.
  ASSERT_EQ(query_newnamebuf(&client_), KEL_R_SUCCESS);
  ASSERT_EQ(query_newnamebuf(&client_), KEL_R_SUCCESS);
  kel_buffer_t *last = q->namebufs.tail;
  kel_buffer_add(last, 300);  // names kept by this request
  reset(&client_);
  unsigned int nfree = 0;
  for (ns_dbversion_t *v = q->freeversions.head; v != nullptr; v = v->link.next) nfree++;
  EXPECT_EQ(nfree, 4u);
  EXPECT_EQ(q->activeversions.head, nullptr);
  EXPECT_EQ(q->namebufs.head, last);
  EXPECT_EQ(q->namebufs.tail, last);
  // ... and empty, so steady traffic never needs another one.
  EXPECT_EQ(kel_buffer_usedlength(last), 0u);
  for (dns_db_t *&db : dbs) dns_db_detach(&db);

  // No fetch outstanding: cancelling changes nothing.
  ns_query_cancel(&client_);
  EXPECT_EQ(q->fetch, nullptr);
}

TEST_F(QueryTest, ZoneDatabasesStayWithTheirRecordsBetweenRequests) {
  ns_query_t *q = &client_.query;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &zone), KEL_R_SUCCESS);

  ask("www.example", dns_rdatatype_a);
  ns_dbversion_t *record = q->activeversions.head;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(q->authzone, zone);
  EXPECT_EQ(q->authdb, record->db);
  dns_message_reset(msg(), DNS_MESSAGE_INTENTPARSE);
  client_.next(&client_);
  client_.next = nullptr;
  // Between requests: the database and its version kept, in front.
  dns_dbversion_t *version = record->version;
  EXPECT_EQ(q->freeversions.head, record);
  EXPECT_TRUE(dns_db_iscurrentversion(record->db, version));
  EXPECT_TRUE(dns_zone_dbis(zone, record->db));
  EXPECT_EQ(q->authzone, nullptr);
  EXPECT_EQ(q->authdb, nullptr);

  // Requests in another zone and back in this one take the same record up.
  struct {
    const char *qname;
    bool same;
  } cases[] = {{"mail.example", true}, {"www.other.test", false}, {"www.example", true}};
  for (const auto &tc : cases) {
    ask(tc.qname, dns_rdatatype_a);
    EXPECT_EQ(outcome.sends, 1) << tc.qname;
    EXPECT_EQ(q->activeversions.head == record, tc.same) << tc.qname;
    if (tc.same) {
      EXPECT_EQ(record->version, version) << tc.qname;
    }
    EXPECT_EQ(q->activeversions.head->acl_checked, true) << tc.qname;
  }
  dns_zone_detach(&zone);
}

// The version a client keeps between requests serves only while no change
// is committed after it: the next request reads the new one at once.  An
// idle client's old version keeps what the change removed until the
// sweep (ns_query_dropkept) lets go of it.
TEST_F(QueryTest, AKeptVersionGivesWayToACommitAndGoesWithTheSweep) {
  ns_query_t *q = &client_.query;
  BigTxt big(mctx_);
  auto commit = [&](dns_db_t *db, bool add) { big.commit(db, add); };
  auto end_request = [&] {
    dns_message_reset(msg(), DNS_MESSAGE_INTENTPARSE);
    client_.next(&client_);
    client_.next = nullptr;
  };

  ask("www.example", dns_rdatatype_a);
  ns_dbversion_t *record = q->activeversions.head;
  ASSERT_NE(record, nullptr);
  dns_db_t *db = record->db;
  dns_dbversion_t *before = record->version;
  end_request();
  ASSERT_EQ(record->version, before);

  commit(db, true);
  ask("big.example", dns_rdatatype_txt);
  EXPECT_EQ(records(msg(), DNS_SECTION_ANSWER), 200u) << "the change at once";
  ASSERT_EQ(q->activeversions.head, record);
  EXPECT_NE(record->version, before);
  EXPECT_TRUE(dns_db_iscurrentversion(db, record->version));
  end_request();

  // Taken away while the client is idle: its kept version still sees the
  // records, so their memory stays until the sweep.
  const std::size_t held = kel_mem_inuse(mctx_);
  commit(db, false);
  EXPECT_GT(kel_mem_inuse(mctx_) + 10000, held);
  ns_query_dropkept(&client_);
  EXPECT_EQ(record->version, nullptr);
  EXPECT_EQ(record->db, nullptr);
  EXPECT_LT(kel_mem_inuse(mctx_) + 30000, held) << "the removed records freed";

  ask("big.example", dns_rdatatype_txt);
  EXPECT_EQ(records(msg(), DNS_SECTION_ANSWER), 0u);
  ask("www.example", dns_rdatatype_a);
  EXPECT_EQ(records(msg(), DNS_SECTION_ANSWER), 2u);
}

// Clients on threads of their own answer while changes are committed:
// every answer reads one whole version (all the records or none), and
// once the last commit is in, each client's next answer reads it.
TEST_F(QueryTest, ClientsOnThreadsOfTheirOwnReadWholeVersionsAcrossCommits) {
  BigTxt big(mctx_);
  dns_db_t *db = nullptr;
  {
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(dns_zt_find(view_->zonetable, dbtest::Name("example."), 0, nullptr, &zone),
              KEL_R_SUCCESS);
    ASSERT_EQ(dns_zone_getdb(zone, &db), KEL_R_SUCCESS);
    dns_zone_detach(&zone);
  }
  constexpr int kThreads = 4;
  constexpr int kCommits = 61;
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      ns_client_t client{};
      newclient(client);
      while (!done.load()) {
        ask_on(client, "big.example", dns_rdatatype_txt);
        const unsigned int n = records(client.message, DNS_SECTION_ANSWER);
        EXPECT_TRUE(n == 0 || n == BigTxt::kRecords) << n << " records";
        answers++;
      }
      // The last commit added them.
      ask_on(client, "big.example", dns_rdatatype_txt);
      EXPECT_EQ(records(client.message, DNS_SECTION_ANSWER), BigTxt::kRecords);
      freeclient(client);
    });
  }
  for (int i = 0; i < kCommits; i++) {
    big.commit(db, i % 2 == 0);
    // Some answers between commits, however slow the machine.
    const int seen = answers.load();
    for (int spin = 0; spin < 20000 && answers.load() < seen + kThreads; spin++)
      std::this_thread::yield();
  }
  done = true;
  for (std::thread &th : threads) th.join();
  dns_db_detach(&db);
}

TEST_F(QueryTest, EachResponseCountsItsOutcomeInTheZonesRequestStatistics) {
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &zone), KEL_R_SUCCESS);
  kel_stats_t *stats = nullptr;
  ASSERT_EQ(kel_stats_create(mctx_, &stats, dns_nsstatscounter_max), KEL_R_SUCCESS);
  dns_zone_setrequeststats(zone, stats);
  struct {
    const char *qname;
    dns_rdatatype_t qtype;
    int outcome;
    int auth;
  } cases[] = {
      {"www.example", dns_rdatatype_a, dns_nsstatscounter_success, dns_nsstatscounter_authans},
      {"nope.example", dns_rdatatype_a, dns_nsstatscounter_nxdomain, dns_nsstatscounter_authans},
      {"www.example", dns_rdatatype_txt, dns_nsstatscounter_nxrrset, dns_nsstatscounter_authans},
      {"ns.sub.example", dns_rdatatype_a, dns_nsstatscounter_referral,
       dns_nsstatscounter_nonauthans},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.qname);
    std::uint64_t outcome0 = kel_stats_get(stats, tc.outcome);
    std::uint64_t auth0 = kel_stats_get(stats, tc.auth);
    ask(tc.qname, tc.qtype);
    EXPECT_EQ(outcome.sends, 1);
    EXPECT_EQ(kel_stats_get(stats, tc.outcome), outcome0 + 1);
    EXPECT_EQ(kel_stats_get(stats, tc.auth), auth0 + 1);
  }
  dns_zone_setrequeststats(zone, nullptr);
  kel_stats_detach(&stats);
  dns_zone_detach(&zone);
}

TEST_F(QueryTest, NameBufferIsLentWhileAtLeast255BytesAreFree) {
  ns_query_t *q = &client_.query;
  kel_buffer_t *dbuf = query_getnamebuf(&client_);
  ASSERT_NE(dbuf, nullptr);
  struct {
    unsigned int free;
    bool same;
  } cases[] = {{255, true}, {254, false}};
  for (const auto &tc : cases) {
    kel_buffer_t *tail = q->namebufs.tail;
    kel_buffer_clear(tail);
    kel_buffer_add(tail, NS_QUERY_NAMEBUF_SIZE - tc.free);
    EXPECT_EQ(query_getnamebuf(&client_) == tail, tc.same) << tc.free;
  }
}

TEST_F(QueryTest, QueryAclIsEvaluatedOncePerRequest) {
  // allow-query none on the view: refused, counted once, no answer data.
  dns_acl_t *none = nullptr;
  ASSERT_EQ(dns_acl_none(mctx_, &none), KEL_R_SUCCESS);
  view_->queryacl = none;
  ask("alias.example", dns_rdatatype_a);
  EXPECT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error, DNS_R_REFUSED);
  EXPECT_NE(client_.query.attributes & NS_QUERYATTR_QUERYOKVALID, 0u);
  EXPECT_EQ(client_.query.attributes & NS_QUERYATTR_QUERYOK, 0u);
  view_->queryacl = nullptr;
  dns_acl_detach(&none);
}

TEST_F(QueryTest, MetaTypesAndBadQuestions) {
  struct {
    dns_rdatatype_t type;
    kel_result_t error;
  } cases[] = {
      {dns_rdatatype_mailb, DNS_R_NOTIMP},
      {dns_rdatatype_maila, DNS_R_NOTIMP},
      {dns_rdatatype_tkey, DNS_R_NOTIMP},
      // Handed to the transfer service (here: refused), no reference taken.
      {dns_rdatatype_axfr, DNS_R_REFUSED},
  };
  for (const auto &tc : cases) {
    ask("www.example", tc.type);
    EXPECT_EQ(outcome.errors, 1) << tc.type;
    EXPECT_EQ(outcome.error, tc.error) << tc.type;
  }
}


TEST_F(QueryTest, QueryLogLineAndFailureLine) {
  kel_log_t *lctx = nullptr;
  ASSERT_EQ(kel_log_create(mctx_, &lctx, nullptr), KEL_R_SUCCESS);
  kel_log_setforcelog(lctx, true);
  ns_g_lctx = lctx;
  auto *server = new ns_server{};
  server->log_queries = true;
  ns_g_server = server;

  struct {
    bool rd, dnssec, cd, tcp;
    const char *line;
  } cases[] = {
      {true, false, false, false, "query: www.example IN A + (127.0.0.1)"},
      {true, true, true, false, "query: www.example IN A +DC (127.0.0.1)"},
      {false, false, false, true, "query: www.example IN A -T (127.0.0.1)"},
  };
  for (const auto &tc : cases) {
    ask("www.example", dns_rdatatype_a, tc.dnssec, tc.rd, tc.cd, tc.tcp);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), tc.line);
  }

  ask("www.example", dns_rdatatype_mailb);
  bool failed = false;
  for (const std::string &l : logged)
    if (l.rfind("query failed (NOTIMP) for www.example/IN/MAILB at query.cpp:", 0) == 0) failed = true;
  EXPECT_TRUE(failed) << (logged.empty() ? "" : logged.back());

  ns_g_server = nullptr;
  delete server;
  ns_g_lctx = nullptr;
  kel_log_destroy(&lctx);
}

TEST_F(QueryTest, AnswerShapeSwitches) {
  // DNSKEY and DS questions get neither authority nor additional data.
  ask("signed.test", dns_rdatatype_dnskey, true);
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY).size(), 0u);
  EXPECT_EQ(section(msg(), DNS_SECTION_ADDITIONAL).size(), 0u);

  // minimal-responses: the answer alone.
  view_->minimalresponses = true;
  ask("mail.example", dns_rdatatype_mx);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), (std::vector<Rr>{{"mail.example", "MX"}}));
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY).size(), 0u);
  EXPECT_EQ(section(msg(), DNS_SECTION_ADDITIONAL).size(), 0u);
  view_->minimalresponses = false;

  // The no-AA switch.
  ns_g_noaa = true;
  ask("www.example", dns_rdatatype_a);
  EXPECT_FALSE(aa());
  ns_g_noaa = false;

  // The no-SOA switch: an NXDOMAIN without SOA unless DO with a proof.
  ns_g_nosoa = true;
  ask("nope.example", dns_rdatatype_a);
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY).size(), 0u);
  ask("c.signed.test", dns_rdatatype_a, true);
  auto au = section(msg(), DNS_SECTION_AUTHORITY);
  EXPECT_NE(std::find(au.begin(), au.end(), Rr{"signed.test", "SOA"}), au.end());
  ns_g_nosoa = false;

  // zero-no-soa-ttl: an NXDOMAIN for type SOA carries TTL 0.
  dns_zone_t *zone = nullptr;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &zone), KEL_R_SUCCESS);
  dns_zone_setzeronosoattl(zone, true);
  ask("nope.example", dns_rdatatype_soa);
  ASSERT_NE(msg()->sections[DNS_SECTION_AUTHORITY].head, nullptr);
  EXPECT_EQ(msg()->sections[DNS_SECTION_AUTHORITY].head->list.head->ttl, 0u);
  ask("www.example", dns_rdatatype_soa);  // NODATA keeps the normal TTL
  ASSERT_NE(msg()->sections[DNS_SECTION_AUTHORITY].head, nullptr);
  EXPECT_EQ(msg()->sections[DNS_SECTION_AUTHORITY].head->list.head->ttl, 300u);
  dns_zone_setzeronosoattl(zone, false);
  dns_zone_detach(&zone);
}

TEST_F(QueryTest, AliasTargetsStayInTheFirstZoneWithoutAdditionalFromAuth) {
  view_->additionalfromauth = false;
  ask("ext.example", dns_rdatatype_a);
  // The CNAME is answered; the target in other.test. is refused, so the
  // partial answer goes out as it is.
  EXPECT_EQ(outcome.sends, 1);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), (std::vector<Rr>{{"ext.example", "CNAME"}}));
  view_->additionalfromauth = true;
}

TEST_F(QueryTest, RrsigQuestionAnswersOnlySignatures) {
  ask("b.signed.test", dns_rdatatype_rrsig, true);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER),
            (std::vector<Rr>{{"b.signed.test", "RRSIG(A)"}, {"b.signed.test", "RRSIG(NSEC)"}}));
  // An unsigned name: no-data with the SOA.
  ask("www.example", dns_rdatatype_rrsig);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER).size(), 0u);
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY), (std::vector<Rr>{{"example", "SOA"}}));
}

TEST_F(QueryTest, NxdomainRedirection) {
  dns_zone_t *rz = nullptr;
  std::string file = (dir_ / "redirect.db").string();
  std::ofstream(file) << "$TTL 60\n@ SOA ns hm 1 1 1 1 1\n@ NS ns\nns A 192.0.2.1\n"
                         "*.example. A 192.0.2.200\n";
  ASSERT_EQ(dns_zone_create(&rz, mctx_), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_setorigin(rz, dns_rootname), KEL_R_SUCCESS);
  dns_zone_setclass(rz, dns_rdataclass_in);
  dns_zone_settype(rz, dns_zone_redirect);
  ASSERT_EQ(dns_zone_setfile(rz, file.c_str()), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_load(rz), KEL_R_SUCCESS);
  view_->redirect = rz;

  ask("nope.example", dns_rdatatype_a);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_TRUE(aa());
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), (std::vector<Rr>{{"nope.example", "A"}}));
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY).size(), 0u);

  // A proven NXDOMAIN (secure zone, DO) is never redirected.
  ask("c.signed.test", dns_rdatatype_a, true);
  EXPECT_EQ(msg()->rcode, dns_rcode_nxdomain);

  view_->redirect = nullptr;
  dns_zone_detach(&rz);
}

TEST_F(QueryTest, OutsideTheZonesTheCacheAndTheRootHintsAnswer) {
  // No recursion is offered: a name under no zone is answered from the
  // cache, and an empty cache leads to the root servers of the hints.
  dns_cache_t *c = nullptr;
  ASSERT_EQ(dns_cache_create(mctx_, nullptr, nullptr, dns_rdataclass_in, "rbt", 0, nullptr, &c),
            KEL_R_SUCCESS);
  dns_db_t *cache = nullptr;
  ASSERT_EQ(dns_cache_getdb(c, &cache), KEL_R_SUCCESS);
  view_->cachedb = cache;

  // Without hints: SERVFAIL.
  ask("www.elsewhere.test", dns_rdatatype_a);
  EXPECT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error, DNS_R_SERVFAIL);

  dns_db_t *hints = nullptr;
  ASSERT_EQ(dns_rootns_create(mctx_, dns_rdataclass_in, nullptr, &hints), KEL_R_SUCCESS);
  view_->hints = hints;
  ask("www.elsewhere.test", dns_rdatatype_a);
  EXPECT_EQ(outcome.sends, 1);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_FALSE(aa());
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER).size(), 0u);
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY), (std::vector<Rr>{{".", "NS"}}));

  // allow-query-cache none: refused.
  dns_acl_t *none = nullptr;
  ASSERT_EQ(dns_acl_none(mctx_, &none), KEL_R_SUCCESS);
  view_->cacheacl = none;
  ask("www.elsewhere.test", dns_rdatatype_a);
  EXPECT_EQ(outcome.error, DNS_R_REFUSED);
  view_->cacheacl = nullptr;
  dns_acl_detach(&none);

  // Zone names are still answered from the zones.
  ask("www.example", dns_rdatatype_a);
  EXPECT_TRUE(aa());

  view_->hints = nullptr;
  view_->cachedb = nullptr;
  dns_db_detach(&hints);
  dns_db_detach(&cache);
  dns_cache_detach(&c);
}

TEST_F(QueryTest, QueryWithoutQuestionIsFormerr) {
  dns_message_reset(client_.message, DNS_MESSAGE_INTENTPARSE);
  outcome = Outcome{};
  unsigned char wire[12] = {0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  kel_buffer_add(&b, sizeof(wire));
  ASSERT_EQ(dns_message_parse(client_.message, &b, 0), KEL_R_SUCCESS);
  ns_query_start(&client_);
  EXPECT_EQ(outcome.errors, 1);
  EXPECT_EQ(outcome.error, DNS_R_FORMERR);
  EXPECT_EQ(outcome.references, 0);
}

TEST_F(QueryTest, ANewDatabaseOfTheZoneIsServedAtTheNextRequest) {
  ask("www.example", dns_rdatatype_a);
  ASSERT_EQ(section(msg(), DNS_SECTION_ANSWER), (std::vector<Rr>{{"www.example", "A"}}));

  std::string file = (dir_ / "example.v2").string();
  std::ofstream(file) << "$ORIGIN example.\n$TTL 60\n@ SOA ns1 hm 2 1 1 1 1\n@ NS ns1\n"
                         "ns1 A 192.0.2.1\nwww AAAA 2001:db8::10\n";
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  dns_db_t *db = nullptr;
  ASSERT_EQ(dns_db_create(mctx_, "rbt", origin, dns_dbtype_zone, dns_rdataclass_in, 0, nullptr,
                          &db),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_db_load(db, file.c_str()), KEL_R_SUCCESS);
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &zone), KEL_R_SUCCESS);
  dns_db_t *olddb = nullptr;
  ASSERT_EQ(dns_zone_getdb(zone, &olddb), KEL_R_SUCCESS);
  ASSERT_EQ(dns_zone_replacedb(zone, db, false), KEL_R_SUCCESS);

  ask("www.example", dns_rdatatype_a);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER).size(), 0u);
  ask("www.example", dns_rdatatype_aaaa);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), (std::vector<Rr>{{"www.example", "AAAA"}}));
  // No record of the client keeps the replaced database alive.
  dns_message_reset(msg(), DNS_MESSAGE_INTENTPARSE);
  client_.next(&client_);
  client_.next = nullptr;
  for (ns_dbversionlist *list : {&client_.query.activeversions, &client_.query.freeversions})
    for (ns_dbversion_t *v = list->head; v != nullptr; v = v->link.next)
      EXPECT_NE(v->db, olddb);
  dns_db_detach(&olddb);
  dns_db_detach(&db);
  dns_zone_detach(&zone);
}

// A zone deleted while a request that read it is still going (its
// response on the way, or a fetch it waits for): the view the client
// holds no longer keeps the zone, and the request's end must not read it.
// A request that waits holds its zones; the others' records let go of the
// database no zone serves any more.
TEST_F(QueryTest, AZoneDeletedDuringARequestIsNotReadAtItsEnd) {
  ns_query_t *q = &client_.query;
  struct {
    const char *qname;
    const char *origin;
    bool waits;  // the request waits for a fetch when the zone goes
  } cases[] = {{"www.example", "example.", false}, {"www.other.test", "other.test.", true}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.qname);
    dbtest::Name origin(tc.origin);
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &zone), KEL_R_SUCCESS);
    ask(tc.qname, dns_rdatatype_a);
    ASSERT_EQ(outcome.sends, 1);
    ns_dbversion_t *record = q->activeversions.head;
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(q->authzone, zone);
    dns_db_t *db = nullptr;
    dns_db_attach(record->db, &db);
    if (tc.waits) query_holdzones(&client_);

    // Deleted: out of the view, and its last reference gone.
    ASSERT_EQ(dns_zt_unmount(view_->zonetable, zone), KEL_R_SUCCESS);
    dns_zone_detach(&zone);
    EXPECT_EQ(dns_db_isserved(db), tc.waits) << "the zone is gone unless held";
    if (tc.waits) {
      // Counting the answer and its additional data still read the zone.
      EXPECT_TRUE(dns_name_equal(dns_zone_getorigin(q->authzone), origin));
    }

    dns_message_reset(msg(), DNS_MESSAGE_INTENTPARSE);
    client_.next(&client_);
    client_.next = nullptr;
    EXPECT_FALSE(dns_db_isserved(db)) << "the held zone goes with the request";
    EXPECT_EQ(record->heldzone, nullptr);
    EXPECT_EQ(record->db, nullptr) << "a database no zone serves is not kept";
    EXPECT_EQ(q->freeversions.tail, record);
    dns_db_detach(&db);
  }
  // The other zones still answer.
  ask("www.signed.test", dns_rdatatype_a);
  EXPECT_EQ(outcome.sends, 1);
  EXPECT_EQ(msg()->rcode, dns_rcode_nxdomain);
}

TEST_F(QueryTest, GlueThatIsTheQuestionLeadsTheAdditionalSectionAsRequired) {
  ask("ns.sub.example", dns_rdatatype_a);
  EXPECT_FALSE(aa());
  EXPECT_EQ(section(msg(), DNS_SECTION_AUTHORITY), (std::vector<Rr>{{"sub.example", "NS"}}));
  dns_name_t *first = msg()->sections[DNS_SECTION_ADDITIONAL].head;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(text(first), "ns.sub.example");
  ASSERT_NE(first->list.head, nullptr);
  EXPECT_EQ(first->list.head->type, dns_rdatatype_a);
  EXPECT_NE(first->list.head->attributes & DNS_RDATASETATTR_REQUIRED, 0u);
}

// A referral's glue is read at the version the request answers from, as
// the referral itself: an update committed while the answer is being
// built must not show half of it.  With the additional-data cache the
// glue comes from the entries of that version.
TEST_F(QueryTest, ReferralGlueIsReadAtTheRequestsVersion) {
  dbtest::Name glue("ns.sub.example.");
  dbtest::Name cut("sub.example.");
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "with the additional-data cache" : "without it");
    if (cached) {
      ASSERT_EQ(dns_acache_create(&view_->acache, mctx_, nullptr, nullptr), KEL_R_SUCCESS);
    }
    const std::vector<Rr> before = {{"ns.sub.example", "A"}};
    ask("www.sub.example", dns_rdatatype_a);
    ASSERT_EQ(section(msg(), DNS_SECTION_ADDITIONAL), before);
    if (cached) {
      EXPECT_GT(dns_acache_inuse(view_->acache), 0u) << "the referral kept no entries";
    }

    ask("www.example", dns_rdatatype_a);
    ns_query_t *q = &client_.query;
    ns_dbversion_t *dbv = q->activeversions.head;
    ASSERT_NE(dbv, nullptr);
    dns_db_t *db = dbv->db;

    // Meanwhile an update gives the glue an AAAA.
    dns_dbversion_t *w = nullptr;
    ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(db, glue, false, &node), KEL_R_SUCCESS);
    dbtest::Records aaaa(mctx_, "AAAA", {"2001:db8::40"});
    ASSERT_EQ(dns_db_addrdataset(db, node, w, 0, &aaaa.rds, 0, nullptr), KEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &w, true);

    // The delegation's NS at the request's version goes in as a referral
    // puts it.
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    dns_rdataset_t *ns = query_newrdataset(&client_);
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(dns_db_findext(db, cut, dbv->version, dns_rdatatype_ns, 0, 0, &node, found,
                             nullptr, nullptr, ns, nullptr),
              DNS_R_DELEGATION);
    dns_db_detachnode(db, &node);
    q->gluedb = db;
    query_addrdataset(&client_, found, ns);
    q->gluedb = nullptr;
    found->list = {};
    query_putrdataset(&client_, &ns);

    std::vector<Rr> glue_rrsets;
    for (const Rr &rr : section(msg(), DNS_SECTION_ADDITIONAL))
      if (rr.owner == "ns.sub.example") glue_rrsets.push_back(rr);
    EXPECT_EQ(glue_rrsets, before);

    // The next request answers from the new version; the update is taken
    // back for the next round.
    ask("www.sub.example", dns_rdatatype_a);
    EXPECT_EQ(section(msg(), DNS_SECTION_ADDITIONAL),
              (std::vector<Rr>{{"ns.sub.example", "A"}, {"ns.sub.example", "AAAA"}}));
    ASSERT_EQ(dns_db_newversion(db, &w), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_findnode(db, glue, false, &node), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_deleterdataset(db, node, w, dns_rdatatype_aaaa, 0), KEL_R_SUCCESS);
    dns_db_detachnode(db, &node);
    dns_db_closeversion(db, &w, true);
  }
}

TEST_F(QueryTest, ZoneQueryAclsAreTheirOwn) {
  dns_acl_t *none = nullptr;
  ASSERT_EQ(dns_acl_none(mctx_, &none), KEL_R_SUCCESS);
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(origin, "other.test.", 0, nullptr), KEL_R_SUCCESS);
  dns_zone_t *other = nullptr;
  ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &other), KEL_R_SUCCESS);
  dns_zone_setqueryacl(other, none);

  struct {
    const char *what;
    const char *qname;
    bool rd;
    bool refused;
    std::vector<Rr> answer;
  } cases[] = {
      {"the closed zone refuses", "www.other.test", false, true, {}},
      {"the open zone answers", "www.example", false, false, {{"www.example", "A"}}},
      // The alias is answered; its target in the closed zone is not, and
      // the partial answer goes out (the refusal is only counted).
      {"alias into the closed zone", "ext.example", false, false, {{"ext.example", "CNAME"}}},
      {"the same with RD", "ext.example", true, false, {{"ext.example", "CNAME"}}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    ask(tc.qname, dns_rdatatype_a, false, tc.rd);
    if (tc.refused) {
      EXPECT_EQ(outcome.error, DNS_R_REFUSED);
      continue;
    }
    EXPECT_EQ(outcome.sends, 1);
    EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), tc.answer);
  }

  // allow-query-on of a zone: matched against the destination address.
  dns_zone_clearqueryacl(other);
  dns_zone_setqueryonacl(other, none);
  ask("www.other.test", dns_rdatatype_a);
  EXPECT_EQ(outcome.error, DNS_R_REFUSED);
  dns_zone_clearqueryonacl(other);
  ask("www.other.test", dns_rdatatype_a);
  EXPECT_EQ(outcome.sends, 1);

  dns_zone_detach(&other);
  dns_acl_detach(&none);
}

// A zone and a zone of its own below it (no delegation between them): the
// parent also has stale data at a name inside the child.
class NestedZoneQueryTest : public QueryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, "nested", &view_), KEL_R_SUCCESS);
    dir_ = fs::temp_directory_path() / ("querytestn." + std::to_string(getpid()));
    fs::create_directories(dir_);
    addzone("top.test.",
            "$ORIGIN top.test.\n$TTL 300\n@ SOA ns hm 1 1 1 1 1\n@ NS ns\nns A 192.0.2.1\n"
            "@ MX 10 mx.kid\n@ MX 20 mx\nmx AAAA 2001:db8::25\nmx.kid A 192.0.2.99\n");
    addzone("kid.top.test.",
            "$ORIGIN kid.top.test.\n$TTL 300\n@ SOA ns hm 1 1 1 1 1\n@ NS ns\nns A 192.0.2.2\n"
            "mx AAAA 2001:db8::77\n");
    dns_view_freeze(view_);
    newclient();
  }
};

TEST_F(NestedZoneQueryTest, AdditionalNamesComeFromTheClosestZone) {
  // The exchanger in the child is answered from the child (its AAAA, not
  // the parent's A); the one in the answer's own zone from that zone.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ask("top.test", dns_rdatatype_mx);
    EXPECT_EQ(outcome.sends, 1);
    auto ad = section(msg(), DNS_SECTION_ADDITIONAL);
    EXPECT_EQ(std::count(ad.begin(), ad.end(), Rr{"mx.kid.top.test", "AAAA"}), 1);
    EXPECT_EQ(std::count(ad.begin(), ad.end(), Rr{"mx.kid.top.test", "A"}), 0);
    EXPECT_EQ(std::count(ad.begin(), ad.end(), Rr{"mx.top.test", "AAAA"}), 1);
    EXPECT_EQ(std::count(ad.begin(), ad.end(), Rr{"ns.top.test", "A"}), 1);
  }
}

// Whether the answer's zone has another zone below it is remembered from
// one request to the next: a zone mounted or unmounted in between (an
// added or deleted zone) counts at once.
TEST_F(NestedZoneQueryTest, AZoneMountedOrUnmountedBetweenRequestsCountsAtOnce) {
  dbtest::Name kid("kid.top.test.");
  dns_zone_t *child = nullptr;
  ASSERT_EQ(dns_zt_find(view_->zonetable, kid, 0, nullptr, &child), KEL_R_SUCCESS);
  struct {
    bool mounted;
    const char *exchanger;  // the rrset of mx.kid.top.test the answer carries
  } rounds[] = {{false, "A"}, {false, "A"}, {true, "AAAA"}, {true, "AAAA"}, {false, "A"}};
  bool now = true;
  for (const auto &r : rounds) {
    SCOPED_TRACE(r.mounted ? "child mounted" : "child unmounted");
    if (r.mounted != now) {
      ASSERT_EQ(r.mounted ? dns_zt_mount(view_->zonetable, child)
                          : dns_zt_unmount(view_->zonetable, child),
                KEL_R_SUCCESS);
      now = r.mounted;
    }
    ask("top.test", dns_rdatatype_mx);
    auto ad = section(msg(), DNS_SECTION_ADDITIONAL);
    std::vector<Rr> exchanger;
    for (const Rr &rr : ad)
      if (rr.owner == "mx.kid.top.test") exchanger.push_back(rr);
    EXPECT_EQ(exchanger, (std::vector<Rr>{{"mx.kid.top.test", r.exchanger}}));
  }
  if (!now) {
    ASSERT_EQ(dns_zt_mount(view_->zonetable, child), KEL_R_SUCCESS);
  }
  dns_zone_detach(&child);
}

// An NSEC3 zone built here, with the chain's hashes computed from the names.
class Nsec3QueryTest : public QueryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, "n3", &view_), KEL_R_SUCCESS);
    dir_ = fs::temp_directory_path() / ("querytest3." + std::to_string(getpid()));
    fs::create_directories(dir_);
    const char *names[] = {"n3.test.", "a.n3.test.", "ns.n3.test.", "sub.n3.test.",
                           "w.n3.test.", "*.w.n3.test."};
    const char *types[] = {"SOA NS DNSKEY NSEC3PARAM RRSIG", "A RRSIG", "A RRSIG", "NS", "",
                           "A RRSIG"};
    std::vector<std::pair<std::string, std::string>> chain;  // hash label, types
    dns_fixedname_t ofn;
    dns_name_t *origin = dns_fixedname_initname(&ofn);
    ASSERT_EQ(dns_name_fromstring(origin, "n3.test.", 0, nullptr), KEL_R_SUCCESS);
    for (int i = 0; i < 6; i++) {
      std::string h = hashlabel(names[i], origin);
      chain.push_back({h, types[i]});
      hashes_[names[i]] = h;
    }
    std::sort(chain.begin(), chain.end());
    std::string z =
        "$ORIGIN n3.test.\n$TTL 300\n"
        "@ SOA ns hm 1 3600 900 604800 60\n"
        "@ RRSIG SOA 8 2 300 20300101000000 20200101000000 1 n3.test. AAAA\n"
        "@ NS ns\n@ RRSIG NS 8 2 300 20300101000000 20200101000000 1 n3.test. AAAA\n"
        "@ DNSKEY 257 3 8 AwEAAcw5QLr0Ry8gdB6VhFKl0tDgvtPnz7tg7i8hEM6PTiaD0mCE5kP2SqeN4PuXzM/n1DEkFEYuDRqBPnRMr4jD3zs=\n"
        "@ NSEC3PARAM 1 0 1 AABB\n"
        "a A 192.0.2.1\na RRSIG A 8 3 300 20300101000000 20200101000000 1 n3.test. AAAA\n"
        "ns A 192.0.2.2\nns RRSIG A 8 3 300 20300101000000 20200101000000 1 n3.test. AAAA\n"
        "sub NS ns.sub\nns.sub A 192.0.2.3\n"
        "*.w A 192.0.2.4\n*.w RRSIG A 8 3 300 20300101000000 20200101000000 1 n3.test. AAAA\n";
    for (size_t i = 0; i < chain.size(); i++) {
      const auto &next = chain[(i + 1) % chain.size()];
      z += chain[i].first + " NSEC3 1 0 1 AABB " + next.first + " " + chain[i].second + "\n";
      z += chain[i].first + " RRSIG NSEC3 8 3 300 20300101000000 20200101000000 1 n3.test. AAAA\n";
    }
    addzone("n3.test.", z.c_str());
    dns_view_freeze(view_);
    newclient();
  }

  std::string hashlabel(const char *name, const dns_name_t *origin) {
    dns_fixedname_t nfn, hfn;
    dns_name_t *n = dns_fixedname_initname(&nfn);
    EXPECT_EQ(dns_name_fromstring(n, name, 0, nullptr), KEL_R_SUCCESS);
    dns_fixedname_init(&hfn);
    const unsigned char salt[] = {0xaa, 0xbb};
    EXPECT_EQ(dns_nsec3_hashname(&hfn, nullptr, nullptr, n, origin, 1, 1, salt, sizeof(salt)),
              KEL_R_SUCCESS);
    std::string t = text(dns_fixedname_name(&hfn));
    return t.substr(0, t.find('.'));
  }

  // The chain member covering or matching the hash of name.
  std::string owner_for(const char *name) {
    dns_fixedname_t ofn;
    dns_name_t *origin = dns_fixedname_initname(&ofn);
    EXPECT_EQ(dns_name_fromstring(origin, "n3.test.", 0, nullptr), KEL_R_SUCCESS);
    std::string h = hashlabel(name, origin);
    std::vector<std::string> sorted;
    for (auto &kv : hashes_) sorted.push_back(kv.second);
    std::sort(sorted.begin(), sorted.end());
    std::string best = sorted.back();  // wraps around
    for (const std::string &s : sorted)
      if (strcasecmp(s.c_str(), h.c_str()) <= 0) best = s;
    return best + ".n3.test";
  }

  std::set<std::string> nsec3owners() {
    std::set<std::string> out;
    for (const Rr &rr : section(msg(), DNS_SECTION_AUTHORITY))
      if (rr.type == "NSEC3") out.insert(rr.owner);
    return out;
  }

  std::map<std::string, std::string> hashes_;
};

TEST_F(Nsec3QueryTest, ProofsOfNonExistence) {
  // NXDOMAIN: closest encloser match, next closer and wildcard covered.
  ask("x.n3.test", dns_rdatatype_a, true);
  EXPECT_EQ(msg()->rcode, dns_rcode_nxdomain);
  std::set<std::string> want = {owner_for("n3.test."), owner_for("x.n3.test."),
                                owner_for("*.n3.test.")};
  EXPECT_EQ(nsec3owners(), want);

  // Wildcard answer: only the NSEC3 covering the next closer name, not the
  // one matching the closest encloser w.n3.test.
  ask("x.w.n3.test", dns_rdatatype_a, true);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER),
            (std::vector<Rr>{{"x.w.n3.test", "A"}, {"x.w.n3.test", "RRSIG(A)"}}));
  EXPECT_EQ(nsec3owners(), (std::set<std::string>{owner_for("x.w.n3.test.")}));

  // Wildcard NODATA: closest encloser match, next closer covered, wildcard match.
  ask("x.w.n3.test", dns_rdatatype_txt, true);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_EQ(nsec3owners(), (std::set<std::string>{owner_for("w.n3.test."),
                                                  owner_for("x.w.n3.test."),
                                                  owner_for("*.w.n3.test.")}));

  // NODATA: the NSEC3 matching the name.
  ask("a.n3.test", dns_rdatatype_txt, true);
  EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
  EXPECT_EQ(nsec3owners(), (std::set<std::string>{owner_for("a.n3.test.")}));

  // Referral to an unsigned child: the NSEC3 of the cut proves no DS.
  ask("www.sub.n3.test", dns_rdatatype_a, true);
  EXPECT_FALSE(aa());
  auto au = section(msg(), DNS_SECTION_AUTHORITY);
  EXPECT_NE(std::find(au.begin(), au.end(), Rr{"sub.n3.test", "NS"}), au.end());
  EXPECT_EQ(nsec3owners(), (std::set<std::string>{owner_for("sub.n3.test.")}));
  auto ad = section(msg(), DNS_SECTION_ADDITIONAL);
  EXPECT_NE(std::find(ad.begin(), ad.end(), Rr{"ns.sub.n3.test", "A"}), ad.end());
}

// AAAA filtering by client address family, mode, DNSSEC and ACL, as the
// response goes out (the zone counts as signed: it has a key and an NSEC
// chain start; its signatures are placeholders): the renderer leaves out AAAA rrsets of a response
// marked for filtering, which `given` does the same way.
class FilterAaaaQueryTest : public QueryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, "filter", &view_), KEL_R_SUCCESS);
    dir_ = fs::temp_directory_path() / ("querytestf." + std::to_string(getpid()));
    fs::create_directories(dir_);
    addzone("dual.test.", R"(
$ORIGIN dual.test.
$TTL 300
@       SOA   ns hm 1 3600 900 604800 60
@       NS    ns
@       DNSKEY 257 3 8 AwEAAcw5QLr0Ry8gdB6VhFKl0tDgvtPnz7tg7i8hEM6PTiaD0mCE5kP2SqeN4PuXzM/n1DEkFEYuDRqBPnRMr4jD3zs=
@       NSEC  both.dual.test. SOA NS DNSKEY NSEC
ns      A     192.0.2.80
both    A     192.0.2.81
both    AAAA  2001:db8::81
six     AAAA  2001:db8::82
sig     A     192.0.2.83
sig     RRSIG A 8 3 300 20300101000000 20200101000000 1 dual.test. AAAA
sig     AAAA  2001:db8::83
sig     RRSIG AAAA 8 3 300 20300101000000 20200101000000 1 dual.test. AAAA
mx      MX    10 both
)");
    dns_view_freeze(view_);
    newclient();
  }

  void TearDown() override {
    if (view_ != nullptr && view_->v4_aaaa_acl != nullptr) dns_acl_detach(&view_->v4_aaaa_acl);
    QueryTest::TearDown();
  }

  void peer(const char *address) {
    if (std::strchr(address, ':') == nullptr) {
      struct in_addr a;
      ASSERT_EQ(inet_pton(AF_INET, address, &a), 1);
      kel_sockaddr_fromin(&client_.peeraddr, &a, 5300);
    } else {
      struct in6_addr a;
      ASSERT_EQ(inet_pton(AF_INET6, address, &a), 1);
      kel_sockaddr_fromin6(&client_.peeraddr, &a, 5300);
    }
  }

  void only(const char *address, bool match_mapped) {
    if (view_->v4_aaaa_acl != nullptr) dns_acl_detach(&view_->v4_aaaa_acl);
    view_->aclenv.match_mapped = match_mapped;
    if (address == nullptr) return;
    ASSERT_EQ(dns_acl_create(mctx_, 0, &view_->v4_aaaa_acl), KEL_R_SUCCESS);
    struct in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, address, &a), 1);
    kel_netaddr_t na;
    kel_netaddr_fromin(&na, &a);
    ASSERT_EQ(dns_acl_addprefix(view_->v4_aaaa_acl, &na, 32, false), KEL_R_SUCCESS);
  }

  std::vector<Rr> given(dns_section_t s) {
    auto rrs = section(msg(), s);
    if ((client_.attributes & NS_CLIENTATTR_FILTER_AAAA) != 0)
      std::erase_if(rrs, [](const Rr &r) { return r.type == "AAAA" || r.type == "RRSIG(AAAA)"; });
    return rrs;
  }
};

TEST_F(FilterAaaaQueryTest, IPv4AndMappedClientsAreFilteredNativeIPv6NeverIs) {
  const char *v4 = "192.0.2.99", *mapped = "::ffff:192.0.2.99", *v6 = "2001:db8::99";
  const Rr bothA{"both.dual.test", "A"}, bothAAAA{"both.dual.test", "AAAA"};
  const Rr sigAAAA{"sig.dual.test", "AAAA"}, sigRRSIG{"sig.dual.test", "RRSIG(AAAA)"};
  const Rr six{"six.dual.test", "AAAA"};
  struct {
    const char *what;
    const char *peer;
    dns_v4_aaaa_t mode;
    const char *qname;
    dns_rdatatype_t qtype;
    bool dnssec;
    std::vector<Rr> answer;
  } cases[] = {
      {"IPv4, A and AAAA", v4, dns_v4_aaaa_filter, "both.dual.test", dns_rdatatype_aaaa, false, {}},
      {"mapped, A and AAAA", mapped, dns_v4_aaaa_filter, "both.dual.test", dns_rdatatype_aaaa,
       false, {}},
      {"native IPv6", v6, dns_v4_aaaa_filter, "both.dual.test", dns_rdatatype_aaaa, false,
       {bothAAAA}},
      {"native IPv6, break-dnssec", v6, dns_v4_aaaa_break_dnssec, "both.dual.test",
       dns_rdatatype_aaaa, false, {bothAAAA}},
      {"filtering off", v4, dns_v4_aaaa_ok, "both.dual.test", dns_rdatatype_aaaa, false,
       {bothAAAA}},
      {"IPv4, AAAA only", v4, dns_v4_aaaa_filter, "six.dual.test", dns_rdatatype_aaaa, false,
       {six}},
      {"mapped, AAAA only", mapped, dns_v4_aaaa_break_dnssec, "six.dual.test",
       dns_rdatatype_aaaa, false, {six}},
      {"signed AAAA for a DNSSEC client", v4, dns_v4_aaaa_filter, "sig.dual.test",
       dns_rdatatype_aaaa, true, {sigAAAA, sigRRSIG}},
      {"signed AAAA for a mapped DNSSEC client", mapped, dns_v4_aaaa_filter, "sig.dual.test",
       dns_rdatatype_aaaa, true, {sigAAAA, sigRRSIG}},
      {"signed AAAA without DO", mapped, dns_v4_aaaa_filter, "sig.dual.test", dns_rdatatype_aaaa,
       false, {}},
      {"signed AAAA, break-dnssec", v4, dns_v4_aaaa_break_dnssec, "sig.dual.test",
       dns_rdatatype_aaaa, true, {}},
      {"ANY, IPv4", v4, dns_v4_aaaa_filter, "both.dual.test", dns_rdatatype_any, false, {bothA}},
      {"ANY, mapped", mapped, dns_v4_aaaa_filter, "both.dual.test", dns_rdatatype_any, false,
       {bothA}},
      {"ANY, native IPv6", v6, dns_v4_aaaa_break_dnssec, "both.dual.test", dns_rdatatype_any,
       false, {bothA, bothAAAA}},
      {"ANY, AAAA only", v4, dns_v4_aaaa_filter, "six.dual.test", dns_rdatatype_any, false,
       {six}},
      {"ANY, AAAA only, break-dnssec", mapped, dns_v4_aaaa_break_dnssec, "six.dual.test",
       dns_rdatatype_any, false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    view_->v4_aaaa = c.mode;
    peer(c.peer);
    ask(c.qname, c.qtype, c.dnssec);
    EXPECT_EQ(outcome.sends, 1);
    EXPECT_EQ(msg()->rcode, dns_rcode_noerror);
    auto answer = given(DNS_SECTION_ANSWER);
    std::sort(answer.begin(), answer.end());
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(FilterAaaaQueryTest, AdditionalDataFollowsTheClientsFamily) {
  view_->v4_aaaa = dns_v4_aaaa_filter;
  const Rr bothA{"both.dual.test", "A"}, bothAAAA{"both.dual.test", "AAAA"};
  struct {
    const char *peer;
    bool aaaa;
  } cases[] = {{"192.0.2.99", false}, {"::ffff:192.0.2.99", false}, {"2001:db8::99", true},
               {"192.0.2.99", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peer);
    peer(c.peer);
    ask("mx.dual.test", dns_rdatatype_mx);
    auto ad = given(DNS_SECTION_ADDITIONAL);
    EXPECT_EQ(std::count(ad.begin(), ad.end(), bothA), 1);
    EXPECT_EQ(std::count(ad.begin(), ad.end(), bothAAAA), c.aaaa ? 1 : 0);
  }
}

TEST_F(FilterAaaaQueryTest, TheFilterAclSeesMappedClientsAsIPv4OnlyWhenTheServerMatchesMapped) {
  view_->v4_aaaa = dns_v4_aaaa_filter;
  struct {
    const char *what;
    const char *acl;
    bool match_mapped;
    const char *peer;
    bool filtered;
  } cases[] = {
      {"in the ACL", "192.0.2.99", false, "192.0.2.99", true},
      {"outside the ACL", "192.0.2.98", false, "192.0.2.99", false},
      {"mapped, ACL of its IPv4 address, mapped not matched", "192.0.2.99", false,
       "::ffff:192.0.2.99", false},
      {"mapped, ACL of its IPv4 address, mapped matched", "192.0.2.99", true,
       "::ffff:192.0.2.99", true},
      {"mapped outside the ACL, mapped matched", "192.0.2.98", true, "::ffff:192.0.2.99", false},
      {"mapped, no ACL", nullptr, false, "::ffff:192.0.2.99", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    only(c.acl, c.match_mapped);
    peer(c.peer);
    ask("both.dual.test", dns_rdatatype_aaaa);
    EXPECT_EQ(given(DNS_SECTION_ANSWER).empty(), c.filtered);
  }
}

}  // namespace

// The answer memo keeps only what one zone version alone answers, the
// same every time: the query marks such a response for the send to keep.
TEST_F(QueryTest, OnlyAnswersOfOneZoneVersionAreMarkedForTheMemo) {
  view_->minimalresponses = true;
  struct Case {
    const char *what;
    const char *qname;
    dns_rdatatype_t qtype;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"an answer of the zone", "mail.example", dns_rdatatype_mx, true},
      {"a name the zone has not", "nope.example", dns_rdatatype_a, true},
      {"a referral with its glue", "host.sub.example", dns_rdatatype_a, true},
      {"an alias into another zone", "ext.example", dns_rdatatype_a, false},
      {"a question for every type", "www.example", dns_rdatatype_any, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ask(c.qname, c.qtype);
    EXPECT_EQ(outcome.sends, 1);
    EXPECT_EQ(outcome.kept, c.kept);
  }

  // A view that recurses, its cache holding the answer below the zone's
  // delegation: the cache answers, and that is never kept.
  dns_cache_t *c = nullptr;
  ASSERT_EQ(dns_cache_create(mctx_, nullptr, nullptr, dns_rdataclass_in, "rbt", 0, nullptr, &c),
            KEL_R_SUCCESS);
  dns_db_t *cache = nullptr;
  ASSERT_EQ(dns_cache_getdb(c, &cache), KEL_R_SUCCESS);
  {
    dbtest::Records r(mctx_, "A", {"192.0.2.77"}, 300);
    r.rds.trust = dns_trust_authanswer;
    dns_fixedname_t fn;
    dns_name_t *n = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(n, "host.sub.example.", 0, nullptr), KEL_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(cache, n, true, &node), KEL_R_SUCCESS);
    ASSERT_EQ(dns_db_addrdataset(cache, node, nullptr, 0, &r.rds, 0, nullptr), KEL_R_SUCCESS);
    dns_db_detachnode(cache, &node);
  }
  view_->cachedb = cache;
  extra_attributes_ = NS_CLIENTATTR_RA;
  ask("host.sub.example", dns_rdatatype_a, false, true);
  EXPECT_EQ(outcome.sends, 1);
  EXPECT_EQ(section(msg(), DNS_SECTION_ANSWER), (std::vector<Rr>{{"host.sub.example", "A"}}));
  EXPECT_FALSE(outcome.kept);
  // The zone's own answers in that view still are.
  ask("mail.example", dns_rdatatype_mx, false, true);
  EXPECT_TRUE(outcome.kept);

  extra_attributes_ = 0;
  view_->cachedb = nullptr;
  view_->minimalresponses = false;
  dns_db_detach(&cache);
  dns_cache_detach(&c);
}

// A flood through the answer memo in a rate-limited view gets exactly
// what it gets without the memo: the same verdicts in the same order, the
// same bytes for every reply (answers and slips), the same counters and
// the same log lines.  The mix holds answers, NXDOMAIN (two names counted
// as the zone's), a referral, wildcard answers, no data, an alias, a
// spelling the zone does not use, and TCP; a few seconds of it, each
// question asked more often than its rate, in both modes (limiting, and
// logging only).
TEST_F(QueryTest, RateLimitedFloodGetsTheSameVerdictsThroughTheMemo) {
  struct Ask {
    const char *qname;
    dns_rdatatype_t qtype;
    bool tcp;
  };
  const std::vector<Ask> mix = {
      {"www.example", dns_rdatatype_a, false},
      {"nope.example", dns_rdatatype_a, false},
      {"gone.nope.example", dns_rdatatype_aaaa, false},
      {"host.sub.example", dns_rdatatype_a, false},
      {"x.wild.example", dns_rdatatype_a, false},
      {"y.wild.example", dns_rdatatype_a, false},
      {"www.example", dns_rdatatype_txt, false},
      {"alias.example", dns_rdatatype_a, false},
      {"WWW.Example", dns_rdatatype_a, false},
      {"www.example", dns_rdatatype_a, true},
  };
  const std::vector<std::pair<const char *, int>> counters = {
      {"authans", dns_nsstatscounter_authans},
      {"nonauthans", dns_nsstatscounter_nonauthans},
      {"success", dns_nsstatscounter_success},
      {"nxdomain", dns_nsstatscounter_nxdomain},
      {"nxrrset", dns_nsstatscounter_nxrrset},
      {"referral", dns_nsstatscounter_referral},
      {"ratedropped", dns_nsstatscounter_ratedropped},
      {"rateslipped", dns_nsstatscounter_rateslipped},
      {"dropped", dns_nsstatscounter_dropped},
  };

  kel_log_t *lctx = nullptr;
  ASSERT_EQ(kel_log_create(mctx_, &lctx, nullptr), KEL_R_SUCCESS);
  kel_log_setforcelog(lctx, true);
  ns_g_lctx = lctx;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  ASSERT_EQ(dns_name_fromstring(origin, "example.", 0, nullptr), KEL_R_SUCCESS);
  dns_zone_t *zone = nullptr;
  ASSERT_EQ(dns_zt_find(view_->zonetable, origin, 0, nullptr, &zone), KEL_R_SUCCESS);
  render_sends = true;

  struct Run {
    std::vector<std::string> events;
    int from_memo = 0, slips_from_memo = 0, drops = 0, slips = 0;
  };
  auto flood = [&](bool memo, bool log_only) {
    Run run;
    ns_g_clienttest = !memo;  // which rules the memo out
    ns_memo::gate() = ns_memo::Gate{};
    dns_rrl_view_destroy(view_);
    dns_rrl_t *rrl = nullptr;
    EXPECT_EQ(dns_rrl_init(&rrl, view_, 64), KEL_R_SUCCESS);
    rrl->max_entries = 1000;
    for (dns_rrl_rate_t *rate : {&rrl->responses_per_second, &rrl->referrals_per_second,
                                 &rrl->nodata_per_second, &rrl->nxdomains_per_second,
                                 &rrl->slip}) {
      rate->r = 2;
      rate->scaled = 2;
    }
    rrl->responses_per_second.str = "responses-per-second";
    rrl->log_only = log_only;
    kel_stats_t *stats = nullptr;
    EXPECT_EQ(kel_stats_create(mctx_, &stats, dns_nsstatscounter_max), KEL_R_SUCCESS);
    dns_zone_setrequeststats(zone, stats);
    for (unsigned int second = 0; second < 3; second++) {
      client_.now = 1900000000 + second;
      for (int round = 0; round < 4; round++) {
        for (const Ask &a : mix) {
          ask(a.qname, a.qtype, false, false, false, a.tcp);
          std::string e = std::string(a.qname) + "/" + std::to_string(a.qtype) + ": ";
          if (outcome.sends == 1) {
            const bool tc = (outcome.wire[2] & (DNS_MESSAGEFLAG_TC >> 8)) != 0;
            run.slips += tc;
            run.from_memo += outcome.from_memo;
            run.slips_from_memo += outcome.from_memo && tc;
            e += "sent";
            for (unsigned char c : outcome.wire) e += " " + std::to_string(c);
          } else {
            run.drops++;
            e += "sends " + std::to_string(outcome.sends) + " nexts " +
                 std::to_string(outcome.nexts) + " " + kel_result_totext(outcome.error);
          }
          for (const std::string &l : logged) e += " | " + l;
          for (const auto &[label, counter] : counters)
            e += " " + std::string(label) + "=" + std::to_string(kel_stats_get(stats, counter));
          run.events.push_back(e);
        }
      }
    }
    dns_zone_setrequeststats(zone, nullptr);
    kel_stats_detach(&stats);
    return run;
  };

  for (bool log_only : {false, true}) {
    SCOPED_TRACE(log_only ? "log only" : "limiting");
    const Run without = flood(false, log_only);
    const Run with = flood(true, log_only);
    ASSERT_EQ(with.events.size(), without.events.size());
    for (std::size_t i = 0; i < with.events.size(); i++)
      EXPECT_EQ(with.events[i], without.events[i]) << "ask " << i;
    // The memo answered, slipped and dropped here, or nothing was shown.
    EXPECT_EQ(without.from_memo, 0);
    EXPECT_GT(with.from_memo, 0);
    if (log_only) {
      EXPECT_EQ(with.drops + with.slips, 0);
    } else {
      EXPECT_GT(with.drops, 0);
      EXPECT_GT(with.slips_from_memo, 0);
    }
  }

  render_sends = false;
  ns_g_clienttest = false;
  dns_rrl_view_destroy(view_);
  dns_zone_detach(&zone);
  ns_g_lctx = nullptr;
  kel_log_destroy(&lctx);
}

// Zones whose answers hold rrsets of two to five records in random order
// (the order rule of the view: every name, random).
class RandomOrderQueryTest : public QueryTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(dns_view_create(mctx_, dns_rdataclass_in, "random", &view_), KEL_R_SUCCESS);
    dir_ = fs::temp_directory_path() / ("querytestr." + std::to_string(getpid()));
    fs::create_directories(dir_);
    addzone("pairs.test.", R"(
$ORIGIN pairs.test.
$TTL 300
@       SOA   ns1 hm 1 3600 900 604800 60
@       NS    ns1
@       NS    ns2
ns1     A     192.0.2.1
ns2     A     192.0.2.2
www     A     192.0.2.10
www     A     192.0.2.11
one     A     192.0.2.12
txt     TXT   "a"
txt     TXT   "b"
txt     TXT   "c"
four    TXT   "a"
four    TXT   "b"
four    TXT   "c"
four    TXT   "d"
)");
    addzone("four.test.", R"(
$ORIGIN four.test.
$TTL 300
@       SOA   ns1 hm 1 3600 900 604800 60
@       NS    ns1
@       NS    ns2
@       NS    ns3
@       NS    ns4
ns1     A     192.0.2.1
ns2     A     192.0.2.2
ns3     A     192.0.2.3
ns4     A     192.0.2.4
five    TXT   "a"
five    TXT   "b"
five    TXT   "c"
five    TXT   "d"
five    TXT   "e"
)");
    dns_view_freeze(view_);
    ASSERT_EQ(dns_order_create(mctx_, &view_->order), KEL_R_SUCCESS);
    dns_fixedname_t fn;
    dns_name_t *all = dns_fixedname_initname(&fn);
    ASSERT_EQ(dns_name_fromstring(all, "*.", 0, nullptr), KEL_R_SUCCESS);
    ASSERT_EQ(dns_order_add(view_->order, all, dns_rdatatype_any, dns_rdataclass_any,
                            DNS_RDATASETATTR_RANDOMIZE),
              KEL_R_SUCCESS);
    newclient();
  }
  void TearDown() override {
    render_sends = false;
    ns_g_clienttest = false;
    QueryTest::TearDown();
  }

  // Asks the question again and again; how often each reply came.
  std::map<std::vector<unsigned char>, int> asks(bool memo, const char *qname,
                                                 dns_rdatatype_t qtype, int times,
                                                 int *from_memo) {
    ns_g_clienttest = !memo;  // which rules the memo out
    ns_memo::gate() = ns_memo::Gate{};
    render_sends = true;
    std::map<std::vector<unsigned char>, int> seen;
    *from_memo = 0;
    for (int i = 0; i < times; i++) {
      ask(qname, qtype);
      EXPECT_EQ(outcome.sends, 1);
      seen[outcome.wire]++;
      *from_memo += outcome.from_memo;
    }
    return seen;
  }
};

// Rrsets in random order go through the memo in every order, each as
// often as without it, and the memo sends the same byte strings a lookup
// renders: www's answer (two addresses, the apex's two NS records) comes
// in four orders, one's (the NS records) in two, txt's (three records and
// the NS pair) in twelve, and four.test's NS (four records, their
// addresses one each) in twenty-four.  Answers of more orders are not
// kept: four TXT records with the NS pair (48), five TXT records with
// four NS records (2,880).
TEST_F(RandomOrderQueryTest, RandomOrdersGoOutAsOftenThroughTheMemo) {
  constexpr int kAsks = 1200;
  struct Case {
    const char *qname;
    dns_rdatatype_t qtype;
    std::size_t orders;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"www.pairs.test", dns_rdatatype_a, 4, true},
      {"one.pairs.test", dns_rdatatype_a, 2, true},
      {"txt.pairs.test", dns_rdatatype_txt, 12, true},
      {"four.test", dns_rdatatype_ns, 24, true},
      {"four.pairs.test", dns_rdatatype_txt, 48, false},
      {"five.four.test", dns_rdatatype_txt, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.qname);
    int from_memo = 0;
    const auto without = asks(false, c.qname, c.qtype, kAsks, &from_memo);
    EXPECT_EQ(from_memo, 0);
    const auto with = asks(true, c.qname, c.qtype, kAsks, &from_memo);
    if (c.kept) {
      EXPECT_GT(from_memo, kAsks - 3 * static_cast<int>(c.orders) - 50);
    } else {
      EXPECT_EQ(from_memo, 0);
    }
    if (c.orders == 0) continue;  // too many to see each
    EXPECT_EQ(without.size(), c.orders);
    ASSERT_EQ(with.size(), c.orders);
    // Each within six standard deviations of the binomial.
    const double p = 1.0 / static_cast<double>(c.orders);
    const double each = kAsks * p;
    const double bound = 6 * std::sqrt(kAsks * p * (1 - p));
    for (const auto &[wire, count] : with) {
      EXPECT_EQ(without.count(wire), 1u);
      EXPECT_GT(count, each - bound);
      EXPECT_LT(count, each + bound);
    }
  }
}
