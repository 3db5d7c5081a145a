// Record streams of outgoing zone transfers: the journal, the whole
// zone, the SOA alone, and the SOA-framed compound of two of them.
#include <kestrel/xfrstream.h>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/rdatatype.h>
#include <dns/recordwalk.h>
#include <dns/rriterator.h>

namespace {

// The object comes from plain new, so mctx is not its allocator; the stream just holds a reference
// to it for as long as it lives. The payload members keep their null or false defaults until the
// create function fills them, and the destroy functions rely on that.
template <typename T>
T *stream_new(kel_mem_t *mctx, const rrstream_methods_t *methods) {
  T *s = new T();
  s->mctx = nullptr;
  kel_mem_attach(mctx, &s->mctx);
  s->methods = methods;
  return s;
}

// T must be the very type that stream_new made, since the cast is unchecked. Journals, iterators,
// tuples and walks are raw members that delete does not release, so each destroy function lets go
// of its own before it calls this.
template <typename T>
void stream_free(rrstream_t **streamp) {
  T *s = static_cast<T *>(*streamp);
  *streamp = nullptr;
  // Copied out first, because the field is gone once the object is deleted and the reference still
  // has to be given back.
  kel_mem_t *mctx = s->mctx;
  delete s;
  kel_mem_detach(&mctx);
}

void noop_pause(rrstream_t *) {}

// --- journal differences ---------------------------------------------

struct ixfr_rrstream_t : rrstream_t {
  dns_journal_t *journal = nullptr;
};

// The stream keeps no position of its own: the range was set by dns_journal_iter_init at creation,
// and the journal handle remembers which record is the current one.
kel_result_t ixfr_first(rrstream_t *s) {
  return dns_journal_first_rr(static_cast<ixfr_rrstream_t *>(s)->journal);
}
kel_result_t ixfr_next(rrstream_t *s) {
  return dns_journal_next_rr(static_cast<ixfr_rrstream_t *>(s)->journal);
}
void ixfr_current(rrstream_t *s, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  dns_journal_current_rr(static_cast<ixfr_rrstream_t *>(s)->journal, name, ttl, rdata);
}
void ixfr_destroy(rrstream_t **sp) {
  auto *s = static_cast<ixfr_rrstream_t *>(*sp);
  if (s->journal != nullptr) dns_journal_destroy(&s->journal);
  stream_free<ixfr_rrstream_t>(sp);
}
const rrstream_methods_t ixfr_methods = {ixfr_first, ixfr_next, ixfr_current, noop_pause,
                                         ixfr_destroy};

// --- the whole zone, SOA left out ------------------------------------

struct axfr_rrstream_t : rrstream_t {
  dns_rriterator_t it{};
  // Set once dns_rriterator_init has succeeded; axfr_destroy reads it so that an iterator that was
  // never set up is not torn down.
  bool it_valid = false;
};

// From the rdataset the iterator is on: taking its record just to read
// the type cost as much as the record itself, on every record.
bool current_is_soa(const dns_rriterator_t *it) { return it->rdataset.type == dns_rdatatype_soa; }

// Takes the result of the move just made and keeps moving while it succeeded and landed on an SOA.
// Failure and end pass through unchanged, so a zone that holds nothing but its SOA gives
// KEL_R_NOMORE straight from axfr_first.
kel_result_t axfr_skip_soa(axfr_rrstream_t *s, kel_result_t r) {
  while (r == KEL_R_SUCCESS && current_is_soa(&s->it)) r = dns_rriterator_next(&s->it);
  return r;
}
kel_result_t axfr_first(rrstream_t *s) {
  auto *a = static_cast<axfr_rrstream_t *>(s);
  return axfr_skip_soa(a, dns_rriterator_first(&a->it));
}
kel_result_t axfr_next(rrstream_t *s) {
  auto *a = static_cast<axfr_rrstream_t *>(s);
  return axfr_skip_soa(a, dns_rriterator_next(&a->it));
}
void axfr_current(rrstream_t *s, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  dns_rriterator_current(&static_cast<axfr_rrstream_t *>(s)->it, name, ttl, nullptr, rdata);
}
void axfr_pause(rrstream_t *s) { dns_rriterator_pause(&static_cast<axfr_rrstream_t *>(s)->it); }
void axfr_destroy(rrstream_t **sp) {
  auto *s = static_cast<axfr_rrstream_t *>(*sp);
  if (s->it_valid) dns_rriterator_destroy(&s->it);
  stream_free<axfr_rrstream_t>(sp);
}
const rrstream_methods_t axfr_methods = {axfr_first, axfr_next, axfr_current, axfr_pause,
                                         axfr_destroy};

// --- the SOA alone ---------------------------------------------------

struct soa_rrstream_t : rrstream_t {
  dns_difftuple_t *soa = nullptr;
};

// One record and no position to keep: first succeeds however often it is called. That lets the
// compound use the same stream object both as its opening and as its closing component.
kel_result_t soa_first(rrstream_t *) { return KEL_R_SUCCESS; }
kel_result_t soa_next(rrstream_t *) { return KEL_R_NOMORE; }
// Hands out pointers into the stream's own tuple, so they go stale when the stream is destroyed.
void soa_current(rrstream_t *s, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  dns_difftuple_t *t = static_cast<soa_rrstream_t *>(s)->soa;
  *name = &t->name;
  *ttl = t->ttl;
  *rdata = &t->rdata;
}
void soa_destroy(rrstream_t **sp) {
  auto *s = static_cast<soa_rrstream_t *>(*sp);
  if (s->soa != nullptr) dns_difftuple_free(&s->soa);
  stream_free<soa_rrstream_t>(sp);
}
const rrstream_methods_t soa_methods = {soa_first, soa_next, soa_current, noop_pause,
                                        soa_destroy};

// --- the whole zone framed by its SOA, in one -------------------------

// What the compound of the SOA and the whole-zone streams gives, over
// the zone database's own record walk: a million-record transfer paid
// for two layers of streams and a record look per record otherwise.
struct zone_rrstream_t : rrstream_t {
  dns_difftuple_t *soa = nullptr;
  dns_recordwalk_t *walk = nullptr;
  int state = 0;  // 0 the SOA before, 1 the records, 2 the SOA after
};

// Rewinds the state alone. The walk is left as it is until zone_next leaves state 0 and restarts
// it with dns_recordwalk_first.
kel_result_t zone_first(rrstream_t *s) {
  static_cast<zone_rrstream_t *>(s)->state = 0;
  return KEL_R_SUCCESS;
}
// With two records in the walk, the calls after zone_first give record, record, closing SOA, then
// KEL_R_NOMORE, with state going 1, 1, 2, 2. An empty walk goes from 0 straight to 2. Any other
// failure leaves the state alone and is returned.
kel_result_t zone_next(rrstream_t *s) {
  auto *z = static_cast<zone_rrstream_t *>(s);
  if (z->state == 2) return KEL_R_NOMORE;
  kel_result_t r =
      z->state == 0 ? dns_recordwalk_first(z->walk) : dns_recordwalk_next(z->walk);
  if (r == KEL_R_SUCCESS) {
    z->state = 1;
  } else if (r == KEL_R_NOMORE) {
    z->state = 2;
    // The end of the walk is a success to the caller, because the closing SOA is still to be
    // handed out.
    r = KEL_R_SUCCESS;
  }
  return r;
}
void zone_current(rrstream_t *s, dns_name_t **name, std::uint32_t *ttl, dns_rdata_t **rdata) {
  auto *z = static_cast<zone_rrstream_t *>(s);
  if (z->state == 1) {
    dns_recordwalk_current(z->walk, name, ttl, rdata);
    return;
  }
  *name = &z->soa->name;
  *ttl = z->soa->ttl;
  *rdata = &z->soa->rdata;
}
void zone_destroy(rrstream_t **sp) {
  auto *z = static_cast<zone_rrstream_t *>(*sp);
  if (z->walk != nullptr) dns_recordwalk_destroy(&z->walk);
  if (z->soa != nullptr) dns_difftuple_free(&z->soa);
  stream_free<zone_rrstream_t>(sp);
}
// The walk holds no lock between calls.
const rrstream_methods_t zone_methods = {zone_first, zone_next, zone_current, noop_pause,
                                         zone_destroy};

// --- SOA, data, SOA --------------------------------------------------

struct compound_rrstream_t : rrstream_t {
  rrstream_t *components[3] = {nullptr, nullptr, nullptr};
  std::int32_t state = -1;  // the active component; -1 before first
  // Outcome of the last move; compound_current insists that it was a success, so no record is read
  // after an end or an error.
  kel_result_t result = KEL_R_FAILURE;
};

// Components that turn out empty are stepped over, so the first record may come from a later one.
// KEL_R_NOMORE comes back only when the last component is empty too.
kel_result_t compound_first(rrstream_t *s) {
  auto *c = static_cast<compound_rrstream_t *>(s);
  c->state = 0;
  c->result = rrstream_first(c->components[0]);
  while (c->result == KEL_R_NOMORE && c->state < 2) {
    c->state++;
    c->result = rrstream_first(c->components[c->state]);
  }
  return c->result;
}

// Needs compound_first before it, since state -1 trips the INSIST. With three data records the
// components serve one, three and one, five in all; each KEL_R_NOMORE before the last component is
// swallowed and the next component's first record takes its place.
kel_result_t compound_next(rrstream_t *s) {
  auto *c = static_cast<compound_rrstream_t *>(s);
  INSIST(c->state >= 0 && c->state <= 2);
  c->result = rrstream_next(c->components[c->state]);
  while (c->result == KEL_R_NOMORE) {
    // The used-up component is paused before it is left, as later calls to compound_pause reach
    // the active component alone. For the whole-zone stream this goes on to dns_rriterator_pause.
    rrstream_pause(c->components[c->state]);
    if (c->state == 2) return KEL_R_NOMORE;
    c->state++;
    c->result = rrstream_first(c->components[c->state]);
  }
  return c->result;
}

void compound_current(rrstream_t *s, dns_name_t **name, std::uint32_t *ttl,
                      dns_rdata_t **rdata) {
  auto *c = static_cast<compound_rrstream_t *>(s);
  INSIST(c->state >= 0 && c->state <= 2);
  INSIST(c->result == KEL_R_SUCCESS);
  rrstream_current(c->components[c->state], name, ttl, rdata);
}

void compound_pause(rrstream_t *s) {
  auto *c = static_cast<compound_rrstream_t *>(s);
  INSIST(c->state >= 0 && c->state <= 2);
  rrstream_pause(c->components[c->state]);
}

void compound_destroy(rrstream_t **sp) {
  auto *c = static_cast<compound_rrstream_t *>(*sp);
  // The last component is the first one again.
  rrstream_destroy(&c->components[0]);
  rrstream_destroy(&c->components[1]);
  // Cleared by hand: it points at the object freed through components[0], and destroying it as
  // well would free that twice.
  c->components[2] = nullptr;
  stream_free<compound_rrstream_t>(sp);
}
const rrstream_methods_t compound_methods = {compound_first, compound_next, compound_current,
                                             compound_pause, compound_destroy};

}  // namespace

