// Dispatch manager and dispatches (being written).
#include <dns/dispatch.h>

#include <kel/assertions.h>
#include <kel/result.h>

kel_result_t dns_dispatchmgr_create(kel_mem_t *, kel_entropy_t *, dns_dispatchmgr_t **mgrp) {
  REQUIRE(mgrp != nullptr && *mgrp == nullptr);
  return KEL_R_NOTIMPLEMENTED;
}
void dns_dispatchmgr_destroy(dns_dispatchmgr_t **) {}
void dns_dispatchmgr_setblackhole(dns_dispatchmgr_t *, dns_acl_t *) {}
dns_acl_t *dns_dispatchmgr_getblackhole(dns_dispatchmgr_t *) { return nullptr; }
kel_result_t dns_dispatchmgr_setavailports(dns_dispatchmgr_t *, kel_portset_t *, kel_portset_t *) {
  return KEL_R_NOTIMPLEMENTED;
}
void dns_dispatchmgr_setstats(dns_dispatchmgr_t *, kel_stats_t *) {}
kel_result_t dns_dispatch_getudp(dns_dispatchmgr_t *, kel_socketmgr_t *, kel_taskmgr_t *,
                                 const kel_sockaddr_t *, unsigned int, unsigned int,
                                 unsigned int, unsigned int, unsigned int, unsigned int,
                                 unsigned int, dns_dispatch_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_dispatch_getudp_dup(dns_dispatchmgr_t *, kel_socketmgr_t *, kel_taskmgr_t *,
                                     const kel_sockaddr_t *, unsigned int, unsigned int,
                                     unsigned int, unsigned int, unsigned int, unsigned int,
                                     unsigned int, dns_dispatch_t **, dns_dispatch_t *) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_dispatch_createtcp(dns_dispatchmgr_t *, kel_socket_t *, kel_taskmgr_t *,
                                    unsigned int, unsigned int, unsigned int, unsigned int,
                                    unsigned int, unsigned int, dns_dispatch_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
void dns_dispatch_attach(dns_dispatch_t *, dns_dispatch_t **) {}
void dns_dispatch_detach(dns_dispatch_t **) {}
void dns_dispatch_cancel(dns_dispatch_t *) {}
kel_socket_t *dns_dispatch_getsocket(dns_dispatch_t *) { return nullptr; }
kel_result_t dns_dispatch_getlocaladdress(dns_dispatch_t *, kel_sockaddr_t *) {
  return KEL_R_NOTIMPLEMENTED;
}
unsigned int dns_dispatch_getattributes(dns_dispatch_t *) { return 0; }
void dns_dispatch_changeattributes(dns_dispatch_t *, unsigned int, unsigned int) {}
void dns_dispatch_importrecv(dns_dispatch_t *, kel_event_t *) {}
kel_result_t dns_dispatch_addresponse(dns_dispatch_t *, const kel_sockaddr_t *, kel_task_t *,
                                      kel_taskaction_t, void *, dns_messageid_t *,
                                      dns_dispentry_t **, kel_socketmgr_t *) {
  return KEL_R_NOTIMPLEMENTED;
}
void dns_dispatch_removeresponse(dns_dispentry_t **, dns_dispatchevent_t **) {}
kel_result_t dns_dispatch_getnext(dns_dispentry_t *, dns_dispatchevent_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_socket_t *dns_dispatch_getentrysocket(dns_dispentry_t *) { return nullptr; }
