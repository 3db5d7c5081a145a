/*
 * Tests the entropy object, which gives out random bytes and can be fed from files or from keys
 * typed at a terminal. The fixture creates a memory context and an entropy object in it; tests add
 * sources, draw bytes and compare the draws. Sources returned through a pointer are destroyed by
 * the test, while those made by kel_entropy_createfilesource stay with the object. The keyboard
 * tests run in a child process, because they need a session or terminal of their own, and report
 * through its exit status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kel/entropy.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

class Entropy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(kel_entropy_create(mctx, &ent), KEL_R_SUCCESS);
    char tmpl[] = "/tmp/kel-entropy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The object was created in mctx, so it goes before the context. A failed set-up or a test
    // that gave up its reference can leave ent null.
    if (ent != nullptr) kel_entropy_detach(&ent);
    kel_mem_destroy(&mctx);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  // Creates a file in the scratch directory and returns its full path, ready to be used as a
  // source.
  std::string file(const std::string &name, const std::string &content) {
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }
  // Draws n bytes and expects the full count back. EXPECT is used because ASSERT needs a function
  // returning void.
  std::string get(unsigned int n, unsigned int flags = 0) {
    std::string out(n, '\0');
    unsigned int returned = 0;
    EXPECT_EQ(kel_entropy_getdata(ent, out.data(), n, &returned, flags), KEL_R_SUCCESS);
    EXPECT_EQ(returned, n);
    return out;
  }
  kel_mem_t *mctx = nullptr;
  kel_entropy_t *ent = nullptr;
  std::string dir;
};

TEST_F(Entropy, OsGeneratorAlone) {
  kel_entropysource_t *src = nullptr;
  // No file name and a keyboard that is only optional: the call must succeed with what the system
  // offers.
  ASSERT_EQ(kel_entropy_usebestsource(ent, &src, nullptr, KEL_ENTROPY_KEYBOARDMAYBE),
            KEL_R_SUCCESS);
  ASSERT_NE(src, nullptr);
  std::string a = get(64), b = get(64);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::string(64, '\0'));
  kel_entropy_destroysource(&src);
  EXPECT_EQ(src, nullptr);
  // Output must go on, and keep changing, after the source is gone.
  EXPECT_NE(get(16), get(16));
  // A request for zero bytes succeeds even with null pointers.
  EXPECT_EQ(kel_entropy_getdata(ent, nullptr, 0, nullptr, 0), KEL_R_SUCCESS);
}

TEST_F(Entropy, AFileOfZerosIsMixedInButNeverDecides) {
  // The file holds 8192 bytes, while the loop below draws 4 times 4096, or 16384, and so outruns
  // it.
  std::string zeros = file("zeros", std::string(8192, '\0'));
  kel_entropysource_t *src = nullptr;
  ASSERT_EQ(kel_entropy_usebestsource(ent, &src, zeros.c_str(), KEL_ENTROPY_KEYBOARDMAYBE),
            KEL_R_SUCCESS);
  // A second object over the same file: if the file were the source, the
  // two would give the same bytes.
  kel_entropy_t *other = nullptr;
  ASSERT_EQ(kel_entropy_create(mctx, &other), KEL_R_SUCCESS);
  kel_entropysource_t *osrc = nullptr;
  ASSERT_EQ(kel_entropy_usebestsource(other, &osrc, zeros.c_str(), KEL_ENTROPY_KEYBOARDMAYBE),
            KEL_R_SUCCESS);
  std::string a = get(64), b(64, '\0');
  ASSERT_EQ(kel_entropy_getdata(other, b.data(), 64, nullptr, KEL_ENTROPY_GOODONLY),
            KEL_R_SUCCESS);
  EXPECT_NE(a, std::string(64, '\0'));
  EXPECT_NE(a, b);
  // Reading past the file's end still gives data.
  for (int i = 0; i < 4; i++) EXPECT_NE(get(4096), std::string(4096, '\0'));
  // Each source is destroyed before the last reference to its object is dropped.
  kel_entropy_destroysource(&osrc);
  kel_entropy_detach(&other);
  kel_entropy_destroysource(&src);
}

TEST_F(Entropy, FilesThatCannotBeRead) {
  kel_entropysource_t *src = nullptr;
  std::string missing = dir + "/missing";
  EXPECT_EQ(kel_entropy_usebestsource(ent, &src, missing.c_str(), KEL_ENTROPY_KEYBOARDMAYBE),
            KEL_R_FILENOTFOUND);
  // A failed call leaves the pointer null, so there is nothing to destroy.
  EXPECT_EQ(src, nullptr);
  EXPECT_EQ(kel_entropy_usebestsource(ent, &src, dir.c_str(), KEL_ENTROPY_KEYBOARDMAYBE),
            KEL_R_INVALIDFILE);
  EXPECT_EQ(src, nullptr);
  EXPECT_EQ(kel_entropy_createfilesource(ent, missing.c_str()), KEL_R_FILENOTFOUND);
  // Root may read the file whatever its mode, so the check holds only for other users.
  if (geteuid() != 0) {
    std::string secret = file("unreadable", "x");
    chmod(secret.c_str(), 0);
    EXPECT_EQ(kel_entropy_createfilesource(ent, secret.c_str()), KEL_R_NOPERM);
  }
  EXPECT_NE(get(8), get(8));
}

TEST_F(Entropy, OwnedFileSourcesGoWithTheLastReference) {
  // The daemon's random-device: the object owns the source.
  EXPECT_EQ(kel_entropy_createfilesource(ent, "/dev/urandom"), KEL_R_SUCCESS);
  // A file with three bytes, or none, is still accepted as a source.
  EXPECT_EQ(kel_entropy_createfilesource(ent, file("short", "abc").c_str()), KEL_R_SUCCESS);
  EXPECT_EQ(kel_entropy_createfilesource(ent, file("empty", "").c_str()), KEL_R_SUCCESS);
  kel_entropy_t *ref = nullptr;
  // With a second reference the detach only clears ent and the object lives on. Putting ref back
  // into ent lets get() and TearDown use it as usual.
  kel_entropy_attach(ent, &ref);
  kel_entropy_detach(&ent);
  EXPECT_EQ(ent, nullptr);
  ent = ref;
  EXPECT_EQ(get(100).size(), 100u);
  // TearDown's detach frees the sources; the leak checker and the memory
  // context's accounting would catch one left behind.
}

TEST_F(Entropy, KeyboardWithoutTerminal) {
  // Run where no terminal can be opened: a new session has none.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setsid();
    kel_entropysource_t *src = nullptr;
    // _exit ends the child without running TearDown or the remaining tests, which belong to the
    // parent.
    _exit(kel_entropy_usebestsource(ent, &src, nullptr, KEL_ENTROPY_KEYBOARDYES) ==
                  KEL_R_NOTFOUND
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Entropy, KeyboardReadsTypedInputOnATerminal) {
  int master = -1;
  // The child gets a new terminal as its controlling one; the parent plays the user through the
  // master side.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    kel_entropysource_t *src = nullptr;
    // Each step that can fail has its own exit code. The parent prints the raw wait status, where
    // code 3 shows as 768 (3 * 256).
    if (kel_entropy_usebestsource(ent, &src, nullptr, KEL_ENTROPY_KEYBOARDYES) != KEL_R_SUCCESS)
      _exit(2);
    unsigned char buf[32];
    // Not blocking: no prompt.  Blocking: the prompt and the keys.
    if (kel_entropy_getdata(ent, buf, sizeof(buf), nullptr, 0) != KEL_R_SUCCESS) _exit(3);
    if (kel_entropy_getdata(ent, buf, sizeof(buf), nullptr, KEL_ENTROPY_BLOCKING) !=
        KEL_R_SUCCESS)
      _exit(4);
    kel_entropy_stopcallbacksources(ent);
    kel_entropy_destroysource(&src);
    _exit(0);
  }
  std::string seen;
  bool typed = false;
  // Ends when the closing message appears. With a silent child, 200 polls of 100 ms give up after
  // about 20 seconds.
  for (int rounds = 0; rounds < 200 && seen.find("stop typing.") == std::string::npos;
       rounds++) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = read(master, buf, sizeof(buf));
      // Reading the master fails once the child has closed its side, so this is also the way out
      // when it exits early.
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    // The keys are sent once, and only after the prompt has shown that the child is waiting for
    // them.
    if (!typed && seen.find("start typing:") != std::string::npos) {
      std::string keys(40, 'k');
      ASSERT_EQ(write(master, keys.data(), keys.size()), 40);
      typed = true;
    }
  }
  int status = 0;
  // WNOHANG keeps a stuck child from hanging the test. The loop allows 50 waits of 100 ms, about 5
  // seconds, before the kill.
  if (waitpid(pid, &status, WNOHANG) != pid) {
    // Give it a moment, then end a child stuck waiting for keys.
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) != pid; i++) usleep(100000);
    // Signal 0 only asks whether the process exists. If the loop above has already collected the
    // child, this fails and status keeps its value.
    if (kill(pid, 0) == 0 && waitpid(pid, &status, WNOHANG) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  close(master);
  EXPECT_TRUE(typed) << seen;
  EXPECT_NE(seen.find("stop typing."), std::string::npos) << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen.find("kkk"), std::string::npos) << "typed keys are not echoed";
}

}  // namespace