// The stream is made last, after the journal is open and the serial range accepted, so a failure
// has at most the journal to close. The journal's own result code reaches the caller unchanged.
kel_result_t ixfr_rrstream_create(kel_mem_t *mctx, const char *journal_filename,
                                  std::uint32_t begin_serial, std::uint32_t end_serial,
                                  rrstream_t **streamp) {
  REQUIRE(streamp != nullptr && *streamp == nullptr);
  REQUIRE(journal_filename != nullptr);
  dns_journal_t *j = nullptr;
  kel_result_t r = dns_journal_open(mctx, journal_filename, DNS_JOURNAL_READ, &j);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_journal_iter_init(j, begin_serial, end_serial);
  if (r != KEL_R_SUCCESS) {
    dns_journal_destroy(&j);
    return r;
  }
  auto *s = stream_new<ixfr_rrstream_t>(mctx, &ixfr_methods);
  s->journal = j;
  *streamp = s;
  return KEL_R_SUCCESS;
}

kel_result_t axfr_rrstream_create(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                  rrstream_t **streamp) {
  REQUIRE(streamp != nullptr && *streamp == nullptr);
  auto *s = stream_new<axfr_rrstream_t>(mctx, &axfr_methods);
  kel_result_t r = dns_rriterator_init(&s->it, db, ver, 0);
  if (r != KEL_R_SUCCESS) {
    rrstream_t *base = s;
    // it_valid is still false here, so this frees the stream without touching the iterator.
    axfr_destroy(&base);
    return r;
  }
  s->it_valid = true;
  *streamp = s;
  return KEL_R_SUCCESS;
}

