// DNS64 and AAAA filtering on the answer path.
//
// DNS64: an AAAA question without usable AAAA data is looked up again for
// A, and the A records become AAAA records under each of the view's
// prefixes that applies to the client.  AAAA filtering: IPv4 clients of
// names that also have A records get no AAAA records.
//
// No signature covers a synthesized or filtered rrset, so neither is ever
// given as secure, whatever the trust of the data it came from.
#include <algorithm>
#include <cstring>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/netaddr.h>

#include <dns/db.h>
#include <dns/dns64.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/view.h>

#include <kestrel/server.h>

#include "query_p.h"

namespace {

kel_netaddr_t peer_netaddr(const ns_client_t *client) {
  kel_netaddr_t na;
  kel_netaddr_fromsockaddr(&na, &client->peeraddr);
  return na;
}

const dns_aclenv_t *acl_env(const ns_client_t *client) { return &client->view->aclenv; }

// The two bits tell the DNS64 code whether recursion is allowed for this request and whether the
// data came with signatures. An rdataset that was allocated but never bound counts as no
// signature.
unsigned int dns64_flags(const ns_client_t *client, const dns_rdataset_t *sigrdataset) {
  unsigned int flags = 0;
  if ((client->query.attributes & NS_QUERYATTR_RECURSIONOK) != 0) flags |= DNS_DNS64_RECURSIVE;
  if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset)) flags |= DNS_DNS64_DNSSEC;
  return flags;
}

// Synthesized and filtered data: below secure trust, and the response
// loses its AD.
void not_secure(ns_client_t *client, dns_rdataset_t *rdataset, dns_trust_t from) {
  rdataset->trust = from == dns_trust_secure ? dns_trust_answer : from;
  client->query.attributes &= ~NS_QUERYATTR_SECURE;
}

// Records go back one at a time before the list does, because both came from the message's pools
// and returning the list alone would strand its records. The next head is read only after the
// current one is unlinked.
void give_back(dns_message_t *m, dns_rdatalist_t **listp) {
  dns_rdatalist_t *list = *listp;
  while (list->rdata.head != nullptr) {
    dns_rdata_t *r = list->rdata.head;
    dns_rdatalist_unlink(list, r);
    dns_message_puttemprdata(m, &r);
  }
  dns_message_puttemprdatalist(m, listp);
}

// An AAAA rdataset of the records in wire (16 bytes each), with the
// buffer handed to the message; null on a shortage (all released).
dns_rdataset_t *aaaa_rdataset(ns_client_t *client, kel_buffer_t **bufferp, unsigned int count,
                              dns_ttl_t ttl) {
  dns_message_t *m = client->message;
  dns_rdatalist_t *list = nullptr;
  if (dns_message_gettemprdatalist(m, &list) != KEL_R_SUCCESS) return nullptr;
  dns_rdatalist_init(list);
  list->rdclass = dns_rdataclass_in;
  list->type = dns_rdatatype_aaaa;
  list->ttl = ttl;
  // The buffer stays the caller's until the very end. After a null return it is untouched, and
  // both callers free it themselves.
  kel_buffer_t *buffer = *bufferp;
  unsigned char *base = static_cast<unsigned char *>(buffer->base);
  for (unsigned int i = 0; i < count; i++) {
    dns_rdata_t *rdata = nullptr;
    if (dns_message_gettemprdata(m, &rdata) != KEL_R_SUCCESS) {
      give_back(m, &list);
      return nullptr;
    }
    dns_rdata_init(rdata);
    // Record i starts at byte 16 * i, so the third one (i = 2) covers bytes 32 to 47. The rdata
    // only points into the buffer, so the buffer has to live as long as the message uses the
    // records.
    kel_region_t region{base + 16 * i, 16};
    dns_rdata_fromregion(rdata, dns_rdataclass_in, dns_rdatatype_aaaa, &region);
    dns_rdatalist_append(list, rdata);
  }
  dns_rdataset_t *rdataset = query_newrdataset(client);
  if (rdataset == nullptr) {
    give_back(m, &list);
    return nullptr;
  }
  (void)dns_rdatalist_tordataset(list, rdataset);
  // This comes last, once nothing can fail: the message takes over the bytes the records point to,
  // and the caller must not free them afterwards.
  dns_message_takebuffer(m, bufferp);
  return rdataset;
}

}  // namespace

