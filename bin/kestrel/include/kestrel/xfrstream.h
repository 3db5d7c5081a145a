// Record streams of outgoing zone transfers: where the records of an
// answer come from (the whole zone, the journal's differences since a
// serial, or the SOA alone) behind one small table of operations, so the
// sender asks only for the first, current and next record and says when
// the stream may let go of the database between messages.
//
// The compound stream puts an SOA stream before and after another stream:
// the SOA ... SOA framing of AXFR and IXFR answers.  The whole-zone stream
// never yields an SOA itself, so the apex SOA appears only as the frame.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

struct rrstream_t;

struct rrstream_methods_t {
  // success, or KEL_R_NOMORE for an empty stream.
  kel_result_t (*first)(rrstream_t *stream);
  // success or KEL_R_NOMORE.
  kel_result_t (*next)(rrstream_t *stream);
  // The record the stream is on; name and rdata stay the stream's until
  // it moves.
  void (*current)(rrstream_t *stream, dns_name_t **name, std::uint32_t *ttl,
                  dns_rdata_t **rdata);
  // Lets go of the database between two messages; the position is kept.
  void (*pause)(rrstream_t *stream);
  void (*destroy)(rrstream_t **streamp);
};

struct rrstream_t {
  kel_mem_t *mctx;  // a reference
  const rrstream_methods_t *methods;
};

// The journal's transactions from begin_serial to end_serial.
// KEL_R_NOTFOUND without a journal file, KEL_R_RANGE when the journal
// does not cover the serials.
kel_result_t ixfr_rrstream_create(kel_mem_t *mctx, const char *journal_filename,
                                  std::uint32_t begin_serial, std::uint32_t end_serial,
                                  rrstream_t **streamp);
// Every record of the version but the SOA records (the version must stay
// open for the stream's life).
kel_result_t axfr_rrstream_create(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                  rrstream_t **streamp);
// The version's SOA record alone.
kel_result_t soa_rrstream_create(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                 rrstream_t **streamp);
// SOA, every other record of the version, SOA: the compound of the two
// streams above in one, over the zone database's own record walk.
// KEL_R_NOTIMPLEMENTED for a database of another kind (the compound
// serves those).
kel_result_t zone_rrstream_create(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *ver,
                                  rrstream_t **streamp);
// SOA, data, SOA: takes both streams over (*soa_stream and *data_stream
// become NULL on success).
kel_result_t compound_rrstream_create(kel_mem_t *mctx, rrstream_t **soa_stream,
                                      rrstream_t **data_stream, rrstream_t **streamp);

inline kel_result_t rrstream_first(rrstream_t *s) { return s->methods->first(s); }
inline kel_result_t rrstream_next(rrstream_t *s) { return s->methods->next(s); }
inline void rrstream_current(rrstream_t *s, dns_name_t **name, std::uint32_t *ttl,
                             dns_rdata_t **rdata) {
  s->methods->current(s, name, ttl, rdata);
}
inline void rrstream_pause(rrstream_t *s) { s->methods->pause(s); }
inline void rrstream_destroy(rrstream_t **sp) { (*sp)->methods->destroy(sp); }
