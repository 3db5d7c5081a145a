// Where kctl connects and with which secret: the configuration file, or
// without one the key file kctl-confgen -a writes, under the command
// line's choices.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <kelcc/base64.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <wren9/getaddresses.h>

#include "kctl.h"
#include "util.h"

namespace {

// kctl_parse_config fills these in order: the memory context, the parser that is created from it,
// then the parsed tree that the lookups below walk.
kel_mem_t *mctx = nullptr;
cfg_parser_t *parser = nullptr;
cfg_obj_t *config = nullptr;

// Names are compared without regard to case and the first match wins, so a later clause with the
// same name is not reached.
const cfg_obj_t *find_named(const cfg_obj_t *list, const char *name) {
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_map_getname(obj)), name) == 0) return obj;
  }
  return nullptr;
}

// A null map counts as a missing clause. Lookups can therefore be chained without testing each
// level, which key file mode relies on, since its options map is null.
const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
  const cfg_obj_t *obj = nullptr;
  if (map == nullptr || cfg_map_get(map, name, &obj) != KEL_R_SUCCESS) return nullptr;
  return obj;
}

// Takes 32 bits so that the check comes before any narrowing to in_port_t; 65536 would otherwise
// turn into port 0.
void check_port(std::uint32_t port) {
  if (port < 1 || port > 65535) fatal("port %u out of range", port);
}

// An entry is either a literal socket address or a tuple of name and optional port.
// kctl.remoteport must be settled before the call, because entries without a port of their own
// take it.
void add_addresses(const cfg_obj_t *addresses) {
  for (const cfg_listelt_t *e = cfg_list_first(addresses); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *addr = cfg_listelt_value(e);
    // Once the list is full, the loop goes on so that each remaining entry is reported as dropped.
    if (kctl.serveraddrs.size() >= KCTL_MAXADDRS) {
      char text[KEL_SOCKADDR_FORMATSIZE];
      if (cfg_obj_issockaddr(addr)) {
        kel_sockaddr_format(cfg_obj_assockaddr(addr), text, sizeof(text));
      } else {
        std::snprintf(text, sizeof(text), "%s",
                      cfg_obj_asstring(cfg_tuple_get(addr, "name")));
      }
      std::fprintf(stderr, "too many address: %s: dropped\n", text);
      continue;
    }
    if (cfg_obj_issockaddr(addr)) {
      kel_sockaddr_t sa = *cfg_obj_assockaddr(addr);
      // Port 0 marks a literal written without a port. A nonzero one is kept, even over a port
      // chosen on the command line.
      if (kel_sockaddr_getport(&sa) == 0) {
        kel_sockaddr_setport(&sa, static_cast<in_port_t>(kctl.remoteport));
      }
      kctl.serveraddrs.push_back(sa);
    } else {
      const cfg_obj_t *portobj = cfg_tuple_get(addr, "port");
      std::uint32_t port = kctl.remoteport;
      if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
        port = cfg_obj_asuint32(portobj);
        check_port(port);
      }
      kctl_get_addresses(cfg_obj_asstring(cfg_tuple_get(addr, "name")),
                         static_cast<in_port_t>(port));
    }
  }
}

// The order of preference is a source that is already set, then first, then second. Returning
// early is what keeps an earlier choice from being overwritten by the configuration.
void set_source(const cfg_obj_t *first, const cfg_obj_t *second, kel_sockaddr_t *local,
                bool *set) {
  if (*set) return;
  const cfg_obj_t *obj = first != nullptr ? first : second;
  if (obj != nullptr) {
    *local = *cfg_obj_assockaddr(obj);
    *set = true;
  }
}

}  // namespace

