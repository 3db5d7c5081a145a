/*
 * Wraps POSIX file calls and path handling, and builds on them a way to replace a file in one
 * step. Unique files are made by filling a name template with random characters and creating it
 * exclusively, with new names tried on a clash. safecreate uses this to open a temporary file
 * beside the target and records both names under the stream. Each such stream must then end in
 * safecommit, which writes it out and renames it, or in safeabort, which removes it. The record
 * table is shared by all threads under one lock.
 */
#include <kel/file.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "errno2result.h"

namespace {

kel_result_t fail() { return kel__fs_errno2result(errno); }

constexpr char name_chars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills the trailing X's of templet with random letters and digits.
void fill_template(char *templet) {
  std::size_t len = std::strlen(templet);
  std::size_t start = len;
  while (start > 0 && templet[start - 1] == 'X') start--;
  if (start == len) return;
  unsigned char rnd[64];
  std::size_t n = len - start;
  // Random bytes are drawn 64 at a time, so 100 X's take one round of 64 and one of 36.
  for (std::size_t done = 0; done < n; done += sizeof(rnd)) {
    std::size_t chunk = std::min(sizeof(rnd), n - done);
    RUNTIME_CHECK(RAND_bytes(rnd, static_cast<int>(chunk)) == 1);
    // The NUL is left out of the modulus, which gives 62 characters: byte 200 maps to index 14,
    // the letter o.
    for (std::size_t i = 0; i < chunk; i++)
      templet[start + done + i] = name_chars[rnd[i] % (sizeof(name_chars) - 1)];
  }
}

// Tells whether another try can give a different name. Without a trailing X it cannot, and a clash
// is final.
bool has_template(const char *templet) {
  std::size_t len = std::strlen(templet);
  return len > 0 && templet[len - 1] == 'X';
}

// Keeps the template's X's intact for the next try.
kel_result_t open_unique_fd(char *templet, int mode, int *fdp) {
  std::string pattern = templet;
  bool retry = has_template(templet);
  for (int attempt = 0; attempt < 100; attempt++) {
    // The last try replaced the X's, so they are restored first. The name keeps its length and
    // fits the caller's buffer.
    std::strcpy(templet, pattern.c_str());
    fill_template(templet);
    // O_EXCL makes the existence test and the creation one step, so two processes cannot both get
    // the same name. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = open(templet, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *fdp = fd;
      return KEL_R_SUCCESS;
    }
    if (errno != EEXIST || !retry) return fail();
  }
  return KEL_R_FILEEXISTS;
}

// On success the caller owns the stream and templet holds the real name. On failure *fp stays
// null, and a file already created is removed.
kel_result_t open_unique(char *templet, int mode, bool exact_mode, FILE **fp) {
  REQUIRE(templet != nullptr && fp != nullptr && *fp == nullptr);
  int fd = -1;
  kel_result_t result = open_unique_fd(templet, mode, &fd);
  if (result != KEL_R_SUCCESS) return result;
  // open applies the umask to the mode, so 0666 under umask 022 gives 0644. fchmod is not subject
  // to it and sets the mode exactly.
  if (exact_mode && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    result = fail();
    close(fd);
    unlink(templet);
    return result;
  }
  FILE *f = fdopen(fd, "w+");
  if (f == nullptr) {
    // The result is taken before close and unlink, since either may change errno.
    result = fail();
    close(fd);
    unlink(templet);
    return result;
  }
  *fp = f;
  return KEL_R_SUCCESS;
}

// The temporary and final names of each stream made by safecreate.
struct SafeFile {
  std::string tmpname;
  std::string filename;
};

std::mutex &safe_lock() {
  static std::mutex m;
  return m;
}
// Keyed by the stream's address. Callers must hold safe_lock around each use, including use of the
// iterators.
std::unordered_map<FILE *, SafeFile> &safe_files() {
  static std::unordered_map<FILE *, SafeFile> files;
  return files;
}

// Must run before the stream is closed. Once closed, its address may be given to a new stream,
// whose record would then be mixed up with this one.
bool take_safefile(FILE *fp, SafeFile *sf) {
  std::lock_guard<std::mutex> guard(safe_lock());
  auto it = safe_files().find(fp);
  if (it == safe_files().end()) return false;
  *sf = std::move(it->second);
  safe_files().erase(it);
  return true;
}

// Makes a rename durable: the directory entry is written out too.
void sync_directory_of(const char *filename) {
  std::string dir = ".";
  const char *slash = std::strrchr(filename, '/');
  // Three cases: /x gives /, a/b gives a, and a bare x keeps the current directory.
  if (slash == filename)
    dir = "/";
  else if (slash != nullptr)
    dir.assign(filename, static_cast<std::size_t>(slash - filename));
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failures are ignored because the rename has already taken place and cannot be reported as not
  // done.
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

}  // namespace

