// Private format checks and key-id collisions in a key directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>
#include <dns/name.h>
#include <dns/result.h>

#include "dnssectool.h"

namespace {

// Exercises key_collision, which looks in a directory for files whose key id clashes with a new
// key, and set_keyversion and check_keyversion, which deal with the private-key format version.
// Each test starts with a freshly generated key for example. and an empty temporary directory. The
// collision tests arrange files there, either written by the key library or made up by name, and
// then ask collides. The version tests change the format on the key object and leave the directory
// alone.
class KeyCheck : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, which is why it tests
  // key for null.
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    ASSERT_EQ(dst_lib_init(mctx, nullptr, 0), KEL_R_SUCCESS);
    dns_result_register();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/keycheck-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    name = dns_fixedname_initname(&fname);
    ASSERT_EQ(dns_name_fromstring(name, "example.", 0, nullptr), KEL_R_SUCCESS);
    ASSERT_EQ(dst_key_generate(name, DST_ALG_ECDSA256, 0, 0, 0x0101, 3, 1, mctx, &key),
              KEL_R_SUCCESS);
  }
  // The key goes before the library that made it, and the memory context after both.
  void TearDown() override {
    if (key != nullptr) dst_key_free(&key);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dst_lib_destroy();
    kel_mem_destroy(&mctx);
  }
  // Writes a copy of key with the given flags; its files carry that id.
  void write_with_flags(std::uint32_t flags) {
    // The copy is read back from the directory, so a test has to save key there first. Working on
    // a copy keeps the flags and id of key itself unchanged.
    dst_key_t *copy = nullptr;
    ASSERT_EQ(dst_key_fromnamedfile(base().c_str(), dir.c_str(),
                                    DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &copy),
              KEL_R_SUCCESS);
    // The id is computed over the flags too, so the copy is saved under a different file name and
    // does not overwrite the original.
    dst_key_setflags(copy, flags);
    ASSERT_EQ(dst_key_tofile(copy, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()),
              KEL_R_SUCCESS);
    dst_key_free(&copy);
  }
  // File name without directory or suffix; no argument means the fixture's key.
  std::string base(const dst_key_t *k = nullptr) {
    char buf[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    // A function that returns a value cannot use ASSERT, so a failure is recorded and execution
    // goes on.
    EXPECT_EQ(dst_key_buildfilename(k != nullptr ? k : key, 0, nullptr, &b), KEL_R_SUCCESS);
    return buf;
  }
  // Builds a path by hand, so a test can name a file for an id or algorithm without having such a
  // key. file(13, 42, ".key") ends in "/Kexample.+013+00042.key".
  std::string file(unsigned int alg, unsigned int id, const char *suffix) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "Kexample.+%03u+%05u%s", alg, id, suffix);
    return dir + "/" + buf;
  }
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  void touch(const std::string &path, const char *text) { std::ofstream(path) << text; }
  bool collides(bool *exact) { return key_collision(key, name, dir.c_str(), mctx, exact); }

  kel_mem_t *mctx = nullptr;
  std::string dir;
  dns_fixedname_t fname;
  // Points into fname and is usable only while the fixture lives.
  dns_name_t *name = nullptr;
  dst_key_t *key = nullptr;
};

TEST_F(KeyCheck, NoCollisionInAnEmptyOrMissingDirectory) {
  // Starts as true to prove that the call clears it. The last check passes null, as callers may
  // who do not need the distinction.
  bool exact = true;
  EXPECT_FALSE(collides(&exact));
  EXPECT_FALSE(exact);
  EXPECT_FALSE(key_collision(key, name, (dir + "/absent").c_str(), mctx, nullptr));
}

TEST_F(KeyCheck, TheSameKeyIsAnExactMatch) {
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  // Starts as false, the opposite of the expected answer, so an untouched flag would fail the
  // test.
  bool exact = false;
  EXPECT_TRUE(collides(&exact));
  EXPECT_TRUE(exact);
  EXPECT_TRUE(collides(nullptr));
}

