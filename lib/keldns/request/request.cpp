// Requests (being written).
#include <dns/request.h>

#include <kel/result.h>

kel_result_t dns_requestmgr_create(kel_mem_t *, kel_timermgr_t *, kel_socketmgr_t *,
                                   kel_taskmgr_t *, dns_dispatchmgr_t *, dns_dispatch_t *,
                                   dns_dispatch_t *, dns_requestmgr_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
void dns_requestmgr_shutdown(dns_requestmgr_t *) {}
void dns_requestmgr_attach(dns_requestmgr_t *, dns_requestmgr_t **) {}
void dns_requestmgr_detach(dns_requestmgr_t **) {}
kel_result_t dns_request_create(dns_requestmgr_t *, dns_message_t *, const kel_sockaddr_t *,
                                unsigned int, dns_tsigkey_t *, unsigned int, kel_task_t *,
                                kel_taskaction_t, void *, dns_request_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_request_createvia3(dns_requestmgr_t *, dns_message_t *, const kel_sockaddr_t *,
                                    const kel_sockaddr_t *, unsigned int, dns_tsigkey_t *,
                                    unsigned int, unsigned int, unsigned int, kel_task_t *,
                                    kel_taskaction_t, void *, dns_request_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_request_createraw(dns_requestmgr_t *, kel_buffer_t *, const kel_sockaddr_t *,
                                   const kel_sockaddr_t *, unsigned int, unsigned int,
                                   unsigned int, unsigned int, kel_task_t *, kel_taskaction_t,
                                   void *, dns_request_t **) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_result_t dns_request_getresponse(dns_request_t *, dns_message_t *, unsigned int) {
  return KEL_R_NOTIMPLEMENTED;
}
kel_buffer_t *dns_request_getanswer(dns_request_t *) { return nullptr; }
bool dns_request_usedtcp(dns_request_t *) { return false; }
void dns_request_cancel(dns_request_t *) {}
void dns_request_destroy(dns_request_t **) {}
