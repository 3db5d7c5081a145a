// Listen-on lists.
#include <kestrel/listenlist.h>

#include <kel/assertions.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <dns/acl.h>
#include <kelcfg/aclconf.h>
#include <kestrel/config.h>

// Builds the lists of port and ACL pairs to listen on, either from configuration or as a
// one-element default. An element owns its ACL reference and a list owns its elements, linked both
// ways in the order appended. Lists are counted: creation gives the caller the first reference,
// attach adds one, and the detach that drops the last one destroys elements and list. The
// functions that return an object want a target that is null on entry, and the builders set it
// only on success.
kel_result_t ns_listenelt_create(kel_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                 ns_listenelt_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *elt = static_cast<ns_listenelt_t *>(kel_mem_get(mctx, sizeof(ns_listenelt_t)));
  elt->mctx = mctx;
  elt->port = port;
  elt->acl = acl;
  elt->prev = nullptr;
  elt->next = nullptr;
  *target = elt;
  return KEL_R_SUCCESS;
}

// For an element on no list, or a list being torn down: the neighbours' links are not mended.
void ns_listenelt_destroy(ns_listenelt_t *elt) {
  REQUIRE(elt != nullptr);
  // Null when ns_listenelt_fromconfig fails before the ACL has been built.
  if (elt->acl != nullptr) dns_acl_detach(&elt->acl);
  kel_mem_put(elt->mctx, elt, sizeof(*elt));
}

// Takes over the element, which must not be linked yet; its null links are checked for that.
void ns_listenlist_append(ns_listenlist_t *list, ns_listenelt_t *elt) {
  REQUIRE(list != nullptr && elt != nullptr && elt->prev == nullptr && elt->next == nullptr);
  elt->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = elt;
  } else {
    list->head = elt;
  }
  list->tail = elt;
}

kel_result_t ns_listenlist_create(kel_mem_t *mctx, ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  auto *list = static_cast<ns_listenlist_t *>(kel_mem_get(mctx, sizeof(ns_listenlist_t)));
  list->mctx = mctx;
  list->refcount = 1;
  list->head = nullptr;
  list->tail = nullptr;
  *target = list;
  return KEL_R_SUCCESS;
}

void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target) {
  REQUIRE(source != nullptr && source->refcount > 0);
  REQUIRE(target != nullptr && *target == nullptr);
  source->refcount++;
  *target = source;
}

void ns_listenlist_detach(ns_listenlist_t **listp) {
  REQUIRE(listp != nullptr && *listp != nullptr);
  ns_listenlist_t *list = *listp;
  *listp = nullptr;
  INSIST(list->refcount > 0);
  if (--list->refcount != 0) return;
  ns_listenelt_t *elt = list->head;
  while (elt != nullptr) {
    // Read before the element is freed.
    ns_listenelt_t *next = elt->next;
    ns_listenelt_destroy(elt);
    elt = next;
  }
  kel_mem_put(list->mctx, list, sizeof(*list));
}

// Disabled still yields a list with one element, whose ACL matches nothing, rather than an empty
// list or a null one.
kel_result_t ns_listenlist_default(kel_mem_t *mctx, in_port_t port, bool enabled,
                                   ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  dns_acl_t *acl = nullptr;
  kel_result_t r = enabled ? dns_acl_any(mctx, &acl) : dns_acl_none(mctx, &acl);
  if (r != KEL_R_SUCCESS) return r;
  ns_listenelt_t *elt = nullptr;
  r = ns_listenelt_create(mctx, port, acl, &elt);
  if (r != KEL_R_SUCCESS) {
    // No element owns the ACL yet, so it is detached here; further down, destroying the element
    // does that.
    dns_acl_detach(&acl);
    return r;
  }
  ns_listenlist_t *list = nullptr;
  r = ns_listenlist_create(mctx, &list);
  if (r != KEL_R_SUCCESS) {
    ns_listenelt_destroy(elt);
    return r;
  }
  ns_listenlist_append(list, elt);
  *target = list;
  return KEL_R_SUCCESS;
}

// The port comes from the listener itself, else from ns_g_port when that is not zero, else from
// the configuration.
kel_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, kel_mem_t *mctx,
                                     ns_listenelt_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  in_port_t port = 0;
  const cfg_obj_t *portobj = cfg_tuple_get(listener, "port");
  if (!cfg_obj_isuint32(portobj)) {
    if (ns_g_port != 0) {
      port = ns_g_port;
    } else {
      kel_result_t r = ns_config_getport(config, &port);
      if (r != KEL_R_SUCCESS) return r;
    }
  } else {
    if (cfg_obj_asuint32(portobj) >= UINT16_MAX) {
      cfg_obj_log(portobj, ns_g_lctx, KEL_LOG_ERROR, "port value '%u' is out of range",
                  cfg_obj_asuint32(portobj));
      return KEL_R_RANGE;
    }
    port = static_cast<in_port_t>(cfg_obj_asuint32(portobj));
  }
  ns_listenelt_t *elt = nullptr;
  // Created with a null ACL, so that cfg_acl_fromconfig can fill the field in place and one
  // destroy cleans up after a failure.
  kel_result_t r = ns_listenelt_create(mctx, port, nullptr, &elt);
  if (r != KEL_R_SUCCESS) return r;
  r = cfg_acl_fromconfig(cfg_tuple_get(listener, "acl"), config, ns_g_lctx, actx, mctx, 0,
                         &elt->acl);
  if (r != KEL_R_SUCCESS) {
    ns_listenelt_destroy(elt);
    return r;
  }
  *target = elt;
  return KEL_R_SUCCESS;
}

// All or nothing: the first bad listener fails the call. An empty statement gives an empty list
// and success.
kel_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config,
                                      cfg_aclconfctx_t *actx, kel_mem_t *mctx,
                                      ns_listenlist_t **target) {
  REQUIRE(target != nullptr && *target == nullptr);
  ns_listenlist_t *list = nullptr;
  kel_result_t r = ns_listenlist_create(mctx, &list);
  if (r != KEL_R_SUCCESS) return r;
  for (const cfg_listelt_t *e = cfg_list_first(listenlist); e != nullptr;
       e = cfg_list_next(e)) {
    ns_listenelt_t *elt = nullptr;
    r = ns_listenelt_fromconfig(cfg_listelt_value(e), config, actx, mctx, &elt);
    if (r != KEL_R_SUCCESS) {
      // Drops the only reference, which also destroys the elements appended so far.
      ns_listenlist_detach(&list);
      return r;
    }
    ns_listenlist_append(list, elt);
  }
  *target = list;
  return KEL_R_SUCCESS;
}
