/*
 * Exercises the kel_stdio wrappers on real files: results, end of file and errors must come back
 * as result codes, with counts and positions stored through out parameters. SetUp gives each test
 * a fresh temporary directory and the path of one file in it, and TearDown removes the directory
 * with whatever the test left there. The last test writes to /dev/full instead, where a buffered
 * write succeeds and the error appears only at the flush or close.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <kel/result.h>
#include <kel/stdio.h>

namespace {

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // array, and dir is copied from it only after the call.
    char templ[] = "/tmp/kel_stdio_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    path = dir + "/f";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir, path;
};

TEST_F(StdioTest, WriteTellSeekRead) {
  FILE *fp = nullptr;
  ASSERT_EQ(kel_stdio_open(path.c_str(), "w+", &fp), KEL_R_SUCCESS);
  off_t pos = -1;
  ASSERT_EQ(kel_stdio_tell(fp, &pos), KEL_R_SUCCESS);
  EXPECT_EQ(pos, 0);
  std::size_t n = 0;
  ASSERT_EQ(kel_stdio_write("abcdefgh", 1, 8, fp, &n), KEL_R_SUCCESS);
  EXPECT_EQ(n, 8u);
  ASSERT_EQ(kel_stdio_flush(fp), KEL_R_SUCCESS);
  ASSERT_EQ(kel_stdio_sync(fp), KEL_R_SUCCESS);
  ASSERT_EQ(kel_stdio_tell(fp, &pos), KEL_R_SUCCESS);
  EXPECT_EQ(pos, 8);
  // C wants a flush or a seek between writing and reading one update stream. Offset 2 skips "ab",
  // so four bytes give "cdef" and leave "gh" for the next, short read.
  ASSERT_EQ(kel_stdio_seek(fp, 2, SEEK_SET), KEL_R_SUCCESS);

  char buf[16] = {};
  ASSERT_EQ(kel_stdio_read(buf, 1, 4, fp, &n), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "cdef");
  // The end is its own result, with the bytes read before it counted.
  EXPECT_EQ(kel_stdio_read(buf, 1, sizeof(buf), fp, &n), KEL_R_EOF);
  EXPECT_EQ(std::string(buf, n), "gh");
  EXPECT_EQ(kel_stdio_read(buf, 1, sizeof(buf), fp, &n), KEL_R_EOF);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(kel_stdio_close(fp), KEL_R_SUCCESS);
}

TEST_F(StdioTest, EmptyReadsAndWritesSucceed) {
  // A record of no bytes (size 0) or no records: nothing to move, no error.
  FILE *fp = nullptr;
  ASSERT_EQ(kel_stdio_open(path.c_str(), "w+", &fp), KEL_R_SUCCESS);
  char buf[4] = {};
  struct Case {
    std::size_t size, nmemb;
  };
  for (const Case c : {Case{0, 1}, Case{0, 4}, Case{1, 0}, Case{4, 0}}) {
    // Starting from 99 shows that the call stores a count of 0 even when it has nothing to move.
    std::size_t n = 99;
    EXPECT_EQ(kel_stdio_write("abcd", c.size, c.nmemb, fp, &n), KEL_R_SUCCESS)
        << c.size << "x" << c.nmemb;
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(kel_stdio_read(buf, c.size, c.nmemb, fp, &n), KEL_R_SUCCESS)
        << c.size << "x" << c.nmemb;
    EXPECT_EQ(n, 0u);
  }
  off_t pos = -1;
  ASSERT_EQ(kel_stdio_tell(fp, &pos), KEL_R_SUCCESS);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(kel_stdio_close(fp), KEL_R_SUCCESS);
}

TEST_F(StdioTest, OpenFailures) {
  FILE *fp = nullptr;
  EXPECT_EQ(kel_stdio_open((dir + "/none/x").c_str(), "w", &fp), KEL_R_FILENOTFOUND);
  EXPECT_EQ(kel_stdio_open((dir + "/none").c_str(), "r", &fp), KEL_R_FILENOTFOUND);
  // fp was null before both failed opens, so this shows that a failure stores no stream.
  EXPECT_EQ(fp, nullptr);
  EXPECT_NE(kel_stdio_open(dir.c_str(), "w", &fp), KEL_R_SUCCESS);
  ASSERT_EQ(kel_stdio_open(path.c_str(), "w", &fp), KEL_R_SUCCESS);
  EXPECT_NE(kel_stdio_seek(fp, -5, SEEK_SET), KEL_R_SUCCESS);
  EXPECT_EQ(kel_stdio_close(fp), KEL_R_SUCCESS);
}

TEST_F(StdioTest, FlushAndCloseErrorsAreReturned) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  FILE *fp = nullptr;
  ASSERT_EQ(kel_stdio_open("/dev/full", "w", &fp), KEL_R_SUCCESS);
  ASSERT_EQ(kel_stdio_write("x", 1, 1, fp, nullptr), KEL_R_SUCCESS);  // buffered
  EXPECT_EQ(kel_stdio_flush(fp), KEL_R_NOSPACE);
  EXPECT_NE(kel_stdio_close(fp), KEL_R_SUCCESS);

  // A close whose final flush fails reports it.
  ASSERT_EQ(kel_stdio_open("/dev/full", "w", &fp), KEL_R_SUCCESS);
  ASSERT_EQ(kel_stdio_write("x", 1, 1, fp, nullptr), KEL_R_SUCCESS);
  EXPECT_EQ(kel_stdio_close(fp), KEL_R_NOSPACE);
}

}  // namespace
