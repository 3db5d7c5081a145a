// Forward declarations of the DNS library's object types and its small
// integer types, so headers can name each other's types without including
// each other.  The named type and class constants live in enumtype.h and
// enumclass.h, included here.
#pragma once

#include <cstdint>

#include <kel/types.h>

// Gives the library's headers a shared vocabulary: incomplete struct types with matching aliases,
// small integer aliases, and the protocol numbers built on them. A header that includes this can
// pass pointers to these objects, but it needs the defining header before it can read a member,
// take a size or hold one by value. The integer aliases are plain typedefs, so the compiler will
// not object when an rcode is passed where a record type or trust level is expected, as all are 16
// bits wide. The class and type constant headers are pulled in midway, after the aliases, so those
// names are already visible to them.
struct dns_name;            using dns_name_t = dns_name;
struct dns_fixedname;       using dns_fixedname_t = dns_fixedname;
struct dns_compress;        using dns_compress_t = dns_compress;
struct dns_decompress;      using dns_decompress_t = dns_decompress;
struct dns_rdata;           using dns_rdata_t = dns_rdata;
struct dns_rdataset;        using dns_rdataset_t = dns_rdataset;
struct dns_rdatasetmethods; using dns_rdatasetmethods_t = dns_rdatasetmethods;
struct dns_rdatalist;       using dns_rdatalist_t = dns_rdatalist;
struct dns_rdatasetiter;    using dns_rdatasetiter_t = dns_rdatasetiter;
struct dns_rdatacallbacks;  using dns_rdatacallbacks_t = dns_rdatacallbacks;
struct dns_message;         using dns_message_t = dns_message;
// Its node and version handles are both aliases of void, so swapping a node pointer and a version
// pointer in a call still compiles.
struct dns_db;              using dns_db_t = dns_db;
struct dns_dbiterator;      using dns_dbiterator_t = dns_dbiterator;
struct dns_dbimplementation; using dns_dbimplementation_t = dns_dbimplementation;
// Nodes and versions are opaque to callers; each database implementation
// has its own.
using dns_dbnode_t = void;
using dns_dbversion_t = void;
struct dns_rbt;             using dns_rbt_t = dns_rbt;
struct dns_rbtnode;         using dns_rbtnode_t = dns_rbtnode;
struct dns_rbtnodechain;    using dns_rbtnodechain_t = dns_rbtnodechain;
struct dns_rriterator;      using dns_rriterator_t = dns_rriterator;
struct dns_diff;            using dns_diff_t = dns_diff;
struct dns_difftuple;       using dns_difftuple_t = dns_difftuple;
struct dns_journal;         using dns_journal_t = dns_journal;
struct dns_master_style;    using dns_master_style_t = dns_master_style;
struct dns_dumpctx;         using dns_dumpctx_t = dns_dumpctx;
struct dns_loadctx;         using dns_loadctx_t = dns_loadctx;
struct dns_zone;            using dns_zone_t = dns_zone;
struct dns_zt;              using dns_zt_t = dns_zt;
struct dns_zonemgr;         using dns_zonemgr_t = dns_zonemgr;
struct dns_view;            using dns_view_t = dns_view;
struct dns_cache;           using dns_cache_t = dns_cache;
struct dns_resolver;        using dns_resolver_t = dns_resolver;
struct dns_fetch;           using dns_fetch_t = dns_fetch;
struct dns_fetchevent;      using dns_fetchevent_t = dns_fetchevent;
struct dns_adb;             using dns_adb_t = dns_adb;
struct dns_adbfind;         using dns_adbfind_t = dns_adbfind;
struct dns_adbaddrinfo;     using dns_adbaddrinfo_t = dns_adbaddrinfo;
struct dns_byaddr;          using dns_byaddr_t = dns_byaddr;
struct dns_lookup;          using dns_lookup_t = dns_lookup;
struct dns_forwarders;      using dns_forwarders_t = dns_forwarders;
struct dns_fwdtable;        using dns_fwdtable_t = dns_fwdtable;
struct dns_validator;       using dns_validator_t = dns_validator;
struct dns_keytable;        using dns_keytable_t = dns_keytable;
struct dns_keynode;         using dns_keynode_t = dns_keynode;
struct dns_dispatch;        using dns_dispatch_t = dns_dispatch;
struct dns_dispatchmgr;     using dns_dispatchmgr_t = dns_dispatchmgr;
struct dns_dispentry;       using dns_dispentry_t = dns_dispentry;
struct dns_request;         using dns_request_t = dns_request;
struct dns_requestmgr;      using dns_requestmgr_t = dns_requestmgr;
struct dns_tcpmsg;          using dns_tcpmsg_t = dns_tcpmsg;
struct dns_tsigkey;         using dns_tsigkey_t = dns_tsigkey;
struct dns_tsig_keyring;    using dns_tsig_keyring_t = dns_tsig_keyring;
struct dns_tkeyctx;         using dns_tkeyctx_t = dns_tkeyctx;
struct dns_acl;             using dns_acl_t = dns_acl;
// dns_view embeds one of these by value, not by pointer, which is why view.h has to include
// dns/acl.h instead of relying on this declaration.
struct dns_aclenv;          using dns_aclenv_t = dns_aclenv;
struct dns_iptable;         using dns_iptable_t = dns_iptable;
struct dns_peer;            using dns_peer_t = dns_peer;
struct dns_peerlist;        using dns_peerlist_t = dns_peerlist;
struct dns_order;           using dns_order_t = dns_order;
struct dns_ssutable;        using dns_ssutable_t = dns_ssutable;
struct dns_stats;           using dns_stats_t = dns_stats;
struct dns_dnsseckey;       using dns_dnsseckey_t = dns_dnsseckey;
struct dns_rrl;             using dns_rrl_t = dns_rrl;
struct dns_rpz_zones;       using dns_rpz_zones_t = dns_rpz_zones;
struct dns_dns64;           using dns_dns64_t = dns_dns64;
struct dns_sdbimplementation; using dns_sdbimplementation_t = dns_sdbimplementation;
struct dns_dlzdb;           using dns_dlzdb_t = dns_dlzdb;
struct dns_portlist;        using dns_portlist_t = dns_portlist;
struct dns_acache;          using dns_acache_t = dns_acache;
struct dns_acacheentry;     using dns_acacheentry_t = dns_acacheentry;
// The list itself is just a head and a tail; the links sit inside dns_view. There is one pair of
// links per view, so a view can be on only one list at a time.
struct dns_viewlist;        using dns_viewlist_t = dns_viewlist;
struct dst_key;             using dst_key_t = dst_key;
struct dst_context;         using dst_context_t = dst_context;

