// Server statements into peers (see kestrel/peerconf.h).
#include <kestrel/peerconf.h>

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <strings.h>

#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/peer.h>
#include <dns/view.h>

#include <kestrel/globals.h>
#include <kestrel/server.h>

namespace {

// Turns the "server" statements of the configuration into peer objects and installs them as a
// view's peer list. configure_view_peers chooses the statements, has configure_peer build one peer
// from each, and puts the list into the view only after the last one succeeded. configure_peer
// carries one result through its steps: the first setter that fails keeps the later ones from
// running, and the half-built peer is dropped. An option that a statement leaves out makes no
// setter call.
const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
  const cfg_obj_t *obj = nullptr;
  return cfg_map_get(map, name, &obj) == KEL_R_SUCCESS ? obj : nullptr;
}

// Advertised and accepted UDP sizes stay between what every server must
// take and what a datagram sensibly carries.
std::uint16_t udpsize(const cfg_obj_t *obj) {
  std::uint32_t v = cfg_obj_asuint32(obj);
  // Clamped before the cast, so narrowing to 16 bits cannot wrap: 100 gives 512, 1232 stays 1232,
  // 65535 gives 4096.
  return static_cast<std::uint16_t>(v < 512 ? 512 : v > 4096 ? 4096 : v);
}

using boolsetter = kel_result_t (*)(dns_peer_t *, bool);
using sourcesetter = kel_result_t (*)(dns_peer_t *, const kel_sockaddr_t *);

}  // namespace

kel_result_t configure_peer(const cfg_obj_t *cpeer, kel_mem_t *mctx, dns_peer_t **peerp) {
  kel_netaddr_t na;
  unsigned int prefixlen = 0;
  // The statement's name is the address prefix it applies to; na is needed again below, where its
  // family selects the source options.
  cfg_obj_asnetprefix(cfg_map_getname(cpeer), &na, &prefixlen);
  dns_peer_t *peer = nullptr;
  kel_result_t result = dns_peer_newprefix(mctx, &na, prefixlen, &peer);
  if (result != KEL_R_SUCCESS) return result;

  const struct {
    const char *option;
    boolsetter set;
  } flags[] = {{"bogus", dns_peer_setbogus},
               {"provide-ixfr", dns_peer_setprovideixfr},
               {"request-ixfr", dns_peer_setrequestixfr},
               {"request-nsid", dns_peer_setrequestnsid},
               {"edns", dns_peer_setsupportedns}};
  for (const auto &f : flags) {
    if (result != KEL_R_SUCCESS) break;
    if (const cfg_obj_t *obj = get(cpeer, f.option); obj != nullptr)
      result = f.set(peer, cfg_obj_asboolean(obj));
  }
  if (const cfg_obj_t *obj = get(cpeer, "edns-udp-size"); result == KEL_R_SUCCESS && obj)
    result = dns_peer_setudpsize(peer, udpsize(obj));
  if (const cfg_obj_t *obj = get(cpeer, "max-udp-size"); result == KEL_R_SUCCESS && obj)
    result = dns_peer_setmaxudp(peer, udpsize(obj));
  if (const cfg_obj_t *obj = get(cpeer, "transfers"); result == KEL_R_SUCCESS && obj)
    result = dns_peer_settransfers(peer, cfg_obj_asuint32(obj));
  if (const cfg_obj_t *obj = get(cpeer, "transfer-format"); result == KEL_R_SUCCESS && obj) {
    // The comparison ignores case, and every string other than "one-answer" selects many answers.
    bool one = strcasecmp(cfg_obj_asstring(obj), "one-answer") == 0;
    result = dns_peer_settransferformat(peer, one ? dns_one_answer : dns_many_answers);
  }
  if (const cfg_obj_t *obj = get(cpeer, "keys"); result == KEL_R_SUCCESS && obj)
    result = dns_peer_setkeybycharp(peer, cfg_obj_asstring(obj));

  // The source an IPv4 server is reached from is an IPv4 address, and
  // the same for IPv6.
  const bool v6 = na.family == AF_INET6;
  const struct {
    const char *option;
    const char *option6;
    sourcesetter set;
  } sources[] = {{"transfer-source", "transfer-source-v6", dns_peer_settransfersource},
                 {"notify-source", "notify-source-v6", dns_peer_setnotifysource},
                 {"query-source", "query-source-v6", dns_peer_setquerysource}};
  for (const auto &s : sources) {
    if (result != KEL_R_SUCCESS) break;
    // Only the option of the server's own family is read: for an IPv6 server "transfer-source" is
    // ignored and "transfer-source-v6" counts.
    const cfg_obj_t *obj = get(cpeer, v6 ? s.option6 : s.option);
    if (obj == nullptr) continue;
    result = s.set(peer, cfg_obj_assockaddr(obj));
    // The address is reserved only after the peer has accepted it, and not at all while there is
    // no server object.
    if (result == KEL_R_SUCCESS && ns_g_server != nullptr)
      ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
  }
  if (result != KEL_R_SUCCESS) {
    // *peerp is not written on this path, so the caller has nothing to release.
    dns_peer_detach(&peer);
    return result;
  }
  *peerp = peer;
  return KEL_R_SUCCESS;
}

kel_result_t configure_view_peers(dns_view_t *view, const cfg_obj_t *config,
                                  const cfg_obj_t *vconfig, kel_mem_t *mctx) {
  const cfg_obj_t *statements = nullptr;
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  if (voptions != nullptr) (void)cfg_map_get(voptions, "server", &statements);
  // Statements inside the view replace the global ones instead of adding to them; the global list
  // is read only when the view has none.
  if (statements == nullptr && config != nullptr) (void)cfg_map_get(config, "server", &statements);

  dns_peerlist_t *peers = nullptr;
  kel_result_t result = dns_peerlist_new(mctx, &peers);
  if (result != KEL_R_SUCCESS) return result;
  for (const cfg_listelt_t *e = cfg_list_first(statements); e != nullptr; e = cfg_list_next(e)) {
    dns_peer_t *peer = nullptr;
    result = configure_peer(cfg_listelt_value(e), mctx, &peer);
    if (result != KEL_R_SUCCESS) {
      // Drops the new list with the peers added so far; view->peers still holds the earlier list.
      dns_peerlist_detach(&peers);
      return result;
    }
    dns_peerlist_addpeer(peers, peer);
    // The list keeps the peer from here on, so this loop gives up its own reference.
    dns_peer_detach(&peer);
  }
  if (view->peers != nullptr) dns_peerlist_detach(&view->peers);
  // The reference moves into the view, hence no detach of peers here.
  view->peers = peers;
  return KEL_R_SUCCESS;
}
