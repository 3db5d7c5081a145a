// Rendering: the reserved space, sections with their truncation rules,
// the OPT, the signature and the header.
//
// The space reserved for the OPT and the signature is kept out of reach
// of the sections by shortening the buffer while they render, so those
// trailing records always fit, even in a truncated reply.
#include <cstring>

#include <kel/assertions.h>

#include <dns/message.h>
#include <dns/result.h>
#include <dns/sig0.h>
#include <dns/tsig.h>

#include "../name/compressimpl.h"
#include "../rdatasetimpl.h"
#include "msgimpl.h"

using namespace dns_msg;

namespace dns_msg {

// Worst-case room for the trailing signature record, or 0 when no key is set. For SIG(0) the
// signer name is taken at its maximum, so with 255 octets the sum is 1 + 10 + 18 + 255 + 512 =
// 796. dns_message_renderreset and the key setters both derive sig_reserved from this.
unsigned int sigreserve(dns_message_t *msg) {
  unsigned int n = 0;
  if (msg->tsigkey != nullptr) n += dns_message_tsigreserve(msg->tsigkey);
  // SIG(0): root owner, fixed fields, signer and a signature of up to
  // 512 bytes (RSA-4096).
  if (msg->sig0key != nullptr) n += 1 + 10 + 18 + DNS_NAME_MAXWIRE + 512;
  return n;
}

}  // namespace dns_msg

namespace {

// The buffer length the sections may use.
struct Shrink {
  kel_buffer_t *b;
  unsigned int saved;
  // Shortens the buffer for the lifetime of the object; the destructor puts the length back on
  // each return path. The limit does not go below what is already used: with length 512, reserved
  // 100 and used 450, the limit of 412 is raised to 450, which leaves no room but keeps the buffer
  // consistent.
  Shrink(kel_buffer_t *buf, unsigned int reserved) : b(buf), saved(buf->length) {
    unsigned int limit = buf->length - reserved;
    b->length = limit < b->used ? b->used : limit;
  }
  ~Shrink() { b->length = saved; }
};

bool is_dnssec_type(dns_rdatatype_t t) {
  return t == dns_rdatatype_rrsig || t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3 ||
         t == dns_rdatatype_dnskey;
}

// Type of the first question's first rdataset, or 0 when the message has no question.
dns_rdatatype_t question_type(dns_message_t *msg) {
  dns_name_t *q = msg->sections[DNS_SECTION_QUESTION].head;
  if (q == nullptr || q->list.head == nullptr) return 0;
  return q->list.head->type;
}

// Whether an rdataset is left out under the options.
bool omitted(dns_message_t *msg, dns_section_t section, dns_rdataset_t *rds,
             unsigned int options, bool *filtered) {
  // A signature counts as the type it covers, so that it shares the fate of the records it signs.
  dns_rdatatype_t effective = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
  if ((options & DNS_MESSAGERENDER_OMITDNSSEC) != 0 && is_dnssec_type(rds->type)) {
    // With question type A, an RRSIG covering A is kept in the answer section and one covering MX
    // is dropped; in the other sections both are dropped.
    if (!(section == DNS_SECTION_ANSWER && effective == question_type(msg))) return true;
  }
  if ((options & DNS_MESSAGERENDER_FILTER_AAAA) != 0 && effective == dns_rdatatype_aaaa) {
    // filtered is left alone for additional data, so dropping an AAAA there does not cost the
    // reply its AD flag.
    if (section == DNS_SECTION_ANSWER || section == DNS_SECTION_AUTHORITY) *filtered = true;
    return true;
  }
  return false;
}

// Writes straight at the buffer's base and leaves the used length alone, since
// dns_message_renderbegin has already claimed these octets. It can therefore run again whenever
// the counts have changed.
void write_header(dns_message_t *msg) {
  unsigned char *p = static_cast<unsigned char *>(msg->buffer->base);
  // Each part is masked to its own bits. The low four bits of the rcode go here; the higher ones
  // travel in the OPT's TTL, set in dns_message_renderend.
  unsigned int word = (msg->flags & DNS_MESSAGE_FLAG_MASK) |
                      ((unsigned(msg->opcode) << DNS_MESSAGE_OPCODE_SHIFT) &
                       DNS_MESSAGE_OPCODE_MASK) |
                      (msg->rcode & DNS_MESSAGE_RCODE_MASK);
  p[0] = std::uint8_t(msg->id >> 8);
  p[1] = std::uint8_t(msg->id);
  p[2] = std::uint8_t(word >> 8);
  p[3] = std::uint8_t(word);
  // The counts sit at offsets 4, 6, 8 and 10 in section order, high octet first.
  for (int s = 0; s < DNS_SECTION_MAX; s++) {
    p[4 + 2 * s] = std::uint8_t(msg->counts[s] >> 8);
    p[5 + 2 * s] = std::uint8_t(msg->counts[s]);
  }
}

// `ownerat`: where the name's earlier rdatasets put it (a pointer to it
// is what compression would find), kept from one rdataset to the next.
kel_result_t render_rdataset(dns_message_t *msg, dns_name_t *name, dns_rdataset_t *rds,
                             dns_section_t section, unsigned int options,
                             unsigned int *ownerat) {
  unsigned int count = 0;
  dns_rdatasetorderfunc_t order = (options & DNS_MESSAGERENDER_ORDERED) != 0 ? nullptr : msg->order;
  kel_result_t result = dns_rdatasetimpl::towire(rds, name, msg->cctx, msg->buffer, order,
                                                 msg->order_arg,
                                                 (options & DNS_MESSAGERENDER_PARTIAL) != 0, 0,
                                                 &count, ownerat);
  // Added before the result is looked at: with PARTIAL, some records may already be in the buffer
  // when space runs out, and the header has to count them.
  msg->counts[section] += count;
  return result;
}

}  // namespace

