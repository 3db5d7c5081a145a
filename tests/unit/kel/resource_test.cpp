/*
 * Checks the wrappers around process limits against getrlimit, along with the processor count and
 * the error texts. One limit call reads the hard limit and another the soft one; the setter is
 * tested by lowering, by asking for no limit and by going past what is allowed, reading the value
 * back where it should have changed. Each limit change stays in force in the process, so the tests
 * count on not sharing one.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <kel/os.h>
#include <kel/resource.h>
#include <kel/result.h>
#include <kel/strerror.h>

TEST(Resource, LimitsMatchTheSystem) {
  struct Case {
    kel_resource_t resource;
    int which;
  } cases[] = {
      {kel_resource_stacksize, RLIMIT_STACK}, {kel_resource_datasize, RLIMIT_DATA},
      {kel_resource_coresize, RLIMIT_CORE},   {kel_resource_openfiles, RLIMIT_NOFILE},
      {kel_resource_cputime, RLIMIT_CPU},     {kel_resource_processes, RLIMIT_NPROC},
  };
  // Turns the system's infinity into the library's marker for it; finite limits are compared as
  // plain numbers.
  auto conv = [](rlim_t v) {
    return v == RLIM_INFINITY ? KEL_RESOURCE_UNLIMITED : static_cast<kel_resourcevalue_t>(v);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.resource);
    struct rlimit rl;
    ASSERT_EQ(getrlimit(c.which, &rl), 0);
    kel_resourcevalue_t hard = 0, soft = 0;
    ASSERT_EQ(kel_resource_getlimit(c.resource, &hard), KEL_R_SUCCESS);
    ASSERT_EQ(kel_resource_getcurlimit(c.resource, &soft), KEL_R_SUCCESS);
    // The two calls are easy to swap: getlimit gives the hard limit, getcurlimit the soft one now
    // in force.
    EXPECT_EQ(hard, conv(rl.rlim_max));
    EXPECT_EQ(soft, conv(rl.rlim_cur));
  }
}

TEST(Resource, SetWithinTheHardLimit) {
  // Each test runs in a process of its own, so lowering limits here
  // touches nothing else.
  kel_resourcevalue_t hard = 0;
  ASSERT_EQ(kel_resource_getlimit(kel_resource_openfiles, &hard), KEL_R_SUCCESS);
  // 64 has to lie below the hard limit, or the next call would not be a lowering.
  ASSERT_GT(hard, 64u);
  ASSERT_EQ(kel_resource_setlimit(kel_resource_openfiles, 64), KEL_R_SUCCESS);
  kel_resourcevalue_t cur = 0;
  ASSERT_EQ(kel_resource_getcurlimit(kel_resource_openfiles, &cur), KEL_R_SUCCESS);
  EXPECT_EQ(cur, 64u);

  // Zero is a real limit here, no core file at all, and must not be read as no limit.
  ASSERT_EQ(kel_resource_setlimit(kel_resource_coresize, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_resource_getcurlimit(kel_resource_coresize, &cur), KEL_R_SUCCESS);
  EXPECT_EQ(cur, 0u);
}

TEST(Resource, UnlimitedOpenFilesMeansAsManyAsAllowed) {
  // The kernel refuses an infinite file limit; this still succeeds and
  // ends at a finite ceiling at least as high as before.
  kel_resourcevalue_t before = 0, after = 0;
  ASSERT_EQ(kel_resource_getcurlimit(kel_resource_openfiles, &before), KEL_R_SUCCESS);
  // Success does not mean that infinity was set, which is why the value in force is read back
  // below.
  EXPECT_EQ(kel_resource_setlimit(kel_resource_openfiles, KEL_RESOURCE_UNLIMITED),
            KEL_R_SUCCESS);
  ASSERT_EQ(kel_resource_getcurlimit(kel_resource_openfiles, &after), KEL_R_SUCCESS);
  EXPECT_GE(after, before);
  EXPECT_NE(after, KEL_RESOURCE_UNLIMITED);
}

TEST(Resource, RaisingPastTheHardLimitFailsWhenNotAllowed) {
  if (geteuid() == 0) GTEST_SKIP() << "root may raise hard limits";
  kel_resourcevalue_t hard = 0;
  ASSERT_EQ(kel_resource_getlimit(kel_resource_openfiles, &hard), KEL_R_SUCCESS);
  // One above the hard limit is the smallest request that needs the right to raise it.
  EXPECT_EQ(kel_resource_setlimit(kel_resource_openfiles, hard + 1), KEL_R_NOPERM);
}

TEST(Os, NcpusIsPositive) {
  EXPECT_GE(kel_os_ncpus(), 1u);
}

TEST(Strerror, TextsAndTruncation) {
  char buf[128];
  kel__strerror(ENOENT, buf, sizeof(buf));
  EXPECT_STREQ(buf, std::strerror(ENOENT));
  // There is no such error number, and the text must then carry the number itself.
  kel__strerror(123456, buf, sizeof(buf));
  EXPECT_NE(std::string(buf).find("123456"), std::string::npos);
  // Room for four characters and the terminator, less than the text for ENOENT needs.
  char small[5];
  kel__strerror(ENOENT, small, sizeof(small));
  EXPECT_EQ(std::strlen(small), 4u);  // cut, terminated
}
