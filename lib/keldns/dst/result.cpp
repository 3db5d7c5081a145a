/*
 * Supplies message texts for the DST result codes and folds those codes into DNS ones. The texts
 * enter the shared result table once per process through dst_result_register, while
 * dst_result_todns is a stateless mapping that doesn't depend on that registration.
 */
#include <dst/result.h>

#include <mutex>

#include <kel/error.h>

#include <dns/result.h>

namespace {

// Indexed by code minus KEL_RESULTCLASS_DST, so the order must follow the codes. The bound comes
// from DST_R_NRESULTS: one text too many fails to compile, but one too few silently leaves a null
// pointer at the end.
const char *const dst_texts[DST_R_NRESULTS - KEL_RESULTCLASS_DST] = {
    "algorithm is unsupported",            // 0
    "crypto failure",                      // 1
    "no key",                              // 2
    "invalid public key",                  // 3
    "invalid private key",                 // 4
    "error occurred writing key to disk",  // 5
    "invalid algorithm specific parameter",// 6
    "sign failure",                        // 7
    "verify failure",                      // 8
    "not a public key",                    // 9
    "not a private key",                   // 10
    "not a key that can compute a secret", // 11
    "failure computing a shared secret",   // 12
    "no randomness available",             // 13
    "bad key type",                        // 14
    "no engine",                           // 15
    "illegal operation for an external key", // 16
    "not supported",                       // 17
    "bad key file",                        // 18
    "a PIN in a key label would be stored in the clear (use pin-source)",  // 19
};

std::once_flag once;

void register_all() {
  RUNTIME_CHECK(kel_result_register(KEL_RESULTCLASS_DST,
                                    DST_R_NRESULTS - KEL_RESULTCLASS_DST,
                                    dst_texts) == KEL_R_SUCCESS);
}

}  // namespace

// Repeated calls are harmless, and a concurrent caller waits until the first registration has
// finished.
void dst_result_register() { std::call_once(once, register_all); }

kel_result_t dst_result_todns(kel_result_t result) {
  switch (result) {
    case DST_R_VERIFYFAILURE:
    case DST_R_SIGNFAILURE:
    case DST_R_CRYPTOFAILURE:
      return DNS_R_SIGINVALID;
    case DST_R_UNSUPPORTEDALG:
    case DST_R_NOTSUPPORTED:
    case DST_R_NOENGINE:
      return DNS_R_BADALG;
    case DST_R_NULLKEY:
    case DST_R_INVALIDPUBLICKEY:
    case DST_R_INVALIDPRIVATEKEY:
    case DST_R_NOTPUBLICKEY:
    case DST_R_NOTPRIVATEKEY:
    case DST_R_BADKEYTYPE:
    case DST_R_EXTERNALKEY:
    case DST_R_INVALIDPARAM:
    case DST_R_BADKEYFILE:
    case DST_R_KEYCANNOTCOMPUTESECRET:
    case DST_R_COMPUTESECRETFAILURE:
      return DNS_R_KEYUNAUTHORIZED;
    default:
      // Catches DST codes without a case above, across the whole class range, so a newly added
      // code becomes DNS_R_SIGINVALID until it gets its own case.
      if (result >= KEL_RESULTCLASS_DST && result < KEL_RESULTCLASS_DST + KEL_RESULTCLASS_SIZE)
        return DNS_R_SIGINVALID;
      // Codes of other classes pass through unchanged.
      return result;
  }
}