// The buffer and the compression context are kept by pointer, so both must outlive their use by
// the message. On KEL_R_NOSPACE the message is unchanged and the call can be repeated with a
// larger buffer.
kel_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                     kel_buffer_t *buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && DNS_COMPRESS_VALID(cctx) && KEL_BUFFER_VALID(buffer));
  REQUIRE(msg->intent == DNS_MESSAGE_INTENTRENDER && msg->buffer == nullptr);
  // Compression offsets count from the buffer's base: the message starts there.
  REQUIRE(kel_buffer_usedlength(buffer) == 0);
  REQUIRE(buffer->length <= 65535);
  unsigned int avail = kel_buffer_availablelength(buffer);
  // The header is tested first so that the unsigned subtraction cannot wrap. With 512 octets
  // available, 500 remain after the header and have to cover msg->reserved.
  if (avail < DNS_MESSAGE_HEADERLEN || avail - DNS_MESSAGE_HEADERLEN < msg->reserved)
    return KEL_R_NOSPACE;
  msg->buffer = buffer;
  msg->cctx = cctx;
  std::memset(kel_buffer_used(buffer), 0, DNS_MESSAGE_HEADERLEN);
  kel_buffer_add(buffer, DNS_MESSAGE_HEADERLEN);
  for (int s = 0; s < DNS_SECTION_MAX; s++) msg->counts[s] = 0;
  return KEL_R_SUCCESS;
}

// Moves a rendering in progress to another buffer. That buffer must be empty so that the copied
// octets keep their offsets from the base, which the compression context relies on. The old buffer
// is neither changed nor released here.
kel_result_t dns_message_renderchangebuffer(dns_message_t *msg, kel_buffer_t *buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && KEL_BUFFER_VALID(buffer) && msg->buffer != nullptr);
  REQUIRE(kel_buffer_usedlength(buffer) == 0 && buffer->length <= 65535);
  kel_region_t used;
  kel_buffer_usedregion(msg->buffer, &used);
  if (kel_buffer_availablelength(buffer) < used.length + msg->reserved) return KEL_R_NOSPACE;
  kel_buffer_putmem(buffer, used.base, used.length);
  msg->buffer = buffer;
  return KEL_R_SUCCESS;
}