kel_result_t kel_file_progname(const char *filename, char *buf, std::size_t buflen) {
  REQUIRE(filename != nullptr && buf != nullptr);
  const char *base = kel_file_basename(filename);
  std::size_t len = std::strlen(base);
  // The buffer must hold the name and its terminator. A name over 256 characters is refused
  // whatever the buffer size.
  if (len + 1 > buflen || len > 256) return KEL_R_NOSPACE;
  std::memcpy(buf, base, len + 1);
  return KEL_R_SUCCESS;
}

// Returns a pointer into filename, not a copy. A path that ends in a slash gives an empty string,
// which safecreate checks for.
const char *kel_file_basename(const char *filename) {
  REQUIRE(filename != nullptr);
  const char *slash = std::strrchr(filename, '/');
  return slash != nullptr ? slash + 1 : filename;
}

// The directory is allocated from mctx and is the caller's to free, while the base name points
// into path and lasts only as long as it does. For /etc/x they are /etc and x.
kel_result_t kel_file_splitpath(kel_mem_t *mctx, const char *path, char **dirname,
                                const char **basename) {
  REQUIRE(mctx != nullptr && path != nullptr && dirname != nullptr && *dirname == nullptr &&
          basename != nullptr);
  const char *slash = std::strrchr(path, '/');
  const char *file = slash != nullptr ? slash + 1 : path;
  // A path ending in a slash names no file. It is refused before the allocation, so there is
  // nothing to free.
  if (*file == '\0') return KEL_R_INVALIDFILE;
  std::size_t dirlen;
  const char *dirtext;
  if (slash == nullptr) {
    dirtext = ".";
    dirlen = 1;
  } else if (slash == path) {
    dirtext = "/";
    dirlen = 1;
  } else {
    dirtext = path;
    dirlen = static_cast<std::size_t>(slash - path);
  }
  char *dir = static_cast<char *>(kel_mem_allocate(mctx, dirlen + 1));
  std::memcpy(dir, dirtext, dirlen);
  dir[dirlen] = '\0';
  *dirname = dir;
  *basename = file;
  return KEL_R_SUCCESS;
}

// stat follows symbolic links, so a dangling link counts as missing. So does a file that cannot be
// examined, for example behind a closed directory.
bool kel_file_exists(const char *pathname) {
  REQUIRE(pathname != nullptr);
  struct stat sb;
  return stat(pathname, &sb) == 0;
}

kel_result_t kel_file_isplainfile(const char *filename) {
  REQUIRE(filename != nullptr);
  struct stat sb;
  if (stat(filename, &sb) != 0) return fail();
  return S_ISREG(sb.st_mode) ? KEL_R_SUCCESS : KEL_R_INVALIDFILE;
}

kel_result_t kel_file_isdirectory(const char *filename) {
  REQUIRE(filename != nullptr);
  struct stat sb;
  if (stat(filename, &sb) != 0) return fail();
  return S_ISDIR(sb.st_mode) ? KEL_R_SUCCESS : KEL_R_INVALIDFILE;
}

bool kel_file_isabsolute(const char *filename) {
  REQUIRE(filename != nullptr);
  return filename[0] == '/';
}

bool kel_file_iscurrentdir(const char *filename) {
  REQUIRE(filename != nullptr);
  return std::strcmp(filename, ".") == 0;
}

// True for names that lead to the same place when changed to twice. A relative name such as sub
// would be looked up inside itself the second time.
bool kel_file_ischdiridempotent(const char *filename) {
  return kel_file_isabsolute(filename) || kel_file_iscurrentdir(filename);
}

