// DNSSEC proofs of answers (NSEC and NSEC3 denials, DS of referrals,
// wildcard proofs), the best name-server set of cache answers, and the
// validation of pending cache data against keys the cache holds as secure.
#include <cstring>

#include <kel/buffer.h>
#include <kel/log.h>

#include <dns/db.h>
#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/nsec3.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>

#include <kestrel/globals.h>
#include <kestrel/log.h>

#include "query_p.h"

namespace {

// Works as an iterator over the signer's DNSKEY rdataset. The first call, with keyrdataset
// unbound, looks the set up; later calls resume after the key returned last. That matters because
// key tags are only 16 bits and two keys may share one. On true the caller owns the key and must
// free it before calling again.
bool get_key(ns_client_t *client, dns_db_t *db, dns_rdata_rrsig_t *rrsig,
             dns_rdataset_t *keyrdataset, dst_key_t **keyp) {
  kel_result_t result;
  if (!dns_rdataset_isassociated(keyrdataset)) {
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, &rrsig->signer, false, &node) != KEL_R_SUCCESS) return false;
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, client->now,
                                 keyrdataset, nullptr);
    dns_db_detachnode(db, &node);
    if (result != KEL_R_SUCCESS) return false;
    // A signature proves nothing if its key is itself unproven, so only an already secure key set
    // is used. The rdataset stays bound on this return, and validate releases it.
    if (keyrdataset->trust != dns_trust_secure) return false;
    result = dns_rdataset_first(keyrdataset);
  } else {
    result = dns_rdataset_next(keyrdataset);
  }
  for (; result == KEL_R_SUCCESS; result = dns_rdataset_next(keyrdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyrdataset, &rdata);
    kel_buffer_t b;
    kel_buffer_init(&b, rdata.data, rdata.length);
    // Marks the bytes as used. Without this the buffer would look empty to the key parser.
    kel_buffer_add(&b, rdata.length);
    if (dst_key_fromdns(&rrsig->signer, rdata.rdclass, &b, client->mctx, keyp) != KEL_R_SUCCESS)
      continue;
    // The algorithm and tag only select candidates, and a key without the zone flag may not sign
    // zone data. A key that fails the test is freed, which also clears the pointer for the next
    // one.
    if (rrsig->algorithm == dst_key_alg(*keyp) && rrsig->keyid == dst_key_id(*keyp) &&
        dst_key_iszonekey(*keyp))
      return true;
    dst_key_free(keyp);
  }
  return false;
}

// Tells whether the rdataset carries a proof that the query name does not exist, with both the
// denial record and its signature validated. One secure half is not enough.
bool has_secure_noqname(dns_rdataset_t *rdataset) {
  if ((rdataset->attributes & DNS_RDATASETATTR_NOQNAME) == 0) return false;
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  dns_rdataset_t neg, negsig;
  dns_rdataset_init(&neg);
  dns_rdataset_init(&negsig);
  bool secure = dns_rdataset_getnoqname(rdataset, name, &neg, &negsig) == KEL_R_SUCCESS &&
                neg.trust == dns_trust_secure && negsig.trust == dns_trust_secure;
  // The rdatasets may be bound even if the trust test failed, so they are released whatever the
  // outcome.
  if (dns_rdataset_isassociated(&neg)) dns_rdataset_disassociate(&neg);
  if (dns_rdataset_isassociated(&negsig)) dns_rdataset_disassociate(&negsig);
  return secure;
}

// Checks one signature with one key. An expired signature gets a second try with the time check
// off if the view accepts expired ones; the ignore flag limits this to one repeat, so the loop
// ends.
bool verify(dst_key_t *key, dns_name_t *name, dns_rdataset_t *rdataset, dns_rdata_t *rdata,
            ns_client_t *client) {
  bool ignore = false;
  for (;;) {
    kel_result_t result = dns_dnssec_verify3(name, rdataset, key, ignore, client->view->maxbits,
                                             client->mctx, rdata, nullptr);
    if (result == DNS_R_SIGEXPIRED && client->view->acceptexpired && !ignore) {
      ignore = true;
      continue;
    }
    // A wildcard expansion is proven only with the proof that no closer
    // name exists, validated itself; without one the data stays pending.
    if (result == DNS_R_FROMWILDCARD) return has_secure_noqname(rdataset);
    return result == KEL_R_SUCCESS;
  }
}

