// Outgoing zone transfers: the request (which answer, from which
// stream) and the transfer context that packs the stream's records into
// messages and sends them one at a time on the client's connection.
#include <kestrel/xfrout.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/quota.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/socket.h>
#include <kel/timer.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/dlz.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/timer.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/client.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>
#include <kestrel/xfrstream.h>
#include <kestrel/xfrwriter.h>
#include <kestrel/zonestats.h>

namespace {

// A message's budget: what a 2-byte TCP length can announce.
constexpr unsigned int kMessageSize = 65535;

// Null until the module table exists, so logging code can ask at any time.
kel_logmodule_t *xfer_module() {
  return ns_g_modules != nullptr ? NS_LOGMODULE_XFER_OUT : nullptr;
}

// False without a log context, which also keeps log_rr from being called with none.
bool wouldlog(int level) { return ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, level); }

// The state of one transfer from xfrout_ctx_create to xfrout_ctx_destroy. While it lives, the
// client's shutdown_arg points to it, and so does the event of a send in progress. Over TCP it
// goes round from sendstream to xfrout_senddone and back, one message per turn; a UDP reply takes
// a single turn.
struct xfrout_ctx_t {
  kel_mem_t *mctx = nullptr;
  ns_client_t *client = nullptr;
  unsigned int id = 0;
  const dns_name_t *qname = nullptr;  // in the client's request message
  dns_rdatatype_t qtype = 0;
  dns_rdataclass_t qclass = 0;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  kel_quota_t *quota = nullptr;
  rrstream_t *stream = nullptr;
  // Set by fill_message with the last record; xfrout_senddone reads it once that message is out.
  bool end_of_stream = false;
  // The accounting of the message being built: header, question, TSIG
  // and each record at its uncompressed size, so whatever passes fits
  // however it compresses.  The UDP reply's owner names and rdata live
  // in it too (the question's, over TCP).
  kel_buffer_t buf{};
  unsigned char *bufmem = nullptr;
  // Two length bytes and the message behind them, sent in one piece.
  kel_buffer_t txlenbuf{};
  kel_buffer_t txbuf{};
  unsigned char *txmem = nullptr;
  // Messages handed to the socket so far. Zero marks the first one, which alone carries the
  // question.
  unsigned int nmsg = 0;
  dns_tsigkey_t *tsigkey = nullptr;  // the request message's
  // The TSIG of the request at first, then that of the message sent last, as each signature in the
  // chain covers the one before it. Owned here, and freed when the next message has been given it.
  kel_buffer_t *lasttsig = nullptr;
  bool many_answers = false;
  // Sends in progress, 0 or 1. The context and its transmit memory must stay in place until it is
  // back to 0.
  int sends = 0;
  // Set once by xfrout_fail and not cleared: from then on the only way forward is destruction.
  bool shuttingdown = false;
  // The name used in log lines, a string literal that ns_xfr_start sets after creation; not owned.
  const char *mnemonic = nullptr;
  // Reused for every TCP message of the transfer; its records go in
  // through the writer, compressed against the message alone.
  dns_message_t *tcpmsg = nullptr;
  // Set up anew for each TCP message, since compression offsets mean nothing outside the message
  // they point into.
  dns_compress_t cctx{};
  xfrwriter_t writer;
};

void xfrout_ctx_destroy(xfrout_ctx_t **xfrp);
void sendstream(xfrout_ctx_t *xfr);
void xfrout_senddone(kel_task_t *task, kel_event_t *event);
void xfrout_fail(xfrout_ctx_t *xfr, kel_result_t result, const char *msg);
void xfrout_maybe_destroy(xfrout_ctx_t *xfr);
void xfrout_client_shutdown(void *arg, kel_result_t result);

void xfrout_logv(ns_client_t *client, const dns_name_t *zonename, dns_rdataclass_t rdclass,
                 int level, const char *fmt, va_list ap) {
  // Checked before the names are formatted, so a disabled level costs next to nothing.
  if (!wouldlog(level)) return;
  char msgbuf[2048];
  char namebuf[DNS_NAME_FORMATSIZE];
  char classbuf[32];
  dns_name_format(zonename, namebuf, sizeof(namebuf));
  dns_rdataclass_format(rdclass, classbuf, sizeof(classbuf));
  // A text longer than the buffer is cut, not overrun.
  std::vsnprintf(msgbuf, sizeof(msgbuf), fmt, ap);
  ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), level,
                "transfer of '%s/%s': %s", namebuf, classbuf, msgbuf);
}

__attribute__((format(printf, 5, 6))) void xfrout_log1(ns_client_t *client,
                                                        const dns_name_t *zonename,
                                                        dns_rdataclass_t rdclass, int level,
                                                        const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  xfrout_logv(client, zonename, rdclass, level, fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 3, 4))) void xfrout_log(xfrout_ctx_t *xfr, int level,
                                                       const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  xfrout_logv(xfr->client, xfr->qname, xfr->qclass, level, fmt, ap);
  va_end(ap);
}

