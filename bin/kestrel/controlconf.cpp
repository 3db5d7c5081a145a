// The control-channel listeners: built from the `controls` statements (or
// the loopback defaults keyed by the automatic key file) at every load,
// kept with their connections while their address stays, shut down when it
// goes.
#include <sys/socket.h>

#include <cstring>
#include <string>

#include <kel/assertions.h>
#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/acl.h>

#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <wren9/check.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

#include "control_p.h"

namespace {

// Turns the loaded configuration into the set of control-channel listeners and owns them until
// they are freed. On each load ns_controls_configure gathers the wanted listeners in a fresh list,
// moving over and updating those whose address is already served and creating the others. Whatever
// is left on the controls list is then shut down, and the fresh list takes its place. A listener's
// life hangs on three shared fields, exiting, listening and the connections list: it is freed once
// it is exiting with no accept pending and no connection left. ns_controls_shutdown has to empty
// the list before ns_controls_destroy.
constexpr in_port_t kDefaultPort = 953;
// Size in bytes of the decoding space in decode_secret, so a limit on the decoded secret and not
// on its text: 1024 bytes take 1368 base64 characters.
constexpr unsigned int kSecretMax = 1024;

// Declared apart from its body because GCC does not accept this attribute on a function
// definition. It lets the compiler check the arguments from the third on against the format.
void clog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void clog(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  kel_log_vwrite(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, level, format, args);
  va_end(args);
}

// The channel's key names and the configuration's key statements, or
// neither (then the automatic key is used).
void get_key_info(const cfg_obj_t *config, const cfg_obj_t *channel, const cfg_obj_t **keysp,
                  const cfg_obj_t **statementsp) {
  *keysp = *statementsp = nullptr;
  // An empty key list counts as no key names, and so do key names in a configuration without a
  // single key statement. In both cases the callers see null and turn to the automatic key.
  const cfg_obj_t *keys = cfg_tuple_get(channel, "keys");
  if (keys == nullptr || !cfg_obj_islist(keys) || cfg_list_first(keys) == nullptr) return;
  const cfg_obj_t *statements = nullptr;
  if (cfg_map_get(config, "key", &statements) != KEL_R_SUCCESS) return;
  *keysp = keys;
  *statementsp = statements;
}

// Names are compared without regard to case, and the first match wins if a name is defined twice.
// Null tells keys_fromcfg to report the name and go on.
const cfg_obj_t *cfgkeylist_find(const cfg_obj_t *statements, const char *name) {
  for (const cfg_listelt_t *e = cfg_list_first(statements); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *key = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_map_getname(key)), name) == 0) return key;
  }
  return nullptr;
}

// Decodes into a fixed stack space and copies out just the bytes used. The secret is written only
// on success; on false the reason is in result, for the caller's log line.
bool decode_secret(const char *text, std::vector<unsigned char> *secret, kel_result_t *result) {
  unsigned char space[kSecretMax];
  kel_buffer_t b;
  kel_buffer_init(&b, space, sizeof(space));
  *result = kel_base64_decodestring(text, &b);
  if (*result != KEL_R_SUCCESS) return false;
  secret->assign(space, space + b.used);
  return true;
}

// Only the return code matters here; bits is a place for an output the caller does not need.
bool algorithm_ok(const char *algorithm) {
  std::uint16_t bits = 0;
  return ns_config_getkeyalgorithm(algorithm, nullptr, &bits) == KEL_R_SUCCESS;
}

