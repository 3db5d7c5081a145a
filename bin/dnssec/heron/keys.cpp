// The signer's key list: the apex DNSKEY set with the key files found for
// it, the key files named on the command line, and with -S the key
// repository by its timing metadata.  During signing a worker may append a
// key it meets through an old signature; such a key never signs.
#include <cstdarg>
#include <cstdio>

#include <kel/result.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>

#include <dst/dst.h>

#include "dnssectool.h"
#include "heron.h"

namespace heron {

bool issigningkey(const dns_dnsseckey_t *key) { return key->sign_forced || key->sign_by_timing; }

// Removal by timing wins even over a forced publish.
bool ispublishedkey(const dns_dnsseckey_t *key) {
  return (key->published_by_timing || key->publish_forced) && !key->remove_by_timing;
}

bool iszonekey(const dns_dnsseckey_t *key) {
  return dns_name_equal(dst_key_name(key->key), gorigin) && dst_key_iszonekey(key->key);
}

bool isksk(const dns_dnsseckey_t *key) { return key->is_ksk; }

// With ignore_kskflag set every key counts as a ZSK, so a key can satisfy both isksk and iszsk.
bool iszsk(const dns_dnsseckey_t *key) { return ignore_kskflag || !key->is_ksk; }

namespace {

// The caller owns the returned node reference and must detach it.
dns_dbnode_t *apex_node() {
  dns_dbnode_t *node = nullptr;
  kel_result_t result = dns_db_findnode(gdb, gorigin, false, &node);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to find the zone's origin: %s", kel_result_totext(result));
  }
  return node;
}

// Key ids are only 16 bits wide and can collide, so algorithm and owner must match too; the first
// match in list order wins. It takes no lock itself: while workers run, the caller has to hold
// keylist_lock.
dns_dnsseckey_t *find_key(std::uint16_t id, unsigned int alg, const dns_name_t *owner) {
  for (dns_dnsseckey_t *k = keylist.head; k != nullptr; k = k->link.next) {
    if (dst_key_id(k->key) == id && dst_key_alg(k->key) == alg &&
        dns_name_equal(dst_key_name(k->key), owner)) {
      return k;
    }
  }
  return nullptr;
}

// Handed to dns_dnssec_updatekeys as its message callback; it ends each message with a newline
// itself.
void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

}  // namespace

// Fills the key list from the apex only when both the SOA and the DNSKEY set are found. If either
// is missing the list and keyttl stay as they were, and that is not an error.
void loadzonekeys(bool preserve_keys, bool load_public) {
  dns_dbnode_t *node = apex_node();
  dns_dbversion_t *version = nullptr;
  dns_db_currentversion(gdb, &version);
  dns_rdataset_t soaset, soasigs, keyset, keysigs;
  // All four are initialised up front because the second lookup is skipped when the first fails,
  // and the cleanup below tests every one of them.
  for (dns_rdataset_t *s : {&soaset, &soasigs, &keyset, &keysigs}) dns_rdataset_init(s);

  if (dns_db_findrdataset(gdb, node, version, dns_rdatatype_soa, 0, 0, &soaset, &soasigs) ==
          KEL_R_SUCCESS &&
      dns_db_findrdataset(gdb, node, version, dns_rdatatype_dnskey, 0, 0, &keyset, &keysigs) ==
          KEL_R_SUCCESS) {
    if (set_keyttl && keyttl != keyset.ttl) {
      std::fprintf(stderr, "User-specified TTL (%d) conflicts with existing DNSKEY RRset TTL.\n",
                   static_cast<int>(keyttl));
      std::fprintf(stderr, "Imported keys will use the RRSet TTL (%d) instead.\n",
                   static_cast<int>(keyset.ttl));
    }
    // The TTL of the existing set overrides the user's, so that keys which build_final_keylist
    // adds later agree with the records already there.
    keyttl = keyset.ttl;
    kel_result_t result = dns_dnssec_keylistfromrdataset(
        gorigin, directory, mctx, &keyset, &keysigs, &soasigs, preserve_keys, load_public,
        &keylist);
    if (result != KEL_R_SUCCESS) {
      fatal("failed to load the zone keys: %s", kel_result_totext(result));
    }
  }
  // The sets refer to data in the database, so they are released before the version and the node.
  for (dns_rdataset_t *s : {&soaset, &soasigs, &keyset, &keysigs}) {
    if (dns_rdataset_isassociated(s)) dns_rdataset_disassociate(s);
  }
  dns_db_closeversion(gdb, &version, false);
  dns_db_detachnode(gdb, &node);
}

