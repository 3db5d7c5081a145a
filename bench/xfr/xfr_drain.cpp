// A zone-transfer reader that costs next to nothing: asks for an AXFR
// over TCP, reads the messages and walks their records only far enough
// to see the closing SOA.  With it the transfer's time is the server's,
// not the reader's (a full client spends more on the records than a fast
// server does).  Prints seconds, bytes, messages, records and a hash of
// the message bytes (the same query id every run, so two servers or two
// builds sending the same bytes print the same hash).
//
//   bench_xfr_drain ADDRESS PORT ZONE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool read_all(int fd, unsigned char *p, std::size_t n) {
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Past the name at `pos`; false when it runs off the message.
bool skip_name(const unsigned char *m, std::size_t len, std::size_t &pos) {
  for (int labels = 0; labels < 128; labels++) {
    if (pos >= len) return false;
    unsigned int c = m[pos];
    if ((c & 0xc0) == 0xc0) {
      pos += 2;
      return pos <= len;
    }
    pos += 1 + c;
    if (c == 0) return pos <= len;
  }
  return false;
}

std::vector<unsigned char> query(const char *zone) {
  std::vector<unsigned char> q = {0, 0, 0x4b, 0x57, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string z = zone;
  if (!z.empty() && z.back() != '.') z += '.';
  std::size_t start = 0;
  while (start < z.size()) {
    std::size_t dot = z.find('.', start);
    if (dot == start) break;
    q.push_back(static_cast<unsigned char>(dot - start));
    q.insert(q.end(), z.begin() + static_cast<long>(start), z.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 252, 0, 1});
  const std::size_t n = q.size() - 2;
  q[0] = static_cast<unsigned char>(n >> 8);
  q[1] = static_cast<unsigned char>(n);
  return q;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT ZONE\n", argv[0]);
    return 2;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) return 2;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    std::perror("connect");
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<unsigned char> q = query(argv[3]);
  if (write(fd, q.data(), q.size()) != static_cast<ssize_t>(q.size())) return 1;

  std::uint64_t bytes = 0, messages = 0, records = 0, hash = 0xcbf29ce484222325u;
  int soas = 0;
  unsigned char m[65535];
  while (soas < 2) {
    unsigned char lenbuf[2];
    if (!read_all(fd, lenbuf, 2)) {
      std::fprintf(stderr, "connection closed after %llu messages\n",
                   static_cast<unsigned long long>(messages));
      return 1;
    }
    const std::size_t len = (std::size_t(lenbuf[0]) << 8) | lenbuf[1];
    if (len < 12 || !read_all(fd, m, len)) return 1;
    bytes += len;
    messages++;
    for (std::size_t i = 0; i < len; i++) hash = (hash ^ m[i]) * 0x100000001b3u;
    if ((m[3] & 0x0f) != 0) {
      std::fprintf(stderr, "rcode %d\n", m[3] & 0x0f);
      return 1;
    }
    const unsigned int qd = (m[4] << 8) | m[5], an = (m[6] << 8) | m[7];
    std::size_t pos = 12;
    for (unsigned int i = 0; i < qd; i++)
      if (!skip_name(m, len, pos) || (pos += 4) > len) return 1;
    for (unsigned int i = 0; i < an; i++) {
      if (!skip_name(m, len, pos) || pos + 10 > len) return 1;
      const unsigned int type = (m[pos] << 8) | m[pos + 1];
      const std::size_t rdlen = (std::size_t(m[pos + 8]) << 8) | m[pos + 9];
      pos += 10 + rdlen;
      if (pos > len) return 1;
      records++;
      if (type == 6) soas++;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  std::printf("%.3f %llu %llu %llu %016llx\n", secs, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(messages), static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(hash));
  return 0;
}
