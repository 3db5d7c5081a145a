// NSEC records and windowed type bit maps (RFC 4034 §4.1.2).
#include <dns/nsec.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/region.h>

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

// Converts between sets of record types and the windowed bit maps of NSEC records. Types are first
// marked in a flat raw map with one bit per type, highest bit first, and the raw map is then
// compressed into windows without trailing zero octets. On the way back, a map is checked as a
// whole before a type is looked up in it. The highest type marked links the two building steps,
// since compression stops after its window.
void dns_nsec_setbit(unsigned char *array, unsigned int type, unsigned int bit) {
  REQUIRE(array != nullptr && type < 65536);
  unsigned int shift = 7 - (type % 8);
  unsigned char mask = static_cast<unsigned char>(1U << shift);
  if (bit != 0) array[type / 8] |= mask;
  else array[type / 8] &= static_cast<unsigned char>(~mask);
}

// Reads the flat raw map, not the windowed form. Type 15 is octet 1, mask 0x01.
bool dns_nsec_isset(const unsigned char *array, unsigned int type) {
  REQUIRE(array != nullptr && type < 65536);
  return (array[type / 8] & (1U << (7 - type % 8))) != 0;
}

// Types 1 and 15 give the raw octets 40 01 and the output 00 02 40 01: window 0, length 2, then
// the bits. max_type must not be below the highest type set, or later windows are lost. Returns
// the octets written.
unsigned int dns_nsec_compressbitmap(unsigned char *map, const unsigned char *raw,
                                     unsigned int max_type) {
  REQUIRE(map != nullptr && raw != nullptr && max_type < 65536);
  unsigned char *start = map;
  for (unsigned int window = 0; window < 256; window++) {
    if (window * 256 > max_type) break;
    int octet;
    // Searches backwards for the last octet in use; -1 means that the window is empty and is left
    // out.
    for (octet = 31; octet >= 0; octet--)
      if (raw[window * 32 + static_cast<unsigned int>(octet)] != 0) break;
    if (octet < 0) continue;
    *map++ = static_cast<unsigned char>(window);
    *map++ = static_cast<unsigned char>(octet + 1);
    std::memcpy(map, raw + window * 32, static_cast<std::size_t>(octet + 1));
    map += octet + 1;
  }
  return static_cast<unsigned int>(map - start);
}

kel_result_t dns_nsec_checkbitmap(const unsigned char *map, unsigned int len) {
  int last = -1;
  unsigned int i = 0;
  while (i < len) {
    if (len - i < 2) return DNS_R_FORMERR;
    unsigned int window = map[i], wlen = map[i + 1];
    // Windows must strictly ascend, which rules out duplicates, and each holds 1 to 32 octets that
    // fit in what is left.
    if (static_cast<int>(window) <= last || wlen < 1 || wlen > 32 || len - i - 2 < wlen)
      return DNS_R_FORMERR;
    // This is the window's last octet. Zero there means that the map was not written in its
    // shortest form.
    if (map[i + 1 + wlen] == 0) return DNS_R_FORMERR;
    last = static_cast<int>(window);
    i += 2 + wlen;
  }
  return KEL_R_SUCCESS;
}

// A malformed map yields false, the same answer as an absent type. Type 257 is looked up in window
// 1, octet 0, mask 0x40.
bool dns_nsec_bitmaphastype(const unsigned char *map, unsigned int len, unsigned int type) {
  if (map == nullptr || dns_nsec_checkbitmap(map, len) != KEL_R_SUCCESS) return false;
  unsigned int i = 0;
  while (i < len) {
    unsigned int window = map[i], wlen = map[i + 1];
    if (window == type / 256) {
      unsigned int octet = (type % 256) / 8;
      // Trailing zero octets are not stored, so a position past the stored length means the type
      // is absent.
      if (octet >= wlen) return false;
      return (map[i + 2 + octet] & (0x80 >> (type % 8))) != 0;
    }
    i += 2 + wlen;
  }
  return false;
}

// Fills raw and returns the highest type set, ready for dns_nsec_compressbitmap. raw must hold
// DNS_NSEC_RAWMAPSIZE octets.
unsigned int dns_nsec_typestobitmap(const dns_rdatatype_t *types, unsigned int ntypes,
                                    bool zonecut, bool nsec, unsigned char *raw) {
  REQUIRE(raw != nullptr && (ntypes == 0 || types != nullptr));
  std::memset(raw, 0, DNS_NSEC_RAWMAPSIZE);
  unsigned int max = 0;
  auto set = [&](unsigned int t) {
    dns_nsec_setbit(raw, t, 1);
    if (t > max) max = t;
  };
  bool data = false, ds = false;
  for (unsigned int i = 0; i < ntypes; i++) {
    dns_rdatatype_t t = types[i];
    // The chain's own records and signatures are not data of the node.
    if (t == dns_rdatatype_rrsig || t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3) continue;
    // At a delegation the parent speaks only for NS and DS; other types there, such as glue
    // addresses, are left out.
    if (zonecut && t != dns_rdatatype_ns && t != dns_rdatatype_ds) continue;
    if (t == dns_rdatatype_ds) ds = true;
    set(t);
    data = true;
  }
  // With nsec set, the node holds a signed NSEC, so both types are present. Otherwise RRSIG is set
  // only where something is signed: a delegation with just NS gets none, one with DS does.
  if (nsec) {
    set(dns_rdatatype_nsec);
    set(dns_rdatatype_rrsig);
  } else if (data && (!zonecut || ds)) {
    set(dns_rdatatype_rrsig);
  }
  return max;
}

// Writes the next name, then the type map, into buffer, which must have room for both.
kel_result_t dns_nsec_buildrdatafromtypes(const dns_name_t *target,
                                          const dns_rdatatype_t *types, unsigned int ntypes,
                                          bool zonecut, unsigned char *buffer,
                                          dns_rdata_t *rdata) {
  REQUIRE(target != nullptr && buffer != nullptr && rdata != nullptr);
  kel_region_t nr;
  dns_name_toregion(target, &nr);
  std::memcpy(buffer, nr.base, nr.length);
  unsigned char raw[DNS_NSEC_RAWMAPSIZE];
  // Passing true marks NSEC and RRSIG, so the map is not empty even when ntypes is 0.
  unsigned int max = dns_nsec_typestobitmap(types, ntypes, zonecut, true, raw);
  unsigned int maplen = dns_nsec_compressbitmap(buffer + nr.length, raw, max);
  kel_region_t r{buffer, nr.length + maplen};
  dns_rdata_fromregion(rdata, dns_rdataclass_in, dns_rdatatype_nsec, &r);
  return KEL_R_SUCCESS;
}

bool dns_nsec_typepresent(const dns_rdata_t *nsec, dns_rdatatype_t type) {
  REQUIRE(nsec != nullptr && nsec->type == dns_rdatatype_nsec);
  kel_region_t r;
  dns_rdata_toregion(nsec, &r);
  // Skip the next name (uncompressed).
  unsigned int i = 0;
  while (i < r.length) {
    unsigned int len = r.base[i];
    // A label has at most 63 octets, so a larger value is no plain label and the name cannot be
    // skipped.
    if (len > 63) return false;
    i += len + 1;
    if (len == 0) break;
  }
  // A last label that claims more octets than remain moves i past the end; the subtraction below
  // would then underflow.
  if (i > r.length) return false;
  return dns_nsec_bitmaphastype(r.base + i, r.length - i, type);
}

// True for 1, 3, 4 and 5; the number 2 in between is not included.
bool dns_nsec_isnseconlyalg(unsigned int alg) { return alg == 1 || (alg >= 3 && alg <= 5); }
