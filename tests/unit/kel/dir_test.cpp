/*
 * Tests the directory functions on a real scratch directory that is made for each test and removed
 * after it. Reading goes through one kel_dir_t that is initialised, opened, read until
 * KEL_R_NOMORE, reset and closed; the other tests call functions that take only a path. One test
 * changes the working directory of the whole process, so the fixture saves and restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <kel/dir.h>
#include <kel/result.h>

namespace {

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kel_dir_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  }
  void TearDown() override {
    // Leaves the scratch directory before it is deleted, and gives later tests the working
    // directory they started with.
    ASSERT_EQ(chdir(cwd), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir;
  char cwd[4096];
};

TEST_F(DirTest, ReadsEveryEntryAndResets) {
  std::ofstream(dir + "/a") << "x";
  std::ofstream(dir + "/b") << "x";
  kel_dir_t d;
  kel_dir_init(&d);
  ASSERT_EQ(kel_dir_open(&d, dir.c_str()), KEL_R_SUCCESS);
  // The second pass must see the same names, which shows that reset rewinds to the first entry.
  for (int pass = 0; pass < 2; pass++) {
    std::set<std::string> names;
    kel_result_t r;
    while ((r = kel_dir_read(&d)) == KEL_R_SUCCESS) {
      EXPECT_EQ(d.entry.length, std::strlen(d.entry.name));
      names.insert(d.entry.name);
    }
    EXPECT_EQ(r, KEL_R_NOMORE);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
    ASSERT_EQ(kel_dir_reset(&d), KEL_R_SUCCESS);
  }
  kel_dir_close(&d);
  kel_dir_close(&d);  // harmless twice
}

TEST_F(DirTest, OpenFailures) {
  kel_dir_t d;
  kel_dir_init(&d);
  EXPECT_EQ(kel_dir_open(&d, (dir + "/none").c_str()), KEL_R_FILENOTFOUND);
  std::ofstream(dir + "/f") << "x";
  EXPECT_EQ(kel_dir_open(&d, (dir + "/f").c_str()), KEL_R_NOTDIRECTORY);
  kel_dir_close(&d);
}

TEST_F(DirTest, ChdirAndChrootFailures) {
  ASSERT_EQ(kel_dir_chdir(dir.c_str()), KEL_R_SUCCESS);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
  char real[4096];
  // getcwd reports a path without symbolic links, so the expected path is resolved too, in case
  // /tmp is a link.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  EXPECT_STREQ(now, real);
  EXPECT_EQ(kel_dir_chdir("none"), KEL_R_FILENOTFOUND);
  // Root could really change its root directory here, which would break the rest of the process.
  if (geteuid() != 0) {
    EXPECT_EQ(kel_dir_chroot(dir.c_str()), KEL_R_NOPERM);
  }
  EXPECT_NE(kel_dir_chroot((dir + "/none").c_str()), KEL_R_SUCCESS);
}

TEST_F(DirTest, CreateUnique) {
  std::string templ = dir + "/d-XXXXXX";
  // The X's are replaced in the caller's buffer, so each call needs its own copy of the template.
  std::string a = templ, b = templ;
  ASSERT_EQ(kel_dir_createunique(a.data()), KEL_R_SUCCESS);
  ASSERT_EQ(kel_dir_createunique(b.data()), KEL_R_SUCCESS);
  EXPECT_NE(a, b);
  struct stat sb;
  ASSERT_EQ(stat(a.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // A name without X's left to fill that exists already (not `a` itself:
  // its random tail may end in X's, which would be filled again).
  std::string taken = dir + "/taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  EXPECT_EQ(kel_dir_createunique(taken.data()), KEL_R_FILEEXISTS);
}

}  // namespace
