// Precondition, postcondition and consistency checks.  A failed check calls
// the installed callback (the daemon logs it) and then aborts.  Outside
// data never reaches these: it gets a result code.
#pragma once

enum kel_assertiontype_t {
  kel_assertiontype_require = 0,
  kel_assertiontype_ensure = 1,
  kel_assertiontype_insist = 2,
  kel_assertiontype_invariant = 3,
};

using kel_assertioncallback_t = void (*)(const char *file, int line,
                                         kel_assertiontype_t type,
                                         const char *cond);

// NULL restores the default, which prints "%s:%d: %s(%s) failed\n" to
// standard error.
void kel_assertion_setcallback(kel_assertioncallback_t cb);
const char *kel_assertion_typetotext(kel_assertiontype_t type);
[[noreturn]] void kel_assertion_failed(const char *file, int line,
                                       kel_assertiontype_t type,
                                       const char *cond);

#define KEL_CHECK_(kind, cond)                                              \
  ((void)((cond) ? 0                                                        \
                 : (kel_assertion_failed(__FILE__, __LINE__, kind, #cond), 0)))

#define REQUIRE(cond) KEL_CHECK_(kel_assertiontype_require, cond)
#define ENSURE(cond) KEL_CHECK_(kel_assertiontype_ensure, cond)
#define INSIST(cond) KEL_CHECK_(kel_assertiontype_insist, cond)
#define INVARIANT(cond) KEL_CHECK_(kel_assertiontype_invariant, cond)