// The keys a configured channel names, in its order, with their secrets;
// a key that cannot be used is reported and left out.
std::vector<controlkey> keys_fromcfg(const cfg_obj_t *channel, const cfg_obj_t *names,
                                     const cfg_obj_t *statements, const std::string &text) {
  // The order of names is kept because process_message tries the keys in this order until one
  // authenticates the message.
  std::vector<controlkey> keys;
  for (const cfg_listelt_t *e = cfg_list_first(names); e != nullptr; e = cfg_list_next(e)) {
    const char *name = cfg_obj_asstring(cfg_listelt_value(e));
    const cfg_obj_t *statement = cfgkeylist_find(statements, name);
    // One bad name costs only that key: each failure in this loop warns and continues, so the
    // channel still gets its other keys.
    if (statement == nullptr) {
      cfg_obj_log(channel, ns_g_lctx, KEL_LOG_WARNING,
                  "couldn't find key '%s' for use with command channel %s", name, text.c_str());
      continue;
    }
    const cfg_obj_t *algobj = nullptr, *secretobj = nullptr;
    (void)cfg_map_get(statement, "algorithm", &algobj);
    (void)cfg_map_get(statement, "secret", &secretobj);
    // The two lookups above drop their results, so a missing option shows only as a pointer still
    // null, and both are dereferenced below.
    if (algobj == nullptr || secretobj == nullptr) {
      cfg_obj_log(statement, ns_g_lctx, KEL_LOG_WARNING,
                  "key '%s' for use with command channel %s needs algorithm and secret", name,
                  text.c_str());
      continue;
    }
    const char *algorithm = cfg_obj_asstring(algobj);
    if (!algorithm_ok(algorithm)) {
      cfg_obj_log(channel, ns_g_lctx, KEL_LOG_WARNING,
                  "unsupported algorithm '%s' in key '%s' for use with command channel %s",
                  algorithm, name, text.c_str());
      continue;
    }
    controlkey key;
    key.keyname = name;
    kel_result_t result;
    if (!decode_secret(cfg_obj_asstring(secretobj), &key.secret, &result)) {
      cfg_obj_log(statement, ns_g_lctx, KEL_LOG_WARNING,
                  "secret for key '%s' on command channel %s: %s", name, text.c_str(),
                  kel_result_totext(result));
      continue;
    }
    keys.push_back(std::move(key));
  }
  // The result may be empty, and add_listener does not count that as a failure. The channel then
  // listens, but process_message starts from KELCC_R_BADAUTH and has no key to try, so every
  // message is refused.
  return keys;
}

// The automatic key, from the key file kctl-confgen -a writes.
kel_result_t get_kctlkey(kel_mem_t *mctx, std::vector<controlkey> *keys) {
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *file = nullptr;
  // Each step runs only if the one before succeeded, so the first failure falls through to the
  // cleanup and is what the caller gets.
  kel_result_t result = cfg_parser_create(mctx, ns_g_lctx, &parser);
  if (result == KEL_R_SUCCESS) result = cfg_parse_file(parser, ns_g_keyfile, &cfg_type_kctlkey, &file);
  const cfg_obj_t *statement = nullptr;
  if (result == KEL_R_SUCCESS) result = cfg_map_get(file, "key", &statement);
  // Must come before the options are read: algobj and secretobj are used below without a null
  // check, which relies on this check having refused a statement that lacks either.
  if (result == KEL_R_SUCCESS) result = wren9_check_key(statement, ns_g_lctx);
  if (result == KEL_R_SUCCESS) {
    const char *name = cfg_obj_asstring(cfg_map_getname(statement));
    const cfg_obj_t *algobj = nullptr, *secretobj = nullptr;
    (void)cfg_map_get(statement, "algorithm", &algobj);
    (void)cfg_map_get(statement, "secret", &secretobj);
    const char *algorithm = cfg_obj_asstring(algobj);
    controlkey key;
    key.keyname = name;
    if (!algorithm_ok(algorithm)) {
      cfg_obj_log(statement, ns_g_lctx, KEL_LOG_WARNING,
                  "unsupported algorithm '%s' in key '%s' for use with command channel",
                  algorithm, name);
    } else if (!decode_secret(cfg_obj_asstring(secretobj), &key.secret, &result)) {
      cfg_obj_log(statement, ns_g_lctx, KEL_LOG_WARNING,
                  "secret for key '%s' on command channel: %s", name,
                  kel_result_totext(result));
    } else {
      keys->push_back(std::move(key));
    }
  }
  // The parsed file goes before the parser, which is needed to destroy it. The pointers taken from
  // the statement end here; the secret was copied into the key before.
  if (file != nullptr) cfg_obj_destroy(parser, &file);
  if (parser != nullptr) cfg_parser_destroy(&parser);
  return result;
}

// Only a configured TCP channel is held to its "allow" list. A loopback default and a unix channel
// get an ACL that matches any address: the first is limited by the address it binds, the second by
// the mode and owner of its socket file, and control_newconn skips the address check for it.
kel_result_t acl_fromcfg(const cfg_obj_t *channel, const cfg_obj_t *config,
                         cfg_aclconfctx_t *aclconfctx, kel_mem_t *mctx,
                         kel_sockettype_t type, dns_acl_t **aclp) {
  if (type == kel_sockettype_tcp && channel != nullptr) {
    return cfg_acl_fromconfig(cfg_tuple_get(channel, "allow"), config, ns_g_lctx, aclconfctx,
                              mctx, 0, aclp);
  }
  return dns_acl_any(mctx, aclp);
}

