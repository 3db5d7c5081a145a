// The record walk over a zone database's nodes and headers.
#include <dns/recordwalk.h>

#include <vector>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "zoneimpl.h"

using namespace kel_zdb;

namespace {

// Nodes taken from the order per visit of its lock: the lock's line is
// shared by every reader of the zone (ten transfers at once pass it
// between them), a million visits cost more than the walk between them.
constexpr unsigned int kBatch = 64;
// How many nodes ahead of the walk their data is asked for.
constexpr unsigned int kAhead = 3;

}  // namespace

struct dns_recordwalk {
  ZoneDB *db = nullptr;
  Version *v = nullptr;
  dns_rdatatype_t omit = 0;
  Tree *tree = nullptr;
  Cursor cursor;
  Node *batch[kBatch] = {};
  unsigned int nbatch = 0;
  unsigned int bpos = 0;
  Node *node = nullptr;
  std::vector<Header *> headers;
  std::size_t hpos = 0;
  const unsigned char *rec = nullptr;  // the current record's length octets
  unsigned int left = 0;               // records of the rrset from rec on
  dns_name_t name;
  dns_rdata_t rdata;
};

namespace {

// The next nodes of the walk's tree in order into the batch (none at
// its end).  Without an overflow to merge, the order from the cursor's
// place on is the index itself: taken as it stands, instead of one
// cursor step (and the step's look at a node ahead) per node.
void fill_batch(dns_recordwalk_t *w) {
  Tree &t = *w->tree;
  Node *cur = w->nbatch == 0 ? nullptr : w->batch[w->nbatch - 1];
  OrderLock g(t);
  unsigned int n = 0;
  Node *x = cursor_next(t, w->cursor, cur);
  if (x != nullptr) {
    w->batch[n++] = x;
    Cursor &c = w->cursor;
    if (t.pend.empty() && c.i < t.main.size() && t.main[c.i] == x) {
      while (n < kBatch && c.i + 1 < t.main.size()) w->batch[n++] = t.main[++c.i];
    } else {
      while (n < kBatch && (x = cursor_next(t, c, x)) != nullptr) w->batch[n++] = x;
    }
  }
  // Nodes lie in the order they were made, the walk goes in name order.
  for (unsigned int k = 0; k < n; k++) __builtin_prefetch(w->batch[k]);
  w->nbatch = n;
  w->bpos = 0;
}

// The next node of the walk's tree in order, or NULL at its end.
Node *next_node(dns_recordwalk_t *w) {
  if (w->bpos == w->nbatch) {
    fill_batch(w);
    if (w->nbatch == 0) return nullptr;
  }
  // The slots of a node a little ahead (its node is in cache by now):
  // the headers a node holds were mostly made one after the other.
  if (w->bpos + kAhead < w->nbatch) {
    const auto *h = reinterpret_cast<const char *>(
        w->batch[w->bpos + kAhead]->data.load(std::memory_order_relaxed));
    if (h != nullptr)
      for (int line = 0; line < 4; line++) __builtin_prefetch(h + 64 * line);
  }
  return w->batch[w->bpos++];
}

void start_tree(dns_recordwalk_t *w, Tree *t) {
  w->tree = t;
  w->cursor = Cursor();
  w->nbatch = w->bpos = 0;
}

// The walk's rdata is its own (never linked into a list): its fields are
// set in place, a record at a time.
void set_record(dns_recordwalk_t *w) {
  const Header *h = w->headers[w->hpos];
  dns_rdata_t &rd = w->rdata;
  rd.data = const_cast<unsigned char *>(w->rec + 2);
  rd.length = (unsigned(w->rec[0]) << 8) | w->rec[1];
  rd.rdclass = w->db->common.rdclass;
  rd.type = h->type;
  rd.flags = 0;
}

void set_rrset(dns_recordwalk_t *w) {
  Header *h = w->headers[w->hpos];
  w->rec = h->data();
  w->left = h->count;  // visible headers hold records
  set_record(w);
}

// From the walk's position on: the first node with a record visible in
// the walk's version, the main tree first.
kel_result_t settle(dns_recordwalk_t *w) {
  for (;;) {
    Node *n = next_node(w);
    if (n == nullptr) {
      if (w->tree == &w->db->nsec3tree) {
        w->node = nullptr;
        return KEL_R_NOMORE;
      }
      start_tree(w, &w->db->nsec3tree);
      continue;
    }
    node_headers(n, w->v->serial, w->headers);
    if (w->omit != 0) std::erase_if(w->headers, [w](const Header *h) { return h->type == w->omit; });
    if (w->headers.empty()) continue;
    w->node = n;
    // A fresh name each time: a name with offsets of its own would have
    // them copied over, and these are the node's.
    dns_name_init(&w->name, nullptr);
    nodename(n, &w->name);
    w->hpos = 0;
    set_rrset(w);
    return KEL_R_SUCCESS;
  }
}

}  // namespace

