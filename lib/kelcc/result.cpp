/*
 * Registers the result texts, which must stay in the order of the enum.
 */
#include <kelcc/result.h>

void kelcc_result_register() {
  static const char *const texts[] = {"format error", "bad auth", "expired", "clock skew",
                                      "duplicate"};
  (void)kel_result_register(KEL_RESULTCLASS_KELCC, sizeof(texts) / sizeof(texts[0]), texts);
}
