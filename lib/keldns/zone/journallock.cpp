// The zone's journal lock: who may write, replace or remove the journal.
#include <functional>
#include <mutex>

#include <kel/assertions.h>
#include <kel/file.h>
#include <kel/result.h>

#include "zone_p.h"

namespace {

// Under journal_lock.  The flush comes first: the journal may only go
// once the file holds everything it did.
kel_result_t flush_and_remove_locked(dns_zone_t *zone) {
  kel_result_t result = dns_zone_flush(zone);
  const char *journal = dns_zone_getjournal(zone);
  if (result == KEL_R_SUCCESS && journal != nullptr) (void)kel_file_remove(journal);
  return result;
}

}  // namespace

kel_result_t dns_zone_flushandremovejournal(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  std::lock_guard<std::mutex> g(zone->journal_lock);
  if (zone->journal_inuse) {
    // The transfer's changes are not committed yet: the file is written
    // now with what is served, and again when the transfer lets go.
    zone->journal_remove_pending = true;
    return dns_zone_flush(zone);
  }
  return flush_and_remove_locked(zone);
}

void dns_zone_lockjournal(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->journal_lock.lock();
}

void dns_zone_unlockjournal(dns_zone_t *zone) {
  REQUIRE(DNS_ZONE_VALID(zone));
  zone->journal_lock.unlock();
}

void dns_internal::zone_journal_restart(
    dns_zone_t *zone, const std::function<bool(const char *journal)> &write_difference) {
  const char *journal = dns_zone_getjournal(zone);
  if (journal == nullptr) return;
  std::lock_guard<std::mutex> g(zone->journal_lock);
  if (!write_difference(journal)) (void)kel_file_remove(journal);
}

void dns_internal::zone_journal_use(dns_zone_t *zone) {
  std::lock_guard<std::mutex> g(zone->journal_lock);
  zone->journal_inuse = true;
}

void dns_internal::zone_journal_release(dns_zone_t *zone) {
  std::lock_guard<std::mutex> g(zone->journal_lock);
  zone->journal_inuse = false;
  if (!zone->journal_remove_pending) return;
  zone->journal_remove_pending = false;
  (void)flush_and_remove_locked(zone);
}
