// The managed-keys zone (see dns/keyzone.h).
#include <dns/keyzone.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/file.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/dnssec.h>
#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dst/dst.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Tracks the state of managed trust anchors (pending, trusted or revoked) in a file and mirrors
// the trusted ones into a key table. Entries come from the file by load, from another zone by
// adopt, or from the table's managed keys by sync, which then applies the zone to the table and
// saves it. Refresh takes a fetched key set with its signatures, moves entries between states and
// updates both table and file. Load or adopt must come before sync, or saved state is seeded anew.
// Only the reference count is atomic, so callers must serialize the rest.
struct Name {
  dns_fixedname_t fn;
  Name() { dns_fixedname_init(&fn); }
  explicit Name(const dns_name_t *n) : Name() {
    RUNTIME_CHECK(dns_name_copy(n, &fn.name, nullptr) == KEL_R_SUCCESS);
  }
  // A fixed name points into its own buffer, so a memberwise copy would refer to the source's
  // storage. As no move is declared, moving an Entry moves its key but copies its name.
  Name(const Name &o) : Name(&o.fn.name) {}
  Name &operator=(const Name &o) {
    RUNTIME_CHECK(dns_name_copy(&o.fn.name, &fn.name, nullptr) == KEL_R_SUCCESS);
    return *this;
  }
  const dns_name_t *get() const { return &fn.name; }
};

// One KEYDATA record: the times and the DNSKEY it keeps.
struct Entry {
  Name owner;
  // Absolute time of the next look; a refresh gives the entries of one name the same value.
  std::uint32_t refresh = 0;
  // 0 once trusted; else the time the add hold-down ends.
  std::uint32_t addhd = 0;
  // For revoked keys: the time the remove hold-down ends.
  std::uint32_t removehd = 0;
  std::uint16_t flags = 0;
  std::uint8_t protocol = 3;
  std::uint8_t algorithm = 0;
  Bytes key;

  bool revoked() const { return (flags & DNS_KEYFLAG_REVOKE) != 0; }
  // Revoking clears addhd as well, so the flag must be tested too. An entry that is neither
  // revoked nor trusted is pending.
  bool trusted() const { return addhd == 0 && !revoked(); }
  // The same key, the revoke bit aside.
  bool same(const Entry &o) const {
    // Masking the revoke bit lets the revoked form of a key find its stored entry: flags 257 and
    // 385 differ only in that bit, which is 128.
    return dns_name_equal(owner.get(), o.owner.get()) && algorithm == o.algorithm &&
           protocol == o.protocol && key == o.key &&
           (flags & ~DNS_KEYFLAG_REVOKE) == (o.flags & ~DNS_KEYFLAG_REVOKE);
  }
};

Bytes dnskey_wire(const Entry &e) {
  // Flags go high octet first: 257 becomes the octets 1 and 1, followed by protocol and algorithm.
  Bytes w{static_cast<unsigned char>(e.flags >> 8), static_cast<unsigned char>(e.flags & 0xff),
          e.protocol, e.algorithm};
  w.insert(w.end(), e.key.begin(), e.key.end());
  return w;
}

bool entry_from_dnskey(const dns_name_t *owner, const dns_rdata_t *rdata, Entry *e) {
  // Flags, protocol and algorithm take four octets. A record of exactly four passes and gives an
  // empty key.
  if (rdata->length < 4) return false;
  e->owner = Name(owner);
  e->flags = static_cast<std::uint16_t>((rdata->data[0] << 8) | rdata->data[1]);
  e->protocol = rdata->data[2];
  e->algorithm = rdata->data[3];
  e->key.assign(rdata->data + 4, rdata->data + rdata->length);
  return true;
}

// The key object of an entry; null when it cannot be made (an algorithm
// the cryptography lacks).
dst_key_t *key_of(const Entry &e, kel_mem_t *mctx) {
  Bytes w = dnskey_wire(e);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_region_t r{w.data(), static_cast<unsigned int>(w.size())};
  dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
  dst_key_t *key = nullptr;
  if (dns_dnssec_keyfromrdata(e.owner.get(), &rdata, mctx, &key) != KEL_R_SUCCESS) return nullptr;
  return key;
}

}  // namespace

