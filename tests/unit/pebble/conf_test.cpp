// Resolver-file reader: directives, limits, "last of domain/search wins",
// comments, missing and empty files, and the address text helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <pebble/conf.h>
#include <pebble/context.h>

namespace {

// Each test gets its own context and its own temporary file. A second parse() in the same test
// reuses both, which is how the tests see that a later parse replaces an earlier one.
class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pebble_context_create(&ctx_, nullptr, nullptr, nullptr, 0), KEL_R_SUCCESS);
    char tmpl[] = "/tmp/pebble-conf-XXXXXX";
    // mkstemp fills in the X characters inside tmpl, so path_ can only be copied after this call.
    // The descriptor is closed because parse() reopens the file by name.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    pebble_context_destroy(&ctx_);
    std::remove(path_.c_str());
  }
  kel_result_t parse(const std::string &text) {
    // Mode "w" truncates, so each call's text fully replaces the last. The file must be closed
    // before the parse so that the buffered text is on disk.
    FILE *f = std::fopen(path_.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return pebble_conf_parse(ctx_, path_.c_str());
  }
  pebble_conf_t *conf() { return pebble_conf_get(ctx_); }

  pebble_context_t *ctx_ = nullptr;
  std::string path_;
};

TEST_F(ConfTest, NameServersInOrderAndAtMostThree) {
  ASSERT_EQ(parse("nameserver 192.0.2.1\nnameserver 2001:db8::53\n"
                  "nameserver 192.0.2.3\nnameserver 192.0.2.4\n"),
            KEL_R_SUCCESS);
  // Four lines were given and the parse still succeeded: a surplus server in the file is dropped
  // quietly, while the direct call below reports KEL_R_NOSPACE.
  ASSERT_EQ(conf()->nsnext, 3);
  EXPECT_EQ(conf()->nameservers[0].family, PEBBLE_ADDRTYPE_V4);
  EXPECT_EQ(conf()->nameservers[0].length, 4);
  EXPECT_EQ(std::memcmp(conf()->nameservers[0].address, "\xc0\x00\x02\x01", 4), 0);
  EXPECT_EQ(conf()->nameservers[1].family, PEBBLE_ADDRTYPE_V6);
  EXPECT_EQ(conf()->nameservers[1].length, 16);
  // A fourth cannot be added by hand either.
  EXPECT_EQ(pebble_conf_addnameserver(ctx_, "127.0.0.1", PEBBLE_ADDRTYPE_V4), KEL_R_NOSPACE);
}

TEST_F(ConfTest, AddNameServerChecksFamilyAndText) {
  // Parsing an empty file puts the count at 0, so the final count of 1 also shows that the two
  // refused calls added nothing.
  ASSERT_EQ(parse(""), KEL_R_SUCCESS);
  EXPECT_EQ(pebble_conf_addnameserver(ctx_, "::1", PEBBLE_ADDRTYPE_V4), KEL_R_FAILURE);
  // The text is a valid IPv4 address, so only the family 7 can cause this refusal.
  EXPECT_EQ(pebble_conf_addnameserver(ctx_, "127.0.0.1", 7), KEL_R_FAILURE);
  EXPECT_EQ(pebble_conf_addnameserver(ctx_, "::1", PEBBLE_ADDRTYPE_V6), KEL_R_SUCCESS);
  EXPECT_EQ(conf()->nsnext, 1);
}

TEST_F(ConfTest, LastOfDomainAndSearchWins) {
  // A null domain means that none may be set; a null first means that there is no search entry to
  // look at.
  struct {
    const char *text;
    const char *domain;
    int nsearch;
    const char *first;
  } cases[] = {
      {"domain a.test\nsearch b.test c.test\n", nullptr, 2, "b.test"},
      {"search b.test c.test\ndomain a.test\n", "a.test", 0, nullptr},
      {"search x.test\nsearch y.test\n", nullptr, 1, "y.test"},
  };
  // The cases share one context, so the second also shows that the search list left by the first
  // is gone.
  for (const auto &c : cases) {
    ASSERT_EQ(parse(c.text), KEL_R_SUCCESS) << c.text;
    if (c.domain == nullptr) {
      EXPECT_EQ(conf()->domainname, nullptr) << c.text;
    } else {
      ASSERT_NE(conf()->domainname, nullptr) << c.text;
      EXPECT_STREQ(conf()->domainname, c.domain);
    }
    ASSERT_EQ(conf()->searchnxt, c.nsearch) << c.text;
    if (c.first != nullptr) {
      EXPECT_STREQ(conf()->search[0], c.first);
    }
  }
}

