// amend: sends dynamic updates built from commands read from a file,
// standard input or a terminal.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/app.h>
#include <kel/commandline.h>
#include <kel/mem.h>
#include <kel/parse.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stdio.h>

#include "amend.h"

namespace {

constexpr const char *OPTIONS = "dDML:y:ghlovk:p:r:R::t:u:";
constexpr const char *SESSION_KEYFILE = "/usr/local/var/run/kestrel/session.key";
// "No limit" for -t 0 and -u 0: the longest a request can wait, kept
// short of the end of the clock's 32-bit seconds so that its deadline
// (now plus the limit) does not wrap and get the request refused.
std::uint32_t no_limit() {
  constexpr long long margin = 86400;
  long long room = static_cast<long long>(UINT_MAX) - static_cast<long long>(std::time(nullptr));
  return static_cast<std::uint32_t>(std::clamp(room - margin, 1LL, static_cast<long long>(INT_MAX)));
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: amend [-dD] [-L level] [-l][-g | -o | -y keyname:secret | -k keyfile] "
               "[-v] [filename]\n");
  std::exit(1);
}

[[noreturn]] void refuse(const char *format, const char *arg) {
  std::fprintf(stderr, format, arg);
  std::exit(1);
}

void pre_parse_args(int argc, char **argv) {
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    switch (ch) {
      case 'M':
        memdebugging = true;
        debugging = ddebugging = true;
        kel_mem_debugging = KEL_MEM_DEBUGTRACE | KEL_MEM_DEBUGRECORD;
        break;
      case '?':
      case 'h':
        if (kel_commandline_option != '?')
          std::fprintf(stderr, "%s: invalid argument -%c\n", argv[0], kel_commandline_option);
        usage();
      default:
        break;
    }
  }
  kel_commandline_reset = true;
  kel_commandline_index = 1;
}

std::uint32_t parse_seconds(const char *arg, const char *refusal) {
  std::uint32_t value = 0;
  if (kel_parse_uint32(&value, arg, 10) != KEL_R_SUCCESS) refuse(refusal, arg);
  return value == 0 ? no_limit() : value;
}

void parse_args(int argc, char **argv) {
  debug("parse_args");
  bool usegsstsig = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, OPTIONS)) != -1) {
    const char *arg = kel_commandline_argument;
    switch (ch) {
      case 'd':
        debugging = true;
        break;
      case 'D':
      case 'M':
        debugging = ddebugging = true;
        break;
      case 'l':
        local_only = true;
        break;
      case 'L':
        if (kel_parse_uint32(&logdebuglevel, arg, 10) != KEL_R_SUCCESS)
          refuse("bad library debug value '%s'\n", arg);
        break;
      case 'y':
        keystr = kel_commandline_argument;
        break;
      case 'v':
        usevc = true;
        break;
      case 'k':
        keyfile = arg;
        break;
      case 'g':
      case 'o':
        usegsstsig = true;
        break;
      case 't':
        timeout = parse_seconds(arg, "bad timeout '%s'\n");
        break;
      case 'u':
        udp_timeout = parse_seconds(arg, "bad udp timeout '%s'\n");
        break;
      case 'r':
        if (kel_parse_uint32(&udp_retries, arg, 10) != KEL_R_SUCCESS)
          refuse("bad udp retries '%s'\n", arg);
        break;
      case 'R':
        setup_entropy(arg);
        break;
      case 'p':
        if (kel_parse_uint16(&dnsport, arg, 10) != KEL_R_SUCCESS)
          refuse("bad port number '%s'\n", arg);
        break;
      default:
        std::fprintf(stderr, "%s: unhandled option: %c\n", argv[0], kel_commandline_option);
        std::exit(1);
    }
  }
  if (keyfile != nullptr && keystr != nullptr) {
    std::fprintf(stderr, "%s: cannot specify both -k and -y\n", argv[0]);
    std::exit(1);
  }
  if (local_only) {
    if (keyfile == nullptr) keyfile = SESSION_KEYFILE;
    struct in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    userserver = new kel_sockaddr_t;
    kel_sockaddr_fromin(userserver, &loopback, dnsport);
  }
  if (usegsstsig) {
    std::fprintf(stderr, "%s: cannot specify -g\tor -o, program not linked with GSS API Library\n",
                 argv[0]);
    std::exit(1);
  }
  if (argv[kel_commandline_index] != nullptr) {
    const char *file = argv[kel_commandline_index];
    if (std::strcmp(file, "-") == 0) {
      input = stdin;
    } else {
      kel_result_t result = kel_stdio_open(file, "r", &input);
      if (result != KEL_R_SUCCESS) {
        std::fprintf(stderr, "could not open '%s': %s\n", file, kel_result_totext(result));
        std::exit(1);
      }
    }
    interactive = false;
  }
}

}  // namespace

int main(int argc, char **argv) {
  input = stdin;
  interactive = isatty(STDIN_FILENO) != 0;
  check_result(kel__app_start(), "kel_app_start");

  kel_commandline_errprint = false;
  pre_parse_args(argc, argv);
  check_result(kel__mem_create(&mctx), "kel_mem_create");
  parse_args(argc, argv);
  setup_system();

  check_result(kel__app_onrun(mctx, global_task, getinput, nullptr), "kel_app_onrun");
  (void)kel__app_run();
  cleanup();
  kel__app_finish();
  // What "show", "answer" and -D printed: a script reading it must not
  // take a lost text for the one it asked for.
  const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  if (!written) std::fprintf(stderr, "amend: write error\n");
  return seenerror ? 2 : written ? 0 : 1;
}