// Callers ask wouldlog(KEL_LOG_DEBUG(8)) first, once per message.
void log_rr(const dns_name_t *name, dns_rdata_t *rdata, std::uint32_t ttl) {
  // The text form is made from an rdataset, so the record is wrapped in a list and a set of its
  // own, both on the stack.
  dns_rdatalist_t rdl;
  dns_rdatalist_init(&rdl);
  rdl.type = rdata->type;
  rdl.rdclass = rdata->rdclass;
  rdl.ttl = ttl;
  if (rdata->type == dns_rdatatype_sig || rdata->type == dns_rdatatype_rrsig)
    rdl.covers = dns_rdata_covers(rdata);
  // The list links the rdata it is given, so it gets a clone and the stream's own rdata stays
  // unlinked.
  dns_rdata_t copy = DNS_RDATA_INIT;
  dns_rdata_clone(rdata, &copy);
  dns_rdatalist_append(&rdl, &copy);
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  (void)dns_rdatalist_tordataset(&rdl, &rds);
  char mem[2000];
  kel_buffer_t buf;
  kel_buffer_init(&buf, mem, sizeof(mem));
  kel_result_t r = dns_rdataset_totext(&rds, name, false, false, &buf);
  // The set refers to the list on this stack frame, so it is released on both outcomes before
  // either is logged.
  dns_rdataset_disassociate(&rds);
  if (r == KEL_R_SUCCESS) {
    unsigned int len = kel_buffer_usedlength(&buf);
    // The text may end in a newline, which the log line does not want.
    if (len > 0 && mem[len - 1] == '\n') len--;
    kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_DEBUG(8), "%.*s",
                  static_cast<int>(len), mem);
  } else {
    kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_DEBUG(8), "%s",
                  "<RR too large to print>");
  }
}

void inc_stats(dns_zone_t *zone, kel_statscounter_t counter) {
  ns_zonestats_increment(zone, counter);
}

// Builds the context with its own references to the client, zone, database and version, so the
// caller still drops its own. The name and the key are kept as bare pointers into the request
// message, which must outlive the context. Ownership of lasttsig passes with the call, even if it
// fails; quota and stream pass only on success.
kel_result_t xfrout_ctx_create(kel_mem_t *mctx, ns_client_t *client, unsigned int id,
                               const dns_name_t *qname, dns_rdatatype_t qtype,
                               dns_rdataclass_t qclass, dns_zone_t *zone, dns_db_t *db,
                               dns_dbversion_t *ver, kel_quota_t *quota, rrstream_t *stream,
                               dns_tsigkey_t *tsigkey, kel_buffer_t *lasttsig,
                               unsigned int maxtime, unsigned int idletime, bool many_answers,
                               xfrout_ctx_t **xfrp) {
  REQUIRE(xfrp != nullptr && *xfrp == nullptr);
  auto *xfr = new xfrout_ctx_t;
  kel_mem_attach(mctx, &xfr->mctx);
  ns_client_attach(client, &xfr->client);
  xfr->id = id;
  xfr->qname = qname;
  xfr->qtype = qtype;
  xfr->qclass = qclass;
  if (zone != nullptr) dns_zone_attach(zone, &xfr->zone);
  dns_db_attach(db, &xfr->db);
  dns_db_attachversion(db, ver, &xfr->ver);
  xfr->tsigkey = tsigkey;
  xfr->lasttsig = lasttsig;
  xfr->many_answers = many_answers;

  xfr->bufmem = static_cast<unsigned char *>(kel_mem_get(mctx, kMessageSize));
  kel_buffer_init(&xfr->buf, xfr->bufmem, kMessageSize);
  // Two bytes more than a full message, for the length prefix. txlenbuf covers those two and txbuf
  // starts right behind them, so the finished message can go out as one region.
  xfr->txmem = static_cast<unsigned char *>(kel_mem_get(mctx, kMessageSize + 2));
  kel_buffer_init(&xfr->txlenbuf, xfr->txmem, 2);
  kel_buffer_init(&xfr->txbuf, xfr->txmem + 2, kMessageSize);

  // The one step here that reports failure. All that was stored so far, lasttsig included, is
  // released by xfrout_ctx_destroy.
  kel_result_t r = dns_timer_setidle(client->timer, maxtime, idletime, false);
  if (r != KEL_R_SUCCESS) {
    xfrout_ctx_destroy(&xfr);
    return r;
  }
  client->timerarmed = true;
  // From here on the end of the client reaches the transfer through xfrout_client_shutdown.
  client->shutdown = xfrout_client_shutdown;
  client->shutdown_arg = xfr;
  // Only now: a failed creation leaves them with the caller.
  xfr->quota = quota;
  xfr->stream = stream;
  *xfrp = xfr;
  return KEL_R_SUCCESS;
}

void xfrout_ctx_destroy(xfrout_ctx_t **xfrp) {
  xfrout_ctx_t *xfr = *xfrp;
  *xfrp = nullptr;
  // A pending send still reads txmem and will deliver its event with this context as the argument.
  INSIST(xfr->sends == 0);
  // Unhooked first, so the client cannot call back into a context that is being taken apart.
  xfr->client->shutdown = nullptr;
  xfr->client->shutdown_arg = nullptr;
  // The stream reads from the database version, so it goes before the version is closed, and the
  // version is closed before the database is detached.
  if (xfr->stream != nullptr) rrstream_destroy(&xfr->stream);
  if (xfr->tcpmsg != nullptr) dns_message_destroy(&xfr->tcpmsg);
  if (xfr->bufmem != nullptr) kel_mem_put(xfr->mctx, xfr->bufmem, kMessageSize);
  if (xfr->txmem != nullptr) kel_mem_put(xfr->mctx, xfr->txmem, kMessageSize + 2);
  if (xfr->lasttsig != nullptr) kel_buffer_free(&xfr->lasttsig);
  if (xfr->quota != nullptr) kel_quota_detach(&xfr->quota);
  if (xfr->ver != nullptr) dns_db_closeversion(xfr->db, &xfr->ver, false);
  if (xfr->zone != nullptr) dns_zone_detach(&xfr->zone);
  if (xfr->db != nullptr) dns_db_detach(&xfr->db);
  // The client's last reference may end its request, which may free the
  // memory context the context lives in: keep a reference of our own
  // until the context's memory is back.
  ns_client_t *client = xfr->client;
  xfr->client = nullptr;
  // Saved because the member is gone after the delete, while the reference still has to be
  // dropped.
  kel_mem_t *mctx = xfr->mctx;
  delete xfr;
  kel_mem_detach(&mctx);
  ns_client_detach(&client);
}

