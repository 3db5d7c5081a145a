// Client objects and client manager (bodies follow).
#include <kestrel/client.h>

#include <dns/result.h>

kel_result_t ns_clientmgr_create(kel_mem_t *, kel_taskmgr_t *, kel_timermgr_t *,
                                 ns_clientmgr_t **managerp) {
  *managerp = nullptr;
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t ns_clientmgr_createclients(ns_clientmgr_t *, unsigned int, ns_interface_t *,
                                        bool) {
  return KEL_R_NOTIMPLEMENTED;
}
void ns_clientmgr_destroy(ns_clientmgr_t **managerp) { *managerp = nullptr; }
void ns_client_dumprecursing(FILE *, ns_clientmgr_t *) {}
void ns_client_next(ns_client_t *, kel_result_t) {}
void ns_client_attach(ns_client_t *source, ns_client_t **targetp) { *targetp = source; }
void ns_client_detach(ns_client_t **clientp) { *clientp = nullptr; }
kel_result_t ns_client_replace(ns_client_t *) { return KEL_R_NOTIMPLEMENTED; }
bool ns_client_shuttingdown(ns_client_t *client) { return client->newstate == 0; }
void ns_client_settimeout(ns_client_t *, unsigned int) {}
void ns_client_recursing(ns_client_t *) {}
void ns_client_killoldestquery(ns_client_t *) {}
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
  client->query.qname = name;
}
kel_result_t ns_client_sourceip(dns_clientinfo_t *ci, kel_sockaddr_t **addrp) {
  *addrp = &static_cast<ns_client_t *>(ci->data)->peeraddr;
  return KEL_R_SUCCESS;
}
kel_sockaddr_t *ns_client_getsockaddr(ns_client_t *client) { return &client->peeraddr; }
void ns_client_send(ns_client_t *) {}
void ns_client_sendraw(ns_client_t *, dns_message_t *) {}
void ns_client_error(ns_client_t *, kel_result_t) {}
int ns_client_dropport(std::uint16_t port) {
  switch (port) {
    case 7: case 13: case 19: case 37: return 1;
    case 464: return 2;
    default: return 0;
  }
}
kel_result_t ns_client_checkaclsilent(ns_client_t *, const kel_netaddr_t *, dns_acl_t *acl,
                                      bool default_allow) {
  if (acl == nullptr && default_allow) return KEL_R_SUCCESS;
  return DNS_R_REFUSED;
}
kel_result_t ns_client_checkacl(ns_client_t *client, const kel_sockaddr_t *, const char *,
                                dns_acl_t *acl, bool default_allow, int) {
  return ns_client_checkaclsilent(client, nullptr, acl, default_allow);
}
void ns_client_aclmsg(const char *, const dns_name_t *, dns_rdatatype_t, dns_rdataclass_t,
                      char *buf, unsigned int len) {
  if (len > 0) buf[0] = '\0';
}
void ns_client_log(ns_client_t *, kel_logcategory_t *, kel_logmodule_t *, int, const char *,
                   ...) {}
void ns_client_logv(ns_client_t *, kel_logcategory_t *, kel_logmodule_t *, int, const char *,
                    va_list) {}
void ns_client_name(ns_client_t *, char *buf, std::size_t size) {
  if (size > 0) buf[0] = '\0';
}
void ns_client_dumpmessage(ns_client_t *, const char *) {}
bool ns_client_isself(dns_view_t *, dns_tsigkey_t *, const kel_sockaddr_t *,
                      const kel_sockaddr_t *, dns_rdataclass_t, void *) {
  return true;
}
