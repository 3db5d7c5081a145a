// Rcode and TSIG error texts.  Unknown values are written as decimal
// numbers, and numbers are accepted on input.
#pragma once

#include <kel/buffer.h>
#include <kel/region.h>
#include <dns/types.h>

// NOERROR, FORMERR, SERVFAIL, NXDOMAIN, NOTIMP, REFUSED, YXDOMAIN,
// YXRRSET, NXRRSET, NOTAUTH, NOTZONE, BADVERS (16); numbers up to 4095.
kel_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, kel_textregion_t *source);
kel_result_t dns_rcode_totext(dns_rcode_t rcode, kel_buffer_t *target);