// Puts one record (copied into the record buffer) into the answer
// section of msg.
kel_result_t add_record(xfrout_ctx_t *xfr, dns_message_t *msg, const dns_name_t *name,
                        std::uint32_t ttl, const dns_rdata_t *rdata) {
  dns_name_t *msgname = nullptr;
  dns_rdata_t *msgrdata = nullptr;
  dns_rdatalist_t *msgrdl = nullptr;
  dns_rdataset_t *msgrds = nullptr;
  // Four temporaries are borrowed from the message. Each step runs only if the ones before it
  // worked, so after a failure the pointers still null show what was not obtained, and the rest go
  // back in reverse order.
  kel_result_t r = dns_message_gettempname(msg, &msgname);
  if (r == KEL_R_SUCCESS) r = dns_message_gettemprdata(msg, &msgrdata);
  if (r == KEL_R_SUCCESS) r = dns_message_gettemprdatalist(msg, &msgrdl);
  if (r == KEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &msgrds);
  if (r != KEL_R_SUCCESS) {
    if (msgrds != nullptr) dns_message_puttemprdataset(msg, &msgrds);
    if (msgrdl != nullptr) dns_message_puttemprdatalist(msg, &msgrdl);
    if (msgrdata != nullptr) dns_message_puttemprdata(msg, &msgrdata);
    if (msgname != nullptr) dns_message_puttempname(msg, &msgname);
    return r;
  }
  kel_region_t region;
  // Taken before the copy, so the region's base is the place where the name is about to land. Its
  // length is that of all the free space until the next line cuts it to the name.
  kel_buffer_availableregion(&xfr->buf, &region);
  region.length = name->length;
  kel_buffer_putmem(&xfr->buf, name->ndata, name->length);
  dns_name_init(msgname, nullptr);
  dns_name_fromregion(msgname, &region);

  // The fixed part of a record on the wire: type 2, class 2, TTL 4 and rdata length 2. Nothing is
  // written there; skipping it keeps the buffer in step with the size that fill_message checked,
  // which is also why the copies here need no check of their own.
  kel_buffer_add(&xfr->buf, 10);
  kel_buffer_availableregion(&xfr->buf, &region);
  region.length = rdata->length;
  kel_buffer_putmem(&xfr->buf, rdata->data, rdata->length);
  dns_rdata_init(msgrdata);
  dns_rdata_fromregion(msgrdata, rdata->rdclass, rdata->type, &region);

  dns_rdatalist_init(msgrdl);
  msgrdl->type = rdata->type;
  msgrdl->rdclass = rdata->rdclass;
  msgrdl->ttl = ttl;
  if (rdata->type == dns_rdatatype_sig || rdata->type == dns_rdatatype_rrsig)
    msgrdl->covers = dns_rdata_covers(rdata);
  dns_rdatalist_append(msgrdl, msgrdata);
  dns_rdataset_init(msgrds);
  RUNTIME_CHECK(dns_rdatalist_tordataset(msgrdl, msgrds) == KEL_R_SUCCESS);
  // The name owns exactly this one rdataset, so its list is set by hand with one element as both
  // head and tail.
  msgname->list.head = msgname->list.tail = msgrds;
  msgrds->link.prev = msgrds->link.next = nullptr;
  // From here the name and what hangs on it belong to the message, so there is nothing left to
  // give back.
  dns_message_addname(msg, msgname, DNS_SECTION_ANSWER);
  return KEL_R_SUCCESS;
}

// Copies the question name into the record buffer, which also charges it to the budget. The type
// and class are not counted here; begin_tcp_message adds their 4 bytes along with the header.
kel_result_t add_question(xfrout_ctx_t *xfr, dns_message_t *msg) {
  dns_name_t *qname = nullptr;
  dns_rdataset_t *qrds = nullptr;
  kel_result_t r = dns_message_gettempname(msg, &qname);
  if (r == KEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &qrds);
  // If the rdataset was the one that failed, the name is already held and has to go back.
  if (r != KEL_R_SUCCESS) {
    if (qname != nullptr) dns_message_puttempname(msg, &qname);
    return r;
  }
  kel_region_t region;
  // As in add_record, the region is taken before the copy so that it points at the name's new
  // place.
  kel_buffer_availableregion(&xfr->buf, &region);
  region.length = xfr->qname->length;
  kel_buffer_putmem(&xfr->buf, xfr->qname->ndata, xfr->qname->length);
  dns_name_init(qname, nullptr);
  dns_name_fromregion(qname, &region);
  dns_rdataset_init(qrds);
  dns_rdataset_makequestion(qrds, xfr->client->message->rdclass, xfr->qtype);
  qname->list.head = qname->list.tail = qrds;
  qrds->link.prev = qrds->link.next = nullptr;
  dns_message_addname(msg, qname, DNS_SECTION_QUESTION);
  return KEL_R_SUCCESS;
}

