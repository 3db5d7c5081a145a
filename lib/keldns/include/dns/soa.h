// SOA helpers: building the record and reading or changing its timers in
// place.  The getters and setters need a valid SOA rdata: the fixed
// 20-byte tail (serial, refresh, retry, expire, minimum) is at its end.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

// The wire form of an SOA into buffer (at least DNS_SOA_BUFFERSIZE bytes)
// and rdata pointing at it.  KEL_R_NOSPACE when buffer is too small.
inline constexpr unsigned int DNS_SOA_BUFFERSIZE = 2 * 255 + 5 * 4;
kel_result_t dns_soa_buildrdata(const dns_name_t *origin, const dns_name_t *contact,
                                dns_rdataclass_t rdclass, std::uint32_t serial,
                                std::uint32_t refresh, std::uint32_t retry,
                                std::uint32_t expire, std::uint32_t minimum,
                                unsigned char *buffer, dns_rdata_t *rdata);

std::uint32_t dns_soa_getserial(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getrefresh(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getretry(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getexpire(const dns_rdata_t *rdata);
std::uint32_t dns_soa_getminimum(const dns_rdata_t *rdata);
void dns_soa_setserial(std::uint32_t val, dns_rdata_t *rdata);
void dns_soa_setrefresh(std::uint32_t val, dns_rdata_t *rdata);
void dns_soa_setretry(std::uint32_t val, dns_rdata_t *rdata);
void dns_soa_setexpire(std::uint32_t val, dns_rdata_t *rdata);
void dns_soa_setminimum(std::uint32_t val, dns_rdata_t *rdata);
