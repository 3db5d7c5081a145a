// kctl's state shared by its modules: where to connect, from where, and
// the secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kel/sockaddr.h>
#include <kel/types.h>

inline constexpr int KCTL_MAXADDRS = 10;
inline constexpr unsigned int KCTL_SECRETMAX = 1024;

struct kctl_state {
  std::string servername;  // empty: none chosen yet
  std::vector<kel_sockaddr_t> serveraddrs;
  std::uint32_t remoteport = 0;
  kel_sockaddr_t local4{}, local6{};
  bool local4set = false, local6set = false;
  const char *conffile = nullptr;
  const char *keyfile = nullptr;
  bool c_flag = false;
  std::vector<unsigned char> secret;
};

extern kctl_state kctl;

[[noreturn]] void kctl_usage(int status);
// Reads the configuration file or, without one, the key file; keyname is
// -y's or NULL.
void kctl_parse_config(const char *keyname);
// Adds the addresses of host (a path beginning with "/" is a Unix-domain
// socket) with port, up to the address limit.
void kctl_get_addresses(const char *host, in_port_t port);
// Runs the exchange for one command text; returns the exit status.
int kctl_run(const std::string &command, const std::string &args);
