// The answer memo on the query path: which requests may be answered from
// it, the lookup once the first zone version is known, and the decision
// whether a response just built is kept (see kestrel/answermemo.h).
//
// Only answers that every request of the same key would get byte for
// byte are kept: from one zone database and version alone (no other
// zone's data, no cache, no hints, no recursion), not too many orders of
// its rrsets in random order (below) and no rrset of several records in
// cyclic order, no sort list, and nothing that depends on who asks beyond
// the key (signed requests, NSID, the AAAA
// filter, response policy, DNS64 and the like rule the memo out for the
// request or its whole view).
//
// Rate limiting does not: the limiter's verdict depends on who asks and
// when, so it is given afresh on every hit, about what the lookup asked
// it (the kind of answer and the name, kept with the entry).  A hit that
// passes is sent; a drop is dropped; a slip is built by the lookup once
// (its verdict given) and kept beside the answer for the next.
//
// An rrset of n records in random order comes in n! orders, every one as
// likely: an answer with such rrsets is kept once per combination of
// their orders (its variant, up to kMaxOrders of them), and the
// combination is drawn by the memo, at a hit or before a miss renders
// (which then renders the one drawn, the renderer's shuffle with the
// memo's draws), so that each goes out as often as the renderer's own
// shuffle would send it.
#include <cstring>
#include <iterator>

#include <kel/buffer.h>
#include <kel/random.h>

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/view.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

#include <kestrel/globals.h>

#include "query_p.h"

namespace {

// Nothing in the view changes an answer by who asks or by chance, beyond
// the rrset order checked per response.
bool view_allows(const dns_view_t *view) {
  return view->rpzs == nullptr && view->dns64 == nullptr &&
         view->dlzdatabase == nullptr && view->acache == nullptr && view->redirect == nullptr &&
         view->sortlist == nullptr && view->zonetable != nullptr;
}

bool request_allows(const ns_client_t *client, dns_rdatatype_t qtype, bool meta) {
  const dns_message_t *m = client->message;
  if (m->tsig != nullptr || m->sig0 != nullptr || m->tsigkey != nullptr ||
      m->sig0key != nullptr || client->signer != nullptr)
    return false;
  if ((client->attributes &
       (NS_CLIENTATTR_WANTNSID | NS_CLIENTATTR_FILTER_AAAA | NS_CLIENTATTR_FILTER_AAAA_RC)) != 0)
    return false;
  return !meta && qtype != dns_rdatatype_rrsig && qtype != dns_rdatatype_sig;
}

// Whether the rdataset renders the same records in the same order every
// time.
bool fixed_order(dns_rdataset_t *rds) {
  const unsigned int a = rds->attributes;
  if ((a & DNS_RDATASETATTR_RANDOMIZE) == 0 &&
      ((a & DNS_RDATASETATTR_FIXEDORDER) != 0 || rds->count == DNS_RDATASET_COUNT_UNDEFINED))
    return true;
  return dns_rdataset_count(rds) <= 1;
}

// The orders of an rrset in random order, whose order the memo draws:
// n! for n records; 0 for an rrset in another order, or of more records
// than an answer may have orders.
constexpr unsigned int kFactorials[] = {1, 1, 2, 6, 24};
unsigned int random_orders(dns_rdataset_t *rds) {
  if ((rds->attributes & DNS_RDATASETATTR_RANDOMIZE) == 0 ||
      (rds->attributes & DNS_RDATASETATTR_FIXEDORDER) != 0)
    return 0;
  const unsigned int n = dns_rdataset_count(rds);
  return n < std::size(kFactorials) ? kFactorials[n] : 0;
}

// At most this many variants of an answer (one rrset of four records in
// random order, or one of three and a pair, or three pairs): each takes a
// slot of the table, and its first request is looked up.
constexpr unsigned int kMaxOrders = 24;

}  // namespace

void query_memo_arm(ns_client_t *client, unsigned int reqflags, unsigned int reqextflags,
                    dns_rdatatype_t qtype, bool meta) {
  ns_query_t *q = &client->query;
  q->memo.eligible = false;
  q->memo.pending = false;
  q->memo.capture = false;
  q->memo.slipfill = false;
  q->memo.orders = 0;
  q->memo.rrl = 0;
  if (ns_g_clienttest || !view_allows(client->view) || !request_allows(client, qtype, meta) ||
      !ns_memo::gate().open())
    return;
  ns_memo::Key &k = q->memo.key;
  k.view = client->view;
  k.qtype = qtype;
  k.qclass = client->message->rdclass;
  k.name = q->qname->ndata;
  k.namelen = q->qname->length;
  const bool edns = ns_client_hasedns(client);
  const std::uint64_t attrs =
      client->attributes &
      (NS_CLIENTATTR_TCP | NS_CLIENTATTR_RA | NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTAD);
  k.bits = (reqflags & 0xffffU) | (std::uint64_t(reqextflags & 0xffffU) << 16) | (attrs << 32) |
           (std::uint64_t(edns) << 48);
  k.udpsize = static_cast<std::uint16_t>(client->udpsize);
  // The response's OPT as the send will make it: the size it offers, and
  // its flags (the rest of it has no options: NSID is ruled out).
  k.ednssize = edns ? client->optsize : 0;
  k.ednsttl = edns ? client->ednsflags & DNS_MESSAGEEXTFLAG_DO : 0;
  k.variant = 0;
  q->memo.eligible = true;
  // The zone's lookup and the ACL checks come before the memo is asked:
  // its set's memory wait overlaps them.
  q->memo.hash = ns_memo::hash(k);
  ns_memo::table().prefetch(q->memo.hash);
}

