// TCP message reader (being written).
#include <dns/tcpmsg.h>

#include <kel/result.h>

void dns_tcpmsg_init(kel_mem_t *, kel_socket_t *, dns_tcpmsg_t *) {}
void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *, unsigned int) {}
kel_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *, kel_task_t *, kel_taskaction_t, void *) {
  return KEL_R_NOTIMPLEMENTED;
}
void dns_tcpmsg_cancelread(dns_tcpmsg_t *) {}
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *, kel_buffer_t *) {}
void dns_tcpmsg_freebuffer(dns_tcpmsg_t *) {}
void dns_tcpmsg_invalidate(dns_tcpmsg_t *) {}
