/*
 * Turns result codes into text by way of a table of code ranges, each with a base, a count and an
 * array of strings. The built-in range starts at code 0, and other modules can register further
 * ranges as long as they do not overlap those present. Lookups share the lock, while registration
 * takes it alone because growing the vector may move its elements.
 */
#include <kel/result.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

// The position is the code, so entries must not be reordered: code 23 reads base_texts[23], "not
// found".
const char *const base_texts[KEL_R_NBASE] = {
    "success",                  // 0
    "out of memory",            // 1
    "timed out",                // 2
    "no available threads",     // 3
    "address not available",    // 4
    "address in use",           // 5
    "permission denied",        // 6
    "no pending connections",   // 7
    "network unreachable",      // 8
    "host unreachable",         // 9
    "network down",             // 10
    "host down",                // 11
    "connection refused",       // 12
    "not enough free resources",  // 13
    "end of file",              // 14
    "socket already bound",     // 15
    "reload",                   // 16
    "lock busy",                // 17
    "already exists",           // 18
    "ran out of space",         // 19
    "operation canceled",       // 20
    "socket is not bound",      // 21
    "shutting down",            // 22
    "not found",                // 23
    "unexpected end of input",  // 24
    "failure",                  // 25
    "I/O error",                // 26
    "not implemented",          // 27
    "unbalanced parentheses",   // 28
    "no more",                  // 29
    "invalid file",             // 30
    "bad base64 encoding",      // 31
    "unexpected token",         // 32
    "quota reached",            // 33
    "unexpected error",         // 34
    "already running",          // 35
    "ignore",                   // 36
    "address mask not contiguous",  // 37
    "file not found",           // 38
    "file already exists",      // 39
    "socket is not connected",  // 40
    "out of range",             // 41
    "out of entropy",           // 42
    "invalid use of multicast address",  // 43
    "not a file",               // 44
    "not a directory",          // 45
    "queue is full",            // 46
    "address family mismatch",  // 47
    "address family not supported",  // 48
    "bad hex encoding",         // 49
    "too many open files",      // 50
    "not blocking",             // 51
    "unbalanced quotes",        // 52
    "operation in progress",    // 53
    "connection reset",         // 54
    "soft quota reached",       // 55
    "not a valid number",       // 56
    "disabled",                 // 57
    "max size",                 // 58
    "invalid address format",   // 59
    "bad base32 encoding",      // 60
    "unset",                    // 61
    "busy",                     // 62
};

// The array is referenced, not copied, so a registered table has to stay in place for as long as
// results may be looked up.
struct range {
  kel_result_t base;
  unsigned int count;
  const char *const *texts;
};

std::shared_mutex lock;
std::vector<range> &ranges() {
  // Built on the first call with the built-in range in it, so a registration made during static
  // initialization elsewhere finds a vector that exists.
  static std::vector<range> r{{0, KEL_R_NBASE, base_texts}};
  return r;
}

}  // namespace

const char *kel_result_totext(kel_result_t result) {
  std::shared_lock guard(lock);
  for (const range &r : ranges()) {
    // The first test keeps the subtraction from going below zero. With base 100 and count 10, code
    // 107 gives index 7 and code 110 gives 10, which is outside.
    if (result >= r.base && result - r.base < r.count) {
      const char *t = r.texts[result - r.base];
      return t != nullptr ? t : "unknown result";
    }
  }
  return "unknown result";
}

kel_result_t kel_result_register(kel_result_t base, unsigned int count,
                                 const char *const *texts) {
  std::unique_lock guard(lock);
  for (const range &r : ranges()) {
    // Registering the same table twice succeeds without adding it again.
    if (r.base == base && r.texts == texts) return KEL_R_SUCCESS;
    // Half-open ranges: against 100 to 109, a new base of 105 overlaps, while 110 is adjacent and
    // allowed.
    bool overlaps = base < r.base + r.count && r.base < base + count;
    if (overlaps) return KEL_R_EXISTS;
  }
  ranges().push_back({base, count, texts});
  return KEL_R_SUCCESS;
}
