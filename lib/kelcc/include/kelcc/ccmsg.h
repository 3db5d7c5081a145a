// Reading one framed control message from a stream socket: a 32-bit
// big-endian length, then that many bytes.
//
// readmessage completes exactly once, later, with an event (type
// KELCC_EVENT_CCMSG, sender the reader, the caller's action and arg) sent
// to the caller's task; ccmsg->result then holds the outcome:
//   success              a whole message is in ccmsg->buffer
//   KEL_R_EOF            the stream ended before the first length byte
//   KEL_R_UNEXPECTEDEND  it ended inside the length or the message
//   KEL_R_CANCELED       cancelread
//   KEL_R_RANGE          the length is above the maximum size: refused as
//                        soon as the length arrives, before any of the body
//                        is read or memory is taken for it
//   other                the socket's error
// The maximum in force is the one set when the length arrives, so a
// caller may set it just after starting the read (both run on its task).
// The buffer stays readable until the next read or invalidate.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/socket.h>
#include <kel/types.h>

inline constexpr kel_eventtype_t KELCC_EVENT_CCMSG = KEL_EVENTTYPE(5, 1);

struct kelcc_ccmsg {
  std::uint32_t magic;
  std::uint32_t size;         // length of the frame being read
  kel_buffer_t buffer;        // the message read, without its length
  std::uint32_t maxsize;      // longest message accepted (default 4 GiB - 1)
  kel_mem_t *mctx;
  kel_socket_t *sock;
  kel_task_t *task;
  kel_taskaction_t action;
  void *arg;
  kel_event_t event;          // the done event, re-sent for each read
  kel_result_t result;
  kel_sockaddr_t address;     // the peer
  // Internal.
  kel_socketevent_t sevent;
  unsigned char lenbuf[4];
  bool reading;
  bool inbody;
};
using kelcc_ccmsg_t = kelcc_ccmsg;

// The socket is not attached: it must outlive the reader.
void kelcc_ccmsg_init(kel_mem_t *mctx, kel_socket_t *sock, kelcc_ccmsg_t *ccmsg);
void kelcc_ccmsg_setmaxsize(kelcc_ccmsg_t *ccmsg, std::uint32_t maxsize);
// Starts reading one message (none may be in progress); the previous
// message's buffer is freed.  A failure to start is returned and no event
// follows.
kel_result_t kelcc_ccmsg_readmessage(kelcc_ccmsg_t *ccmsg, kel_task_t *task,
                                     kel_taskaction_t action, void *arg);
// Cancels the read in progress (if any); it completes later with
// KEL_R_CANCELED.  Never completes inline.
void kelcc_ccmsg_cancelread(kelcc_ccmsg_t *ccmsg);
// Frees the buffer and makes the reader unusable; no read may be pending.
void kelcc_ccmsg_invalidate(kelcc_ccmsg_t *ccmsg);