struct unixperms {
  std::uint32_t perm, owner, group;
};

// The channel must not be null. That holds for unix channels because they come only from
// configuration statements; the built-in defaults, which pass null, are TCP.
unixperms perms_of(const cfg_obj_t *channel) {
  return {cfg_obj_asuint32(cfg_tuple_get(channel, "perm")),
          cfg_obj_asuint32(cfg_tuple_get(channel, "owner")),
          cfg_obj_asuint32(cfg_tuple_get(channel, "group"))};
}

// Reached through control_maybe_free_listener, or from add_listener for one that never came up. In
// the second case the socket or the ACL may still be null, hence the tests.
void free_listener(controllistener *listener) {
  REQUIRE(listener->exiting && !listener->listening && listener->connections.head == nullptr);
  if (listener->sock != nullptr) kel__socket_detach(&listener->sock);
  if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
  // The context pointer is copied out first because the field holding it goes with the listener,
  // and the reference is dropped only after the delete.
  kel_mem_t *mctx = listener->mctx;
  delete listener;
  kel_mem_detach(&mctx);
}

void shutdown_listener(controllistener *listener) {
  if (!listener->exiting) {
    // Unlinking here is what lets the loop in controls_shutdown end, as it takes the list head
    // again on every pass.
    ns_list_unlink(&listener->controls->listeners, listener);
    char text[KEL_SOCKADDR_FORMATSIZE];
    kel_sockaddr_format(&listener->address, text, sizeof(text));
    clog(KEL_LOG_NOTICE, "stopping command channel on %s", text);
    if (listener->type == kel_sockettype_unix) kel__socket_cleanunix(&listener->address, true);
    listener->exiting = true;
  }
  // The next pointer is read before the close, since a connection with nothing in progress is
  // deleted within the call.
  for (controlconnection *c = listener->connections.head, *next; c != nullptr; c = next) {
    next = c->next;
    control_closeconnection(c);
  }
  if (listener->listening) kel__socket_cancel(listener->sock, listener->task, KEL_SOCKCANCEL_ACCEPT);
  control_maybe_free_listener(listener);
}

// Asks for a single connection. Its completion, control_newconn, clears listening and goes through
// control_next to ask again, so at most one accept is pending per listener.
kel_result_t control_accept(controllistener *listener) {
  kel_result_t result = kel__socket_accept(listener->sock, listener->task, control_newconn, listener);
  if (result != KEL_R_SUCCESS) {
    clog(KEL_LOG_ERROR, "kel_socket_accept() failed: %s", kel_result_totext(result));
  } else {
    // From here the pending event carries a pointer to the listener, so the listener must not be
    // freed until control_newconn has run, even after a cancel.
    listener->listening = true;
  }
  return result;
}

// Looks only at the controls list. During a load, listeners already moved to the fresh list are
// not found.
controllistener *find_listener(ns_controls_t *controls, const kel_sockaddr_t *address) {
  for (controllistener *l = controls->listeners.head; l != nullptr; l = l->next) {
    if (kel_sockaddr_equal(address, &l->address)) return l;
  }
  return nullptr;
}

// Brings a listener that stays up to date: keys, ACL, socket file modes.
void update_listener(controllistener *listener, const cfg_obj_t *channel,
                     const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx) {
  const cfg_obj_t *names = nullptr, *statements = nullptr;
  if (channel != nullptr) get_key_info(config, channel, &names, &statements);
  if (names != nullptr) {
    // The keys are replaced as a whole, possibly while a command that came through this very
    // listener is running; process_message signs its reply with its own copy of the secret for
    // that reason.
    listener->keys = keys_fromcfg(channel, names, statements, listener->text);
  } else {
    // Without key names the automatic key; a file gone unreadable leaves
    // the listener keyless, so it refuses everything rather than keep a
    // key the operator has withdrawn.
    listener->keys.clear();
    (void)get_kctlkey(listener->mctx, &listener->keys);
  }
  // Built aside so that the old ACL stays in force if the new one fails. In that case the function
  // returns early, with the new keys in place and the socket file's modes untouched.
  dns_acl_t *acl = nullptr;
  kel_result_t result = acl_fromcfg(channel, config, aclconfctx, listener->mctx, listener->type, &acl);
  if (result != KEL_R_SUCCESS) {
    if (channel != nullptr) {
      cfg_obj_log(channel, ns_g_lctx, KEL_LOG_WARNING,
                  "couldn't install new acl for command channel %s: %s", listener->text.c_str(),
                  kel_result_totext(result));
    } else {
      clog(KEL_LOG_WARNING, "couldn't install new acl for command channel %s: %s",
           listener->text.c_str(), kel_result_totext(result));
    }
    return;
  }
  // The new ACL applies to connections accepted from now on; open ones are not matched again, as
  // the address check is made only in control_newconn.
  dns_acl_detach(&listener->acl);
  listener->acl = acl;
  if (listener->type == kel_sockettype_unix && channel != nullptr) {
    unixperms p = perms_of(channel);
    if (p.perm != listener->perm || p.owner != listener->owner || p.group != listener->group) {
      // The fields record what was last applied, so they change only on success. If going from
      // 0600 to 0660 fails, perm stays 0600, the next load sees a difference again and retries.
      if (kel__socket_permunix(&listener->address, p.perm, p.owner, p.group) == KEL_R_SUCCESS) {
        listener->perm = p.perm;
        listener->owner = p.owner;
        listener->group = p.group;
      } else {
        cfg_obj_log(channel, ns_g_lctx, KEL_LOG_WARNING,
                    "couldn't update ownership/permission for command channel %s",
                    listener->text.c_str());
      }
    }
  }
}

