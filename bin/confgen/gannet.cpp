// gannet: a fresh TSIG key for dynamic updates, printed as a key clause
// with advice on the update-policy that uses it.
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

#define DEFAULT_KEYNAME "ddns-key"

static char program[256];

[[noreturn]] static void usage(int status) {
  std::fprintf(stderr,
               "Usage:\n"
               " %s [-a alg] [-k keyname] [-r randomfile] [-q] [-s name | -z zone]\n"
               "  -a alg:        algorithm (default hmac-sha256)\n"
               "  -k keyname:    name of the key as it will be used in kestrel.conf\n"
               "  -r randomfile: source of random data (use \"keyboard\" for key timing)\n"
               "  -s name:       domain name to be updated using the created key\n"
               "  -z zone:       name of the zone as it will be used in kestrel.conf\n"
               "  -q:            quiet mode: print the key, with no explanatory text\n",
               progname);
  std::exit(status);
}

int main(int argc, char **argv) {
  bool show_final_mem = false;
  bool quiet = false;
  kel_buffer_t key_txtbuffer;
  char key_txtsecret[256];
  kel_mem_t *mctx = nullptr;
  const char *randomfile = nullptr;
  const char *keyname = nullptr;
  const char *zone = nullptr;
  const char *self_domain = nullptr;
  std::string keybuf;
  unsigned int alg = DST_ALG_HMACSHA256;
  const char *algname = "hmac-sha256";
  int keysize = 256;

  if (kel_file_progname(argv[0], program, sizeof(program)) != KEL_R_SUCCESS) {
    std::memcpy(program, "gannet", sizeof("gannet"));
  }
  progname = program;

  kel_commandline_errprint = false;

  int ch;
  while ((ch = kel_commandline_parse(argc, argv, "a:hk:Mmr:qs:Vy:z:")) != -1) {
    switch (ch) {
    case 'a':
      algname = kel_commandline_argument;
      alg = alg_fromtext(algname);
      if (alg == 0) fatal("Unsupported algorithm '%s'", algname);
      keysize = alg_bits(alg);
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
    case 'q':
      quiet = true;
      break;
    case 'r':
      randomfile = kel_commandline_argument;
      break;
    case 's':
      self_domain = kel_commandline_argument;
      break;
    case 'V':
      verbose = true;
      break;
    case 'z':
      zone = kel_commandline_argument;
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

  if (self_domain != nullptr && zone != nullptr) usage(1);  // -s and -z exclude each other
  for (const char *name : {keyname, self_domain, zone}) {
    if (name != nullptr && !name_fits_config(name))
      fatal("'%s' cannot go into a configuration: no blanks, quotes, backslashes, ';', "
            "braces, '#' or control characters", name);
  }

  argc -= kel_commandline_index;
  if (argc > 0) usage(1);

  kel_result_t result = kel_mem_create(&mctx);
  if (result != KEL_R_SUCCESS) {
    fatal("%s: %s", "create memory context", kel_result_totext(result));
  }
  notify("%s", "create memory context");

  if (keyname == nullptr) {
    const char *suffix = self_domain != nullptr ? self_domain : zone;
    if (suffix != nullptr) {
      keybuf = std::string(DEFAULT_KEYNAME) + "." + suffix;
      keyname = keybuf.c_str();
    } else {
      keyname = DEFAULT_KEYNAME;
    }
  }

  kel_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
  generate_key(mctx, randomfile, alg, keysize, &key_txtbuffer);

  if (!quiet) {
    std::printf(
        "\
# To activate this key, place the following in kestrel.conf, and\n\
# in a separate keyfile on the system or systems from which amend\n\
# will be run:\n");
  }

  std::printf(
      "\
key \"%s\" {\n\
\talgorithm %s;\n\
\tsecret \"%.*s\";\n\
};\n",
      keyname, algname, static_cast<int>(kel_buffer_usedlength(&key_txtbuffer)),
      key_txtsecret);

  if (!quiet) {
    if (self_domain != nullptr) {
      std::printf(
          "\n\
# Then, in the \"zone\" statement for the zone containing the\n\
# name \"%s\", place an \"update-policy\" statement\n\
# like this one, adjusted as needed for your preferred permissions:\n\
update-policy {\n\
\t  grant %s name %s ANY;\n\
};\n",
          self_domain, keyname, self_domain);
    } else if (zone != nullptr) {
      std::printf(
          "\n\
# Then, in the \"zone\" definition statement for \"%s\",\n\
# place an \"update-policy\" statement like this one, adjusted as \n\
# needed for your preferred permissions:\n\
update-policy {\n\
\t  grant %s zonesub ANY;\n\
};\n",
          zone, keyname);
    } else {
      std::printf(
          "\n\
# Then, in the \"zone\" statement for each zone you wish to dynamically\n\
# update, place an \"update-policy\" statement granting update permission\n\
# to this key.  For example, the following statement grants this key\n\
# permission to update any name within the zone:\n\
update-policy {\n\
\tgrant %s zonesub ANY;\n\
};\n",
          keyname);
    }
    std::printf(
        "\n\
# After the keyfile has been placed, the following command will\n\
# execute amend using this key:\n\
amend -k <keyfile>\n");
  }
  const bool written = stdout_written();
  OPENSSL_cleanse(key_txtsecret, sizeof(key_txtsecret));
  if (!written) fatal("write error");

  if (show_final_mem) kel_mem_stats(mctx, stderr);
  kel_mem_destroy(&mctx);
  return 0;
}
