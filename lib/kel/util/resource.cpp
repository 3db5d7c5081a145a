/*
 * Reads and sets process resource limits through getrlimit and setrlimit, in the library's own
 * resource names and values. Each call first maps the resource to its RLIMIT constant and gives
 * KEL_R_NOTIMPLEMENTED if there is none. Setting tries the soft and hard limits together and falls
 * back to the soft one alone; the two getters differ only in which of the pair they report.
 */
#include <kel/resource.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include <kel/result.h>

namespace {

bool to_rlimit(kel_resource_t r, int *out) {
  switch (r) {
    case kel_resource_coresize: *out = RLIMIT_CORE; return true;
    case kel_resource_cputime: *out = RLIMIT_CPU; return true;
    case kel_resource_datasize: *out = RLIMIT_DATA; return true;
    case kel_resource_filesize: *out = RLIMIT_FSIZE; return true;
    case kel_resource_lockedmemory: *out = RLIMIT_MEMLOCK; return true;
    case kel_resource_openfiles: *out = RLIMIT_NOFILE; return true;
    case kel_resource_processes: *out = RLIMIT_NPROC; return true;
    case kel_resource_residentsize: *out = RLIMIT_RSS; return true;
    case kel_resource_stacksize: *out = RLIMIT_STACK; return true;
  }
  return false;
}

// Has no case for 0, so call it only after a failure.
kel_result_t from_errno(int e) {
  switch (e) {
    case EPERM: return KEL_R_NOPERM;
    case EINVAL: return KEL_R_RANGE;
    default: return KEL_R_UNEXPECTED;
  }
}

inline kel_resourcevalue_t from_rlim(rlim_t v) {
  return v == RLIM_INFINITY ? KEL_RESOURCE_UNLIMITED : static_cast<kel_resourcevalue_t>(v);
}

inline rlim_t to_rlim(kel_resourcevalue_t v) {
  return v == KEL_RESOURCE_UNLIMITED ? RLIM_INFINITY : static_cast<rlim_t>(v);
}

// The kernel's ceiling on open files: RLIM_INFINITY is refused for them.
rlim_t nr_open() {
  unsigned long long n = 0;
  if (FILE *f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    // Zero marks a failed read and selects the fixed fallback below.
    if (std::fscanf(f, "%llu", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n > 0 ? static_cast<rlim_t>(n) : 1048576;
}

kel_result_t get(kel_resource_t r, struct rlimit *rl) {
  int which;
  if (!to_rlimit(r, &which)) return KEL_R_NOTIMPLEMENTED;
  if (getrlimit(which, rl) != 0) return from_errno(errno);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel_resource_setlimit(kel_resource_t resource, kel_resourcevalue_t value) {
  int which;
  if (!to_rlimit(resource, &which)) return KEL_R_NOTIMPLEMENTED;
  rlim_t want = to_rlim(value);
  if (which == RLIMIT_NOFILE && want == RLIM_INFINITY) want = nr_open();
  // Success here lowers the hard limit too, and an unprivileged process cannot raise it again.
  struct rlimit rl = {want, want};
  if (setrlimit(which, &rl) == 0) return KEL_R_SUCCESS;
  // Saved because getrlimit below may overwrite errno.
  int err = errno;
  // Without the right to raise the hard limit, the soft one can still go
  // up to it: enough when the value fits, or "unlimited" open files.
  struct rlimit cur;
  if (getrlimit(which, &cur) != 0) return from_errno(err);
  bool fits = cur.rlim_max == RLIM_INFINITY || want <= cur.rlim_max;
  bool best_effort = which == RLIMIT_NOFILE && value == KEL_RESOURCE_UNLIMITED;
  if (!fits && !best_effort) return from_errno(err);
  // Unlimited open files with nr_open at 1048576 and a hard limit of 4096 ends with a soft limit
  // of 4096 and KEL_R_SUCCESS. A plain request for 8192 would have returned the first error above.
  rl.rlim_cur = fits ? want : cur.rlim_max;
  rl.rlim_max = cur.rlim_max;
  if (setrlimit(which, &rl) == 0) return KEL_R_SUCCESS;
  return from_errno(errno);
}

// Reports the hard limit; value is left untouched on failure.
kel_result_t kel_resource_getlimit(kel_resource_t resource, kel_resourcevalue_t *value) {
  struct rlimit rl;
  kel_result_t result = get(resource, &rl);
  if (result == KEL_R_SUCCESS) *value = from_rlim(rl.rlim_max);
  return result;
}

// Reports the soft limit, the one the kernel enforces.
kel_result_t kel_resource_getcurlimit(kel_resource_t resource, kel_resourcevalue_t *value) {
  struct rlimit rl;
  kel_result_t result = get(resource, &rl);
  if (result == KEL_R_SUCCESS) *value = from_rlim(rl.rlim_cur);
  return result;
}
