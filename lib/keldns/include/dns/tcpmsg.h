// Reading one DNS message from a TCP stream: a two-byte length, then the
// message.
//
// readmessage completes exactly once, later, with an event (type
// DNS_EVENT_TCPMSG, sender the tcpmsg, the caller's action and arg) sent to
// the caller's task; tcpmsg->result then holds the outcome:
//   success            a whole message is in tcpmsg->buffer (a zero length
//                      frame gives an empty buffer: callers decide)
//   KEL_R_EOF          the stream ended before the first length byte
//   KEL_R_UNEXPECTEDEND  it ended inside the length or the message
//   KEL_R_CANCELED     cancelread
//   KEL_R_RANGE        the frame is longer than the maximum size
//   other              the socket's error
// The buffer stays readable after the event until the next read,
// freebuffer, keepbuffer or invalidate.  The event is embedded in the
// tcpmsg: freeing it with kel_event_free is harmless, and it must not be
// used after the tcpmsg is invalidated.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/mutex.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/types.h>

#include <dns/types.h>

inline constexpr kel_eventtype_t DNS_EVENT_TCPMSG = KEL_EVENTTYPE(4, 7);

struct dns_tcpmsg {
  std::uint32_t magic;
  std::uint16_t size;         // length of the frame being read
  kel_buffer_t buffer;        // the message read
  unsigned int maxsize;       // longest frame accepted (default 65535)
  kel_mem_t *mctx;
  kel_socket_t *sock;
  kel_task_t *task;
  kel_taskaction_t action;
  void *arg;
  kel_event_t event;          // the done event, re-sent for each read
  kel_result_t result;
  kel_sockaddr_t address;     // the peer
  // Internal.
  kel_socketevent_t sevent;   // the socket read in progress
  unsigned char lenbuf[2];
  // A cancel may come from another thread than the reader's (a dispatch
  // is cancelled by whoever lets go of it): the read's state changes
  // under this lock.
  kel_mutex_t lock;
  bool reading;
  bool inbody;
  bool canceled;              // asked while between the length and the body
};
using dns_tcpmsg_t = dns_tcpmsg;

// The socket is not attached: it must outlive the tcpmsg.
void dns_tcpmsg_init(kel_mem_t *mctx, kel_socket_t *sock, dns_tcpmsg_t *tcpmsg);
// 1..65535.
void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize);
// Starts reading one message (none may be in progress); the previous
// message's buffer is freed unless it was kept.  A failure to start is
// returned and no event follows.
kel_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, kel_task_t *task,
                                    kel_taskaction_t action, void *arg);
// Cancels the read in progress (if any); it completes later with
// KEL_R_CANCELED.  Never completes inline.  May be called from any thread.
void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg);
// Hands the message's memory to `buffer` (which the caller then frees
// with kel_mem_put(mctx, buffer->base, buffer->length)); the tcpmsg
// forgets it.
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, kel_buffer_t *buffer);
void dns_tcpmsg_freebuffer(dns_tcpmsg_t *tcpmsg);
// Frees the buffer and makes the tcpmsg unusable; no read may be pending.
void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg);
