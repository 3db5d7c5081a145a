// Owner change of a key file.
#pragma once

#include <cstdio>

// Gives the open file to `user` (its group unchanged): 0, or -1 with
// errno set (EINVAL when there is no such user).
int set_user(FILE *fd, const char *user);
