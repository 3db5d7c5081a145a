/*
 * Hands out random bytes from OpenSSL's generator after stirring in whatever the caller's sources
 * supply. An entropy object is reference counted and owns a linked list of sources: files, the
 * terminal, or a marker for the OS generator. Each getdata call walks that list under the object's
 * lock, mixes in what it can read, then draws the output from RAND_bytes. The sources therefore
 * add to the result but do not decide whether it succeeds. Sources die with the last reference to
 * their owner.
 */
#include <kel/entropy.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

// The two tags differ, so passing a source where an entropy object is expected fails the validity
// check.
inline constexpr std::uint32_t ENTROPY_MAGIC = KEL_MAGIC('E', 'n', 't', 'e');
inline constexpr std::uint32_t SOURCE_MAGIC = KEL_MAGIC('E', 'n', 't', 's');

#define VALID_ENTROPY(e) KEL_MAGIC_VALID(e, ENTROPY_MAGIC)
#define VALID_SOURCE(s) KEL_MAGIC_VALID(s, SOURCE_MAGIC)

namespace {

enum class kind { os, file, keyboard };

// Bytes read from a file source per getdata, at most.
constexpr unsigned int FILE_PORTION = 4096;
// Keystrokes collected from the terminal (each mixed in with its time).
constexpr unsigned int KEYSTROKES = 32;

}  // namespace

// Owns its descriptor. Once linked, fd, collected and the links are touched under the owner's
// lock. A caller's pointer to a source dangles after the owner's last detach.
struct kel_entropysource {
  std::uint32_t magic;
  kel_entropy_t *ent;  // the owner; sources hold no reference
  kind type;
  int fd;              // file or terminal; -1 when done
  bool collected;      // keyboard: typed input taken already
  kel_entropysource *prev, *next;
};

struct kel_entropy {
  std::uint32_t magic;
  kel_mem_t *mctx;
  std::atomic<unsigned int> references;
  // Guards the source list and the changing state of its members; references is atomic and managed
  // outside it.
  std::mutex lock;
  kel_entropysource *sources;
};

namespace {

kel_result_t errno_result(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return KEL_R_FILENOTFOUND;
    case EACCES:
    case EPERM:
      return KEL_R_NOPERM;
    // Opening a directory read-only succeeds, so this error turns up at the first read.
    case EISDIR:
      return KEL_R_INVALIDFILE;
    case EMFILE:
    case ENFILE:
      return KEL_R_TOOMANYOPENFILES;
    default:
      return KEL_R_IOERROR;
  }
}

// Mixed into OpenSSL's generator as additional input, with no entropy
// credited: what the user gives cannot weaken the OS seeding.
void mix(const void *data, std::size_t len) {
  // The cast cannot overflow: callers pass at most FILE_PORTION bytes or one keystroke sample.
  if (len > 0) RAND_add(data, static_cast<int>(len), 0.0);
}

// Reads one portion of a file source and mixes it in; closes the file at
// its end or on an error.  Returns the read's errno (0 at success or end).
int read_file(kel_entropysource_t *src, unsigned int want) {
  if (src->fd < 0) return 0;
  unsigned char buf[FILE_PORTION];
  if (want > sizeof(buf)) want = sizeof(buf);
  // A read of zero bytes returns 0, which would look like the end of the file and close it. So a
  // request for 0 reads 1 byte, and one for 10000 reads 4096.
  if (want == 0) want = 1;
  ssize_t n;
  do n = read(src->fd, buf, want);
  while (n < 0 && errno == EINTR);
  // Saved now because close may change errno.
  int err = n < 0 ? errno : 0;
  if (n > 0) {
    mix(buf, static_cast<std::size_t>(n));
    OPENSSL_cleanse(buf, static_cast<std::size_t>(n));
  } else if (!(n < 0 && (err == EAGAIN || err == EWOULDBLOCK))) {
    close(src->fd);
    src->fd = -1;
  }
  // A pipe with nothing to offer yet is no error: its descriptor stays open and the next getdata
  // tries again.
  return err == EAGAIN || err == EWOULDBLOCK ? 0 : err;
}