bool is_v4_client(const ns_client_t *client) {
  kel_netaddr_t na = peer_netaddr(client);
  if (na.family == AF_INET) return true;
  if (na.family != AF_INET6) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(na.type.in6.s6_addr, mapped, sizeof(mapped)) == 0;
}

// Returns 0 for no filtering, otherwise the view's configured mode as an integer. The ACL can only
// narrow the set of filtered clients: without one, every IPv4 client of the view is filtered.
int query_filter_mode(ns_client_t *client) {
  dns_view_t *view = client->view;
  if (view->v4_aaaa == dns_v4_aaaa_ok || !is_v4_client(client)) return 0;
  if (view->v4_aaaa_acl != nullptr &&
      ns_client_checkaclsilent(client, nullptr, view->v4_aaaa_acl, true) != KEL_R_SUCCESS)
    return 0;
  return static_cast<int>(view->v4_aaaa);
}

// The DNS64 attribute marks a request that is already in its A lookup. Testing that it is clear
// keeps the substitution from starting a second time for the same question.
bool query_dns64_applies(const ns_client_t *client, dns_rdatatype_t qtype) {
  return qtype == dns_rdatatype_aaaa && client->view->dns64 != nullptr &&
         client->message->rdclass == dns_rdataclass_in &&
         (client->query.attributes & NS_QUERYATTR_DNS64) == 0;
}

// Finds the TTL limit for synthesized records from the zone's SOA: the smaller of its own TTL and
// its minimum field, so 3600 and 300 give 300. UINT32_MAX means no SOA could be read, and
// query_dns64 then falls back to a fixed limit.
std::uint32_t dns64_ttl(dns_db_t *db, dns_dbversion_t *version) {
  dns_dbnode_t *node = nullptr;
  if (dns_db_getoriginnode(db, &node) != KEL_R_SUCCESS) return UINT32_MAX;
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  std::uint32_t ttl = UINT32_MAX;
  if (dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &rdataset, nullptr) ==
      KEL_R_SUCCESS) {
    if (dns_rdataset_first(&rdataset) == KEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rdataset, &rdata);
      dns_rdata_soa_t soa;
      if (dns_rdata_tostruct(&rdata, &soa, nullptr) == KEL_R_SUCCESS) {
        ttl = std::min<std::uint32_t>(rdataset.ttl, soa.minimum);
        dns_rdata_freestruct(&soa);
      }
    }
    // The rdataset refers to data of the node, so it is released before the node is detached.
    dns_rdataset_disassociate(&rdataset);
  }
  dns_db_detachnode(db, &node);
  return ttl;
}

// Decides whether the AAAA rdataset can be used at all for this client. False means no record is
// acceptable. True with verdicts stored in the query means only some are, and query_filter64 must
// pick them out.
bool dns64_aaaaok(ns_client_t *client, dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  ns_query_t *q = &client->query;
  if (client->view->dns64 == nullptr) return true;
  kel_netaddr_t na = peer_netaddr(client);
  unsigned int count = dns_rdataset_count(rdataset);
  bool *verdicts = static_cast<bool *>(kel_mem_get(client->mctx, count * sizeof(bool)));
  bool ok = dns_dns64_aaaaok(client->view->dns64, &na, client->signer, acl_env(client),
                             dns64_flags(client, sigrdataset), rdataset, verdicts, count);
  // Only a mixed result needs remembering. Verdicts of true, false, true are kept with length 3,
  // while all true is dropped at once because the rdataset can go out whole.
  if (!ok || std::all_of(verdicts, verdicts + count, [](bool v) { return v; })) {
    kel_mem_put(client->mctx, verdicts, count * sizeof(bool));
    return ok;
  }
  q->dns64_aaaaok = verdicts;
  q->dns64_aaaaoklen = count;
  return true;
}

