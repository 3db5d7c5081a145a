// Reporting of the key generators: notify when verbose, fatal to exit.
#pragma once

extern const char *progname;  // set by each program's main
extern bool verbose;          // -V

// The message and a newline on standard error, when verbose.
void notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "progname: ", the message and a newline on standard error; exit 1.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether standard output took everything written to it (flushed now):
// a template or answer lost to a full disk must not pass for written.
bool stdout_written();

// Whether a name (a key's, a zone's) can go into the configuration texts
// the generators write as it is: nothing that ends a string or a
// statement there (quotes, backslashes, ';', braces, '#', blanks, control
// characters).  A name from a script must not add statements of its own.
bool name_fits_config(const char *name);