// Raises the trust of the data and its signature, then writes both back to the cache so that later
// queries find them already secure. If the write fails the caller still has secure rdatasets, so
// errors are not reported.
void mark_secure(ns_client_t *client, dns_db_t *db, dns_name_t *name, dns_rdata_rrsig_t *rrsig,
                 dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
  dns_rdataset_settrust(rdataset, dns_trust_secure);
  dns_rdataset_settrust(sigrdataset, dns_trust_secure);
  dns_dbnode_t *node = nullptr;
  if (dns_db_findnode(db, name, true, &node) != KEL_R_SUCCESS) return;
  // The TTLs are cut before storing, so that the cache entry does not outlast the signature that
  // justified its trust.
  dns_rdataset_trimttl(rdataset, sigrdataset, rrsig, client->now, client->view->acceptexpired);
  (void)dns_db_addrdataset(db, node, nullptr, client->now, rdataset, 0, nullptr);
  (void)dns_db_addrdataset(db, node, nullptr, client->now, sigrdataset, 0, nullptr);
  dns_db_detachnode(db, &node);
}

}  // namespace

// Tries every signature against every matching key and stops at the first success, which also
// marks the data secure in the cache. False means only that no proof was found with the keys at
// hand, not that the data is forged.
bool validate(ns_client_t *client, dns_db_t *db, dns_name_t *name, dns_rdataset_t *rdataset,
              dns_rdataset_t *sigrdataset) {
  if (sigrdataset == nullptr || !dns_rdataset_isassociated(sigrdataset)) return false;
  for (kel_result_t result = dns_rdataset_first(sigrdataset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(sigrdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigrdataset, &rdata);
    dns_rdata_rrsig_t rrsig;
    if (dns_rdata_tostruct(&rdata, &rrsig, nullptr) != KEL_R_SUCCESS) return false;
    // Algorithms this build cannot verify never prove anything.
    if (!dst_algorithm_supported(rrsig.algorithm) || !dns_name_issubdomain(name, &rrsig.signer)) {
      dns_rdata_freestruct(&rrsig);
      continue;
    }
    dns_rdataset_t keyrdataset;
    dns_rdataset_init(&keyrdataset);
    dst_key_t *key = nullptr;
    // Each turn gets a new key from the same set, so the key is freed whether or not it verified.
    while (get_key(client, db, &rrsig, &keyrdataset, &key)) {
      bool ok = verify(key, name, rdataset, &rdata, client);
      dst_key_free(&key);
      if (ok) {
        dns_rdataset_disassociate(&keyrdataset);
        mark_secure(client, db, name, &rrsig, rdataset, sigrdataset);
        dns_rdata_freestruct(&rrsig);
        return true;
      }
    }
    // When get_key runs out of keys or rejects the set for its trust, the set is still bound. It
    // has to be released before the next signature, which may name another signer.
    if (dns_rdataset_isassociated(&keyrdataset)) dns_rdataset_disassociate(&keyrdataset);
    dns_rdata_freestruct(&rrsig);
  }
  return false;
}

// Makes sure there is a name to write a lookup result into. An existing one is kept; a null one,
// as after its name went into the message, is replaced using the caller's nbuf, which must outlive
// the name.
kel_result_t fixfname(ns_client_t *client, dns_name_t **fname, kel_buffer_t **dbuf,
                      kel_buffer_t *nbuf) {
  if (*fname == nullptr) {
    *dbuf = query_getnamebuf(client);
    if (*dbuf == nullptr) return KEL_R_NOMEMORY;
    *fname = query_newname(client, *dbuf, nbuf);
    if (*fname == nullptr) return KEL_R_NOMEMORY;
  }
  return KEL_R_SUCCESS;
}

// Leaves the rdataset allocated and unbound, as the database lookups need it: a missing one is
// created and a used one is emptied for another round.
kel_result_t fixrdataset(ns_client_t *client, dns_rdataset_t **rdataset) {
  if (*rdataset == nullptr) {
    *rdataset = query_newrdataset(client);
    if (*rdataset == nullptr) return KEL_R_NOMEMORY;
  } else if (dns_rdataset_isassociated(*rdataset)) {
    dns_rdataset_disassociate(*rdataset);
  }
  return KEL_R_SUCCESS;
}

// Hashes qname and looks up the NSEC3 record that matches or covers the hash. The result is left
// in rdataset, sigrdataset and fname; callers recognise failure by an unbound rdataset. If found
// is given, the search may move up to an ancestor, and found receives the name it ended at. The
// exact argument only chooses which outcome is logged as unexpected and does not change the
// search.
void query_findclosestnsec3(dns_name_t *qname, dns_db_t *db, dns_dbversion_t *version,
                            ns_client_t *client, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset, dns_name_t *fname, bool exact,
                            dns_name_t *found) {
  // An NSEC3 salt has a one-byte length, so at most 255 bytes, and this buffer holds any of them.
  unsigned char salt[256];
  std::size_t salt_length = sizeof(salt);
  std::uint8_t hash;
  std::uint8_t flags;
  std::uint16_t iterations;
  if (dns_db_getnsec3parameters(db, version, &hash, &flags, &iterations, salt, &salt_length) !=
      KEL_R_SUCCESS)
    return;
  if (hash == 245) hash = 1;

  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  dns_name_copy(qname, name, nullptr);
  unsigned int labels = dns_name_countlabels(name);
  unsigned int skip = 0;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);

  for (;;) {
    dns_fixedname_t hashed;
    dns_fixedname_init(&hashed);
    if (dns_nsec3_hashname(&hashed, nullptr, nullptr, name, dns_db_origin(db), hash, iterations,
                           salt, salt_length) != KEL_R_SUCCESS)
      return;
    dns_dbnode_t *node = nullptr;
    // Success means a record exists at the hash itself. DNS_R_NXDOMAIN with a bound rdataset means
    // that the record returned covers the gap in which the hash falls.
    kel_result_t result = dns_db_findext(
        db, dns_fixedname_name(&hashed), version, dns_rdatatype_nsec3,
        client->query.dboptions | DNS_DBFIND_FORCENSEC3, client->now, &node, fname, &cm, &ci,
        rdataset, sigrdataset);
    if (node != nullptr) dns_db_detachnode(db, &node);
    if (result == KEL_R_SUCCESS) {
      if (!exact && ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, KEL_LOG_WARNING))
        ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, KEL_LOG_WARNING,
                      "expected covering NSEC3, got an exact match");
      break;
    }
    // Any other outcome gives no usable proof, and found is left as the caller set it.
    if (result != DNS_R_NXDOMAIN || !dns_rdataset_isassociated(rdataset)) return;
    bool optout = false;
    if (dns_rdataset_first(rdataset) == KEL_R_SUCCESS) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdata_nsec3_t nsec3;
      dns_rdataset_current(rdataset, &rdata);
      if (dns_rdata_tostruct(&rdata, &nsec3, nullptr) == KEL_R_SUCCESS) {
        optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
        dns_rdata_freestruct(&nsec3);
      }
    }
    // A covering opt-out record may hide an unsigned delegation, so it does not show that the name
    // is absent. The search then drops one leading label and tries again, but not past the zone
    // origin: for a.b.example.com in example.com (5 and 3 labels with the root) it drops at most
    // 2.
    if (found != nullptr && optout && dns_name_issubdomain(name, dns_db_origin(db)) &&
        labels - skip > dns_name_countlabels(dns_db_origin(db))) {
      dns_rdataset_disassociate(rdataset);
      if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
        dns_rdataset_disassociate(sigrdataset);
      skip++;
      // The shorter name is cut from qname each time, so qname must stay unchanged until the loop
      // is over. With skip 1, a.b.example.com becomes b.example.com.
      dns_name_getlabelsequence(qname, skip, labels - skip, name);
      ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, KEL_LOG_DEBUG(3),
                    "looking for closest provable encloser");
      continue;
    }
    if (exact && ns_g_lctx != nullptr && kel_log_wouldlog(ns_g_lctx, KEL_LOG_WARNING))
      ns_client_log(client, DNS_LOGCATEGORY_DNSSEC, NS_LOGMODULE_QUERY, KEL_LOG_WARNING,
                    "expected a exact match NSEC3, got a covering record");
    break;
  }
  if (found != nullptr) {
    // Callers may pass the same name as input and output. It is then shortened in place, and only
    // if labels were dropped; a separate output gets a copy of the last name tried.
    if (found == qname) {
      if (skip != 0) dns_name_getlabelsequence(qname, skip, labels - skip, qname);
    } else {
      dns_name_copy(name, found, nullptr);
    }
  }
}

