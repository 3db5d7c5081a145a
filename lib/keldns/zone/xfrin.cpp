// Transfers in: one TCP connection to a master, one AXFR or IXFR
// request, and the answer read message by message.  An AXFR fills a new
// database that replaces the zone's at the end; an IXFR applies each
// difference sequence to one new version of the zone's database, writes
// it to the journal, and commits the version at the end.  Readers keep
// the version they have either way.
//
// Nothing a master sends may change data outside the zone: an owner
// outside it, a record of another class, an SOA below the apex, a second
// apex SOA in an AXFR or a TSIG that does not verify ends the transfer and
// the zone keeps what it had.  So does data the zone would refuse to load
// from its own file (no NS records at the apex).  The transfer's whole time and its idle time
// are bounded (max-transfer-time-in, max-transfer-idle-in), and so are its
// records and bytes, so a master that never ends is cut off.
#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kel/timer.h>

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/stats.h>
#include <dns/tcpmsg.h>
#include <dns/timer.h>
#include <dns/tsig.h>
#include <dns/zonemgr.h>

#include "maint_p.h"

namespace {

// A transfer that grows beyond these is not a zone but an attack.
constexpr std::uint64_t kMaxRecords = 100'000'000;
constexpr std::uint64_t kMaxBytes = 8ULL << 30;
// Tuples gathered before they go into the new database.
constexpr unsigned int kLoadBatch = 4096;

enum class State {
  first_soa,   // the answer's first record: the master's current SOA
  second,      // an IXFR's second record tells IXFR from AXFR-style
  axfr,        // records of the whole zone until the SOA again
  ixfr_del,    // a difference sequence's deletions (after its old SOA)
  ixfr_add,    // its additions (after its new SOA)
  end,
};

struct xfrin_t {
  dns_zone_t *zone = nullptr;  // a reference
  // The manager whose place the transfer holds (a reference: a zone shut
  // down meanwhile no longer knows it, and the place must go back).
  dns_zonemgr_t *zmgr = nullptr;
  kel_mem_t *mctx = nullptr;
  kel_sockaddr_t master{};
  dns_rdatatype_t reqtype = dns_rdatatype_axfr;
  dns_tsigkey_t *key = nullptr;
  kel_socket_t *sock = nullptr;
  dns_tcpmsg_t tcpmsg{};
  bool tcpmsg_valid = false;
  kel_timer_t *timer = nullptr;
  std::vector<unsigned char> query;
  dns_messageid_t id = 0;
  kel_buffer_t *lasttsig = nullptr;
  dns_tsigctx_t *tsigctx = nullptr;
  unsigned int nmsg = 0;
  bool last_signed = false;
  // A failure waiting for the outstanding operation to come back.
  kel_result_t failure = KEL_R_SUCCESS;
  bool pending = false;  // an operation is outstanding
  bool finished = false;

  State state = State::first_soa;
  std::uint32_t end_serial = 0;  // the master's serial
  std::uint32_t our_serial = 0;
  bool uptodate = false;
  bool axfr_style = false;
  std::uint64_t nrecs = 0, nbytes = 0;

  // AXFR: the new database being loaded.
  dns_db_t *newdb = nullptr;
  dns_rdatacallbacks_t callbacks{};
  bool loading = false;
  dns_diff_t pending_adds{};
  unsigned int npending = 0;  // tuples in pending_adds (counting the list walks it)
  dns_difftuple_t *first_soa = nullptr;

