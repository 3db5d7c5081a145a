// Signing one RRset: what happens to each signature already on it
// (retained, dropped, dropped and made again, or moved to a new TTL), and
// the new signatures of the signing keys that have none left on it.
// Changes are collected in two diffs the node's signer applies.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <kel/buffer.h>
#include <kel/entropy.h>
#include <kel/random.h>
#include <kel/result.h>
#include <kel/serial.h>
#include <kel/time.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

#include <dst/dst.h>

#include "dnssectool.h"
#include "heron.h"

namespace heron {
namespace {

// Workers sign in parallel, so the increment sits under statslock. Without printstats the lock is
// not taken and the counters stay as they are.
void count(int *counter) {
  if (!printstats) return;
  std::lock_guard<std::mutex> guard(statslock);
  (*counter)++;
}

// Builds one tuple and hands it to the end of the diff. Nothing reaches the database here; the
// change waits until the diff is applied.
void append(dns_diff_t *diff, dns_diffop_t op, const dns_name_t *name, std::uint32_t ttl,
            dns_rdata_t *rdata) {
  dns_difftuple_t *tuple = nullptr;
  check_result(dns_difftuple_create(mctx, op, name, ttl, rdata, &tuple), "dns_difftuple_create");
  dns_diff_append(diff, &tuple);
}

// Both outcomes are counted whether or not tryverify is set, so the verification totals also cover
// old signatures checked here.
bool setverifies(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key,
                 dns_rdata_t *rrsig) {
  bool ok = dns_dnssec_verify(name, set, key, false, mctx, rrsig) == KEL_R_SUCCESS;
  count(ok ? &nverified : &nverifyfailed);
  return ok;
}

// Makes one signature over the set and queues it as an addition at ttl, which may be lower than
// the set's own TTL. A signing failure ends the run, so on return the caller can mark the key as
// having signed.
void signwithkey(const dns_name_t *name, dns_rdataset_t *set, dst_key_t *key, std::uint32_t ttl,
                 dns_diff_t *add, const char *logmsg) {
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(key, keystr, sizeof(keystr));
  vbprintf(1, "\t%s %s\n", logmsg, keystr);

  // The DNSKEY set has an end time of its own. Jitter works on whichever end was chosen, so
  // signatures made in one run need not all expire together.
  kel_stdtime_t expiry = set->type == dns_rdatatype_dnskey ? dnskey_endtime : endtime;
  if (jitter != 0) expiry = kel_random_jitter(expiry, static_cast<std::uint32_t>(jitter));
  kel_stdtime_t inception = starttime;

  unsigned char array[2048];
  kel_buffer_t b;
  kel_buffer_init(&b, array, sizeof(array));
  dns_rdata_t trdata = DNS_RDATA_INIT;
  kel_result_t result = dns_dnssec_sign(name, set, key, &inception, &expiry, mctx, &b, &trdata);
  kel_entropy_stopcallbacksources(ectx);
  if (result != KEL_R_SUCCESS) {
    fatal("dnskey '%s' failed to sign data: %s", keystr, kel_result_totext(result));
  }
  count(&nsigned);
  // This check is optional and feeds only the notes and counters: the tuple is appended below
  // whichever way it turns out.
  if (tryverify) {
    if (dns_dnssec_verify(name, set, key, true, mctx, &trdata) == KEL_R_SUCCESS) {
      vbprintf(3, "\tsignature verified\n");
      count(&nverified);
    } else {
      vbprintf(3, "\tsignature failed to verify\n");
      count(&nverifyfailed);
    }
  }
  append(add, DNS_DIFFOP_ADD, name, ttl, &trdata);
}

// Whether the signer's keys would live in this zone's own data: not below
// a delegation.  A signer at an empty non-terminal has no key here.
bool expecttofindkey(const dns_name_t *name) {
  dns_fixedname_t fname;
  dns_name_t *found = dns_fixedname_initname(&fname);
  // NOWILD keeps a wildcard record from answering for the signer's name.
  kel_result_t result = dns_db_find(gdb, name, gversion, dns_rdatatype_dnskey, DNS_DBFIND_NOWILD,
                                    0, nullptr, found, nullptr, nullptr);
  // A missing name or a missing DNSKEY set still gives true: the search ended inside this zone's
  // data, so a key for that signer would have to be here, and signset drops the signature. A
  // delegation, CNAME or DNAME leads elsewhere, so finding no key proves nothing.
  switch (result) {
    case KEL_R_SUCCESS:
    case DNS_R_NXDOMAIN:
    case DNS_R_NXRRSET:
    case DNS_R_EMPTYNAME:
      return true;
    case DNS_R_DELEGATION:
    case DNS_R_CNAME:
    case DNS_R_DNAME:
      return false;
    default: {
      char namestr[DNS_NAME_FORMATSIZE];
      dns_name_format(name, namestr, sizeof(namestr));
      fatal("failure looking for '%s DNSKEY' in database: %s", namestr,
            kel_result_totext(result));
    }
  }
}

// Keys whose signatures stay or were made on this RRset, by list index.
// Workers may append keys while others sign, so the marks grow with the
// index asked for rather than trusting a size taken up front.
struct Marks {
  std::vector<bool> marked;
  // Index 5 on an empty vector grows it to six entries, the first five false.
  void set(unsigned int index) {
    if (index >= marked.size()) marked.resize(index + 1, false);
    marked[index] = true;
  }
  // An index past the end belongs to a key that was not marked, for example one appended to the
  // list since the last mark.
  bool get(unsigned int index) const { return index < marked.size() && marked[index]; }
};

}  // namespace

// Works in two passes. The first judges each RRSIG already covering the set and keeps it, drops
// it, or drops it and signs again, marking keys that need not sign any more. The second signs with
// the signing keys left unmarked. The database is only read here; signname applies del and add
// once all sets of the node are done.
void signset(dns_diff_t *del, dns_diff_t *add, dns_dbnode_t *node, dns_name_t *name,
             dns_rdataset_t *set) {
  // The texts are only for notes and errors: made when one is printed
  // (each costs about as much as the rest of the bookkeeping for a set).
  char namestr[DNS_NAME_FORMATSIZE];
  char typestr[20];
  namestr[0] = '\0';
  auto texts = [&] {
    if (namestr[0] != '\0') return;
    dns_name_format(name, namestr, sizeof(namestr));
    type_format(set->type, typestr, sizeof(typestr));
  };
  if (verbose >= 1) texts();

  // Signatures get a TTL no longer than the validity window: with a window of 3600 seconds, 86400
  // becomes 3600. The set's own TTL is left alone.
  std::uint32_t ttl = set->ttl;
  if (ttl > endtime - starttime) ttl = endtime - starttime;

  dns_rdataset_t sigset;
  dns_rdataset_init(&sigset);
  kel_result_t result = dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_rrsig, set->type,
                                            0, &sigset, nullptr);
  // A set without signatures is an ordinary case: NOMORE skips the loop and passes the check after
  // it, and sigset stays unassociated.
  if (result == KEL_R_NOTFOUND) {
    result = KEL_R_NOMORE;
  } else if (result != KEL_R_SUCCESS) {
    texts();
    fatal("failed while looking for '%s RRSIG %s': %s", namestr, typestr,
          kel_result_totext(result));
  }
  vbprintf(1, "%s/%s:\n", namestr, typestr);