// Adds the NSEC or NSEC3 records that show name does not exist. Without an answer it also has to
// show that no wildcard could have produced one. With answer_exists set, the answer came from a
// wildcard or the caller proves the rest, so only the absence of the name is shown. Failures add
// fewer records and are not reported.
void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, bool answer_exists, bool exact_wildcard) {
  dns_fixedname_t wfixed;
  dns_name_t *wname = dns_fixedname_initname(&wfixed);
  dns_fixedname_t cfixed;
  dns_name_t *cname = dns_fixedname_initname(&cfixed);
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);
  // Wildcard matching has to be off: otherwise a wildcard would answer for the very name whose
  // absence is to be proven, and no covering record would come back.
  unsigned int options = client->query.dboptions | DNS_DBFIND_NOWILD;
  bool have_wname = false;

  kel_buffer_t b;
  dns_name_t *fname = nullptr;
  kel_buffer_t *dbuf = nullptr;
  dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
  dns_dbnode_t *node = nullptr;
  kel_result_t result;

  if (fixfname(client, &fname, &dbuf, &b) != KEL_R_SUCCESS ||
      fixrdataset(client, &rdataset) != KEL_R_SUCCESS ||
      fixrdataset(client, &sigrdataset) != KEL_R_SUCCESS)
    goto cleanup;

  // In a zone with NSEC, a missing name returns the covering record along with DNS_R_NXDOMAIN. A
  // rdataset left unbound is the sign to try NSEC3 instead.
  result = dns_db_findext(db, name, version, dns_rdatatype_nsec, options, 0, &node, fname, &cm,
                          &ci, rdataset, sigrdataset);
  if (node != nullptr) dns_db_detachnode(db, &node);

  if (!dns_rdataset_isassociated(rdataset)) {
    // NSEC3: the closest encloser is the longest existing ancestor.
    dns_name_copy(name, cname, nullptr);
    // Drops leading labels until a name exists. If only example.com exists, a.b.example.com goes
    // to b.example.com and then to example.com. Running out of labels ends the proof.
    while (result == DNS_R_NXDOMAIN) {
      unsigned int labels = dns_name_countlabels(cname) - 1;
      if (labels == 0) goto cleanup;
      dns_name_split(cname, labels, nullptr, cname);
      // Only the result code matters here, so no rdatasets are asked for.
      result = dns_db_findext(db, cname, version, dns_rdatatype_nsec, options, 0, &node, fname,
                              &cm, &ci, nullptr, nullptr);
      if (node != nullptr) dns_db_detachnode(db, &node);
    }
    if (!answer_exists) {
      // cname is both input and output: if opt-out records push the search to a higher ancestor,
      // the next closer name and the wildcard below are built from that ancestor and the parts of
      // the proof agree.
      query_findclosestnsec3(cname, db, version, client, rdataset, sigrdataset, fname, true,
                             cname);
      if (dns_rdataset_isassociated(rdataset))
        query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
    }
    // Adding the first record may have used up the name and rdatasets, so each further lookup
    // starts by renewing them.
    if (fixfname(client, &fname, &dbuf, &b) != KEL_R_SUCCESS ||
        fixrdataset(client, &rdataset) != KEL_R_SUCCESS ||
        fixrdataset(client, &sigrdataset) != KEL_R_SUCCESS)
      goto cleanup;
    {
      // The next closer name.
      unsigned int clabels = dns_name_countlabels(cname);
      unsigned int nlabels = dns_name_countlabels(name);
      dns_fixedname_t nfixed;
      dns_name_t *next = dns_fixedname_initname(&nfixed);
      // The next closer name is the encloser plus one label of name. For a.b.example.com (5 labels
      // with the root) and example.com (3), it starts at label 1 and takes 4, giving
      // b.example.com. If the encloser is name itself there is no further label, and name is used.
      if (clabels + 1 <= nlabels)
        dns_name_getlabelsequence(name, nlabels - clabels - 1, clabels + 1, next);
      else
        dns_name_copy(name, next, nullptr);
      query_findclosestnsec3(next, db, version, client, rdataset, sigrdataset, fname, false,
                             nullptr);
      if (dns_rdataset_isassociated(rdataset))
        query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
    }
    if (answer_exists) goto cleanup;
    if (fixfname(client, &fname, &dbuf, &b) != KEL_R_SUCCESS ||
        fixrdataset(client, &rdataset) != KEL_R_SUCCESS ||
        fixrdataset(client, &sigrdataset) != KEL_R_SUCCESS)
      goto cleanup;
    // The last part of the denial concerns the wildcard directly below the encloser, such as
    // *.example.com, the only one that could have matched name.
    if (dns_name_concatenate(dns_wildcardname, cname, wname, nullptr) != KEL_R_SUCCESS)
      goto cleanup;
    query_findclosestnsec3(wname, db, version, client, rdataset, sigrdataset, fname,
                           exact_wildcard, nullptr);
    if (dns_rdataset_isassociated(rdataset))
      query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
    goto cleanup;
  }

  // With any other result the name exists, and there is no absence to prove.
  if (result == DNS_R_NXDOMAIN) {
    if (!answer_exists) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdata_nsec_t nsec;
      if (dns_rdataset_first(rdataset) != KEL_R_SUCCESS) goto cleanup;
      dns_rdataset_current(rdataset, &rdata);
      if (dns_rdata_tostruct(&rdata, &nsec, nullptr) != KEL_R_SUCCESS) goto cleanup;
      int order;
      unsigned int olabels, nlabels;
      (void)dns_name_fullcompare(name, fname, &order, &olabels);
      (void)dns_name_fullcompare(name, &nsec.next, &order, &nlabels);
      // The structure is released only after its next name has been compared, as the comparison
      // reads from it.
      dns_rdata_freestruct(&nsec);
      // A chain whose next name is the query name itself is malformed.
      if (nlabels == dns_name_countlabels(name)) goto cleanup;
      // The closest encloser is the longer of the suffixes that name shares with the two ends of
      // the NSEC gap. For a.b.example.com between example.com (3 shared labels) and
      // z.b.example.com (4) it is b.example.com, so the wildcard to disprove is *.b.example.com.
      unsigned int common = olabels > nlabels ? olabels : nlabels;
      dns_fixedname_t sfixed;
      dns_name_t *suffix = dns_fixedname_initname(&sfixed);
      unsigned int labels = dns_name_countlabels(name);
      dns_name_getlabelsequence(name, labels - common, common, suffix);
      if (dns_name_concatenate(dns_wildcardname, suffix, wname, nullptr) != KEL_R_SUCCESS)
        goto cleanup;
      have_wname = true;
    }
    query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
  }

