// TKEY: Diffie-Hellman exchanges and key deletion (see dns/tkey.h).
//
// The shared key of an exchange (RFC 2930 4.1) is
//   XOR(DH value, MD5(requester nonce | DH value) | MD5(server nonce | DH value))
// with the shorter operand left-justified and padded with zero bytes.
#include <dns/tkey.h>

#include <cstring>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/digest.h>
#include <kel/error.h>
#include <kel/hex.h>
#include <kel/mem.h>
#include <kel/random.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>

namespace {

// Answers TKEY queries by changing a TSIG keyring and turning the query message into its reply.
// dns_tkey_processquery decodes the request into a TkeyIn, lets process_dh or process_delete act
// on the ring and fill a TkeyOut, and then builds the answer from these two. Failures take two
// routes: a result other than success ends processing and goes back to the caller, while a TKEY
// error code is stored in TkeyOut.error and still gives a normal answer. The request has to be
// read completely before the message becomes a reply.
constexpr unsigned int kNonceLength = 32;

// Bytes that hold key material, wiped when they go.
struct Secret {
  std::vector<unsigned char> bytes;
  ~Secret() {
    if (!bytes.empty()) kel_safe_memwipe(bytes.data(), bytes.size());
  }
};

// A bounded reader over a record's data with a sticky error: read all,
// check once.
class Cursor {
 public:
  // The bytes are borrowed, so the record's data must outlive the Cursor and the pointers take
  // returns.
  Cursor(const unsigned char *p, unsigned int n) : p_(p), left_(n) {}
  bool bad() const { return bad_; }
  unsigned int left() const { return left_; }
  const unsigned char *take(unsigned int n) {
    // A failed read does not move the position, and later reads fail too, even if they would fit.
    // A length that is too large therefore cannot make the fields after it look valid.
    if (bad_ || n > left_) {
      bad_ = true;
      return nullptr;
    }
    const unsigned char *b = p_;
    p_ += n;
    left_ -= n;
    return b;
  }
  std::uint16_t u16() {
    const unsigned char *b = take(2);
    // The 0 returned on failure looks like a real zero, so callers have to ask bad() before they
    // use the value.
    return b == nullptr ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  }
  std::uint32_t u32() {
    const unsigned char *b = take(4);
    return b == nullptr ? 0
                        : (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                              (std::uint32_t(b[2]) << 8) | b[3];
  }
  // An uncompressed absolute name (the algorithm field).
  void name(dns_name_t *out) {
    // Remembers where the name began, since the labels are only walked here and the whole wire
    // form is needed below.
    const unsigned char *start = p_;
    for (;;) {
      const unsigned char *len = take(1);
      if (len == nullptr) return;
      if (*len == 0) break;
      // Lengths above 63 are compression pointers or invalid label types. Testing them first means
      // no such value is used as a byte count.
      if (*len > 63 || take(*len) == nullptr) {
        bad_ = true;
        return;
      }
    }
    unsigned int length = static_cast<unsigned int>(p_ - start);
    if (length > DNS_NAME_MAXWIRE) {
      bad_ = true;
      return;
    }
    dns_name_t wire;
    dns_name_init(&wire, nullptr);
    kel_region_t r = {const_cast<unsigned char *>(start), length};
    dns_name_fromregion(&wire, &r);
    // The copy goes to storage of the caller, so the name does not depend on the record. out
    // therefore needs a buffer of its own, as dns_fixedname_initname sets up.
    if (dns_name_copy(&wire, out, nullptr) != KEL_R_SUCCESS) bad_ = true;
  }

 private:
  const unsigned char *p_;
  unsigned int left_;
  bool bad_ = false;
};

struct TkeyIn {
  dns_fixedname_t algorithm;
  std::uint32_t inception = 0;
  std::uint32_t expire = 0;
  std::uint16_t mode = 0;
  std::vector<unsigned char> nonce;  // the key data field
};

// Fills in from a TKEY record, or returns DNS_R_FORMERR. After a failure some fields may already
// be set, so in must not be used then.
kel_result_t read_tkey(const dns_rdata_t &rdata, TkeyIn *in) {
  Cursor c(rdata.data, rdata.length);
  c.name(dns_fixedname_initname(&in->algorithm));
  in->inception = c.u32();
  in->expire = c.u32();
  in->mode = c.u16();
  (void)c.u16();  // the error field of a request means nothing
  // The length comes from the sender. take compares it with what is left, so 65535 in a short
  // record ends in the error state and not in a long read.
  unsigned int keylen = c.u16();
  const unsigned char *key = c.take(keylen);
  unsigned int otherlen = c.u16();
  (void)c.take(otherlen);
  // Bytes left after the other-data field are an error too: the record has to be used up exactly.
  if (c.bad() || c.left() != 0) return DNS_R_FORMERR;
  // Must follow the check, because key is null after a failed read.
  in->nonce.assign(key, key + keylen);
  return KEL_R_SUCCESS;
}

// What goes back: the TKEY record's fields and, after an exchange, the
// server's KEY record.
struct TkeyOut {
  dns_fixedname_t owner;
  std::uint32_t inception = 0;
  std::uint32_t expire = 0;
  std::uint16_t mode = 0;
  std::uint16_t error = 0;
  std::vector<unsigned char> key;     // the server's nonce
  // Not initialized until process_dh succeeds. A keyrdata that is not empty is the sign that this
  // name may be read.
  dns_fixedname_t keyowner;           // the server's KEY record, when keyrdata is set
  std::vector<unsigned char> keyrdata;
};

// Writes the fields in the order read_tkey reads them: algorithm, the two times, mode, error, then
// the key data with its length, and an empty other-data field.
std::vector<unsigned char> tkey_rdata(const dns_name_t *algorithm, const TkeyOut &out) {
  kel_region_t alg;
  dns_name_toregion(algorithm, &alg);
  std::vector<unsigned char> d(alg.base, alg.base + alg.length);
  auto put16 = [&](unsigned int v) {
    d.push_back(static_cast<unsigned char>(v >> 8));
    d.push_back(static_cast<unsigned char>(v));
  };
  // High half first: 0x01020304 is written as the bytes 1, 2, 3, 4.
  auto put32 = [&](std::uint32_t v) {
    put16(v >> 16);
    put16(v & 0xffff);
  };
  put32(out.inception);
  put32(out.expire);
  put16(out.mode);
  put16(out.error);
  put16(static_cast<unsigned int>(out.key.size()));
  d.insert(d.end(), out.key.begin(), out.key.end());
  put16(0);  // no other data
  return d;
}

// One record in the answer section; its owner and data live in a buffer
// the message keeps until it is reset.
kel_result_t add_answer(dns_message_t *msg, const dns_name_t *owner, dns_rdataclass_t rdclass,
                        dns_rdatatype_t type, const std::vector<unsigned char> &data) {
  kel_buffer_t *b = nullptr;
  kel_result_t result =
      kel_buffer_allocate(msg->mctx, &b, DNS_NAME_MAXWIRE + static_cast<unsigned int>(data.size()));
  if (result != KEL_R_SUCCESS) return result;
  dns_name_t *name = nullptr;
  dns_rdata_t *rdata = nullptr;
  dns_rdatalist_t *list = nullptr;
  dns_rdataset_t *rds = nullptr;
  result = dns_message_gettempname(msg, &name);
  if (result == KEL_R_SUCCESS) result = dns_message_gettemprdata(msg, &rdata);
  if (result == KEL_R_SUCCESS) result = dns_message_gettemprdatalist(msg, &list);
  if (result == KEL_R_SUCCESS) result = dns_message_gettemprdataset(msg, &rds);
  if (result == KEL_R_SUCCESS) result = dns_name_copy(owner, name, b);
  // The pointers start as null and the chain stops at the first failure, so those still null were
  // never obtained and are skipped.
  if (result != KEL_R_SUCCESS) {
    if (rds != nullptr) dns_message_puttemprdataset(msg, &rds);
    if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
    if (rdata != nullptr) dns_message_puttemprdata(msg, &rdata);
    if (name != nullptr) dns_message_puttempname(msg, &name);
    kel_buffer_free(&b);
    return result;
  }
  // Taken after the owner name was copied into b, so that the data starts behind the name.
  unsigned char *at = static_cast<unsigned char *>(kel_buffer_used(b));
  if (!data.empty()) kel_buffer_putmem(b, data.data(), static_cast<unsigned int>(data.size()));
  kel_region_t r = {at, static_cast<unsigned int>(data.size())};
  dns_rdata_fromregion(rdata, rdclass, type, &r);
  dns_rdatalist_init(list);
  list->type = type;
  list->rdclass = rdclass;
  list->ttl = 0;
  dns_rdatalist_append(list, rdata);
  RUNTIME_CHECK(dns_rdatalist_tordataset(list, rds) == KEL_R_SUCCESS);
  name->list.head = name->list.tail = rds;
  // Hands b over to the message. The record's data points into it, so b must not be freed here
  // once this point is reached.
  dns_message_takebuffer(msg, &b);
  dns_message_addname(msg, name, DNS_SECTION_ANSWER);
  return KEL_R_SUCCESS;
}

// The requester's Diffie-Hellman key: a KEY record of algorithm 2 in the
// additional section.
dst_key_t *requester_key(dns_message_t *msg) {
  // Returns the first usable key, which the caller has to free, or null. Keys of other algorithms
  // and records that do not parse are passed over, so one bad record does not hide a good one
  // after it.
  for (kel_result_t r = dns_message_firstname(msg, DNS_SECTION_ADDITIONAL); r == KEL_R_SUCCESS;
       r = dns_message_nextname(msg, DNS_SECTION_ADDITIONAL)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ADDITIONAL, &name);
    dns_rdataset_t *rds = nullptr;
    if (dns_message_findtype(name, dns_rdatatype_key, 0, &rds) != KEL_R_SUCCESS) continue;
    for (kel_result_t k = dns_rdataset_first(rds); k == KEL_R_SUCCESS; k = dns_rdataset_next(rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(rds, &rdata);
      // KEY data starts with two bytes of flags and one of protocol, so the algorithm is the byte
      // at index 3 and four bytes are the minimum.
      if (rdata.length < 4 || rdata.data[3] != DST_ALG_DH) continue;
      kel_buffer_t b;
      kel_buffer_init(&b, rdata.data, rdata.length);
      // The buffer was set up over existing data and counts as empty until its length is added.
      kel_buffer_add(&b, rdata.length);
      dst_key_t *key = nullptr;
      if (dst_key_fromdns(name, rdata.rdclass, &b, msg->mctx, &key) == KEL_R_SUCCESS) return key;
    }
  }
  return nullptr;
}

// Derives the TSIG secret. The result is as long as the longer operand: a 128-byte DH value gives
// 128 bytes with the first 32 changed, a 20-byte one gives 32 bytes whose last 12 are digest
// alone.
void mix(const std::vector<unsigned char> &shared, const std::vector<unsigned char> &qnonce,
         const std::vector<unsigned char> &snonce, std::vector<unsigned char> *out) {
  unsigned char digests[2 * KEL_MD5_DIGESTLENGTH];
  // The order matters: the requester's nonce makes the first 16 bytes and the server's the last
  // 16. The other side must do the same, or the two secrets differ.
  const std::vector<unsigned char> *nonces[] = {&qnonce, &snonce};
  for (int i = 0; i < 2; i++) {
    kel_md5_t md5;
    kel_md5_init(&md5);
    if (!nonces[i]->empty())
      kel_md5_update(&md5, nonces[i]->data(), static_cast<unsigned int>(nonces[i]->size()));
    kel_md5_update(&md5, shared.data(), static_cast<unsigned int>(shared.size()));
    kel_md5_final(&md5, digests + i * KEL_MD5_DIGESTLENGTH);
  }
  if (shared.size() > sizeof(digests)) {
    out->assign(shared.begin(), shared.end());
    for (unsigned int i = 0; i < sizeof(digests); i++) (*out)[i] ^= digests[i];
  } else {
    out->assign(digests, digests + sizeof(digests));
    for (std::size_t i = 0; i < shared.size(); i++) (*out)[i] ^= shared[i];
  }
  // The digests come from the shared value and would otherwise stay on the stack.
  kel_safe_memwipe(digests, sizeof(digests));
}

// The name of a new key: the question's name below the context's domain;
// a question for the root gets a random label.  KEL_R_NOTFOUND when a
// root question has no domain to go under.
kel_result_t new_key_name(const dns_name_t *qname, const dns_name_t *domain, dns_name_t *out) {
  if (domain == nullptr) {
    // The root name counts as one label, so a count of 1 or less means that the question gave no
    // name.
    if (dns_name_countlabels(qname) <= 1) return KEL_R_NOTFOUND;
    return dns_name_copy(qname, out, nullptr);
  }
  dns_fixedname_t fprefix;
  dns_name_t *prefix = dns_fixedname_initname(&fprefix);
  // With a domain, a root question asks the server to choose: 8 random bytes become a label of 16
  // hex digits, for example 0x3f becomes "3f".
  if (dns_name_countlabels(qname) <= 1) {
    unsigned char raw[8];
    kel_random_buf(raw, sizeof(raw));
    char text[2 * sizeof(raw) + 1];
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < sizeof(raw); i++) {
      text[2 * i] = digits[raw[i] >> 4];
      text[2 * i + 1] = digits[raw[i] & 15];
    }
    text[sizeof(text) - 1] = '\0';
    kel_result_t result = dns_name_fromstring(prefix, text, 0, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    dns_name_t relative;
    dns_name_init(&relative, nullptr);
    // Leaves out the final root label. Without this the prefix would be absolute and could not
    // have the domain appended.
    dns_name_getlabelsequence(prefix, 0, dns_name_countlabels(prefix) - 1, &relative);
    return dns_name_concatenate(&relative, domain, out, nullptr);
  }
  dns_name_t relative;
  dns_name_init(&relative, nullptr);
  // For the question host.example. and the domain keys.test., this keeps host.example and the
  // result is host.example.keys.test.
  dns_name_getlabelsequence(qname, 0, dns_name_countlabels(qname) - 1, &relative);
  return dns_name_concatenate(&relative, domain, out, nullptr);
}

bool ring_has(dns_tsig_keyring_t *ring, const dns_name_t *name) {
  if (ring == nullptr) return false;
  dns_tsigkey_t *key = nullptr;
  // A successful find gives a reference that must be released. Only the answer is needed, so it is
  // dropped at once.
  if (dns_tsigkeyring_find(ring, name, nullptr, &key) != KEL_R_SUCCESS) return false;
  dns_tsigkey_detach(&key);
  return true;
}

// The TSIG key that signed the request, when the signature checked out.
dns_tsigkey_t *request_key(dns_message_t *msg) {
  return msg->verified_sig ? msg->tsigkey : nullptr;
}

// Agrees on a key and adds it to ring. Refusals the requester should see are put in out->error
// with a success result; DNS_R_REFUSED and internal failures are returned as results. From
// requester_key on, peer is owned here and is freed on the way out of each branch.
kel_result_t process_dh(dns_message_t *msg, dns_tkeyctx_t *tctx, dns_tsig_keyring_t *ring,
                        dns_tsig_keyring_t *reserved, TkeyIn &in, TkeyOut *out) {
  dns_tsigkey_t *signer = request_key(msg);
  // Anyone could otherwise fill the ring with keys (and push out the
  // ones others agreed), and a key agreed with no one is worth nothing.
  if (signer == nullptr || signer->generated) return DNS_R_REFUSED;
  if (tctx->dhkey == nullptr) {
    out->error = dns_tsigerror_badmode;
    return KEL_R_SUCCESS;
  }
  const dns_name_t *algorithm = dns_fixedname_name(&in.algorithm);
  unsigned int alg = dns_tsig_algfromname(algorithm);
  if (alg == 0) {
    out->error = dns_tsigerror_badalg;
    return KEL_R_SUCCESS;
  }
  dst_key_t *peer = requester_key(msg);
  // Both sides must use the same Diffie-Hellman parameters, or they would not arrive at the same
  // shared value.
  if (peer == nullptr || !dst_key_paramcompare(peer, tctx->dhkey)) {
    if (peer != nullptr) dst_key_free(&peer);
    out->error = dns_tsigerror_badkey;
    return KEL_R_SUCCESS;
  }

  dns_name_t *keyname = dns_fixedname_name(&out->owner);
  dns_fixedname_t fq;
  dns_name_t *qname = dns_fixedname_initname(&fq);
  // keyname is both the question's name and the place for the new one. The copy keeps the input
  // intact while new_key_name writes its output.
  RUNTIME_CHECK(dns_name_copy(keyname, qname, nullptr) == KEL_R_SUCCESS);
  if (new_key_name(qname, tctx->domain, keyname) != KEL_R_SUCCESS ||
      ring_has(reserved, keyname) || ring_has(ring, keyname)) {
    // A negotiated key never takes a configured key's (or the session
    // key's) name, nor replaces another negotiated one.
    dst_key_free(&peer);
    out->error = dns_tsigerror_badname;
    return KEL_R_SUCCESS;
  }
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  // The times are the requester's own. With a clock at 1000, an expiry of 1000 is already refused,
  // while an inception in the future passes if it is not after the expiry.
  if (in.expire <= now || in.inception > in.expire) {
    dst_key_free(&peer);
    out->error = dns_tsigerror_badtime;
    return KEL_R_SUCCESS;
  }

  unsigned int size = 0;
  Secret shared, secret;
  kel_result_t result = dst_key_secretsize(tctx->dhkey, &size);
  if (result == KEL_R_SUCCESS) {
    shared.bytes.resize(size);
    kel_buffer_t b;
    kel_buffer_init(&b, shared.bytes.data(), size);
    result = dst_key_computesecret(peer, tctx->dhkey, &b);
    // Cut to what was really written, since mix hashes and XORs the whole vector. Unused bytes at
    // the end would give a secret the requester cannot reproduce.
    shared.bytes.resize(kel_buffer_usedlength(&b));
  }
  dst_key_free(&peer);
  if (result != KEL_R_SUCCESS) {
    out->error = dns_tsigerror_badkey;
    return KEL_R_SUCCESS;
  }
  // This nonce enters the secret and is also sent back as the key data, because the requester
  // needs it for the same computation.
  out->key.resize(kNonceLength);
  kel_random_buf(out->key.data(), kNonceLength);
  mix(shared.bytes, in.nonce, out->key, &secret.bytes);

  // The key records its signer's name as creator, and process_delete later compares that name to
  // decide who may remove the key.
  result = dns_tsigkey_create(keyname, dns_tsig_algname(alg), secret.bytes.data(),
                              static_cast<int>(secret.bytes.size()), true, &signer->name,
                              in.inception, in.expire, ring->mctx, ring, nullptr);
  // The ring was asked about this name earlier, but the name can be taken in between. The nonce is
  // cleared because it belongs to a key that was not added.
  if (result == KEL_R_EXISTS) {
    out->key.clear();
    out->error = dns_tsigerror_badname;
    return KEL_R_SUCCESS;
  }
  if (result != KEL_R_SUCCESS) return result;

  // Our public key beside the answer, so the requester can compute the
  // same value.
  unsigned char keybuf[2048];
  kel_buffer_t kb;
  kel_buffer_init(&kb, keybuf, sizeof(keybuf));
  result = dst_key_todns(tctx->dhkey, &kb);
  // The key is already in the ring, but the requester will not get an answer to derive it from, so
  // it is taken out again.
  if (result != KEL_R_SUCCESS) {
    (void)dns_tsigkeyring_delete(ring, keyname);
    return result;
  }
  out->keyrdata.assign(keybuf, keybuf + kel_buffer_usedlength(&kb));
  // The KEY record goes out under the DH key's own name, not under that of the new TSIG key.
  RUNTIME_CHECK(dns_name_copy(dst_key_name(tctx->dhkey), dns_fixedname_initname(&out->keyowner),
                              nullptr) == KEL_R_SUCCESS);
  return KEL_R_SUCCESS;
}

// Marks the key named by the question as deleted. Its outcome is in out->error alone, where a
// value still 0 means that the deletion was accepted.
void process_delete(dns_message_t *msg, dns_tsig_keyring_t *ring, TkeyOut *out) {
  const dns_name_t *keyname = dns_fixedname_name(&out->owner);
  dns_tsigkey_t *key = nullptr;
  if (dns_tsigkeyring_find(ring, keyname, nullptr, &key) != KEL_R_SUCCESS) {
    out->error = dns_tsigerror_badname;
    return;
  }
  // Only the key itself, or the key it was agreed under, may end it.
  dns_tsigkey_t *signer = request_key(msg);
  // Three cases: a key may delete itself, a signer that was not generated may delete keys it
  // created, and others get badkey. A generated key cannot delete a different key, even one whose
  // creator has its name.
  bool allowed = signer != nullptr &&
                 (signer == key || (!signer->generated && key->creator != nullptr &&
                                    dns_name_equal(key->creator, &signer->name)));
  if (!allowed) {
    out->error = dns_tsigerror_badkey;
  } else {
    dns_tsigkey_setdeleted(key);
  }
  // Releases the reference the find above gave, whether or not the deletion was allowed.
  dns_tsigkey_detach(&key);
}

}  // namespace

// The caller's pointer must be null on entry. The new context has no DH key and no domain; until a
// key is set, process_dh answers exchanges with badmode.
kel_result_t dns_tkeyctx_create(kel_mem_t *mctx, kel_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
  REQUIRE(mctx != nullptr && tctxp != nullptr && *tctxp == nullptr);
  (void)ectx;  // random bytes come from the base library's generator
  auto *tctx = static_cast<dns_tkeyctx_t *>(kel_mem_get(mctx, sizeof(dns_tkeyctx_t)));
  // The zeroes make the pointers null, which is how process_dh and dns_tkeyctx_destroy tell what
  // has been set.
  std::memset(static_cast<void *>(tctx), 0, sizeof(*tctx));
  kel_mem_attach(mctx, &tctx->mctx);
  *tctxp = tctx;
  return KEL_R_SUCCESS;
}

// The context owns its DH key, domain, keytab string and credential, so they are released with it
// and must not be freed elsewhere.
void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp) {
  REQUIRE(tctxp != nullptr && *tctxp != nullptr);
  dns_tkeyctx_t *tctx = *tctxp;
  *tctxp = nullptr;
  kel_mem_t *mctx = tctx->mctx;
  if (tctx->dhkey != nullptr) dst_key_free(&tctx->dhkey);
  if (tctx->domain != nullptr) {
    // Only a name marked dynamic has separate storage to free. The dns_name_t itself came from the
    // memory context in either case.
    if ((tctx->domain->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(tctx->domain, mctx);
    kel_mem_put(mctx, tctx->domain, sizeof(dns_name_t));
  }
  if (tctx->gssapi_keytab != nullptr) kel_mem_free(mctx, tctx->gssapi_keytab);
  if (tctx->gsscred != nullptr) dst_gssapi_releasecred(&tctx->gsscred);
  // Has to be last: it frees the structure and gives up the reference to the memory context that
  // the calls above still use.
  kel_mem_putanddetach(&tctx->mctx, tctx, sizeof(dns_tkeyctx_t));
}

// On success msg holds the reply, which may carry a TKEY error. On failure the caller decides what
// to send. reserved may be null, ring may not.
kel_result_t dns_tkey_processquery(dns_message_t *msg, dns_tkeyctx_t *tctx,
                                   dns_tsig_keyring_t *ring, dns_tsig_keyring_t *reserved) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && tctx != nullptr && DNS_TSIGKEYRING_VALID(ring));
  if (dns_message_firstname(msg, DNS_SECTION_QUESTION) != KEL_R_SUCCESS) return DNS_R_FORMERR;
  dns_name_t *qname = nullptr;
  dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);

  dns_name_t *owner = nullptr;
  dns_rdataset_t *tkeyset = nullptr;
  // The TKEY record must have the same owner as the question. One under another name is not found,
  // and the query is malformed.
  if (dns_message_findname(msg, DNS_SECTION_ADDITIONAL, qname, dns_rdatatype_tkey, 0, &owner,
                           &tkeyset) != KEL_R_SUCCESS ||
      dns_rdataset_first(tkeyset) != KEL_R_SUCCESS)
    return DNS_R_FORMERR;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(tkeyset, &rdata);
  TkeyIn in;
  kel_result_t result = read_tkey(rdata, &in);
  if (result != KEL_R_SUCCESS) return result;

  TkeyOut out;
  RUNTIME_CHECK(dns_name_copy(qname, dns_fixedname_initname(&out.owner), nullptr) ==
                KEL_R_SUCCESS);
  // Times and mode are returned as the requester sent them, also when the answer carries an error.
  out.inception = in.inception;
  out.expire = in.expire;
  out.mode = in.mode;
  switch (in.mode) {
    case DNS_TKEYMODE_DIFFIEHELLMAN:
      result = process_dh(msg, tctx, ring, reserved, in, &out);
      break;
    case DNS_TKEYMODE_DELETE:
      process_delete(msg, ring, &out);
      break;
    default:
      // Server- and resolver-assigned keys and GSS-API are not offered.
      out.error = dns_tsigerror_badmode;
      break;
  }
  // Returns while msg is still the request, so the caller can build its own error response from
  // it.
  if (result != KEL_R_SUCCESS) return result;

  // The answer is built from in, out and the context, not from the request's records, because the
  // message changes its role here.
  result = dns_message_reply(msg, true);
  if (result != KEL_R_SUCCESS) return result;
  result = add_answer(msg, dns_fixedname_name(&out.owner), dns_rdataclass_any,
                      dns_rdatatype_tkey, tkey_rdata(dns_fixedname_name(&in.algorithm), out));
  // keyrdata is filled only by a completed exchange, so deletions and error answers carry the TKEY
  // record alone.
  if (result == KEL_R_SUCCESS && !out.keyrdata.empty())
    result = add_answer(msg, dns_fixedname_name(&out.keyowner), dst_key_class(tctx->dhkey),
                        dns_rdatatype_key, out.keyrdata);
  return result;
}
