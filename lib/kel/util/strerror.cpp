#include <kel/strerror.h>

#include <cstdio>
#include <cstring>

void kel__strerror(int num, char *buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  // The GNU form may return a static string instead of filling buf.
  char tmp[128];
  const char *msg = strerror_r(num, tmp, sizeof(tmp));
  if (msg == nullptr || *msg == '\0') {
    std::snprintf(buf, size, "Unknown error %d", num);
    return;
  }
  std::snprintf(buf, size, "%s", msg);
}