  Marks marks;
  if (result == KEL_R_SUCCESS) result = dns_rdataset_first(&sigset);
  for (; result == KEL_R_SUCCESS; result = dns_rdataset_next(&sigset)) {
    dns_rdata_t sigrdata = DNS_RDATA_INIT;
    dns_rdataset_current(&sigset, &sigrdata);
    dns_rdata_rrsig_t rrsig;
    check_result(dns_rdata_tostruct(&sigrdata, &rrsig, nullptr), "dns_rdata_tostruct");
    char sigstr[1050];
    sigstr[0] = '\0';
    if (verbose >= 2) sig_format(&rrsig, sigstr, sizeof(sigstr));

    bool future = kel_serial_lt(now, rrsig.timesigned);
    dns_dnsseckey_t *key = keythatsigned(&rrsig);
    // A signing key's signature counts as expired once less than cycle remains, because it can be
    // replaced now; others run to their real end. With now 1000, cycle 300 and expiry 1200, 1300
    // is past 1200, so a signing key's signature is renewed while another key's still counts as
    // current.
    bool expired = key != nullptr && issigningkey(key)
                       ? kel_serial_gt(now + static_cast<std::uint32_t>(cycle), rrsig.timeexpire)
                       : kel_serial_gt(now, rrsig.timeexpire);
    bool keep = false, resign = false;

    // The first test that matches decides, so the order matters: both branches for a null key come
    // before those that dereference it.
    if (kel_serial_gt(rrsig.timesigned, rrsig.timeexpire)) {
      vbprintf(2, "\trrsig by %s dropped - invalid validity period\n", sigstr);
    } else if (key == nullptr && !future && expecttofindkey(&rrsig.signer)) {
      vbprintf(2, "\trrsig by %s dropped - private dnskey not found\n", sigstr);
    } else if (key == nullptr || future) {
      // Either the key is unknown and not expected in this zone, or the signature's start lies
      // ahead. Nothing is signed again in this branch; an unexpired signature stays unless
      // remove_orphansigs is set.
      keep = !expired && !remove_orphansigs;
      vbprintf(2, "\trrsig by %s %s - dnskey not found\n", keep ? "retained" : "dropped", sigstr);
    } else if (!dns_dnssec_keyactive(key->key, now) && remove_inactkeysigs) {
      vbprintf(2, "\trrsig by %s dropped - key inactive\n", sigstr);
    } else if (issigningkey(key) || iszonekey(key)) {
      bool signing = issigningkey(key);
      // The comparison uses the set's own TTL, not the capped one, since the capped value is only
      // the TTL the RRSIG records are stored with.
      bool samettl = rrsig.originalttl == set->ttl;
      if (!signing && !ispublishedkey(key) && remove_orphansigs) {
        // The cheap tests come first, so the costly verification runs only for a signature that
        // could still be kept.
        vbprintf(2, "\trrsig by %s dropped - dnskey removed\n", sigstr);
      } else if (!expired && samettl && setverifies(name, set, key->key, &sigrdata)) {
        vbprintf(2, "\trrsig by %s retained\n", sigstr);
        keep = true;
      } else {
        vbprintf(2, "\trrsig by %s dropped - %s\n", sigstr,
                 expired ? "expired" : samettl ? "failed to verify" : "ttl change");
        // Only a signing key can supply a replacement; a signature by a zone key that does not
        // sign is just dropped.
        resign = signing;
      }
    } else if (!ispublishedkey(key) && remove_orphansigs) {
      vbprintf(2, "\trrsig by %s dropped - dnskey removed\n", sigstr);
    } else if (!expired) {
      // A key that gets here is neither a signing key nor a zone key, and its signature is judged
      // by date alone.
      vbprintf(2, "\trrsig by %s retained\n", sigstr);
      keep = true;
    } else {
      vbprintf(2, "\trrsig by %s expired\n", sigstr);
    }

    if (keep) {
      // A signature not yet valid keeps no key from signing now.
      if (key != nullptr && !future) marks.set(key->list_index);
      count(&nretained);
      // Changing the TTL means deleting and adding the same record. That works because signname
      // applies the whole del diff before add; the other way round, the record just added would be
      // deleted.
      if (sigset.ttl != ttl) {
        vbprintf(2, "\tfixing ttl %s\n", sigstr);
        append(del, DNS_DIFFOP_DEL, name, sigset.ttl, &sigrdata);
        append(add, DNS_DIFFOP_ADD, name, ttl, &sigrdata);
      }
    } else {
      vbprintf(2, "removing signature by %s\n", sigstr);
      append(del, DNS_DIFFOP_DEL, name, sigset.ttl, &sigrdata);
      count(&ndropped);
    }
    // The old signature is already in del. Marking the key afterwards keeps the second pass from
    // signing with it once more.
    if (resign) {
      signwithkey(name, set, key->key, ttl, add, "resigning with dnskey");
      marks.set(key->list_index);
    }
  }
  if (result != KEL_R_NOMORE) check_result(result, "dns_rdataset_first/next");
  if (dns_rdataset_isassociated(&sigset)) dns_rdataset_disassociate(&sigset);

