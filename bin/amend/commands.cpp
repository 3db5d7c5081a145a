// The command language: reading lines, the dispatch of command words and
// the commands that change the run's settings.  Records are in records.cpp,
// the "key" command in keys.cpp.
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/app.h>
#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/parse.h>
#include <kel/region.h>
#include <kel/sockaddr.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>

#include "amend.h"

namespace {

constexpr int MAXCMD = 4096;
constexpr dns_rdataclass_t CLASS_NONE = 254;
constexpr dns_rdataclass_t CLASS_ANY = 255;

dns_fixedname_t fuserzone;

bool empty(const char *word) { return word == nullptr || *word == '\0'; }

bool is(const char *word, const char *command) { return strcasecmp(word, command) == 0; }

// A port word: all digits, from 1 to 65535.  False after the message.
bool parse_port(const char *word, in_port_t *port) {
  for (const char *p = word; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') {
      std::fprintf(stderr, "port '%s' is not numeric\n", word);
      return false;
    }
  }
  errno = 0;
  unsigned long value = std::strtoul(word, nullptr, 10);
  if (errno != 0 || value < 1 || value > 65535) {
    std::fprintf(stderr, "port '%s' is out of range (1 to 65535)\n", word);
    return false;
  }
  *port = static_cast<in_port_t>(value);
  return true;
}

cmd_status evaluate_server(char *cmdline) {
  if (local_only) {
    std::fprintf(stderr, "cannot reset server in localhost-only mode\n");
    return cmd_status::syntax;
  }
  char *server = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(server)) {
    std::fprintf(stderr, "could not read server name\n");
    return cmd_status::syntax;
  }
  in_port_t port = dnsport;
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (!empty(word) && !parse_port(word, &port)) return cmd_status::syntax;
  if (userserver == nullptr) userserver = new kel_sockaddr_t;
  get_address(server, port, userserver);
  return cmd_status::more;
}

cmd_status evaluate_local(char *cmdline) {
  char *local = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(local)) {
    std::fprintf(stderr, "could not read server name\n");
    return cmd_status::syntax;
  }
  in_port_t port = 0;
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (!empty(word) && !parse_port(word, &port)) return cmd_status::syntax;
  struct in6_addr in6;
  struct in_addr in4;
  kel_sockaddr_t addr;
  if (have_ipv6 && inet_pton(AF_INET6, local, &in6) == 1) {
    kel_sockaddr_fromin6(&addr, &in6, port);
  } else if (have_ipv4 && inet_pton(AF_INET, local, &in4) == 1) {
    kel_sockaddr_fromin(&addr, &in4, port);
  } else {
    std::fprintf(stderr, "invalid address %s", local);
    return cmd_status::syntax;
  }
  if (localaddr == nullptr) localaddr = new kel_sockaddr_t;
  *localaddr = addr;
  return cmd_status::more;
}

cmd_status evaluate_zone(char *cmdline) {
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) {
    std::fprintf(stderr, "could not read zone name\n");
    return cmd_status::syntax;
  }
  userzone = dns_fixedname_initname(&fuserzone);
  kel_buffer_t b;
  unsigned int len = static_cast<unsigned int>(std::strlen(word));
  kel_buffer_init(&b, word, len);
  kel_buffer_add(&b, len);
  if (dns_name_fromtext(userzone, &b, dns_rootname, 0, nullptr) != KEL_R_SUCCESS) {
    userzone = nullptr;
    std::fprintf(stderr, "could not parse zone name\n");
    return cmd_status::syntax;
  }
  return cmd_status::more;
}

cmd_status evaluate_class(char *cmdline) {
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) {
    std::fprintf(stderr, "could not read class name\n");
    return cmd_status::syntax;
  }
  kel_textregion_t r{word, static_cast<unsigned int>(std::strlen(word))};
  dns_rdataclass_t rdclass = 0;
  if (dns_rdataclass_fromtext(&rdclass, &r) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "could not parse class name: %s\n", word);
    return cmd_status::syntax;
  }
  if (rdclass == 0 || rdclass == CLASS_NONE || rdclass == CLASS_ANY) {
    std::fprintf(stderr, "bad default class: %s\n", word);
    return cmd_status::syntax;
  }
  defaultclass = rdclass;
  return cmd_status::more;
}

cmd_status evaluate_ttl(char *cmdline) {
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) {
    std::fprintf(stderr, "could not ttl\n");
    return cmd_status::syntax;
  }
  if (is(word, "none")) {
    default_ttl = 0;
    default_ttl_set = false;
    return cmd_status::more;
  }
  std::uint32_t ttl = 0;
  if (kel_parse_uint32(&ttl, word, 10) != KEL_R_SUCCESS) return cmd_status::syntax;
  if (ttl > TTL_MAX) {
    std::fprintf(stderr, "ttl '%s' is out of range (0 to %u)\n", word, TTL_MAX);
    return cmd_status::syntax;
  }
  default_ttl = ttl;
  default_ttl_set = true;
  return cmd_status::more;
}

cmd_status evaluate_prereq(char *cmdline) {
  ddebug("evaluate_prereq()");
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) {
    std::fprintf(stderr, "could not read operation code\n");
    return cmd_status::syntax;
  }
  if (is(word, "nxdomain")) return make_prereq(cmdline, false, false);
  if (is(word, "yxdomain")) return make_prereq(cmdline, true, false);
  if (is(word, "nxrrset")) return make_prereq(cmdline, false, true);
  if (is(word, "yxrrset")) return make_prereq(cmdline, true, true);
  std::fprintf(stderr, "incorrect operation code: %s\n", word);
  return cmd_status::syntax;
}

