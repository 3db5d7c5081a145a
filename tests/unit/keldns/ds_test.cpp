/*
 * Builds DS rdata from a known DNSKEY and compares it with published digests, then tries digest
 * types and key data that must be refused. The helpers decode the key text, put the DNSKEY rdata
 * together and print digests as hex; the test passes that rdata through dns_ds_buildrdata and
 * picks the result apart field by field.
 */
#include <dns/ds.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/hex.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

#include <dst/dst.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Decodes into a 4096-byte scratch buffer and shrinks it to what was written. A decoding error is
// a non-fatal failure, so the caller still gets a vector back.
Bytes b64(const char *text) {
  Bytes out(4096);
  kel_buffer_t b;
  kel_buffer_init(&b, out.data(), unsigned(out.size()));
  EXPECT_EQ(kel_base64_decodestring(text, &b), KEL_R_SUCCESS);
  out.resize(kel_buffer_usedlength(&b));
  return out;
}

// Two digits per byte, so the 256-character buffer takes up to 128 bytes. The string is built from
// the used length, not from a terminator.
std::string hex(const unsigned char *p, unsigned int n) {
  char buf[256];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  kel_region_t r{const_cast<unsigned char *>(p), n};
  EXPECT_EQ(kel_hex_totext(&r, 0, nullptr, &b), KEL_R_SUCCESS);
  return std::string(buf, kel_buffer_usedlength(&b));
}

// The DNSKEY of RFC 4034 §5.4 (also used by RFC 4509 §2.3).
Bytes dskey() {
  // Flags 0x0100 (zone key), protocol 3, algorithm 5; the public key follows.
  Bytes rd = {0x01, 0x00, 0x03, 0x05};
  Bytes k = b64(
      "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMm"
      "mAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==");
  rd.insert(rd.end(), k.begin(), k.end());
  return rd;
}

TEST(Ds, PublishedDigests) {
  Bytes key = dskey();
  dns_rdata_t krd = DNS_RDATA_INIT;
  kel_region_t kr{key.data(), unsigned(key.size())};
  dns_rdata_fromregion(&krd, dns_rdataclass_in, dns_rdatatype_dnskey, &kr);
  EXPECT_EQ(dst_region_computeid(&kr, 5), 60485);
  dns_fixedname_t f;
  dns_name_t *owner = dns_fixedname_initname(&f);
  // The owner is lower-cased before hashing.
  ASSERT_EQ(dns_name_fromstring(owner, "DSKEY.example.COM.", 0, nullptr), KEL_R_SUCCESS);
  struct {
    unsigned int type;
    const char *digest;
  } cases[] = {
      {1, "2BB183AF5F22588179A53B0A98631FAD1A292118"},
      {2, "D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A"},
  };
  for (const auto &c : cases) {
    unsigned char buf[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds = DNS_RDATA_INIT;
    ASSERT_EQ(dns_ds_buildrdata(owner, &krd, c.type, buf, &ds), KEL_R_SUCCESS);
    EXPECT_EQ(ds.type, dns_rdatatype_ds);
    EXPECT_EQ(ds.rdclass, dns_rdataclass_in);
    ASSERT_GE(ds.length, 4u);
    // The key tag is stored big-endian: 60485 is 0xec45, so the two bytes are 0xec and 0x45.
    EXPECT_EQ((ds.data[0] << 8) | ds.data[1], 60485);
    EXPECT_EQ(ds.data[2], 5);
    EXPECT_EQ(ds.data[3], c.type);
    EXPECT_EQ(hex(ds.data + 4, ds.length - 4), c.digest);
  }
  unsigned char buf[DNS_DS_BUFFERSIZE];
  dns_rdata_t ds = DNS_RDATA_INIT;
  ASSERT_EQ(dns_ds_buildrdata(owner, &krd, 4, buf, &ds), KEL_R_SUCCESS);
  // Four fixed bytes (tag, algorithm, digest type) and the 48 bytes of a SHA-384 digest.
  EXPECT_EQ(ds.length, 4u + 48u);
  EXPECT_EQ(dns_ds_buildrdata(owner, &krd, 3, buf, &ds), DST_R_NOTSUPPORTED);
  EXPECT_EQ(dns_ds_buildrdata(owner, &krd, 9, buf, &ds), DST_R_UNSUPPORTEDALG);
  EXPECT_TRUE(dns_ds_digest_supported(1));
  EXPECT_FALSE(dns_ds_digest_supported(3));
  // A key rdata too short to have fields.
  unsigned char shortkey[] = {1, 0};
  // Two bytes cover the flags and leave no protocol or algorithm to read.
  kel_region_t sr{shortkey, 2};
  dns_rdata_t srd = DNS_RDATA_INIT;
  dns_rdata_fromregion(&srd, 1, dns_rdatatype_dnskey, &sr);
  EXPECT_EQ(dns_ds_buildrdata(owner, &srd, 1, buf, &ds), DNS_R_FORMERR);
}

}  // namespace