struct dns_keyzone {
  kel_mem_t *mctx = nullptr;
  std::atomic<unsigned int> references{1};
  std::string file;
  dns_keyzone_timing timing;
  std::vector<Entry> entries;
  // Entries taken over from elsewhere, not yet in this zone's file.
  bool unsaved = false;
};

namespace {

bool known_name(const dns_keyzone_t *kz, const dns_name_t *name) {
  return std::any_of(kz->entries.begin(), kz->entries.end(),
                     [&](const Entry &e) { return dns_name_equal(e.owner.get(), name); });
}

// --- the file -------------------------------------------------------------

kel_result_t write_entry(FILE *fp, const Entry &e, kel_mem_t *mctx) {
  dns_rdata_keydata_t kd{};
  kd.common.rdclass = dns_rdataclass_in;
  kd.common.rdtype = dns_rdatatype_keydata;
  kd.mctx = mctx;
  kd.refresh = e.refresh;
  kd.addhd = e.addhd;
  kd.removehd = e.removehd;
  kd.flags = e.flags;
  kd.protocol = e.protocol;
  kd.algorithm = e.algorithm;
  Bytes keycopy = e.key;
  kd.datalen = static_cast<std::uint16_t>(keycopy.size());
  kd.data = keycopy.data();
  // Besides the key, the record holds three 32-bit times, 16-bit flags and two single octets, 16
  // in all, so 64 spare octets are ample.
  Bytes wire(e.key.size() + 64);
  kel_buffer_t wb;
  kel_buffer_init(&wb, wire.data(), static_cast<unsigned int>(wire.size()));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_result_t r = dns_rdata_fromstruct(&rdata, dns_rdataclass_in, dns_rdatatype_keydata, &kd, &wb);
  if (r != KEL_R_SUCCESS) return r;
  // Sized generously for the text form: a 260-octet key gives 324 octets of wire space and 8 * 324
  // + 256 = 2848 characters. The buffer is told one less, to leave room for the terminating NUL.
  std::vector<char> text(8 * wire.size() + 256);
  kel_buffer_t tb;
  kel_buffer_init(&tb, text.data(), static_cast<unsigned int>(text.size() - 1));
  r = dns_rdata_totext(&rdata, nullptr, &tb);
  if (r != KEL_R_SUCCESS) return r;
  text[kel_buffer_usedlength(&tb)] = '\0';
  char owner[DNS_NAME_FORMATSIZE];
  dns_name_format(e.owner.get(), owner, sizeof(owner));
  return std::fprintf(fp, "%s 0 IN KEYDATA %s\n", owner, text.data()) < 0 ? KEL_R_FAILURE
                                                                          : KEL_R_SUCCESS;
}

// Written whole or not at all: a crash in the middle must not cost the
// state of every anchor.
kel_result_t save(dns_keyzone_t *kz) {
  FILE *fp = nullptr;
  kel_result_t r = kel_file_safecreate(kz->file.c_str(), &fp);
  if (r != KEL_R_SUCCESS) return r;
  if (std::fprintf(fp, "; managed trust anchors and their state; written by the server\n") < 0)
    r = KEL_R_FAILURE;
  for (const Entry &e : kz->entries) {
    if (r != KEL_R_SUCCESS) break;
    r = write_entry(fp, e, kz->mctx);
  }
  // The first error ends the loop and lands here, where the half-written file is dropped instead
  // of committed.
  if (r != KEL_R_SUCCESS) {
    kel_file_safeabort(&fp);
    return r;
  }
  r = kel_file_safecommit(&fp);
  // Cleared only after a successful commit, so adopted entries whose save failed are written by a
  // later sync.
  if (r == KEL_R_SUCCESS) kz->unsaved = false;
  return r;
}

// The records of the file as the master-file reader hands them over: a
// managed-keys file holds KEYDATA records and nothing else.
struct Reading {
  std::vector<Entry> entries;
  std::string file;
};

// Called by the master-file reader for each record set. Entries gather in the Reading, not in the
// zone, so one bad record fails the load without touching the entries the zone already has.
kel_result_t add_keydata(void *arg, const dns_name_t *owner, dns_rdataset_t *rdataset) {
  auto *reading = static_cast<Reading *>(arg);
  if (rdataset->type != dns_rdatatype_keydata) return DNS_R_SYNTAX;
  for (kel_result_t it = dns_rdataset_first(rdataset); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_keydata_t kd;
    if (dns_rdata_tostruct(&rdata, &kd, nullptr) != KEL_R_SUCCESS) return DNS_R_SYNTAX;
    Entry e;
    e.owner = Name(owner);
    e.refresh = kd.refresh;
    e.addhd = kd.addhd;
    e.removehd = kd.removehd;
    e.flags = kd.flags;
    e.protocol = kd.protocol;
    e.algorithm = kd.algorithm;
    // The octets are copied here, since kd is released just below.
    e.key.assign(kd.data, kd.data + kd.datalen);
    dns_rdata_freestruct(&kd);
    reading->entries.push_back(std::move(e));
  }
  return KEL_R_SUCCESS;
}

// Serves both errors and warnings, which are logged alike at error level. Text beyond 1023
// characters is cut.
void read_problem(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  auto *reading = static_cast<Reading *>(cb->error_private);
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  kel_log_write(dns_lctx, DNS_LOGCATEGORY_DNSSEC, DNS_LOGMODULE_ZONE, KEL_LOG_ERROR,
                "managed keys zone '%s': %s", reading->file.c_str(), text);
}

// --- the table ------------------------------------------------------------

// The managed keys of the table at name, attached (the caller frees).
void managed_at(dns_keytable_t *kt, const dns_name_t *name, std::vector<dst_key_t *> *keys) {
  // Every key in this list carries a reference. Those at the wanted name pass to the caller with
  // it; the others are released here.
  std::vector<dst_key_t *> all;
  dns_keytable_managedkeys(kt, &all);
  for (dst_key_t *&k : all) {
    if (dns_name_equal(dst_key_name(k), name)) {
      keys->push_back(k);
    } else {
      dst_key_free(&k);
    }
  }
}

// Swaps the table's managed keys at the name for the zone's trusted ones. Pending and revoked
// entries are left out, so a configured key that has since been revoked does not stay in the
// table.
void apply_name(dns_keyzone_t *kz, dns_keytable_t *kt, const dns_name_t *name) {
  std::vector<dst_key_t *> initial;
  managed_at(kt, name, &initial);
  for (dst_key_t *&k : initial) {
    (void)dns_keytable_deletekey(kt, k);
    dst_key_free(&k);
  }
  bool any = false;
  for (const Entry &e : kz->entries) {
    if (!e.trusted() || !dns_name_equal(e.owner.get(), name)) continue;
    dst_key_t *key = key_of(e, kz->mctx);
    // An entry whose key cannot be built does not count as present. If that holds for all trusted
    // keys of the name, the bare name is recorded below.
    if (key == nullptr) continue;
    if (dns_keytable_add(kt, true, &key) == KEL_R_SUCCESS) any = true;
  }
  // No trusted key left: the name stays covered, and nothing under it
  // validates (never quietly insecure).
  if (!any) (void)dns_keytable_addname(kt, name, true);
}

// The upper bound is raised to the minimum when set lower, because std::clamp needs ordered
// bounds: a minimum of 3600 with a maximum of 60 gives 3600.
std::uint32_t clamp_refresh(const dns_keyzone_t *kz, std::uint64_t wanted) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      wanted, kz->timing.minrefresh, std::max(kz->timing.minrefresh, kz->timing.maxrefresh)));
}

