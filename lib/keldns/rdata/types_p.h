// The descriptors of every type, one object per type (and class).
#pragma once

#include "rdata_p.h"

namespace rdatai {
// Declares the shared read-only descriptor objects through which rdata code reaches the handling
// of a given record type. A const object at namespace scope has internal linkage by default, so
// extern is what lets several source files name the same object; a definition has to see this
// declaration or say extern itself, or the references will not link. The declarations allocate
// nothing and hold no state that changes at run time.
extern const desc d_a;
extern const desc d_a6;
extern const desc d_aaaa;
extern const desc d_afsdb;
extern const desc d_apl;
extern const desc d_caa;
extern const desc d_cert;
extern const desc d_ch_a;
extern const desc d_cname;
extern const desc d_dhcid;
extern const desc d_dlv;
extern const desc d_dname;
extern const desc d_dnskey;
extern const desc d_ds;
extern const desc d_eui48;
extern const desc d_eui64;
extern const desc d_gpos;
extern const desc d_hinfo;
extern const desc d_hip;
extern const desc d_hs_a;
extern const desc d_ipseckey;
extern const desc d_isdn;
extern const desc d_key;
extern const desc d_keydata;
extern const desc d_kx;
extern const desc d_loc;
extern const desc d_mb;
extern const desc d_md;
extern const desc d_mf;
extern const desc d_mg;
extern const desc d_minfo;
extern const desc d_mr;
extern const desc d_mx;
extern const desc d_naptr;
extern const desc d_ns;
extern const desc d_nsap;
extern const desc d_nsap_ptr;
extern const desc d_nsec;
extern const desc d_nsec3;
extern const desc d_nsec3param;
extern const desc d_null;
extern const desc d_nxt;
extern const desc d_opt;
extern const desc d_ptr;
extern const desc d_px;
extern const desc d_rp;
extern const desc d_rrsig;
extern const desc d_rt;
extern const desc d_sig;
extern const desc d_soa;
extern const desc d_spf;
extern const desc d_srv;
extern const desc d_sshfp;
extern const desc d_tkey;
extern const desc d_tlsa;
extern const desc d_tsig;
extern const desc d_txt;
extern const desc d_uri;
extern const desc d_wks;
extern const desc d_x25;
}  // namespace rdatai
