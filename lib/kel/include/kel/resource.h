// Process resource limits.  Values are bytes (sizes), a count (files,
// processes) or seconds (CPU time); unlimited is KEL_RESOURCE_UNLIMITED.
#pragma once

#include <cstdint>

#include <kel/types.h>

enum kel_resource_t {
  kel_resource_coresize = 1,
  kel_resource_cputime,
  kel_resource_datasize,
  kel_resource_filesize,
  kel_resource_lockedmemory,
  kel_resource_openfiles,
  kel_resource_processes,
  kel_resource_residentsize,
  kel_resource_stacksize,
};

using kel_resourcevalue_t = std::uint64_t;
inline constexpr kel_resourcevalue_t KEL_RESOURCE_UNLIMITED = UINT64_MAX;

// Sets soft and hard limit to value.  When the hard limit may not be
// changed, a value within it still sets the soft limit.  "Unlimited" open
// files (which the kernel refuses) means the system's ceiling, or the
// hard limit when that cannot be raised.  KEL_R_NOPERM, KEL_R_RANGE,
// KEL_R_NOTIMPLEMENTED (unknown resource) or KEL_R_UNEXPECTED on failure.
kel_result_t kel_resource_setlimit(kel_resource_t resource, kel_resourcevalue_t value);
// The hard limit.
kel_result_t kel_resource_getlimit(kel_resource_t resource, kel_resourcevalue_t *value);
// The soft (current) limit.
kel_result_t kel_resource_getcurlimit(kel_resource_t resource, kel_resourcevalue_t *value);
