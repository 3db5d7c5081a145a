// TCP message reader: the length, then the body, each as one socket read
// with the tcpmsg's own embedded socket event, so a read allocates only
// the message's buffer.
#include <dns/tcpmsg.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/mutex.h>
#include <kel/result.h>
#include <kel/task.h>

namespace {

// Reads one length-prefixed DNS message at a time from a TCP socket and reports its end by a task
// event. dns_tcpmsg_readmessage starts a two-byte read; on its completion recv_done has
// recv_step_locked either start the body read or end the message. The reading, inbody and canceled
// flags say where the read stands and change under the lock. After the done event the reader takes
// the buffer over or frees it, and may then start the next read.
constexpr std::uint32_t kTcpmsgMagic = KEL_MAGIC('T', 'C', 'P', 'm');

bool valid(const dns_tcpmsg_t *t) { return t != nullptr && t->magic == kTcpmsgMagic; }

// The memory goes back with the length held in the buffer, so base and length must stay the pair
// set up at allocation.
void release_buffer(dns_tcpmsg_t *t) {
  if (t->buffer.base != nullptr) kel_mem_put(t->mctx, t->buffer.base, t->buffer.length);
  kel_buffer_init(&t->buffer, nullptr, 0);
}

// Ends the read under the lock; the caller sends the done event to the
// reader's task once the lock is let go (never inline: the socket's
// completion is itself an event of that task).
kel_task_t *finish_locked(dns_tcpmsg_t *t, kel_result_t result) {
  // A failed read leaves no partial body behind; after success the buffer stays for the reader.
  if (result != KEL_R_SUCCESS) release_buffer(t);
  t->result = result;
  t->reading = false;
  t->inbody = false;
  t->canceled = false;
  (void)kel__socket_getpeername(t->sock, &t->address);
  kel_event_init(&t->event, sizeof(kel_event_t), 0, nullptr, DNS_EVENT_TCPMSG, t->action,
                 t->arg, t, nullptr, nullptr);
  kel_task_t *task = t->task;
  t->task = nullptr;
  return task;
}

void send_done(dns_tcpmsg_t *t, kel_task_t *task) {
  kel_event_t *ev = &t->event;
  kel__task_send(task, &ev);
}

void recv_done(kel_task_t *task, kel_event_t *ev);

kel_result_t start_read(dns_tcpmsg_t *t, unsigned char *base, unsigned int length) {
  // One embedded event serves both reads. The body read starts from the completion of the length
  // read, so the two never overlap.
  t->sevent = kel_socketevent_t{};
  kel_event_init(&t->sevent, sizeof(kel_socketevent_t), 0, nullptr, KEL_SOCKEVENT_RECVDONE,
                 recv_done, t, t, nullptr, nullptr);
  kel_region_t r = {base, length};
  return kel__socket_recv2(t->sock, &r, length, t->task, &t->sevent, 0);
}

// One step of the read; the reader's task when the read is over.
kel_task_t *recv_step_locked(dns_tcpmsg_t *t, const kel_socketevent_t *sev) {
  kel_result_t result = sev->result;
  if (!t->inbody) {
    // End of stream before the first length byte is an orderly close between messages; after one
    // byte it is a message cut short.
    if (result == KEL_R_EOF) return finish_locked(t, sev->n == 0 ? KEL_R_EOF : KEL_R_UNEXPECTEDEND);
    if (result != KEL_R_SUCCESS) return finish_locked(t, result);
    // A cancel that came while the length was being delivered found no
    // socket read to stop: the body is not started.
    if (t->canceled) return finish_locked(t, KEL_R_CANCELED);
    // Big-endian: bytes 0x01 0x2c give 256 + 44 = 300. Both are used without looking at n, which
    // relies on a successful read having filled the region.
    t->size = static_cast<std::uint16_t>((t->lenbuf[0] << 8) | t->lenbuf[1]);
    // Checked before allocating, so the peer's length cannot make this take more than maxsize
    // bytes.
    if (t->size > t->maxsize) return finish_locked(t, KEL_R_RANGE);
    // An empty frame is a complete (empty) message.
    if (t->size == 0) return finish_locked(t, KEL_R_SUCCESS);
    auto *base = static_cast<unsigned char *>(kel_mem_get(t->mctx, t->size));
    kel_buffer_init(&t->buffer, base, t->size);
    t->inbody = true;
    result = start_read(t, base, t->size);
    if (result != KEL_R_SUCCESS) return finish_locked(t, result);
    // Null tells recv_done that the read goes on and no done event is due.
    return nullptr;
  }
  if (result == KEL_R_SUCCESS) {
    kel_buffer_add(&t->buffer, sev->n);
    return finish_locked(t, KEL_R_SUCCESS);
  }
  // End of stream is unexpected here even with no body byte read, since the length promised some.
  return finish_locked(t, result == KEL_R_EOF ? KEL_R_UNEXPECTEDEND : result);
}

void recv_done(kel_task_t *, kel_event_t *ev) {
  auto *t = static_cast<dns_tcpmsg_t *>(ev->ev_arg);
  kel_mutex_lock(&t->lock);
  INSIST(valid(t) && t->reading);
  kel_task_t *task = recv_step_locked(t, static_cast<kel_socketevent_t *>(ev));
  kel_mutex_unlock(&t->lock);
  if (task != nullptr) send_done(t, task);
}

}  // namespace