TEST_F(KeyCheck, AKeyWhoseRevokedIdIsTheNewIdCollides) {
  // On disk the revoked form; the new key, unrevoked, would take that id
  // once revoked.
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  // Needs the plain files saved just above as its source. Once those are removed, only the revoked
  // form is left, and the match can come only from the revoked id.
  write_with_flags(0x0101 | DNS_KEYFLAG_REVOKE);
  std::remove((dir + "/" + base() + ".key").c_str());
  std::remove((dir + "/" + base() + ".private").c_str());
  bool exact = true;
  EXPECT_TRUE(collides(&exact));
  // The ids meet only through revocation, so this is a collision but not an exact one.
  EXPECT_FALSE(exact);

  // And the other way round: the new key is the revoked one, the file the
  // unrevoked one (its revoked id is the new id).
  dst_key_t *revoked = nullptr;
  char rbase[64];
  // The name under which write_with_flags saved the revoked copy: the algorithm number 13 and the
  // id that key has once revoked.
  std::snprintf(rbase, sizeof(rbase), "Kexample.+013+%05u", dst_key_rid(key));
  // Loaded before its files are removed below; from then on the revoked key exists only in memory.
  ASSERT_EQ(dst_key_fromnamedfile(rbase, dir.c_str(), DST_TYPE_PUBLIC, mctx, &revoked),
            KEL_R_SUCCESS);
  ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()), KEL_R_SUCCESS);
  std::remove((dir + "/" + std::string(rbase) + ".key").c_str());
  std::remove((dir + "/" + std::string(rbase) + ".private").c_str());
  // Reset, because the first half of the test has already set it to false.
  exact = true;
  EXPECT_TRUE(key_collision(revoked, name, dir.c_str(), mctx, &exact));
  EXPECT_FALSE(exact);
  dst_key_free(&revoked);
}

TEST_F(KeyCheck, FilesAloneCountByTheIdInTheirName) {
  // A public key without its private file, a private file without its
  // public key, and files that do not read: a new key of that id would
  // replace them all the same.
  const struct {
    const char *suffix;
    const char *content;
  } cases[] = {{".key", nullptr}, {".private", "unreadable\n"}, {".key", "junk\n"}};
  for (const auto &c : cases) {
    // The same name the key library uses for key, so the removal at the end of the round also
    // works for the file that tofile writes.
    std::string path = file(DST_ALG_ECDSA256, dst_key_id(key), c.suffix);
    // No content means a genuine public key; the other cases hold text that is not a key.
    if (c.content == nullptr) {
      ASSERT_EQ(dst_key_tofile(key, DST_TYPE_PUBLIC, dir.c_str()), KEL_R_SUCCESS);
    } else {
      touch(path, c.content);
    }
    bool exact = false;
    EXPECT_TRUE(collides(&exact)) << c.suffix;
    EXPECT_TRUE(exact) << c.suffix;
    // Removed each round, so that every case is judged with a single file in the directory.
    std::remove(path.c_str());
  }
  // By name, a file whose id is the new key's revoked id collides too.
  touch(file(DST_ALG_ECDSA256, dst_key_rid(key), ".private"), "unreadable\n");
  // The name carries the revoked id, not the current one, so exact is expected to turn false.
  bool exact = true;
  EXPECT_TRUE(collides(&exact));
  EXPECT_FALSE(exact);
}

TEST_F(KeyCheck, OtherAlgorithmsAndOwnersDoNotCount) {
  // These files carry the ids of key but another algorithm, and the one after them another owner.
  // Each differs from a real collision in one respect only.
  touch(file(DST_ALG_ECDSA384, dst_key_id(key), ".key"), "junk\n");
  touch(file(DST_ALG_ECDSA384, dst_key_rid(key), ".private"), "junk\n");
  char other[64];
  std::snprintf(other, sizeof(other), "/Kother.example.+013+%05u.key", dst_key_id(key));
  touch(dir + other, "junk\n");
  dst_key_t *unrelated = nullptr;
  ASSERT_EQ(dst_key_generate(name, DST_ALG_ECDSA256, 0, 0, 0x0100, 3, 1, mctx, &unrelated),
            KEL_R_SUCCESS);
  // Ids have 16 bits, so a random key may share one by chance. It is then not saved, and the test
  // rests on the other files instead of failing now and then.
  if (dst_key_id(unrelated) != dst_key_id(key) && dst_key_rid(unrelated) != dst_key_id(key) &&
      dst_key_id(unrelated) != dst_key_rid(key)) {
    ASSERT_EQ(dst_key_tofile(unrelated, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir.c_str()),
              KEL_R_SUCCESS);
  }
  dst_key_free(&unrelated);
  EXPECT_FALSE(collides(nullptr));
}

