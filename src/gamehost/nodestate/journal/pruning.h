// Retention of acknowledged command history: rows whose results the server
// acknowledged more than seven days ago are deleted, except those that must
// outlive that (failed safety commands, deletions whose evidence is still
// needed, deletions of instances still bound to storage).
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

inline constexpr Duration terminalJournalRetention = std::chrono::hours(24 * 7);

// Deletes at most 1000 command rows per call and returns how many. A failure
// of the closing WAL checkpoint is returned with the count (the deletions
// stay committed).
std::pair<std::int64_t, Error> PruneAcknowledged(Journal& journal, const Context& ctx, Time now);

}  // namespace qb::gamehost