void tty_write(int fd, const char *text) {
  std::size_t len = std::strlen(text);
  // Continues after a partial write and gives up quietly on an error, since the prompt is only a
  // courtesy.
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Asks for typed input on the terminal, without echo, and mixes in each
// key with the time it arrived.
void collect_keyboard(kel_entropysource_t *src) {
  // Set before anything can fail, so the user is prompted at most once per source.
  src->collected = true;
  if (src->fd < 0) return;
  struct termios saved, raw;
  bool restore = tcgetattr(src->fd, &saved) == 0;
  if (restore) {
    raw = saved;
    // Without ICANON keys arrive one by one instead of by line, which gives them separate times;
    // VMIN 1 makes read wait for at least one byte.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(src->fd, TCSANOW, &raw);
  }
  tty_write(src->fd, "start typing:\n");
  // Counts bytes, not reads, and may overshoot: at 30, a read of 5 ends the loop with 35.
  for (unsigned int keys = 0; keys < KEYSTROKES;) {
    struct {
      unsigned char key[8];
      struct timespec when;
    } sample;
    // Clears the unused key bytes and any padding, because the whole struct is mixed in.
    std::memset(&sample, 0, sizeof(sample));
    ssize_t n;
    do n = read(src->fd, sample.key, sizeof(sample.key));
    while (n < 0 && errno == EINTR);
    // End of input or an error only cuts the collection short; the terminal settings are still put
    // back below.
    if (n <= 0) break;
    keys += static_cast<unsigned int>(n);  // keys typed ahead come in one read
    clock_gettime(CLOCK_MONOTONIC, &sample.when);
    mix(&sample, sizeof(sample));
    OPENSSL_cleanse(&sample, sizeof(sample));
  }
  tty_write(src->fd, "stop typing.\n");
  // TCSAFLUSH drops typed input not yet read, so surplus keys do not reach the next reader of the
  // terminal.
  if (restore) tcsetattr(src->fd, TCSAFLUSH, &saved);
}

// Takes ownership of fd and puts the source at the head of the list. It locks the entropy object
// itself, so calling it with that lock held would deadlock.
kel_entropysource_t *new_source(kel_entropy_t *ent, kind type, int fd) {
  void *mem = kel_mem_get(ent->mctx, sizeof(kel_entropysource));
  auto *src = new (mem) kel_entropysource;
  src->magic = SOURCE_MAGIC;
  src->ent = ent;
  src->type = type;
  src->fd = fd;
  src->collected = false;
  src->prev = nullptr;
  std::lock_guard<std::mutex> guard(ent->lock);
  src->next = ent->sources;
  if (ent->sources != nullptr) ent->sources->prev = src;
  ent->sources = src;
  return src;
}

// Unlinks and frees; the caller holds the entropy lock.
void free_source(kel_entropysource_t *src) {
  kel_entropy_t *ent = src->ent;
  if (src->prev != nullptr)
    src->prev->next = src->next;
  else
    ent->sources = src->next;
  if (src->next != nullptr) src->next->prev = src->prev;
  if (src->fd >= 0) close(src->fd);
  src->magic = 0;
  src->~kel_entropysource();
  kel_mem_put(ent->mctx, src, sizeof(kel_entropysource));
}

kel_result_t open_file(kel_entropy_t *ent, const char *fname, kel_entropysource_t **srcp) {
  int fd;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and later reads from
  // stalling while the lock is held.
  do fd = open(fname, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_result(errno);
  kel_entropysource_t *src = new_source(ent, kind::file, fd);
  // The first portion now, so that an unreadable file (a directory) is
  // reported to the caller rather than ignored later.
  int err;
  {
    std::lock_guard<std::mutex> guard(ent->lock);
    err = read_file(src, 64);
    // On failure the source is removed again and *srcp stays untouched. An empty file counts as
    // success: its descriptor is closed at once and the source remains in the list.
    if (err != 0) free_source(src);
  }
  if (err != 0) return errno_result(err);
  if (srcp != nullptr) *srcp = src;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel_entropy_create(kel_mem_t *mctx, kel_entropy_t **entp) {
  REQUIRE(mctx != nullptr);
  REQUIRE(entp != nullptr && *entp == nullptr);
  void *mem = kel_mem_get(mctx, sizeof(kel_entropy));
  auto *ent = new (mem) kel_entropy;
  ent->magic = ENTROPY_MAGIC;
  ent->mctx = nullptr;
  kel_mem_attach(mctx, &ent->mctx);
  ent->references.store(1);
  ent->sources = nullptr;
  *entp = ent;
  return KEL_R_SUCCESS;
}

void kel_entropy_attach(kel_entropy_t *ent, kel_entropy_t **entp) {
  REQUIRE(VALID_ENTROPY(ent));
  REQUIRE(entp != nullptr && *entp == nullptr);
  // Relaxed order is enough, since the caller already holds a reference that keeps the object
  // alive.
  ent->references.fetch_add(1, std::memory_order_relaxed);
  *entp = ent;
}

void kel_entropy_detach(kel_entropy_t **entp) {
  REQUIRE(entp != nullptr && VALID_ENTROPY(*entp));
  kel_entropy_t *ent = *entp;
  *entp = nullptr;
  if (ent->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    // The inner scope releases the lock before the destructor below destroys the mutex.
    std::lock_guard<std::mutex> guard(ent->lock);
    while (ent->sources != nullptr) free_source(ent->sources);
  }
  ent->magic = 0;
  // Copied out because the object's memory is about to be returned to this context.
  kel_mem_t *mctx = ent->mctx;
  ent->~kel_entropy();
  kel_mem_putanddetach(&mctx, ent, sizeof(kel_entropy));
}

// A file name takes precedence over mode. Keyboard mode fails with KEL_R_NOTFOUND when there is no
// controlling terminal to open; otherwise the OS marker is added.
kel_result_t kel_entropy_usebestsource(kel_entropy_t *ent, kel_entropysource_t **sourcep,
                                       const char *randomfile, int mode) {
  REQUIRE(VALID_ENTROPY(ent));
  REQUIRE(sourcep != nullptr && *sourcep == nullptr);
  if (randomfile != nullptr) return open_file(ent, randomfile, sourcep);
  if (mode == KEL_ENTROPY_KEYBOARDYES) {
    int fd;
    do fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return KEL_R_NOTFOUND;
    *sourcep = new_source(ent, kind::keyboard, fd);
    return KEL_R_SUCCESS;
  }
  // The OS generator is always there and always used; the source only
  // records that the caller asked for it.
  *sourcep = new_source(ent, kind::os, -1);
  return KEL_R_SUCCESS;
}

// No pointer to the source is handed back, so it stays until the last detach.
kel_result_t kel_entropy_createfilesource(kel_entropy_t *ent, const char *fname) {
  REQUIRE(VALID_ENTROPY(ent));
  REQUIRE(fname != nullptr);
  return open_file(ent, fname, nullptr);
}

void kel_entropy_destroysource(kel_entropysource_t **sourcep) {
  REQUIRE(sourcep != nullptr && VALID_SOURCE(*sourcep));
  kel_entropysource_t *src = *sourcep;
  *sourcep = nullptr;
  kel_entropy_t *ent = src->ent;
  std::lock_guard<std::mutex> guard(ent->lock);
  free_source(src);
}

// Marks keyboard sources as already used instead of removing them, so callers' pointers remain
// valid. It waits for a collection in progress, which holds the same lock.
void kel_entropy_stopcallbacksources(kel_entropy_t *ent) {
  REQUIRE(VALID_ENTROPY(ent));
  std::lock_guard<std::mutex> guard(ent->lock);
  for (kel_entropysource_t *s = ent->sources; s != nullptr; s = s->next) {
    if (s->type == kind::keyboard && !s->collected) s->collected = true;
  }
}

// File read errors are ignored here. The keyboard is asked only with KEL_ENTROPY_BLOCKING, and
// other calls on this object wait while the user types. On failure *returned is not set and data
// may be partly filled.
kel_result_t kel_entropy_getdata(kel_entropy_t *ent, void *data, unsigned int length,
                                 unsigned int *returned, unsigned int flags) {
  REQUIRE(VALID_ENTROPY(ent));
  REQUIRE(data != nullptr || length == 0);
  {
    std::lock_guard<std::mutex> guard(ent->lock);
    for (kel_entropysource_t *s = ent->sources; s != nullptr; s = s->next) {
      if (s->type == kind::file)
        (void)read_file(s, length);
      else if (s->type == kind::keyboard && !s->collected &&
               (flags & KEL_ENTROPY_BLOCKING) != 0)
        collect_keyboard(s);
    }
  }
  auto *p = static_cast<unsigned char *>(data);
  for (unsigned int left = length; left > 0;) {
    // RAND_bytes takes an int, so large requests are split: 3000000000 bytes go as two pieces of
    // 1073741824 and one of 852516352.
    int n = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
    if (RAND_bytes(p, n) != 1) return KEL_R_NOENTROPY;
    p += n;
    left -= static_cast<unsigned int>(n);
  }
  if (returned != nullptr) *returned = length;
  return KEL_R_SUCCESS;
}