// Lets add_listener give up on a family the host lacks before it touches a socket file or creates
// a socket.
kel_result_t family_usable(const kel_sockaddr_t *address) {
  switch (kel_sockaddr_pf(address)) {
    case PF_INET:
      return kel_net_probeipv4();
    case PF_UNIX:
      return kel_net_probeunix();
    case PF_INET6:
      return kel_net_probeipv6();
    default:
      return KEL_R_FAMILYNOSUPPORT;
  }
}

// Runs as one chain in which every step needs the success of those before it. Any failure ends in
// the shared cleanup at the bottom, one log line and a null return, so a channel that cannot be
// opened does not stop the load.
controllistener *add_listener(ns_controls_t *controls, const cfg_obj_t *channel,
                              const cfg_obj_t *config, const kel_sockaddr_t *address,
                              cfg_aclconfctx_t *aclconfctx, const std::string &text,
                              kel_sockettype_t type) {
  auto *listener = new controllistener;
  kel_mem_attach(controls->server->mctx, &listener->mctx);
  listener->controls = controls;
  listener->task = controls->server->task;
  listener->address = *address;
  listener->text = text;
  listener->type = type;

  kel_result_t result = acl_fromcfg(channel, config, aclconfctx, listener->mctx, type, &listener->acl);
  if (result == KEL_R_SUCCESS) {
    const cfg_obj_t *names = nullptr, *statements = nullptr;
    if (channel != nullptr) get_key_info(config, channel, &names, &statements);
    if (names != nullptr) {
      listener->keys = keys_fromcfg(channel, names, statements, text);
    } else {
      // Stricter than update_listener: a new listener is not opened when the automatic key cannot
      // be read, whereas one already running stays up without keys.
      result = get_kctlkey(listener->mctx, &listener->keys);
      if (result != KEL_R_SUCCESS && channel != nullptr) {
        cfg_obj_log(channel, ns_g_lctx, KEL_LOG_WARNING,
                    "couldn't install keys for command channel %s: %s", text.c_str(),
                    kel_result_totext(result));
      }
    }
  }
  if (result == KEL_R_SUCCESS) result = family_usable(address);
  // A socket file left from an earlier run would make the bind fail, as a unix socket cannot bind
  // to a path that exists.
  if (result == KEL_R_SUCCESS && type == kel_sockettype_unix) kel__socket_cleanunix(address, false);
  if (result == KEL_R_SUCCESS) {
    result = kel__socket_create(ns_g_socketmgr, kel_sockaddr_pf(address), type, &listener->sock);
  }
  // The IPv6-only option has to be set before the bind. Without it a socket on the IPv6 wildcard
  // address could claim the port for IPv4 too and collide with an IPv4 listener on the same port.
  if (result == KEL_R_SUCCESS) {
    kel__socket_setname(listener->sock, "control", nullptr);
    kel__socket_ipv6only(listener->sock, true);
    result = kel__socket_bind(listener->sock, address, KEL_SOCKET_REUSEADDRESS);
  }
  // The file exists only after the bind, and clients can connect only after the listen, so setting
  // the mode and owner between the two leaves no moment when a client gets in under the default
  // mode.
  if (result == KEL_R_SUCCESS && type == kel_sockettype_unix) {
    unixperms p = perms_of(channel);
    listener->perm = p.perm;
    listener->owner = p.owner;
    listener->group = p.group;
    result = kel__socket_permunix(address, p.perm, p.owner, p.group);
  }
  if (result == KEL_R_SUCCESS) {
    result = kel__socket_listen(listener->sock, 0);
    if (result != KEL_R_SUCCESS) {
      clog(KEL_LOG_ERROR, "kel_socket_listen() failed: %s", kel_result_totext(result));
    }
  }
  // Last in the chain, so a failure anywhere leaves listening false and no event pointing at the
  // listener.
  if (result == KEL_R_SUCCESS) result = control_accept(listener);
  if (result == KEL_R_SUCCESS) {
    clog(KEL_LOG_NOTICE, "command channel listening on %s", text.c_str());
    return listener;
  }
  // free_listener requires this flag; its other two conditions hold already, as no accept is
  // pending and no connection was taken.
  listener->exiting = true;
  if (type == kel_sockettype_unix && listener->sock != nullptr) {
    kel__socket_cleanunix(address, true);
  }
  free_listener(listener);
  if (channel != nullptr) {
    cfg_obj_log(channel, ns_g_lctx, KEL_LOG_WARNING, "couldn't add command channel %s: %s",
                text.c_str(), kel_result_totext(result));
  } else {
    clog(KEL_LOG_NOTICE, "couldn't add command channel %s: %s", text.c_str(),
         kel_result_totext(result));
  }
  return nullptr;
}

