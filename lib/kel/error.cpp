/*
 * Routes fatal and unexpected errors to replaceable callbacks, which by default print to stderr.
 * The callbacks are atomics, so one can be swapped while other threads report.
 */
#include <kel/error.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void default_fatal(const char *file, int line, const char *fmt, va_list args) {
  std::fprintf(stderr, "%s:%d: fatal error: ", file, line);
  std::vfprintf(stderr, fmt, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void default_unexpected(const char *file, int line, const char *fmt,
                        va_list args) {
  std::fprintf(stderr, "%s:%d: unexpected error: ", file, line);
  std::vfprintf(stderr, fmt, args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::atomic<kel_errorcallback_t> fatal_cb{default_fatal};
std::atomic<kel_errorcallback_t> unexpected_cb{default_unexpected};

}  // namespace

void kel_error_setfatal(kel_errorcallback_t cb) {
  // Null restores the default, so the stored pointer can be called without a test.
  fatal_cb.store(cb != nullptr ? cb : default_fatal);
}

void kel_error_setunexpected(kel_errorcallback_t cb) {
  unexpected_cb.store(cb != nullptr ? cb : default_unexpected);
}

void kel_error_fatal(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fatal_cb.load()(file, line, fmt, args);
  va_end(args);
  // Reached when the callback returns, so a custom handler cannot make a fatal error survivable.
  std::abort();
}

void kel_error_unexpected(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  unexpected_cb.load()(file, line, fmt, args);
  va_end(args);
}

// The expression is passed as an argument, not as the format, so a check such as "a % b == 0"
// prints unchanged.
void kel_error_runtimecheck(const char *file, int line, const char *expression) {
  kel_error_fatal(file, line, "RUNTIME_CHECK(%s) failed", expression);
}
