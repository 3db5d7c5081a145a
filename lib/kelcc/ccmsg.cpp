// The framed reader: the length as one socket read, then the body as
// another, each with the reader's own embedded socket event, so a message
// costs one allocation (its body) and one completion.
#include <kelcc/ccmsg.h>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>

namespace {

constexpr std::uint32_t kCcmsgMagic = KEL_MAGIC('C', 'C', 'm', 's');

// False for null, for a reader never initialised, and after invalidate, which zeroes the magic.
bool valid(const kelcc_ccmsg_t *c) { return c != nullptr && c->magic == kCcmsgMagic; }

// Hands back buffer.length bytes, so that field must stay the exact size allocated. The buffer is
// left empty, which makes a second call harmless.
void release_buffer(kelcc_ccmsg_t *c) {
  if (c->buffer.base != nullptr) kel_mem_put(c->mctx, c->buffer.base, c->buffer.length);
  kel_buffer_init(&c->buffer, nullptr, 0);
}

// Single exit for a started read: stores the outcome, then posts the done event. On failure a
// partly read body is dropped, so the buffer holds data only after success.
void complete(kelcc_ccmsg_t *c, kel_result_t result) {
  if (result != KEL_R_SUCCESS) release_buffer(c);
  c->result = result;
  // Cleared before the event goes out, because the caller's action may call readmessage, which
  // requires that no read is in progress.
  c->reading = false;
  c->inbody = false;
  (void)kel__socket_getpeername(c->sock, &c->address);
  kel_event_init(&c->event, sizeof(kel_event_t), 0, nullptr, KELCC_EVENT_CCMSG, c->action,
                 c->arg, c, nullptr, nullptr);
  kel_event_t *ev = &c->event;
  kel_task_t *task = c->task;
  // The local copy names the target, so nothing in the reader is touched after the send, when the
  // action may already be reusing it.
  c->task = nullptr;
  kel__task_send(task, &ev);
}

void read_done(kel_task_t *task, kel_event_t *ev);

// read_done does not compare the received count with length, so a success has to mean that the
// whole region was filled.
kel_result_t read_exactly(kelcc_ccmsg_t *c, unsigned char *base, unsigned int length) {
  // One embedded event serves both reads, because the body read starts only once the length's
  // event has been delivered.
  c->sevent = kel_socketevent_t{};
  kel_event_init(&c->sevent, sizeof(kel_socketevent_t), 0, nullptr, KEL_SOCKEVENT_RECVDONE,
                 read_done, c, c, nullptr, nullptr);
  kel_region_t r = {base, length};
  return kel__socket_recv2(c->sock, &r, length, c->task, &c->sevent, 0);
}

void length_done(kelcc_ccmsg_t *c, const kel_socketevent_t *sev) {
  if (sev->result != KEL_R_SUCCESS) {
    // An end after 2 of the 4 length bytes is a truncated frame; an end after 0 bytes passes
    // through as KEL_R_EOF.
    complete(c, sev->result == KEL_R_EOF && sev->n != 0 ? KEL_R_UNEXPECTEDEND : sev->result);
    return;
  }
  // Bytes 00 00 01 02 give 258. Widening before the shift keeps a top byte of 0x80 or more out of
  // signed arithmetic.
  c->size = (std::uint32_t{c->lenbuf[0]} << 24) | (std::uint32_t{c->lenbuf[1]} << 16) |
            (std::uint32_t{c->lenbuf[2]} << 8) | std::uint32_t{c->lenbuf[3]};
  // A size equal to maxsize is accepted.
  if (c->size > c->maxsize) {
    complete(c, KEL_R_RANGE);
    return;
  }
  // An empty frame is a success with an empty buffer; no body read is started.
  if (c->size == 0) {
    complete(c, KEL_R_SUCCESS);
    return;
  }
  auto *base = static_cast<unsigned char *>(kel_mem_get(c->mctx, c->size));
  kel_buffer_init(&c->buffer, base, c->size);
  // Set before the read starts, since read_done uses it to tell a body from a length.
  c->inbody = true;
  kel_result_t result = read_exactly(c, base, c->size);
  // readmessage has already returned success by now, so this failure can reach the caller only
  // through the event.
  if (result != KEL_R_SUCCESS) complete(c, result);
}

void read_done(kel_task_t *, kel_event_t *ev) {
  auto *c = static_cast<kelcc_ccmsg_t *>(ev->ev_arg);
  INSIST(valid(c) && c->reading);
  const auto *sev = static_cast<kel_socketevent_t *>(ev);
  if (!c->inbody) {
    length_done(c, sev);
    return;
  }
  if (sev->result == KEL_R_SUCCESS) {
    kel_buffer_add(&c->buffer, sev->n);
    complete(c, KEL_R_SUCCESS);
  } else {
    // Inside the body even an end with no bytes is a truncation, because the length promised at
    // least one.
    complete(c, sev->result == KEL_R_EOF ? KEL_R_UNEXPECTEDEND : sev->result);
  }
}

}  // namespace