cleanup:
  query_putrdataset(client, &rdataset);
  query_putrdataset(client, &sigrdataset);
  if (fname != nullptr) query_releasename(client, &fname);
  // The wildcard gets its own proof after this call's resources are released. Passing
  // answer_exists as true keeps have_wname false in the inner call, so the recursion is one level
  // deep. If name already is that wildcard, the record just added covers it.
  if (have_wname && !dns_name_equal(wname, name))
    query_addwildcardproof(client, db, version, wname, true, false);
}

// Proves that a name exists but lacks the type asked for. For an ordinary name its own NSEC is
// enough. For a wildcard match the client also needs to see that the query name itself is absent,
// and the NSEC has to go out under the wildcard's name rather than the expanded one.
void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_name_t **namep, dns_rdataset_t **rdatasetp,
                          dns_rdataset_t **sigrdatasetp) {
  if (((*namep)->attributes & DNS_NAMEATTR_WILDCARD) == 0) {
    query_addrrset(client, namep, rdatasetp, sigrdatasetp, nullptr, DNS_SECTION_AUTHORITY);
    return;
  }
  if (*sigrdatasetp == nullptr || !dns_rdataset_isassociated(*sigrdatasetp)) return;
  if (dns_rdataset_first(*sigrdatasetp) != KEL_R_SUCCESS) return;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdata_rrsig_t sig;
  dns_rdataset_current(*sigrdatasetp, &rdata);
  if (dns_rdata_tostruct(&rdata, &sig, nullptr) != KEL_R_SUCCESS) return;
  unsigned int labels = dns_name_countlabels(*namep);
  unsigned int siglabels = sig.labels;
  dns_rdata_freestruct(&sig);
  // The label field of a signature leaves out the root and the asterisk, while
  // dns_name_countlabels counts the root. For a.example.com from *.example.com that is 2 + 1
  // against 4, so it was expanded. A signature made for the name itself has 3 + 1, and nothing is
  // added.
  if (siglabels + 1U >= labels) return;

  query_addwildcardproof(client, db, version, client->query.qname, true, false);

  // The NSEC owned by the wildcard itself.
  kel_buffer_t *dbuf = query_getnamebuf(client);
  if (dbuf == nullptr) return;
  kel_buffer_t b;
  dns_name_t *fname = query_newname(client, dbuf, &b);
  if (fname == nullptr) return;
  dns_fixedname_t sfixed;
  dns_name_t *suffix = dns_fixedname_initname(&sfixed);
  // Keeps the signed labels and the root. With 4 labels and a signature count of 2, it starts at
  // label 1 and takes 3, giving example.com and then *.example.com as the owner.
  dns_name_getlabelsequence(*namep, labels - siglabels - 1, siglabels + 1, suffix);
  if (dns_name_concatenate(dns_wildcardname, suffix, fname, nullptr) != KEL_R_SUCCESS) {
    query_releasename(client, &fname);
    return;
  }
  query_addrrset(client, &fname, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_AUTHORITY);
  if (fname != nullptr) query_releasename(client, &fname);
}