cmd_status evaluate_update(char *cmdline) {
  ddebug("evaluate_update()");
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) {
    std::fprintf(stderr, "could not read operation code\n");
    return cmd_status::syntax;
  }
  if (is(word, "delete") || is(word, "del")) return update_addordelete(cmdline, true);
  if (is(word, "add")) return update_addordelete(cmdline, false);
  std::fprintf(stderr, "incorrect operation code: %s\n", word);
  return cmd_status::syntax;
}

void print_help() {
  std::fputs(
      "local address [port]      (set local resolver)\n"
      "server address [port]     (set master server for zone)\n"
      "send                      (send the update request)\n"
      "show                      (show the update request)\n"
      "answer                    (show the answer to the last request)\n"
      "quit                      (quit, any pending update is not sent\n"
      "help                      (display this message_\n"
      "key [hmac:]keyname secret (use TSIG to sign the request)\n"
      "gsstsig                   (use GSS_TSIG to sign the request)\n"
      "oldgsstsig                (use Microsoft's GSS_TSIG to sign the request)\n"
      "zone name                 (set the zone to be updated)\n"
      "class CLASS               (set the zone's DNS class, e.g. IN (default), CH)\n"
      "[prereq] nxdomain name    (does this name not exist)\n"
      "[prereq] yxdomain name    (does this name exist)\n"
      "[prereq] nxrrset ....     (does this RRset not exist)\n"
      "[prereq] yxrrset ....     (does this RRset exist)\n"
      "[update] add ....         (add the given record to the zone)\n"
      "[update] del[ete] ....    (remove the given record(s) from the zone)\n",
      stdout);
}

cmd_status do_next_command(char *cmdline) {
  ddebug("do_next_command()");
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) return cmd_status::send;
  if (word[0] == ';') return cmd_status::more;
  if (is(word, "quit")) return cmd_status::quit;
  if (is(word, "prereq")) return evaluate_prereq(cmdline);
  if (is(word, "nxdomain")) return make_prereq(cmdline, false, false);
  if (is(word, "yxdomain")) return make_prereq(cmdline, true, false);
  if (is(word, "nxrrset")) return make_prereq(cmdline, false, true);
  if (is(word, "yxrrset")) return make_prereq(cmdline, true, true);
  if (is(word, "update")) return evaluate_update(cmdline);
  if (is(word, "delete") || is(word, "del")) return update_addordelete(cmdline, true);
  if (is(word, "add")) return update_addordelete(cmdline, false);
  if (is(word, "server")) return evaluate_server(cmdline);
  if (is(word, "local")) return evaluate_local(cmdline);
  if (is(word, "zone")) return evaluate_zone(cmdline);
  if (is(word, "class")) return evaluate_class(cmdline);
  if (is(word, "send")) return cmd_status::send;
  if (is(word, "debug")) {
    if (debugging) ddebugging = true;
    debugging = true;
    return cmd_status::more;
  }
  if (is(word, "ttl")) return evaluate_ttl(cmdline);
  if (is(word, "show")) {
    show_message(stdout, updatemsg, "Outgoing update query:");
    return cmd_status::more;
  }
  if (is(word, "answer")) {
    if (answer != nullptr) show_message(stdout, answer, "Answer:");
    return cmd_status::more;
  }
  if (is(word, "key")) return evaluate_key(cmdline);
  if (is(word, "realm")) return cmd_status::syntax;
  if (is(word, "gsstsig") || is(word, "oldgsstsig")) {
    std::fprintf(stderr, "gsstsig not supported\n");
    return cmd_status::more;
  }
  if (is(word, "help")) {
    print_help();
    return cmd_status::more;
  }
  std::fprintf(stderr, "incorrect section name: %s\n", word);
  return cmd_status::syntax;
}

cmd_status get_next_command() {
  char cmdlinebuf[MAXCMD];
  kel__app_block();
  if (interactive) {
    std::fputs("> ", stdout);
    std::fflush(stdout);
  }
  bool nul = false;
  const bool have = kel_file_readline(cmdlinebuf, MAXCMD, input, &nul);
  kel__app_unblock();
  if (!have) return cmd_status::quit;
  // The words after a NUL would be lost: "delete name<NUL> A" must not
  // delete the whole name.
  if (nul) {
    std::fprintf(stderr, "a command line holds a NUL byte\n");
    return cmd_status::syntax;
  }
  char *cmdline = cmdlinebuf;
  cmdline[std::strcspn(cmdline, "\r\n")] = '\0';
  return do_next_command(cmdline);
}

}  // namespace

char *nsu_strsep(char **stringp, const char *delim) {
  char *string = *stringp;
  if (string == nullptr) return nullptr;
  while (*string != '\0' && std::strchr(delim, *string) != nullptr) string++;
  for (char *s = string; *s != '\0'; s++) {
    if (std::strchr(delim, *s) != nullptr) {
      *s = '\0';
      *stringp = s + 1;
      return string;
    }
  }
  *stringp = nullptr;
  return string;
}

bool user_interaction() {
  ddebug("user_interaction()");
  for (;;) {
    cmd_status status = get_next_command();
    if (status == cmd_status::syntax && !interactive) fatal("syntax error");
    if (status == cmd_status::send) return true;
    if (status == cmd_status::quit) return false;
  }
}