  // The keys that have no signature left on the set.  The list is read
  // under its lock: workers may append to it at any time.
  std::vector<dns_dnsseckey_t *> signers;
  // Only the DNSKEY set at the zone's origin follows the key-signing rule; one at any other name
  // is signed like ordinary data.
  bool apex_keyset = set->type == dns_rdatatype_dnskey && dns_name_equal(name, gorigin);
  kel_rwlock_lock(&keylist_lock, kel_rwlocktype_read);
  for (dns_dnsseckey_t *key = keylist.head; key != nullptr; key = key->link.next) {
    if (marks.get(key->list_index) || !issigningkey(key)) continue;
    bool sign;
    if (apex_keyset) {
      // Looks for a key-signing key of the same algorithm: the key itself, or another that is not
      // revoked. If the only KSK uses algorithm 8, a ZSK of algorithm 13 finds none and has to
      // sign the key set itself.
      bool have_ksk = isksk(key);
      for (dns_dnsseckey_t *k = keylist.head; k != nullptr && !have_ksk; k = k->link.next) {
        if (dst_key_alg(key->key) == dst_key_alg(k->key) &&
            (dst_key_flags(k->key) & DNS_KEYFLAG_REVOKE) == 0 && isksk(k)) {
          have_ksk = true;
        }
      }
      sign = isksk(key) || !have_ksk || (iszsk(key) && !keyset_kskonly);
    } else {
      sign = iszsk(key);
    }
    if (sign) signers.push_back(key);
  }
  kel_rwlock_unlock(&keylist_lock, kel_rwlocktype_read);
  // Signing waits until the lock is released, so slow cryptography does not hold up a worker that
  // wants to append a key.
  for (dns_dnsseckey_t *key : signers) signwithkey(name, set, key->key, ttl, add, "signing with dnskey");
}