// Adds the denial that was stored with a wildcard answer, so no database search is needed. An
// rdataset that carries no such proof adds nothing.
void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rdataset) {
  kel_buffer_t *dbuf = query_getnamebuf(client);
  if (dbuf == nullptr) return;
  kel_buffer_t b;
  dns_name_t *fname = query_newname(client, dbuf, &b);
  dns_rdataset_t *neg = query_newrdataset(client);
  dns_rdataset_t *negsig = query_newrdataset(client);
  if (fname == nullptr || neg == nullptr || negsig == nullptr) goto cleanup;
  if (dns_rdataset_getnoqname(rdataset, fname, neg, negsig) != KEL_R_SUCCESS) goto cleanup;
  // The closest-encloser match the rdataset may also carry stays out: the
  // signature's label count already names the encloser, so a synthesized
  // answer only has to show that the next closer name does not exist.
  query_addrrset(client, &fname, &neg, &negsig, dbuf, DNS_SECTION_AUTHORITY);
cleanup:
  query_putrdataset(client, &neg);
  query_putrdataset(client, &negsig);
  if (fname != nullptr) query_releasename(client, &fname);
}

// Completes a referral with the DS of the child zone or with the proof that it has none: first the
// DS, then the NSEC at the delegation, then NSEC3. The NS rrset must already be under the first
// name of the authority section, because DS and NSEC are attached to that name.
void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node,
                 dns_dbversion_t *version, dns_name_t *name) {
  dns_rdataset_t *rdataset = query_newrdataset(client);
  dns_rdataset_t *sigrdataset = query_newrdataset(client);
  dns_name_t *fname = nullptr;
  kel_buffer_t *dbuf = nullptr;
  kel_buffer_t b;
  kel_result_t result;
  if (rdataset == nullptr || sigrdataset == nullptr) goto cleanup;

  result = dns_db_findrdataset(db, node, version, dns_rdatatype_ds, 0, client->now, rdataset,
                               sigrdataset);
  // Without a DS, the NSEC of the delegation name lists the types present there, and so shows that
  // DS is missing.
  if (result == KEL_R_NOTFOUND)
    result = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec, 0, client->now,
                                 rdataset, sigrdataset);
  if ((result == KEL_R_SUCCESS || result == KEL_R_NOTFOUND) &&
      dns_rdataset_isassociated(rdataset) && dns_rdataset_isassociated(sigrdataset)) {
    // Next to the NS rrset of the referral, under the same owner.
    if (dns_message_firstname(client->message, DNS_SECTION_AUTHORITY) != KEL_R_SUCCESS)
      goto cleanup;
    dns_name_t *rname = nullptr;
    dns_message_currentname(client->message, DNS_SECTION_AUTHORITY, &rname);
    dns_rdataset_t *ns = nullptr;
    if (dns_message_findtype(rname, dns_rdatatype_ns, 0, &ns) != KEL_R_SUCCESS) goto cleanup;
    // Unvalidated data in the response means that it can no longer be presented as secure as a
    // whole.
    if (rdataset->trust != dns_trust_secure) client->query.attributes &= ~NS_QUERYATTR_SECURE;
    // Appends the record and then its signature at the tail of the owner's list, where the NS
    // rrset already is. Both links and the tail are set by hand, including the case of an empty
    // list.
    for (dns_rdataset_t *r : {rdataset, sigrdataset}) {
      r->link.prev = rname->list.tail;
      r->link.next = nullptr;
      if (rname->list.tail != nullptr)
        rname->list.tail->link.next = r;
      else
        rname->list.head = r;
      rname->list.tail = r;
    }
    // The message owns both rdatasets now. Clearing the pointers keeps the cleanup below from
    // giving them back while they are still linked.
    rdataset = sigrdataset = nullptr;
    goto cleanup;
  }
  // The NSEC3 search reads the chain parameters of a zone version, so a cache has nothing to offer
  // here.
  if (!dns_db_iszone(db)) goto cleanup;
  {
    // NSEC3: the proof that the delegation has no DS.
    if (fixfname(client, &fname, &dbuf, &b) != KEL_R_SUCCESS ||
        fixrdataset(client, &rdataset) != KEL_R_SUCCESS ||
        fixrdataset(client, &sigrdataset) != KEL_R_SUCCESS)
      goto cleanup;
    dns_fixedname_t cfixed;
    dns_name_t *closest = dns_fixedname_initname(&cfixed);
    query_findclosestnsec3(name, db, version, client, rdataset, sigrdataset, fname, true,
                           closest);
    if (!dns_rdataset_isassociated(rdataset)) goto cleanup;
    query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
    // The search ended at the delegation name itself, so one record is the whole proof. Otherwise
    // it moved up to an ancestor past opt-out records, and the next closer name has to be covered
    // too.
    if (dns_name_equal(closest, name)) goto cleanup;
    unsigned int clabels = dns_name_countlabels(closest);
    unsigned int nlabels = dns_name_countlabels(name);
    dns_fixedname_t nfixed;
    dns_name_t *next = dns_fixedname_initname(&nfixed);
    // closest is a proper ancestor here, so the subtraction cannot go below zero. For
    // sub.example.com (4 labels) below example.com (3) it starts at 0 and takes 4, the full name.
    dns_name_getlabelsequence(name, nlabels - clabels - 1, clabels + 1, next);
    if (fixfname(client, &fname, &dbuf, &b) != KEL_R_SUCCESS ||
        fixrdataset(client, &rdataset) != KEL_R_SUCCESS ||
        fixrdataset(client, &sigrdataset) != KEL_R_SUCCESS)
      goto cleanup;
    query_findclosestnsec3(next, db, version, client, rdataset, sigrdataset, fname, false,
                           nullptr);
    if (dns_rdataset_isassociated(rdataset))
      query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
  }
