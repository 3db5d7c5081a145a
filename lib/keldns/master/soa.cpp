// SOA construction and the timers at the end of its wire form.
#include <dns/soa.h>

#include <cstring>
#include <initializer_list>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/name.h>
#include <dns/rdata.h>

namespace {

// The five timers are the last 20 bytes: serial, refresh, retry, expire,
// minimum.
unsigned char *field(const dns_rdata_t *rdata, unsigned int index) {
  // The type is checked because the offset sum below has meaning only for SOA data, where exactly
  // 20 bytes of timers follow two names of varying length.
  REQUIRE(rdata != nullptr && rdata->type == dns_rdatatype_soa);
  REQUIRE(rdata->length >= 22);  // two root names at least
  // Counting from the end spares parsing the names. With length 22, index 0 starts at byte 2 and
  // index 4 at byte 18, so the last timer ends exactly at 22.
  return rdata->data + rdata->length - 20 + 4 * index;
}

std::uint32_t get(const dns_rdata_t *rdata, unsigned int index) {
  const unsigned char *p = field(rdata, index);
  // Bytes are big-endian, as on the wire. Each is widened before its shift, since a byte of 128 or
  // more shifted by 24 would not fit a signed int.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | p[3];
}

// Writes in place: the length and the two names stay as they are. A value of 3600 is stored as 00
// 00 0e 10.
void set(dns_rdata_t *rdata, unsigned int index, std::uint32_t val) {
  unsigned char *p = field(rdata, index);
  p[0] = (unsigned char)(val >> 24);
  p[1] = (unsigned char)(val >> 16);
  p[2] = (unsigned char)(val >> 8);
  p[3] = (unsigned char)val;
}

}  // namespace

// The buffer must hold DNS_SOA_BUFFERSIZE bytes however short the names are, because that is the
// size the writer is told.
kel_result_t dns_soa_buildrdata(const dns_name_t *origin, const dns_name_t *contact,
                                dns_rdataclass_t rdclass, std::uint32_t serial,
                                std::uint32_t refresh, std::uint32_t retry,
                                std::uint32_t expire, std::uint32_t minimum,
                                unsigned char *buffer, dns_rdata_t *rdata) {
  REQUIRE(origin != nullptr && contact != nullptr && buffer != nullptr && rdata != nullptr);
  // Only an absolute name ends in the root label. Without it a reader could not tell where the
  // first name stops.
  REQUIRE(dns_name_isabsolute(origin) && dns_name_isabsolute(contact));
  kel_region_t o, c;
  dns_name_toregion(origin, &o);
  dns_name_toregion(contact, &c);
  // Checked before anything is written, so on KEL_R_NOSPACE both buffer and rdata are as the
  // caller left them.
  if (o.length + c.length + 20 > DNS_SOA_BUFFERSIZE) return KEL_R_NOSPACE;
  kel_buffer_t b;
  kel_buffer_init(&b, buffer, DNS_SOA_BUFFERSIZE);
  kel_buffer_putmem(&b, o.base, o.length);
  kel_buffer_putmem(&b, c.base, c.length);
  // The order must match the indexes 0 to 4 that the getters and setters below pass to field().
  for (std::uint32_t v : {serial, refresh, retry, expire, minimum}) kel_buffer_putuint32(&b, v);
  kel_region_t r;
  kel_buffer_usedregion(&b, &r);
  dns_rdata_init(rdata);
  dns_rdata_fromregion(rdata, rdclass, dns_rdatatype_soa, &r);
  return KEL_R_SUCCESS;
}

std::uint32_t dns_soa_getserial(const dns_rdata_t *rdata) { return get(rdata, 0); }
std::uint32_t dns_soa_getrefresh(const dns_rdata_t *rdata) { return get(rdata, 1); }
std::uint32_t dns_soa_getretry(const dns_rdata_t *rdata) { return get(rdata, 2); }
std::uint32_t dns_soa_getexpire(const dns_rdata_t *rdata) { return get(rdata, 3); }
std::uint32_t dns_soa_getminimum(const dns_rdata_t *rdata) { return get(rdata, 4); }
void dns_soa_setserial(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 0, val); }
void dns_soa_setrefresh(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 1, val); }
void dns_soa_setretry(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 2, val); }
void dns_soa_setexpire(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 3, val); }
void dns_soa_setminimum(std::uint32_t val, dns_rdata_t *rdata) { set(rdata, 4, val); }