// Builds a new AAAA rdataset from the records that dns64_aaaaok accepted and adds it to the answer
// section. It adds nothing when no verdicts are stored, when no record is kept or on a shortage.
void query_filter64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                    kel_buffer_t *dbuf) {
  ns_query_t *q = &client->query;
  unsigned int count = dns_rdataset_count(rdataset);
  // Verdicts are matched to records by position alone, so a different count means they belong to
  // another rdataset and cannot be applied.
  if (q->dns64_aaaaok == nullptr || q->dns64_aaaaoklen != count) return;
  kel_buffer_t *buffer = nullptr;
  kel_buffer_allocate(client->mctx, &buffer, 16 * count);
  unsigned int kept = 0;
  unsigned int i = 0;
  // The index i advances for every record, kept only for copied ones. With verdicts false, true,
  // true the second and third records land at bytes 0 and 16, without a gap.
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS && i < count;
       r = dns_rdataset_next(rdataset), i++) {
    if (!q->dns64_aaaaok[i]) continue;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    if (rdata.length != 16) continue;
    std::memcpy(static_cast<unsigned char *>(buffer->base) + 16 * kept, rdata.data,
                16);
    kept++;
  }
  dns_rdataset_t *filtered =
      kept == 0 ? nullptr : aaaa_rdataset(client, &buffer, kept, rdataset->ttl);
  // Reached with nothing kept or after a failed build. Either way the buffer was not handed over
  // and is freed here.
  if (filtered == nullptr) {
    if (buffer != nullptr) kel_buffer_free(&buffer);
    return;
  }
  not_secure(client, filtered, rdataset->trust);
  q->attributes |= NS_QUERYATTR_NOADDITIONAL;
  query_addrrset(client, namep, &filtered, nullptr, dbuf, DNS_SECTION_ANSWER);
  query_putrdataset(client, &filtered);
}

// Turns each A record into AAAA records under the prefixes that accept it and adds them to the
// answer. KEL_R_NOMORE says that no prefix produced anything, KEL_R_NOMEMORY that records were
// made but could not be put into a rdataset.
kel_result_t query_dns64(ns_client_t *client, dns_name_t **namep, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset, kel_buffer_t *dbuf) {
  ns_query_t *q = &client->query;
  dns_view_t *view = client->view;
  unsigned int records = dns_rdataset_count(rdataset);
  // This is the upper bound of one AAAA per A record and prefix: 3 records and 2 prefixes give 6
  // slots, or 96 bytes. The loop's test against room keeps writes inside the buffer even if the
  // prefix list is longer than its count.
  unsigned int room = records * std::max(1u, view->dns64cnt);
  kel_buffer_t *buffer = nullptr;
  kel_buffer_allocate(client->mctx, &buffer, 16 * room);
  kel_netaddr_t na = peer_netaddr(client);
  unsigned int flags = dns64_flags(client, sigrdataset);
  unsigned char *base = static_cast<unsigned char *>(buffer->base);
  unsigned int made = 0;
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    if (rdata.length != 4) continue;
    for (dns_dns64_t *e = view->dns64; e != nullptr && made < room; e = dns_dns64_next(e)) {
      // The slot advances only on success, so a prefix that does not apply leaves its slot to be
      // overwritten by the next one.
      if (dns_dns64_aaaafroma(e, &na, client->signer, acl_env(client), flags, rdata.data,
                              base + 16 * made) == KEL_R_SUCCESS)
        made++;
    }
  }
  if (made == 0) {
    kel_buffer_free(&buffer);
    return KEL_R_NOMORE;
  }
  // Synthesized records live no longer than the A data nor than the limit saved by dns64_save. An
  // A TTL of 3600 with a saved 300 gives 300; with no limit known it gives 600.
  dns_ttl_t ttl = std::min<dns_ttl_t>(rdataset->ttl, q->dns64_ttl != UINT32_MAX ? q->dns64_ttl
                                                                                 : 600);
  dns_rdataset_t *synth = aaaa_rdataset(client, &buffer, made, ttl);
  if (synth == nullptr) {
    kel_buffer_free(&buffer);
    return KEL_R_NOMEMORY;
  }
  not_secure(client, synth, rdataset->trust);
  q->attributes |= NS_QUERYATTR_NOADDITIONAL;
  query_addrrset(client, namep, &synth, nullptr, dbuf, DNS_SECTION_ANSWER);
  query_putrdataset(client, &synth);
  return KEL_R_SUCCESS;
}

