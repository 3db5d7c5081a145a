// petrel: writes files of random bytes for programs that take a random
// file as an extra entropy source.  The bytes come from the operating
// system's generator through OpenSSL, never from a seeded sequence.  Each
// file is written new beside its target (exclusive, mode 0600) and renamed
// over it: a script may regenerate its file, a link planted at the name is
// replaced and never followed, and a failed run leaves the old file whole.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

[[noreturn]] void fail(const char *what, const char *path, const std::string &temp) {
  if (!temp.empty()) unlink(temp.c_str());
  std::printf("%s %s\n", what, path);
  std::exit(1);
}

void generate(const char *path, std::uint32_t size) {
  // Only a file or a link is replaced: a device, pipe or directory at the
  // name (/dev/null given by mistake) is not renamed away.
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    fail("failed to open", path, {});
  // mkstemp creates the name exclusively with mode 0600, so nothing that
  // already stands there (a link, another file) is opened.
  std::string temp = std::string(path) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail("failed to open", path, {});
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    close(fd);
    fail("failed to open", path, temp);
  }
  unsigned char block[4096];
  while (size > 0) {
    std::size_t n = size < sizeof(block) ? size : sizeof(block);
    kel_random_buf(block, n);
    if (std::fwrite(block, 1, n, fp) != n) {
      std::fclose(fp);
      fail("error writing to", path, temp);
    }
    size -= static_cast<std::uint32_t>(n);
  }
  // Data still buffered can fail here: a short file must not pass.
  if (std::fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
    std::fclose(fp);
    fail("error writing to", path, temp);
  }
  if (std::fclose(fp) != 0) fail("error writing to", path, temp);
  if (rename(temp.c_str(), path) != 0) fail("error writing to", path, temp);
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
