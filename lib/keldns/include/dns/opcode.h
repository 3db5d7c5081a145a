// Opcode texts: QUERY, IQUERY, STATUS, RESERVED3, NOTIFY, UPDATE,
// RESERVED6 ... RESERVED15.
#pragma once

#include <kel/buffer.h>
#include <dns/types.h>

kel_result_t dns_opcode_totext(dns_opcode_t opcode, kel_buffer_t *target);