void kctl_parse_config(const char *keyname) {
  bool keyfilemode = false;
  if (kel_file_exists(kctl.conffile)) {
    // Both files are present, so the key file is ignored. The warning is left out when the
    // configuration file was named explicitly.
    if (!kctl.c_flag && kel_file_exists(kctl.keyfile)) {
      std::fprintf(stderr,
                   "WARNING: key file (%s) exists, but using default configuration file (%s)\n",
                   kctl.keyfile, kctl.conffile);
    }
  } else if (kctl.c_flag) {
    fatal("%s does not exist", kctl.conffile);
  } else if (!kel_file_exists(kctl.keyfile)) {
    fatal("neither %s nor %s was found", kctl.conffile, kctl.keyfile);
  } else {
    keyfilemode = true;
  }

  kel_result_t result = kel_mem_create(&mctx);
  if (result != KEL_R_SUCCESS) fatal("create memory context: %s", kel_result_totext(result));
  result = cfg_parser_create(mctx, nullptr, &parser);
  if (result != KEL_R_SUCCESS) fatal("create parser: %s", kel_result_totext(result));
  notify("create parser: success");
  // The grammar has to match the file: under the key file's, "key" is read below as a single
  // clause, under the other as a list searched by name.
  result = cfg_parse_file(parser, keyfilemode ? kctl.keyfile : kctl.conffile,
                          keyfilemode ? &cfg_type_kctlkey : &cfg_type_kctlconf, &config);
  if (result != KEL_R_SUCCESS) fatal("could not load kctl configuration");

  // With options null in key file mode, the later lookups find no default port or source address.
  const cfg_obj_t *options = keyfilemode ? nullptr : get(config, "options");
  if (kctl.servername.empty()) {
    if (keyfilemode) {
      kctl.servername = "127.0.0.1";
    } else if (const cfg_obj_t *s = get(options, "default-server")) {
      kctl.servername = cfg_obj_asstring(s);
    } else {
      fatal("no server specified and no default");
    }
  }
  // The match is on the name as text, not on resolved addresses. Without a match server stays
  // null, and key and port come from the options.
  const cfg_obj_t *server =
      keyfilemode ? nullptr : find_named(get(config, "server"), kctl.servername.c_str());

  std::string name;
  // A key name given by the caller wins, then the server clause, then the options. A server clause
  // without a key is fatal; it does not fall back to default-key.
  if (keyname != nullptr) {
    name = keyname;
  } else if (server != nullptr) {
    const cfg_obj_t *k = get(server, "key");
    if (k == nullptr) fatal("get key for server: %s", kel_result_totext(KEL_R_NOTFOUND));
    name = cfg_obj_asstring(k);
  } else if (options != nullptr) {
    const cfg_obj_t *k = get(options, "default-key");
    if (k == nullptr) fatal("get default key: %s", kel_result_totext(KEL_R_NOTFOUND));
    name = cfg_obj_asstring(k);
  } else if (!keyfilemode) {
    fatal("no key for server and no default");
  }

  const cfg_obj_t *key = nullptr;
  if (keyfilemode) {
    key = get(config, "key");
    if (key == nullptr) fatal("get key: %s", kel_result_totext(KEL_R_NOTFOUND));
  } else {
    const cfg_obj_t *keys = get(config, "key");
    if (keys == nullptr) fatal("get config key list: %s", kel_result_totext(KEL_R_NOTFOUND));
    key = find_named(keys, name.c_str());
    if (key == nullptr) fatal("no key definition for name %s", name.c_str());
  }
  const cfg_obj_t *secretobj = get(key, "secret");
  const cfg_obj_t *algobj = get(key, "algorithm");
  if (secretobj == nullptr || algobj == nullptr) fatal("key must have algorithm and secret");
  if (strcasecmp(cfg_obj_asstring(algobj), "hmac-md5") != 0) {
    fatal("unsupported algorithm: %s", cfg_obj_asstring(algobj));
  }
  unsigned char space[KCTL_SECRETMAX];
  kel_buffer_t b;
  kel_buffer_init(&b, space, sizeof(space));
  result = kelcc_base64_decode(cfg_obj_asstring(secretobj), &b);
  if (result != KEL_R_SUCCESS) fatal("decode base64 secret: %s", kel_result_totext(result));
  notify("decode base64 secret: success");
  // The length comes from b.used because the decoded secret is binary and may contain zero bytes.
  kctl.secret.assign(space, space + b.used);

  // Zero means no port was chosen yet. The server's port goes before default-port, and 953 is the
  // last resort. This must precede add_addresses, which hands the result to entries without a
  // port.
  if (kctl.remoteport == 0) {
    const cfg_obj_t *p = server != nullptr ? get(server, "port") : nullptr;
    if (p == nullptr) p = get(options, "default-port");
    if (p != nullptr) {
      kctl.remoteport = cfg_obj_asuint32(p);
      check_port(kctl.remoteport);
    } else {
      kctl.remoteport = 953;
    }
  }
  if (server != nullptr) add_addresses(get(server, "addresses"));
  // The two address families are settled separately, so one may come from the server clause and
  // the other from the options.
  set_source(server != nullptr ? get(server, "source-address") : nullptr,
             get(options, "default-source-address"), &kctl.local4, &kctl.local4set);
  set_source(server != nullptr ? get(server, "source-address-v6") : nullptr,
             get(options, "default-source-address-v6"), &kctl.local6, &kctl.local6set);
}

void kctl_get_addresses(const char *host, in_port_t port) {
  // A leading slash means a local socket path: no name lookup takes place and port is unused.
  if (host[0] == '/') {
    kel_sockaddr_t sa{};
    kel_result_t result = kel_sockaddr_frompath(&sa, host);
    if (result != KEL_R_SUCCESS) {
      fatal("couldn't get address for '%s': %s", host, kel_result_totext(result));
    }
    if (kctl.serveraddrs.size() < KCTL_MAXADDRS) kctl.serveraddrs.push_back(sa);
    return;
  }
  // The size is cast so that the subtraction is signed and a full list gives zero or less, not a
  // huge unsigned value. With three slots left, the lookup may return at most three addresses. A
  // full list returns before the lookup, so an unresolvable host is not fatal then.
  int room = KCTL_MAXADDRS - static_cast<int>(kctl.serveraddrs.size());
  if (room <= 0) return;
  kel_sockaddr_t addrs[KCTL_MAXADDRS];
  int count = 0;
  kel_result_t result = wren9_getaddresses(host, port, addrs, room, &count);
  if (result != KEL_R_SUCCESS) {
    fatal("couldn't get address for '%s': %s", host, kel_result_totext(result));
  }
  for (int i = 0; i < count; i++) kctl.serveraddrs.push_back(addrs[i]);
}
