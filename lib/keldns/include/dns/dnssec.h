// DNSSEC signatures of RRsets (RFC 4034, 4035) and the key repository of
// a zone: the keys found in a key directory and at the zone apex, with
// what their timing metadata says about publishing and signing.
//
// Verification results are DNS results (dns_result_torcode maps them):
// success, DNS_R_FROMWILDCARD (valid, the RRset was expanded from a
// wildcard), DNS_R_SIGINVALID, DNS_R_SIGEXPIRED, DNS_R_SIGFUTURE,
// DNS_R_KEYUNAUTHORIZED (a key that may not sign), DNS_R_BADALG
// (unsupported algorithm), DNS_R_FORMERR (malformed signature).
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

#include <dst/dst.h>

// Most keys a zone signs with at once.
inline constexpr unsigned int DNS_MAXZONEKEYS = 32;

// Largest RRSIG rdata the signer makes (fields, signer, RSA-4096 sig).
inline constexpr unsigned int DNS_DNSSEC_SIGBUFFERSIZE = 18 + 255 + DST_SIG_MAXSIZE;

// The key of a DNSKEY (or KEY) rdata owned by name.
kel_result_t dns_dnssec_keyfromrdata(const dns_name_t *name, const dns_rdata_t *rdata,
                                     kel_mem_t *mctx, dst_key_t **key);

// Signs the RRset rdataset owned by name with key, valid from *inception
// to *expire (expire must be after inception: DNS_R_INVALIDTIME
// otherwise), into an RRSIG rdata in buffer.  The labels field leaves out
// a leading "*"; the original TTL is the set's; the signer is the key's
// owner.
kel_result_t dns_dnssec_sign(const dns_name_t *name, dns_rdataset_t *rdataset,
                             dst_key_t *key, kel_stdtime_t *inception,
                             kel_stdtime_t *expire, kel_mem_t *mctx, kel_buffer_t *buffer,
                             dns_rdata_t *sigrdata);

// Verifies the RRSIG sigrdata over the RRset.  Unless ignoretime, the
// time now must be within inception..expiration in serial arithmetic.
// A signature with fewer labels than the owner is checked over the
// wildcard name; verify2/3 write that name to wild (may be NULL) and
// return DNS_R_FROMWILDCARD.  verify3 refuses RSA exponents longer than
// maxbits bits (0: any).
kel_result_t dns_dnssec_verify(const dns_name_t *name, dns_rdataset_t *rdataset,
                               dst_key_t *key, bool ignoretime, kel_mem_t *mctx,
                               dns_rdata_t *sigrdata);
kel_result_t dns_dnssec_verify2(const dns_name_t *name, dns_rdataset_t *rdataset,
                                dst_key_t *key, bool ignoretime, kel_mem_t *mctx,
                                dns_rdata_t *sigrdata, dns_name_t *wild);
kel_result_t dns_dnssec_verify3(const dns_name_t *name, dns_rdataset_t *rdataset,
                                dst_key_t *key, bool ignoretime, unsigned int maxbits,
                                kel_mem_t *mctx, dns_rdata_t *sigrdata, dns_name_t *wild);

// The longest a validated rrset or denial that the signatures sigs
// cover may be kept: ttl at most, and no longer than the original TTL the
// signatures name nor past their end (the TTL of a reply is not signed,
// so a replayed or altered one could stretch it).  Ended signatures, which
// dnssec-accept-expired lets through, set no limit.
dns_ttl_t dns_dnssec_signedttl(dns_rdataset_t *sigs, kel_stdtime_t now, dns_ttl_t ttl);

// The same checks at a given time (tests and tools that sign ahead).
kel_result_t dns_dnssec_verifyat(const dns_name_t *name, dns_rdataset_t *rdataset,
                                 dst_key_t *key, bool ignoretime, unsigned int maxbits,
                                 kel_stdtime_t now, kel_mem_t *mctx, dns_rdata_t *sigrdata,
                                 dns_name_t *wild);

// The key is active at now by its timing metadata: published and
// activated, neither revoked (unless it is a KSK being revoked: it still
// signs the DNSKEY set), inactive nor deleted.  Keys without metadata
// are active.
bool dns_dnssec_keyactive(dst_key_t *key, kel_stdtime_t now);

// Whether the DNSKEY rdata's key made a valid signature in sigrdataset
// over rdataset (signs), and for selfsigns, whether the key is itself a
// member of rdataset (the DNSKEY set).
bool dns_dnssec_selfsigns(dns_rdata_t *rdata, const dns_name_t *name,
                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          bool ignoretime, kel_mem_t *mctx);
bool dns_dnssec_signs(dns_rdata_t *rdata, const dns_name_t *name, dns_rdataset_t *rdataset,
                      dns_rdataset_t *sigrdataset, bool ignoretime, kel_mem_t *mctx);

// Key repository.