// Starts the next TCP message: header, question or continuation, TSIG.
kel_result_t begin_tcp_message(xfrout_ctx_t *xfr, dns_message_t **msgp) {
  if (xfr->tcpmsg == nullptr) {
    kel_result_t r = dns_message_create(xfr->mctx, DNS_MESSAGE_INTENTRENDER, &xfr->tcpmsg);
    if (r != KEL_R_SUCCESS) return r;
  } else {
    // Clears the previous message's contents but keeps the object for this one.
    dns_message_reset(xfr->tcpmsg, DNS_MESSAGE_INTENTRENDER);
  }
  dns_message_t *msg = xfr->tcpmsg;
  msg->id = static_cast<dns_messageid_t>(xfr->id);
  msg->rcode = dns_rcode_noerror;
  msg->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
  if ((xfr->client->attributes & NS_CLIENTATTR_RA) != 0) msg->flags |= DNS_MESSAGEFLAG_RA;
  // The key and the preceding TSIG must be in place before rendering starts, as the signature is
  // made when rendering ends.
  kel_result_t r = dns_message_settsigkey(msg, xfr->tsigkey);
  if (r == KEL_R_SUCCESS) r = dns_message_setquerytsig(msg, xfr->lasttsig);
  if (r != KEL_R_SUCCESS) return r;
  // Its successor comes from dns_message_getquerytsig once this message has been sent.
  if (xfr->lasttsig != nullptr) kel_buffer_free(&xfr->lasttsig);
  // Held back from the budget now, so that the records cannot use up the room the signature needs
  // at the end.
  if (xfr->tsigkey != nullptr) kel_buffer_add(&xfr->buf, dns_message_tsigreserve(xfr->tsigkey));
  if (xfr->nmsg == 0) {
    // Header, question type and class, and the question name.
    kel_buffer_add(&xfr->buf, 12 + 4);
    r = add_question(xfr, msg);
    if (r != KEL_R_SUCCESS) return r;
  } else {
    // Later messages carry a header of 12 bytes and no question. Unsigned, that leaves 65535 - 12
    // = 65523 bytes for records.
    kel_buffer_add(&xfr->buf, 12);
    msg->tcp_continuation = true;
  }
  r = dns_compress_init(&xfr->cctx, -1, xfr->mctx);
  if (r != KEL_R_SUCCESS) return r;
  // Owner names keep the case they have in the zone.
  dns_compress_setsensitive(&xfr->cctx, true);
  r = dns_message_renderbegin(msg, &xfr->cctx, &xfr->txbuf);
  // The question is rendered at once so that the records can be written straight behind it; in a
  // continuation the section is empty.
  if (r == KEL_R_SUCCESS) r = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
  if (r != KEL_R_SUCCESS) return r;
  // Must follow the question, since the writer appends to what has been rendered so far.
  xfrwriter_init(&xfr->writer, msg);
  *msgp = msg;
  return KEL_R_SUCCESS;
}

// Finishes the message, puts its length in front and starts the send. An error can come back with
// the send already under way; the caller need not tell the cases apart, because
// xfrout_maybe_destroy goes by the sends count.
kel_result_t render_and_send(xfrout_ctx_t *xfr, dns_message_t *msg) {
  kel_result_t r = dns_message_renderend(msg);
  dns_compress_invalidate(&xfr->cctx);
  if (r != KEL_R_SUCCESS) return r;

  kel_region_t used;
  kel_buffer_usedregion(&xfr->txbuf, &used);
  // The length covers the message without the prefix itself: a message of 300 bytes gets 0x01 0x2C
  // in front and 302 bytes are sent.
  kel_buffer_putuint16(&xfr->txlenbuf, static_cast<std::uint16_t>(used.length));
  xfrout_log(xfr, KEL_LOG_DEBUG(8), "sending TCP message of %u bytes", used.length);
  kel_region_t all = {xfr->txmem, used.length + 2};
  r = kel__socket_send(xfr->client->tcpsocket, &all, xfr->client->task, xfrout_senddone, xfr);
  // Nothing is pending at this point, so xfrout_fail will destroy the context right away.
  if (r != KEL_R_SUCCESS) return r;
  // Counted before the next step that can fail. If fetching the TSIG goes wrong, the cleanup then
  // sees a send in progress, cancels it and waits for its event.
  xfr->sends++;
  r = dns_message_getquerytsig(msg, xfr->mctx, &xfr->lasttsig);
  if (r != KEL_R_SUCCESS) return r;
  xfr->nmsg++;
  return KEL_R_SUCCESS;
}

// Fills msg from the stream: as many records as fit the budget (one
// with the one-answer format).  Over TCP they are written into the
// message as it renders; the UDP reply is rendered when it is sent.
kel_result_t fill_message(xfrout_ctx_t *xfr, dns_message_t *msg, bool tcp) {
  unsigned int n_rrs = 0;
  const bool logging = wouldlog(KEL_LOG_DEBUG(8));
  for (;;) {
    dns_name_t *name = nullptr;
    std::uint32_t ttl = 0;
    dns_rdata_t *rdata = nullptr;
    rrstream_current(xfr->stream, &name, &ttl, &rdata);
    // The uncompressed size. An A record owned by example.com takes 13 + 10 + 4 = 27 bytes, even
    // if compression makes the name shorter.
    const unsigned int size = name->length + 10 + rdata->length;
    // A record that would exactly fill the remaining space is also held back, so at least one byte
    // of the budget stays free.
    if (size >= kel_buffer_availablelength(&xfr->buf)) {
      // With no record in the message yet, another message would offer no more help, so the
      // transfer fails instead of sending empty messages for ever.
      if (n_rrs == 0) {
        xfrout_log(xfr, KEL_LOG_WARNING, "RR too large for zone transfer (%u bytes)", size);
        return KEL_R_NOSPACE;
      }
      // The stream has not moved on, so the next message starts with this same record.
      return KEL_R_SUCCESS;
    }
    if (logging) log_rr(name, rdata, ttl);
    kel_result_t r;
    if (tcp) {
      // Charges the budget only; the bytes themselves go into txbuf through the writer.
      kel_buffer_add(&xfr->buf, size);
      r = xfrwriter_add(&xfr->writer, name, ttl, rdata);
    } else {
      r = add_record(xfr, msg, name, ttl, rdata);
    }
    if (r != KEL_R_SUCCESS) return r;
    n_rrs++;
    // Advancing right after the record is added lets the last record and the end be seen together,
    // so no empty message follows the last full one.
    r = rrstream_next(xfr->stream);
    if (r == KEL_R_NOMORE) {
      xfr->end_of_stream = true;
      return KEL_R_SUCCESS;
    }
    if (r != KEL_R_SUCCESS) return r;
    // Tested after the step forward, so that one-answer transfers notice the end in the same way.
    if (!xfr->many_answers) return KEL_R_SUCCESS;
  }
}