// Each named key must belong to the zone's origin and have its private part; anything else ends
// the run. With setksk false, a key keeps whatever KSK state it already has.
void loadexplicitkeys(char **files, int count, bool setksk) {
  for (int i = 0; i < count; i++) {
    dst_key_t *newkey = nullptr;
    kel_result_t result = dst_key_fromnamedfile(files[i], directory,
                                                DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &newkey);
    if (result != KEL_R_SUCCESS) {
      fatal("cannot load dnskey %s: %s", files[i], kel_result_totext(result));
    }
    if (!dns_name_equal(gorigin, dst_key_name(newkey))) fatal("key %s not at origin\n", files[i]);
    if (!dst_key_isprivate(newkey)) fatal("cannot sign zone with non-private dnskey %s", files[i]);

    dns_dnsseckey_t *key = find_key(dst_key_id(newkey), dst_key_alg(newkey), gorigin);
    // The key is already listed, perhaps with only its public part. Swapping in the loaded key
    // object gives the entry the private part while its place in the list and its other settings
    // stay, and avoids a second entry for the same key. The old key object is freed first because
    // the entry owns it.
    if (key != nullptr) {
      dst_key_free(&key->key);
      key->key = newkey;
    } else {
      check_result(dns_dnsseckey_create(mctx, &newkey, &key), "dns_dnsseckey_create");
      key->key_source = dns_keysource_user;
      dns_dnsseckeylist_append(&keylist, key);
    }
    // Forced flags make issigningkey true whatever the key's timing metadata says.
    key->publish_forced = true;
    key->sign_forced = true;
    if (setksk) key->is_ksk = true;
  }
}

// Merges the keys found in the key directory into the key list, collects the resulting DNSKEY
// changes in a diff and commits them as a new database version. It uses keyttl, so loadzonekeys
// has to run first for the TTL of an existing set to count.
void build_final_keylist() {
  dns_dnsseckeylist_t matchkeys;
  dns_dnsseckeylist_init(&matchkeys);
  kel_result_t result = dns_dnssec_findmatchingkeys(gorigin, directory, mctx, &matchkeys);
  // Finding no key files is acceptable: the update then runs with an empty match list.
  if (result == KEL_R_NOTFOUND) result = KEL_R_SUCCESS;
  check_result(result, "dns_dnssec_findmatchingkeys");

  dns_dbversion_t *version = nullptr;
  check_result(dns_db_newversion(gdb, &version), "dns_db_newversion");
  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  result = dns_dnssec_updatekeys(&keylist, &matchkeys, nullptr, gorigin, keyttl, &diff,
                                 ignore_kskflag, mctx, report);
  check_result(result, "dns_dnssec_updatekeys");
  result = dns_diff_applysilently(&diff, gdb, version);
  if (result != KEL_R_SUCCESS) {
    char name[DNS_NAME_FORMATSIZE];
    dns_name_format(gorigin, name, sizeof(name));
    fatal("failed to update DNSKEY RRset at node '%s': %s", name, kel_result_totext(result));
  }
  // Passing true commits the version; the read-only versions elsewhere in these functions are
  // closed with false.
  dns_db_closeversion(gdb, &version, true);
  dns_diff_clear(&diff);
  dns_dnsseckeylist_clear(&matchkeys, mctx);
}

// Numbers the keys from 0 in list order and leaves keycount as the next free index: three keys get
// 0, 1 and 2, and the first key appended by keythatsigned gets 3. It takes no lock, so it must run
// before the workers start and after the list is complete.
void number_keys() {
  keycount = 0;
  for (dns_dnsseckey_t *k = keylist.head; k != nullptr; k = k->link.next) {
    k->list_index = static_cast<unsigned int>(keycount++);
  }
}