using dns_rdatatype_t = std::uint16_t;
using dns_rdataclass_t = std::uint16_t;
using dns_rcode_t = std::uint16_t;      // 12 bits with the OPT's extension
using dns_opcode_t = std::uint16_t;
using dns_ttl_t = std::uint32_t;
using dns_secalg_t = std::uint8_t;
using dns_secproto_t = std::uint8_t;
using dns_dsdigest_t = std::uint8_t;
using dns_cert_t = std::uint16_t;
using dns_keyflags_t = std::uint16_t;
using dns_trust_t = std::uint16_t;
using dns_messageid_t = std::uint16_t;
using dns_rdatatypeattr_t = unsigned int;

// Offsets of each label in a name's wire form; 128 labels is the most a
// 255-octet name can hold.
using dns_offsets_t = unsigned char[128];

// Relation of two names (dns_name_fullcompare).  "contains": the first is
// a proper superdomain of the second.
enum dns_namereln_t {
  // The numbers are labels, not a ranking: equal (3) is below commonancestor (4), so test for a
  // particular value instead of comparing with < or >.
  dns_namereln_none = 0,
  dns_namereln_contains = 1,
  dns_namereln_subdomain = 2,
  dns_namereln_equal = 3,
  // Neither name lies below the other, but they share trailing labels, as a.example.com and
  // b.example.com do.
  dns_namereln_commonancestor = 4,
};

