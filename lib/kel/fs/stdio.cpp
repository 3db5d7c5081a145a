/*
 * Gives stdio streams an interface that reports kel_result_t codes. Each function checks its
 * pointers with REQUIRE, makes the C call and, on failure, has fail() translate errno straight
 * away, before another call can change it. Open and tell fill their out parameter on success
 * alone, while read and write report their item count on failure too.
 */
#include <kel/stdio.h>

#include <cerrno>

#include <unistd.h>

#include <kel/assertions.h>
#include <kel/result.h>

#include "errno2result.h"

namespace {

kel_result_t fail() { return kel__fs_errno2result(errno); }

}  // namespace

kel_result_t kel_stdio_open(const char *filename, const char *mode, FILE **fp) {
  REQUIRE(filename != nullptr && mode != nullptr && fp != nullptr);
  FILE *f = std::fopen(filename, mode);
  if (f == nullptr) return fail();
  *fp = f;
  return KEL_R_SUCCESS;
}

kel_result_t kel_stdio_close(FILE *f) {
  REQUIRE(f != nullptr);
  // An earlier write error stays in the stream; a close that succeeds
  // must not hide it.
  errno = 0;
  // Read first, because f must not be used once fclose has run, even if fclose fails.
  bool had_error = std::ferror(f) != 0;
  if (std::fclose(f) != 0) return fail();
  return had_error ? KEL_R_IOERROR : KEL_R_SUCCESS;
}

kel_result_t kel_stdio_seek(FILE *f, off_t offset, int whence) {
  REQUIRE(f != nullptr);
  if (fseeko(f, offset, whence) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_stdio_tell(FILE *f, off_t *offset) {
  REQUIRE(f != nullptr && offset != nullptr);
  off_t pos = ftello(f);
  if (pos < 0) return fail();
  *offset = pos;
  return KEL_R_SUCCESS;
}

kel_result_t kel_stdio_read(void *ptr, std::size_t size, std::size_t nmemb, FILE *f,
                            std::size_t *nret) {
  REQUIRE(ptr != nullptr && f != nullptr);
  // Cleared so that fail() cannot translate an errno left by an earlier call.
  errno = 0;
  std::size_t r = std::fread(ptr, size, nmemb, f);
  if (nret != nullptr) *nret = r;
  // fread gives 0 for items of no size: all of nothing was read.
  if (r == nmemb || size == 0) return KEL_R_SUCCESS;
  // With 4 bytes left, a request for 10 items of size 1 stores 4 in *nret and returns KEL_R_EOF.
  if (std::feof(f)) return KEL_R_EOF;
  return fail();
}

kel_result_t kel_stdio_write(const void *ptr, std::size_t size, std::size_t nmemb, FILE *f,
                             std::size_t *nret) {
  REQUIRE((ptr != nullptr || nmemb == 0) && f != nullptr);
  errno = 0;
  std::size_t r = std::fwrite(ptr, size, nmemb, f);
  if (nret != nullptr) *nret = r;
  if (r == nmemb || size == 0) return KEL_R_SUCCESS;  // as for fread
  return fail();
}

kel_result_t kel_stdio_flush(FILE *f) {
  REQUIRE(f != nullptr);
  if (std::fflush(f) != 0) return fail();
  return KEL_R_SUCCESS;
}

kel_result_t kel_stdio_sync(FILE *f) {
  REQUIRE(f != nullptr);
  if (std::fflush(f) != 0) return fail();
  // fsync covers only what the kernel already has, hence the fflush first. EINVAL is tolerated
  // because some descriptors, such as pipes, cannot be synced.
  if (fsync(fileno(f)) != 0 && errno != EINVAL && errno != EROFS) return fail();
  return KEL_R_SUCCESS;
}