void kelcc_ccmsg_init(kel_mem_t *mctx, kel_socket_t *sock, kelcc_ccmsg_t *ccmsg) {
  REQUIRE(mctx != nullptr && sock != nullptr && ccmsg != nullptr);
  ccmsg->magic = kCcmsgMagic;
  ccmsg->size = 0;
  kel_buffer_init(&ccmsg->buffer, nullptr, 0);
  ccmsg->maxsize = UINT32_MAX;
  ccmsg->mctx = mctx;
  ccmsg->sock = sock;
  ccmsg->task = nullptr;
  ccmsg->action = nullptr;
  ccmsg->arg = nullptr;
  kel_event_init(&ccmsg->event, sizeof(kel_event_t), 0, nullptr, KELCC_EVENT_CCMSG, nullptr,
                 nullptr, ccmsg, nullptr, nullptr);
  ccmsg->result = KEL_R_UNEXPECTED;
  ccmsg->address = kel_sockaddr_t{};
  ccmsg->sevent = kel_socketevent_t{};
  for (auto &b : ccmsg->lenbuf) b = 0;
  ccmsg->reading = false;
  ccmsg->inbody = false;
}

void kelcc_ccmsg_setmaxsize(kelcc_ccmsg_t *ccmsg, std::uint32_t maxsize) {
  REQUIRE(valid(ccmsg));
  ccmsg->maxsize = maxsize;
}

kel_result_t kelcc_ccmsg_readmessage(kelcc_ccmsg_t *ccmsg, kel_task_t *task,
                                     kel_taskaction_t action, void *arg) {
  REQUIRE(valid(ccmsg) && task != nullptr && action != nullptr);
  REQUIRE(!ccmsg->reading);
  release_buffer(ccmsg);
  ccmsg->task = task;
  ccmsg->action = action;
  ccmsg->arg = arg;
  ccmsg->result = KEL_R_UNEXPECTED;
  // Set before the socket read is started, because read_done insists on it.
  ccmsg->reading = true;
  ccmsg->inbody = false;
  kel_result_t result = read_exactly(ccmsg, ccmsg->lenbuf, 4);
  if (result != KEL_R_SUCCESS) {
    ccmsg->reading = false;
    ccmsg->task = nullptr;
  }
  return result;
}

void kelcc_ccmsg_cancelread(kelcc_ccmsg_t *ccmsg) {
  REQUIRE(valid(ccmsg));
  // Only asks the socket to stop: reading stays true until the completion passes through
  // read_done, so invalidate has to wait for the done event.
  if (ccmsg->reading) kel__socket_cancel(ccmsg->sock, ccmsg->task, KEL_SOCKCANCEL_RECV);
}

void kelcc_ccmsg_invalidate(kelcc_ccmsg_t *ccmsg) {
  REQUIRE(valid(ccmsg) && !ccmsg->reading);
  release_buffer(ccmsg);
  ccmsg->magic = 0;
  ccmsg->sock = nullptr;
}
