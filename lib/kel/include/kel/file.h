// File names and files: name pieces, tests, unique and safe creation.
// Results of the C library map to base codes: a missing file is
// KEL_R_FILENOTFOUND, an existing one KEL_R_FILEEXISTS, a refused access
// KEL_R_NOPERM, a symbolic link where none may be followed
// KEL_R_INVALIDFILE, anything else KEL_R_IOERROR.
#pragma once

#include <cstdio>
#include <ctime>

#include <sys/types.h>

#include <kel/types.h>

// The base name of `filename` (a program's argv[0]) into buf; the name
// with its NUL must fit in buflen (KEL_R_NOSPACE), and in 256 characters.
kel_result_t kel_file_progname(const char *filename, char *buf, std::size_t buflen);
// The part after the last "/" (a pointer into filename).
const char *kel_file_basename(const char *filename);
// Splits a path at its last "/": *dirname is a copy from mctx ("." when
// there is no "/", "/" for a name right under the root; free it with
// kel_mem_free), *basename points into path.  A path ending in "/" has
// no file name: KEL_R_INVALIDFILE.
kel_result_t kel_file_splitpath(kel_mem_t *mctx, const char *path, char **dirname,
                                const char **basename);

bool kel_file_exists(const char *pathname);
// KEL_R_SUCCESS for a regular file, KEL_R_INVALIDFILE for anything else
// that exists, KEL_R_FILENOTFOUND when nothing is there.
kel_result_t kel_file_isplainfile(const char *filename);
// KEL_R_SUCCESS for a directory, KEL_R_INVALIDFILE for anything else.
kel_result_t kel_file_isdirectory(const char *filename);
bool kel_file_isabsolute(const char *filename);
bool kel_file_iscurrentdir(const char *filename);
// Whether a chdir to this name means the same whatever the current
// directory is: an absolute path or ".".
bool kel_file_ischdiridempotent(const char *filename);

kel_result_t kel_file_remove(const char *filename);
kel_result_t kel_file_rename(const char *oldname, const char *newname);
// Like rename, but refuses to replace something that is not a regular
// file or link (a directory, a socket), and writes the directory out so
// the move survives a crash.
kel_result_t kel_file_safemovefile(const char *oldname, const char *newname);
kel_result_t kel_file_truncate(const char *filename, off_t size);

// Modification time in seconds since the epoch; settime sets access and
// modification time.
kel_result_t kel_file_getmodtime(const char *filename, std::time_t *modtime);
kel_result_t kel_file_settime(const char *filename, std::time_t when);

// A template for openunique in the directory of `path`:
// "<dir>/tmp-XXXXXXXXXX" (or "tmp-XXXXXXXXXX" when path has no "/").
kel_result_t kel_file_mktemplate(const char *path, char *buf, std::size_t buflen);
// Replaces the trailing X's of templet and creates that file exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW), trying other names while one exists.
// openunique gives mode 0666 less the umask, private 0600, mode the
// given mode.  The b- forms are the same (binary mode is no different
// here) for callers writing raw data.
kel_result_t kel_file_openunique(char *templet, FILE **fp);
kel_result_t kel_file_openuniqueprivate(char *templet, FILE **fp);
kel_result_t kel_file_openuniquemode(char *templet, int mode, FILE **fp);
kel_result_t kel_file_bopenunique(char *templet, FILE **fp);
kel_result_t kel_file_bopenuniqueprivate(char *templet, FILE **fp);
kel_result_t kel_file_bopenuniquemode(char *templet, int mode, FILE **fp);

// The absolute form of filename (relative ones against the current
// directory, not resolving links) into path.
kel_result_t kel_file_absolutepath(const char *filename, char *path, std::size_t pathlen);

// Safe creation of a file that holds secrets.  safecreate opens a new
// file of mode 0600 under a unique temporary name in the directory of
// `filename` (O_CREAT|O_EXCL|O_NOFOLLOW: never through a symbolic link);
// the caller may fchown(fileno(fp)) and writes.  Then exactly one of:
//   - kel_file_safecommit(&fp): flushes, fsyncs and closes the stream and
//     renames the temporary file onto `filename` (replacing what is there,
//     a link itself rather than its target).  Any failure removes the
//     temporary file and leaves `filename` as it was;
//   - kel_file_safeabort(&fp): closes and removes the temporary file.
// A plain fclose would leave the temporary file behind: don't.
kel_result_t kel_file_safecreate(const char *filename, FILE **fp);
kel_result_t kel_file_safecommit(FILE **fp);
void kel_file_safeabort(FILE **fp);

// A line as fgets reads it (at most size - 1 bytes, up to a newline,
// NUL-terminated); false at the end of the input.  *nul tells whether it
// held a NUL byte, which fgets would hide along with the words after it.
bool kel_file_readline(char *buf, int size, FILE *in, bool *nul);
