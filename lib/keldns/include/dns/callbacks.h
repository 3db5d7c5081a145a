// Callbacks of text and raw loading.  The structure itself lives with the
// rdata text parser (dns/rdata.h), which reports through it too; this
// header is what the master-file reader's users include.
//
//   add(add_private, owner, rdataset)   one call per finished rdataset, in
//                                       file order; the rdataset and owner
//                                       are valid only during the call
//                                       (clone or copy what is kept).  A
//                                       failure stops the load with it.
//                                       A large text file's adds run on a
//                                       thread of the reader's own while
//                                       it reads on; error, warn, dup and
//                                       the include callback are called
//                                       on the loading thread only after
//                                       every add before them returned.
//   error(cb, fmt, ...)                 "file:line: message" lines
//   warn(cb, fmt, ...)                  the same for warnings
//
// dns_rdatacallbacks_init sets error and warn to write to standard error
// and leaves add unset; the database sets add before a load.
#pragma once

#include <dns/rdata.h>
