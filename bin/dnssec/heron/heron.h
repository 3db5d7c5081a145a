// heron, the zone signer: the state of one run and the steps main calls.
// main (heron.cpp) sets the settings from the command line before any
// worker runs and never changes them afterwards; the workers share only
// the key list (under keylist_lock), the database version (the library
// takes concurrent changes at different nodes) and the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <kel/rwlock.h>
#include <kel/types.h>

#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/diff.h>
#include <dns/masterdump.h>
#include <dns/rdatastruct.h>
#include <dns/types.h>

namespace heron {

// --- settings (main) -------------------------------------------------
inline kel_mem_t *mctx = nullptr;
inline kel_entropy_t *ectx = nullptr;
inline kel_stdtime_t now = 0;
inline kel_stdtime_t starttime = 0, endtime = 0, dnskey_endtime = 0;
inline std::int32_t cycle = -1;
inline std::int32_t jitter = 0;
inline const char *directory = nullptr;  // key files
inline const char *dsdir = nullptr;      // dsset-/keyset-/dlvset- files
inline bool smartsign = false, ignore_kskflag = false, keyset_kskonly = false;
inline std::uint32_t keyttl = 0;
inline bool set_keyttl = false;
inline bool tryverify = false, remove_orphansigs = false, remove_inactkeysigs = false;
inline dns_rdatatype_t nsec_datatype = 47;  // NSEC or NSEC3 (50)
inline unsigned int nsec3flags = 0;
inline unsigned int nsec3iter = 10;
inline unsigned char saltbuf[255];
inline unsigned char *salt = saltbuf;
inline std::size_t salt_length = 0;
inline bool update_chain = false, unknownalg = false;
inline bool generateds = false;
inline dns_fixedname_t dlv_fixed;
inline dns_name_t *dlv = nullptr;
inline unsigned int inputformat = 1, outputformat = 1;  // 1 text, 2 raw
inline unsigned int rawversion = 1;
inline const dns_master_style_t *masterstyle = nullptr;
inline dns_master_style_t *dsstyle = nullptr;
inline bool snset = false;
inline std::uint32_t serialnum = 0;
inline bool output_dnssec_only = false, output_stdout = false;
inline bool disable_zone_check = false;
inline bool printstats = false;
inline unsigned int ntasks = 0;

// --- the zone (zone.cpp) ---------------------------------------------
inline dns_db_t *gdb = nullptr;
inline dns_dbversion_t *gversion = nullptr;
inline dns_name_t *gorigin = nullptr;
inline dns_rdataclass_t gclass = 1;
inline std::uint32_t zone_soa_min_ttl = 0, soa_ttl = 0;

void loadzone(const char *file, const char *origintext, dns_rdataclass_t rdclass,
              dns_db_t **dbp);
void get_soa_ttls();
kel_result_t setsoaserial(std::uint32_t serial);
void remove_duplicates();

// --- keys (keys.cpp) ---------------------------------------------------
inline dns_dnsseckeylist_t keylist{};
inline int keycount = 0;
inline kel_rwlock_t keylist_lock;

bool issigningkey(const dns_dnsseckey_t *key);
bool ispublishedkey(const dns_dnsseckey_t *key);
bool iszonekey(const dns_dnsseckey_t *key);
bool isksk(const dns_dnsseckey_t *key);
bool iszsk(const dns_dnsseckey_t *key);
void loadzonekeys(bool preserve_keys, bool load_public);
void loadexplicitkeys(char **files, int count, bool setksk);
void build_final_keylist();
void warnifallksk(dns_db_t *db);
void number_keys();
dns_dnsseckey_t *keythatsigned(const dns_rdata_rrsig_t *rrsig);

// --- signing (signset.cpp) ---------------------------------------------
inline std::mutex statslock;
inline int nsigned = 0, nretained = 0, ndropped = 0, nverified = 0, nverifyfailed = 0;

void signset(dns_diff_t *del, dns_diff_t *add, dns_dbnode_t *node, dns_name_t *name,
             dns_rdataset_t *set);
void print_stats(kel_time_t *timer_start, kel_time_t *timer_finish, kel_time_t *sign_start,
                 kel_time_t *sign_finish, FILE *out);

// --- workers (workers.cpp) ---------------------------------------------
inline std::atomic<bool> shuttingdown{false};
inline std::atomic<bool> finished{false};
inline kel_task_t *master = nullptr;
inline kel_taskmgr_t *taskmgr = nullptr;

void presign();
void postsign();
void signapex();
void startworker(kel_task_t *task, kel_event_t *event);

// --- chains (nsecchain.cpp, nsec3chain.cpp, hashlist.cpp) ------------------
bool active_node(dns_dbnode_t *node);
void remove_records(dns_dbnode_t *node, dns_rdatatype_t which, bool checknsec);
void remove_sigs(dns_dbnode_t *node, dns_rdatatype_t which);
void nsecify();

// The hashes of the new chain.  The walk adds names (with the node of
// each name that has data, attached); hashlist_hash then hashes them all
// at once, and after hashlist_sort `nodes` follows the sorted entries.
struct hashlist_t {
  std::vector<unsigned char> entries;  // entries back to back: hash, flag
  std::vector<dns_dbnode_t *> nodes;   // per entry; nullptr: no data there
  std::size_t entries_count = 0;
  std::size_t length = 0;  // hash length + 1 flag byte
  unsigned int hashalg = 0, iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> names;       // wire names waiting for their hash
  std::vector<std::uint32_t> name_at{0};  // entry i's name: names[name_at[i], name_at[i+1])
};
void hashlist_init(hashlist_t *l, std::size_t nodes, std::size_t length, unsigned int hashalg,
                   unsigned int iterations, const unsigned char *salt, std::size_t salt_len);
void hashlist_clear(hashlist_t *l);
void hashlist_add_dns_name(hashlist_t *l, const dns_name_t *name, bool speculative,
                           dns_dbnode_t *node);
void hashlist_hash(hashlist_t *l, unsigned int threads);
void hashlist_sort(hashlist_t *l);
bool hashlist_hasdup(hashlist_t *l);
bool hashlist_exists(const hashlist_t *l, const unsigned char *hash);
void addnowildcardhash(hashlist_t *l, const dns_name_t *name);

void set_nsec3params(bool update, bool set_salt, bool set_optout, bool set_iter);
void nsec3ify(unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
              std::size_t salt_len);
bool secure(const dns_name_t *name, dns_dbnode_t *node);

// --- files (output.cpp) -------------------------------------------------
inline FILE *fp = nullptr;

// The set files are written under temporary names and moved into place
// only once the signed zone has passed verification (commit_sets), so a
// failed run publishes no DS for keys that never signed.
void writeset(const char *prefix, dns_rdatatype_t type);
void commit_sets();
void open_output(const char *output);
void close_output(const char *output);
void dumpnode(const dns_name_t *name, dns_dbnode_t *node);
// A node's text, made where it was signed so that the one writing task
// only copies it out (false for raw output, which is dumped whole).
bool rendernode(const dns_name_t *name, dns_dbnode_t *node, std::string *text);
void writetext(const std::string &text);
void cleannode(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node);
void add_ds(const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl);

}  // namespace heron
