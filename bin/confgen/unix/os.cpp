/*
 * Hands an open key file to a named user through its descriptor, not its path.
 */
#include "os.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

int set_user(FILE *fd, const char *user) {
  struct passwd *pw = getpwnam(user);
  if (pw == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return fchown(fileno(fd), pw->pw_uid, static_cast<gid_t>(-1));
}
