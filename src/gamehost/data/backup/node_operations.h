// Resumable operation checkpoints of the game host node and the backup index.
// A long operation (a backup, a maintenance run) keeps one record per
// operation in operation_checkpoints; the journal holds its request digest
// fixed, moves its state only along the component's transitions, never leaves
// a final state (except a READY backup being pruned) and raises its row
// revision by exactly 1 in a compare-and-set. A backup that creates an
// archive keeps its queryable index row in backup_index, written in the same
// transaction as its checkpoint.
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

inline constexpr std::string_view kNodeOperationBackup = "BACKUP";
inline constexpr std::string_view kNodeOperationMaintenance = "MAINTENANCE";
inline constexpr std::size_t kMaxNodeOperationPayload = 1'048'576;

using Digest32 = std::array<std::uint8_t, 32>;

// One checkpoint row; Payload is the component's own JSON record.
struct NodeOperationRecord {
  std::string Component;
  std::string OperationID;
  Digest32 RequestSHA256{};
  std::string State;
  encoding::Bytes Payload;
  Time UpdatedAt{};
  std::uint64_t RowRevision = 0;
  friend bool operator==(const NodeOperationRecord&, const NodeOperationRecord&) = default;
};

// One backup index row. An all-zero ContentSHA256 and an empty RelativePath
// are stored as NULL.
struct NodeBackupIndexRecord {
  std::string BackupID;
  std::string OperationID;
  std::string RepositoryID;
  std::string InstanceID;
  std::string Kind;
  std::string State;
  std::string RelativePath;
  Digest32 ContentSHA256{};
  std::int64_t SizeBytes = 0;
  std::int64_t EntryCount = 0;
  std::uint64_t ExpandedBytes = 0;
  encoding::Bytes MetadataJSON;
  std::optional<Time> CreatedAt;
  Time UpdatedAt{};
};

// The checks every stored record passes; breaches wrap ErrInvalidCommand.
Error validateNodeOperationRecord(const NodeOperationRecord& record);
Error validateNodeBackupIndex(const NodeBackupIndexRecord& index);
// A relative '/' path with non-empty elements, none "." or "..".
bool safeRelativeJournalPath(std::string_view path);
// Whether a component's record may move from one state to another.
bool validNodeOperationTransition(std::string_view component, std::string_view from, std::string_view to);
bool finalNodeOperationState(std::string_view component, std::string_view state);

// Creates or advances one checkpoint and, when index is given, its backup
// index row, in one transaction. ErrStaleRevision for a changed request
// digest, a final state, a forbidden move or a revision other than the
// stored one plus 1; a repeat of the stored row writes nothing.
Error SaveNodeOperation(Journal* journal, const Context& ctx, const NodeBackupIndexRecord* index,
                        const NodeOperationRecord& record);

// The checked row; the database's no-rows error when there is none.
Result<NodeOperationRecord> NodeOperation(Journal* journal, const Context& ctx, std::string_view component,
                                          std::string_view operation_id);

// Every checked row of a component in operation ID order.
Result<std::vector<NodeOperationRecord>> ListNodeOperations(Journal* journal, const Context& ctx,
                                                           std::string_view component);

}  // namespace qb::gamehost