// Whether the key signed the set (one of its signatures verifies).
bool signed_by(const dns_name_t *name, dns_rdataset_t *keyset, dns_rdataset_t *sigs,
               dst_key_t *key, kel_stdtime_t now, kel_mem_t *mctx) {
  for (kel_result_t it = dns_rdataset_first(sigs); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(sigs)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &rdata);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rdata, &sig, nullptr) != KEL_R_SUCCESS) continue;
    // A cheap filter before the costly verification. Tags can collide, so a match here proves
    // nothing until the signature verifies.
    bool match = sig.algorithm == dst_key_alg(key) && sig.keyid == dst_key_id(key) &&
                 dns_name_equal(&sig.signer, name);
    dns_rdata_freestruct(&sig);
    if (match &&
        dns_dnssec_verifyat(name, keyset, key, false, 0, now, mctx, &rdata, nullptr) ==
            KEL_R_SUCCESS)
      return true;
  }
  return false;
}

// The latest time to look again: half the TTL, half the time the
// signatures have left, within the zone's bounds.
std::uint32_t next_refresh(const dns_keyzone_t *kz, dns_rdataset_t *keyset, dns_rdataset_t *sigs,
                           kel_stdtime_t now) {
  // A TTL of 86400 gives 43200; a signature with 36000 seconds left lowers that to 18000. The
  // shortest-lived signature decides, then the bounds apply.
  std::uint64_t wanted = keyset->ttl / 2;
  for (kel_result_t it = dns_rdataset_first(sigs); it == KEL_R_SUCCESS;
       it = dns_rdataset_next(sigs)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(sigs, &rdata);
    dns_rdata_rrsig_t sig;
    if (dns_rdata_tostruct(&rdata, &sig, nullptr) != KEL_R_SUCCESS) continue;
    // The difference is taken as signed 32-bit so that it survives the clock wrapping: an expiry
    // of 5 seen at 4294967290 leaves 11 seconds. Expired signatures come out at zero or below and
    // are ignored.
    std::int32_t left = static_cast<std::int32_t>(sig.timeexpire - now);
    dns_rdata_freestruct(&sig);
    if (left > 0) wanted = std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(left) / 2);
  }
  return static_cast<std::uint32_t>(now + clamp_refresh(kz, wanted));
}

}  // namespace