// Puts the AAAA result aside while the A lookup runs. Ownership moves to the query and the
// caller's pointers become null, so the lookup has to get new rdatasets.
void dns64_save(ns_client_t *client, dns_rdataset_t **rdatasetp, dns_rdataset_t **sigrdatasetp,
                std::uint32_t ttl) {
  ns_query_t *q = &client->query;
  // Saving over an earlier pair would lose its rdatasets, so each save has to be followed by
  // dns64_restore or a release before the next.
  INSIST(q->dns64_aaaa == nullptr && q->dns64_sigaaaa == nullptr);
  q->dns64_aaaa = *rdatasetp;
  *rdatasetp = nullptr;
  if (sigrdatasetp != nullptr) {
    q->dns64_sigaaaa = *sigrdatasetp;
    *sigrdatasetp = nullptr;
  }
  q->dns64_ttl = ttl;
}

// The reverse of dns64_save. The rdatasets of the A lookup are given back first, since their
// pointers are about to be overwritten, and the saved slots are cleared so that ownership is not
// held twice.
void dns64_restore(ns_client_t *client, dns_rdataset_t **rdatasetp,
                   dns_rdataset_t **sigrdatasetp) {
  ns_query_t *q = &client->query;
  query_putrdataset(client, rdatasetp);
  query_putrdataset(client, sigrdatasetp);
  *rdatasetp = q->dns64_aaaa;
  *sigrdatasetp = q->dns64_sigaaaa;
  q->dns64_aaaa = nullptr;
  q->dns64_sigaaaa = nullptr;
}

// Tells the internal A lookup made for an AAAA question from an A question the client asked
// itself, which lacks the attribute.
bool dns64_a_pass(const ns_client_t *client, dns_rdatatype_t qtype) {
  return (client->query.attributes & NS_QUERYATTR_DNS64) != 0 && qtype == dns_rdatatype_a;
}

// Ends an A lookup by going back to the saved AAAA result. True means that the restored negative
// entry is ready to be sent under the query name, which was copied into fname. After false, the
// caller's pointers may still hold the restored rdatasets, which it then has to release.
bool dns64_aaaa_instead(ns_client_t *client, dns_name_t *fname, dns_rdataset_t **rdatasetp,
                        dns_rdataset_t **sigrdatasetp) {
  ns_query_t *q = &client->query;
  q->attributes &= ~NS_QUERYATTR_DNS64;
  if ((q->attributes & NS_QUERYATTR_DNS64EXCLUDE) != 0) {
    // Every AAAA was excluded: nothing of it may be given.
    query_putrdataset(client, &q->dns64_aaaa);
    query_putrdataset(client, &q->dns64_sigaaaa);
    return false;
  }
  dns64_restore(client, rdatasetp, sigrdatasetp);
  const dns_rdataset_t *rdataset = *rdatasetp;
  // Only a negative entry of the cache goes out as it is; a zone's no
  // data always finds its A lookup in the zone.
  return rdataset != nullptr && dns_rdataset_isassociated(rdataset) &&
         (rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0 && fname != nullptr &&
         dns_name_copy(q->qname, fname, nullptr) == KEL_R_SUCCESS;
}
