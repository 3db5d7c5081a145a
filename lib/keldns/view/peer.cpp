// Peers ("server" statements) and the peer list of a view.
#include <dns/peer.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include <sys/socket.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>

namespace {
// Keeps per-server settings under an address prefix, and a list that finds the peer for a given
// address. Most settings are optional values, so a getter can report KEL_R_NOTFOUND until its
// setter has run, and a caller can tell unset from false or 0. Peers and lists are counted
// separately: a list takes its own reference to a peer added to it, and a lookup gives the caller
// another one to detach. Only the counts are atomic; settings and list contents change without a
// lock, so they must be filled in before threads share them.
constexpr std::uint32_t PEER_MAGIC = KEL_MAGIC('S', 'E', 'R', 'v');
constexpr std::uint32_t PEERLIST_MAGIC = KEL_MAGIC('s', 'e', 'R', 'L');

// The getters of optional settings end here. On KEL_R_NOTFOUND *out is left as it was, so a
// default the caller put there survives.
template <typename T>
kel_result_t get(const std::optional<T> &v, T *out) {
  REQUIRE(out != nullptr);
  if (!v) return KEL_R_NOTFOUND;
  *out = *v;
  return KEL_R_SUCCESS;
}
}  // namespace

struct dns_peer {
  std::uint32_t magic = PEER_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  kel_netaddr_t address{};
  // Leading bits of address that have to match: at most 32 for IPv4 and 128 for IPv6, enforced by
  // dns_peer_newprefix.
  unsigned int prefixlen = 0;
  // Three states each: set to false is not the same as never set.
  std::optional<bool> bogus, requestixfr, provideixfr, requestnsid, supportedns;
  std::optional<std::uint32_t> transfers;
  std::optional<unsigned int> transferformat;
  std::optional<std::uint16_t> udpsize, maxudp;
  // key is initialised when the peer is made, but it counts as a setting only while this is true.
  bool haskey = false;
  dns_fixedname_t key;
  std::optional<kel_sockaddr_t> transfersource, notifysource, querysource;
};

struct dns_peerlist {
  std::uint32_t magic = PEERLIST_MAGIC;
  std::atomic<unsigned int> references{1};
  kel_mem_t *mctx = nullptr;
  // Each element owns one reference, dropped when the list itself goes.
  std::vector<dns_peer_t *> peers;
};

static bool peer_valid(const dns_peer_t *p) { return p != nullptr && p->magic == PEER_MAGIC; }
static bool list_valid(const dns_peerlist_t *l) {
  return l != nullptr && l->magic == PEERLIST_MAGIC;
}

kel_result_t dns_peerlist_new(kel_mem_t *mctx, dns_peerlist_t **list) {
  REQUIRE(list != nullptr && *list == nullptr);
  auto *l = new dns_peerlist;
  if (mctx != nullptr) kel_mem_attach(mctx, &l->mctx);
  *list = l;
  return KEL_R_SUCCESS;
}

