/*
 * Reports a failed assertion through a replaceable callback, then aborts the process. The callback
 * is held in an atomic, so one thread may replace it while another is failing.
 */
#include <kel/assertions.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void default_callback(const char *file, int line, kel_assertiontype_t type,
                      const char *cond) {
  std::fprintf(stderr, "%s:%d: %s(%s) failed\n", file, line,
               kel_assertion_typetotext(type), cond);
  std::fflush(stderr);
}

std::atomic<kel_assertioncallback_t> callback{default_callback};

}  // namespace

void kel_assertion_setcallback(kel_assertioncallback_t cb) {
  // Null brings back the default, so the stored pointer can be called without a test.
  callback.store(cb != nullptr ? cb : default_callback);
}

const char *kel_assertion_typetotext(kel_assertiontype_t type) {
  switch (type) {
    case kel_assertiontype_require: return "REQUIRE";
    case kel_assertiontype_ensure: return "ENSURE";
    case kel_assertiontype_insist: return "INSIST";
    case kel_assertiontype_invariant: return "INVARIANT";
  }
  return "UNKNOWN";
}

void kel_assertion_failed(const char *file, int line, kel_assertiontype_t type,
                          const char *cond) {
  callback.load()(file, line, type, cond);
  // A callback that returns does not let the program carry on.
  std::abort();
}
