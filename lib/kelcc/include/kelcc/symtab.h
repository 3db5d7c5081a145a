// The replay table: the signatures of the messages accepted lately, each
// kept until its sending time plus the accepted clock skew, so that a
// recorded message is refused for as long as its time would still pass
// the receiver's window.  The table is bounded: when it is full of live
// entries a new message is refused (KEL_R_QUOTA) rather than letting an
// old one be forgotten early.  One table serves every listener and
// connection; it holds its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kel/types.h>

#include <kelcc/sexpr.h>

inline constexpr std::uint32_t KELCC_CLOCKSKEW = 300;
inline constexpr std::size_t KELCC_SYMTAB_MAX = 65536;

struct kelcc_symtab;
using kelcc_symtab_t = kelcc_symtab;

kel_result_t kelcc_cc_createsymtab(kelcc_symtab_t **symtabp);
// As createsymtab with another bound (tests).
kel_result_t kelcc_cc_createsymtab2(std::size_t maximum, kelcc_symtab_t **symtabp);
void kelcc_symtab_destroy(kelcc_symtab_t **symtabp);

// Records `msg` (a message from kelcc_cc_fromwire, with its `_ctrl`
// `_tim`): success for a new message, KEL_R_EXISTS for one seen before,
// KELCC_R_FORMERR without a signature or `_tim`, KEL_R_QUOTA when full.
kel_result_t kelcc_cc_checkdup(kelcc_symtab_t *symtab, const kelcc_sexpr_t *msg,
                               kel_stdtime_t now);
// Drops the entries whose time has passed by `now`.
void kelcc_cc_cleansymtab(kelcc_symtab_t *symtab, kel_stdtime_t now);
std::size_t kelcc_symtab_count(kelcc_symtab_t *symtab);