void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **target) {
  REQUIRE(list_valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_peerlist_detach(dns_peerlist_t **list) {
  REQUIRE(list != nullptr && list_valid(*list));
  dns_peerlist_t *l = *list;
  *list = nullptr;
  if (l->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // p is a copy of the element, so the detach nulls the copy and not the slot in the vector. A
  // peer still referenced elsewhere outlives the list.
  for (dns_peer_t *p : l->peers) dns_peer_detach(&p);
  l->magic = 0;
  kel_mem_t *mctx = l->mctx;
  delete l;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

// The caller keeps its own reference and must still detach it. Duplicates are not looked for, so
// the same peer can be added twice and then holds two references from the list.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer) {
  REQUIRE(list_valid(peers) && peer_valid(peer));
  dns_peer_t *ref = nullptr;
  dns_peer_attach(peer, &ref);
  peers->peers.push_back(ref);
}

// On success the caller owns a new reference in *retval; on KEL_R_NOTFOUND it stays null.
kel_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *peers, const kel_netaddr_t *addr,
                                     dns_peer_t **retval) {
  REQUIRE(list_valid(peers) && addr != nullptr);
  REQUIRE(retval != nullptr && *retval == nullptr);
  for (dns_peer_t *p : peers->peers) {
    // A prefix length counts bits within its own family: 32 is a whole IPv4 address but only a
    // quarter of an IPv6 one.
    if (p->address.family != addr->family) continue;
    // A peer from dns_peer_new has the full width as its prefix length, so it takes a single
    // address; a length of 0 leaves no bits to compare and takes its whole family.
    if (kel_netaddr_eqprefix(addr, &p->address, p->prefixlen)) {
      dns_peer_attach(p, retval);
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

// Gives the peer that was added first, with a reference the caller must detach.
kel_result_t dns_peerlist_currpeer(dns_peerlist_t *peers, dns_peer_t **retval) {
  REQUIRE(list_valid(peers));
  REQUIRE(retval != nullptr && *retval == nullptr);
  if (peers->peers.empty()) return KEL_R_NOTFOUND;
  dns_peer_attach(peers->peers.front(), retval);
  return KEL_R_SUCCESS;
}

kel_result_t dns_peer_new(kel_mem_t *mctx, const kel_netaddr_t *ipaddr, dns_peer_t **peer) {
  REQUIRE(ipaddr != nullptr);
  // A family that is neither IPv4 nor IPv6 gets 32 here too, but dns_peer_newprefix then refuses
  // it with KEL_R_FAMILYNOSUPPORT.
  unsigned int len = ipaddr->family == AF_INET6 ? 128 : 32;
  return dns_peer_newprefix(mctx, ipaddr, len, peer);
}

kel_result_t dns_peer_newprefix(kel_mem_t *mctx, const kel_netaddr_t *ipaddr,
                                unsigned int prefixlen, dns_peer_t **peer) {
  REQUIRE(ipaddr != nullptr);
  REQUIRE(peer != nullptr && *peer == nullptr);
  unsigned int width;
  if (ipaddr->family == AF_INET) {
    width = 32;
  } else if (ipaddr->family == AF_INET6) {
    width = 128;
  } else {
    return KEL_R_FAMILYNOSUPPORT;
  }
  // The family and range checks come before the allocation, so a failure leaves *peer null and
  // nothing to free. A length of 33 fails for IPv4 but passes for IPv6.
  if (prefixlen > width) return KEL_R_RANGE;
  auto *p = new dns_peer;
  if (mctx != nullptr) kel_mem_attach(mctx, &p->mctx);
  p->address = *ipaddr;
  p->prefixlen = prefixlen;
  dns_fixedname_init(&p->key);
  *peer = p;
  return KEL_R_SUCCESS;
}

void dns_peer_attach(dns_peer_t *source, dns_peer_t **target) {
  REQUIRE(peer_valid(source));
  REQUIRE(target != nullptr && *target == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *target = source;
}

void dns_peer_detach(dns_peer_t **peerp) {
  REQUIRE(peerp != nullptr && peer_valid(*peerp));
  dns_peer_t *p = *peerp;
  *peerp = nullptr;
  // Only the holder that takes the count from 1 to 0 goes on: with two holders, the first detach
  // reads 2 and returns, the second reads 1 and deletes.
  if (p->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  p->magic = 0;
  kel_mem_t *mctx = p->mctx;
  delete p;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

// Defines a setter and getter for one flag. The argument serves as both member name and function
// suffix, so PEER_BOOL(bogus) yields dns_peer_setbogus and dns_peer_getbogus. Once set, a flag can
// be changed but not returned to unset.
#define PEER_BOOL(field)                                                   \
  kel_result_t dns_peer_set##field(dns_peer_t *peer, bool newval) {        \
    REQUIRE(peer_valid(peer));                                             \
    peer->field = newval;                                                  \
    return KEL_R_SUCCESS;                                                  \
  }                                                                        \
  kel_result_t dns_peer_get##field(dns_peer_t *peer, bool *retval) {       \
    REQUIRE(peer_valid(peer));                                             \
    return get(peer->field, retval);                                       \
  }

PEER_BOOL(bogus)
PEER_BOOL(requestixfr)
PEER_BOOL(provideixfr)
PEER_BOOL(requestnsid)
PEER_BOOL(supportedns)
#undef PEER_BOOL

kel_result_t dns_peer_settransfers(dns_peer_t *peer, std::uint32_t newval) {
  REQUIRE(peer_valid(peer));
  // Stored without a range check, as in the numeric setters that follow: 0 is a value like any
  // other and reads back with KEL_R_SUCCESS.
  peer->transfers = newval;
  return KEL_R_SUCCESS;
}
kel_result_t dns_peer_gettransfers(dns_peer_t *peer, std::uint32_t *retval) {
  REQUIRE(peer_valid(peer));
  return get(peer->transfers, retval);
}

kel_result_t dns_peer_settransferformat(dns_peer_t *peer, unsigned int newval) {
  REQUIRE(peer_valid(peer));
  peer->transferformat = newval;
  return KEL_R_SUCCESS;
}
kel_result_t dns_peer_gettransferformat(dns_peer_t *peer, unsigned int *retval) {
  REQUIRE(peer_valid(peer));
  return get(peer->transferformat, retval);
}

kel_result_t dns_peer_setudpsize(dns_peer_t *peer, std::uint16_t udpsize) {
  REQUIRE(peer_valid(peer));
  peer->udpsize = udpsize;
  return KEL_R_SUCCESS;
}
kel_result_t dns_peer_getudpsize(dns_peer_t *peer, std::uint16_t *udpsize) {
  REQUIRE(peer_valid(peer));
  return get(peer->udpsize, udpsize);
}

kel_result_t dns_peer_setmaxudp(dns_peer_t *peer, std::uint16_t maxudp) {
  REQUIRE(peer_valid(peer));
  peer->maxudp = maxudp;
  return KEL_R_SUCCESS;
}
kel_result_t dns_peer_getmaxudp(dns_peer_t *peer, std::uint16_t *maxudp) {
  REQUIRE(peer_valid(peer));
  return get(peer->maxudp, maxudp);
}

kel_result_t dns_peer_setkey(dns_peer_t *peer, const dns_name_t *keyval) {
  REQUIRE(peer_valid(peer) && keyval != nullptr);
  // The old key is given up before the copy, so if the copy fails haskey has to go false as well;
  // dns_peer_getkey then reports KEL_R_NOTFOUND rather than a name that was never completed.
  dns_fixedname_init(&peer->key);
  kel_result_t r = dns_name_copy(keyval, dns_fixedname_name(&peer->key), nullptr);
  if (r != KEL_R_SUCCESS) {
    peer->haskey = false;
    return r;
  }
  peer->haskey = true;
  return KEL_R_SUCCESS;
}

kel_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval) {
  REQUIRE(peer_valid(peer) && keyval != nullptr);
  dns_fixedname_t fn;
  dns_fixedname_init(&fn);
  // Parsed into a local name first, so text that does not parse leaves the peer's present key in
  // place.
  kel_result_t r = dns_name_fromstring(dns_fixedname_name(&fn), keyval, 0, nullptr);
  if (r != KEL_R_SUCCESS) return r;
  return dns_peer_setkey(peer, dns_fixedname_name(&fn));
}

// *retval points into the peer and is no copy: it holds only as long as the caller's reference to
// the peer, and the next dns_peer_setkey changes the name behind it.
kel_result_t dns_peer_getkey(dns_peer_t *peer, dns_name_t **retval) {
  REQUIRE(peer_valid(peer) && retval != nullptr);
  if (!peer->haskey) return KEL_R_NOTFOUND;
  *retval = dns_fixedname_name(&peer->key);
  return KEL_R_SUCCESS;
}

// Defines a setter and getter for one source address. A null src returns the setting to unset,
// which the PEER_BOOL setters cannot do. The address is copied whole, list links included, so the
// links are nulled afterwards: the copy belongs to no list, even if src does.
#define PEER_SOURCE(field)                                                          \
  kel_result_t dns_peer_set##field(dns_peer_t *peer, const kel_sockaddr_t *src) {   \
    REQUIRE(peer_valid(peer));                                                      \
    if (src == nullptr) {                                                           \
      peer->field.reset();                                                          \
      return KEL_R_SUCCESS;                                                         \
    }                                                                               \
    peer->field = *src;                                                             \
    peer->field->link_prev = peer->field->link_next = nullptr;                      \
    return KEL_R_SUCCESS;                                                           \
  }                                                                                 \
  kel_result_t dns_peer_get##field(dns_peer_t *peer, kel_sockaddr_t *src) {         \
    REQUIRE(peer_valid(peer));                                                      \
    return get(peer->field, src);                                                   \
  }

PEER_SOURCE(transfersource)
PEER_SOURCE(notifysource)
PEER_SOURCE(querysource)
#undef PEER_SOURCE
