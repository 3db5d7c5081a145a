// petrel: writes files of random bytes for programs that take a random
// file as an extra entropy source.  The bytes come from the operating
// system's generator through OpenSSL, never from a seeded sequence, and
// each file is created new with mode 0600: never over an existing file,
// never through a symbolic link.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kel/commandline.h>
#include <kel/random.h>

namespace {

const char *program = "petrel";

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: %s [-n 2..9] k file\n", program);
  std::exit(1);
}

// A whole unsigned decimal number, digits only.
bool parse_decimal(const char *text, unsigned long max, unsigned long *value) {
  if (*text == '\0') return false;
  unsigned long v = 0;
  for (const char *p = text; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    unsigned long d = static_cast<unsigned long>(*p - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

void generate(const char *path, std::uint32_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (fp == nullptr) {
    if (fd >= 0) close(fd);
    std::printf("failed to open %s\n", path);
    std::exit(1);
  }
  unsigned char block[4096];
  while (size > 0) {
    std::size_t n = size < sizeof(block) ? size : sizeof(block);
    kel_random_buf(block, n);
    if (std::fwrite(block, 1, n, fp) != n) {
      std::printf("error writing to %s\n", path);
      std::exit(1);
    }
    size -= static_cast<std::uint32_t>(n);
  }
  // Data still buffered can fail here: a short file must not pass.
  if (std::fclose(fp) != 0) {
    std::printf("error writing to %s\n", path);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long count = 1;
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, "hn:")) != -1) {
    switch (ch) {
      case 'n':
        if (!parse_decimal(kel_commandline_argument, 9, &count) || count < 2) usage();
        break;
      case 'h':
        usage();
      case '?':
        if (kel_commandline_option != '?')
          std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
        usage();
      default:
        std::fprintf(stderr, "%s: unhandled option -%c\n", program, ch);
        std::exit(1);
    }
  }
  argc -= kel_commandline_index;
  argv += kel_commandline_index;
  if (argc != 2) usage();

  // k x 1024 must fit the 32-bit size.
  unsigned long k = 0;
  if (!parse_decimal(argv[0], UINT32_MAX / 1024, &k)) usage();
  std::uint32_t size = static_cast<std::uint32_t>(k * 1024);

  if (count == 1) {
    generate(argv[1], size);
    return 0;
  }
  std::size_t len = std::strlen(argv[1]) + 2;
  char *name = static_cast<char *>(std::malloc(len));
  if (name == nullptr) {
    std::perror("malloc");
    return 1;
  }
  for (unsigned long i = 1; i <= count; i++) {
    std::snprintf(name, len, "%s%lu", argv[1], i);
    generate(name, size);
  }
  std::free(name);
  return 0;
}
