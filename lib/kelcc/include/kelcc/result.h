// Results of the command-channel library (its own range of the base
// library's numbering).  Only KELCC_R_BADAUTH means "this secret is not
// the one": a receiver holding several keys tries the next one after it
// and after nothing else.
#pragma once

#include <kel/result.h>

enum : kel_result_t {
  KELCC_R_FORMERR = KEL_RESULTCLASS_KELCC + 0,  // "format error"
  KELCC_R_BADAUTH = KEL_RESULTCLASS_KELCC + 1,  // "bad auth"
  KELCC_R_EXPIRED = KEL_RESULTCLASS_KELCC + 2,  // "expired"
  KELCC_R_CLOCKSKEW = KEL_RESULTCLASS_KELCC + 3,  // "clock skew"
  KELCC_R_DUPLICATE = KEL_RESULTCLASS_KELCC + 4,  // "duplicate"
};

// Registers the texts above; harmless to call more than once.
void kelcc_result_register();
