// shrike: prints the NSEC3 hash of a domain name.
//   shrike salt algorithm iterations domain
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/hex.h>
#include <kel/iterated_hash.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/name.h>
#include <dns/result.h>

namespace {

const char *program = "shrike";

// Does not return, so callers can use a value right after the check that guards it.
[[noreturn]] void fatal(const char *format, ...) {
  va_list args;
  std::fprintf(stderr, "%s: ", program);
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

void check_result(kel_result_t result, const char *what) {
  if (result != KEL_R_SUCCESS) fatal("%s: %s", what, kel_result_totext(result));
}

[[noreturn]] void usage() {
  std::printf("Usage: %s salt algorithm iterations domain\n", program);
  std::exit(1);
}

// Leading decimal digits as an unsigned number (0 without any); a
// leading minus wraps like an unsigned conversion, so it is never small.
unsigned long number(const char *text) {
  return std::strtoul(text, nullptr, 10);
}

}  // namespace

int main(int argc, char **argv) {
  dns_result_register();
  if (argc != 5) usage();

  // NSEC3 stores the salt length in one octet, so 255 bytes is the longest salt there can be.
  unsigned char salt[255];
  unsigned int saltlength = 0;
  // "-" is the usual way to write an empty salt; it skips the hex decoder and leaves the length at
  // 0.
  if (std::strcmp(argv[1], "-") != 0) {
    kel_buffer_t target;
    kel_buffer_init(&target, salt, sizeof(salt));
    check_result(kel_hex_decodestring(argv[1], &target), "kel_hex_decodestring(salt)");
    saltlength = kel_buffer_usedlength(&target);
  }

  unsigned long hash_alg = number(argv[2]);
  // Both limits are the widths of the NSEC3 fields, 8 and 16 bits. They are tested on the unsigned
  // long, before the casts below could cut 4294967297 down to 1.
  if (hash_alg > 255U) fatal("hash algorithm too large");
  unsigned long iterations = number(argv[3]);
  if (iterations > 0xffffU) fatal("iterations to large");

  unsigned char namedata[DNS_NAME_MAXWIRE];
  kel_buffer_t namebuf;
  kel_buffer_init(&namebuf, namedata, sizeof(namedata));
  dns_name_t name;
  dns_name_init(&name, nullptr);
  dns_name_setbuffer(&name, &namebuf);
  kel_buffer_t source;
  std::size_t len = std::strlen(argv[4]);
  kel_buffer_init(&source, argv[4], static_cast<unsigned int>(len));
  // Marks the whole argument as filled in, so the parser has len characters to read.
  kel_buffer_add(&source, static_cast<unsigned int>(len));
  // The root is the origin, so "example.com" and "example.com." give the same name.
  check_result(dns_name_fromtext(&name, &source, dns_rootname, 0, nullptr),
               "dns_name_fromtext() failed");
  // NSEC3 hashes the lower-case form, so this must come before the hash or "Example.COM" would
  // give a different result.
  check_result(dns_name_downcase(&name, &name, nullptr), "dns_name_downcase() failed");

  unsigned char hash[155];
  int length = kel_iterated_hash(hash, static_cast<unsigned int>(hash_alg),
                                 static_cast<unsigned int>(iterations), salt, saltlength,
                                 name.ndata, name.length);
  // The return value is the hash length in bytes, and 0 means failure. SHA-1 gives 20 bytes, which
  // print as 32 base32 characters.
  if (length == 0) fatal("kel_iterated_hash failed");

  char text[1024];
  kel_buffer_t out;
  kel_buffer_init(&out, text, sizeof(text));
  kel_region_t region{hash, static_cast<unsigned int>(length)};
  check_result(kel_base32hex_totext(&region, 1, "", &out), "kel_base32hex_totext() failed");
  std::printf("%.*s (salt=%s, hash=%lu, iterations=%lu)\n",
              static_cast<int>(kel_buffer_usedlength(&out)), text, argv[1], hash_alg, iterations);
  // A failed flush sets the stream's error flag, which the next line turns into the exit status.
  std::fflush(stdout);
  return std::ferror(stdout) ? 1 : 0;
}
