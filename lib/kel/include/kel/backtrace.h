// Back traces and the program's symbol table.
//
// Symbols come from the executable's own symbol table (read once from
// /proc/self/exe, so static functions are found without -rdynamic) and,
// for shared objects, from the dynamic linker.  C++ names are demangled and
// shown without their parameter lists.  Names returned stay valid for the
// life of the process.
#pragma once

#include <cstddef>

#include <kel/types.h>

inline constexpr int KEL_BACKTRACE_MAXFRAME = 128;

// The return addresses of the calling thread's stack, innermost (the
// caller of this function) first, at most min(maxaddrs, 128).
// KEL_R_NOTFOUND when no frame could be taken.
kel_result_t kel_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes);

// The function containing addr and the offset of addr in it.
// KEL_R_NOTFOUND when no symbol covers it.
kel_result_t kel_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp);

// Entry `index` (0, 1, ...) of the program's symbol table, in address
// order; KEL_R_NOMORE past the end (at 0 when the table is empty).
kel_result_t kel_backtrace_getsymbolfromindex(int index, const void **addrp,
                                              const char **symbolp);

// One frame line: "#%d %p in %s()+0x%lx", or "#%d %p in ??" when the
// symbol is unknown.  Always NUL-terminated (truncated to size).
void kel_backtrace_formatframe(int index, const void *addr, char *buf,
                               std::size_t size);