// Produces one message. Over TCP it returns with a send in progress, and xfrout_senddone calls it
// again for the next; over UDP it also ends the transfer. The context may be gone on return, so
// callers must not touch it afterwards.
void sendstream(xfrout_ctx_t *xfr) {
  // Reusing all three buffers is possible because no send is in progress whenever this runs.
  kel_buffer_clear(&xfr->buf);
  kel_buffer_clear(&xfr->txlenbuf);
  kel_buffer_clear(&xfr->txbuf);
  ns_client_t *client = xfr->client;
  const bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;

  if (!tcp) {
    // The one reply to a UDP poll: the request becomes it.  Everything
    // of the context is let go of only after the send, which renders the
    // names that live in the record buffer.
    dns_message_t *msg = client->message;
    // Passing true keeps the question section, where xfr->qname still points.
    kel_result_t r = dns_message_reply(msg, true);
    if (r == KEL_R_SUCCESS) {
      // As authoritative as the same answer over TCP.
      msg->flags |= DNS_MESSAGEFLAG_AA;
      if ((client->attributes & NS_CLIENTATTR_RA) != 0) msg->flags |= DNS_MESSAGEFLAG_RA;
      r = fill_message(xfr, msg, false);
    }
    // Done before the result is looked at, because xfrout_fail may destroy the context and the
    // stream with it.
    rrstream_pause(xfr->stream);
    if (r != KEL_R_SUCCESS) {
      xfrout_fail(xfr, r, "sending zone data");
      return;
    }
    xfrout_log(xfr, KEL_LOG_DEBUG(8), "sending IXFR UDP response");
    ns_client_send(client);
    xfrout_ctx_destroy(&xfr);
    return;
  }

  dns_message_t *msg = nullptr;
  kel_result_t r = begin_tcp_message(xfr, &msg);
  if (r == KEL_R_SUCCESS) r = fill_message(xfr, msg, true);
  if (r == KEL_R_SUCCESS) r = render_and_send(xfr, msg);
  // Paused on success and failure alike, so the stream is at rest while the send is in progress,
  // and before xfrout_fail can free it.
  rrstream_pause(xfr->stream);
  if (r != KEL_R_SUCCESS) xfrout_fail(xfr, r, "sending zone data");
}

// Runs on the client's task when the one outstanding send is over, and decides what becomes of the
// transfer: teardown, failure, a normal end or the next message.
void xfrout_senddone(kel_task_t *, kel_event_t *event) {
  auto *xfr = static_cast<xfrout_ctx_t *>(event->ev_arg);
  INSIST(event->ev_type == KEL_SOCKEVENT_SENDDONE);
  // Read before the event is freed on the next line.
  kel_result_t evresult = static_cast<kel_socketevent_t *>(event)->result;
  kel_event_free(&event);
  xfr->sends--;
  INSIST(xfr->sends == 0);
  (void)kel_timer_touch(xfr->client->timer);
  // Comes before the result check: a send cancelled by the teardown reports an error too, and that
  // must not be logged as a new failure.
  if (xfr->shuttingdown) {
    xfrout_maybe_destroy(xfr);
  } else if (evresult != KEL_R_SUCCESS) {
    xfrout_fail(xfr, evresult, "send");
  } else if (xfr->end_of_stream) {
    inc_stats(xfr->zone, dns_nsstatscounter_xfrdone);
    xfrout_log(xfr, KEL_LOG_INFO, "%s ended", xfr->mnemonic);
    // The client is released to its next request while the context still holds a reference; that
    // reference goes with the destroy below.
    ns_client_next(xfr->client, KEL_R_SUCCESS);
    xfrout_ctx_destroy(&xfr);
  } else {
    sendstream(xfr);
  }
}

// The common way out for errors. The context may be freed before this returns, so callers leave it
// alone afterwards.
void xfrout_fail(xfrout_ctx_t *xfr, kel_result_t result, const char *msg) {
  xfr->shuttingdown = true;
  xfrout_log(xfr, KEL_LOG_ERROR, "%s: %s", msg, kel_result_totext(result));
  xfrout_maybe_destroy(xfr);
}

void xfrout_maybe_destroy(xfrout_ctx_t *xfr) {
  INSIST(xfr->shuttingdown);
  // With a send in progress the context cannot go yet, since the event will still name it.
  if (xfr->sends > 0) {
    // The cancelled send completes through xfrout_senddone, which comes
    // back here.
    kel__socket_cancel(xfr->client->tcpsocket, xfr->client->task, KEL_SOCKCANCEL_SEND);
    return;
  }
  // Reached directly when nothing is being sent, or from xfrout_senddone once the cancelled send
  // has reported back.
  ns_client_next(xfr->client, KEL_R_CANCELED);
  xfrout_ctx_destroy(&xfr);
}

