// The key repository of a zone: key records, their timing decisions, and
// the keys found in a key directory or at the zone apex.
#include <dns/dnssec.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

// Keeps a doubly linked list of zone keys, each wrapping a dst key with flags for publishing,
// signing and removal. Keys come from files in a key directory or from the DNSKEY set of the zone;
// both paths wrap the key with dns_dnsseckey_create, which takes it over and sets the timing
// flags, and then append it. The list owns its entries from there on. The DNSKEY path skips keys
// that are already listed, so entries from an earlier directory scan are kept.
void dns_dnsseckeylist_init(dns_dnsseckeylist_t *list) {
  REQUIRE(list != nullptr);
  list->head = list->tail = nullptr;
}

// The entry's old links are overwritten, so it must not be on a list at this point. On an empty
// list it becomes both head and tail.
void dns_dnsseckeylist_append(dns_dnsseckeylist_t *list, dns_dnsseckey_t *key) {
  REQUIRE(list != nullptr && key != nullptr);
  key->link.next = nullptr;
  key->link.prev = list->tail;
  if (list->tail != nullptr) list->tail->link.next = key;
  else list->head = key;
  list->tail = key;
}

// The key must be on this very list: where a neighbour is missing, head or tail is changed
// instead. The entry is not freed, and ownership goes back to the caller.
void dns_dnsseckeylist_unlink(dns_dnsseckeylist_t *list, dns_dnsseckey_t *key) {
  REQUIRE(list != nullptr && key != nullptr);
  if (key->link.prev != nullptr) key->link.prev->link.next = key->link.next;
  else list->head = key->link.next;
  if (key->link.next != nullptr) key->link.next->link.prev = key->link.prev;
  else list->tail = key->link.prev;
  key->link.prev = key->link.next = nullptr;
}

// Unlinks each entry before destroying it, so the head has moved on before the memory goes away.
// mctx has to be the context the entries were created with.
void dns_dnsseckeylist_clear(dns_dnsseckeylist_t *list, kel_mem_t *mctx) {
  REQUIRE(list != nullptr);
  while (list->head != nullptr) {
    dns_dnsseckey_t *k = list->head;
    dns_dnsseckeylist_unlink(list, k);
    dns_dnsseckey_destroy(mctx, &k);
  }
}

// Turns the key's timing metadata into the flags for now. The checks run in a fixed order and
// later ones override earlier ones: publish, activate, revoke, inactive, delete.
void dns_dnsseckey_settiming(dns_dnsseckey_t *dk, kel_stdtime_t now) {
  REQUIRE(dk != nullptr && dk->key != nullptr);
  dst_key_t *key = dk->key;
  int major, minor;
  dst_key_getprivateformat(key, &major, &minor);
  kel_stdtime_t t;
  bool any = false;
  for (int i = DST_TIME_PUBLISH; i <= DST_MAX_TIMES; i++)
    if (dst_key_gettime(key, i, &t) == KEL_R_SUCCESS) any = true;
  // Cleared first, so that calling this again with a later time leaves nothing behind from the
  // previous decision.
  dk->published_by_timing = dk->sign_by_timing = dk->remove_by_timing = false;
  dk->prepublish = 0;
  if (major < 1 || (major == 1 && minor < 3) || !any) {
    // No metadata: the key is simply in use, but signs only when we hold
    // its private part here (an offline KSK's public half is published,
    // never used to sign).
    dk->published_by_timing = true;
    dk->sign_by_timing = dst_key_isprivate(key) && !dst_key_isexternal(key);
    return;
  }
  bool published = false, active = false;
  if (dst_key_gettime(key, DST_TIME_PUBLISH, &t) == KEL_R_SUCCESS) {
    // A publication time still ahead is recorded as the seconds left: 300 seconds from now gives a
    // prepublish of 300.
    if (t <= now) published = true;
    else dk->prepublish = t - now;
  }
  if (dst_key_gettime(key, DST_TIME_ACTIVATE, &t) == KEL_R_SUCCESS && t <= now) {
    active = true;
    published = true;  // an active key is necessarily published
  }
  if (dst_key_gettime(key, DST_TIME_REVOKE, &t) == KEL_R_SUCCESS && t <= now) {
    // A revoked key stays published and signs its DNSKEY set.
    published = true;
    // Assigned rather than cleared: a revoked key with the KSK flag signs here even without an
    // activation time, and one without the flag stops.
    active = (dst_key_flags(key) & DNS_KEYFLAG_KSK) != 0;
  }
  // Affects signing only. The key stays published, so that signatures it made earlier can still be
  // checked.
  if (dst_key_gettime(key, DST_TIME_INACTIVE, &t) == KEL_R_SUCCESS && t <= now) active = false;
  // Comes last because deletion wins over each state worked out above.
  if (dst_key_gettime(key, DST_TIME_DELETE, &t) == KEL_R_SUCCESS && t <= now) {
    published = active = false;
    dk->remove_by_timing = true;
  }
  dk->published_by_timing = published;
  dk->sign_by_timing = active;
}

