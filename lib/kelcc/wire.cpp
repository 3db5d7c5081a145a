// The signed wire form of a control message:
//   version (u32, big-endian, 1) | HMAC-SHA256 (32 bytes) | body
// where the HMAC covers the version and the body, and the body is the top
// table's entries, each
//   key length (u8, 1..255) | key | type (u8) | value length (u32) | value.
// Reading is strict: a message that another implementation could read
// differently (duplicate keys, trailing bytes, a number that is not four
// bytes) is refused rather than guessed at.
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include <kel/assertions.h>
#include <kel/hmac.h>

#include <kelcc/cc.h>

namespace {

// Appends most significant byte first, whatever the host's byte order: 258 becomes 00 00 01 02.
void put_u32(std::string &out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Appends the table's entries to out, recursing for nested tables. On false, out is left with a
// partial encoding that the caller has to discard. The top table is depth 1, so eight levels are
// allowed in all.
bool encode_table(const kelcc_sexpr_t &table, std::string &out, unsigned int depth) {
  if (depth > KELCC_MAXDEPTH) return false;
  for (const auto &[key, value] : table.entries) {
    if (key.empty() || key.size() > 255) return false;
    out.push_back(static_cast<char>(key.size()));
    out += key;
    out.push_back(static_cast<char>(value->kind));
    switch (value->kind) {
      case kelcc_kind::binary:
        if (value->bytes.size() > UINT32_MAX) return false;
        put_u32(out, static_cast<std::uint32_t>(value->bytes.size()));
        out += value->bytes;
        break;
      case kelcc_kind::uint32:
        put_u32(out, 4);
        put_u32(out, value->number);
        break;
      case kelcc_kind::table: {
        // A nested table's length is known only after its entries are written, so four zero bytes
        // hold its place. An offset is kept rather than a pointer, because out may reallocate as
        // it grows.
        std::size_t lenpos = out.size();
        put_u32(out, 0);
        if (!encode_table(*value, out, depth + 1)) return false;
        // With lenpos 20 and one uint32 entry under a one-letter key, out grows to 35 bytes (1 + 1
        // + 1 + 4 + 4 of entry after the length), so len is 35 - 20 - 4 = 11.
        std::size_t len = out.size() - lenpos - 4;
        if (len > UINT32_MAX) return false;
        std::string lenbytes;
        put_u32(lenbytes, static_cast<std::uint32_t>(len));
        // Four bytes replace four, so nothing behind them moves.
        out.replace(lenpos, 4, lenbytes);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// HMAC-SHA256 of the version and the body.
void sign(const unsigned char *version, const unsigned char *body, std::size_t bodylen,
          const kel_region_t *secret, unsigned char *mac) {
  kel_hmacsha256_t ctx;
  kel_hmacsha256_init(&ctx, secret->base, secret->length);
  kel_hmacsha256_update(&ctx, version, 4);
  // The HMAC's update takes unsigned int lengths; a frame is far shorter.
  kel_hmacsha256_update(&ctx, body, static_cast<unsigned int>(bodylen));
  // mac must have room for KELCC_MACLENGTH bytes.
  kel_hmacsha256_sign(&ctx, mac, KELCC_MACLENGTH);
}

// A bounded cursor over the body with a sticky error: every read past the
// end fails and keeps failing.
struct cursor {
  const unsigned char *p;
  std::size_t left;
  bool bad = false;

  // Comparing n with what is left, rather than advancing p first, keeps a huge length from
  // overflowing the pointer. Taking 0 bytes at the end succeeds, so empty values are allowed.
  bool take(std::size_t n, const unsigned char **out) {
    if (bad || n > left) {
      bad = true;
      return false;
    }
    *out = p;
    p += n;
    left -= n;
    return true;
  }
  // A failed read gives 0, which looks like a real value, so callers must rely on bad or on a
  // later take failing.
  std::uint32_t u32() {
    const unsigned char *b = nullptr;
    if (!take(4, &b)) return 0;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
           (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  }
  std::uint8_t u8() {
    const unsigned char *b = nullptr;
    if (!take(1, &b)) return 0;
    return b[0];
  }
};

// The cursor is a copy that covers just this table's bytes, so a nested table cannot read into its
// parent's next entry. On false the table may be partly filled.
bool decode_table(cursor c, kelcc_sexpr_t &table, unsigned int depth) {
  // Same limit as in encode_table; it also bounds the recursion on received input.
  if (depth > KELCC_MAXDEPTH) return false;
  table.kind = kelcc_kind::table;
  while (c.left > 0) {
    std::uint8_t keylen = c.u8();
    const unsigned char *keybytes = nullptr;
    if (keylen == 0 || !c.take(keylen, &keybytes)) return false;
    std::string key(reinterpret_cast<const char *>(keybytes), keylen);
    for (const auto &entry : table.entries) {
      if (entry.first == key) return false;
    }
    // Neither read is checked here: if the body ends inside them, bad is set and the take of the
    // value below fails even with a length of 0.
    std::uint8_t type = c.u8();
    std::uint32_t vlen = c.u32();
    const unsigned char *vbytes = nullptr;
    if (!c.take(vlen, &vbytes)) return false;
    auto value = std::make_unique<kelcc_sexpr_t>();
    switch (type) {
      case static_cast<std::uint8_t>(kelcc_kind::binary):
        value->kind = kelcc_kind::binary;
        value->bytes.assign(reinterpret_cast<const char *>(vbytes), vlen);
        break;
      case static_cast<std::uint8_t>(kelcc_kind::uint32):
        if (vlen != 4) return false;
        value->kind = kelcc_kind::uint32;
        value->number = (std::uint32_t{vbytes[0]} << 24) | (std::uint32_t{vbytes[1]} << 16) |
                        (std::uint32_t{vbytes[2]} << 8) | std::uint32_t{vbytes[3]};
        break;
      case static_cast<std::uint8_t>(kelcc_kind::table):
        // The parent's cursor has already moved past the value, so it resumes at the next entry
        // whatever the nested table contains.
        if (!decode_table(cursor{vbytes, vlen}, *value, depth + 1)) return false;
        break;
      default:
        return false;
    }
    table.entries.emplace_back(std::move(key), std::move(value));
  }
  return !c.bad;
}

}  // namespace

// Builds the whole message in a local string and copies it out only once it is complete, so target
// is unchanged on each error return. A tree that cannot be encoded, such as one nested too deeply,
// gives KELCC_R_FORMERR.
kel_result_t kelcc_cc_towire(const kelcc_sexpr_t *msg, kel_buffer_t *target,
                             const kel_region_t *secret) {
  REQUIRE(msg != nullptr && target != nullptr && secret != nullptr);
  if (msg->kind != kelcc_kind::table) return KELCC_R_FORMERR;
  std::string wire;
  put_u32(wire, KELCC_VERSION);
  // Reserves the signature's place; it can be computed only after the body is encoded.
  wire.append(KELCC_MACLENGTH, '\0');
  if (!encode_table(*msg, wire, 1)) return KELCC_R_FORMERR;
  if (wire.size() > kel_buffer_availablelength(target)) return KEL_R_NOSPACE;
  auto *bytes = reinterpret_cast<unsigned char *>(wire.data());
  // The version is at 0, the signature at 4 to 35 and the body from 36. The signature's own field
  // is not hashed, so writing into it does not alter the input.
  sign(bytes, bytes + KELCC_HEADERLENGTH, wire.size() - KELCC_HEADERLENGTH, secret, bytes + 4);
  kel_buffer_putmem(target, bytes, static_cast<unsigned int>(wire.size()));
  return KEL_R_SUCCESS;
}

kel_result_t kelcc_cc_fromwire(const kel_region_t *source, kelcc_sexpr_t **alistp,
                               const kel_region_t *secret) {
  REQUIRE(source != nullptr && alistp != nullptr && *alistp == nullptr && secret != nullptr);
  // Exactly 36 bytes is enough: that is a message with an empty body, which decodes to an empty
  // table when the signature matches.
  if (source->length < KELCC_HEADERLENGTH) return KELCC_R_FORMERR;
  const unsigned char *base = source->base;
  std::uint32_t version = (std::uint32_t{base[0]} << 24) | (std::uint32_t{base[1]} << 16) |
                          (std::uint32_t{base[2]} << 8) | std::uint32_t{base[3]};
  // Another version is a format error rather than bad auth, so a receiver holding several keys
  // does not go on to the next.
  if (version != KELCC_VERSION) return KELCC_R_FORMERR;
  const unsigned char *body = base + KELCC_HEADERLENGTH;
  std::size_t bodylen = source->length - KELCC_HEADERLENGTH;
  unsigned char mac[KELCC_MACLENGTH];
  sign(base, body, bodylen, secret, mac);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a signature matched.
  if (CRYPTO_memcmp(mac, base + 4, KELCC_MACLENGTH) != 0) return KELCC_R_BADAUTH;
  auto msg = std::make_unique<kelcc_sexpr_t>();
  // msg still owns the tree here, so a body refused halfway is freed on return and *alistp stays
  // null.
  if (!decode_table(cursor{body, bodylen}, *msg, 1)) return KELCC_R_FORMERR;
  // Kept on the top table because checkdup uses it as the message's identity and refuses a message
  // without one.
  std::memcpy(msg->mac.data(), mac, KELCC_MACLENGTH);
  msg->has_mac = true;
  *alistp = msg.release();
  return KEL_R_SUCCESS;
}