kel_result_t soa_rrstream_create(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                 rrstream_t **streamp) {
  REQUIRE(streamp != nullptr && *streamp == nullptr);
  dns_difftuple_t *soa = nullptr;
  kel_result_t r = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_EXISTS, &soa);
  if (r != KEL_R_SUCCESS) return r;
  auto *s = stream_new<soa_rrstream_t>(mctx, &soa_methods);
  s->soa = soa;
  *streamp = s;
  return KEL_R_SUCCESS;
}

// Walk, SOA tuple and stream are acquired in that order, and each failure gives back what came
// before it. Once stored in the stream, walk and tuple belong to it and go in zone_destroy.
kel_result_t zone_rrstream_create(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                  rrstream_t **streamp) {
  REQUIRE(streamp != nullptr && *streamp == nullptr);
  dns_recordwalk_t *walk = nullptr;
  kel_result_t r = dns_recordwalk_create(db, ver, dns_rdatatype_soa, &walk);
  if (r != KEL_R_SUCCESS) return r;
  dns_difftuple_t *soa = nullptr;
  r = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_EXISTS, &soa);
  if (r != KEL_R_SUCCESS) {
    dns_recordwalk_destroy(&walk);
    return r;
  }
  auto *z = stream_new<zone_rrstream_t>(mctx, &zone_methods);
  z->walk = walk;
  z->soa = soa;
  *streamp = z;
  return KEL_R_SUCCESS;
}

// Takes both streams over and nulls the caller's pointers, so the caller must not destroy them
// afterwards. The SOA stream fills slots 0 and 2 and is therefore started twice in one pass; it
// has to be restartable.
kel_result_t compound_rrstream_create(kel_mem_t *mctx, rrstream_t **soa_stream,
                                      rrstream_t **data_stream, rrstream_t **streamp) {
  REQUIRE(streamp != nullptr && *streamp == nullptr);
  REQUIRE(soa_stream != nullptr && *soa_stream != nullptr);
  REQUIRE(data_stream != nullptr && *data_stream != nullptr);
  auto *c = stream_new<compound_rrstream_t>(mctx, &compound_methods);
  c->components[0] = *soa_stream;
  c->components[1] = *data_stream;
  c->components[2] = *soa_stream;
  *soa_stream = nullptr;
  *data_stream = nullptr;
  *streamp = c;
  return KEL_R_SUCCESS;
}