// The client calls this when it ends before the transfer does; a send in progress is cancelled and
// the rest follows from its event.
void xfrout_client_shutdown(void *arg, kel_result_t result) {
  xfrout_fail(static_cast<xfrout_ctx_t *>(arg), result, "aborted");
}

// The requestor's SOA from the authority section: the first name equal
// to the question name owning an SOA of the class.  Null when none;
// DNS_R_FORMERR when that rdataset holds more than one record.
kel_result_t requestor_soa(dns_message_t *request, const dns_name_t *qname,
                           dns_rdataclass_t qclass, dns_rdataset_t **soap) {
  // Names are walked until one owns a matching SOA; a name that equals the question but has none
  // does not end the search.
  for (kel_result_t r = dns_message_firstname(request, DNS_SECTION_AUTHORITY);
       r == KEL_R_SUCCESS; r = dns_message_nextname(request, DNS_SECTION_AUTHORITY)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(request, DNS_SECTION_AUTHORITY, &name);
    if (!dns_name_equal(name, qname)) continue;
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      if (rds->type != dns_rdatatype_soa || rds->rdclass != qclass) continue;
      if (dns_rdataset_count(rds) != 1) return DNS_R_FORMERR;
      *soap = rds;
      return KEL_R_SUCCESS;
    }
  }
  // Having no SOA is not an error here. The caller turns it into one only when it is about to
  // answer an IXFR as such.
  return KEL_R_SUCCESS;
}

// The peer entry of the requestor, or null.
dns_peer_t *requestor_peer(ns_client_t *client) {
  // With no peer list, no usable address or no entry the answer is null, and the caller stays with
  // the view's settings. A peer that is found has to be detached by the caller.
  if (client->view->peers == nullptr) return nullptr;
  kel_netaddr_t na;
  if (kel_netaddr_fromsockaddr(&na, &client->peeraddr) != KEL_R_SUCCESS) return nullptr;
  dns_peer_t *peer = nullptr;
  if (dns_peerlist_peerbyaddr(client->view->peers, &na, &peer) != KEL_R_SUCCESS) return nullptr;
  return peer;
}

}  // namespace