kel_result_t dns_keyzone_create(kel_mem_t *mctx, const char *file, dns_keyzone_t **kzp) {
  REQUIRE(mctx != nullptr && file != nullptr && kzp != nullptr && *kzp == nullptr);
  auto *kz = new dns_keyzone;
  kel_mem_attach(mctx, &kz->mctx);
  kz->file = file;
  *kzp = kz;
  return KEL_R_SUCCESS;
}

void dns_keyzone_attach(dns_keyzone_t *source, dns_keyzone_t **targetp) {
  REQUIRE(source != nullptr && targetp != nullptr && *targetp == nullptr);
  source->references.fetch_add(1, std::memory_order_relaxed);
  *targetp = source;
}

void dns_keyzone_detach(dns_keyzone_t **kzp) {
  REQUIRE(kzp != nullptr && *kzp != nullptr);
  dns_keyzone_t *kz = *kzp;
  *kzp = nullptr;
  if (kz->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kel_mem_t *mctx = kz->mctx;
  delete kz;
  kel_mem_detach(&mctx);
}

// Affects later calculations only. Times already stored in entries stand, so a shorter add
// hold-down does not bring forward a key that is already pending.
void dns_keyzone_settiming(dns_keyzone_t *kz, const dns_keyzone_timing &timing) {
  kz->timing = timing;
}

const char *dns_keyzone_file(const dns_keyzone_t *kz) { return kz->file.c_str(); }

kel_result_t dns_keyzone_load(dns_keyzone_t *kz) {
  // A missing file is a normal first start and leaves the entries as they are. Other access errors
  // go on to the loader, which reports them.
  if (access(kz->file.c_str(), F_OK) != 0 && errno == ENOENT) return KEL_R_SUCCESS;
  Reading reading;
  reading.file = kz->file;
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  callbacks.add = add_keydata;
  callbacks.add_private = &reading;
  callbacks.error = read_problem;
  callbacks.warn = read_problem;
  callbacks.error_private = callbacks.warn_private = &reading;
  // The names are absolute (the root is the origin); the server writes
  // the file, so an include has no place in it.
  kel_result_t result = dns_master_loadfile(
      kz->file.c_str(), dns_rootname, dns_rootname, dns_rdataclass_in,
      DNS_MASTER_HINT | DNS_MASTER_NOINCLUDE | DNS_MASTER_NOTTL, &callbacks, kz->mctx);
  if (result != KEL_R_SUCCESS) return result;
  kz->entries = std::move(reading.entries);
  return KEL_R_SUCCESS;
}

// Does nothing when this zone already has entries, so loaded state wins over adopted state. The
// unsaved mark makes the next sync write the file even if it changes nothing itself.
void dns_keyzone_adopt(dns_keyzone_t *kz, const dns_keyzone_t *from) {
  if (!kz->entries.empty() || from->entries.empty()) return;
  kz->entries = from->entries;
  kz->unsaved = true;
}

void dns_keyzone_apply(dns_keyzone_t *kz, dns_keytable_t *kt) {
  std::vector<Name> done;
  for (const Entry &e : kz->entries) {
    if (std::any_of(done.begin(), done.end(),
                    [&](const Name &n) { return dns_name_equal(n.get(), e.owner.get()); }))
      continue;
    // A name with several entries is handled once, as apply_name already goes through all of them.
    done.push_back(e.owner);
    // Only names the configuration still manages.
    std::vector<dst_key_t *> initial;
    // Serves only as a test. A name the table holds without a key yields nothing here, so a
    // repeated apply leaves such a name covered as it is.
    managed_at(kt, e.owner.get(), &initial);
    bool managed = !initial.empty();
    for (dst_key_t *&k : initial) dst_key_free(&k);
    if (managed) apply_name(kz, kt, e.owner.get());
  }
}

// Reads the table's managed keys as the configuration before applying, because the apply replaces
// them with the zone's own. The order is: drop names, seed new ones, apply, save.
kel_result_t dns_keyzone_sync(dns_keyzone_t *kz, dns_keytable_t *kt, kel_stdtime_t now) {
  std::vector<dst_key_t *> initial;
  dns_keytable_managedkeys(kt, &initial);
  bool changed = false;
  // Names the configuration no longer manages leave the zone.
  std::size_t before = kz->entries.size();
  // With no managed keys in the table none_of holds for every entry, so the zone is emptied.
  std::erase_if(kz->entries, [&](const Entry &e) {
    return std::none_of(initial.begin(), initial.end(), [&](dst_key_t *k) {
      return dns_name_equal(dst_key_name(k), e.owner.get());
    });
  });
  changed = kz->entries.size() != before;
  // Kept apart from the zone until the loop ends. If a name has two configured keys, pushing the
  // first straight in would make known_name skip the second.
  std::vector<Entry> fresh;
  for (dst_key_t *k : initial) {
    // Any entry at the name, even a revoked one, means its saved state counts. The configured key
    // is not seeded again, so a revoked key does not come back with a restart.
    if (known_name(kz, dst_key_name(k))) continue;
    unsigned char buf[DST_KEY_MAXSIZE];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    if (dst_key_todns(k, &b) != KEL_R_SUCCESS) continue;
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r{buf, kel_buffer_usedlength(&b)};
    dns_rdata_fromregion(&rdata, dns_rdataclass_in, dns_rdatatype_dnskey, &r);
    Entry e;
    if (!entry_from_dnskey(dst_key_name(k), &rdata, &e)) continue;
    // Due at once. addhd stays 0, so a configured key is trusted without a hold-down.
    e.refresh = static_cast<std::uint32_t>(now);
    fresh.push_back(std::move(e));
  }
  for (dst_key_t *&k : initial) dst_key_free(&k);
  if (!fresh.empty()) changed = true;
  for (Entry &e : fresh) kz->entries.push_back(std::move(e));
  dns_keyzone_apply(kz, kt);
  // The condition groups as (changed or unsaved), then save. The table has been updated by now,
  // whatever the save returns.
  return changed || kz->unsaved ? save(kz) : KEL_R_SUCCESS;
}

kel_result_t dns_keyzone_refresh(dns_keyzone_t *kz, dns_keytable_t *kt, const dns_name_t *name,
                                 dns_rdataset_t *keyset, dns_rdataset_t *sigs,
                                 kel_stdtime_t now) {
  if (!known_name(kz, name)) return KEL_R_NOTFOUND;
  // A missing key set or missing signatures lead to the retry path below: states stay, and only
  // the refresh time moves.
  bool usable = keyset != nullptr && sigs != nullptr && dns_rdataset_isassociated(keyset) &&
                dns_rdataset_isassociated(sigs);
  bool proven = false;
  if (usable) {
    for (const Entry &e : kz->entries) {
      // Pending and revoked entries cannot vouch for the set; one trusted key's signature is
      // enough.
      if (!e.trusted() || !dns_name_equal(e.owner.get(), name)) continue;
      dst_key_t *key = key_of(e, kz->mctx);
      if (key == nullptr) continue;
      proven = signed_by(name, keyset, sigs, key, now, kz->mctx);
      dst_key_free(&key);
      if (proven) break;
    }
  }
  // Without a trusted key's signature only revocations count: each is
  // proven by the revoked key's own signature.
  bool revocation = false;
  // Indexed in step with kz->entries, so that vector must neither grow nor shrink until the kept
  // loop below. New keys wait in added for the same reason.
  std::vector<bool> seen(kz->entries.size(), false);
  std::vector<Entry> added;
  for (kel_result_t it = usable ? dns_rdataset_first(keyset) : KEL_R_NOMORE;
       it == KEL_R_SUCCESS; it = dns_rdataset_next(keyset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(keyset, &rdata);
    Entry k;
    if (!entry_from_dnskey(name, &rdata, &k)) continue;
    // Only key-signing keys become anchors.
    if ((k.flags & DNS_KEYFLAG_KSK) == 0 || !dst_algorithm_supported(k.algorithm)) continue;
    auto found = std::find_if(kz->entries.begin(), kz->entries.end(),
                              [&](const Entry &e) { return e.same(k); });
    if (found != kz->entries.end()) seen[static_cast<std::size_t>(found - kz->entries.begin())] = true;
    if (k.revoked()) {
      // A revoked key that was not held here needs no entry. One already marked keeps its first
      // removehd; otherwise each refresh would push its removal further away.
      if (found == kz->entries.end() || found->revoked()) continue;
      // Only the key itself may revoke itself.
      dst_key_t *rk = key_of(k, kz->mctx);
      bool selfsigned = rk != nullptr && signed_by(name, keyset, sigs, rk, now, kz->mctx);
      if (rk != nullptr) dst_key_free(&rk);
      if (!selfsigned) continue;
      // Built before the flags change below, since the table holds the key in its unrevoked form.
      // The revoke bit is part of the key data and so changes the tag as well.
      dst_key_t *old = key_of(*found, kz->mctx);
      if (old != nullptr) {
        (void)dns_keytable_deletekey(kt, old);
        dst_key_free(&old);
      }
      found->flags = k.flags;
      found->addhd = 0;
      found->removehd = static_cast<std::uint32_t>(now + kz->timing.removeholddown);
      revocation = true;
      continue;
    }
    // From here on keys gain trust, which takes a trusted key's signature on the set; a revocation
    // above does not.
    if (!proven) continue;
    if (found == kz->entries.end()) {
      k.addhd = static_cast<std::uint32_t>(now + kz->timing.addholddown);
      // Zero would mean trusted, so a sum that wraps to exactly 0 is stored as 1 to keep the key
      // pending.
      if (k.addhd == 0) k.addhd = 1;
      added.push_back(std::move(k));
      continue;
    }
    // A key first seen at 1000 with a hold-down of 2592000 has addhd 2593000 and is promoted by
    // the first proven refresh at or after that time that still contains it.
    if (!found->revoked() && found->addhd != 0 && found->addhd <= now) {
      // Held down long enough, and still there: trusted from now on.
      found->addhd = 0;
      // Adding the key also removes a bare entry for the name, so validation below it can work
      // again.
      dst_key_t *key = key_of(*found, kz->mctx);
      if (key != nullptr) (void)dns_keytable_add(kt, true, &key);
    }
  }
  // Past this branch keyset and sigs are usable, because neither flag can be set without them;
  // next_refresh relies on that.
  if (!proven && !revocation) {
    // Try again soon, but not at once.
    for (Entry &e : kz->entries)
      if (dns_name_equal(e.owner.get(), name))
        e.refresh = static_cast<std::uint32_t>(now + kz->timing.minrefresh);
    (void)save(kz);
    return DNS_R_NOVALIDSIG;
  }
  // Pending keys that went away start over; revoked ones go once their
  // hold-down has passed; trusted ones that are missing stay trusted.
  std::vector<Entry> kept;
  for (std::size_t i = 0; i < kz->entries.size(); i++) {
    Entry &e = kz->entries[i];
    if (dns_name_equal(e.owner.get(), name)) {
      // Absence counts only in a proven set. If just a revocation was accepted, pending keys stay,
      // as the rest of the set has no trusted signature.
      if (proven && !seen[i] && !e.revoked() && e.addhd != 0) continue;
      // Goes even if the key is still published; later sets that show it revoked are then ignored
      // as unknown.
      if (e.revoked() && e.removehd <= now) continue;
    }
    // Moving out is fine as the old vector is replaced whole below. Entries of other names get
    // here unchanged.
    kept.push_back(std::move(e));
  }
  for (Entry &e : added) kept.push_back(std::move(e));
  kz->entries = std::move(kept);
  std::uint32_t next = next_refresh(kz, keyset, sigs, now);
  bool anytrusted = false;
  for (Entry &e : kz->entries) {
    if (!dns_name_equal(e.owner.get(), name)) continue;
    e.refresh = next;
    if (e.trusted()) anytrusted = true;
  }
  // Revoking the last trusted key may have emptied the name in the table. The bare name keeps it
  // secure with no key to validate by; if an entry is still there, the call just reports that it
  // exists.
  if (!anytrusted) (void)dns_keytable_addname(kt, name, true);
  return save(kz);
}

// Lists each name once, however many of its entries are due. An entry is due when refresh equals
// now or lies before it.
std::vector<std::string> dns_keyzone_due(dns_keyzone_t *kz, kel_stdtime_t now) {
  std::vector<std::string> out;
  for (const Entry &e : kz->entries) {
    if (e.refresh > now) continue;
    char text[DNS_NAME_FORMATSIZE];
    dns_name_format(e.owner.get(), text, sizeof(text));
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

// Gives the earliest refresh time over all entries, or 0 when the zone is empty.
kel_stdtime_t dns_keyzone_nextrefresh(dns_keyzone_t *kz) {
  kel_stdtime_t next = 0;
  for (const Entry &e : kz->entries)
    if (next == 0 || e.refresh < next) next = e.refresh;
  return next;
}

kel_result_t dns_keyzone_dump(dns_keyzone_t *kz, FILE *fp) {
  for (const Entry &e : kz->entries) {
    dst_key_t *key = key_of(e, kz->mctx);
    char owner[DNS_NAME_FORMATSIZE];
    dns_name_format(e.owner.get(), owner, sizeof(owner));
    char alg[32];
    dns_secalg_format(e.algorithm, alg, sizeof(alg));
    // A key that cannot be built is still listed, with tag 0.
    unsigned int id = key != nullptr ? dst_key_id(key) : 0;
    if (key != nullptr) dst_key_free(&key);
    const char *state = e.revoked() ? "revoked" : e.trusted() ? "trusted" : "pending";
    if (std::fprintf(fp, "%s/%s/%u ; %s\n", owner, alg, id, state) < 0) return KEL_R_FAILURE;
  }
  return KEL_R_SUCCESS;
}