kel_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Before dns_message_renderbegin there is no buffer to measure, so the space is just added up
  // and tested there.
  if (msg->buffer != nullptr &&
      kel_buffer_availablelength(msg->buffer) < msg->reserved + space)
    return KEL_R_NOSPACE;
  msg->reserved += space;
  return KEL_R_SUCCESS;
}

// msg->reserved also contains the OPT and signature shares, so a caller must give back no more
// than it reserved itself; the check alone does not tell the shares apart.
void dns_message_renderrelease(dns_message_t *msg, unsigned int space) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && space <= msg->reserved);
  msg->reserved -= space;
}

kel_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                       unsigned int options) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->buffer != nullptr);
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  msg->state = section;
  Shrink shrink(msg->buffer, msg->reserved);

  if (section == DNS_SECTION_QUESTION) {
    for (dns_name_t *n = msg->sections[section].head; n != nullptr; n = n->link.next) {
      unsigned int ownerat = dns_compress_impl::kNoTarget;
      for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
        if ((rds->attributes & DNS_RDATASETATTR_RENDERED) != 0) continue;
        // Questions are rendered with options 0: no filtering and no partial output, whatever the
        // caller passed.
        kel_result_t result = render_rdataset(msg, n, rds, section, 0, &ownerat);
        if (result != KEL_R_SUCCESS) return result;
      }
    }
    return KEL_R_SUCCESS;
  }

  // Additional: required glue first, then the preferred address type,
  // then the rest.
  dns_rdatatype_t preferred = 0;
  if (section == DNS_SECTION_ADDITIONAL) {
    if ((options & DNS_MESSAGERENDER_PREFER_A) != 0)
      preferred = dns_rdatatype_a;
    else if ((options & DNS_MESSAGERENDER_PREFER_AAAA) != 0)
      preferred = dns_rdatatype_aaaa;
  }
  int passes = section == DNS_SECTION_ADDITIONAL ? 3 : 1;
  bool filtered = false;
  kel_result_t result = KEL_R_SUCCESS;
  // Pass 0 takes required rdatasets, pass 1 the preferred type and pass 2 whatever is left.
  // Sections other than additional start at 2 and so get a single pass in list order.
  for (int pass = passes == 1 ? 2 : 0; pass < 3 && result == KEL_R_SUCCESS; pass++) {
    if (pass == 1 && preferred == 0) continue;
    for (dns_name_t *n = msg->sections[section].head; n != nullptr && result == KEL_R_SUCCESS;
         n = n->link.next) {
      unsigned int ownerat = dns_compress_impl::kNoTarget;
      for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
        // The mark keeps a later pass or a repeated call from writing the same rdataset twice;
        // dns_message_renderreset clears it.
        if ((rds->attributes & DNS_RDATASETATTR_RENDERED) != 0) continue;
        bool required = (rds->attributes & DNS_RDATASETATTR_REQUIRED) != 0;
        dns_rdatatype_t eff = rds->type == dns_rdatatype_rrsig ? rds->covers : rds->type;
        if (pass == 0 && !required) continue;
        if (pass == 1 && eff != preferred) continue;
        if (omitted(msg, section, rds, options, &filtered)) continue;
        result = render_rdataset(msg, n, rds, section, options, &ownerat);
        if (result != KEL_R_SUCCESS) {
          // Lack of room for a required rdataset marks the reply as truncated. For others the
          // shortage is just returned, and TC is left to the caller.
          if (result == KEL_R_NOSPACE && required) msg->flags |= DNS_MESSAGEFLAG_TC;
          break;
        }
      }
    }
  }
  // AD would vouch for an answer or authority section from which records have been removed.
  if (filtered) msg->flags &= ~unsigned(DNS_MESSAGEFLAG_AD);
  return result;
}

