// ibis: prints the reverse-lookup name of each IPv4 or IPv6 address given.
#include <cstdio>

#include <sys/socket.h>

#include <kel/net.h>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    unsigned char addr[16];
    if (kel_net_pton(AF_INET6, argv[i], addr) == 1) {
      // The last byte goes first and its low half before its high half, so a final byte of 0x2a
      // prints as "A.2.".
      for (int j = 15; j >= 0; j--) std::printf("%X.%X.", addr[j] & 0xf, (addr[j] >> 4) & 0xf);
      std::printf("IP6.ARPA\n");
    } else if (kel_net_pton(AF_INET, argv[i], addr) == 1) {
      std::printf("%u.%u.%u.%u.IN-ADDR.ARPA\n", addr[3], addr[2], addr[1], addr[0]);
    } else {
      std::fprintf(stderr, "ibis: '%s' is not an IPv4 or IPv6 address\n", argv[i]);
      return 1;
    }
  }
  // printf may only fill the buffer, so a write error can first show at this flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "ibis: write error\n");
    return 1;
  }
  return 0;
}
