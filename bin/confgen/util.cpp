/*
 * Reports progress and errors on standard error, leaving standard output to the generated text,
 * and checks names meant for that text.
 */
#include "util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *progname = "";
bool verbose = false;

void notify(const char *fmt, ...) {
  if (!verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputs("\n", stderr);
}

void fatal(const char *format, ...) {
  va_list args;
  std::fprintf(stderr, "%s: ", progname);
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

bool stdout_written() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

bool name_fits_config(const char *name) {
  for (const char *p = name; *p != '\0'; p++) {
    // As unsigned, bytes from 0x80 up pass the control-character test; as negative chars they
    // would fail it.
    const auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f || std::strchr("\"\\;{}#", c) != nullptr) return false;
  }
  return true;
}