// Checks the request, picks the stream of records that answers it and starts the transfer. The
// body is a loop that runs once, so that break leads from any step to the shared cleanup with
// result set. Each local that holds a resource is null until acquired and again once handed over,
// so the cleanup can release whatever is left.
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype) {
  dns_message_t *request = client->message;
  const char *mnemonic = reqtype == dns_rdatatype_ixfr ? "IXFR" : "AXFR";
  kel_result_t result = KEL_R_SUCCESS;
  kel_quota_t *quota = nullptr;
  dns_name_t *question_name = nullptr;
  dns_rdataset_t *question_rdataset = nullptr;
  dns_rdataclass_t question_class = 0;
  dns_zone_t *zone = nullptr;
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  dns_difftuple_t *current_soa_tuple = nullptr;
  rrstream_t *data_stream = nullptr, *soa_stream = nullptr, *stream = nullptr;
  dns_rdataset_t *soa_rdataset = nullptr;
  xfrout_ctx_t *xfr = nullptr;
  bool is_poll = false, is_dlz = false;
  unsigned int format = dns_many_answers;
  kel_buffer_t *tsigbuf = nullptr;
  dns_peer_t *peer = nullptr;
  const bool tcp = (client->attributes & NS_CLIENTATTR_TCP) != 0;
  char msg[1064];

  ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_DEBUG(6),
                "%s request", mnemonic);

  // Sets result and logs the reason; the caller still has to break. The zone is named only if
  // question_name is set.
  auto fail_proto = [&](kel_result_t r, const char *text) {
    result = r;
    if (question_name != nullptr) {
      char namebuf[DNS_NAME_FORMATSIZE], classbuf[32];
      dns_name_format(question_name, namebuf, sizeof(namebuf));
      dns_rdataclass_format(question_class, classbuf, sizeof(classbuf));
      ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_INFO,
                    "bad zone transfer request: '%s/%s': %s (%s)", namebuf, classbuf, text,
                    kel_result_totext(r));
    } else {
      ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_INFO,
                    "bad zone transfer request: %s (%s)", text, kel_result_totext(r));
    }
  };

  do {
    if (ns_g_server != nullptr) {
      // One slot of the server's limit on outgoing transfers, held until the context is destroyed
      // or the setup fails.
      result = kel_quota_attach(&ns_g_server->transfers_out_quota, &quota);
      if (result != KEL_R_SUCCESS) {
        if (ns_g_lctx != nullptr)
          kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_WARNING,
                        "%s request denied: %s", mnemonic, kel_result_totext(result));
        break;
      }
    }

    // Exactly one question name with exactly one rdataset.
    result = dns_message_firstname(request, DNS_SECTION_QUESTION);
    if (result == KEL_R_SUCCESS) {
      dns_message_currentname(request, DNS_SECTION_QUESTION, &question_name);
      question_rdataset = question_name->list.head;
    }
    if (result != KEL_R_SUCCESS || question_rdataset == nullptr ||
        question_rdataset->link.next != nullptr ||
        dns_message_nextname(request, DNS_SECTION_QUESTION) != KEL_R_NOMORE) {
      // Cleared so that fail_proto logs without a name, as the class has not been read yet.
      question_name = nullptr;
      fail_proto(DNS_R_FORMERR, "multiple questions");
      break;
    }
    question_class = question_rdataset->rdclass;

    result = dns_zt_find(client->view->zonetable, question_name, 0, nullptr, &zone);
    // A module's writeable zone is transferred as the module allows, like
    // its other zones.
    if (result != KEL_R_SUCCESS || dns_zone_gettype(zone) == dns_zone_dlz) {
      if (zone != nullptr) dns_zone_detach(&zone);  // an enclosing zone: not ours to give
      if (client->view->dlzdatabase != nullptr) {
        // The module decides for itself whether this client may have the zone and supplies the
        // database, so the ACL check further down is skipped for it.
        result = dns_dlzallowzonexfr(client->view, question_name, &client->peeraddr, &db);
        if (result == KEL_R_NOPERM) {
          char namebuf[DNS_NAME_FORMATSIZE], classbuf[32];
          dns_name_format(question_name, namebuf, sizeof(namebuf));
          dns_rdataclass_format(question_class, classbuf, sizeof(classbuf));
          ns_client_log(client, DNS_LOGCATEGORY_SECURITY, xfer_module(), KEL_LOG_ERROR,
                        "zone transfer '%s/%s' denied", namebuf, classbuf);
          result = DNS_R_REFUSED;
          break;
        }
        if (result == KEL_R_SUCCESS) {
          is_dlz = true;
        }
      }
      if (!is_dlz) {
        zone = nullptr;
        fail_proto(DNS_R_NOTAUTH, "non-authoritative zone");
        break;
      }
    } else {
      const dns_zonetype_t ztype = dns_zone_gettype(zone);
      if (ztype != dns_zone_master && ztype != dns_zone_slave && ztype != dns_zone_dlz) {
        fail_proto(DNS_R_NOTAUTH, "non-authoritative zone");
        break;
      }
      result = dns_zone_getdb(zone, &db);
      if (result != KEL_R_SUCCESS) break;
      // Fixes the version to be sent, so updates made during the transfer do not mix into it.
      dns_db_currentversion(db, &ver);
    }

    xfrout_log1(client, question_name, question_class, KEL_LOG_DEBUG(6),
                "%s question section OK", mnemonic);

    result = requestor_soa(request, question_name, question_class, &soa_rdataset);
    if (result != KEL_R_SUCCESS) {
      fail_proto(result, "IXFR authority section has multiple SOAs");
      break;
    }
    xfrout_log1(client, question_name, question_class, KEL_LOG_DEBUG(6),
                "%s authority section OK", mnemonic);

    if (!is_dlz) {
      ns_client_aclmsg("zone transfer", question_name, reqtype, client->view->rdclass, msg,
                       sizeof(msg));
      // Checked against the zone's own transfer ACL, with access allowed by default when the zone
      // has none.
      result = ns_client_checkacl(client, nullptr, msg, dns_zone_getxfracl(zone), true,
                                  KEL_LOG_ERROR);
      if (result != KEL_R_SUCCESS) {
        result = DNS_R_REFUSED;
        break;
      }
    }

    // Placed after the access check, so a client without permission is refused whichever transport
    // it used.
    if (reqtype == dns_rdatatype_axfr && !tcp) {
      fail_proto(DNS_R_FORMERR, "attempted AXFR over UDP");
      break;
    }

    peer = requestor_peer(client);
    format = client->view->transfer_format;
    // Replaces the view's format if the peer entry has one; otherwise format keeps its value. The
    // ignored result is that second case.
    if (peer != nullptr) (void)dns_peer_gettransferformat(peer, &format);

    if (is_dlz) dns_db_currentversion(db, &ver);

    // Gives the serial that the requestor's is compared with.
    result = dns_db_createsoatuple(db, ver, client->mctx, DNS_DIFFOP_EXISTS, &current_soa_tuple);
    if (result != KEL_R_SUCCESS) break;

    if (reqtype == dns_rdatatype_ixfr) {
      bool provide = client->view->provideixfr;
      if (peer != nullptr) (void)dns_peer_getprovideixfr(peer, &provide);
      // If incremental transfer is off, neither stream gets set here and the request is answered
      // with the whole zone.
      if (provide) {
        if (soa_rdataset == nullptr) {
          fail_proto(DNS_R_FORMERR, "IXFR request missing SOA");
          break;
        }
        dns_rdata_t soa_rdata = DNS_RDATA_INIT;
        RUNTIME_CHECK(dns_rdataset_first(soa_rdataset) == KEL_R_SUCCESS);
        dns_rdataset_current(soa_rdataset, &soa_rdata);
        // The five 32-bit numbers that end an SOA take 20 bytes, so anything shorter cannot hold a
        // serial.
        if (soa_rdata.length < 20) {
          fail_proto(DNS_R_FORMERR, "IXFR request SOA malformed");
          break;
        }
        const std::uint32_t begin_serial = dns_soa_getserial(&soa_rdata);
        const std::uint32_t current_serial = dns_soa_getserial(&current_soa_tuple->rdata);
        // Serials wrap, so the sign of the 32-bit difference decides. A requestor at 5 against a
        // current 4294967295 differs by 6 and counts as ahead; the other way round the difference
        // is -6 and it is behind.
        if (static_cast<std::int32_t>(begin_serial - current_serial) >= 0 || !tcp) {
          // Up to date (or ahead), or a UDP poll: the current SOA alone.
          is_poll = true;
          result = soa_rrstream_create(client->mctx, db, ver, &stream);
          if (result != KEL_R_SUCCESS) break;
        } else {
          const char *journal = is_dlz ? nullptr : dns_zone_getjournal(zone);
          // No journal is treated like a journal that lacks the requested range, so both end in
          // the fallback below.
          result = journal == nullptr ? KEL_R_NOTFOUND
                                      : ixfr_rrstream_create(client->mctx, journal, begin_serial,
                                                             current_serial, &data_stream);
          if (result == KEL_R_NOTFOUND || result == KEL_R_RANGE) {
            xfrout_log1(client, question_name, question_class, KEL_LOG_DEBUG(4),
                        "IXFR version not in journal, falling back to AXFR");
            // Only the log name changes. data_stream is still null, and that is what makes the
            // code below build a full transfer.
            mnemonic = "AXFR-style IXFR";
            result = KEL_R_SUCCESS;
          } else if (result != KEL_R_SUCCESS) {
            break;
          }
        }
      }
    }

    if (stream == nullptr && data_stream == nullptr) {
      // Tries for a stream that delivers the whole zone ready to send. KEL_R_NOTIMPLEMENTED leaves
      // stream null, and the transfer is then put together from parts.
      result = zone_rrstream_create(client->mctx, db, ver, &stream);
      if (result != KEL_R_SUCCESS && result != KEL_R_NOTIMPLEMENTED) break;
      result = KEL_R_SUCCESS;
    }
    if (stream == nullptr) {
      if (data_stream == nullptr) {
        result = axfr_rrstream_create(client->mctx, db, ver, &data_stream);
        if (result != KEL_R_SUCCESS) break;
      }
      // A transfer opens and closes with the current SOA, so the data, full or incremental, is
      // combined with an SOA stream. A poll skips this because its single SOA is already in
      // stream.
      result = soa_rrstream_create(client->mctx, db, ver, &soa_stream);
      if (result != KEL_R_SUCCESS) break;
      result = compound_rrstream_create(client->mctx, &soa_stream, &data_stream, &stream);
      if (result != KEL_R_SUCCESS) break;
    }

    result = dns_message_getquerytsig(request, client->mctx, &tsigbuf);
    if (result != KEL_R_SUCCESS) break;

    // A module's zone has no zone object to ask, so fixed limits stand in for its timeouts.
    const unsigned int maxtime = is_dlz ? 3600 : dns_zone_getmaxxfrout(zone);
    const unsigned int idletime = is_dlz ? 3600 : dns_zone_getidleout(zone);
    result = xfrout_ctx_create(client->mctx, client, request->id, question_name, reqtype,
                               question_class, zone, db, ver, quota, stream,
                               dns_message_gettsigkey(request), tsigbuf, maxtime, idletime,
                               format == dns_many_answers, &xfr);
    tsigbuf = nullptr;  // the context's from the call on
    if (result != KEL_R_SUCCESS) break;
    // Both belong to the context now and must not be released by the cleanup below. The zone,
    // database and version are different: the context attached its own, so the local references
    // are still dropped.
    quota = nullptr;
    stream = nullptr;
    xfr->mnemonic = mnemonic;

    // Puts the stream on its first record, which fill_message expects to find. From here on a
    // failure goes through xfrout_fail.
    result = rrstream_first(xfr->stream);
    if (result != KEL_R_SUCCESS) break;

    char keyname[DNS_NAME_FORMATSIZE];
    dns_tsigkey_t *key = dns_message_gettsigkey(request);
    // keyname is filled only when there is a key, and the log calls below use it under the same
    // condition.
    if (key != nullptr) dns_name_format(&key->name, keyname, sizeof(keyname));
    if (is_poll)
      xfrout_log1(client, question_name, question_class, KEL_LOG_DEBUG(1),
                  "IXFR poll up to date%s%s", key != nullptr ? ": TSIG " : "",
                  key != nullptr ? keyname : "");
    else
      xfrout_log1(client, question_name, question_class, KEL_LOG_INFO, "%s started%s%s",
                  mnemonic, key != nullptr ? ": TSIG " : "", key != nullptr ? keyname : "");
  } while (false);

  // Counted while the zone reference is still held.
  if (result == DNS_R_REFUSED) inc_stats(zone, dns_nsstatscounter_xfrrej);
  if (peer != nullptr) dns_peer_detach(&peer);
  if (quota != nullptr) kel_quota_detach(&quota);
  if (current_soa_tuple != nullptr) dns_difftuple_free(&current_soa_tuple);
  // Streams go first, then the version, then the database they read from.
  if (stream != nullptr) rrstream_destroy(&stream);
  if (soa_stream != nullptr) rrstream_destroy(&soa_stream);
  if (data_stream != nullptr) rrstream_destroy(&data_stream);
  if (ver != nullptr) dns_db_closeversion(db, &ver, false);
  if (db != nullptr) dns_db_detach(&db);
  if (zone != nullptr) dns_zone_detach(&zone);
  if (tsigbuf != nullptr) kel_buffer_free(&tsigbuf);

  // Once a context exists it owns the outcome: either sendstream begins the transfer or
  // xfrout_fail takes the context down and moves the client on.
  if (xfr != nullptr) {
    if (result != KEL_R_SUCCESS)
      xfrout_fail(xfr, result, "setting up zone transfer");
    else
      sendstream(xfr);
    return;
  }
  ns_client_log(client, DNS_LOGCATEGORY_XFER_OUT, xfer_module(), KEL_LOG_DEBUG(3),
                "zone transfer setup failed");
  // No context was made, so the client can still be answered with an ordinary error response.
  ns_client_error(client, result);
}
