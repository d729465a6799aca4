// The journal row of one delivered maintenance occurrence: its fixed identity
// (schedule, schedule revision, instance, action digest), its state along the
// allowed transitions, the terminal time every final state carries, and a row
// revision that rises by exactly 1 in a compare-and-set. The occurrence's own
// JSON record inside the row belongs to the maintenance records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

struct OccurrenceJournalEntry {
  std::string OccurrenceID;
  std::string ScheduleID;
  std::uint64_t ScheduleRevision = 0;
  std::string InstanceID;
  std::array<std::uint8_t, 32> ActionSHA256{};
  std::string State;
  encoding::Bytes Payload;
  std::optional<Time> TerminalAt;
  Time UpdatedAt{};
  std::uint64_t RowRevision = 0;
  friend bool operator==(const OccurrenceJournalEntry&, const OccurrenceJournalEntry&) = default;
};

bool finalOccurrenceState(std::string_view state);
bool validOccurrenceTransition(std::string_view from, std::string_view to);
// Breaches wrap ErrInvalidCommand.
Error validateOccurrenceJournalEntry(const OccurrenceJournalEntry& entry);

// Creates or advances one occurrence row. ErrStaleRevision for a changed
// identity, a final state, a forbidden move or a revision other than the
// stored one plus 1; a repeat of the stored row writes nothing.
Error SaveOccurrenceJournal(Journal* journal, const Context& ctx, const OccurrenceJournalEntry& entry);
// The checked row; the database's no-rows error when there is none.
Result<OccurrenceJournalEntry> OccurrenceJournal(Journal* journal, const Context& ctx, std::string_view occurrence_id);
// Every checked row in occurrence ID order.
Result<std::vector<OccurrenceJournalEntry>> ListOccurrenceJournal(Journal* journal, const Context& ctx);

}  // namespace qb::gamehost
