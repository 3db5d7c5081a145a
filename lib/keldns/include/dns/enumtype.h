// Type numbers.  The mnemonic table (codes/rdatatype.cpp) has one entry
// for each of these.
#pragma once

#include <dns/types.h>

// Gives the rest of the code compile-time names for the 16-bit type numbers DNS messages carry,
// usable as case labels. The values are fixed by the protocol, so renumbering one would misread
// stored and received records. No two names share a number, so one switch can list them all. The
// list ascends but has gaps, so being below the highest value does not make a number a known type.
inline constexpr dns_rdatatype_t dns_rdatatype_none = 0;
inline constexpr dns_rdatatype_t dns_rdatatype_a = 1;
inline constexpr dns_rdatatype_t dns_rdatatype_ns = 2;
inline constexpr dns_rdatatype_t dns_rdatatype_md = 3;
inline constexpr dns_rdatatype_t dns_rdatatype_mf = 4;
inline constexpr dns_rdatatype_t dns_rdatatype_cname = 5;
inline constexpr dns_rdatatype_t dns_rdatatype_soa = 6;
inline constexpr dns_rdatatype_t dns_rdatatype_mb = 7;
inline constexpr dns_rdatatype_t dns_rdatatype_mg = 8;
inline constexpr dns_rdatatype_t dns_rdatatype_mr = 9;
// A real record type with number 10, not the absence of a type; that is dns_rdatatype_none, 0.
inline constexpr dns_rdatatype_t dns_rdatatype_null = 10;
inline constexpr dns_rdatatype_t dns_rdatatype_wks = 11;
inline constexpr dns_rdatatype_t dns_rdatatype_ptr = 12;
inline constexpr dns_rdatatype_t dns_rdatatype_hinfo = 13;
inline constexpr dns_rdatatype_t dns_rdatatype_minfo = 14;
inline constexpr dns_rdatatype_t dns_rdatatype_mx = 15;
inline constexpr dns_rdatatype_t dns_rdatatype_txt = 16;
inline constexpr dns_rdatatype_t dns_rdatatype_rp = 17;
inline constexpr dns_rdatatype_t dns_rdatatype_afsdb = 18;
inline constexpr dns_rdatatype_t dns_rdatatype_x25 = 19;
inline constexpr dns_rdatatype_t dns_rdatatype_isdn = 20;
inline constexpr dns_rdatatype_t dns_rdatatype_rt = 21;
inline constexpr dns_rdatatype_t dns_rdatatype_nsap = 22;
// The DNS mnemonic is NSAP-PTR; an identifier cannot hold the hyphen.
inline constexpr dns_rdatatype_t dns_rdatatype_nsap_ptr = 23;
inline constexpr dns_rdatatype_t dns_rdatatype_sig = 24;
// Distinct from dnskey (48) although both rdata begin with flags, protocol and algorithm, so a
// test for one misses the other.
inline constexpr dns_rdatatype_t dns_rdatatype_key = 25;
inline constexpr dns_rdatatype_t dns_rdatatype_px = 26;
inline constexpr dns_rdatatype_t dns_rdatatype_gpos = 27;
inline constexpr dns_rdatatype_t dns_rdatatype_aaaa = 28;
inline constexpr dns_rdatatype_t dns_rdatatype_loc = 29;
inline constexpr dns_rdatatype_t dns_rdatatype_nxt = 30;
inline constexpr dns_rdatatype_t dns_rdatatype_srv = 33;
inline constexpr dns_rdatatype_t dns_rdatatype_naptr = 35;
inline constexpr dns_rdatatype_t dns_rdatatype_kx = 36;
inline constexpr dns_rdatatype_t dns_rdatatype_cert = 37;
inline constexpr dns_rdatatype_t dns_rdatatype_a6 = 38;
inline constexpr dns_rdatatype_t dns_rdatatype_dname = 39;
// A pseudo-record describing the message itself, never zone data, yet numbered outside the 128 to
// 255 block of query and meta types.
inline constexpr dns_rdatatype_t dns_rdatatype_opt = 41;
inline constexpr dns_rdatatype_t dns_rdatatype_apl = 42;
inline constexpr dns_rdatatype_t dns_rdatatype_ds = 43;
inline constexpr dns_rdatatype_t dns_rdatatype_sshfp = 44;
inline constexpr dns_rdatatype_t dns_rdatatype_ipseckey = 45;
inline constexpr dns_rdatatype_t dns_rdatatype_rrsig = 46;
inline constexpr dns_rdatatype_t dns_rdatatype_nsec = 47;
inline constexpr dns_rdatatype_t dns_rdatatype_dnskey = 48;
inline constexpr dns_rdatatype_t dns_rdatatype_dhcid = 49;
inline constexpr dns_rdatatype_t dns_rdatatype_nsec3 = 50;
inline constexpr dns_rdatatype_t dns_rdatatype_nsec3param = 51;
inline constexpr dns_rdatatype_t dns_rdatatype_tlsa = 52;
inline constexpr dns_rdatatype_t dns_rdatatype_hip = 55;
inline constexpr dns_rdatatype_t dns_rdatatype_spf = 99;
inline constexpr dns_rdatatype_t dns_rdatatype_eui48 = 108;
inline constexpr dns_rdatatype_t dns_rdatatype_eui64 = 109;
// From here to any (255) the numbers run without a gap and lie in the block for query and meta
// types, which are not stored as zone data.
inline constexpr dns_rdatatype_t dns_rdatatype_tkey = 249;
inline constexpr dns_rdatatype_t dns_rdatatype_tsig = 250;
inline constexpr dns_rdatatype_t dns_rdatatype_ixfr = 251;
inline constexpr dns_rdatatype_t dns_rdatatype_axfr = 252;
inline constexpr dns_rdatatype_t dns_rdatatype_mailb = 253;
inline constexpr dns_rdatatype_t dns_rdatatype_maila = 254;
inline constexpr dns_rdatatype_t dns_rdatatype_any = 255;
// First value that needs the high byte: cut to 8 bits, 256 becomes 0 (none) and 257 becomes 1 (a).
inline constexpr dns_rdatatype_t dns_rdatatype_uri = 256;
inline constexpr dns_rdatatype_t dns_rdatatype_caa = 257;
// 32768 is 0x8000, so a signed 16-bit variable would turn it negative.
inline constexpr dns_rdatatype_t dns_rdatatype_ta = 32768;
inline constexpr dns_rdatatype_t dns_rdatatype_dlv = 32769;
// Private type for key maintenance data kept in zones.
inline constexpr dns_rdatatype_t dns_rdatatype_keydata = 65533;
