/*
 * Turns maintenance records into journal rows and back. The JSON payload holds the full record,
 * and the row repeats its identity, state and revision as columns. A Put works on a copy: it
 * raises the revision, validates, marshals and saves, and replaces the caller's record only after
 * the save succeeded, so a failure leaves that record unchanged. Reading decodes strictly,
 * validates again and compares the payload with the columns, and a disagreement gives
 * ErrExecutionRecovery. A single record that does not exist comes back as an empty optional, not
 * as an error.
 */
#include "gamehost/data/maintenance/records.h"

#include <limits>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/data/maintenance/occurrence_rows.h"

namespace qb::gamehost::maintenance {

namespace {

// The action and request digests: exactly 64 lower-case hex digits.
Result<Digest32> decodeMaintenanceDigest(std::string_view text) {
  // Encoding the bytes again is what refuses upper case: "AB" decodes, but comes back as "ab" and
  // no longer equals the text.
  auto bytes = encoding::HexDecode(text);
  if (!bytes || bytes->size() != 32 || encoding::HexEncode(*bytes) != text) return Fail(ErrExecutionRecovery);
  Digest32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool validOperationState(std::string_view s) {
  return s == "RUNNING" || s == "SUCCEEDED" || s == "PARTIALLY_SUCCEEDED" || s == "FAILED" || s == "ROLLED_BACK";
}

bool emptyOrKey(std::string_view s) { return s.empty() || validMaintenanceKey(s); }
bool emptyOrIdentifier(std::string_view s) { return s.empty() || validMaintenanceIdentifier(s); }

encoding::Bytes bytesOf(std::string_view s) { return encoding::Bytes(s.begin(), s.end()); }
// The view borrows the bytes, so it must not outlive them.
std::string_view textOf(const encoding::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

Result<OccurrenceRecord> decodeOccurrence(const OccurrenceJournalEntry& row) {
  auto r = json::Unmarshal<OccurrenceRecord>(textOf(row.Payload), json::DecodeOptions::Strict());
  if (!r || validateOccurrenceRecord(*r)) return Fail(ErrExecutionRecovery);
  const Occurrence& o = r->Occurrence;
  auto digest = decodeMaintenanceDigest(o.ActionSHA256);
  // The digest checked by the row code covers the payload alone. Comparing the columns here
  // catches the rest, such as a state column of RUNNING over a payload that says DELIVERED.
  if (o.OccurrenceID != row.OccurrenceID || o.ScheduleID != row.ScheduleID ||
      o.ScheduleRevision != row.ScheduleRevision || o.InstanceID != row.InstanceID || r->State != row.State ||
      r->Revision != row.RowRevision || !digest || *digest != row.ActionSHA256) {
    return Fail(ErrExecutionRecovery);
  }
  return *r;
}

// Follows the same pattern as decodeOccurrence, with the request digest in place of the action
// digest.
Result<OperationRecord> decodeOperation(const NodeOperationRecord& row) {
  auto r = json::Unmarshal<OperationRecord>(textOf(row.Payload), json::DecodeOptions::Strict());
  if (!r || validateOperationRecord(*r)) return Fail(ErrExecutionRecovery);
  auto digest = decodeMaintenanceDigest(r->RequestSHA256);
  if (r->OperationID != row.OperationID || r->State != row.State || r->Revision != row.RowRevision || !digest ||
      *digest != row.RequestSHA256) {
    return Fail(ErrExecutionRecovery);
  }
  return *r;
}

}  // namespace

bool validMaintenanceIdentifier(std::string_view value) { return StableIdentifier(value); }
bool validMaintenanceKey(std::string_view value) { return StableKey(value); }

bool validOccurrenceState(std::string_view s) {
  return s == kDelivered || s == kRunning || s == kAwaitingConfirmation || terminalOccurrence(s);
}

// This must agree with finalOccurrenceState: PutOccurrence hands FinishedAt on as the row's
// TerminalAt, and the row code checks that against its own list.
bool terminalOccurrence(std::string_view s) {
  return s == kSucceeded || s == kFailed || s == kMissed || s == kRevoked || s == kSkippedBlocked;
}

// A deadline equal to the scheduled time is accepted. An empty digest gives ErrInvalidOccurrence,
// but one that is present and malformed gives ErrExecutionRecovery.
Error validateOccurrence(const Occurrence& o) {
  if (!validMaintenanceIdentifier(o.OccurrenceID) || !validMaintenanceIdentifier(o.ScheduleID) ||
      o.ScheduleRevision == 0 || !validMaintenanceIdentifier(o.InstanceID) || !validMaintenanceKey(o.ActionKey) ||
      o.ActionSHA256.empty() || o.ScheduledAt == Time{} || o.StartDeadline == Time{} ||
      o.StartDeadline < o.ScheduledAt) {
    return ErrInvalidOccurrence;
  }
  if (!decodeMaintenanceDigest(o.ActionSHA256)) return ErrExecutionRecovery;
  return {};
}

Error validateOccurrenceRecord(const OccurrenceRecord& r) {
  if (validateOccurrence(r.Occurrence) || r.PlayerCount < 0 || r.UpdatedAt == Time{} ||
      !validOccurrenceState(r.State) || !emptyOrKey(r.Checkpoint) || !emptyOrIdentifier(r.MergedIntoOccurrenceID) ||
      !emptyOrKey(r.FailureCode) || r.FinishedAt.has_value() != terminalOccurrence(r.State)) {
    return ErrExecutionRecovery;
  }
  if (r.State == kDelivered && r.StartedAt) return ErrExecutionRecovery;
  // A merged occurrence counts as started through the one it was merged into, so it may run or
  // succeed without a start time of its own. The missed, revoked and skipped states need neither.
  const bool started = r.StartedAt.has_value() || !r.MergedIntoOccurrenceID.empty();
  if ((r.State == kRunning || r.State == kAwaitingConfirmation || r.State == kSucceeded || r.State == kFailed) &&
      !started) {
    return ErrExecutionRecovery;
  }
  return {};
}

// A RUNNING record has no finish time and an ActualRevision of 0; in the other states both must be
// set.
Error validateOperationRecord(const OperationRecord& r) {
  const bool running = r.State == "RUNNING";
  if (!validMaintenanceIdentifier(r.OperationID) || r.RequestSHA256.empty() || !validOperationState(r.State) ||
      r.UpdatedAt == Time{} || r.NextIndex < 0 || r.RollbackNextIndex < 0 || r.Items.size() > 100 ||
      r.ModSnapshots.size() > 100 || !emptyOrKey(r.Checkpoint) || !emptyOrKey(r.FailureCode) ||
      r.FinishedAt.has_value() == running || (running ? r.ActualRevision != 0 : r.ActualRevision == 0) ||
      !decodeMaintenanceDigest(r.RequestSHA256)) {
    return ErrExecutionRecovery;
  }
  std::set<std::string> seen;
  for (const ItemResult& item : r.Items) {
    // The insert reports false for an ID already seen, so a duplicate item fails the record.
    if (!validMaintenanceIdentifier(item.ItemID) || !seen.insert(item.ItemID).second ||
        !validMaintenanceKey(item.Operation) || !validMaintenanceKey(item.State) ||
        !emptyOrIdentifier(item.PreviousState) || !emptyOrIdentifier(item.ResultingState)) {
      return ErrExecutionRecovery;
    }
    // An item carries either a failure or a resulting state, not both. A failed item needs its
    // previous state and must repeat the failure's Retryable flag; an item without a failure can't
    // be retryable.
    if (item.Failure) {
      if (item.PreviousState.empty() || !item.ResultingState.empty() || item.Failure->Validate() ||
          item.Retryable != item.Failure->Retryable) {
        return ErrExecutionRecovery;
      }
    } else if (item.ResultingState.empty() || item.Retryable) {
      return ErrExecutionRecovery;
    }
  }
  for (const auto& [key, value] : r.ModSnapshots) {
    if (!validMaintenanceIdentifier(key) || !validMaintenanceIdentifier(value)) return ErrExecutionRecovery;
  }
  // Once items are present, NextIndex has to equal their number, so 3 items need a NextIndex of 3.
  // With an empty list it only has to be non-negative.
  if (!r.Items.empty() && r.NextIndex != static_cast<std::int64_t>(r.Items.size())) return ErrExecutionRecovery;
  return {};
}

// Equality means equal JSON, so it covers what Marshal writes. If either side can't be marshalled,
// the two count as different.
bool sameOccurrence(const Occurrence& a, const Occurrence& b) {
  auto ja = json::Marshal(a);
  auto jb = json::Marshal(b);
  if (!ja || !jb) return false;
  return crypto::Sha256Sum(*ja) == crypto::Sha256Sum(*jb);
}

// The result borrows the shared journal, which must outlive it. The methods test the pointer again
// because a Journal can also be constructed without this function.
Result<Journal> NewJournal(gamehost::Journal* shared) {
  if (shared == nullptr) return Fail(Error::New("game host maintenance journal requires the shared node journal"));
  return Journal(shared);
}

Result<std::optional<OccurrenceRecord>> Journal::GetOccurrence(const Context& ctx,
                                                              std::string_view occurrence_id) const {
  if (shared_ == nullptr || !validMaintenanceIdentifier(occurrence_id)) return Fail(ErrInvalidOccurrence);
  auto row = OccurrenceJournal(shared_, ctx, occurrence_id);
  if (!row) {
    // Only a missing row becomes an empty optional; other errors, ErrJournalCorrupt among them, go
    // to the caller.
    if (Is(row.error(), ErrRecordNotFound)) return std::optional<OccurrenceRecord>();
    return Fail(row.error());
  }
  return std::optional<OccurrenceRecord>(QB_TRY(decodeOccurrence(*row)));
}

Result<std::vector<OccurrenceRecord>> Journal::ListOccurrences(const Context& ctx) const {
  if (shared_ == nullptr) return Fail(ErrInvalidOccurrence);
  auto rows = QB_TRY(ListOccurrenceJournal(shared_, ctx));
  std::vector<OccurrenceRecord> out;
  out.reserve(rows.size());
  // One record that can't be decoded fails the whole list.
  for (const auto& row : rows) out.push_back(QB_TRY(decodeOccurrence(row)));
  return out;
}

// The caller passes the revision it last saw, 0 for a new record, which is stored as 1. If two
// callers both hold 3, each tries to write 4; the second, unless its content is identical, gets
// ErrStaleRevision and its record stays at 3.
Error Journal::PutOccurrence(const Context& ctx, OccurrenceRecord* record) const {
  if (shared_ == nullptr || record == nullptr) return ErrInvalidOccurrence;
  // At the maximum, the increment below would wrap to 0.
  if (record->Revision == std::numeric_limits<std::uint64_t>::max()) return ErrExecutionRecovery;
  OccurrenceRecord next = *record;
  next.Revision++;
  if (validateOccurrenceRecord(next)) return ErrExecutionRecovery;
  const Digest32 action = QB_TRY(decodeMaintenanceDigest(next.Occurrence.ActionSHA256));
  // Marshalled after the increment, because decodeOccurrence requires the payload's revision to
  // equal the row's.
  auto payload = json::Marshal(next);
  if (!payload) return Wrap(payload.error(), "marshal occurrence checkpoint: %w");
  OccurrenceJournalEntry row{.OccurrenceID = next.Occurrence.OccurrenceID,
                             .ScheduleID = next.Occurrence.ScheduleID,
                             .ScheduleRevision = next.Occurrence.ScheduleRevision,
                             .InstanceID = next.Occurrence.InstanceID,
                             .ActionSHA256 = action,
                             .State = next.State,
                             .Payload = bytesOf(*payload),
                             .TerminalAt = next.FinishedAt,
                             .UpdatedAt = next.UpdatedAt,
                             .RowRevision = next.Revision};
  QB_CHECK(SaveOccurrenceJournal(shared_, ctx, row));
  *record = std::move(next);
  return {};
}

Result<std::optional<OperationRecord>> Journal::GetOperation(const Context& ctx,
                                                            std::string_view operation_id) const {
  if (shared_ == nullptr || !validMaintenanceIdentifier(operation_id)) return Fail(ErrExecutionRecovery);
  auto row = NodeOperation(shared_, ctx, kNodeOperationMaintenance, operation_id);
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) return std::optional<OperationRecord>();
    return Fail(row.error());
  }
  return std::optional<OperationRecord>(QB_TRY(decodeOperation(*row)));
}

// Uses the same copy, increment and save order as PutOccurrence, but passes the validation error
// on as it is. FinishedAt is not copied to the row and is kept in the payload.
Error Journal::PutOperation(const Context& ctx, OperationRecord* record) const {
  if (shared_ == nullptr || record == nullptr) return ErrExecutionRecovery;
  if (record->Revision == std::numeric_limits<std::uint64_t>::max()) return ErrExecutionRecovery;
  OperationRecord next = *record;
  next.Revision++;
  QB_CHECK(validateOperationRecord(next));
  const Digest32 request = QB_TRY(decodeMaintenanceDigest(next.RequestSHA256));
  auto payload = json::Marshal(next);
  if (!payload) return Wrap(payload.error(), "marshal maintenance checkpoint: %w");
  NodeOperationRecord row{.Component = std::string(kNodeOperationMaintenance),
                          .OperationID = next.OperationID,
                          .RequestSHA256 = request,
                          .State = next.State,
                          .Payload = bytesOf(*payload),
                          .UpdatedAt = next.UpdatedAt,
                          .RowRevision = next.Revision};
  QB_CHECK(SaveNodeOperation(shared_, ctx, nullptr, row));
  *record = std::move(next);
  return {};
}

}  // namespace qb::gamehost::maintenance
