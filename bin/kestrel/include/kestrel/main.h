// Reports of start-up and of the operating-system layer, and the name of
// the memory-statistics file written at exit.
#pragma once

// Logs at warning level once logging exists; before that, prints
// "<program>: <message>" on standard error.
void ns_main_earlywarning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// As the warning, at critical level followed by "exiting (due to early
// fatal error)"; then ends the process with status 1.
[[noreturn]] void ns_main_earlyfatal(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Keeps a C-heap copy of the memory-statistics file name (NULL: none).
void ns_main_setmemstats(const char *name);

// The daemon's program name ("kestrel", or the base name it was run as).
const char *ns_main_programname();
