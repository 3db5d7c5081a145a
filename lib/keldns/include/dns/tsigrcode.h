// TSIG/TKEY error texts: the rcodes for 0-15, then BADSIG 16, BADKEY 17,
// BADTIME 18, BADMODE 19, BADNAME 20, BADALG 21, BADTRUNC 22; decimal
// numbers otherwise (and accepted on input, up to 65535).
#pragma once

#include <kel/buffer.h>
#include <kel/region.h>
#include <dns/types.h>

kel_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, kel_textregion_t *source);
kel_result_t dns_tsigrcode_totext(dns_rcode_t rcode, kel_buffer_t *target);
