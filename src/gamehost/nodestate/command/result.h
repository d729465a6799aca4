// How a journaled command ends and what it records on the way: the terminal
// CommandResult with its stable Failure, per-item outcomes and typed evidence, and
// the resumable Checkpoint. Both are validated before they are stored or
// sent; the result's journal document (MarshalResult) is deterministic, so
// its SHA-256 identifies it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"

namespace qb::gamehost {

// 1 succeeded, 2 partially succeeded, 3 failed with nothing changed,
// 4 canceled, 5 failed after a rollback.
using TerminalState = std::uint8_t;
// 1 to 8; shared with the control server, no names on the node.
using ErrorCategory = std::uint8_t;

// The stable failure of a result or of one item.
struct Failure {
  std::map<std::string, json::Value> Details;  // only a memory-budget detail set
  ErrorCategory Category = 0;
  std::string Code;
  bool Retryable = false;
  Duration RetryAfter{0};
  friend bool operator==(const Failure&, const Failure&) = default;
  Error Validate() const;
};

struct Checkpoint {
  std::optional<deletionwire::Progress> DeletionProgress;
  std::string StageKey;
  std::uint8_t Progress = 0;  // percent
  bool Irreversible = false;
  Digest StateSHA256{};
  Time ReachedAt{};
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  Error Validate() const;
};

struct ItemResult {
  std::string ItemID;
  std::string Operation;
  std::string State;
  std::string PreviousState;
  std::string ResultingState;
  std::optional<::qb::gamehost::Failure> Failure;
  bool Retryable = false;
  friend bool operator==(const ItemResult&, const ItemResult&) = default;
};

struct BackupArchiveResult {
  std::string BackupID;
  std::string RepositoryID;
  std::int64_t RepositoryRevision = 0;
  std::int64_t SizeBytes = 0;
  Digest ArchiveSHA256{};
  Digest FileManifestSHA256{};
  std::string GameVersion;
  Time ReadyAt{};
  friend bool operator==(const BackupArchiveResult&, const BackupArchiveResult&) = default;
  Error Validate() const;
};

struct RootEmptyEvidenceResult {
  bool Empty = false;
  std::int64_t UnknownRootItemCount = 0;
  Time CheckedAt{};
  friend bool operator==(const RootEmptyEvidenceResult&, const RootEmptyEvidenceResult&) = default;
  Error Validate() const;
};

struct ManagedDataExportArtifactResult {
  std::string ExportID;
  std::string SourceKind;
  std::string SourceID;
  std::int64_t SizeBytes = 0;
  Digest ArtifactSHA256{};
  Time ReadyAt{};
  friend bool operator==(const ManagedDataExportArtifactResult&, const ManagedDataExportArtifactResult&) = default;
  Error Validate() const;
};

// The mod state a mod-management command leaves behind.
struct ModStateSnapshot {
  std::uint64_t Generation = 0;
  json::Bytes Event;  // the mod manager's state event, carried unopened
  friend bool operator==(const ModStateSnapshot&, const ModStateSnapshot&) = default;
};

// The binding of a stored Workshop acquisition event: the command it belongs
// to.
struct WorkshopEventBinding {
  std::string CommandID;
  std::uint64_t CommandSequence = 0;
};

// How the node reads the Workshop acquisition events it carries in the mod
// manager's binary wire form: the event's stage, and the command it is bound
// to, each or a decode error. The mod manager's wire codec supplies both; the
// service's assembly builds the set once and gives it to the game host
// journal, whose stored results the control session sends. Wherever a
// decoder is missing, a result that carries a Workshop event is refused.
using WorkshopEventStageDecoder = std::function<qb::Result<std::string>(encoding::ByteView)>;
using WorkshopEventBindingDecoder = std::function<qb::Result<WorkshopEventBinding>(encoding::ByteView)>;
struct WorkshopEventDecoders {
  WorkshopEventStageDecoder Stage;
  WorkshopEventBindingDecoder Binding;
};

// The terminal result of a command (the system calls it Result; renamed so it
// does not hide qb::Result<T> inside this namespace).
struct CommandResult {
  TerminalState State = 0;
  std::optional<::qb::gamehost::ModStateSnapshot> ModStateSnapshot;
  json::Bytes WorkshopEvent;
  std::optional<::qb::gamehost::InstanceDeletionResult> InstanceDeletionResult;
  std::optional<::qb::gamehost::BackupArchiveResult> BackupArchiveResult;
  std::optional<::qb::gamehost::RootEmptyEvidenceResult> RootEmptyEvidenceResult;
  std::optional<::qb::gamehost::ManagedDataExportArtifactResult> ManagedDataExportArtifactResult;
  std::optional<::qb::gamehost::Failure> Failure;
  std::uint64_t ActualRevision = 0;
  std::vector<ItemResult> ItemResults;
  Digest TerminalStateSHA256{};
  Time FinishedAt{};
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
  // A Workshop event in the result is read with workshop's stage decoder;
  // without one such a result does not validate.
  Error Validate(const WorkshopEventDecoders& workshop = {}) const;
};

// The result's journal document: keys in field order, empty optional fields
// left out, digests as arrays of 32 integers, byte strings as padded base64,
// times as RFC 3339 with nanoseconds, no white space, HTML characters escaped.
qb::Result<std::string> MarshalResult(const CommandResult& r);
// Reads a journal document back (unknown keys are refused; a stored result
// is always one this writer produced). Does not validate.
qb::Result<CommandResult> UnmarshalResult(std::string_view document);

// The JSON form of a failure inside other documents.
void JSONEncode(json::Writer& w, const Failure& f);
Error JSONDecode(const json::Value& in, Failure& out, json::DecodeContext& ctx);

QB_JSON_FIELDS(ItemResult, field("item_id", &ItemResult::ItemID), field("operation", &ItemResult::Operation),
               field("state", &ItemResult::State), field("previous_state", &ItemResult::PreviousState, omitempty),
               field("resulting_state", &ItemResult::ResultingState, omitempty),
               field("failure", &ItemResult::Failure, omitempty), field("retryable", &ItemResult::Retryable));

QB_JSON_FIELDS(BackupArchiveResult, field("backup_id", &BackupArchiveResult::BackupID),
               field("repository_id", &BackupArchiveResult::RepositoryID),
               field("repository_revision", &BackupArchiveResult::RepositoryRevision),
               field("size_bytes", &BackupArchiveResult::SizeBytes),
               field("archive_sha256", &BackupArchiveResult::ArchiveSHA256),
               field("file_manifest_sha256", &BackupArchiveResult::FileManifestSHA256),
               field("game_version", &BackupArchiveResult::GameVersion, omitempty),
               field("ready_at", &BackupArchiveResult::ReadyAt));

QB_JSON_FIELDS(RootEmptyEvidenceResult, field("empty", &RootEmptyEvidenceResult::Empty),
               field("unknown_root_item_count", &RootEmptyEvidenceResult::UnknownRootItemCount),
               field("checked_at", &RootEmptyEvidenceResult::CheckedAt));

QB_JSON_FIELDS(ManagedDataExportArtifactResult, field("export_id", &ManagedDataExportArtifactResult::ExportID),
               field("source_kind", &ManagedDataExportArtifactResult::SourceKind),
               field("source_id", &ManagedDataExportArtifactResult::SourceID),
               field("size_bytes", &ManagedDataExportArtifactResult::SizeBytes),
               field("artifact_sha256", &ManagedDataExportArtifactResult::ArtifactSHA256),
               field("ready_at", &ManagedDataExportArtifactResult::ReadyAt));

QB_JSON_FIELDS(ModStateSnapshot, field("generation", &ModStateSnapshot::Generation),
               field("event", &ModStateSnapshot::Event, omitempty));

QB_JSON_FIELDS(CommandResult, field("state", &CommandResult::State),
               field("mod_state_snapshot", &CommandResult::ModStateSnapshot, omitempty),
               field("workshop_event", &CommandResult::WorkshopEvent, omitempty),
               field("instance_deletion_result", &CommandResult::InstanceDeletionResult, omitempty),
               field("backup_archive_result", &CommandResult::BackupArchiveResult, omitempty),
               field("root_empty_evidence_result", &CommandResult::RootEmptyEvidenceResult, omitempty),
               field("managed_data_export_artifact_result", &CommandResult::ManagedDataExportArtifactResult, omitempty),
               field("failure", &CommandResult::Failure, omitempty), field("actual_revision", &CommandResult::ActualRevision),
               field("item_results", &CommandResult::ItemResults, omitempty),
               field("terminal_state_sha256", &CommandResult::TerminalStateSHA256),
               field("finished_at", &CommandResult::FinishedAt));

}  // namespace qb::gamehost
