// Standard I/O with results: every failure, of flush and close too, is
// returned rather than left in the stream's error flag.
#pragma once

#include <cstddef>
#include <cstdio>

#include <sys/types.h>

#include <kel/types.h>

kel_result_t kel_stdio_open(const char *filename, const char *mode, FILE **fp);
// Closes the stream in every case; a failure of the final flush or of
// the close is the result.
kel_result_t kel_stdio_close(FILE *f);
kel_result_t kel_stdio_seek(FILE *f, off_t offset, int whence);
kel_result_t kel_stdio_tell(FILE *f, off_t *offset);
// Reads up to nmemb items.  A short read at the end gives KEL_R_EOF; a
// read error KEL_R_IOERROR (or the error's result).  *nret, when given,
// is set on every result to the items read, also on EOF.
kel_result_t kel_stdio_read(void *ptr, std::size_t size, std::size_t nmemb, FILE *f,
                            std::size_t *nret);
// Writes nmemb items; a short write is a failure.  *nret as for read.
kel_result_t kel_stdio_write(const void *ptr, std::size_t size, std::size_t nmemb, FILE *f,
                             std::size_t *nret);
kel_result_t kel_stdio_flush(FILE *f);
// Flushes and fsyncs (a stream that is no file, a pipe, counts as synced).
kel_result_t kel_stdio_sync(FILE *f);