cleanup:
  query_putrdataset(client, &rdataset);
  query_putrdataset(client, &sigrdataset);
  if (fname != nullptr) query_releasename(client, &fname);
}

// Adds to the authority section the NS rrset of the closest known zone cut above the query name,
// from a zone's delegation or from the cache. It is an optional extra: on any failure or doubtful
// trust the response simply goes without it.
void query_addbestns(ns_client_t *client) {
  dns_db_t *db = nullptr;
  dns_zone_t *zone = nullptr;
  dns_dbversion_t *version = nullptr;
  bool is_zone = false;
  dns_name_t *fname = nullptr;
  dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
  dns_dbnode_t *node = nullptr;
  kel_buffer_t *dbuf = nullptr;
  kel_buffer_t b;
  dns_clientinfomethods_t cm;
  dns_clientinfo_t ci;
  query_clientinfo(client, &cm, &ci);
  kel_result_t result = query_getdb(client, client->query.qname, dns_rdatatype_ns, 0, &zone,
                                    &db, &version, &is_zone);
  if (result != KEL_R_SUCCESS) goto cleanup;
  if (fixfname(client, &fname, &dbuf, &b) != KEL_R_SUCCESS ||
      fixrdataset(client, &rdataset) != KEL_R_SUCCESS)
    goto cleanup;
  // For cache data the signatures are fetched even if the client did not ask for them, because
  // validate needs them to raise the trust of pending data. They are dropped again before the
  // rrset is added.
  if (query_wantdnssec(client) || !is_zone) {
    if (fixrdataset(client, &sigrdataset) != KEL_R_SUCCESS) goto cleanup;
  }
  if (is_zone) {
    // Without recursion a zone's delegation is always the one used.
    result = dns_db_findext(db, client->query.qname, version, dns_rdatatype_ns,
                            client->query.dboptions, client->now, &node, fname, &cm, &ci,
                            rdataset, sigrdataset);
    if (result != DNS_R_DELEGATION) goto cleanup;
  } else {
    result = dns_db_findzonecut(db, client->query.qname, client->query.dboptions, client->now,
                                &node, fname, rdataset, sigrdataset);
    if (result != KEL_R_SUCCESS) goto cleanup;
  }
  {
    auto pending = [](dns_rdataset_t *r) {
      return r != nullptr && dns_rdataset_isassociated(r) &&
             (r->trust == dns_trust_pending_answer || r->trust == dns_trust_pending_additional);
    };
    auto glue = [](dns_rdataset_t *r) {
      return r != nullptr && dns_rdataset_isassociated(r) && r->trust == dns_trust_glue;
    };
    // Pending data was cached without being validated. Validation is tried before the PENDINGOK
    // option is looked at, so the data becomes secure where possible even if the request would
    // have accepted it as it is.
    if ((pending(rdataset) || pending(sigrdataset)) &&
        !validate(client, db, fname, rdataset, sigrdataset) &&
        (client->query.dboptions & DNS_DBFIND_PENDINGOK) == 0)
      goto cleanup;
    bool secure = (client->query.attributes & NS_QUERYATTR_SECURE) != 0;
    // Glue also gets a chance to be validated. A failure matters only if the response is secure so
    // far and the client wants DNSSEC; otherwise the glue may still be used.
    if ((glue(rdataset) || glue(sigrdataset)) &&
        !validate(client, db, fname, rdataset, sigrdataset) && secure &&
        query_wantdnssec(client))
      goto cleanup;
    // A last check after both attempts: if the client cares about the security status of a
    // response that is still secure, the NS rrset is left out unless it and any signature are
    // secure too. An optional rrset should not cost the response that status.
    if (secure && (client->attributes & (NS_CLIENTATTR_WANTDNSSEC | NS_CLIENTATTR_WANTAD)) != 0 &&
        (rdataset->trust != dns_trust_secure ||
         (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset) &&
          sigrdataset->trust != dns_trust_secure)))
      goto cleanup;
  }
  if (!query_wantdnssec(client)) query_putrdataset(client, &sigrdataset);
  query_addrrset(client, &fname, &rdataset, &sigrdataset, dbuf, DNS_SECTION_AUTHORITY);
cleanup:
  query_putrdataset(client, &rdataset);
  query_putrdataset(client, &sigrdataset);
  if (fname != nullptr) query_releasename(client, &fname);
  // The node is detached after the rdatasets that may refer to its data have been given back.
  if (node != nullptr) dns_db_detachnode(db, &node);
  // db and zone are lent (query_getdb).
}