TEST_F(KeyCheck, OwnerNamesInFileNamesCompareWithoutCase) {
  touch(dir + "/" + "KEXAMPLE.+013+" +
            [&] {
              // Five digits and the terminator fit, as an id is at most 65535.
              char id[8];
              std::snprintf(id, sizeof(id), "%05u", dst_key_id(key));
              return std::string(id);
            }() +
            ".key",
        "junk\n");
  EXPECT_TRUE(collides(nullptr));
}

TEST_F(KeyCheck, VersionOneThreeIsKeptAndAccepted) {
  kel_stdtime_t created = 0;
  set_keyversion(key);
  int major = 0, minor = 0;
  dst_key_getprivateformat(key, &major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 3);
  // No Created time appears, so set_keyversion left a key already at 1.3 untouched.
  EXPECT_EQ(dst_key_gettime(key, DST_TIME_CREATED, &created), KEL_R_NOTFOUND);
  // A refused version ends the process, so merely returning from this call is the passing result.
  check_keyversion(key, "example/ECDSAP256SHA256/1");
}

TEST_F(KeyCheck, OlderFormatsAreUpgradedWithACreatedTime) {
  for (auto [major, minor] : {std::pair{1, 2}, {1, 0}, {0, 9}}) {
    // The round before has set a Created time, which would hide a missing one in this round.
    dst_key_unsettime(key, DST_TIME_CREATED);
    dst_key_setprivateformat(key, major, minor);
    kel_stdtime_t before, after, created = 0;
    // The clock may tick during the call, so the new time is checked against readings from both
    // sides of it.
    kel_stdtime_get(&before);
    set_keyversion(key);
    kel_stdtime_get(&after);
    int ma = 0, mi = 0;
    dst_key_getprivateformat(key, &ma, &mi);
    // Folds both numbers into one check: 1 * 10 + 3 is 13.
    EXPECT_EQ(ma * 10 + mi, 13);
    ASSERT_EQ(dst_key_gettime(key, DST_TIME_CREATED, &created), KEL_R_SUCCESS);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
  }
  // A later minor is brought back to v1.3 without a new Created time.
  dst_key_unsettime(key, DST_TIME_CREATED);
  dst_key_setprivateformat(key, 1, 4);
  set_keyversion(key);
  kel_stdtime_t created = 0;
  EXPECT_EQ(dst_key_gettime(key, DST_TIME_CREATED, &created), KEL_R_NOTFOUND);
}

TEST_F(KeyCheck, OtherFormatsAreRefused) {
  const struct {
    int major, minor;
    const char *message;
  } cases[] = {
      {1, 2, "Key K has incompatible format version 1.2, use -f to force upgrade to new version."},
      {0, 5, "Key K has incompatible format version 0.5, use -f to force upgrade to new version."},
      {1, 4, "Key K has incompatible format version 1.4, use -f to force downgrade to current "
             "version."},
  };
  for (const auto &c : cases) {
    // Set in the parent; the child process that EXPECT_EXIT starts sees the changed key, and its
    // exit does not end the test run.
    dst_key_setprivateformat(key, c.major, c.minor);
    // The message is used as a regular expression anchored at both ends, so text before or after
    // it fails the case.
    EXPECT_EXIT(check_keyversion(key, "K"), testing::ExitedWithCode(1),
                std::string("^dnssec-unit: fatal: ") + c.message + "\n$");
  }
}

}  // namespace