  // IXFR: the zone's database, the new version and the sequence's diff.
  dns_db_t *db = nullptr;
  dns_dbversion_t *ver = nullptr;
  dns_diff_t seq{};
  // The sequences applied to the version, for the journal at the end.
  std::vector<dns_diff_t> sequences;
  // The sequences applied, kept for an inline-signing twin.
  bool keep_changes = false;
  dns_diff_t changes{};
  dns_journal_t *journal = nullptr;
  bool journal_held = false;  // the zone's journal marked in use by this transfer
  std::uint32_t seq_from = 0, seq_to = 0;
};

void xfrin_fail(xfrin_t *x, kel_result_t result);
void xfrin_finish(xfrin_t *x);
void read_next(xfrin_t *x);

__attribute__((format(printf, 3, 4))) void xlog(xfrin_t *x, int level, const char *fmt, ...) {
  if (dns_lctx == nullptr || !kel_log_wouldlog(dns_lctx, level)) return;
  char msg[2048], addr[KEL_SOCKADDR_FORMATSIZE];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  kel_sockaddr_format(&x->master, addr, sizeof(addr));
  dns_zone_logc(x->zone, DNS_LOGCATEGORY_XFER_IN, level, "transfer from %s (%s): %s", addr,
                x->reqtype == dns_rdatatype_ixfr ? "IXFR" : "AXFR", msg);
}

// --- applying records ------------------------------------------------

kel_result_t flush_adds(xfrin_t *x) {
  if (dns_diff_isempty(&x->pending_adds)) return KEL_R_SUCCESS;
  kel_result_t r = dns_diff_load(&x->pending_adds, x->callbacks.add, x->callbacks.add_private);
  dns_diff_clear(&x->pending_adds);
  x->npending = 0;
  // A record the master sent twice is the same record.
  if (r == DNS_R_UNCHANGED || r == DNS_R_DUPLICATE) r = KEL_R_SUCCESS;
  return r;
}

kel_result_t axfr_begin(xfrin_t *x) {
  const char *argv0 = x->zone->dbargv[0].c_str();
  kel_result_t r = dns_db_create(x->mctx, argv0, dns_fixedname_name(&x->zone->origin),
                                 x->zone->type == dns_zone_stub ? dns_dbtype_stub
                                                                : dns_dbtype_zone,
                                 x->zone->rdclass, 0, nullptr, &x->newdb);
  if (r != KEL_R_SUCCESS) return r;
  dns_rdatacallbacks_init(&x->callbacks);
  r = dns_db_beginload(x->newdb, &x->callbacks);
  if (r != KEL_R_SUCCESS) return r;
  x->loading = true;
  return KEL_R_SUCCESS;
}

kel_result_t axfr_add(xfrin_t *x, const dns_name_t *name, std::uint32_t ttl,
                      const dns_rdata_t *rdata) {
  dns_difftuple_t *t = nullptr;
  dns_difftuple_create(x->mctx, DNS_DIFFOP_ADD, name, ttl, rdata, &t);
  dns_diff_append(&x->pending_adds, &t);
  if (++x->npending >= kLoadBatch) return flush_adds(x);
  return KEL_R_SUCCESS;
}

kel_result_t ixfr_begin(xfrin_t *x) {
  kel_result_t r = dns_zone_getdb(x->zone, &x->db);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_db_newversion(x->db, &x->ver);
  if (r != KEL_R_SUCCESS) return r;
  x->keep_changes = dns_zone_israw(x->zone);
  const char *jfile = dns_zone_getjournal(x->zone);
  if (jfile != nullptr) {
    // Marked before it is opened: a removal asked for from now on waits
    // until this transfer lets go of it.
    dns_internal::zone_journal_use(x->zone);
    x->journal_held = true;
    r = dns_journal_open(x->mctx, jfile, DNS_JOURNAL_CREATE, &x->journal);
    if (r != KEL_R_SUCCESS) {
      xlog(x, KEL_LOG_ERROR, "journal open failed: %s", kel_result_totext(r));
      return r;
    }
  }
  return KEL_R_SUCCESS;
}

// One difference sequence is complete: applied to the new version and
// kept for the journal.
kel_result_t ixfr_commit_sequence(xfrin_t *x) {
  kel_result_t r = dns_diff_apply(&x->seq, x->db, x->ver);
  if (r != KEL_R_SUCCESS) {
    xlog(x, KEL_LOG_ERROR, "difference %u -> %u does not apply: %s", x->seq_from, x->seq_to,
         kel_result_totext(r));
    return r;
  }
  x->sequences.push_back(x->seq);
  dns_diff_init(x->mctx, &x->seq);
  return KEL_R_SUCCESS;
}

// The transfer's sequences go to the journal together, just before the
// version that holds them is committed: a transfer that fails anywhere
// (cut short, a TSIG that stops verifying, a later sequence that does not
// apply) leaves the journal as it was, and a restart never rolls forward
// to data the zone did not take.
kel_result_t ixfr_write_journal(xfrin_t *x) {
  if (x->journal == nullptr || x->sequences.empty()) return KEL_R_SUCCESS;
  kel_result_t r =
      dns_journal_write_transactions(x->journal, x->sequences.data(), x->sequences.size());
  if (r != KEL_R_SUCCESS) xlog(x, KEL_LOG_ERROR, "journal write failed: %s", kel_result_totext(r));
  return r;
}

void ixfr_keep_changes(xfrin_t *x) {
  if (!x->keep_changes) return;
  for (dns_diff_t &d : x->sequences) {
    while (dns_difftuple_t *t = d.tuples.head) {
      dns_diff_unlink(&d, t);
      dns_diff_append(&x->changes, &t);
    }
  }
}

void ixfr_tuple(xfrin_t *x, dns_diffop_t op, const dns_name_t *name, std::uint32_t ttl,
                const dns_rdata_t *rdata) {
  dns_difftuple_t *t = nullptr;
  dns_difftuple_create(x->mctx, op, name, ttl, rdata, &t);
  dns_diff_append(&x->seq, &t);
}

bool same_rdata(const dns_difftuple_t *t, const dns_rdata_t *rdata) {
  return t->rdata.length == rdata->length &&
         std::memcmp(t->rdata.data, rdata->data, rdata->length) == 0;
}

// One record of the answer, in wire order.
kel_result_t xfr_rr(xfrin_t *x, const dns_name_t *name, std::uint32_t ttl,
                    const dns_rdata_t *rdata) {
  const dns_name_t *origin = dns_fixedname_name(&x->zone->origin);
  if (++x->nrecs > kMaxRecords) {
    xlog(x, KEL_LOG_ERROR, "more than %llu records: cut off",
         static_cast<unsigned long long>(kMaxRecords));
    return DNS_R_FORMERR;
  }
  if (rdata->rdclass != x->zone->rdclass) {
    xlog(x, KEL_LOG_ERROR, "record of another class");
    return DNS_R_FORMERR;
  }
  if (!dns_name_issubdomain(name, origin)) {
    char n[DNS_NAME_FORMATSIZE];
    dns_name_format(name, n, sizeof(n));
    xlog(x, KEL_LOG_ERROR, "out of zone data: %s", n);
    return DNS_R_NOTZONETOP;
  }
  const bool soa = rdata->type == dns_rdatatype_soa;
  if (soa && (!dns_name_equal(name, origin) || rdata->length < 20)) {
    xlog(x, KEL_LOG_ERROR, "SOA record out of place");
    return DNS_R_FORMERR;
  }
  const std::uint32_t serial = soa ? dns_soa_getserial(rdata) : 0;

  switch (x->state) {
    case State::first_soa:
      if (!soa) {
        xlog(x, KEL_LOG_ERROR, "first record is not the zone's SOA");
        return DNS_R_FORMERR;
      }
      x->end_serial = serial;
      dns_difftuple_create(x->mctx, DNS_DIFFOP_ADD, name, ttl, rdata, &x->first_soa);
      if (x->reqtype == dns_rdatatype_ixfr && !kel_serial_gt(serial, x->our_serial)) {
        xlog(x, KEL_LOG_INFO, "up to date (serial %u)", serial);
        x->uptodate = true;
        x->state = State::end;
        return KEL_R_SUCCESS;
      }
      if (x->reqtype == dns_rdatatype_ixfr) {
        x->state = State::second;
        return KEL_R_SUCCESS;
      }
      x->state = State::axfr;
      {
        kel_result_t r = axfr_begin(x);
        if (r != KEL_R_SUCCESS) return r;
      }
      return axfr_add(x, name, ttl, rdata);

    case State::second:
      if (soa && serial == x->our_serial) {
        // The first difference sequence: from our serial.
        kel_result_t r = ixfr_begin(x);
        if (r != KEL_R_SUCCESS) return r;
        x->seq_from = serial;
        ixfr_tuple(x, DNS_DIFFOP_DEL, name, ttl, rdata);
        x->state = State::ixfr_del;
        return KEL_R_SUCCESS;
      }
      if (soa) {
        xlog(x, KEL_LOG_ERROR, "difference does not start at our serial %u", x->our_serial);
        return DNS_R_FORMERR;
      }
      // The whole zone came instead: the first SOA is its first record.
      x->axfr_style = true;
      x->state = State::axfr;
      {
        kel_result_t r = axfr_begin(x);
        if (r == KEL_R_SUCCESS) r = axfr_add(x, &x->first_soa->name, x->first_soa->ttl,
                                             &x->first_soa->rdata);
        if (r != KEL_R_SUCCESS) return r;
      }
      return axfr_add(x, name, ttl, rdata);

    case State::axfr:
      if (soa) {
        if (serial != x->end_serial || !same_rdata(x->first_soa, rdata)) {
          xlog(x, KEL_LOG_ERROR, "second SOA (serial %u) in the zone", serial);
          return DNS_R_FORMERR;
        }
        x->state = State::end;
        return KEL_R_SUCCESS;
      }
      return axfr_add(x, name, ttl, rdata);

    case State::ixfr_del:
      if (soa) {
        x->seq_to = serial;
        ixfr_tuple(x, DNS_DIFFOP_ADD, name, ttl, rdata);
        x->state = State::ixfr_add;
        return KEL_R_SUCCESS;
      }
      ixfr_tuple(x, DNS_DIFFOP_DEL, name, ttl, rdata);
      return KEL_R_SUCCESS;

    case State::ixfr_add:
      if (soa) {
        // Each sequence starts where the one before ended, and the last
        // ends at the master's serial.
        if (serial != x->seq_to) {
          xlog(x, KEL_LOG_ERROR, "difference from serial %u does not follow serial %u", serial,
               x->seq_to);
          return DNS_R_FORMERR;
        }
        kel_result_t r = ixfr_commit_sequence(x);
        if (r != KEL_R_SUCCESS) return r;
        if (serial == x->end_serial) {
          x->state = State::end;
          return KEL_R_SUCCESS;
        }
        x->seq_from = serial;
        ixfr_tuple(x, DNS_DIFFOP_DEL, name, ttl, rdata);
        x->state = State::ixfr_del;
        return KEL_R_SUCCESS;
      }
      ixfr_tuple(x, DNS_DIFFOP_ADD, name, ttl, rdata);
      return KEL_R_SUCCESS;

    case State::end:
      xlog(x, KEL_LOG_ERROR, "records after the end of the transfer");
      return DNS_R_FORMERR;
  }
  return KEL_R_UNEXPECTED;
}

// --- messages --------------------------------------------------------

kel_result_t render_query(xfrin_t *x) {
  // An IXFR says which serial we have: our SOA in the authority section.
  dns_difftuple_t *soa = nullptr;
  dns_db_t *db = nullptr;
  kel_result_t r = KEL_R_SUCCESS;
  if (x->reqtype == dns_rdatatype_ixfr && dns_zone_getdb(x->zone, &db) == KEL_R_SUCCESS) {
    dns_dbversion_t *ver = nullptr;
    dns_db_currentversion(db, &ver);
    r = dns_db_createsoatuple(db, ver, x->mctx, DNS_DIFFOP_EXISTS, &soa);
    dns_db_closeversion(db, &ver, false);
    dns_db_detach(&db);
    if (r != KEL_R_SUCCESS) return r;
    x->our_serial = dns_soa_getserial(&soa->rdata);
  }
  dns_message_t *msg = nullptr;
  r = dns_internal::zone_message(x->zone, x->reqtype, soa, DNS_SECTION_AUTHORITY, &msg);
  if (r != KEL_R_SUCCESS) {
    if (soa != nullptr) dns_difftuple_free(&soa);
    return r;
  }
  std::uint32_t rnd = 0;
  kel_random_get(&rnd);
  x->id = static_cast<dns_messageid_t>(rnd & 0xffff);
  msg->id = x->id;

  r = dns_message_settsigkey(msg, x->key);
  x->query.assign(65535 + 2, 0);
  kel_buffer_t b;
  kel_buffer_init(&b, x->query.data() + 2, 65535);
  dns_compress_t cctx;
  if (r == KEL_R_SUCCESS) r = dns_compress_init(&cctx, -1, x->mctx);
  if (r == KEL_R_SUCCESS) {
    r = dns_message_renderbegin(msg, &cctx, &b);
    if (r == KEL_R_SUCCESS) r = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
    if (r == KEL_R_SUCCESS) r = dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, 0);
    if (r == KEL_R_SUCCESS) r = dns_message_renderend(msg);
    dns_compress_invalidate(&cctx);
  }
  if (r == KEL_R_SUCCESS && x->key != nullptr)
    r = dns_message_getquerytsig(msg, x->mctx, &x->lasttsig);
  dns_message_destroy(&msg);
  if (soa != nullptr) dns_difftuple_free(&soa);
  if (r != KEL_R_SUCCESS) return r;
  const unsigned int n = kel_buffer_usedlength(&b);
  x->query[0] = static_cast<unsigned char>(n >> 8);
  x->query[1] = static_cast<unsigned char>(n & 0xff);
  x->query.resize(n + 2);
  return KEL_R_SUCCESS;
}

