/*
 * Walks directories through the POSIX directory stream, changes the working or root directory, and
 * makes uniquely named directories. A kel_dir_t has to be initialised before it is opened, then
 * read until KEL_R_NOMORE and closed, after which it can be opened again. Each successful read
 * overwrites the one entry held in the object, so callers must copy a name they want to keep.
 * System errors are turned into results from errno.
 */
#include <kel/dir.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/result.h>

#include "errno2result.h"

namespace {

constexpr std::uint32_t DIR_MAGIC = KEL_MAGIC('D', 'I', 'R', '*');

kel_result_t fail() { return kel__fs_errno2result(errno); }

}  // namespace

void kel_dir_init(kel_dir_t *dir) {
  REQUIRE(dir != nullptr);
  dir->entry.name[0] = '\0';
  dir->entry.length = 0;
  dir->handle = nullptr;
  dir->magic = DIR_MAGIC;
}

kel_result_t kel_dir_open(kel_dir_t *dir, const char *dirname) {
  REQUIRE(KEL_MAGIC_VALID(dir, DIR_MAGIC) && dirname != nullptr);
  REQUIRE(dir->handle == nullptr);
  DIR *d = opendir(dirname);
  if (d == nullptr) return fail();
  dir->handle = d;
  return KEL_R_SUCCESS;
}

kel_result_t kel_dir_read(kel_dir_t *dir) {
  REQUIRE(KEL_MAGIC_VALID(dir, DIR_MAGIC) && dir->handle != nullptr);
  // readdir returns null both at the end and on an error, and leaves errno alone at the end, so
  // errno must be cleared first to tell them apart.
  errno = 0;
  struct dirent *e = readdir(dir->handle);
  if (e == nullptr) return errno == 0 ? KEL_R_NOMORE : fail();
  std::size_t len = std::strlen(e->d_name);
  if (len >= sizeof(dir->entry.name)) return KEL_R_NOSPACE;
  std::memcpy(dir->entry.name, e->d_name, len + 1);
  dir->entry.length = static_cast<unsigned int>(len);
  return KEL_R_SUCCESS;
}

kel_result_t kel_dir_reset(kel_dir_t *dir) {
  REQUIRE(KEL_MAGIC_VALID(dir, DIR_MAGIC) && dir->handle != nullptr);
  rewinddir(dir->handle);
  return KEL_R_SUCCESS;
}

void kel_dir_close(kel_dir_t *dir) {
  REQUIRE(KEL_MAGIC_VALID(dir, DIR_MAGIC));
  if (dir->handle != nullptr) {
    closedir(dir->handle);
    dir->handle = nullptr;
  }
}

kel_result_t kel_dir_chdir(const char *dirname) {
  REQUIRE(dirname != nullptr);
  if (chdir(dirname) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_dir_chroot(const char *dirname) {
  REQUIRE(dirname != nullptr);
  if (chroot(dirname) != 0) return fail();
  // chroot does not move the working directory, which would otherwise stay outside the new root.
  if (chdir("/") != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_dir_createunique(char *templet) {
  REQUIRE(templet != nullptr);
  static constexpr char chars[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string pattern = templet;
  std::size_t start = pattern.size();
  while (start > 0 && pattern[start - 1] == 'X') start--;
  // Without trailing X's each try would use the same name, so EEXIST is then final.
  bool retry = start < pattern.size();
  for (int attempt = 0; attempt < 100; attempt++) {
    // Puts the X's back. The length is unchanged, so the copy fits the caller's buffer.
    std::strcpy(templet, pattern.c_str());
    for (std::size_t i = start; i < pattern.size(); i++) {
      unsigned char r;
      RUNTIME_CHECK(RAND_bytes(&r, 1) == 1);
      templet[i] = chars[r % (sizeof(chars) - 1)];
    }
    if (mkdir(templet, 0700) == 0) return KEL_R_SUCCESS;
    if (errno != EEXIST || !retry) return fail();
  }
  return KEL_R_FILEEXISTS;
}