// Afterwards the controls list holds only listeners not yet claimed by this load. A kept listener
// is unlinked first because it can be on one list at a time; its socket and open connections are
// left alone.
void process_channel(ns_controls_t *controls, ns_list<controllistener> *fresh,
                     const cfg_obj_t *channel, const cfg_obj_t *config,
                     const kel_sockaddr_t *address, cfg_aclconfctx_t *aclconfctx,
                     const std::string &text, kel_sockettype_t type) {
  controllistener *listener = find_listener(controls, address);
  if (listener != nullptr) {
    ns_list_unlink(&controls->listeners, listener);
    update_listener(listener, channel, config, aclconfctx);
  } else {
    listener = add_listener(controls, channel, config, address, aclconfctx, text, type);
  }
  // Null means the channel could not be added. It was logged there and is simply absent from the
  // new set.
  if (listener != nullptr) ns_list_append(fresh, listener);
}

void controls_shutdown(ns_controls_t *controls) {
  while (controls->listeners.head != nullptr) shutdown_listener(controls->listeners.head);
}

}  // namespace

// Called at the end of control_newconn, when no accept is pending. The listener may be gone on
// return, so the caller must not use it again.
void control_next(controllistener *listener) {
  if (listener->exiting) {
    control_maybe_free_listener(listener);
    return;
  }
  (void)control_accept(listener);
}

// To be called whenever one of the three conditions may have become true, such as after a
// connection's end or a finished accept. It may delete the listener, so nothing may touch it
// afterwards.
void control_maybe_free_listener(controllistener *listener) {
  if (listener->exiting && !listener->listening && listener->connections.head == nullptr) {
    free_listener(listener);
  }
}

// On failure nothing is left allocated and the caller's pointer stays null.
kel_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
  REQUIRE(ctrlsp != nullptr && *ctrlsp == nullptr);
  auto *controls = new ns_controls_t;
  controls->server = server;
  kel_result_t result = kelcc_cc_createsymtab(&controls->symtab);
  if (result != KEL_R_SUCCESS) {
    delete controls;
    return result;
  }
  // check_request refuses messages stamped earlier than this, whatever the allowed clock skew:
  // with a start at 1000, one stamped 999 is refused. The replay table begins empty, so it could
  // not recognise a message from before a restart.
  kel_stdtime_get(&controls->starttime);
  *ctrlsp = controls;
  return KEL_R_SUCCESS;
}

void ns_controls_destroy(ns_controls_t **ctrlsp) {
  REQUIRE(ctrlsp != nullptr && *ctrlsp != nullptr);
  ns_controls_t *controls = *ctrlsp;
  *ctrlsp = nullptr;
  // ns_controls_shutdown empties this list, so it must have run first.
  REQUIRE(controls->listeners.head == nullptr);
  kelcc_symtab_destroy(&controls->symtab);
  delete controls;
}

