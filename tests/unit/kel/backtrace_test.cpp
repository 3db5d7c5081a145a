/*
 * Checks stack capture and symbol lookup against two probe functions whose names are known. The
 * outer probe calls the inner one, which captures the stack and hands the addresses back; the
 * tests then turn them into names, offsets and formatted lines. Another test walks the symbol
 * table by index and looks for the inner probe in it. Both probes must stay separate frames, so
 * they are kept from being inlined or tail-called.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <kel/backtrace.h>
#include <kel/result.h>

// Named frames the trace must show.  The empty asm after the call keeps
// the compiler from turning it into a tail call.
extern "C" __attribute__((noinline)) int backtrace_probe_c(void **addrs, int max) {
  int n = 0;
  // A failed trace becomes zero frames, which the callers' ASSERT_GE checks reject.
  if (kel_backtrace_gettrace(addrs, max, &n) != KEL_R_SUCCESS) n = 0;
  asm volatile("" ::: "memory");
  return n;
}

namespace backtrace_probe {
// The string parameter is unused, but it gives the C++ signature something that the reported name
// must leave out.
__attribute__((noinline)) int nested(void **addrs, int max, const std::string &) {
  int n = backtrace_probe_c(addrs, max);
  asm volatile("" ::: "memory");
  return n;
}
}  // namespace backtrace_probe

namespace {

// Only the first frame with the wanted name decides: an offset of 0 there gives false.
bool trace_has(void **addrs, int n, const char *want) {
  for (int i = 0; i < n; i++) {
    const char *name = nullptr;
    unsigned long offset = 0;
    if (kel_backtrace_getsymbol(addrs[i], &name, &offset) == KEL_R_SUCCESS &&
        std::strcmp(name, want) == 0) {
      return offset > 0;  // a return address lies inside the function
    }
  }
  return false;
}

TEST(Backtrace, FramesNameTheCallers) {
  void *addrs[KEL_BACKTRACE_MAXFRAME];
  int n = backtrace_probe::nested(addrs, KEL_BACKTRACE_MAXFRAME, "x");
  // At least the C probe, the nested probe and the test body.
  ASSERT_GE(n, 3);
  // Innermost first: the first frame is inside the function that asked.
  const char *name = nullptr;
  unsigned long offset = 0;
  ASSERT_EQ(kel_backtrace_getsymbol(addrs[0], &name, &offset), KEL_R_SUCCESS);
  EXPECT_STREQ(name, "backtrace_probe_c");
  // C++ names come demangled, without their parameters.
  EXPECT_TRUE(trace_has(addrs, n, "backtrace_probe::nested"));
}

TEST(Backtrace, FrameCountIsBounded) {
  void *addrs[2];
  int n = 0;
  ASSERT_EQ(kel_backtrace_gettrace(addrs, 2, &n), KEL_R_SUCCESS);
  EXPECT_EQ(n, 2);
  void *big[200];
  ASSERT_EQ(kel_backtrace_gettrace(big, 200, &n), KEL_R_SUCCESS);
  EXPECT_LE(n, KEL_BACKTRACE_MAXFRAME);
}

TEST(Backtrace, FormatFrame) {
  void *addrs[4];
  int n = backtrace_probe_c(addrs, 4);
  ASSERT_GE(n, 1);
  char line[256];
  kel_backtrace_formatframe(0, addrs[0], line, sizeof line);
  char expect[64];
  std::snprintf(expect, sizeof expect, "#0 %p in backtrace_probe_c()+0x", addrs[0]);
  // rfind from position 0 can match only at the start, so this compares a prefix; the digits after
  // 0x depend on the build.
  EXPECT_EQ(std::string(line).rfind(expect, 0), 0u) << line;

  void *nowhere = reinterpret_cast<void *>(std::uintptr_t{0x10});
  kel_backtrace_formatframe(7, nowhere, line, sizeof line);
  std::snprintf(expect, sizeof expect, "#7 %p in ??", nowhere);
  EXPECT_STREQ(line, expect);
  const char *name = nullptr;
  unsigned long offset = 0;
  EXPECT_EQ(kel_backtrace_getsymbol(nowhere, &name, &offset), KEL_R_NOTFOUND);

  // Truncated, still terminated.
  char tiny[6];
  kel_backtrace_formatframe(0, addrs[0], tiny, sizeof tiny);
  EXPECT_EQ(std::strlen(tiny), 5u);
}

TEST(Backtrace, SymbolTableIsOrderedAndEnds) {
  const void *addr = nullptr, *prev = nullptr;
  const char *name = nullptr;
  int i = 0;
  bool found = false;
  kel_result_t result;
  while ((result = kel_backtrace_getsymbolfromindex(i, &addr, &name)) == KEL_R_SUCCESS) {
    if (i > 0) {
      // Strictly less: two entries may not share an address.
      EXPECT_LT(prev, addr) << i;
    }
    if (std::strcmp(name, "backtrace_probe_c") == 0) {
      found = true;
      EXPECT_EQ(addr, reinterpret_cast<const void *>(&backtrace_probe_c));
    }
    prev = addr;
    i++;
  }
  // The loop stops on any failure, but only KEL_R_NOMORE counts as the proper end of the table.
  EXPECT_EQ(result, KEL_R_NOMORE);
  EXPECT_GT(i, 10);
  EXPECT_TRUE(found);
  EXPECT_EQ(kel_backtrace_getsymbolfromindex(-1, &addr, &name), KEL_R_RANGE);
}

}  // namespace
