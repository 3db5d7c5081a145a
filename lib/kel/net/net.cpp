/*
 * Finds out which socket families the host offers, converts addresses from and to text, and reads
 * the local UDP port range. The first probe call tests all families in one go under call_once, and
 * the stored results are only read after that. The switches that disable IPv4 and IPv6 are kept
 * apart from those results and looked at on each call, so they work before or after probing;
 * nothing here turns them off again.
 */
#include <kel/net.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <kel/assertions.h>
#include <kel/result.h>

namespace {

std::atomic<bool> ipv4_disabled{false};
std::atomic<bool> ipv6_disabled{false};

std::once_flag probe_once;
kel_result_t ipv4_result = KEL_R_NOTFOUND;
kel_result_t ipv6_result = KEL_R_NOTFOUND;
kel_result_t unix_result = KEL_R_NOTFOUND;
kel_result_t ipv6only_result = KEL_R_NOTFOUND;
kel_result_t ipv6pktinfo_result = KEL_R_NOTFOUND;

bool can_open(int pf, int type) {
  int fd = socket(pf, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A host may have the IPv6 stack but switch it off for every interface.
bool ipv6_switched_off() {
  FILE *f = std::fopen("/proc/sys/net/ipv6/conf/all/disable_ipv6", "r");
  // If the file cannot be opened, IPv6 counts as not switched off, and the socket test alone
  // decides.
  if (f == nullptr) return false;
  int v = 0;
  bool off = std::fscanf(f, "%d", &v) == 1 && v == 1;
  std::fclose(f);
  return off;
}

kel_result_t probe_udp6_option(int option) {
  int fd = socket(PF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KEL_R_NOTFOUND;
  int on = 1;
  // Support is tested by setting the option on a throwaway socket; any failure is reported as
  // KEL_R_NOTFOUND.
  kel_result_t r =
      setsockopt(fd, IPPROTO_IPV6, option, &on, sizeof(on)) == 0 ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
  close(fd);
  return r;
}

void probe_all() {
  ipv4_result = can_open(PF_INET, SOCK_DGRAM) ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
  ipv6_result = can_open(PF_INET6, SOCK_DGRAM) && !ipv6_switched_off() ? KEL_R_SUCCESS
                                                                      : KEL_R_NOTFOUND;
  unix_result = can_open(PF_UNIX, SOCK_STREAM) ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
  // Without usable IPv6 the two option results keep their initial KEL_R_NOTFOUND.
  if (ipv6_result == KEL_R_SUCCESS) {
    ipv6only_result = probe_udp6_option(IPV6_V6ONLY);
    ipv6pktinfo_result = probe_udp6_option(IPV6_RECVPKTINFO);
  }
}

// One part of a dotted IPv4 text: decimal, octal (leading 0) or hex (0x).
bool parse_part(const char *&p, unsigned long *value) {
  int base = 10;
  if (*p == '0') {
    if (p[1] == 'x' || p[1] == 'X') {
      base = 16;
      p += 2;
      // At least one hex digit must follow the prefix, so a bare "0x" is refused.
      if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    } else {
      // The leading 0 is not skipped but read as the first digit, so a plain "0" still gives the
      // value 0.
      base = 8;
    }
  } else if (!std::isdigit(static_cast<unsigned char>(*p))) {
    return false;
  }
  unsigned long v = 0;
  for (;; p++) {
    int c = static_cast<unsigned char>(*p);
    int d;
    if (std::isdigit(c)) {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(c)) {
      d = std::tolower(c) - 'a' + 10;
    } else {
      break;
    }
    // Rejects 8 and 9 in an octal part: "010" is 8, but "08" fails the whole text.
    if (d >= base) return false;
    v = v * base + d;
    // Tested after each digit, so a long run of digits is refused as soon as it passes 32 bits.
    if (v > 0xffffffffUL) return false;
  }
  *value = v;
  return true;
}

}  // namespace

int kel_net_pton(int af, const char *src, void *dst) {
  REQUIRE(src != nullptr && dst != nullptr);
  // Follows inet_pton's results: 1 for success, 0 for text that does not parse, -1 for a family it
  // does not handle.
  if (af != AF_INET && af != AF_INET6) return -1;
  return inet_pton(af, src, dst);
}

const char *kel_net_ntop(int af, const void *src, char *dst, std::size_t size) {
  return inet_ntop(af, src, dst, static_cast<socklen_t>(size));
}

// Reads the classic one to four part forms, in which the last part fills all the bytes that
// remain. Returns 1 on success and 0 on bad text, in which case addr is not written.
int kel_net_aton(const char *cp, struct in_addr *addr) {
  REQUIRE(cp != nullptr);
  unsigned long parts[4];
  int n = 0;
  const char *p = cp;
  for (;;) {
    // Stops a fifth part before it is stored past the array; "1.2.3.4." also ends here, because
    // its last dot asks for another part.
    if (n == 4) return 0;
    if (!parse_part(p, &parts[n])) return 0;
    n++;
    if (*p == '.') {
      p++;
      continue;
    }
    // The text must end right after the last part; trailing blanks are refused too.
    if (*p != '\0') return 0;
    break;
  }
  unsigned long v = 0;
  switch (n) {
    case 1:
      // One part is the whole address: "2130706433" is 0x7f000001, or 127.0.0.1.
      v = parts[0];
      break;
    case 2:
      if (parts[0] > 0xff || parts[1] > 0xffffff) return 0;
      // The second part covers 24 bits, so "127.1" becomes 127.0.0.1.
      v = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 0xff || parts[1] > 0xff || parts[2] > 0xffff) return 0;
      // The third part covers 16 bits: in "10.1.515", 515 is 0x0203, which gives 10.1.2.3.
      v = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    case 4:
      for (int i = 0; i < 4; i++)
        if (parts[i] > 0xff) return 0;
      v = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  // A null addr makes the call a pure syntax check.
  if (addr != nullptr) addr->s_addr = htonl(static_cast<std::uint32_t>(v));
  return 1;
}

kel_result_t kel_net_probeipv4(void) {
  std::call_once(probe_once, probe_all);
  // Relaxed order is enough, as the flag guards no other data; the probe results are made visible
  // by call_once.
  if (ipv4_disabled.load(std::memory_order_relaxed)) return KEL_R_DISABLED;
  return ipv4_result;
}

kel_result_t kel_net_probeipv6(void) {
  std::call_once(probe_once, probe_all);
  if (ipv6_disabled.load(std::memory_order_relaxed)) return KEL_R_DISABLED;
  return ipv6_result;
}

kel_result_t kel_net_probeunix(void) {
  std::call_once(probe_once, probe_all);
  return unix_result;
}

kel_result_t kel_net_probe_ipv6only(void) {
  // A disabled or absent IPv6 is reported as such and takes precedence over the option's own
  // result.
  kel_result_t r = kel_net_probeipv6();
  return r == KEL_R_SUCCESS ? ipv6only_result : r;
}

kel_result_t kel_net_probe_ipv6pktinfo(void) {
  kel_result_t r = kel_net_probeipv6();
  return r == KEL_R_SUCCESS ? ipv6pktinfo_result : r;
}

void kel_net_disableipv4(void) { ipv4_disabled.store(true); }

void kel_net_disableipv6(void) { ipv6_disabled.store(true); }

kel_result_t kel_net_getudpportrange(int af, in_port_t *low, in_port_t *high) {
  REQUIRE(low != nullptr && high != nullptr);
  REQUIRE(af == AF_INET || af == AF_INET6);
  unsigned int lo = 1024, hi = 65535;
  // Linux has one range for both families.
  if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned int a, b;
    // The range is taken only if both numbers parse, are in order and fit a port; otherwise 1024
    // to 65535 stands.
    if (std::fscanf(f, "%u %u", &a, &b) == 2 && a >= 1 && a <= b && b <= 65535) {
      lo = a;
      hi = b;
    }
    std::fclose(f);
  }
  *low = static_cast<in_port_t>(lo);
  *high = static_cast<in_port_t>(hi);
  return KEL_R_SUCCESS;
}
