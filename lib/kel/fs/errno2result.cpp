/*
 * Folds C library error numbers into a smaller set of results, several to one, so that callers
 * need not look at errno themselves.
 */
#include "errno2result.h"

#include <cerrno>

#include <kel/result.h>

kel_result_t kel__fs_errno2result(int err) {
  switch (err) {
    case ENOENT:
      return KEL_R_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return KEL_R_NOPERM;
    case EEXIST:
      return KEL_R_FILEEXISTS;
    case ENOTDIR:
      return KEL_R_NOTDIRECTORY;
    case EISDIR:
      return KEL_R_NOTFILE;
    case ELOOP:  // a symbolic link where none may be followed
    case ENAMETOOLONG:
      return KEL_R_INVALIDFILE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return KEL_R_NOSPACE;
    case EMFILE:
    case ENFILE:
      return KEL_R_TOOMANYOPENFILES;
    case ENOMEM:
      return KEL_R_NOMEMORY;
    case EBUSY:
      return KEL_R_BUSY;
    case EIO:
    // Unlisted numbers, 0 among them, end here, so a failed call cannot be reported as a success.
    default:
      return KEL_R_IOERROR;
  }
}
