// The sort-list hook of responses: A and AAAA records ranked by the
// ordering the view's sort list chooses for the client.
#include <cstring>

#include <kel/netaddr.h>

#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/view.h>

#include <kestrel/sortlist.h>

#include "query_p.h"

namespace {

// Ranks address records in a response by the client's address. setup_query_sortlist asks the
// view's sort list which kind of ordering fits the peer, then hands the message a matching
// callback together with the argument that callback needs. Each callback turns a record into a
// network address and passes it to the ranking routine; a record that can't be converted gets the
// worst rank.
kel_result_t rdata_tonetaddr(const dns_rdata_t *rdata, kel_netaddr_t *netaddr) {
  // The length test keeps the fixed-size copy within the record's data.
  if (rdata->type == dns_rdatatype_a && rdata->length == 4) {
    struct in_addr ina;
    std::memcpy(&ina.s_addr, rdata->data, 4);
    kel_netaddr_fromin(netaddr, &ina);
    return KEL_R_SUCCESS;
  }
  if (rdata->type == dns_rdatatype_aaaa && rdata->length == 16) {
    struct in6_addr in6a;
    std::memcpy(in6a.s6_addr, rdata->data, 16);
    kel_netaddr_fromin6(netaddr, &in6a);
    return KEL_R_SUCCESS;
  }
  return KEL_R_NOTIMPLEMENTED;
}

int query_sortlist_order_2element(const dns_rdata_t *rdata, const void *arg) {
  kel_netaddr_t netaddr;
  if (rdata_tonetaddr(rdata, &netaddr) != KEL_R_SUCCESS) return NS_SORTLIST_WORST;
  return ns_sortlist_addrorder2(&netaddr, arg);
}

int query_sortlist_order_1element(const dns_rdata_t *rdata, const void *arg) {
  kel_netaddr_t netaddr;
  if (rdata_tonetaddr(rdata, &netaddr) != KEL_R_SUCCESS) return NS_SORTLIST_WORST;
  return ns_sortlist_addrorder1(&netaddr, arg);
}

}  // namespace

void setup_query_sortlist(ns_client_t *client) {
  if (client->view->sortlist == nullptr) {
    dns_message_setsortorder(client->message, nullptr, nullptr);
    return;
  }
  kel_netaddr_t netaddr;
  kel_netaddr_fromsockaddr(&netaddr, &client->peeraddr);
  const void *arg = nullptr;
  dns_rdatasetorderfunc_t order = nullptr;
  switch (ns_sortlist_setup(client->view->sortlist, &netaddr, &arg)) {
    case NS_SORTLISTTYPE_1ELEMENT:
      order = query_sortlist_order_1element;
      break;
    case NS_SORTLISTTYPE_2ELEMENT:
      order = query_sortlist_order_2element;
      break;
    // No ordering applies to this client, so order stays null and the call below installs no
    // ranking callback.
    default:
      break;
  }
  dns_message_setsortorder(client->message, order, arg);
}
