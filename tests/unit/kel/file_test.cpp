/*
 * Tests the file functions in two groups: those that only work on path strings, and those that act
 * on real files in a scratch directory. The second group checks results by reading files back,
 * looking at modes and counting directory entries, so a leftover temporary file is noticed. The
 * safe-create tests follow one protocol: kel_file_safecreate hands out a stream, the caller writes
 * to it, and either kel_file_safecommit puts the new content under the final name or
 * kel_file_safeabort drops it. Both clear the caller's stream pointer.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kel/file.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of crashing.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream closes on return, so the text is in the file before the
// caller's next step.
void spit(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A scratch directory, removed with its contents at the end.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kel_file_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string at(const char *name) const { return dir + "/" + name; }
  // Asks the shell to compare the entry count with 0, 1, 2 and so on, and returns the number whose
  // command succeeds. Hidden files count, "." and ".." do not. With 20 entries or more it returns
  // -1.
  int entries() const {
    std::string cmd = "test $(ls -A '" + dir + "' | wc -l) -eq ";
    for (int n = 0; n < 20; n++)
      if (std::system((cmd + std::to_string(n)).c_str()) == 0) return n;
    return -1;
  }
  std::string dir;
};

TEST(FileNames, BasenameAndProgname) {
  EXPECT_STREQ(kel_file_basename("/usr/sbin/kestrel"), "kestrel");
  EXPECT_STREQ(kel_file_basename("kestrel"), "kestrel");
  // A trailing slash leaves an empty name, not the last directory.
  EXPECT_STREQ(kel_file_basename("dir/"), "");
  // "pebbled" has 7 characters and just fits with its NUL; "pebbledx" would need 9 bytes and is
  // refused.
  char buf[8];
  EXPECT_EQ(kel_file_progname("/x/y/pebbled", buf, sizeof(buf)), KEL_R_SUCCESS);
  EXPECT_STREQ(buf, "pebbled");
  EXPECT_EQ(kel_file_progname("/x/y/pebbledx", buf, sizeof(buf)), KEL_R_NOSPACE);
  // Here the buffer is large enough, so the refusal comes from a limit on the name itself: 257
  // characters fail, 256 pass.
  std::string longname(257, 'a');
  char big[512];
  EXPECT_EQ(kel_file_progname(longname.c_str(), big, sizeof(big)), KEL_R_NOSPACE);
  longname.pop_back();
  EXPECT_EQ(kel_file_progname(longname.c_str(), big, sizeof(big)), KEL_R_SUCCESS);
}

TEST(FileNames, SplitPath) {
  kel_mem_t *mctx = nullptr;
  ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
  struct Case {
    const char *path;
    kel_result_t result;
    const char *dir, *base;
  };
  // A bare name gets "." as its directory and "/c" keeps "/". A path with no last part is an
  // error.
  const Case cases[] = {
      {"Kexample.+008+12345", KEL_R_SUCCESS, ".", "Kexample.+008+12345"},
      {"keys/Kx.key", KEL_R_SUCCESS, "keys", "Kx.key"},
      {"/a/b/c", KEL_R_SUCCESS, "/a/b", "c"},
      {"/c", KEL_R_SUCCESS, "/", "c"},
      {"./c", KEL_R_SUCCESS, ".", "c"},
      {"a/", KEL_R_INVALIDFILE, nullptr, nullptr},
      {"", KEL_R_INVALIDFILE, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    char *d = nullptr;
    const char *b = nullptr;
    ASSERT_EQ(kel_file_splitpath(mctx, c.path, &d, &b), c.result) << c.path;
    if (c.result != KEL_R_SUCCESS) {
      // On failure nothing is handed out, so the loop can go on without freeing.
      EXPECT_EQ(d, nullptr);
      continue;
    }
    EXPECT_STREQ(d, c.dir) << c.path;
    EXPECT_STREQ(b, c.base) << c.path;
    // Only the directory is an allocation for the caller to free. The base name is not freed, and
    // the in-use count of zero below confirms that nothing else is owed.
    kel_mem_free(mctx, d);
  }
  EXPECT_EQ(kel_mem_inuse(mctx), 0u);
  kel_mem_destroy(&mctx);
}

TEST(FileNames, PathKinds) {
  EXPECT_TRUE(kel_file_isabsolute("/etc"));
  EXPECT_FALSE(kel_file_isabsolute("etc"));
  EXPECT_TRUE(kel_file_iscurrentdir("."));
  EXPECT_FALSE(kel_file_iscurrentdir("./"));
  // True for paths that mean the same after a change to that very directory: absolute ones and
  // ".". After going into "zones", the name "zones" would point somewhere else.
  EXPECT_TRUE(kel_file_ischdiridempotent("/var/cache"));
  EXPECT_TRUE(kel_file_ischdiridempotent("."));
  EXPECT_FALSE(kel_file_ischdiridempotent("zones"));
  EXPECT_FALSE(kel_file_ischdiridempotent(".."));
}

TEST(FileNames, Templates) {
  char buf[64];
  // The file name is replaced and the directory kept, so the temporary file lies beside its target
  // and can be renamed onto it within one file system.
  ASSERT_EQ(kel_file_mktemplate("out/zone.signed", buf, sizeof(buf)), KEL_R_SUCCESS);
  EXPECT_STREQ(buf, "out/tmp-XXXXXXXXXX");
  ASSERT_EQ(kel_file_mktemplate("zone.signed", buf, sizeof(buf)), KEL_R_SUCCESS);
  EXPECT_STREQ(buf, "tmp-XXXXXXXXXX");
  // "out/tmp-XXXXXXXXXX" has 18 characters, so 18 bytes lack room for the NUL and 19 are enough.
  EXPECT_EQ(kel_file_mktemplate("out/zone", buf, 18), KEL_R_NOSPACE);
  EXPECT_EQ(kel_file_mktemplate("out/zone", buf, 19), KEL_R_SUCCESS);
}

TEST_F(FileTest, TestsOfKind) {
  spit(at("plain"), "x");
  // The target is relative to the link's own directory, so it reaches the file made above.
  ASSERT_EQ(symlink("plain", at("link").c_str()), 0);
  EXPECT_TRUE(kel_file_exists(at("plain").c_str()));
  EXPECT_FALSE(kel_file_exists(at("none").c_str()));
  EXPECT_EQ(kel_file_isplainfile(at("plain").c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(kel_file_isplainfile(at("link").c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(kel_file_isplainfile(dir.c_str()), KEL_R_INVALIDFILE);
  EXPECT_EQ(kel_file_isplainfile(at("none").c_str()), KEL_R_FILENOTFOUND);
  EXPECT_EQ(kel_file_isdirectory(dir.c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(kel_file_isdirectory(at("plain").c_str()), KEL_R_INVALIDFILE);
  EXPECT_EQ(kel_file_isdirectory(at("none").c_str()), KEL_R_FILENOTFOUND);
  // A path that goes through a plain file has its own result, distinct from a missing name.
  EXPECT_EQ(kel_file_isdirectory(at("plain/x").c_str()), KEL_R_NOTDIRECTORY);
}

TEST_F(FileTest, RemoveRenameTruncateTimes) {
  spit(at("a"), "hello world");
  EXPECT_EQ(kel_file_rename(at("a").c_str(), at("b").c_str()), KEL_R_SUCCESS);
  // The first rename took "a" away, so a second one finds no source.
  EXPECT_EQ(kel_file_rename(at("a").c_str(), at("c").c_str()), KEL_R_FILENOTFOUND);
  EXPECT_EQ(kel_file_truncate(at("b").c_str(), 5), KEL_R_SUCCESS);
  EXPECT_EQ(slurp(at("b")), "hello");
  EXPECT_EQ(kel_file_settime(at("b").c_str(), 1000000000), KEL_R_SUCCESS);
  std::time_t t = 0;
  EXPECT_EQ(kel_file_getmodtime(at("b").c_str(), &t), KEL_R_SUCCESS);
  EXPECT_EQ(t, 1000000000);
  EXPECT_EQ(kel_file_getmodtime(at("none").c_str(), &t), KEL_R_FILENOTFOUND);

  ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
  // A directory as the target is refused and the source stays, which the next move relies on.
  EXPECT_EQ(kel_file_safemovefile(at("b").c_str(), at("d").c_str()), KEL_R_INVALIDFILE);
  spit(at("e"), "old");
  EXPECT_EQ(kel_file_safemovefile(at("b").c_str(), at("e").c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(slurp(at("e")), "hello");

  EXPECT_EQ(kel_file_remove(at("e").c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(kel_file_remove(at("e").c_str()), KEL_R_FILENOTFOUND);
}

TEST_F(FileTest, AbsolutePath) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  char out[4096];
  ASSERT_EQ(kel_file_absolutepath("x/y", out, sizeof(out)), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/x/y");
  ASSERT_EQ(kel_file_absolutepath("/abs", out, sizeof(out)), KEL_R_SUCCESS);
  EXPECT_STREQ(out, "/abs");
  // "/abs" needs 5 bytes with its NUL.
  EXPECT_EQ(kel_file_absolutepath("/abs", out, 4), KEL_R_NOSPACE);
}

TEST_F(FileTest, OpenUniqueIsExclusiveAndDistinct) {
  std::string templ = at("tmp-XXXXXXXXXX");
  std::string first;
  for (int i = 0; i < 3; i++) {
    // The call writes the chosen name into the buffer, so each round starts from a fresh copy of
    // the template.
    std::string buf = templ;
    FILE *fp = nullptr;
    // The first round uses the private variant, whose file must have mode 0600; the others use
    // kel_file_bopenunique.
    ASSERT_EQ(i == 0 ? kel_file_openuniqueprivate(buf.data(), &fp)
                     : kel_file_bopenunique(buf.data(), &fp),
              KEL_R_SUCCESS);
    EXPECT_NE(buf, templ);
    EXPECT_EQ(buf.size(), templ.size());
    if (i == 0) {
      first = buf;
      struct stat sb;
      ASSERT_EQ(stat(buf.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
    } else {
      EXPECT_NE(buf, first);
    }
    std::fputs("data", fp);
    std::fclose(fp);
  }
  EXPECT_EQ(entries(), 3);

  // Without X's the name itself is created exclusively.
  spit(at("fixed"), "x");
  std::string fixed = at("fixed");
  FILE *fp = nullptr;
  EXPECT_EQ(kel_file_openunique(fixed.data(), &fp), KEL_R_FILEEXISTS);
  EXPECT_EQ(fp, nullptr);

  // A symbolic link is never followed.
  ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
  std::string link = at("link");
  EXPECT_NE(kel_file_openunique(link.data(), &fp), KEL_R_SUCCESS);
  EXPECT_FALSE(kel_file_exists(at("target").c_str()));
}

TEST_F(FileTest, SafeCreateCommits) {
  std::string path = at("key.conf");
  spit(path, "old secret");
  // The old file is readable by others, so the 0600 found after the commit shows that its mode is
  // not carried over.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  FILE *fp = nullptr;
  ASSERT_EQ(kel_file_safecreate(path.c_str(), &fp), KEL_R_SUCCESS);
  std::fputs("new secret", fp);
  // Until the commit the old file is whole.
  EXPECT_EQ(slurp(path), "old secret");
  ASSERT_EQ(kel_file_safecommit(&fp), KEL_R_SUCCESS);
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(slurp(path), "new secret");
  struct stat sb;
  ASSERT_EQ(lstat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // Only the final name remains; the temporary file was renamed, not copied.
  EXPECT_EQ(entries(), 1);
}

TEST_F(FileTest, SafeCreateIgnoresUmaskAndAborts) {
  // This mask would strip every permission bit from a new file. It applies to the whole process,
  // so it is restored before any check can leave the test.
  mode_t old = umask(0777);
  std::string path = at("key.conf");
  FILE *fp = nullptr;
  kel_result_t r = kel_file_safecreate(path.c_str(), &fp);
  umask(old);
  ASSERT_EQ(r, KEL_R_SUCCESS);
  struct stat sb;
  // Looks at the open stream, because the temporary name is not known here and the final one does
  // not exist yet.
  ASSERT_EQ(fstat(fileno(fp), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  std::fputs("half", fp);
  kel_file_safeabort(&fp);
  EXPECT_EQ(fp, nullptr);
  EXPECT_FALSE(kel_file_exists(path.c_str()));
  EXPECT_EQ(entries(), 0);
}

TEST_F(FileTest, SafeCreateNeverWritesThroughALink) {
  std::string victim = at("victim");
  spit(victim, "precious");
  std::string path = at("key.conf");
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  FILE *fp = nullptr;
  ASSERT_EQ(kel_file_safecreate(path.c_str(), &fp), KEL_R_SUCCESS);
  std::fputs("secret", fp);
  ASSERT_EQ(kel_file_safecommit(&fp), KEL_R_SUCCESS);
  // The link itself was replaced; its target is untouched.
  EXPECT_EQ(slurp(victim), "precious");
  struct stat sb;
  // lstat looks at the name itself; stat would follow a link and could not tell that it was
  // replaced.
  ASSERT_EQ(lstat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(slurp(path), "secret");
}

TEST_F(FileTest, SafeCommitFailureKeepsTheOldFile) {
  // The final name is a directory: the rename fails, nothing is lost and
  // no temporary file stays.
  std::string path = at("taken");
  // A directory with something in it cannot be replaced by renaming a file onto it.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  spit(path + "/inside", "kept");
  FILE *fp = nullptr;
  ASSERT_EQ(kel_file_safecreate(path.c_str(), &fp), KEL_R_SUCCESS);
  std::fputs("x", fp);
  EXPECT_NE(kel_file_safecommit(&fp), KEL_R_SUCCESS);
  EXPECT_EQ(slurp(path + "/inside"), "kept");
  EXPECT_EQ(entries(), 1);

  // A directory that does not exist fails at once.
  EXPECT_EQ(kel_file_safecreate(at("no/such").c_str(), &fp), KEL_R_FILENOTFOUND);
  EXPECT_EQ(fp, nullptr);
}

TEST_F(FileTest, SafeCommitReportsAWriteError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // A stream whose writes fail: the commit fails and leaves the old file.
  std::string path = at("key.conf");
  spit(path, "old");
  FILE *fp = nullptr;
  ASSERT_EQ(kel_file_safecreate(path.c_str(), &fp), KEL_R_SUCCESS);
  // Point the descriptor at /dev/full so the flush fails with ENOSPC.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // The stream keeps its descriptor number, which now leads to /dev/full. The few bytes written
  // next stay in the stream's buffer, so the error first appears when the commit flushes them.
  ASSERT_GE(dup2(full, fileno(fp)), 0);
  close(full);
  std::fputs("new", fp);
  EXPECT_EQ(kel_file_safecommit(&fp), KEL_R_NOSPACE);
  EXPECT_EQ(slurp(path), "old");
  // The temporary file is gone too, leaving just the old one.
  EXPECT_EQ(entries(), 1);
}

}  // namespace
