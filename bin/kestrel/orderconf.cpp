// rrset-order into the view's order table (see kestrel/orderconf.h).
#include <kestrel/orderconf.h>

#include <strings.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/order.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/view.h>

#include <kestrel/config.h>

namespace {

// Turns the rrset-order statements of the configuration into an order table and installs it in a
// view. configure_view_order creates a new table, has configure_order add each statement to it,
// and hands it to the view once the whole list has gone in. A statement that fails discards the
// new table and leaves the view's previous one in use.
unsigned int mode_of(const char *word) {
  if (strcasecmp(word, "fixed") == 0) return DNS_RDATASETATTR_FIXEDORDER;
  if (strcasecmp(word, "random") == 0) return DNS_RDATASETATTR_RANDOMIZE;
  return DNS_ORDER_CYCLIC;
}

}  // namespace

kel_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent) {
  dns_rdataclass_t rdclass;
  // A class or type left out of the statement falls back to "any", the default passed here and
  // below.
  kel_result_t result =
      ns_config_getclass(cfg_tuple_get(ent, "class"), dns_rdataclass_any, &rdclass);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdatatype_t rdtype;
  result = ns_config_gettype(cfg_tuple_get(ent, "type"), dns_rdatatype_any, &rdtype);
  if (result != KEL_R_SUCCESS) return result;

  const cfg_obj_t *nameobj = cfg_tuple_get(ent, "name");
  const char *text = nameobj != nullptr && cfg_obj_isstring(nameobj) ? cfg_obj_asstring(nameobj)
                                                                     : "*";
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  result = dns_name_fromstring(name, text, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;

  const cfg_obj_t *ordering = cfg_tuple_get(ent, "order");
  // Name, class and type have fallbacks, but a statement without an order is refused.
  if (ordering == nullptr || !cfg_obj_isstring(ordering)) return KEL_R_FAILURE;
  unsigned int mode = mode_of(cfg_obj_asstring(ordering));

  // "*" matches the names below the root, not the root itself.
  if (std::strcmp(text, "*") == 0) {
    // So "*" makes two entries. If the second add fails, the first stays in the table, which the
    // caller then drops whole.
    result = dns_order_add(order, dns_rootname, rdtype, rdclass, mode);
    if (result != KEL_R_SUCCESS) return result;
  }
  return dns_order_add(order, name, rdtype, rdclass, mode);
}

kel_result_t configure_view_order(dns_view_t *view, const cfg_obj_t **maps, kel_mem_t *mctx) {
  const cfg_obj_t *list = nullptr;
  kel_result_t result = ns_config_get(maps, "rrset-order", &list);
  // The option must be found in one of the maps, if only as an empty list, which gives an empty
  // table.
  INSIST(result == KEL_R_SUCCESS);
  dns_order_t *order = nullptr;
  result = dns_order_create(mctx, &order);
  if (result != KEL_R_SUCCESS) return result;
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    result = configure_order(order, cfg_listelt_value(e));
    if (result != KEL_R_SUCCESS) {
      dns_order_detach(&order);
      return result;
    }
  }
  if (view->order != nullptr) dns_order_detach(&view->order);
  // The view takes over the reference from dns_order_create, so order is not detached here.
  view->order = order;
  return KEL_R_SUCCESS;
}
