// File channels: open on first write, roll versions, keep to a size limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <kel/log.h>

#include "channel.h"

namespace kel::log {
namespace {

// Writes finished log lines to a channel's file and renames or removes old files to stay within
// the limits. A write opens the file on demand; before a line that would pass the size limit it
// closes the stream, rolls and opens again. Open and roll failures are each reported to stderr
// once, then kept as flags that file_close clears. The channel's lock is held throughout, because
// stream, size and flags change together.
std::string version_name(const std::string &path, int n) {
  return path + "." + std::to_string(n);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void report_roll(Channel &ch, const std::string &what, int err) {
  if (ch.rollerr) return;
  ch.rollerr = true;
  std::fprintf(stderr, "log channel '%s': cannot roll '%s': %s\n",
               ch.name.c_str(), what.c_str(), std::strerror(err));
}

// file -> file.0 -> file.1 ..., keeping `versions` old files (all of them
// when unlimited); 0 versions simply removes the file.
void roll(Channel &ch) {
  const std::string &path = ch.path;
  if (ch.versions == 0) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) report_roll(ch, path, errno);
    return;
  }
  int top;
  if (ch.versions == KEL_LOG_ROLLINFINITE) {
    top = 0;
    while (top < 1000000 && exists(version_name(path, top))) top++;
  } else {
    top = ch.versions - 1;
    std::string oldest = version_name(path, top);
    if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) report_roll(ch, oldest, errno);
  }
  // Runs from the oldest down so that no rename lands on a file still to be moved. With versions
  // 3, top is 2: file.2 was deleted above, file.1 becomes file.2, then file.0 becomes file.1.
  // ENOENT only means a gap in the numbers.
  for (int i = top; i >= 1; i--) {
    std::string from = version_name(path, i - 1);
    std::string to = version_name(path, i);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      report_roll(ch, from, errno);
    }
  }
  std::string first = version_name(path, 0);
  if (::rename(path.c_str(), first.c_str()) != 0 && errno != ENOENT) {
    report_roll(ch, path, errno);
  }
}

// Opens the file for appending; `rolled` tells that the caller has just
// rolled it, so the opening rule is not applied again.
bool open_file(Channel &ch, bool rolled) {
  struct stat st;
  if (!rolled && ::stat(ch.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // With a size limit, a file already at the limit rolls; without one, an existing file rolls at
    // each opening unless rolling is off.
    bool want_roll = ch.maximum_size > 0 ? st.st_size >= ch.maximum_size
                                         : ch.versions != KEL_LOG_ROLLNEVER;
    if (want_roll) {
      if (ch.versions == KEL_LOG_ROLLNEVER) {
        ch.full = true;
        return false;
      }
      roll(ch);
    }
  }
  FILE *fp = std::fopen(ch.path.c_str(), "a");
  if (fp == nullptr) {
    if (!ch.openerr) {
      std::fprintf(stderr, "log channel '%s': cannot open '%s': %s\n",
                   ch.name.c_str(), ch.path.c_str(), std::strerror(errno));
    }
    ch.openerr = true;
    return false;
  }
  ch.stream = fp;
  ch.size = 0;
  ch.regular = false;
  if (::fstat(::fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) {
    ch.regular = true;
    ch.size = st.st_size;
  }
  return true;
}

}  // namespace

void file_write(Channel &ch, const char *line, std::size_t len) {
  if (ch.openerr || ch.full) return;
  if (ch.stream == nullptr && !open_file(ch, false)) return;
  const auto n = static_cast<std::int64_t>(len);
  // An empty file takes even a line longer than the limit, as rolling would gain nothing. With
  // limit 100, size 90 and a line of 20, 110 is over, so the file rolls first.
  if (ch.maximum_size > 0 && ch.regular && ch.size > 0 &&
      ch.size + n > ch.maximum_size) {
    std::fclose(ch.stream);
    ch.stream = nullptr;
    if (ch.versions == KEL_LOG_ROLLNEVER) {
      ch.full = true;
      return;
    }
    roll(ch);
    if (!open_file(ch, true)) return;
  }
  std::fwrite(line, 1, len, ch.stream);
  std::fflush(ch.stream);
  ch.size += n;
}

void file_close(Channel &ch) {
  if (ch.stream != nullptr) std::fclose(ch.stream);
  ch.stream = nullptr;
  ch.size = 0;
  ch.openerr = false;
  ch.rollerr = false;
  ch.full = false;
}

}  // namespace kel::log
