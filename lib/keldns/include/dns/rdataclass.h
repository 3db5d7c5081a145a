// Class mnemonics: IN, CH (CHAOS on input), HS (HESIOD on input), NONE,
// ANY, and CLASSnnn for any number.
#pragma once

#include <kel/buffer.h>
#include <kel/region.h>
#include <dns/types.h>

// DNS_R_UNKNOWN for an unknown text.
kel_result_t dns_rdataclass_fromtext(dns_rdataclass_t *classp, kel_textregion_t *source);
kel_result_t dns_rdataclass_totext(dns_rdataclass_t rdclass, kel_buffer_t *target);
void dns_rdataclass_format(dns_rdataclass_t rdclass, char *array, unsigned int size);
