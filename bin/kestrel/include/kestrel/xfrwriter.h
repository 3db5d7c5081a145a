// Writes the records of an outgoing transfer straight into the message
// being rendered, past the message's names and rdatasets: a transfer
// message holds hundreds of records, each of which would otherwise be
// copied into temporaries of its own and compressed as a name of its own.
//
// The message is between dns_message_renderbegin and
// dns_message_renderend, with its compression context (case-sensitive
// for transfers); the question, if any, is rendered first.  The writer
// respects the space the message holds back for its signature, so
// renderend signs and closes the message as usual.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>

struct xfrwriter_t {
  dns_message_t *msg = nullptr;
  // The owner of the record written last, in the spelling it has, and
  // where its rendering starts and ends in the message: the next record
  // of the same owner (most records follow one of their owner) reuses
  // it without a look-up.
  unsigned char owner[DNS_NAME_MAXWIRE];
  unsigned int ownerlen = 0;  // 0: none
  unsigned int owner_start = 0;
  unsigned int owner_end = 0;
};

void xfrwriter_init(xfrwriter_t *w, dns_message_t *msg);

// Appends one record to the answer section and counts it.  KEL_R_NOSPACE
// (or an rdata's own failure) leaves the message as it was.
kel_result_t xfrwriter_add(xfrwriter_t *w, const dns_name_t *owner, std::uint32_t ttl,
                           const dns_rdata_t *rdata);
