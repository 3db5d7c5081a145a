// Results of the key library: DST_R_* in the 0x20000 range.  The list is
// append-only; texts in dst/result.cpp.
//
// Key results describe what went wrong with a key or a crypto operation.
// Code that answers a DNS message wants DNS results (so that
// dns_result_torcode maps them); dst_result_todns gives those.
#pragma once

#include <kel/result.h>

enum : kel_result_t {
  DST_R_UNSUPPORTEDALG = KEL_RESULTCLASS_DST + 0,
  DST_R_CRYPTOFAILURE = KEL_RESULTCLASS_DST + 1,
  DST_R_NULLKEY = KEL_RESULTCLASS_DST + 2,
  DST_R_INVALIDPUBLICKEY = KEL_RESULTCLASS_DST + 3,
  DST_R_INVALIDPRIVATEKEY = KEL_RESULTCLASS_DST + 4,
  DST_R_WRITEERROR = KEL_RESULTCLASS_DST + 5,
  DST_R_INVALIDPARAM = KEL_RESULTCLASS_DST + 6,
  DST_R_SIGNFAILURE = KEL_RESULTCLASS_DST + 7,
  DST_R_VERIFYFAILURE = KEL_RESULTCLASS_DST + 8,
  DST_R_NOTPUBLICKEY = KEL_RESULTCLASS_DST + 9,
  DST_R_NOTPRIVATEKEY = KEL_RESULTCLASS_DST + 10,
  DST_R_KEYCANNOTCOMPUTESECRET = KEL_RESULTCLASS_DST + 11,
  DST_R_COMPUTESECRETFAILURE = KEL_RESULTCLASS_DST + 12,
  DST_R_NORANDOMNESS = KEL_RESULTCLASS_DST + 13,
  DST_R_BADKEYTYPE = KEL_RESULTCLASS_DST + 14,
  DST_R_NOENGINE = KEL_RESULTCLASS_DST + 15,
  DST_R_EXTERNALKEY = KEL_RESULTCLASS_DST + 16,
  // Crypto tokens, engines and GOST: this build has none.
  DST_R_NOTSUPPORTED = KEL_RESULTCLASS_DST + 17,
  DST_R_BADKEYFILE = KEL_RESULTCLASS_DST + 18,
  // Append new codes here.
  DST_R_PININLABEL = KEL_RESULTCLASS_DST + 19,
  DST_R_NRESULTS = KEL_RESULTCLASS_DST + 20,
};

// Registers the texts; harmless to call again, and from several threads.
void dst_result_register();

// The DNS result to report for a key result: a failed verification is
// DNS_R_SIGINVALID, an unusable key DNS_R_KEYUNAUTHORIZED (both NOTAUTH
// in a reply), an unsupported algorithm DNS_R_BADALG.  Success and
// results outside the key range come back unchanged.
kel_result_t dst_result_todns(kel_result_t result);