// Opcodes.
inline constexpr dns_opcode_t dns_opcode_query = 0;
inline constexpr dns_opcode_t dns_opcode_iquery = 1;
inline constexpr dns_opcode_t dns_opcode_status = 2;
// The values follow the wire numbering, which leaves 3 unassigned, so the opcodes are not
// contiguous.
inline constexpr dns_opcode_t dns_opcode_notify = 4;
inline constexpr dns_opcode_t dns_opcode_update = 5;

// Response codes; 16 and above need the OPT's extended bits.
inline constexpr dns_rcode_t dns_rcode_noerror = 0;
inline constexpr dns_rcode_t dns_rcode_formerr = 1;
inline constexpr dns_rcode_t dns_rcode_servfail = 2;
inline constexpr dns_rcode_t dns_rcode_nxdomain = 3;
inline constexpr dns_rcode_t dns_rcode_notimp = 4;
inline constexpr dns_rcode_t dns_rcode_refused = 5;
// In this and the following codes "yx" means that something exists although it should not, and
// "nx" that something is missing although it should exist.
inline constexpr dns_rcode_t dns_rcode_yxdomain = 6;
inline constexpr dns_rcode_t dns_rcode_yxrrset = 7;
inline constexpr dns_rcode_t dns_rcode_nxrrset = 8;
inline constexpr dns_rcode_t dns_rcode_notauth = 9;
inline constexpr dns_rcode_t dns_rcode_notzone = 10;
// The message header holds only the low four bits. 16 is 0x10, so the header part is 0 and the
// extended part is 1; code that reads the header alone would take this for noerror.
inline constexpr dns_rcode_t dns_rcode_badvers = 16;

// TSIG/TKEY error field values (0-15 are the rcodes).
inline constexpr dns_rcode_t dns_tsigerror_badsig = 16;
// These values overlap the extended rcodes: 16 is both badvers and badsig, with the same C++ type.
// Only the field a number came from tells them apart, and one switch cannot have a case for both.
inline constexpr dns_rcode_t dns_tsigerror_badkey = 17;
inline constexpr dns_rcode_t dns_tsigerror_badtime = 18;
inline constexpr dns_rcode_t dns_tsigerror_badmode = 19;
inline constexpr dns_rcode_t dns_tsigerror_badname = 20;
inline constexpr dns_rcode_t dns_tsigerror_badalg = 21;
inline constexpr dns_rcode_t dns_tsigerror_badtrunc = 22;

// DNSSEC algorithm numbers.
inline constexpr dns_secalg_t dns_secalg_rsamd5 = 1;
// Diffie-Hellman is for key agreement and makes no signatures, so a key with this number cannot
// sign zone data.
inline constexpr dns_secalg_t dns_secalg_dh = 2;
inline constexpr dns_secalg_t dns_secalg_dsa = 3;
inline constexpr dns_secalg_t dns_secalg_rsasha1 = 5;
// Numbers 6 and 7 use the same signature algorithms as 3 and 5. The separate numbers keep
// validators that do not know NSEC3 from trying to validate such a zone.
inline constexpr dns_secalg_t dns_secalg_nsec3dsa = 6;
inline constexpr dns_secalg_t dns_secalg_nsec3rsasha1 = 7;
inline constexpr dns_secalg_t dns_secalg_rsasha256 = 8;
inline constexpr dns_secalg_t dns_secalg_rsasha512 = 10;
inline constexpr dns_secalg_t dns_secalg_eccgost = 12;
inline constexpr dns_secalg_t dns_secalg_ecdsap256sha256 = 13;
inline constexpr dns_secalg_t dns_secalg_ecdsap384sha384 = 14;
inline constexpr dns_secalg_t dns_secalg_indirect = 252;
// For 253 and 254 the number does not identify the algorithm; a domain name or an OID at the start
// of the key data does. Two keys with an equal number here may therefore use different algorithms.
inline constexpr dns_secalg_t dns_secalg_privatedns = 253;
inline constexpr dns_secalg_t dns_secalg_privateoid = 254;

