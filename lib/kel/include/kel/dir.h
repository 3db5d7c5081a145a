// Directories: reading entries, changing the working and root directory,
// unique new directories.
#pragma once

#include <climits>
#include <cstdint>

#include <dirent.h>

#include <kel/types.h>

struct kel_direntry {
  char name[NAME_MAX + 1];
  unsigned int length;
};
using kel_direntry_t = kel_direntry;

struct kel_dir {
  std::uint32_t magic;
  kel_direntry_t entry;
  DIR *handle;
};
using kel_dir_t = kel_dir;

void kel_dir_init(kel_dir_t *dir);
// KEL_R_FILENOTFOUND, KEL_R_NOPERM, KEL_R_NOTDIRECTORY...
kel_result_t kel_dir_open(kel_dir_t *dir, const char *dirname);
// The next entry into dir->entry ("." and ".." included): KEL_R_NOMORE
// at the end.
kel_result_t kel_dir_read(kel_dir_t *dir);
// Back to the first entry.
kel_result_t kel_dir_reset(kel_dir_t *dir);
// Harmless on a directory that was never opened.
void kel_dir_close(kel_dir_t *dir);

kel_result_t kel_dir_chdir(const char *dirname);
// chroot, then chdir "/" so no path leads outside.
kel_result_t kel_dir_chroot(const char *dirname);
// Replaces the trailing X's of templet and creates that directory (mode
// 0700), trying other names while one exists.
kel_result_t kel_dir_createunique(char *templet);