namespace {

// A hit in a view with rate limiting: the limiter's verdict on the kept
// answer, asked as the lookup asked it.  False when the answer is to go
// out; else *outcome says what became of the request (the slip sent, the
// request dropped, or a slip for the lookup to build and keep).  Apart
// from the hit, so that hits in other views carry none of it.
[[gnu::noinline]] bool limited_hit(ns_client_t *client, dns_db_t *db, const ns_memo::Answer &a,
                                   memo_outcome *outcome) {
  ns_query_t *q = &client->query;
  // Already let through (query_limited_repeat).
  if ((q->attributes & NS_QUERYATTR_RRL_CHECKED) != 0) return false;
  const ns_memo::Key &k = q->memo.key;
  // The question's own name, else the suffix the lookup asked about.
  const dns_name_t *asked = q->qname;
  dns_name_t name;
  if (a.rrlfirst != 0) {
    dns_name_init(&name, nullptr);
    dns_name_getlabelsequence(q->qname, a.rrlfirst, dns_name_countlabels(q->qname) - a.rrlfirst,
                              &name);
    asked = &name;
  }
  switch (query_rrl_verdict(client, k.qtype, asked, a.rrlkind)) {
    case DNS_RRL_RESULT_OK:
      return false;
    case DNS_RRL_RESULT_DROP:
      query_limited_keep(client, a);
      *outcome = memo_outcome::dropped;
      return true;
    case DNS_RRL_RESULT_SLIP:
      query_limited_keep(client, a);
      break;
  }
  unsigned char slip[ns_memo::kMaxWire];
  const unsigned int length = ns_memo::slipwire(a, k.namelen, slip);
  if (length != 0) {
    query_count_answer(client, a.slipauthcounter, a.slipcounter);
    ns_client_sendwire(client, slip, length);
    *outcome = memo_outcome::sent;
    return true;
  }
  // None kept yet: the lookup builds this one (and keeps it).
  q->memo.slipfill = true;
  q->memo.pending = true;
  dns_db_prefetch(db, q->qname, &q->prefetched);
  *outcome = memo_outcome::lookup;
  return true;
}

}  // namespace

memo_outcome query_memo_answer(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version) {
  ns_query_t *q = &client->query;
  if (!q->memo.eligible || client->filter_aaaa != 0) {
    q->memo.eligible = false;
    return memo_outcome::lookup;
  }
  const std::uint32_t serial = dns_db_versionserial(db, version);
  if (serial == 0) {
    q->memo.eligible = false;
    return memo_outcome::lookup;
  }
  ns_memo::Key &k = q->memo.key;
  // The count of database replacements first: a database whose address
  // an older one had was put in after it moved on.
  k.epoch = dns_zone_dbswaps();
  k.ztstamp = dns_zt_stamp(client->view->zonetable);
  k.db = db;
  k.serial = serial;
  ns_memo::Answer a;
  const bool hit = ns_memo::table().lookup(k, q->memo.hash, &a);
  ns_memo::gate().asked(hit);
  if (hit && a.orders > 1) {
    // The order to send, as the renderer would draw it.
    const unsigned int orders = a.orders;
    k.variant = static_cast<std::uint8_t>(kel_random_fastuniform(orders));
    if (k.variant != 0) {
      q->memo.hash = ns_memo::hash(k);
      if (!ns_memo::table().lookup(k, q->memo.hash, &a)) {
        // Not kept yet: the lookup renders this order and keeps it.
        q->memo.orders = static_cast<std::uint8_t>(orders);
        q->memo.pending = true;
        dns_db_prefetch(db, q->qname, &q->prefetched);
        return memo_outcome::lookup;
      }
    }
  }
  if (hit && client->view->rrl != nullptr && a.rrlasked) {
    memo_outcome outcome;
    if (limited_hit(client, db, a, &outcome)) return outcome;
  }
  if (!hit) {
    q->memo.pending = true;
    // The lookup's first memory wait, put off for the memo (see
    // query_getzonedb).
    dns_db_prefetch(db, q->qname, &q->prefetched);
    return memo_outcome::lookup;
  }
  query_count_answer(client, a.authcounter, a.counter);
  ns_client_sendwire(client, a.wire, a.length);
  return memo_outcome::sent;
}