kel_result_t kel_file_remove(const char *filename) {
  REQUIRE(filename != nullptr);
  if (unlink(filename) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_rename(const char *oldname, const char *newname) {
  REQUIRE(oldname != nullptr && newname != nullptr);
  if (rename(oldname, newname) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_safemovefile(const char *oldname, const char *newname) {
  REQUIRE(oldname != nullptr && newname != nullptr);
  struct stat sb;
  // lstat looks at a link itself, and rename replaces the link, not its target. Directories and
  // devices are refused, and a missing target is fine.
  if (lstat(newname, &sb) == 0 && !S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode))
    return KEL_R_INVALIDFILE;
  if (rename(oldname, newname) != 0) return fail();
  sync_directory_of(newname);
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_truncate(const char *filename, off_t size) {
  REQUIRE(filename != nullptr && size >= 0);
  if (truncate(filename, size) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_getmodtime(const char *filename, std::time_t *modtime) {
  REQUIRE(filename != nullptr && modtime != nullptr);
  struct stat sb;
  if (stat(filename, &sb) != 0) return fail();
  *modtime = sb.st_mtime;
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_settime(const char *filename, std::time_t when) {
  REQUIRE(filename != nullptr);
  struct timespec times[2];
  // Both the access and the modification time are set, to whole seconds.
  times[0].tv_sec = times[1].tv_sec = when;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, filename, times, 0) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_mktemplate(const char *path, char *buf, std::size_t buflen) {
  REQUIRE(path != nullptr && buf != nullptr);
  static constexpr char templ[] = "tmp-XXXXXXXXXX";
  const char *slash = std::strrchr(path, '/');
  // The length includes the slash, so the template lands in the same directory as path. A bare
  // name gives 0 and just the template.
  std::size_t dirlen = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
  if (dirlen + sizeof(templ) > buflen) return KEL_R_NOSPACE;
  std::memcpy(buf, path, dirlen);
  std::memcpy(buf + dirlen, templ, sizeof(templ));
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_openunique(char *templet, FILE **fp) {
  return open_unique(templet, 0666, false, fp);
}
kel_result_t kel_file_openuniqueprivate(char *templet, FILE **fp) {
  return open_unique(templet, 0600, false, fp);
}
kel_result_t kel_file_openuniquemode(char *templet, int mode, FILE **fp) {
  return open_unique(templet, mode, false, fp);
}
// The b variants match the plain ones because POSIX streams make no difference between text and
// binary.
kel_result_t kel_file_bopenunique(char *templet, FILE **fp) {
  return open_unique(templet, 0666, false, fp);
}
kel_result_t kel_file_bopenuniqueprivate(char *templet, FILE **fp) {
  return open_unique(templet, 0600, false, fp);
}
kel_result_t kel_file_bopenuniquemode(char *templet, int mode, FILE **fp) {
  return open_unique(templet, mode, false, fp);
}

// Joins the text only: the file need not exist, and dots or links in the name are not resolved.
kel_result_t kel_file_absolutepath(const char *filename, char *path, std::size_t pathlen) {
  REQUIRE(filename != nullptr && path != nullptr);
  std::string full;
  if (filename[0] == '/') {
    full = filename;
  } else {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return fail();
    full = cwd;
    // The root directory already ends in a slash, so adding another would give //x.
    if (full.back() != '/') full += '/';
    full += filename;
  }
  if (full.size() + 1 > pathlen) return KEL_R_NOSPACE;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return KEL_R_SUCCESS;
}

kel_result_t kel_file_safecreate(const char *filename, FILE **fp) {
  REQUIRE(filename != nullptr && fp != nullptr && *fp == nullptr);
  const char *base = kel_file_basename(filename);
  if (*base == '\0') return KEL_R_INVALIDFILE;
  // A hidden name beside the final one, so the rename stays in one file
  // system and an interrupted run leaves nothing that looks finished.
  std::string templ(filename, static_cast<std::size_t>(base - filename));
  templ += '.';
  templ += base;
  templ += ".tmp-XXXXXXXXXX";
  std::string buf = templ;
  FILE *f = nullptr;
  // buf is rewritten in place and afterwards holds the name actually created, which is what the
  // table must record.
  kel_result_t result = open_unique(buf.data(), 0600, true, &f);
  if (result != KEL_R_SUCCESS) return result;
  {
    std::lock_guard<std::mutex> guard(safe_lock());
    safe_files()[f] = SafeFile{buf, filename};
  }
  *fp = f;
  return KEL_R_SUCCESS;
}

// Writes out the data, closes the stream and only then renames, so the final name never refers to
// a half-written file. The stream is gone and *fp null whatever the result. On failure the
// temporary file is removed and an existing target keeps its old contents.
kel_result_t kel_file_safecommit(FILE **fp) {
  REQUIRE(fp != nullptr && *fp != nullptr);
  FILE *f = *fp;
  *fp = nullptr;
  SafeFile sf;
  bool known = take_safefile(f, &sf);
  // Only streams from safecreate that have not yet been committed or aborted are in the table.
  REQUIRE(known);
  kel_result_t result = KEL_R_SUCCESS;
  if (std::fflush(f) != 0 || std::ferror(f) != 0)
    result = fail();
  else if (fsync(fileno(f)) != 0)
    result = fail();
  // The close runs even after an earlier error, to release the stream, but its own error is
  // reported only if it is the first.
  if (std::fclose(f) != 0 && result == KEL_R_SUCCESS) result = fail();
  if (result == KEL_R_SUCCESS && rename(sf.tmpname.c_str(), sf.filename.c_str()) != 0)
    result = fail();
  if (result != KEL_R_SUCCESS) {
    unlink(sf.tmpname.c_str());
    return result;
  }
  sync_directory_of(sf.filename.c_str());
  return KEL_R_SUCCESS;
}

void kel_file_safeabort(FILE **fp) {
  REQUIRE(fp != nullptr && *fp != nullptr);
  FILE *f = *fp;
  *fp = nullptr;
  SafeFile sf;
  bool known = take_safefile(f, &sf);
  REQUIRE(known);
  std::fclose(f);
  unlink(sf.tmpname.c_str());
}

// Reads at most size - 1 bytes and keeps the newline. With size 4, hello and a newline arrive as
// hel, then lo with the newline, so a missing newline means a long line or the end of input. False
// means nothing was read. size must be at least 1, as the terminator is always written.
bool kel_file_readline(char *buf, int size, FILE *in, bool *nul) {
  int n = 0;
  *nul = false;
  while (n + 1 < size) {
    const int c = std::getc(in);
    if (c == EOF) break;
    // A NUL byte is stored like any other, but string functions would stop at it, so the caller is
    // told.
    if (c == '\0') *nul = true;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n > 0;
}
