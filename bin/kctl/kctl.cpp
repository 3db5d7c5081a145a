// kctl: one control command to the daemon, and its answer.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kel/commandline.h>
#include <kel/file.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <kelcc/result.h>

#include "kctl.h"
#include "util.h"

#ifndef KEL_SYSCONFDIR
// Must be a string literal, since main joins it to the file names at compile time.
#define KEL_SYSCONFDIR "/usr/local/etc"
#endif

kctl_state kctl;

namespace {

// progname points here for the whole run, so this cannot be a local buffer.
char program[256];

// Port 0 leaves the choice of source port to the system. Each family has its own slot, so -b can
// be given once for IPv4 and once for IPv6.
void source_address(const char *text) {
  struct in_addr in4;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in4) == 1) {
    kel_sockaddr_fromin(&kctl.local4, &in4, 0);
    kctl.local4set = true;
  } else if (inet_pton(AF_INET6, text, &in6) == 1) {
    kel_sockaddr_fromin6(&kctl.local6, &in6, 0);
    kctl.local6set = true;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (kel_file_progname(argv[0], program, sizeof(program)) != KEL_R_SUCCESS) {
    std::snprintf(program, sizeof(program), "kctl");
  }
  progname = program;
  // Defaults, set before the options are parsed so that -c and -k replace them.
  kctl.conffile = KEL_SYSCONFDIR "/kctl.conf";
  kctl.keyfile = KEL_SYSCONFDIR "/kctl.key";
  // Wildcard addresses; connect_to binds to one only after -b has set the flag of its family.
  struct in_addr any4 = {};
  kel_sockaddr_fromin(&kctl.local4, &any4, 0);
  kel_sockaddr_fromin6(&kctl.local6, &in6addr_any, 0);

  const char *keyname = nullptr;
  bool show_final_mem = false;
  // The '?' case below prints its own message for a bad option.
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, "b:c:hk:Mmp:s:Vy:")) != -1) {
    switch (ch) {
      case 'b':
        source_address(kel_commandline_argument);
        break;
      case 'c':
        kctl.conffile = kel_commandline_argument;
        kctl.c_flag = true;
        break;
      case 'k':
        kctl.keyfile = kel_commandline_argument;
        break;
      case 'p': {
        char *end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value would
        // reject a good port.
        errno = 0;
        long v = std::strtol(kel_commandline_argument, &end, 10);
        // "953x" fails because end stops at the x, "70000" because it is above 65535.
        if (kel_commandline_argument[0] == '\0' || *end != '\0' || errno != 0 || v <= 0 ||
            v > 65535) {
          fatal("port '%s' out of range", kel_commandline_argument);
        }
        kctl.remoteport = static_cast<std::uint32_t>(v);
        break;
      }
      case 's':
        kctl.servername = kel_commandline_argument;
        break;
      case 'V':
        verbose = true;
        break;
      case 'y':
        keyname = kel_commandline_argument;
        break;
      case 'M':
        kel_mem_debugging = 1;
        break;
      case 'm':
        show_final_mem = true;
        break;
      case 'h':
        // Does not return, so there is no fall into the next case.
        kctl_usage(0);
      case '?':
        // Tells an option that was not accepted from a literal -?, which asks for the usage text
        // and exits with 0.
        if (kel_commandline_option != '?') {
          std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
          kctl_usage(1);
        }
        kctl_usage(0);
      default:
        std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
        std::exit(1);
    }
  }
  // From here argv[0] is the command word.
  argc -= kel_commandline_index;
  argv += kel_commandline_index;
  if (argc < 1) kctl_usage(1);

  // Runs after the loop because it needs the final file names and key name, in whatever order the
  // options came.
  kctl_parse_config(keyname);
  kelcc_result_register();

  std::string command = argv[0];
  std::string args;
  // Joins the words with single spaces: "reload" and "example.com" are sent as "reload
  // example.com".
  for (int i = 0; i < argc; i++) {
    if (i > 0) args += ' ';
    args += argv[i];
  }
  notify("%s", command.c_str());
  // Refused before any address lookup or connection.
  if (command == "restart") fatal("'%s' is not implemented", command.c_str());
  // The server name is resolved only if there are no addresses yet.
  if (kctl.serveraddrs.empty()) {
    kctl_get_addresses(kctl.servername.c_str(), static_cast<in_port_t>(kctl.remoteport));
  }
  int status = kctl_run(command, args);
  (void)show_final_mem;
  return status;
}