// Parses, checks and verifies one message of the answer, then takes its
// records.
kel_result_t take_message(xfrin_t *x, kel_buffer_t *wire) {
  dns_message_t *msg = nullptr;
  kel_result_t r = dns_message_create(x->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
  if (r != KEL_R_SUCCESS) return r;
  if (x->key != nullptr) {
    r = dns_message_settsigkey(msg, x->key);
    if (r == KEL_R_SUCCESS) r = dns_message_setquerytsig(msg, x->lasttsig);
    msg->tcp_continuation = x->nmsg > 0;
    msg->tsigctx = x->tsigctx;
    x->tsigctx = nullptr;
  }
  if (r == KEL_R_SUCCESS) r = dns_message_parse(msg, wire, DNS_MESSAGEPARSE_PRESERVEORDER);
  do {
    if (r != KEL_R_SUCCESS) break;
    if (msg->id != x->id || (msg->flags & DNS_MESSAGEFLAG_QR) == 0) {
      r = DNS_R_UNEXPECTEDID;
      break;
    }
    if (x->key == nullptr) {
      if (msg->tsig != nullptr) r = DNS_R_UNEXPECTEDTSIG;
    } else {
      kel_buffer_first(wire);
      r = dns_tsig_verify(wire, msg, nullptr, nullptr);
      if (r == KEL_R_SUCCESS) {
        x->last_signed = msg->tsig != nullptr;
        if (x->last_signed) {
          if (x->lasttsig != nullptr) kel_buffer_free(&x->lasttsig);
          r = dns_message_getquerytsig(msg, x->mctx, &x->lasttsig);
        } else {
          x->tsigctx = msg->tsigctx;
          msg->tsigctx = nullptr;
        }
      }
    }
    if (r != KEL_R_SUCCESS) {
      xlog(x, KEL_LOG_ERROR, "TSIG check failed: %s", kel_result_totext(r));
      break;
    }
    if (msg->rcode != dns_rcode_noerror) {
      r = dns_result_fromrcode(msg->rcode);
      xlog(x, KEL_LOG_INFO, "master answered %s", kel_result_totext(r));
      break;
    }
    x->nmsg++;
    for (kel_result_t n = dns_message_firstname(msg, DNS_SECTION_ANSWER);
         n == KEL_R_SUCCESS && r == KEL_R_SUCCESS;
         n = dns_message_nextname(msg, DNS_SECTION_ANSWER)) {
      dns_name_t *name = nullptr;
      dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
      for (dns_rdataset_t *rds = name->list.head; rds != nullptr && r == KEL_R_SUCCESS;
           rds = rds->link.next) {
        for (kel_result_t d = dns_rdataset_first(rds); d == KEL_R_SUCCESS && r == KEL_R_SUCCESS;
             d = dns_rdataset_next(rds)) {
          dns_rdata_t rdata = DNS_RDATA_INIT;
          dns_rdataset_current(rds, &rdata);
          r = xfr_rr(x, name, rds->ttl, &rdata);
        }
      }
    }
  } while (false);
  dns_message_destroy(&msg);
  return r;
}

// --- the connection --------------------------------------------------

void recv_done(kel_task_t *, kel_event_t *event) {
  auto *x = static_cast<xfrin_t *>(event->ev_arg);
  INSIST(event->ev_type == DNS_EVENT_TCPMSG);
  kel_event_free(&event);
  x->pending = false;
  kel_result_t r = x->tcpmsg.result;
  if (x->failure != KEL_R_SUCCESS) {
    xfrin_finish(x);
    return;
  }
  if (r == KEL_R_EOF) r = KEL_R_UNEXPECTEDEND;
  if (r != KEL_R_SUCCESS) {
    xfrin_fail(x, r);
    return;
  }
  x->nbytes += kel_buffer_usedlength(&x->tcpmsg.buffer);
  if (x->nbytes > kMaxBytes) {
    xlog(x, KEL_LOG_ERROR, "more than %llu bytes: cut off",
         static_cast<unsigned long long>(kMaxBytes));
    xfrin_fail(x, KEL_R_RANGE);
    return;
  }
  (void)kel_timer_touch(x->timer);
  r = take_message(x, &x->tcpmsg.buffer);
  if (r != KEL_R_SUCCESS) {
    xfrin_fail(x, r);
    return;
  }
  if (x->state == State::end) {
    if (x->key != nullptr && !x->last_signed) {
      // The last message must be signed: unsigned ones only ride between.
      xlog(x, KEL_LOG_ERROR, "last message not signed");
      xfrin_fail(x, DNS_R_EXPECTEDTSIG);
      return;
    }
    xfrin_finish(x);
    return;
  }
  read_next(x);
}

void read_next(xfrin_t *x) {
  kel_result_t r = dns_tcpmsg_readmessage(&x->tcpmsg, x->zone->task, recv_done, x);
  if (r != KEL_R_SUCCESS) {
    xfrin_fail(x, r);
    return;
  }
  x->pending = true;
}

void send_done(kel_task_t *, kel_event_t *event) {
  auto *x = static_cast<xfrin_t *>(event->ev_arg);
  kel_result_t r = static_cast<kel_socketevent_t *>(event)->result;
  kel_event_free(&event);
  x->pending = false;
  if (x->failure != KEL_R_SUCCESS) {
    xfrin_finish(x);
    return;
  }
  if (r != KEL_R_SUCCESS) {
    xfrin_fail(x, r);
    return;
  }
  dns_tcpmsg_init(x->mctx, x->sock, &x->tcpmsg);
  x->tcpmsg_valid = true;
  read_next(x);
}

void connect_done(kel_task_t *, kel_event_t *event) {
  auto *x = static_cast<xfrin_t *>(event->ev_arg);
  kel_result_t r = static_cast<kel_socket_connev_t *>(event)->result;
  kel_event_free(&event);
  x->pending = false;
  if (x->failure != KEL_R_SUCCESS) {
    xfrin_finish(x);
    return;
  }
  if (r == KEL_R_SUCCESS) r = render_query(x);
  if (r == KEL_R_SUCCESS) {
    kel_region_t region = {x->query.data(), static_cast<unsigned int>(x->query.size())};
    r = kel__socket_send(x->sock, &region, x->zone->task, send_done, x);
  }
  if (r != KEL_R_SUCCESS) {
    xfrin_fail(x, r);
    return;
  }
  x->pending = true;
}

void timer_fired(kel_task_t *, kel_event_t *event) {
  auto *x = static_cast<xfrin_t *>(event->ev_arg);
  kel_event_free(&event);
  if (x->finished) return;
  xlog(x, KEL_LOG_ERROR, "timed out (max-transfer-time-in or max-transfer-idle-in)");
  xfrin_fail(x, KEL_R_TIMEDOUT);
}

// Ends the transfer with `result` once the operation outstanding has come
// back (it is cancelled).
void xfrin_fail(xfrin_t *x, kel_result_t result) {
  if (x->failure == KEL_R_SUCCESS) x->failure = result;
  if (!x->pending) {
    xfrin_finish(x);
    return;
  }
  if (x->tcpmsg_valid) dns_tcpmsg_cancelread(&x->tcpmsg);
  kel__socket_cancel(x->sock, x->zone->task, KEL_SOCKCANCEL_ALL);
}

void xfrin_destroy(xfrin_t *x) {
  {
    std::lock_guard<std::mutex> g(x->zone->lock);
    if (x->zone->xfrin == x) x->zone->xfrin = nullptr;
  }
  if (x->timer != nullptr) kel_timer_detach(&x->timer);
  if (x->tcpmsg_valid) dns_tcpmsg_invalidate(&x->tcpmsg);
  if (x->sock != nullptr) kel__socket_detach(&x->sock);
  if (x->tsigctx != nullptr) dns_tsigctx_destroy(&x->tsigctx);
  if (x->lasttsig != nullptr) kel_buffer_free(&x->lasttsig);
  if (x->key != nullptr) dns_tsigkey_detach(&x->key);
  if (x->loading) {
    // What was loaded is dropped with the database.
    (void)dns_db_endload(x->newdb, &x->callbacks);
    x->loading = false;
  }
  dns_diff_clear(&x->pending_adds);
  dns_diff_clear(&x->seq);
  for (dns_diff_t &d : x->sequences) dns_diff_clear(&d);
  dns_diff_clear(&x->changes);
  if (x->first_soa != nullptr) dns_difftuple_free(&x->first_soa);
  if (x->newdb != nullptr) dns_db_detach(&x->newdb);
  if (x->ver != nullptr) dns_db_closeversion(x->db, &x->ver, false);
  if (x->journal != nullptr) dns_journal_destroy(&x->journal);
  if (x->db != nullptr) dns_db_detach(&x->db);
  // Last: the transfer's version is committed or dropped by now.
  if (x->journal_held) dns_internal::zone_journal_release(x->zone);
  dns_zone_t *zone = x->zone;
  kel_mem_t *mctx = x->mctx;
  delete x;
  kel_mem_detach(&mctx);
  dns_zone_detach(&zone);
}

// ixfr-from-differences on a whole-zone transfer: the change from the
// data served to the data received, into the journal.  Data equal to
// what is served (a forced retransfer) leave the journal as it is: it
// still ends at these data, and the secondaries' IXFR needs its history.
bool journal_difference(xfrin_t *x, const char *jfile) {
  if (!x->zone->option(DNS_ZONEOPT_IXFRFROMDIFFS)) return false;
  dns_db_t *old = nullptr;
  if (dns_zone_getdb(x->zone, &old) != KEL_R_SUCCESS) return false;
  dns_dbversion_t *oldver = nullptr, *newver = nullptr;
  dns_db_currentversion(old, &oldver);
  dns_db_currentversion(x->newdb, &newver);
  kel_result_t r = dns_db_diff(x->mctx, old, oldver, x->newdb, newver, jfile);
  dns_db_closeversion(x->newdb, &newver, false);
  dns_db_closeversion(old, &oldver, false);
  dns_db_detach(&old);
  return r == KEL_R_SUCCESS || r == DNS_R_UNCHANGED;
}

void xfrin_finish(xfrin_t *x) {
  x->finished = true;
  dns_zone_t *zone = x->zone;
  kel_result_t result = x->failure;
  const bool was_ixfr = x->reqtype == dns_rdatatype_ixfr && !x->axfr_style;
  if (result == KEL_R_SUCCESS && x->state != State::end) result = KEL_R_UNEXPECTEDEND;
  bool newdata = false;
  bool replaced = false;
  dns_db_t *db = nullptr;
  if (result == KEL_R_SUCCESS && !x->uptodate) {
    if (x->newdb != nullptr) {
      result = flush_adds(x);
      kel_result_t e = dns_db_endload(x->newdb, &x->callbacks);
      x->loading = false;
      if (result == KEL_R_SUCCESS) result = e;
      if (result == KEL_R_SUCCESS)
        result = dns_internal::zone_transfer_checks(zone, x->newdb, nullptr);
      if (result == KEL_R_SUCCESS) {
        dns_internal::zone_journal_restart(
            zone, [x](const char *journal) { return journal_difference(x, journal); });
        dns_db_attach(x->newdb, &db);
        replaced = newdata = true;
      }
    } else if (x->ver != nullptr) {
      result = dns_internal::zone_transfer_checks(zone, x->db, x->ver);
      if (result == KEL_R_SUCCESS) result = ixfr_write_journal(x);
      if (x->journal != nullptr) dns_journal_destroy(&x->journal);
      if (result == KEL_R_SUCCESS) {
        ixfr_keep_changes(x);
        dns_db_closeversion(x->db, &x->ver, true);
        dns_db_attach(x->db, &db);
        newdata = true;
      }
    }
  }
  char addr[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&x->master, addr, sizeof(addr));
  if (zone->stats != nullptr)
    kel_stats_increment(zone->stats, result == KEL_R_SUCCESS ? dns_zonestatscounter_xfrsuccess
                                                             : dns_zonestatscounter_xfrfail);
  if (result == KEL_R_SUCCESS)
    xlog(x, KEL_LOG_INFO, "%s: %llu records in %u messages",
         x->uptodate ? "up to date" : "completed", static_cast<unsigned long long>(x->nrecs),
         x->nmsg);
  else
    xlog(x, KEL_LOG_ERROR, "failed: %s", kel_result_totext(result));
  const bool uptodate = x->uptodate;
  const kel_sockaddr_t master = x->master;
  dns_zonemgr_t *zmgr = x->zmgr;
  x->zmgr = nullptr;
  dns_zone_t *ref = nullptr;
  dns_zone_attach(zone, &ref);
  dns_diff_t changes;
  dns_diff_init(x->mctx, &changes);
  while (dns_difftuple_t *t = x->changes.tuples.head) {
    dns_diff_unlink(&x->changes, t);
    dns_diff_append(&changes, &t);
  }
  xfrin_destroy(x);
  if (zmgr != nullptr) {
    dns_zonemgr_xfrdone(zmgr, &master);
    dns_zonemgr_detach(&zmgr);
  }
  if (newdata) {
    dns_internal::zone_newdata(ref, db, replaced, &changes);
    dns_db_detach(&db);
  }
  dns_diff_clear(&changes);
  dns_internal::zone_xfrdone(ref, result, was_ixfr && result != KEL_R_SUCCESS, uptodate);
  dns_zone_detach(&ref);
}

xfrin_t *xfrin_new(dns_zone_t *zone, dns_rdatatype_t kind) {
  auto *x = new xfrin_t;
  dns_zone_attach(zone, &x->zone);
  kel_mem_attach(zone->mctx, &x->mctx);
  dns_diff_init(x->mctx, &x->pending_adds);
  dns_diff_init(x->mctx, &x->seq);
  dns_diff_init(x->mctx, &x->changes);
  x->reqtype = kind;
  return x;
}

}  // namespace