// Returns success even if some or all channels fail; those are only logged. Example: with
// listeners A and B running and a configuration naming B and C, B moves to the fresh list, C is
// created there, A is shut down, and the list ends as B, C.
kel_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                   cfg_aclconfctx_t *aclconfctx) {
  REQUIRE(controls != nullptr);
  ns_list<controllistener> fresh;
  const cfg_obj_t *statements = nullptr;
  // The mere presence of a statement turns the loopback defaults off, so an empty "controls" block
  // leaves the daemon with no control channel at all.
  if (cfg_map_get(config, "controls", &statements) == KEL_R_SUCCESS) {
    for (const cfg_listelt_t *s = cfg_list_first(statements); s != nullptr; s = cfg_list_next(s)) {
      const cfg_obj_t *controlsobj = cfg_listelt_value(s);
      const cfg_obj_t *inets = nullptr;
      (void)cfg_map_get(controlsobj, "inet", &inets);
      for (const cfg_listelt_t *e = cfg_list_first(inets); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *channel = cfg_listelt_value(e);
        kel_sockaddr_t address = *cfg_obj_assockaddr(cfg_tuple_get(channel, "address"));
        // Port 0 stands for a port not given. It is filled in on a copy, before the lookup, so
        // that the address compares equal to the one stored by an earlier load.
        if (kel_sockaddr_getport(&address) == 0) kel_sockaddr_setport(&address, kDefaultPort);
        char text[KEL_SOCKADDR_FORMATSIZE];
        kel_sockaddr_format(&address, text, sizeof(text));
        clog(KEL_LOG_DEBUG(9), "processing control channel %s", text);
        process_channel(controls, &fresh, channel, config, &address, aclconfctx, text,
                        kel_sockettype_tcp);
      }
    }
    // A second pass over the same statements, so unix channels are handled after every inet one.
    for (const cfg_listelt_t *s = cfg_list_first(statements); s != nullptr; s = cfg_list_next(s)) {
      const cfg_obj_t *controlsobj = cfg_listelt_value(s);
      const cfg_obj_t *unixes = nullptr;
      (void)cfg_map_get(controlsobj, "unix", &unixes);
      for (const cfg_listelt_t *e = cfg_list_first(unixes); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *channel = cfg_listelt_value(e);
        const char *path = cfg_obj_asstring(cfg_tuple_get(channel, "path"));
        kel_sockaddr_t address{};
        // A path that does not convert, such as one too long for a unix socket address, skips this
        // channel only.
        kel_result_t result = kel_sockaddr_frompath(&address, path);
        if (result != KEL_R_SUCCESS) {
          clog(KEL_LOG_DEBUG(9), "control channel '%s': %s", path, kel_result_totext(result));
          continue;
        }
        clog(KEL_LOG_DEBUG(9), "processing control channel '%s'", path);
        process_channel(controls, &fresh, channel, config, &address, aclconfctx, path,
                        kel_sockettype_unix);
      }
    }
  } else {
    // No statement: one listener on each loopback address whose family works. The null channel
    // passed below selects the automatic key and the match-any ACL.
    for (int pf : {PF_INET, PF_INET6}) {
      if ((pf == PF_INET ? kel_net_probeipv4() : kel_net_probeipv6()) != KEL_R_SUCCESS) continue;
      kel_sockaddr_t address{};
      if (pf == PF_INET) {
        struct in_addr a;
        a.s_addr = htonl(INADDR_LOOPBACK);
        kel_sockaddr_fromin(&address, &a, kDefaultPort);
      } else {
        kel_sockaddr_fromin6(&address, &in6addr_loopback, kDefaultPort);
      }
      char text[KEL_SOCKADDR_FORMATSIZE];
      kel_sockaddr_format(&address, text, sizeof(text));
      process_channel(controls, &fresh, nullptr, config, &address, aclconfctx, text,
                      kel_sockettype_tcp);
    }
  }
  // Must come before the fresh listeners are moved back, or it would shut those down as well.
  controls_shutdown(controls);
  while (controllistener *l = fresh.head) {
    ns_list_unlink(&fresh, l);
    ns_list_append(&controls->listeners, l);
  }
  return KEL_R_SUCCESS;
}

// A connection whose command is still running, perhaps the one that asked for the stop, is only
// marked as closing here and is finished by control_recvmessage. The flag makes process_message
// turn away any message handled later.
void ns_controls_shutdown(ns_controls_t *controls) {
  REQUIRE(controls != nullptr);
  controls_shutdown(controls);
  controls->shuttingdown = true;
}