void print_stats(kel_time_t *timer_start, kel_time_t *timer_finish, kel_time_t *sign_start,
                 kel_time_t *sign_finish, FILE *out) {
  std::fprintf(out, "Signatures generated:               %10d\n", nsigned);
  std::fprintf(out, "Signatures retained:                %10d\n", nretained);
  std::fprintf(out, "Signatures dropped:                 %10d\n", ndropped);
  std::fprintf(out, "Signatures successfully verified:   %10d\n", nverified);
  std::fprintf(out, "Signatures unsuccessfully verified: %10d\n", nverifyfailed);
  std::uint64_t us = kel_time_microdiff(sign_finish, sign_start);
  // Cut to whole milliseconds: 12345678 microseconds become 12345 and print as 12.345.
  std::uint64_t ms = us / 1000;
  std::fprintf(out, "Signing time in seconds:           %7u.%03u\n",
               static_cast<unsigned int>(ms / 1000), static_cast<unsigned int>(ms % 1000));
  // Guards the division against a zero interval. The rate is in thousandths of a signature per
  // second: 500 signatures in 2000000 microseconds give 250000, printed as 250.000.
  if (us > 0) {
    auto rate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(nsigned) * 1000000000ULL / us);
    std::fprintf(out, "Signatures per second:             %7u.%03u\n", rate / 1000, rate % 1000);
  }
  us = kel_time_microdiff(timer_finish, timer_start);
  ms = us / 1000;
  std::fprintf(out, "Runtime in seconds:                %7u.%03u\n",
               static_cast<unsigned int>(ms / 1000), static_cast<unsigned int>(ms % 1000));
}

}  // namespace heron