// Order matters here: OPT, provisional header, signature, final header. An rcode of 16 or more
// without an OPT is refused before anything is written.
kel_result_t dns_message_renderend(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->buffer != nullptr);
  // An extended rcode can only travel in an OPT.
  if ((msg->rcode >> 4) != 0 && msg->opt == nullptr) return DNS_R_FORMERR;

  // What remains in msg->reserved is the caller's own reservation; the other two shares are freed
  // for the records they were meant for.
  msg->reserved -= msg->opt_reserved + msg->sig_reserved;
  kel_result_t result;
  if (msg->opt != nullptr) {
    // The top octet of the TTL carries the upper eight bits of the rcode. For 16, the OPT gets 1
    // and the header's four bits get 0.
    msg->opt->ttl = (msg->opt->ttl & 0x00ffffffU) | (unsigned((msg->rcode >> 4) & 0xffU) << 24);
    dns_rdatalist_t *l = nullptr;
    if (dns_rdatalist_fromrdataset(msg->opt, &l) == KEL_R_SUCCESS) l->ttl = msg->opt->ttl;
    unsigned int count = 0;
    // The OPT may use its own share but not the signature's, which is still to come.
    Shrink shrink(msg->buffer, msg->reserved + msg->sig_reserved);
    result = dns_rdataset_towire(msg->opt, dns_rootname, msg->cctx, msg->buffer, 0, &count);
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
    if (result != KEL_R_SUCCESS) {
      // opt_reserved and sig_reserved still hold their values, so adding them back undoes the
      // subtraction above.
      msg->reserved += msg->opt_reserved + msg->sig_reserved;
      return result;
    }
  }
  msg->opt_reserved = 0;

  // The signatures cover the message with its final header but without
  // themselves in ARCOUNT.
  write_header(msg);
  if (msg->tsigkey != nullptr) {
    Shrink shrink(msg->buffer, msg->reserved);
    result = dns_tsig_sign(msg);
    if (result != KEL_R_SUCCESS) return result;
    unsigned int count = 0;
    result = dns_rdataset_towire(msg->tsig, msg->tsigname, msg->cctx, msg->buffer, 0, &count);
    if (result != KEL_R_SUCCESS) return result;
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
  } else if (msg->sig0key != nullptr) {
    Shrink shrink(msg->buffer, msg->reserved);
    result = dns_sig0_sign(msg);
    if (result != KEL_R_SUCCESS) return result;
    unsigned int count = 0;
    result = dns_rdataset_towire(msg->sig0, dns_rootname, msg->cctx, msg->buffer, 0, &count);
    if (result != KEL_R_SUCCESS) return result;
    msg->counts[DNS_SECTION_ADDITIONAL] += count;
  }
  msg->sig_reserved = 0;
  // ARCOUNT now includes the signature: with two additional records and an OPT, 3 is signed and 4
  // is sent.
  write_header(msg);
  return KEL_R_SUCCESS;
}

// Makes the same message ready for another dns_message_renderbegin. Space taken with
// dns_message_renderreserve is forgotten and has to be reserved again.
void dns_message_renderreset(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->intent == DNS_MESSAGE_INTENTRENDER);
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  for (int s = 0; s < DNS_SECTION_MAX; s++) {
    msg->counts[s] = 0;
    msg->cursors[s] = nullptr;
    for (dns_name_t *n = msg->sections[s].head; n != nullptr; n = n->link.next)
      for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next)
        rds->attributes &= ~unsigned(DNS_RDATASETATTR_RENDERED);
  }
  clearsigs(msg);
  msg->state = -1;
  msg->reserved = 0;
  msg->opt_reserved = 0;
  msg->sig_reserved = 0;
  if (msg->opt != nullptr) {
    // An OPT without options takes 11 octets: root owner 1, type 2, class 2, TTL 4 and RDLENGTH 2.
    // The option data is added to that.
    unsigned int len = 11;
    for (kel_result_t r = dns_rdataset_first(msg->opt); r == KEL_R_SUCCESS;
         r = dns_rdataset_next(msg->opt)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(msg->opt, &rdata);
      len += rdata.length;
    }
    msg->opt_reserved = len;
  }
  msg->sig_reserved = sigreserve(msg);
  msg->reserved = msg->opt_reserved + msg->sig_reserved;
}
