#include <kel/os.h>

#include <sched.h>
#include <unistd.h>

unsigned int kel_os_ncpus() {
  // The affinity mask, so a process confined to some CPUs (taskset,
  // containers) does not start a thread per host CPU.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned int>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned int>(n) : 1u;
}