namespace dns_internal {

kel_result_t zone_xfrin_feed(dns_zone_t *zone, dns_rdatatype_t kind, const unsigned char *data,
                             std::size_t length) {
  xfrin_t *x = xfrin_new(zone, kind);
  x->our_serial = dns_zone_getserial(zone);
  kel_result_t r = KEL_R_SUCCESS;
  bool first = true;
  // Frames as on the connection: a two-byte length, then the message.
  while (r == KEL_R_SUCCESS && x->state != State::end && length >= 2) {
    const std::size_t n = (std::size_t(data[0]) << 8) | data[1];
    data += 2;
    length -= 2;
    if (n > length || n < 12) {
      r = KEL_R_UNEXPECTEDEND;
      break;
    }
    if (first) x->id = static_cast<dns_messageid_t>((data[0] << 8) | data[1]);
    first = false;
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<unsigned char *>(data), static_cast<unsigned int>(n));
    kel_buffer_add(&b, static_cast<unsigned int>(n));
    r = take_message(x, &b);
    data += n;
    length -= n;
  }
  if (r == KEL_R_SUCCESS && x->state != State::end) r = KEL_R_UNEXPECTEDEND;
  if (r == KEL_R_SUCCESS && x->newdb != nullptr) {
    r = flush_adds(x);
    kel_result_t e = dns_db_endload(x->newdb, &x->callbacks);
    x->loading = false;
    if (r == KEL_R_SUCCESS) r = e;
  }
  // Whatever was built is dropped: the zone never sees it.
  xfrin_destroy(x);
  return r;
}

