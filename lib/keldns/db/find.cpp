// Zone database find: cuts, DNAME, CNAME, wildcards, empty names and the
// NSEC / NSEC3 records that prove what is absent (LIBRARY-NOTES 2.10).
#include <cstring>

#include <kel/assertions.h>
#include <kel/base32.h>
#include <kel/buffer.h>
#include <kel/iterated_hash.h>
#include <kel/result.h>

#include <dns/clientinfo.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include "zoneimpl.h"

namespace kel_zdb {

namespace {

struct Search {
  ZoneDB *db;
  Version *v;
  std::uint32_t serial;
  const dns_name_t *qname;
  dns_rdatatype_t type;
  unsigned int options;
  dns_dbnode_t **nodep;
  dns_name_t *foundname;
  dns_rdataset_t *rdataset;
  dns_rdataset_t *sigrdataset;
  // The find took a reference on the current version itself: the first
  // rdataset bound takes it over instead of taking another.
  bool spare;
  // The hash of qname's suffix of hintlabels labels, from its prefetch
  // (hintlabels 0: none).
  unsigned int hintlabels = 0;
  std::uint32_t hinthash = 0;
};

void bindone(Search &s, Node *n, Header *h, dns_rdataset_t *rds) {
  if (rds == nullptr) return;
  bindrdataset(s.db, n, h, s.v, rds, !s.spare);
  s.spare = false;
}

kel_result_t setfound(Search &s, const dns_name_t *name, bool wild) {
  kel_result_t r = dns_name_copy(name, s.foundname, nullptr);
  if (r != KEL_R_SUCCESS) return r;
  if (wild) s.foundname->attributes |= DNS_NAMEATTR_WILDCARD;
  return KEL_R_SUCCESS;
}

kel_result_t setfoundnode(Search &s, Node *n) {
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  nodename(n, &tmp);
  return setfound(s, &tmp, false);
}

void setnode(Search &s, Node *n) {
  if (s.nodep != nullptr) *s.nodep = n;
}

// Binds rdataset (and its signatures) of the given header.
void bindset(Search &s, Node *n, Header *h) {
  if (h == nullptr) return;
  bindone(s, n, h, s.rdataset);
  if (s.sigrdataset != nullptr && h->type != dns_rdatatype_rrsig) {
    Header *sig = visible(n, s.serial, dns_rdatatype_rrsig, h->type);
    if (sig != nullptr) bindone(s, n, sig, s.sigrdataset);
  }
}

// The nearest node at or before n (walking back from pred) holding an NSEC.
// Only NSEC zones have one (a zone without an NSEC at its apex would make
// this a walk over the whole zone); in them only glue and nodes emptied by
// updates lack one, so the walk is short, and bounded for zones that are
// signed only in part.
Node *nsec_before(Search &s, Node *pred, Header **hp) {
  *hp = nullptr;
  if (visible(s.db->origin_node, s.serial, dns_rdatatype_nsec, 0) == nullptr) return nullptr;
  int steps = 0;
  for (Node *n = pred; n != nullptr && steps < 4096; n = ordered_prev(s.db->tree, n), steps++) {
    Header *h = visible(n, s.serial, dns_rdatatype_nsec, 0);
    if (h != nullptr) {
      *hp = h;
      return n;
    }
  }
  *hp = nullptr;
  return nullptr;
}

// Neighbours of name among the nodes with data in this version.
void data_neighbours(Search &s, Tree &t, const dns_name_t *name, Node **pred, Node **succ) {
  neighbours_if(
      t, name, pred, succ,
      [](Node *n, void *serial) { return hasdata(n, *static_cast<std::uint32_t *>(serial)); },
      &s.serial);
}

unsigned int common_labels(const dns_name_t *name, Node *n) {
  if (n == nullptr) return 0;
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  nodename(n, &tmp);
  int order;
  unsigned int nlabels;
  dns_name_fullcompare(name, &tmp, &order, &nlabels);
  return nlabels;
}

bool is_below(Node *n, const dns_name_t *name) {
  if (n == nullptr) return false;
  dns_name_t tmp;
  dns_name_init(&tmp, nullptr);
  nodename(n, &tmp);
  return dns_name_issubdomain(&tmp, name);
}

// --- NSEC3 -----------------------------------------------------------

struct Nsec3Params {
  std::uint8_t hash;
  std::uint16_t iterations;
  unsigned char salt[255];
  std::size_t saltlen;
};

// The NSEC3 owner for name: base32hex(hash).origin.
kel_result_t nsec3_owner(Search &s, const Nsec3Params &p, const dns_name_t *name,
                         dns_fixedname_t *out) {
  unsigned char wire[DNS_NAME_MAXWIRE];
  for (unsigned int i = 0; i < name->length; i++) {
    unsigned char c = name->ndata[i];
    wire[i] = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
  }
  unsigned char digest[64];
  int len = kel_iterated_hash(digest, p.hash, p.iterations, p.salt,
                              static_cast<unsigned int>(p.saltlen), wire, name->length);
  if (len <= 0) return DNS_R_BADALG;
  char text[128];
  kel_buffer_t tb;
  kel_buffer_init(&tb, text, sizeof(text) - 1);
  kel_region_t r{digest, static_cast<unsigned int>(len)};
  kel_result_t res = kel_base32hex_totext(&r, 0, "", &tb);
  if (res != KEL_R_SUCCESS) return res;
  dns_fixedname_init(out);
  kel_buffer_t src;
  kel_buffer_init(&src, text, kel_buffer_usedlength(&tb));
  kel_buffer_add(&src, kel_buffer_usedlength(&tb));
  return dns_name_fromtext(&out->name, &src, &s.db->originfn.name, 0, nullptr);
}

// The NSEC3 node matching (exact) or covering owner.
Node *nsec3_at(Search &s, const dns_name_t *owner, bool exact, Header **hp) {
  Tree &t = s.db->nsec3tree;
  *hp = nullptr;
  Node *n = lookup(s.db, t, owner);
  if (n != nullptr) {
    Header *h = visible(n, s.serial, dns_rdatatype_nsec3, 0);
    if (h != nullptr) {
      *hp = h;
      return n;
    }
  }
  if (exact) return nullptr;
  Node *p = nullptr;
  neighbours(t, owner, &p, nullptr);
  for (; p != nullptr; p = ordered_prev(t, p)) {
    Header *h = visible(p, s.serial, dns_rdatatype_nsec3, 0);
    if (h != nullptr) {
      *hp = h;
      return p;
    }
  }
  // Before the first hash: the last NSEC3 covers it.
  for (p = ordered_last(t); p != nullptr; p = ordered_prev(t, p)) {
    Header *h = visible(p, s.serial, dns_rdatatype_nsec3, 0);
    if (h != nullptr) {
      *hp = h;
      return p;
    }
  }
  return nullptr;
}

bool nsec3_params(Search &s, Nsec3Params *p) {
  p->saltlen = sizeof(p->salt);
  std::uint8_t flags;
  if (dns_db_getnsec3parameters(&s.db->common, s.v, &p->hash, &flags, &p->iterations, p->salt,
                                &p->saltlen) != KEL_R_SUCCESS) {
    return false;
  }
  if (p->hash == 245) p->hash = 1;
  return true;
}

// --- proofs for wildcard answers ------------------------------------

Proof *newproof(ZoneDB *db) {
  auto *p = static_cast<Proof *>(kel_mem_get(db->common.mctx, sizeof(Proof)));
  new (&p->refs) std::atomic<int>(0);
  p->nq_node = p->ce_node = nullptr;
  p->nq = p->nq_sig = p->ce = p->ce_sig = nullptr;
  return p;
}

void attach_proof(Search &s, Proof *p) {
  int refs = 0;
  if (s.rdataset != nullptr && dns_rdataset_isassociated(s.rdataset)) {
    bindproof(s.rdataset, p);
    refs++;
  }
  if (s.sigrdataset != nullptr && dns_rdataset_isassociated(s.sigrdataset)) {
    bindproof(s.sigrdataset, p);
    refs++;
  }
  if (refs == 0) {
    kel_mem_put(s.db->common.mctx, p, sizeof(Proof));
    return;
  }
  p->refs.store(refs, std::memory_order_release);
}

// In a secure zone, the records proving qname does not exist (and for
// NSEC3 the closest encloser's match).
void wildcard_proofs(Search &s, Node *pred, unsigned int encloser_labels) {
  Node *o = s.db->origin_node;
  if (visible(o, s.serial, dns_rdatatype_dnskey, 0) == nullptr) return;
  if (visible(o, s.serial, dns_rdatatype_nsec, 0) != nullptr) {
    Header *h = nullptr;
    Node *n = nsec_before(s, pred, &h);
    if (n == nullptr) return;
    Proof *p = newproof(s.db);
    p->nq_node = n;
    p->nq = h;
    p->nq_sig = visible(n, s.serial, dns_rdatatype_rrsig, dns_rdatatype_nsec);
    attach_proof(s, p);
    return;
  }
  Nsec3Params params;
  if (!nsec3_params(s, &params)) return;
  unsigned int qlabels = dns_name_countlabels(s.qname);
  dns_name_t next, ce;
  dns_name_init(&next, nullptr);
  dns_name_init(&ce, nullptr);
  unsigned int nl = encloser_labels + 1 <= qlabels ? encloser_labels + 1 : qlabels;
  dns_name_getlabelsequence(s.qname, qlabels - nl, nl, &next);
  dns_name_getlabelsequence(s.qname, qlabels - encloser_labels, encloser_labels, &ce);
  dns_fixedname_t hn, hc;
  if (nsec3_owner(s, params, &next, &hn) != KEL_R_SUCCESS) return;
  if (nsec3_owner(s, params, &ce, &hc) != KEL_R_SUCCESS) return;
  Header *nh = nullptr, *ch = nullptr;
  Node *nn = nsec3_at(s, &hn.name, false, &nh);
  Node *cn = nsec3_at(s, &hc.name, true, &ch);
  if (nn == nullptr) return;
  Proof *p = newproof(s.db);
  p->nq_node = nn;
  p->nq = nh;
  p->nq_sig = visible(nn, s.serial, dns_rdatatype_rrsig, dns_rdatatype_nsec3);
  if (cn != nullptr) {
    p->ce_node = cn;
    p->ce = ch;
    p->ce_sig = visible(cn, s.serial, dns_rdatatype_rrsig, dns_rdatatype_nsec3);
  }
  attach_proof(s, p);
}

// --- answers at a node ------------------------------------------------

bool cname_applies(dns_rdatatype_t type) {
  return type != dns_rdatatype_cname && type != dns_rdatatype_any &&
         type != dns_rdatatype_rrsig && type != dns_rdatatype_nsec;
}

// The answer at an existing node (qname itself, or the wildcard that
// stands for it); h: the rrset of the type asked for, when the caller
// found it already.
kel_result_t answer_at(Search &s, Node *n, bool wild, Node *pred, unsigned int enc_labels,
                       Header *h = nullptr) {
  // The zone's spelling of the owner, or the query's for a synthesis.
  kel_result_t r = wild ? setfound(s, s.qname, true) : setfoundnode(s, n);
  if (r != KEL_R_SUCCESS) return r;
  setnode(s, n);
  if (s.type == dns_rdatatype_any) return KEL_R_SUCCESS;
  if (h == nullptr) h = visible(n, s.serial, s.type, 0);
  if (h != nullptr) {
    bindset(s, n, h);
    if (wild) wildcard_proofs(s, pred, enc_labels);
    return KEL_R_SUCCESS;
  }
  if (cname_applies(s.type)) {
    Header *c = visible(n, s.serial, dns_rdatatype_cname, 0);
    if (c != nullptr) {
      bindset(s, n, c);
      if (wild) wildcard_proofs(s, pred, enc_labels);
      return DNS_R_CNAME;
    }
  }
  bindset(s, n, visible(n, s.serial, dns_rdatatype_nsec, 0));
  return DNS_R_NXRRSET;
}

// Binds the NSEC covering qname from pred back; foundname its owner
// (qname when the zone has none).
kel_result_t covering(Search &s, Node *pred) {
  Header *h = nullptr;
  Node *n = nsec_before(s, pred, &h);
  if (n == nullptr) {
    setnode(s, nullptr);
    return setfound(s, s.qname, false);
  }
  setnode(s, n);
  bindset(s, n, h);
  return setfoundnode(s, n);
}

kel_result_t delegation(Search &s, Node *cut, Header *ns) {
  setnode(s, cut);
  bindset(s, cut, ns);
  return setfoundnode(s, cut);
}

kel_result_t find_nsec3(Search &s) {
  Header *h = nullptr;
  Node *n = nsec3_at(s, s.qname, true, &h);
  if (n != nullptr) {
    setnode(s, n);
    bindset(s, n, h);
    kel_result_t r = setfoundnode(s, n);
    return r != KEL_R_SUCCESS ? r : KEL_R_SUCCESS;
  }
  n = nsec3_at(s, s.qname, false, &h);
  if (n == nullptr) {
    setnode(s, nullptr);
    kel_result_t r = setfound(s, s.qname, false);
    return r != KEL_R_SUCCESS ? r : DNS_R_NXDOMAIN;
  }
  setnode(s, n);
  bindset(s, n, h);
  kel_result_t r = setfoundnode(s, n);
  return r != KEL_R_SUCCESS ? r : DNS_R_NXDOMAIN;
}

// qname holds no data.  With no NSEC to find (none at the apex), the
// names found on the way down, and the set of names with names below,
// tell the rest without the ordered index: path[n] and hash[n] are the
// node (or NULL) and hash of qname's suffix of n labels.  Where a name
// may be an empty non-terminal (or lost its data), the order decides:
// *decided false.
kel_result_t absent_by_hash(Search &s, Node *const *path, const std::uint32_t *hash,
                            unsigned int olabels, unsigned int qlabels, bool *decided) {
  ZoneDB *db = s.db;
  Tree &t = db->tree;
  *decided = false;
  // (The apex's node is always there.)
  if (path[qlabels] != nullptr || t.maybe_above(hash[qlabels])) return KEL_R_SUCCESS;
  // The closest encloser: the longest ancestor with data (the apex at
  // least), the ones below it having nothing under them but qname's
  // absence.
  unsigned int enc = olabels;
  for (unsigned int n = qlabels - 1; n > olabels; n--) {
    if (path[n] != nullptr && hasdata(path[n], s.serial)) {
      enc = n;
      break;
    }
    if (path[n] != nullptr || t.maybe_above(hash[n])) return KEL_R_SUCCESS;
  }
  if ((s.options & DNS_DBFIND_NOWILD) == 0 && enc < qlabels &&
      t.wild.load(std::memory_order_relaxed)) {
    dns_name_t encl;
    dns_name_init(&encl, nullptr);
    dns_name_getlabelsequence(s.qname, qlabels - enc, enc, &encl);
    dns_fixedname_t wfn;
    dns_fixedname_init(&wfn);
    if (dns_name_concatenate(dns_wildcardname, &encl, &wfn.name, nullptr) != KEL_R_SUCCESS) {
      return KEL_R_SUCCESS;
    }
    const std::uint32_t wh = namehash(wfn.name.ndata, wfn.name.length);
    Node *w = t.find(wfn.name.ndata, wfn.name.length, wh);
    if (w != nullptr && hasdata(w, s.serial)) {
      *decided = true;
      return answer_at(s, w, true, nullptr, enc);
    }
    if (w != nullptr || t.maybe_above(wh)) return KEL_R_SUCCESS;
  }
  *decided = true;
  kel_result_t r = covering(s, nullptr);
  return r != KEL_R_SUCCESS ? r : DNS_R_NXDOMAIN;
}

kel_result_t find_locked(Search &s) {
  ZoneDB *db = s.db;
  if ((s.options & DNS_DBFIND_FORCENSEC3) != 0) return find_nsec3(s);
  const dns_name_t *origin = &db->originfn.name;
  if (!dns_name_issubdomain(s.qname, origin)) {
    setnode(s, nullptr);
    kel_result_t r = setfound(s, s.qname, false);
    return r != KEL_R_SUCCESS ? r : DNS_R_NXDOMAIN;
  }
  unsigned int olabels = origin->labels;
  unsigned int qlabels = s.qname->labels;
  bool glueok = (s.options & DNS_DBFIND_GLUEOK) != 0;

  // From the apex down: the first DNAME at a proper ancestor or NS below
  // the apex decides.
  Node *qnode = nullptr;
  // The node and hash of each suffix, by its label count.
  Node *path[DNS_NAME_MAXLABELS + 1];
  std::uint32_t hash[DNS_NAME_MAXLABELS + 1];
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  for (unsigned int n = olabels; n <= qlabels; n++) {
    Node *node = db->origin_node;
    if (n > olabels) {
      // (The last suffix is qname itself.)
      if (n < qlabels) dns_name_getlabelsequence(s.qname, qlabels - n, n, &suffix);
      const dns_name_t *sn = n < qlabels ? &suffix : s.qname;
      hash[n] = n == s.hintlabels ? s.hinthash : namehash(sn->ndata, sn->length);
      // Should qname have no node, the set of names with names below
      // decides next: its miss overlaps the probe's.
      if (n == qlabels) db->tree.prefetch_above(hash[n]);
      node = db->tree.find(sn->ndata, sn->length, hash[n]);
    }
    path[n] = node;
    if (node == nullptr) continue;
    if (n == qlabels) qnode = node;
    // A stub's apex acts as a cut too.
    Header *ns = n > olabels || db->stub ? visible(node, s.serial, dns_rdatatype_ns, 0) : nullptr;
    if (ns != nullptr) {
      if (n < qlabels) {
        // Below the cut.
        if (glueok) {
          Node *target = lookup(db, db->tree, s.qname);
          // ANY asks for the glue node itself (additional data reads its
          // A and AAAA from it).
          if (target != nullptr && s.type == dns_rdatatype_any) {
            setnode(s, target);
            kel_result_t r = setfoundnode(s, target);
            return r != KEL_R_SUCCESS ? r : DNS_R_GLUE;
          }
          if (target != nullptr && s.type != dns_rdatatype_any) {
            Header *h = visible(target, s.serial, s.type, 0);
            if (h != nullptr) {
              setnode(s, target);
              bindset(s, target, h);
              kel_result_t r = setfoundnode(s, target);
              return r != KEL_R_SUCCESS ? r : DNS_R_GLUE;
            }
          }
        }
        kel_result_t r = delegation(s, node, ns);
        return r != KEL_R_SUCCESS ? r : DNS_R_DELEGATION;
      }
      // At the cut.
      if (s.type == dns_rdatatype_ds || s.type == dns_rdatatype_nsec) break;
      if (glueok) {
        if (s.type == dns_rdatatype_any) {
          kel_result_t r = delegation(s, node, ns);
          return r != KEL_R_SUCCESS ? r : DNS_R_ZONECUT;
        }
        Header *h = visible(node, s.serial, s.type, 0);
        if (h != nullptr) {
          setnode(s, node);
          bindset(s, node, h);
          kel_result_t r = setfoundnode(s, node);
          return r != KEL_R_SUCCESS ? r : DNS_R_GLUE;
        }
      }
      kel_result_t r = delegation(s, node, ns);
      return r != KEL_R_SUCCESS ? r : DNS_R_DELEGATION;
    }
    if (n < qlabels) {
      Header *dn = visible(node, s.serial, dns_rdatatype_dname, 0);
      if (dn != nullptr) {
        setnode(s, node);
        bindset(s, node, dn);
        kel_result_t r = setfoundnode(s, node);
        return r != KEL_R_SUCCESS ? r : DNS_R_DNAME;
      }
    }
  }

  if (qnode != nullptr) {
    // The rrset asked for, when there, proves the node has data: one walk
    // of its headers, not two.
    Header *h = s.type != dns_rdatatype_any ? visible(qnode, s.serial, s.type, 0) : nullptr;
    if (h != nullptr || hasdata(qnode, s.serial)) return answer_at(s, qnode, false, nullptr, 0, h);
  }

  // qname does not exist here: an empty non-terminal, a wildcard, or no
  // such name.
  if (visible(db->origin_node, s.serial, dns_rdatatype_nsec, 0) == nullptr) {
    bool decided = false;
    kel_result_t r = absent_by_hash(s, path, hash, olabels, qlabels, &decided);
    if (decided) return r;
  }
  // One hold on the order for all the steps.
  OrderLock order(db->tree);
  Node *pred = nullptr, *succ = nullptr;
  data_neighbours(s, db->tree, s.qname, &pred, &succ);
  if (is_below(succ, s.qname)) {
    kel_result_t r = covering(s, pred);
    return r != KEL_R_SUCCESS ? r : DNS_R_EMPTYNAME;
  }
  unsigned int enc = common_labels(s.qname, pred);
  unsigned int enc2 = common_labels(s.qname, succ);
  if (enc2 > enc) enc = enc2;
  if (enc < olabels) enc = olabels;
  if ((s.options & DNS_DBFIND_NOWILD) == 0 && enc < qlabels &&
      db->tree.wild.load(std::memory_order_relaxed)) {
    dns_name_t encl;
    dns_name_init(&encl, nullptr);
    dns_name_getlabelsequence(s.qname, qlabels - enc, enc, &encl);
    dns_fixedname_t wfn;
    dns_fixedname_init(&wfn);
    if (dns_name_concatenate(dns_wildcardname, &encl, &wfn.name, nullptr) == KEL_R_SUCCESS) {
      Node *w = lookup(db, db->tree, &wfn.name);
      if (w != nullptr && hasdata(w, s.serial)) return answer_at(s, w, true, pred, enc);
      Node *wsucc = nullptr;
      data_neighbours(s, db->tree, &wfn.name, nullptr, &wsucc);
      if (is_below(wsucc, &wfn.name)) {
        kel_result_t r = covering(s, pred);
        return r != KEL_R_SUCCESS ? r : DNS_R_EMPTYWILD;
      }
    }
  }
  kel_result_t r = covering(s, pred);
  return r != KEL_R_SUCCESS ? r : DNS_R_NXDOMAIN;
}

}  // namespace

kel_result_t zone_find(dns_db_t *dbp, const dns_name_t *name, dns_dbversion_t *version,
                       dns_rdatatype_t type, unsigned int options, kel_stdtime_t,
                       dns_dbnode_t **nodep, dns_name_t *foundname, dns_clientinfomethods_t *,
                       dns_clientinfo_t *clientinfo, dns_rdataset_t *rdataset,
                       dns_rdataset_t *sigrdataset) {
  ZoneDB *db = zdb(dbp);
  if (!dns_name_isabsolute(name)) return DNS_R_NOTZONE;
  Search s;
  // The prefetch's hash, for the name object it hashed (which its caller
  // keeps unchanged).
  if (const dns_dbhint_t *h = clientinfo != nullptr ? clientinfo->hint : nullptr;
      h != nullptr && h->name == name && h->db == dbp) {
    s.hintlabels = h->labels;
    s.hinthash = h->hash;
  }
  s.db = db;
  s.v = version != nullptr ? ver(version) : attach_current(db);
  s.serial = s.v->serial;
  s.qname = name;
  s.type = type;
  s.options = options;
  s.nodep = nodep;
  s.foundname = foundname;
  s.rdataset = rdataset;
  s.sigrdataset = sigrdataset;
  s.spare = version == nullptr;
  kel_result_t r = find_locked(s);
  if (s.spare) release_version(db, s.v);
  return r;
}

kel_result_t zone_findzonecut(dns_db_t *dbp, const dns_name_t *name, unsigned int,
                              kel_stdtime_t, dns_dbnode_t **nodep, dns_name_t *foundname,
                              dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  ZoneDB *db = zdb(dbp);
  if (!dns_name_isabsolute(name) || !dns_name_issubdomain(name, &db->originfn.name)) {
    return KEL_R_NOTFOUND;
  }
  Search s;
  s.db = db;
  s.v = attach_current(db);
  s.serial = s.v->serial;
  s.qname = name;
  s.type = dns_rdatatype_ns;
  s.options = 0;
  s.nodep = nodep;
  s.foundname = foundname;
  s.rdataset = rdataset;
  s.sigrdataset = sigrdataset;
  s.spare = false;
  kel_result_t result = KEL_R_NOTFOUND;
  unsigned int olabels = dns_name_countlabels(&db->originfn.name);
  unsigned int qlabels = dns_name_countlabels(name);
  dns_name_t suffix;
  dns_name_init(&suffix, nullptr);
  for (unsigned int n = qlabels; n >= olabels && n > 0; n--) {
    dns_name_getlabelsequence(name, qlabels - n, n, &suffix);
    Node *node = lookup(db, db->tree, &suffix);
    if (node == nullptr) continue;
    Header *ns = visible(node, s.serial, dns_rdatatype_ns, 0);
    if (ns == nullptr) continue;
    result = delegation(s, node, ns);
    break;
  }
  release_version(db, s.v);
  return result;
}

}  // namespace kel_zdb

std::uint32_t dns_db_versionserial(dns_db_t *db, dns_dbversion_t *version) {
  if (db == nullptr || version == nullptr || db->impmagic != kel_zdb::ZDB_MAGIC) return 0;
  return kel_zdb::ver(version)->serial;
}

bool dns_db_iscurrentversion(dns_db_t *db, dns_dbversion_t *version) {
  if (db == nullptr || version == nullptr || db->impmagic != kel_zdb::ZDB_MAGIC) return false;
  // A held version is never reused for another, so the same pointer is
  // the same version.
  return kel_zdb::zdb(db)->current.load(std::memory_order_acquire) == kel_zdb::ver(version);
}
