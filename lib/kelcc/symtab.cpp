/*
 * Remembers the signatures of accepted messages so that a repeat can be recognised. checkdup takes
 * the signature that kelcc_cc_fromwire left on the top table and stores it with a deadline, and
 * cleansymtab removes entries whose deadline has passed. checkdup itself expires nothing, so
 * without regular cleaning the table fills and new messages get KEL_R_QUOTA.
 */
#include <kelcc/symtab.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include <kel/assertions.h>
#include <kel/result.h>

#include <kelcc/cc.h>

namespace {

// Signature -> the time after which the message can no longer pass the
// clock check.  Only reachable through Guarded::with, under the lock.
using Entries = std::unordered_map<std::string, std::uint64_t>;

}  // namespace

struct kelcc_symtab {
  std::size_t maximum;
  std::mutex lock;
  Entries entries;

  // f runs with the mutex held and must not call with on the same table again, since std::mutex is
  // not recursive. The result is returned by value, so no reference into the map gets out.
  template <typename F>
  auto with(F &&f) {
    std::lock_guard<std::mutex> guard(lock);
    return f(entries);
  }
};

kel_result_t kelcc_cc_createsymtab2(std::size_t maximum, kelcc_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && *symtabp == nullptr && maximum > 0);
  auto *symtab = new kelcc_symtab_t;
  symtab->maximum = maximum;
  *symtabp = symtab;
  return KEL_R_SUCCESS;
}

kel_result_t kelcc_cc_createsymtab(kelcc_symtab_t **symtabp) {
  return kelcc_cc_createsymtab2(KELCC_SYMTAB_MAX, symtabp);
}

void kelcc_symtab_destroy(kelcc_symtab_t **symtabp) {
  REQUIRE(symtabp != nullptr && *symtabp != nullptr);
  delete *symtabp;
  *symtabp = nullptr;
}

// The deadline uses the later of the two clocks: sent 1000 and now 900 give 1300. The sum is 64
// bits wide, so times near the 32-bit limit do not wrap.
kel_result_t kelcc_cc_checkdup(kelcc_symtab_t *symtab, const kelcc_sexpr_t *msg,
                               kel_stdtime_t now) {
  REQUIRE(symtab != nullptr && msg != nullptr);
  std::uint32_t sent = 0;
  if (!msg->has_mac ||
      kelcc_cc_lookupuint32(kelcc_alist_lookup(msg, "_ctrl"), "_tim", &sent) != KEL_R_SUCCESS) {
    return KELCC_R_FORMERR;
  }
  // Kept while either the sender's time or ours could still let it pass.
  std::uint64_t until = std::uint64_t{sent > now ? sent : now} + KELCC_CLOCKSKEW;
  std::string key(reinterpret_cast<const char *>(msg->mac.data()), msg->mac.size());
  return symtab->with([&](Entries &entries) -> kel_result_t {
    // Looked up before the quota test, so a repeat is still reported as such when the table is
    // full. Test and insertion share one lock, so two threads holding the same message cannot both
    // succeed.
    if (entries.count(key) != 0) return KEL_R_EXISTS;
    if (entries.size() >= symtab->maximum) return KEL_R_QUOTA;
    entries.emplace(std::move(key), until);
    return KEL_R_SUCCESS;
  });
}

void kelcc_cc_cleansymtab(kelcc_symtab_t *symtab, kel_stdtime_t now) {
  REQUIRE(symtab != nullptr);
  symtab->with([&](Entries &entries) {
    // Strictly less: a deadline of 1300 is kept at 1300 and dropped at 1301.
    std::erase_if(entries, [&](const auto &entry) { return entry.second < now; });
  });
}

std::size_t kelcc_symtab_count(kelcc_symtab_t *symtab) {
  REQUIRE(symtab != nullptr);
  return symtab->with([](Entries &entries) { return entries.size(); });
}