// How a key was found (key_source).
enum dns_keysource_t : unsigned int {
  dns_keysource_unknown = 0,
  dns_keysource_zoneapex = 1,
  dns_keysource_repository = 2,
  dns_keysource_user = 3,
};

struct dns_dnsseckey {
  dst_key_t *key;
  bool published_by_timing;  // the metadata says: published now
  bool publish_forced;
  bool sign_by_timing;       // the metadata says: signing now
  bool sign_forced;
  bool remove_by_timing;     // the metadata says: removed now
  bool is_active;            // signed the zone's data
  bool first_sign;           // begins signing in this run
  unsigned int prepublish;   // seconds until the key should be published
  dns_keysource_t key_source;
  bool is_ksk;
  unsigned int list_index;
  struct {
    dns_dnsseckey *prev;
    dns_dnsseckey *next;
  } link;
};

struct dns_dnsseckeylist {
  dns_dnsseckey_t *head;
  dns_dnsseckey_t *tail;
};
using dns_dnsseckeylist_t = dns_dnsseckeylist;

void dns_dnsseckeylist_init(dns_dnsseckeylist_t *list);
void dns_dnsseckeylist_append(dns_dnsseckeylist_t *list, dns_dnsseckey_t *key);
void dns_dnsseckeylist_unlink(dns_dnsseckeylist_t *list, dns_dnsseckey_t *key);
// Destroys every element.
void dns_dnsseckeylist_clear(dns_dnsseckeylist_t *list, kel_mem_t *mctx);

// A record for *dstkey, which it takes over (*dstkey becomes NULL); the
// timing flags are computed for the current time, is_ksk from the KSK
// flag.  A key without timing metadata is published, and signs only when
// its private part is here and it is not external.
kel_result_t dns_dnsseckey_create(kel_mem_t *mctx, dst_key_t **dstkey,
                                  dns_dnsseckey_t **dkp);
// Frees the record and its key.
void dns_dnsseckey_destroy(kel_mem_t *mctx, dns_dnsseckey_t **dkp);

// Appends a record for every key pair (public and private file) of
// origin in directory (NULL: "."), in directory order, source
// repository.  KEL_R_NOTFOUND when there is none; files that do not
// parse are skipped.
kel_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory,
                                         kel_mem_t *mctx, dns_dnsseckeylist_t *keylist);

// Appends a record for every DNSKEY of keyset, with the private key from
// directory when its files are there (else only with publickey), source
// zone apex.  savekeys: keys stay as the zone has them (published and,
// when they signed the DNSKEY set or the SOA, signing), whatever their
// metadata.  keysigs and soasigs may be NULL or disassociated.
kel_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory,
                                            kel_mem_t *mctx, dns_rdataset_t *keyset,
                                            dns_rdataset_t *keysigs, dns_rdataset_t *soasigs,
                                            bool savekeys, bool publickey,
                                            dns_dnsseckeylist_t *keylist);

// Timing decisions of one record at now (RFC 7583): published while
// Publish <= now < Delete, signing while Activate <= now < Inactive,
// removed from Delete on.  Sets the *_by_timing fields.
void dns_dnsseckey_settiming(dns_dnsseckey_t *dk, kel_stdtime_t now);

using dns_dnsseckey_report_t = void (*)(const char *format, ...);

// Merges the repository (newkeys, from findmatchingkeys) into the zone's
// keys at the current time and writes the DNSKEY changes at origin, with
// ttl, into diff:
//   - a key not in the zone and published by its timing is added and moved
//     from newkeys to the end of keys (keys are only appended);
//   - a zone key whose Delete time has come is deleted (and moved to
//     removed, when given; else it stays, marked remove_by_timing, and
//     the next call must be given the zone's keys afresh);
//   - a zone key revoked in the repository is replaced by its revoked form;
//   - otherwise the zone's entry takes the repository's timing and, when it
//     lacks one, its private key.
// Keys left in newkeys are the caller's to free.  report (may be NULL)
// gets one line per change.
kel_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                   dns_dnsseckeylist_t *removed, const dns_name_t *origin,
                                   dns_ttl_t ttl, dns_diff_t *diff, bool allzsk,
                                   kel_mem_t *mctx, dns_dnsseckey_report_t report);

// The signing keys of a zone: for every zone-key DNSKEY at node (the
// apex) of version, the key pair from directory (NULL: ".") when its
// private part is there, is not external, and its timing metadata makes
// it active at now.  A DNSKEY without a private file here (an offline
// KSK) stays published and never signs.  At most maxkeys keys go to
// keys[]; *nkeys counts them (0 is a success: the caller decides).
kel_result_t dns_dnssec_findzonekeys(dns_db_t *db, dns_dbversion_t *ver, dns_dbnode_t *node,
                                     const dns_name_t *name, const char *directory,
                                     kel_stdtime_t now, kel_mem_t *mctx, unsigned int maxkeys,
                                     dst_key_t **keys, unsigned int *nkeys);
