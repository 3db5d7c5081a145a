// What tests reach inside the journal code.
#pragma once

namespace dns_internal {
// Called by a compaction once the new file is written, just before it
// replaces the journal; null in service.  A test pauses there to show
// what another writer of the journal must wait for.
extern void (*journal_compact_before_rename)();
}  // namespace dns_internal