// Takes ownership of *dstkey and sets it to null, so the caller must not free the key afterwards.
// *dkp must be null on entry.
kel_result_t dns_dnsseckey_create(kel_mem_t *mctx, dst_key_t **dstkey,
                                  dns_dnsseckey_t **dkp) {
  REQUIRE(mctx != nullptr && dstkey != nullptr && *dstkey != nullptr);
  REQUIRE(dkp != nullptr && *dkp == nullptr);
  auto *dk = static_cast<dns_dnsseckey_t *>(kel_mem_get(mctx, sizeof(dns_dnsseckey_t)));
  // Zeroing gives the fields not set below, such as the links and the forced flags, a known start
  // value.
  std::memset(dk, 0, sizeof(*dk));
  dk->key = *dstkey;
  *dstkey = nullptr;
  // Callers that know where the key came from replace this after creation.
  dk->key_source = dns_keysource_unknown;
  dk->is_ksk = (dst_key_flags(dk->key) & DNS_KEYFLAG_KSK) != 0;
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_dnsseckey_settiming(dk, now);
  *dkp = dk;
  return KEL_R_SUCCESS;
}

// Frees the dst key along with the wrapper and nulls the caller's pointer. The entry has to be
// unlinked first, since its neighbours are not updated here.
void dns_dnsseckey_destroy(kel_mem_t *mctx, dns_dnsseckey_t **dkp) {
  REQUIRE(mctx != nullptr && dkp != nullptr && *dkp != nullptr);
  dns_dnsseckey_t *dk = *dkp;
  *dkp = nullptr;
  if (dk->key != nullptr) dst_key_free(&dk->key);
  kel_mem_put(mctx, dk, sizeof(*dk));
}

namespace {

// Used instead of a number parser, so that signs and blanks are not accepted. Zero characters
// count as digits.
bool isdigits(const char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

// Identifies a key by algorithm, tag and owner name. The cheap number comparisons come before the
// name comparison.
bool inlist(dns_dnsseckeylist_t *list, const dns_name_t *name, unsigned int alg,
            std::uint16_t id) {
  for (dns_dnsseckey_t *k = list->head; k != nullptr; k = k->link.next)
    if (dst_key_alg(k->key) == alg && dst_key_id(k->key) == id &&
        dns_name_equal(dst_key_name(k->key), name))
      return true;
  return false;
}

}  // namespace

// Appends a wrapper for each key pair of origin that can be loaded from the directory. Returns
// KEL_R_NOTFOUND if none was usable, and KEL_R_FILENOTFOUND if the directory cannot be opened.
// Entries already in keylist stay.
kel_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory,
                                         kel_mem_t *mctx, dns_dnsseckeylist_t *keylist) {
  REQUIRE(origin != nullptr && mctx != nullptr && keylist != nullptr);
  char namebuf[DNS_NAME_MAXTEXT * 4 + 1];
  kel_buffer_t b;
  // One octet is held back from the buffer. The text is not terminated, so the string below is
  // built from the used length.
  kel_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
  kel_result_t r = dns_name_tofilenametext(origin, false, &b);
  if (r != KEL_R_SUCCESS) return r;
  std::string prefix = "K" + std::string(namebuf, kel_buffer_usedlength(&b)) + "+";
  // A null or empty directory means the current one.
  const char *dir = directory != nullptr && *directory != '\0' ? directory : ".";
  DIR *d = opendir(dir);
  if (d == nullptr) return KEL_R_FILENOTFOUND;
  // Names are gathered and the directory is closed before any key is loaded, so the skips in the
  // loading loop need no directory cleanup.
  std::vector<std::string> files;
  while (struct dirent *e = readdir(d)) {
    std::string f = e->d_name;
    // K<name>+ddd+ddddd.private
    if (f.size() != prefix.size() + 3 + 1 + 5 + 8) continue;
    // For "example." the prefix has the form "Kexample.+". The size test before this fixes the
    // total length, so the positions checked next lie within the string.
    if (f.compare(0, prefix.size(), prefix) != 0) continue;
    const char *p = f.c_str() + prefix.size();
    if (!isdigits(p, 3) || p[3] != '+' || !isdigits(p + 4, 5) || std::strcmp(p + 9, ".private") != 0)
      continue;
    files.push_back(f);
  }
  closedir(d);
  // readdir gives no defined order; sorting makes the key order the same from run to run.
  std::sort(files.begin(), files.end());
  bool found = false;
  for (const std::string &f : files) {
    dst_key_t *key = nullptr;
    r = dst_key_fromnamedfile(f.c_str(), directory, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key);
    if (r != KEL_R_SUCCESS) continue;  // unreadable pairs are not this zone's keys
    // The file name matched only as text. The name stored in the key decides, and a key of another
    // name is freed and skipped.
    if (!dns_name_equal(dst_key_name(key), origin)) {
      dst_key_free(&key);
      continue;
    }
    dns_dnsseckey_t *dk = nullptr;
    // Sets key to null, so there is nothing left to free in this round.
    RUNTIME_CHECK(dns_dnsseckey_create(mctx, &key, &dk) == KEL_R_SUCCESS);
    dk->key_source = dns_keysource_repository;
    dns_dnsseckeylist_append(keylist, dk);
    found = true;
  }
  return found ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}

