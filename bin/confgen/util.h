// Reporting of the key generators: notify when verbose, fatal to exit.
#pragma once

extern const char *progname;  // set by each program's main
extern bool verbose;          // -V

// The message and a newline on standard error, when verbose.
void notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "progname: ", the message and a newline on standard error; exit 1.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
