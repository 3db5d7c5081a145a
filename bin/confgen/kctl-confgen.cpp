// kctl-confgen: a fresh control-channel key, as a kctl.conf with the
// matching daemon clauses, or (-a) as the key file both programs read.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/file.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dst/dst.h>

#include "keygen.h"
#include "util.h"

#ifndef KEL_SYSCONFDIR
#define KEL_SYSCONFDIR "/usr/local/etc"
#endif

#define DEFAULT_PORT 953
#define DEFAULT_SERVER "127.0.0.1"
#define DEFAULT_KEYNAME "kctl-key"

static char program[256];
static const char keydef[] = KEL_SYSCONFDIR "/kctl.key";

[[noreturn]] static void usage(int status) {
  std::fprintf(stderr,
               "Usage:\n"
               " %s [-a] [-b bits] [-c keyfile] [-k keyname] [-p port] "
               "[-r randomfile] [-s addr] [-t chrootdir] [-u user]\n"
               "  -a:\t\t generate just the key clause and write it to keyfile (%s)\n"
               "  -b bits:\t from 1 through 512, default %d; total length of the secret\n"
               "  -c keyfile:\t specify an alternate key file (requires -a)\n"
               "  -k keyname:\t the name as it will be used  in kestrel.conf and kctl.conf\n"
               "  -p port:\t the port kestrel will listen on and kctl will connect to\n"
               "  -r randomfile: source of random data (use \"keyboard\" for key timing)\n"
               "  -s addr:\t the address to which kctl should connect\n"
               "  -t chrootdir:\t write a keyfile in chrootdir as well (requires -a)\n"
               "  -u user:\t set the keyfile owner to \"user\" (requires -a)\n",
               progname, keydef, 128);
  std::exit(status);
}

int main(int argc, char **argv) {
  bool show_final_mem = false;
  kel_buffer_t key_txtbuffer;
  char key_txtsecret[256];
  kel_mem_t *mctx = nullptr;
  kel_result_t result = KEL_R_SUCCESS;
  const char *keyname = nullptr;
  const char *serveraddr = nullptr;
  dns_secalg_t alg = DST_ALG_HMACMD5;
  const char *algname;
  const char *chrootdir = nullptr;
  const char *user = nullptr;
  bool keyonly = false;
  int len;
  int keysize = 128;
  int port = DEFAULT_PORT;
  const char *keyfile = keydef;
  const char *randomfile = nullptr;

  if (kel_file_progname(argv[0], program, sizeof(program)) != KEL_R_SUCCESS) {
    std::memcpy(program, "kctl-confgen", sizeof("kctl-confgen"));
  }
  progname = program;

  kel_commandline_errprint = false;

  int ch;
  while ((ch = kel_commandline_parse(argc, argv, "ab:c:hk:Mmp:r:s:t:u:Vy:")) != -1) {
    switch (ch) {
    case 'a':
      keyonly = true;
      break;
    case 'b': {
      char *end = nullptr;
      errno = 0;
      long v = std::strtol(kel_commandline_argument, &end, 10);
      if (*end != '\0' || v < 0 || errno != 0 || v > 0x7fffffffL) {
        fatal("-b requires a non-negative number");
      }
      keysize = static_cast<int>(v);
      break;
    }
    case 'c':
      keyfile = kel_commandline_argument;
      break;
    case 'h':
      usage(0);
    case 'k':
    case 'y':
      keyname = kel_commandline_argument;
      break;
    case 'M':
      kel_mem_debugging = 1;
      break;
    case 'm':
      show_final_mem = true;
      break;
    case 'p': {
      char *end = nullptr;
      errno = 0;
      long v = std::strtol(kel_commandline_argument, &end, 10);
      if (*end != '\0' || kel_commandline_argument[0] == '\0' || errno != 0 || v < 0 ||
          v > 65535) {
        fatal("port '%s' out of range", kel_commandline_argument);
      }
      port = static_cast<int>(v);
      break;
    }
    case 'r':
      randomfile = kel_commandline_argument;
      break;
    case 's': {
      unsigned char buf[sizeof(struct in6_addr)];
      serveraddr = kel_commandline_argument;
      if (inet_pton(AF_INET, serveraddr, buf) != 1 &&
          inet_pton(AF_INET6, serveraddr, buf) != 1) {
        fatal("-s should be an IPv4 or IPv6 address");
      }
      break;
    }
    case 't':
      chrootdir = kel_commandline_argument;
      break;
    case 'u':
      user = kel_commandline_argument;
      break;
    case 'V':
      verbose = true;
      break;
    case '?':
      if (kel_commandline_option != '?') {
        std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
        usage(1);
      }
      usage(0);
    default:
      std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
      std::exit(1);
    }
  }

  argc -= kel_commandline_index;
  if (argc > 0) usage(1);

  result = kel_mem_create(&mctx);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "create memory context", kel_result_totext(result));
  }
  notify("%s", "create memory context");

  if (keyname == nullptr) keyname = DEFAULT_KEYNAME;
  if (!name_fits_config(keyname))
    fatal("'%s' cannot go into a configuration: no blanks, quotes, backslashes, ';', "
          "braces, '#' or control characters", keyname);
  if (serveraddr == nullptr) serveraddr = DEFAULT_SERVER;

  kel_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
  generate_key(mctx, randomfile, alg, keysize, &key_txtbuffer);
  algname = alg_totext(alg);

  if (keyonly) {
    write_key_file(keyfile, chrootdir == nullptr ? user : nullptr, keyname, &key_txtbuffer,
                   alg);
    if (chrootdir != nullptr) {
      std::string buf(chrootdir);
      if (keyfile[0] != '/') buf += '/';
      buf += keyfile;
      write_key_file(buf.c_str(), user, keyname, &key_txtbuffer, alg);
    }
  } else {
    len = static_cast<int>(kel_buffer_usedlength(&key_txtbuffer));
    std::printf(
        "\
# Start of kctl.conf\n\
key \"%s\" {\n\
\talgorithm %s;\n\
\tsecret \"%.*s\";\n\
};\n\
\n\
options {\n\
\tdefault-key \"%s\";\n\
\tdefault-server %s;\n\
\tdefault-port %d;\n\
};\n\
# End of kctl.conf\n\
\n\
# Use with the following in kestrel.conf, adjusting the allow list as needed:\n\
# key \"%s\" {\n\
# \talgorithm %s;\n\
# \tsecret \"%.*s\";\n\
# };\n\
# \n\
# controls {\n\
# \tinet %s port %d\n\
# \t\tallow { %s; } keys { \"%s\"; };\n\
# };\n\
# End of kestrel.conf\n",
        keyname, algname, len, key_txtsecret, keyname, serveraddr, port, keyname, algname,
        len, key_txtsecret, serveraddr, port, serveraddr, keyname);
  }
  const bool written = stdout_written();
  OPENSSL_cleanse(key_txtsecret, sizeof(key_txtsecret));
  if (!written) fatal("write error");

  if (show_final_mem) kel_mem_stats(mctx, stderr);
  kel_mem_destroy(&mctx);
  return 0;
}