// Appends keys found in a DNSKEY set, preferring the pair in the key directory when it matches the
// record. Without a usable pair, the public half is taken only if publickey is set. savekeys
// carries the present publishing and signing state over into the forced flags.
kel_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory,
                                            kel_mem_t *mctx, dns_rdataset_t *keyset,
                                            dns_rdataset_t *keysigs, dns_rdataset_t *soasigs,
                                            bool savekeys, bool publickey,
                                            dns_dnsseckeylist_t *keylist) {
  REQUIRE(origin != nullptr && mctx != nullptr && keyset != nullptr && keylist != nullptr);
  REQUIRE(dns_rdataset_isassociated(keyset));
  for (kel_result_t r = dns_rdataset_first(keyset); r == KEL_R_SUCCESS;
       r = dns_rdataset_next(keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rdata);
    dst_key_t *pub = nullptr;
    // A record that cannot be parsed is skipped and does not make the call fail.
    if (dns_dnssec_keyfromrdata(origin, &rdata, mctx, &pub) != KEL_R_SUCCESS) continue;
    if (inlist(keylist, origin, dst_key_alg(pub), dst_key_id(pub)) ||
        !dst_key_iszonekey(pub)) {
      dst_key_free(&pub);
      continue;
    }
    dst_key_t *priv = nullptr;
    kel_result_t fr = dst_key_fromfile(origin, dst_key_id(pub), dst_key_alg(pub),
                                       DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx,
                                       &priv);
    // Algorithm and tag can match by coincidence, so the public parts are compared too. On a
    // mismatch the file's key is dropped and the code below goes on as if no file had been found.
    if (fr == KEL_R_SUCCESS && !dst_key_pubcompare(pub, priv, false)) {
      dst_key_free(&priv);
      fr = DST_R_INVALIDPRIVATEKEY;
    }
    dst_key_t *use;
    // Exactly one of the two keys survives: the pair replaces the public key, or the public key is
    // used or freed. use then passes to the wrapper.
    if (fr == KEL_R_SUCCESS) {
      use = priv;
      dst_key_free(&pub);
    } else if (publickey) {
      use = pub;
    } else {
      dst_key_free(&pub);
      continue;
    }
    dns_dnsseckey_t *dk = nullptr;
    RUNTIME_CHECK(dns_dnsseckey_create(mctx, &use, &dk) == KEL_R_SUCCESS);
    dk->key_source = dns_keysource_zoneapex;
    if (savekeys) {
      dk->publish_forced = true;
      bool signs = false;
      // Without the private part the key cannot make new signatures, so sign_forced and is_active
      // stay false.
      if (dst_key_isprivate(dk->key)) {
        if (keysigs != nullptr && dns_rdataset_isassociated(keysigs) &&
            dns_dnssec_signs(&rdata, origin, keyset, keysigs, false, mctx))
          signs = true;
        if (!signs && soasigs != nullptr && dns_rdataset_isassociated(soasigs)) {
          // The SOA's RRSIG set stands for the zone data it signed: a key
          // with a signature there keeps signing.
          for (kel_result_t s = dns_rdataset_first(soasigs); s == KEL_R_SUCCESS && !signs;
               s = dns_rdataset_next(soasigs)) {
            dns_rdata_t sigrd = DNS_RDATA_INIT;
            dns_rdataset_current(soasigs, &sigrd);
            dns_rdata_rrsig_t sig;
            if (dns_rdata_tostruct(&sigrd, &sig, mctx) == KEL_R_SUCCESS) {
              // Matches on algorithm and key tag. The signature is not verified, because the SOA
              // set it covers is not among the arguments.
              signs = sig.algorithm == dst_key_alg(dk->key) && sig.keyid == dst_key_id(dk->key);
              dns_rdata_freestruct(&sig);
            }
          }
        }
      }
      dk->sign_forced = signs;
      dk->is_active = signs;
    }
    dns_dnsseckeylist_append(keylist, dk);
  }
  return KEL_R_SUCCESS;
}