void zone_xfrin_start(dns_zone_t *zone, unsigned int master, dns_rdatatype_t kind) {
  kel_sockaddr_t from;
  dns_zonemgr_t *zmgr = nullptr;
  if (zone_xfr_place(zone, master, kind, &from, &zmgr)) zone_xfrin_begin(zone, master, kind, from, zmgr);
}

void zone_xfrin_begin(dns_zone_t *zone, unsigned int master, dns_rdatatype_t kind,
                      const kel_sockaddr_t &from, dns_zonemgr_t *zmgr) {
  xfrin_t *x = xfrin_new(zone, kind);
  x->zmgr = zmgr;
  std::uint32_t maxtime, idle;
  x->master = from;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    maxtime = zone->maxxfrin;
    idle = zone->idlein;
  }
  x->key = zone_findkey(zone, zone->masters[master].key.get());
  xlog(x, KEL_LOG_INFO, "started%s", x->key != nullptr ? " (TSIG)" : "");
  kel_result_t r = kel__socket_create(dns_zonemgr_getsocketmgr(zmgr),
                                      kel_sockaddr_pf(&x->master), kel_sockettype_tcp, &x->sock);
  const kel_sockaddr_t *src = zone_xfrsource(zone, &x->master);
  if (r == KEL_R_SUCCESS) r = kel__socket_bind(x->sock, src, 0);
  if (r == KEL_R_SUCCESS)
    r = kel_timer_create(dns_zonemgr_gettimermgr(zmgr), kel_timertype_inactive, nullptr,
                         nullptr, zone->task, timer_fired, x, &x->timer);
  if (r == KEL_R_SUCCESS) r = dns_timer_setidle(x->timer, maxtime, idle, false);
  if (r == KEL_R_SUCCESS) r = kel__socket_connect(x->sock, &x->master, zone->task, connect_done, x);
  if (r == KEL_R_SUCCESS) {
    x->pending = true;
    std::lock_guard<std::mutex> g(zone->lock);
    zone->xfrin = x;
    return;
  }
  x->failure = r;
  xfrin_finish(x);
}

void zone_xfrin_cancel(dns_zone_t *zone) {
  xfrin_t *x = nullptr;
  {
    std::lock_guard<std::mutex> g(zone->lock);
    x = static_cast<xfrin_t *>(zone->xfrin);
  }
  if (x != nullptr && !x->finished) xfrin_fail(x, KEL_R_CANCELED);
}

}  // namespace dns_internal