void dns_tcpmsg_init(kel_mem_t *mctx, kel_socket_t *sock, dns_tcpmsg_t *tcpmsg) {
  REQUIRE(mctx != nullptr && sock != nullptr && tcpmsg != nullptr);
  tcpmsg->magic = kTcpmsgMagic;
  tcpmsg->size = 0;
  kel_buffer_init(&tcpmsg->buffer, nullptr, 0);
  tcpmsg->maxsize = 65535;
  // Stored without attaching, as is the socket, so both must stay valid while the tcpmsg is in
  // use.
  tcpmsg->mctx = mctx;
  tcpmsg->sock = sock;
  tcpmsg->task = nullptr;
  tcpmsg->action = nullptr;
  tcpmsg->arg = nullptr;
  kel_event_init(&tcpmsg->event, sizeof(kel_event_t), 0, nullptr, DNS_EVENT_TCPMSG, nullptr,
                 nullptr, tcpmsg, nullptr, nullptr);
  tcpmsg->result = KEL_R_UNEXPECTED;
  tcpmsg->address = kel_sockaddr_t{};
  tcpmsg->sevent = kel_socketevent_t{};
  tcpmsg->lenbuf[0] = tcpmsg->lenbuf[1] = 0;
  RUNTIME_CHECK(kel_mutex_init(&tcpmsg->lock) == KEL_R_SUCCESS);
  tcpmsg->reading = false;
  tcpmsg->inbody = false;
  tcpmsg->canceled = false;
}

void dns_tcpmsg_setmaxsize(dns_tcpmsg_t *tcpmsg, unsigned int maxsize) {
  REQUIRE(valid(tcpmsg));
  REQUIRE(maxsize >= 1 && maxsize <= 65535);
  tcpmsg->maxsize = maxsize;
}

kel_result_t dns_tcpmsg_readmessage(dns_tcpmsg_t *tcpmsg, kel_task_t *task,
                                    kel_taskaction_t action, void *arg) {
  REQUIRE(valid(tcpmsg) && task != nullptr && action != nullptr);
  kel_mutex_lock(&tcpmsg->lock);
  REQUIRE(!tcpmsg->reading);
  // Drops the previous message if the reader did not take it with dns_tcpmsg_keepbuffer.
  release_buffer(tcpmsg);
  tcpmsg->task = task;
  tcpmsg->action = action;
  tcpmsg->arg = arg;
  tcpmsg->result = KEL_R_UNEXPECTED;
  tcpmsg->reading = true;
  tcpmsg->inbody = false;
  tcpmsg->canceled = false;
  kel_result_t result = start_read(tcpmsg, tcpmsg->lenbuf, 2);
  // A failed start is reported by the return value alone. No done event is sent, and the state is
  // put back so that another read can be tried.
  if (result != KEL_R_SUCCESS) {
    tcpmsg->reading = false;
    tcpmsg->task = nullptr;
  }
  kel_mutex_unlock(&tcpmsg->lock);
  return result;
}

void dns_tcpmsg_cancelread(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(valid(tcpmsg));
  kel_mutex_lock(&tcpmsg->lock);
  if (tcpmsg->reading) {
    // The read does not end here: reading stays true until recv_done has run, so the reader must
    // wait for the done event before it frees the buffer or invalidates the tcpmsg.
    tcpmsg->canceled = true;
    kel__socket_cancel(tcpmsg->sock, tcpmsg->task, KEL_SOCKCANCEL_RECV);
  }
  kel_mutex_unlock(&tcpmsg->lock);
}

// Moves the memory to the caller, who must give it back to the same memory context with the
// buffer's length. An empty message gives a null base and zero length.
void dns_tcpmsg_keepbuffer(dns_tcpmsg_t *tcpmsg, kel_buffer_t *buffer) {
  REQUIRE(valid(tcpmsg) && buffer != nullptr && !tcpmsg->reading);
  kel_buffer_init(buffer, tcpmsg->buffer.base, tcpmsg->buffer.length);
  if (tcpmsg->buffer.base != nullptr) kel_buffer_add(buffer, tcpmsg->buffer.used);
  kel_buffer_init(&tcpmsg->buffer, nullptr, 0);
}

void dns_tcpmsg_freebuffer(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(valid(tcpmsg) && !tcpmsg->reading);
  release_buffer(tcpmsg);
}

void dns_tcpmsg_invalidate(dns_tcpmsg_t *tcpmsg) {
  REQUIRE(valid(tcpmsg) && !tcpmsg->reading);
  release_buffer(tcpmsg);
  (void)kel_mutex_destroy(&tcpmsg->lock);
  tcpmsg->magic = 0;
  tcpmsg->sock = nullptr;
}