TEST_F(ConfTest, LimitsCommentsAndUnknownDirectives) {
  // Ten search names are given to run into the limit. The surplus names, the unknown directive and
  // the option before ndots must not fail the parse.
  ASSERT_EQ(parse("# comment\n; another\nsearch a b c d e f g h i j\n"
                  "frobnicate 1 2 3\noptions rotate ndots:4 # trailing\n"
                  "nameserver 192.0.2.1 ; trailing comment\n"),
            KEL_R_SUCCESS);
  EXPECT_EQ(conf()->searchnxt, PEBBLE_CONFMAXSEARCH);
  EXPECT_EQ(conf()->ndots, 4);
  EXPECT_EQ(conf()->nsnext, 1);
}

TEST_F(ConfTest, SortListMasks) {
  ASSERT_EQ(parse("sortlist 10.1.2.3 130.155.160.0/255.255.240.0 192.0.2.0/24 2001:db8::1\n"),
            KEL_R_SUCCESS);
  // This has to be an ASSERT, since the checks below index entries 0 to 3.
  ASSERT_EQ(conf()->sortlistnxt, 4);
  // Classful default for IPv4, all ones for IPv6.
  EXPECT_EQ(std::memcmp(conf()->sortlist[0].mask.address, "\xff\x00\x00\x00", 4), 0);
  EXPECT_EQ(std::memcmp(conf()->sortlist[1].mask.address, "\xff\xff\xf0\x00", 4), 0);
  EXPECT_EQ(std::memcmp(conf()->sortlist[2].mask.address, "\xff\xff\xff\x00", 4), 0);
  EXPECT_EQ(conf()->sortlist[3].mask.address[15], 0xff);
}

TEST_F(ConfTest, MissingEmptyAndBadFiles) {
  EXPECT_EQ(pebble_conf_parse(ctx_, "/nonexistent/resolv.conf"), KEL_R_NOTFOUND);
  ASSERT_EQ(parse(""), KEL_R_SUCCESS);
  EXPECT_EQ(conf()->nsnext, 0);
  EXPECT_EQ(conf()->ndots, 1);
  // A bad line fails the parse; the good lines before it are kept.
  EXPECT_EQ(parse("nameserver 192.0.2.1\nnameserver not-an-address\n"), KEL_R_FAILURE);
  // The 1 is the server from the good first line; the failed parse did not roll it back.
  EXPECT_EQ(conf()->nsnext, 1);
  EXPECT_EQ(parse("options ndots:300\n"), KEL_R_FAILURE);
  // A new parse starts from nothing.
  ASSERT_EQ(parse("domain z.test\n"), KEL_R_SUCCESS);
  EXPECT_EQ(conf()->nsnext, 0);
}

TEST(PebbleNet, PtonNtop) {
  unsigned char a[16];
  EXPECT_EQ(pebble_net_pton(AF_INET, "192.0.2.9", a), 1);
  EXPECT_EQ(pebble_net_pton(AF_INET, "192.0.2", a), 0);
  EXPECT_EQ(pebble_net_pton(AF_UNIX, "x", a), -1);
  char buf[64];
  ASSERT_NE(pebble_net_ntop(AF_INET, "\xc0\x00\x02\x09", buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "192.0.2.9");
  EXPECT_EQ(pebble_net_ntop(AF_INET, "\xc0\x00\x02\x09", buf, 4), nullptr);
}

}  // namespace
