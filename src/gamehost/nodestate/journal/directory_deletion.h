// The journal rows of a directory deletion and of a proved creation
// absence. A directory deletion keeps one record (intent, root and both
// identities, the frozen totals and manifest digest, and the progress
// columns that only move forward), the frozen list of entries, and the
// batches, each journaled with its content digests before any of its files
// is touched and committed once its removals are durable; committed batches
// are chained into one digest. Every row is checked on load: a damaged or
// foreign row is ErrJournalCorrupt, never a partial value that could steer
// a deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

inline constexpr std::uint64_t kDirectoryDeletionMaxEntries = 100000;
inline constexpr std::uint64_t kDirectoryDeletionMaxBytes = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kDirectoryBatchMaxEntries = 128;
inline constexpr std::size_t kDirectoryFreezeChunk = 1024;

struct directoryDeletionRecord {
  InstanceDeletionIntent Intent;
  std::string Root;
  std::string RootIdentity;
  std::string ParentIdentity;
  std::uint64_t TotalEntries = 0;
  std::uint64_t TotalBytes = 0;
  Digest ManifestSHA256{};
  // Kept in columns, not in the record's JSON.
  std::uint64_t Next = 0;
  std::uint64_t CompletedBytes = 0;
  std::uint64_t Sequence = 0;
  Digest BatchesSHA256{};
  std::uint32_t Attempt = 0;
  std::optional<deletionwire::Evidence> Evidence;
};

// One enumerated object. Relative is "." for the root, otherwise a clean
// relative path with "/" separators.
struct directoryDeletionEntry {
  std::string Relative;
  std::string Identity;
  std::string ParentIdentity;
  bool Directory = false;
  std::int64_t Size = 0;
  std::int64_t ModifiedAt = 0;  // Unix nanoseconds
  friend bool operator==(const directoryDeletionEntry&, const directoryDeletionEntry&) = default;
};

struct directoryDeletionBatch {
  std::uint64_t Sequence = 0;
  std::uint64_t First = 0;
  std::vector<Digest> Digests;  // content SHA-256 of a file, zero for a directory
  std::uint64_t Bytes = 0;
  Time PreparedAt{};
  friend bool operator==(const directoryDeletionBatch&, const directoryDeletionBatch&) = default;
};

// The record's JSON: its first seven fields.
struct directoryRecordForm {
  InstanceDeletionIntent Intent;
  std::string Root;
  std::string RootIdentity;
  std::string ParentIdentity;
  std::uint64_t TotalEntries = 0;
  std::uint64_t TotalBytes = 0;
  Digest ManifestSHA256{};
};

QB_JSON_FIELDS(directoryRecordForm, field("intent", &directoryRecordForm::Intent),
               field("root", &directoryRecordForm::Root), field("root_identity", &directoryRecordForm::RootIdentity),
               field("parent_identity", &directoryRecordForm::ParentIdentity),
               field("total_entries", &directoryRecordForm::TotalEntries),
               field("total_bytes", &directoryRecordForm::TotalBytes),
               field("manifest_sha256", &directoryRecordForm::ManifestSHA256));
QB_JSON_FIELDS(directoryDeletionEntry, field("relative", &directoryDeletionEntry::Relative),
               field("identity", &directoryDeletionEntry::Identity),
               field("parent_identity", &directoryDeletionEntry::ParentIdentity),
               field("directory", &directoryDeletionEntry::Directory), field("size", &directoryDeletionEntry::Size),
               field("modified_at", &directoryDeletionEntry::ModifiedAt));
QB_JSON_FIELDS(directoryDeletionBatch, field("sequence", &directoryDeletionBatch::Sequence),
               field("first", &directoryDeletionBatch::First), field("digests", &directoryDeletionBatch::Digests),
               field("bytes", &directoryDeletionBatch::Bytes),
               field("prepared_at", &directoryDeletionBatch::PreparedAt));

// SHA-256 of "quillbrook/directory-deletion-batches/v2".
Digest directoryBatchChainSeed();
// SHA-256 of the chain followed by the batch digest.
Digest directoryBatchChainNext(const Digest& chain, const Digest& batch);

// One record, checked; ErrRecordNotFound unchanged when there is none.
Result<directoryDeletionRecord> loadDirectoryDeletion(RuntimeStatement& db, std::string_view command_id);

// Inserts the record (ErrDeletionBusy while a data reference holds the
// instance) or counts a further attempt of the stored one, which must answer
// the same intent (else ErrJournalCorrupt).
Result<directoryDeletionRecord> beginDirectoryDeletion(Journal& journal, const Context& ctx, const Command& command,
                                                       const directoryDeletionRecord& initial);

// Stores the entries in transactions of 1,024 and sets the record's totals
// and manifest once.
Error freezeDirectoryEntries(Journal& journal, const Context& ctx, std::string_view command_id,
                             directoryDeletionRecord& record, const std::vector<directoryDeletionEntry>& entries);
Result<std::vector<directoryDeletionEntry>> directoryEntries(Journal& journal, const Context& ctx,
                                                             std::string_view command_id,
                                                             const directoryDeletionRecord& record);

Result<std::optional<directoryDeletionBatch>> directoryPreparedBatch(Journal& journal, const Context& ctx,
                                                                     std::string_view command_id,
                                                                     const directoryDeletionRecord& record);
Error prepareDirectoryBatch(Journal& journal, const Context& ctx, std::string_view command_id,
                            const directoryDeletionBatch& batch);
Error commitDirectoryBatch(Journal& journal, const Context& ctx, std::string_view command_id,
                           directoryDeletionRecord& record, const directoryDeletionBatch& batch);
// Sets the evidence once every entry is committed (ErrCheckpointRegression
// otherwise).
Error storeDirectoryEvidence(Journal& journal, const Context& ctx, std::string_view command_id,
                             const directoryDeletionRecord& record);

// The directory record against a terminal result that carries directory
// evidence, inside the transaction that stores it.
Error validateExecutedDirectoryDeletion(RuntimeStatement& db, const Command& command, const CommandResult& result);

// Freezes a proved absence for the command (ErrJournalCorrupt when a
// directory record exists or a stored absence answers another intent,
// ErrDeletionBusy while a data reference holds the instance).
Error beginCreationAbsence(Journal& journal, const Context& ctx, const Command& command,
                           const InstanceDeletionIntent& intent);
Result<bool> creationAbsenceFrozen(Journal& journal, const Context& ctx, std::string_view command_id);
// Stores the result's JSON against the frozen intent digest.
Error storeCreationAbsenceEvidence(Journal& journal, const Context& ctx, std::string_view command_id,
                                   const Digest& intent_sha, std::string_view evidence_json);
Error validateExecutedCreationAbsence(RuntimeStatement& db, const Command& command, const CommandResult& result);

}  // namespace qb::gamehost
