// Internationalised names for the lookup tools, over libidn2.
// Encoding follows IDNA2008 with the UTS 46 mapping (NFC input,
// non-transitional), not IDNA2003.  Labels that are plain ASCII pass
// unchanged (case, \DDD escapes, "_", "*", the root), and the ASCII check
// applies only to labels that were converted.
#pragma once

#include <cstddef>

using idn_result_t = int;

enum : idn_result_t {
  idn_success = 0,
  idn_notfound = 1,
  idn_invalid_encoding = 2,
  idn_invalid_syntax = 3,
  idn_invalid_name = 4,
  idn_invalid_message = 5,
  idn_invalid_action = 6,
  idn_invalid_codepoint = 7,
  idn_invalid_length = 8,
  idn_buffer_overflow = 9,
  idn_noentry = 10,
  idn_nomemory = 11,
  idn_nofile = 12,
  idn_nomapping = 13,
  idn_context_required = 14,
  idn_prohibited = 15,
  idn_failure = 16,
};

enum : int {
  IDN_LOCALCONV = 0x0001,
  IDN_DELIMMAP = 0x0002,
  IDN_LOCALMAP = 0x0004,
  IDN_NAMEPREP = 0x00b8,
  IDN_ASCCHECK = 0x0100,
  IDN_IDNCONV = 0x0200,
  IDN_LENCHECK = 0x0400,
  IDN_DECODE_APP = 0x4100,
};

idn_result_t idn_nameinit(int load_file);
idn_result_t idn_encodename(int actions, const char *from, char *to, std::size_t tolen);
idn_result_t idn_decodename(int actions, const char *from, char *to, std::size_t tolen);
const char *idn_result_tostring(idn_result_t result);