// KEY/DNSKEY protocol field.
inline constexpr dns_secproto_t dns_secproto_none = 0;
inline constexpr dns_secproto_t dns_secproto_tls = 1;
inline constexpr dns_secproto_t dns_secproto_email = 2;
// DNSKEY records must carry this value; the other protocol values matter only for the older KEY
// record.
inline constexpr dns_secproto_t dns_secproto_dnssec = 3;
inline constexpr dns_secproto_t dns_secproto_ipsec = 4;
inline constexpr dns_secproto_t dns_secproto_all = 255;

// DS digest types.
inline constexpr dns_dsdigest_t dns_dsdigest_sha1 = 1;
// The type fixes the digest length: 20 octets for SHA-1, 32 for SHA-256 and GOST, 48 for SHA-384.
inline constexpr dns_dsdigest_t dns_dsdigest_sha256 = 2;
inline constexpr dns_dsdigest_t dns_dsdigest_gost = 3;
inline constexpr dns_dsdigest_t dns_dsdigest_sha384 = 4;

// CERT types.
inline constexpr dns_cert_t dns_cert_pkix = 1;
inline constexpr dns_cert_t dns_cert_spki = 2;
inline constexpr dns_cert_t dns_cert_pgp = 3;
// Types 4 to 6 are the indirect forms of 1 to 3, pointing to the data instead of carrying it, so
// pkix 1 pairs with ipkix 4. The offset of 3 does not hold for acpkix 7, whose indirect form is 8.
inline constexpr dns_cert_t dns_cert_ipkix = 4;
inline constexpr dns_cert_t dns_cert_ispki = 5;
inline constexpr dns_cert_t dns_cert_ipgp = 6;
inline constexpr dns_cert_t dns_cert_acpkix = 7;
inline constexpr dns_cert_t dns_cert_iacpkix = 8;
inline constexpr dns_cert_t dns_cert_uri = 253;
inline constexpr dns_cert_t dns_cert_oid = 254;

// Trust of cached and zone data.  1 and 2 (pending), 4 (glue), 7
// (authoritative answer) and 8 (secure) are fixed; zone data ranks above
// secure.  The cache replaces data only by equal or higher trust.
inline constexpr dns_trust_t dns_trust_none = 0;
inline constexpr dns_trust_t dns_trust_pending_additional = 1;
inline constexpr dns_trust_t dns_trust_pending_answer = 2;
// Ranks above both pending levels but below glue: by the replacement rule, data at 3 may replace
// an entry at 2 but not one at 4.
inline constexpr dns_trust_t dns_trust_additional = 3;
inline constexpr dns_trust_t dns_trust_glue = 4;
inline constexpr dns_trust_t dns_trust_answer = 5;
inline constexpr dns_trust_t dns_trust_authauthority = 6;
inline constexpr dns_trust_t dns_trust_authanswer = 7;
inline constexpr dns_trust_t dns_trust_secure = 8;
inline constexpr dns_trust_t dns_trust_ultimate = 9;
// Names both values instead of testing for "at most 2", because dns_trust_none (0) must not count
// as pending: 0 gives false, 1 and 2 true, 3 false.
constexpr bool DNS_TRUST_PENDING(dns_trust_t t) {
  return t == dns_trust_pending_additional || t == dns_trust_pending_answer;
}
constexpr bool DNS_TRUST_GLUE(dns_trust_t t) { return t == dns_trust_glue; }
// An exact match, not a minimum: authanswer (7) and secure (8) give false although they rank
// higher. To ask for "at least an answer", compare the levels directly.
constexpr bool DNS_TRUST_ANSWER(dns_trust_t t) { return t == dns_trust_answer; }

#include <dns/enumclass.h>
#include <dns/enumtype.h>

// Zone types.
enum dns_zonetype_t : unsigned int {
  // Being zero, this is what a value-initialised zone type holds, so an unset type does not pass
  // for a master zone.
  dns_zone_none = 0,
  dns_zone_master = 1,
  dns_zone_slave = 2,
  dns_zone_stub = 3,
  dns_zone_staticstub = 4,
  dns_zone_key = 5,
  dns_zone_dlz = 6,
  dns_zone_redirect = 7,
};