kel_result_t dns_recordwalk_create(dns_db_t *dbp, dns_dbversion_t *version,
                                   dns_rdatatype_t omit, dns_recordwalk_t **walkp) {
  REQUIRE(DNS_DB_VALID(dbp) && walkp != nullptr && *walkp == nullptr);
  if (dbp->impmagic != ZDB_MAGIC) return KEL_R_NOTIMPLEMENTED;
  ZoneDB *db = zdb(dbp);
  void *mem = kel_mem_get(dbp->mctx, sizeof(dns_recordwalk_t));
  auto *w = new (mem) dns_recordwalk_t;
  dns_db_t *ref = nullptr;
  dns_db_attach(dbp, &ref);
  w->db = db;
  w->omit = omit;
  w->v = attach_version_or_current(db, version);
  dns_name_init(&w->name, nullptr);
  dns_rdata_init(&w->rdata);
  start_tree(w, &db->tree);
  *walkp = w;
  return KEL_R_SUCCESS;
}

kel_result_t dns_recordwalk_first(dns_recordwalk_t *w) {
  REQUIRE(w != nullptr);
  start_tree(w, &w->db->tree);
  return settle(w);
}

kel_result_t dns_recordwalk_next(dns_recordwalk_t *w) {
  REQUIRE(w != nullptr);
  if (w->node == nullptr) return KEL_R_NOMORE;
  if (w->left > 1) {
    // The next record of the same rrset: only its octets differ.
    w->left--;
    w->rec += 2 + ((unsigned(w->rec[0]) << 8) | w->rec[1]);
    w->rdata.data = const_cast<unsigned char *>(w->rec + 2);
    w->rdata.length = (unsigned(w->rec[0]) << 8) | w->rec[1];
    return KEL_R_SUCCESS;
  }
  if (++w->hpos < w->headers.size()) {
    set_rrset(w);
    return KEL_R_SUCCESS;
  }
  return settle(w);
}

void dns_recordwalk_current(dns_recordwalk_t *w, dns_name_t **name, std::uint32_t *ttl,
                            dns_rdata_t **rdata) {
  REQUIRE(w != nullptr && w->node != nullptr);
  *name = &w->name;
  if (ttl != nullptr) *ttl = w->headers[w->hpos]->ttl;
  if (rdata != nullptr) *rdata = &w->rdata;
}

dns_rdatatype_t dns_recordwalk_type(const dns_recordwalk_t *w) {
  REQUIRE(w != nullptr && w->node != nullptr);
  return w->headers[w->hpos]->type;
}

void dns_recordwalk_destroy(dns_recordwalk_t **walkp) {
  REQUIRE(walkp != nullptr && *walkp != nullptr);
  dns_recordwalk_t *w = *walkp;
  *walkp = nullptr;
  ZoneDB *db = w->db;
  kel_mem_t *mctx = db->common.mctx;
  release_version(db, w->v);
  w->~dns_recordwalk();
  kel_mem_put(mctx, w, sizeof(dns_recordwalk_t));
  dns_db_t *dbp = &db->common;
  dns_db_detach(&dbp);
}
