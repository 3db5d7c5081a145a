// Fatal and unexpected library errors.  Fatal ones go to the installed
// callback (default: "%s:%d: fatal error: " and the message on standard
// error) and abort; unexpected ones are reported and the process goes on.
#pragma once

#include <cstdarg>

using kel_errorcallback_t = void (*)(const char *file, int line,
                                     const char *fmt, va_list args);

void kel_error_setfatal(kel_errorcallback_t cb);
void kel_error_setunexpected(kel_errorcallback_t cb);

[[noreturn]] void kel_error_fatal(const char *file, int line, const char *fmt,
                                  ...) __attribute__((format(printf, 3, 4)));
void kel_error_unexpected(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void kel_error_runtimecheck(const char *file, int line,
                                         const char *expression);

#define FATAL_ERROR(...) kel_error_fatal(__FILE__, __LINE__, __VA_ARGS__)
#define UNEXPECTED_ERROR(...) kel_error_unexpected(__FILE__, __LINE__, __VA_ARGS__)
#define RUNTIME_CHECK(cond)                                                 \
  ((void)((cond) ? 0 : (kel_error_runtimecheck(__FILE__, __LINE__, #cond), 0)))