void query_memo_noterrl(ns_client_t *client, const dns_name_t *name, kel_result_t kind) {
  ns_query_t *q = &client->query;
  if (!q->memo.pending) return;
  // Kept when it is the first pass's only question to the limiter, about
  // the question's own labels from some label on, spelt alike (the log
  // line shows the name as passed).
  const bool first = q->restarts == 0 && q->memo.rrl == 0;
  q->memo.rrl = 2;
  const unsigned int labels = dns_name_countlabels(name);
  const unsigned int qlabels = dns_name_countlabels(q->qname);
  if (!first || labels == 0 || labels > qlabels) return;
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  dns_name_getlabelsequence(q->qname, qlabels - labels, labels, &suffix);
  if (suffix.length != name->length || std::memcmp(suffix.ndata, name->ndata, name->length) != 0)
    return;
  q->memo.rrl = 1;
  q->memo.rrlfirst = static_cast<std::uint8_t>(qlabels - labels);
  q->memo.rrlkind = kind;
}

void query_memo_decide(ns_client_t *client) {
  ns_query_t *q = &client->query;
  if (!q->memo.pending || !q->memo.eligible) return;
  dns_message_t *m = client->message;
  if (m->order != nullptr || client->filter_aaaa != 0 ||
      (client->attributes & (NS_CLIENTATTR_FILTER_AAAA | NS_CLIENTATTR_FILTER_AAAA_RC)) != 0)
    return;
  if (m->rcode != dns_rcode_noerror && m->rcode != dns_rcode_nxdomain) return;
  // Asked the limiter in a way a hit could not tell again.
  if (q->memo.rrl == 2) return;
  // A slip of a miss is no answer to keep; a hit's slip is kept beside it.
  if ((m->flags & DNS_MESSAGEFLAG_TC) != 0 && !q->memo.slipfill) return;
  // Every database the request read is the keyed one.
  for (ns_dbversion_t *dbv = q->activeversions.head; dbv != nullptr; dbv = dbv->link.next) {
    if (dbv->db != q->memo.key.db) return;
  }
  // A slip renders the question alone: the order of its records is
  // nobody's concern.
  unsigned int orders = 1;
  if (!q->memo.slipfill) {
    for (dns_section_t s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
      for (dns_name_t *n = m->sections[s].head; n != nullptr; n = n->link.next) {
        for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
          if (fixed_order(rds)) continue;
          const unsigned int mine = random_orders(rds);
          if (mine == 0) return;
          orders *= mine;
          if (orders > kMaxOrders) return;
        }
      }
    }
  }
  if (orders == 1) orders = 0;
  ns_memo::Key &k = q->memo.key;
  if (q->memo.orders != 0 && !q->memo.slipfill) {
    // A hit drew the order: the same answer has the same rrsets.
    if (orders != q->memo.orders) return;
  } else if (orders != 0) {
    k.variant = static_cast<std::uint8_t>(kel_random_fastuniform(orders));
    q->memo.hash = ns_memo::hash(k);
  }
  if (orders != 0) {
    // Render the combination drawn: the variant's digits, one per rrset
    // in section order, are its shuffle's draws.
    unsigned int rest = k.variant;
    for (dns_section_t s = DNS_SECTION_ANSWER; s <= DNS_SECTION_ADDITIONAL; s++) {
      for (dns_name_t *n = m->sections[s].head; n != nullptr; n = n->link.next) {
        for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
          if (fixed_order(rds)) continue;
          const unsigned int mine = random_orders(rds);
          rds->attributes =
              (rds->attributes & ~DNS_RDATASETATTR_RANDOMIZE) | DNS_RDATASETATTR_GIVENORDER;
          rds->count = rest % mine;
          rest /= mine;
        }
      }
    }
  }
  if (!q->memo.slipfill) q->memo.orders = static_cast<std::uint8_t>(orders);
  q->memo.capture = true;
}

void ns_query_memoize(ns_client_t *client, const unsigned char *wire, unsigned int length) {
  ns_query_t *q = &client->query;
  if (!q->memo.capture) return;
  q->memo.capture = false;
  q->memo.pending = false;
  ns_memo::Answer a;
  a.wire = wire;
  a.length = length;
  a.authcounter = q->memo.authcounter;
  a.counter = q->memo.counter;
  if (q->memo.slipfill) {
    (void)ns_memo::table().storeslip(q->memo.key, q->memo.hash, wire, length, a.authcounter,
                                     a.counter);
    return;
  }
  a.orders = q->memo.orders;
  a.rrlasked = q->memo.rrl == 1;
  a.rrlfirst = q->memo.rrlfirst;
  a.rrlkind = q->memo.rrlkind;
  (void)ns_memo::table().store(q->memo.key, q->memo.hash, a);
}
