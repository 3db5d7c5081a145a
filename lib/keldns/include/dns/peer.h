// Peers: per-server settings ("server" statements) keyed by an address
// prefix, and the list a view holds.  Every setting starts unset; a getter
// gives KEL_R_NOTFOUND for an unset one and leaves its output alone; a
// setter replaces an earlier value.
#pragma once

#include <cstdint>

#include <kel/netaddr.h>
#include <kel/sockaddr.h>
#include <kel/types.h>

#include <dns/types.h>

kel_result_t dns_peerlist_new(kel_mem_t *mctx, dns_peerlist_t **list);
void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **target);
void dns_peerlist_detach(dns_peerlist_t **list);
// Appends (statement order); the list takes a reference.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer);
// The first peer whose prefix holds the address, in list order (a
// reference); KEL_R_NOTFOUND otherwise.
kel_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *peers, const kel_netaddr_t *addr,
                                     dns_peer_t **retval);
kel_result_t dns_peerlist_currpeer(dns_peerlist_t *peers, dns_peer_t **retval);

kel_result_t dns_peer_new(kel_mem_t *mctx, const kel_netaddr_t *ipaddr, dns_peer_t **peer);
// prefixlen above the family's width gives KEL_R_RANGE.
kel_result_t dns_peer_newprefix(kel_mem_t *mctx, const kel_netaddr_t *ipaddr,
                                unsigned int prefixlen, dns_peer_t **peer);
void dns_peer_attach(dns_peer_t *source, dns_peer_t **target);
void dns_peer_detach(dns_peer_t **list);

kel_result_t dns_peer_setbogus(dns_peer_t *peer, bool newval);
kel_result_t dns_peer_getbogus(dns_peer_t *peer, bool *retval);
kel_result_t dns_peer_setrequestixfr(dns_peer_t *peer, bool newval);
kel_result_t dns_peer_getrequestixfr(dns_peer_t *peer, bool *retval);
kel_result_t dns_peer_setprovideixfr(dns_peer_t *peer, bool newval);
kel_result_t dns_peer_getprovideixfr(dns_peer_t *peer, bool *retval);
kel_result_t dns_peer_setrequestnsid(dns_peer_t *peer, bool newval);
kel_result_t dns_peer_getrequestnsid(dns_peer_t *peer, bool *retval);
kel_result_t dns_peer_setsupportedns(dns_peer_t *peer, bool newval);
kel_result_t dns_peer_getsupportedns(dns_peer_t *peer, bool *retval);
kel_result_t dns_peer_settransfers(dns_peer_t *peer, std::uint32_t newval);
kel_result_t dns_peer_gettransfers(dns_peer_t *peer, std::uint32_t *retval);
// Transfer format: many-answers 1, one-answer 0 (dns_transfer_format_t).
kel_result_t dns_peer_settransferformat(dns_peer_t *peer, unsigned int newval);
kel_result_t dns_peer_gettransferformat(dns_peer_t *peer, unsigned int *retval);
kel_result_t dns_peer_setudpsize(dns_peer_t *peer, std::uint16_t udpsize);
kel_result_t dns_peer_getudpsize(dns_peer_t *peer, std::uint16_t *udpsize);
kel_result_t dns_peer_setmaxudp(dns_peer_t *peer, std::uint16_t maxudp);
kel_result_t dns_peer_getmaxudp(dns_peer_t *peer, std::uint16_t *maxudp);
// The TSIG key name (parsed from text, absolute); a bad name gives the
// parser's result.
kel_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval);
kel_result_t dns_peer_setkey(dns_peer_t *peer, const dns_name_t *keyval);
kel_result_t dns_peer_getkey(dns_peer_t *peer, dns_name_t **retval);
kel_result_t dns_peer_settransfersource(dns_peer_t *peer, const kel_sockaddr_t *src);
kel_result_t dns_peer_gettransfersource(dns_peer_t *peer, kel_sockaddr_t *src);
kel_result_t dns_peer_setnotifysource(dns_peer_t *peer, const kel_sockaddr_t *src);
kel_result_t dns_peer_getnotifysource(dns_peer_t *peer, kel_sockaddr_t *src);
kel_result_t dns_peer_setquerysource(dns_peer_t *peer, const kel_sockaddr_t *src);
kel_result_t dns_peer_getquerysource(dns_peer_t *peer, kel_sockaddr_t *src);
