// Scheduled maintenance as the node keeps it: the occurrences the control
// server delivers (a backup, restart, game update or mod update of one
// instance at a given time) as revisioned occurrence records, and
// maintenance operation records with item-level progress, both stored in the
// game host journal and checked against their rows on every read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::maintenance {

inline const Error ErrInvalidOccurrence = Error::New("game host maintenance occurrence is invalid");
inline const Error ErrExecutionRecovery = Error::New("MAINTENANCE_RECOVERY_CONFLICT");
inline const Error ErrOccurrenceTerminal = Error::New("game host maintenance occurrence is terminal");
inline const Error ErrInstanceBusy = Error::New("INSTANCE_BUSY");
inline const Error ErrConfirmationRejected = Error::New("MAINTENANCE_CONFIRMATION_REJECTED");
inline const Error ErrActionBlocked = Error::New("SKIPPED_BLOCKED");
inline const Error ErrWorkRecoveryRequired = Error::New("maintenance work requires recovery");
// Another owner holds the instance's mod writer; mod management returns it
// and the maintenance paths keep it recognisable.
inline const Error ErrModManagerOwnershipMismatch = Error::New("MOD_MANAGER_OWNERSHIP_MISMATCH");

inline constexpr std::string_view kDelivered = "DELIVERED";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kAwaitingConfirmation = "AWAITING_CONFIRMATION";
inline constexpr std::string_view kSucceeded = "SUCCEEDED";
inline constexpr std::string_view kFailed = "FAILED";
inline constexpr std::string_view kMissed = "MISSED";
inline constexpr std::string_view kRevoked = "REVOKED";
inline constexpr std::string_view kSkippedBlocked = "SKIPPED_BLOCKED";

// One scheduled action as delivered; never changed after delivery.
struct Occurrence {
  std::string OccurrenceID;
  std::string ScheduleID;
  std::uint64_t ScheduleRevision = 0;
  std::string InstanceID;
  std::string ActionKey;
  std::string ActionSHA256;
  Time ScheduledAt{};
  Time StartDeadline{};
  bool RequiresEmptyPlayers = false;
  bool Destructive = false;
  bool AllowStop = false;
  bool RestartAfter = false;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

struct OccurrenceRecord {
  maintenance::Occurrence Occurrence;
  std::string State;
  std::string Checkpoint;
  std::string MergedIntoOccurrenceID;
  std::int64_t PlayerCount = 0;
  bool PlayerCountKnown = false;
  std::string FailureCode;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  Time UpdatedAt{};
  std::uint64_t Revision = 0;
  friend bool operator==(const OccurrenceRecord&, const OccurrenceRecord&) = default;
};

struct OperationRecord {
  std::string OperationID;
  std::string RequestSHA256;
  std::string State;  // RUNNING, SUCCEEDED, PARTIALLY_SUCCEEDED, FAILED, ROLLED_BACK
  std::string Checkpoint;
  std::int64_t NextIndex = 0;
  std::int64_t RollbackNextIndex = 0;
  bool ConfigActivated = false;
  bool RollingBack = false;
  std::vector<ItemResult> Items;
  std::map<std::string, std::string> ModSnapshots;
  std::string FailureCode;
  std::uint64_t ActualRevision = 0;
  std::optional<Time> FinishedAt;
  Time UpdatedAt{};
  std::uint64_t Revision = 0;
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

bool validMaintenanceIdentifier(std::string_view value);
bool validMaintenanceKey(std::string_view value);
bool validOccurrenceState(std::string_view state);
bool terminalOccurrence(std::string_view state);
// ErrInvalidOccurrence for malformed content, ErrExecutionRecovery for an
// action digest that is not 64 lower-case hex digits.
Error validateOccurrence(const Occurrence& o);
Error validateOccurrenceRecord(const OccurrenceRecord& r);
Error validateOperationRecord(const OperationRecord& r);
// Whether both encode to the same JSON bytes.
bool sameOccurrence(const Occurrence& a, const Occurrence& b);

// The maintenance records over the shared game host journal.
class Journal {
 public:
  Journal() = default;
  explicit Journal(gamehost::Journal* shared) : shared_(shared) {}
  gamehost::Journal* Shared() const { return shared_; }

  Result<std::optional<OccurrenceRecord>> GetOccurrence(const Context& ctx, std::string_view occurrence_id) const;
  Result<std::vector<OccurrenceRecord>> ListOccurrences(const Context& ctx) const;
  // Stores the next version; on success the caller's record is that version.
  Error PutOccurrence(const Context& ctx, OccurrenceRecord* record) const;

  Result<std::optional<OperationRecord>> GetOperation(const Context& ctx, std::string_view operation_id) const;
  Error PutOperation(const Context& ctx, OperationRecord* record) const;

 private:
  gamehost::Journal* shared_ = nullptr;
};

// "game host maintenance journal requires the shared node journal".
Result<Journal> NewJournal(gamehost::Journal* shared);

QB_JSON_FIELDS(Occurrence, field("occurrence_id", &Occurrence::OccurrenceID),
               field("schedule_id", &Occurrence::ScheduleID),
               field("schedule_revision", &Occurrence::ScheduleRevision),
               field("instance_id", &Occurrence::InstanceID), field("action_key", &Occurrence::ActionKey),
               field("action_sha256", &Occurrence::ActionSHA256), field("scheduled_at", &Occurrence::ScheduledAt),
               field("start_deadline", &Occurrence::StartDeadline),
               field("requires_empty_players", &Occurrence::RequiresEmptyPlayers),
               field("destructive", &Occurrence::Destructive), field("allow_stop", &Occurrence::AllowStop),
               field("restart_after", &Occurrence::RestartAfter));

QB_JSON_FIELDS(OccurrenceRecord, field("occurrence", &OccurrenceRecord::Occurrence),
               field("state", &OccurrenceRecord::State),
               field("checkpoint", &OccurrenceRecord::Checkpoint, json::omitempty),
               field("merged_into_occurrence_id", &OccurrenceRecord::MergedIntoOccurrenceID, json::omitempty),
               field("player_count", &OccurrenceRecord::PlayerCount, json::omitempty),
               field("player_count_known", &OccurrenceRecord::PlayerCountKnown),
               field("failure_code", &OccurrenceRecord::FailureCode, json::omitempty),
               field("started_at", &OccurrenceRecord::StartedAt, json::omitempty),
               field("finished_at", &OccurrenceRecord::FinishedAt, json::omitempty),
               field("updated_at", &OccurrenceRecord::UpdatedAt), field("revision", &OccurrenceRecord::Revision));

QB_JSON_FIELDS(OperationRecord, field("operation_id", &OperationRecord::OperationID),
               field("request_sha256", &OperationRecord::RequestSHA256), field("state", &OperationRecord::State),
               field("checkpoint", &OperationRecord::Checkpoint, json::omitempty),
               field("next_index", &OperationRecord::NextIndex),
               field("rollback_next_index", &OperationRecord::RollbackNextIndex),
               field("config_activated", &OperationRecord::ConfigActivated),
               field("rolling_back", &OperationRecord::RollingBack),
               field("items", &OperationRecord::Items, json::omitempty),
               field("mod_snapshots", &OperationRecord::ModSnapshots, json::omitempty),
               field("failure_code", &OperationRecord::FailureCode, json::omitempty),
               field("actual_revision", &OperationRecord::ActualRevision, json::omitempty),
               field("finished_at", &OperationRecord::FinishedAt, json::omitempty),
               field("updated_at", &OperationRecord::UpdatedAt), field("revision", &OperationRecord::Revision));

}  // namespace qb::gamehost::maintenance
