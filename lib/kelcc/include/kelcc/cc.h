// Control messages: building them, reading their fields, and their signed
// wire form.
//
// A message is a table with two tables in it: `_ctrl` (the library's
// fields `_ser`, `_tim`, `_exp`, `_rpl`, and the sender's `_nonce`) and
// `_data` (the command and its reply).  The wire form is written down in
// doc/control-channel.md: a version, an HMAC-SHA256 over the version and
// the body, then the body.  fromwire checks the signature before it looks
// at a single byte of the body, so nothing unauthenticated is parsed.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/types.h>

#include <kelcc/result.h>
#include <kelcc/sexpr.h>

inline constexpr std::uint32_t KELCC_VERSION = 1;
inline constexpr unsigned int KELCC_MACLENGTH = 32;
inline constexpr unsigned int KELCC_HEADERLENGTH = 4 + KELCC_MACLENGTH;
inline constexpr unsigned int KELCC_MAXDEPTH = 8;

// A new message: `_ctrl` with `_ser`, `_tim` and (when expires is not 0)
// `_exp`, and an empty `_data`.  Only version 1 exists (KELCC_R_FORMERR
// otherwise).
kel_result_t kelcc_cc_createmessage(std::uint32_t version, std::uint32_t serial,
                                    kel_stdtime_t now, kel_stdtime_t expires,
                                    kelcc_sexpr_t **alistp);
// A reply to `request`: its serial and `type`, the reply marker, `_tim`
// now and `_exp` expires.  KELCC_R_FORMERR when the request has no
// `_ctrl` with a `_ser`.
kel_result_t kelcc_cc_createresponse(const kelcc_sexpr_t *request, kel_stdtime_t now,
                                     kel_stdtime_t expires, kelcc_sexpr_t **alistp);
// True when `_ctrl` carries the reply marker.
bool kelcc_cc_isreply(const kelcc_sexpr_t *msg);

// Define (or redefine) a field of a table; the table keeps one entry per
// key.  KEL_R_FAILURE when `alist` is not a table; KEL_R_RANGE for a key
// that is empty or longer than 255 bytes.
kel_result_t kelcc_cc_definestring(kelcc_sexpr_t *alist, const char *key, const char *str);
kel_result_t kelcc_cc_definebinary(kelcc_sexpr_t *alist, const char *key, const void *data,
                                   std::size_t length);
kel_result_t kelcc_cc_defineuint32(kelcc_sexpr_t *alist, const char *key, std::uint32_t value);

// Look a field up: KEL_R_NOTFOUND when it is absent, KEL_R_FAILURE when it
// has another type (or, for a string, holds a NUL byte).  The string
// stays valid as long as the message does.
kel_result_t kelcc_cc_lookupstring(const kelcc_sexpr_t *alist, const char *key,
                                   const char **strp);
kel_result_t kelcc_cc_lookupuint32(const kelcc_sexpr_t *alist, const char *key,
                                   std::uint32_t *valuep);

// Encodes and signs `msg` into the available space of `target`:
// KEL_R_NOSPACE (and nothing written) when it does not fit.
kel_result_t kelcc_cc_towire(const kelcc_sexpr_t *msg, kel_buffer_t *target,
                             const kel_region_t *secret);
// Verifies and decodes one message.  KELCC_R_FORMERR: too short, another
// version, or a body that is not a well-formed tree; KELCC_R_BADAUTH: the
// signature is not this secret's.
kel_result_t kelcc_cc_fromwire(const kel_region_t *source, kelcc_sexpr_t **alistp,
                               const kel_region_t *secret);