// Reads the DNSKEY set from the database rather than the key list, so it judges what the zone
// really contains. The node comes from gdb, so db has to be that same database. A missing set is
// fatal.
void warnifallksk(dns_db_t *db) {
  dns_dbnode_t *node = apex_node();
  dns_dbversion_t *version = nullptr;
  dns_db_currentversion(db, &version);
  dns_rdataset_t keyset;
  dns_rdataset_init(&keyset);
  kel_result_t result =
      dns_db_findrdataset(db, node, version, dns_rdatatype_dnskey, 0, 0, &keyset, nullptr);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to find keys at the zone apex: %s", kel_result_totext(result));
  }
  bool have_non_ksk = false;
  for (result = dns_rdataset_first(&keyset); result == KEL_R_SUCCESS && !have_non_ksk;
       result = dns_rdataset_next(&keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&keyset, &rdata);
    dns_rdata_dnskey_t dnskey;
    check_result(dns_rdata_tostruct(&rdata, &dnskey, nullptr), "dns_rdata_tostruct");
    // Tests the KSK bit of the flags field: 257 has it set, 256 does not. One key without it is
    // enough to end the loop.
    have_non_ksk = (dnskey.flags & DNS_KEYFLAG_KSK) == 0;
  }
  dns_rdataset_disassociate(&keyset);
  dns_db_closeversion(db, &version, false);
  dns_db_detachnode(db, &node);
  // With zone checks disabled the finding is only a warning and the run goes on; otherwise it is
  // fatal.
  if (!have_non_ksk && !ignore_kskflag) {
    if (disable_zone_check) {
      std::fprintf(stderr, "%s: warning: No non-KSK DNSKEY found; supply a ZSK or use '-z'.\n",
                   program);
    } else {
      fatal("No non-KSK DNSKEY found; supply a ZSK or use '-z'.");
    }
  }
}

// Returns the key behind a signature, loading it from the key directory if the list lacks it, or
// null when no usable key file is found. The pointer is used after the lock is released, so
// entries must not be freed while workers run.
dns_dnsseckey_t *keythatsigned(const dns_rdata_rrsig_t *rrsig) {
  kel_rwlock_lock(&keylist_lock, kel_rwlocktype_read);
  dns_dnsseckey_t *key = find_key(rrsig->keyid, rrsig->algorithm, &rrsig->signer);
  kel_rwlock_unlock(&keylist_lock, kel_rwlocktype_read);
  if (key != nullptr) return key;

  // The read lock was released rather than upgraded, so the list may have changed in between.
  // Searching again under the write lock keeps two workers from appending the same key twice.
  kel_rwlock_lock(&keylist_lock, kel_rwlocktype_write);
  key = find_key(rrsig->keyid, rrsig->algorithm, &rrsig->signer);  // another worker's?
  if (key == nullptr) {
    dst_key_t *pubkey = nullptr, *privkey = nullptr;
    // Tries the public part first, so an unknown key costs one failed load and yields null.
    if (dst_key_fromfile(&rrsig->signer, rrsig->keyid, rrsig->algorithm, DST_TYPE_PUBLIC,
                         directory, mctx, &pubkey) == KEL_R_SUCCESS) {
      if (dst_key_fromfile(&rrsig->signer, rrsig->keyid, rrsig->algorithm,
                           DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx,
                           &privkey) == KEL_R_SUCCESS) {
        dst_key_free(&pubkey);
      } else {
        // Without a private part the public key serves, which is enough to check signatures.
        // Either way just one key object is left to hand to the new list entry.
        privkey = pubkey;
      }
      if (dns_dnsseckey_create(mctx, &privkey, &key) == KEL_R_SUCCESS) {
        // Found only through an old signature: judged by what it signed,
        // it signs nothing new (it is not in the zone's key set).
        key->publish_forced = false;
        key->sign_forced = false;
        key->sign_by_timing = false;
        // keycount is changed under the write lock, so two workers cannot give out the same index.
        key->list_index = static_cast<unsigned int>(keycount++);
        dns_dnsseckeylist_append(&keylist, key);
      } else {
        key = nullptr;
      }
    }
  }
  kel_rwlock_unlock(&keylist_lock, kel_rwlocktype_write);
  return key;
}

}  // namespace heron
