// Internal to the logging module: a channel and the writers of its kinds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kel::log {

struct Channel {
  std::string name;
  unsigned int type = 0;
  int level = 0;
  unsigned int flags = 0;
  int facility = 0;

  // Serialises this channel's output and its file state.
  std::mutex lock;
  FILE *stream = nullptr;  // file descriptor channels: the caller's stream
  // File channels.
  std::string path;
  int versions = 0;
  std::int64_t maximum_size = 0;
  std::int64_t size = 0;  // bytes in the open file
  bool regular = false;   // the open file is a plain file (size applies)
  bool openerr = false;   // open failed: silent until the logs are reopened
  bool rollerr = false;   // a roll failure has been reported
  bool full = false;      // reached its size limit and may not roll
};

// Writes one whole line (newline included) to a file channel, opening and
// rolling the file as needed.  Called with ch.lock held.
void file_write(Channel &ch, const char *line, std::size_t len);
// Closes a file channel's stream and clears its error state.  ch.lock held.
void file_close(Channel &ch);

}  // namespace kel::log
