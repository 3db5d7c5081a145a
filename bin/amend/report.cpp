// The program's messages: every one goes to standard error.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <kel/result.h>
#include <kel/task.h>

#include "amend.h"

namespace {

void vreport(const char *format, va_list args) {
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

}  // namespace

void fatal(const char *format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
  if (kel__task_current() != nullptr) {
    // On the task's worker while the main thread waits in the application
    // loop: the process's destructors must not run under it.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }
  std::exit(1);
}

void error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
}

void debug(const char *format, ...) {
  if (!debugging) return;
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
}

void ddebug(const char *format, ...) {
  if (!ddebugging) return;
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
}

void check_result(kel_result_t result, const char *label) {
  if (result != KEL_R_SUCCESS) fatal("%s: %s", label, kel_result_totext(result));
}
