/*
 * Encodes command receipts, checkpoints and results as protobuf messages, written field by field
 * without generated classes. Each public encoder checks its input first, then appends fields in
 * ascending number to a buffer it returns by value; no state is kept between calls. Nested
 * messages are built in a buffer of their own and appended as length-delimited fields. The
 * deployment and Workshop checkpoints start from the plain checkpoint's bytes and add their fields
 * behind them. Receipts, results and item results share one failure encoding.
 */
#include "gamehost/protocol/control/receipts.h"

#include <chrono>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/command/deletion_wire.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/deletionwire/wire_forms.h"

namespace qb::gamehost {

namespace {

// The default text form of a detail value.
std::string detailText(const json::Value& v) {
  // Strings go out bare, without JSON quotes, and numbers keep their own text. Arrays and objects
  // become JSON; if that fails the text is empty, so the detail's key is still sent.
  switch (v.kind()) {
    case json::Kind::kString: return v.string_value();
    case json::Kind::kNumber: return v.number_text();
    case json::Kind::kBool: return v.bool_value() ? "true" : "false";
    case json::Kind::kNull: return "<nil>";
    default: {
      auto text = json::Marshal(v);
      return text ? *text : std::string();
    }
  }
}

// False is written as an explicit 0 and not left out, so a reader sees the field either way.
void appendBool(ControlBytes& out, std::uint32_t number, bool v) { appendControlVarint(out, number, v ? 1 : 0); }

// The digest travels as its raw bytes, not as hex text.
void appendDigest(ControlBytes& out, std::uint32_t number, const Digest& d) {
  appendControlBytes(out, number, ByteView(d));
}

}  // namespace

// Does no validation and cannot fail, so a caller has to check the failure before encoding it.
ControlBytes marshalControlFailure(const Failure& f) {
  ControlBytes out;
  appendControlVarint(out, 1, f.Category);
  appendControlBytes(out, 2, f.Code);
  // Field 3 repeats the code, so fields 2 and 3 are equal in every encoded failure.
  appendControlBytes(out, 3, f.Code);
  appendBool(out, 4, f.Retryable);
  // Zero or negative means no field 5; a negative count cast to unsigned would become a huge
  // delay. The cast to milliseconds drops fractions: 1500 ms gives 5: 1500, and 900 µs still gives
  // a field, with value 0.
  if (f.RetryAfter > Duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.RetryAfter).count();
    appendControlVarint(out, 5, static_cast<std::uint64_t>(ms));
  }
  // std::map keeps its keys in ascending byte order.
  for (const auto& [key, value] : f.Details) {
    // Each detail is its own key and value message under the repeated field 6, the shape protobuf
    // gives map entries.
    ControlBytes detail;
    appendControlBytes(detail, 1, key);
    appendControlBytes(detail, 2, detailText(value));
    appendControlBytes(out, 6, ByteView(detail));
  }
  return out;
}

Result<ControlBytes> MarshalCommandReceipt(std::string_view commandID, std::uint8_t state,
                                           const std::optional<Failure>& failure, std::uint64_t actualRevision) {
  // The last test demands a failure exactly for a rejection: state 1 with a failure compares true
  // with false, state 3 without one compares false with true, and both are refused.
  if (!StableIdentifier(commandID) || state < receiptStateAccepted || state > receiptStateRejected ||
      failure.has_value() != (state == receiptStateRejected)) {
    return Fail(ErrInvalidControlFrame);
  }
  ControlBytes out;
  appendControlBytes(out, 1, commandID);
  appendControlVarint(out, 2, state);
  if (failure) {
    // Validate gives an error when the failure is unfit, so true here means refuse.
    if (failure->Validate()) return Fail(ErrInvalidControlFrame);
    appendControlBytes(out, 3, ByteView(marshalControlFailure(*failure)));
  }
  // Written even when the revision is 0.
  appendControlVarint(out, 4, actualRevision);
  return out;
}

Result<ControlBytes> MarshalCommandCheckpoint(std::string_view commandID, const Checkpoint& c) {
  if (!StableIdentifier(commandID) || c.Validate()) return Fail(ErrInvalidControlFrame);
  ControlBytes out;
  appendControlBytes(out, 1, commandID);
  appendControlBytes(out, 2, c.StageKey);
  appendControlVarint(out, 3, c.Progress);
  appendBool(out, 4, c.Irreversible);
  appendDigest(out, 5, c.StateSHA256);
  appendControlTime(out, 6, c.ReachedAt);
  if (c.DeletionProgress) {
    // The version picks the field as well as the encoder, so at most one of fields 7 and 8
    // appears. An encoder's own error leaves through QB_TRY as it is.
    if (c.DeletionProgress->Version == 3) {
      auto encoded = QB_TRY(deletionwire::MarshalDirectProgress(*c.DeletionProgress));
      appendControlBytes(out, 8, ByteView(encoded));
    } else {
      auto encoded = QB_TRY(deletionwire::MarshalProgress(*c.DeletionProgress));
      appendControlBytes(out, 7, ByteView(encoded));
    }
  }
  return out;
}

Result<ControlBytes> MarshalDeploymentCheckpoint(std::string_view commandID, const Checkpoint& checkpoint,
                                                 const std::optional<downloadwire::Progress>& progress) {
  ControlBytes out = QB_TRY(MarshalCommandCheckpoint(commandID, checkpoint));
  // Without progress the bytes are exactly those of the plain checkpoint. Appending field 9 to a
  // finished message is valid because a protobuf message is just its fields in sequence.
  if (!progress) return out;
  auto encoded = downloadwire::Marshal(*progress);
  // Unlike an error from the deletion progress encoders, this one is replaced by
  // ErrInvalidControlFrame.
  if (!encoded) return Fail(ErrInvalidControlFrame);
  appendControlBytes(out, 9, ByteView(*encoded));
  return out;
}

Result<ControlBytes> MarshalWorkshopCheckpoint(const WorkshopCheckpointEvent& event, bool retired, Time now) {
  Checkpoint c;
  c.StageKey = event.Stage;
  // Hashes the very bytes sent as field 11, so a receiver can check one against the other.
  // Progress and the other fields not set here keep their defaults.
  c.StateSHA256 = crypto::Sha256Sum(ByteView(event.Encoded));
  c.ReachedAt = now;
  ControlBytes out = QB_TRY(MarshalCommandCheckpoint(event.CommandID, c));
  appendControlBytes(out, 11, ByteView(event.Encoded));
  appendControlVarint(out, 12, retired ? 2 : 1);
  return out;
}

Result<ControlBytes> marshalBackupArchiveResult(const BackupArchiveResult& b) {
  if (b.Validate()) return Fail(ErrInvalidControlFrame);
  ControlBytes out;
  appendControlBytes(out, 1, b.BackupID);
  appendControlBytes(out, 2, b.RepositoryID);
  appendControlVarint(out, 3, static_cast<std::uint64_t>(b.RepositoryRevision));
  appendControlVarint(out, 4, static_cast<std::uint64_t>(b.SizeBytes));
  appendDigest(out, 5, b.ArchiveSHA256);
  appendDigest(out, 6, b.FileManifestSHA256);
  // An empty game version is still written, as an empty field.
  appendControlBytes(out, 7, b.GameVersion);
  appendControlTime(out, 8, b.ReadyAt);
  return out;
}

Result<ControlBytes> MarshalCommandResult(std::string_view commandID, std::uint64_t sequence,
                                          const CommandResult& r, const WorkshopEventDecoders& workshop) {
  // Sequence 0 is never a valid command sequence here. The decoders go into Validate because a
  // Workshop event can only be judged through them.
  if (!StableIdentifier(commandID) || sequence == 0 || r.Validate(workshop)) return Fail(ErrInvalidControlFrame);
  ControlBytes out;
  appendControlBytes(out, 1, commandID);
  appendControlVarint(out, 2, r.State);
  if (r.Failure) appendControlBytes(out, 3, ByteView(marshalControlFailure(*r.Failure)));
  appendControlVarint(out, 4, r.ActualRevision);
  // One field 5 per item, in the order of the result. An item's failure is nested in the item,
  // apart from the failure of the whole result in field 3.
  for (const auto& item : r.ItemResults) {
    ControlBytes m;
    appendControlBytes(m, 1, item.ItemID);
    appendControlBytes(m, 2, item.Operation);
    appendControlBytes(m, 3, item.State);
    appendControlBytes(m, 4, item.PreviousState);
    appendControlBytes(m, 5, item.ResultingState);
    if (item.Failure) appendControlBytes(m, 6, ByteView(marshalControlFailure(*item.Failure)));
    appendBool(m, 7, item.Retryable);
    appendControlBytes(out, 5, ByteView(m));
  }
  appendDigest(out, 6, r.TerminalStateSHA256);
  appendControlVarint(out, 7, sequence);
  // The evidence blocks from here on are independent: each adds its field only when present, and
  // one result may carry several. A breach in any of them drops the whole result, since the buffer
  // is local.
  if (r.InstanceDeletionResult) {
    auto encoded = QB_TRY(MarshalInstanceDeletionResult(*r.InstanceDeletionResult));
    appendControlBytes(out, 8, ByteView(encoded));
  }
  if (r.BackupArchiveResult) {
    auto encoded = QB_TRY(marshalBackupArchiveResult(*r.BackupArchiveResult));
    appendControlBytes(out, 9, ByteView(encoded));
  }
  if (r.RootEmptyEvidenceResult) {
    const auto& e = *r.RootEmptyEvidenceResult;
    if (e.Validate()) return Fail(ErrInvalidControlFrame);
    ControlBytes m;
    appendBool(m, 1, e.Empty);
    appendControlVarint(m, 2, static_cast<std::uint64_t>(e.UnknownRootItemCount));
    appendControlTime(m, 3, e.CheckedAt);
    appendControlBytes(out, 10, ByteView(m));
  }
  if (r.ManagedDataExportArtifactResult) {
    const auto& e = *r.ManagedDataExportArtifactResult;
    if (e.Validate()) return Fail(ErrInvalidControlFrame);
    ControlBytes m;
    appendControlBytes(m, 1, e.ExportID);
    appendControlBytes(m, 2, e.SourceKind);
    appendControlBytes(m, 3, e.SourceID);
    appendControlVarint(m, 4, static_cast<std::uint64_t>(e.SizeBytes));
    appendDigest(m, 5, e.ArtifactSHA256);
    appendControlTime(m, 6, e.ReadyAt);
    appendControlBytes(out, 11, ByteView(m));
  }
  if (!r.WorkshopEvent.empty()) {
    // Calling an empty std::function would throw, so a missing decoder is turned into a refusal
    // first.
    if (!workshop.Binding) return Fail(ErrInvalidControlFrame);
    auto binding = workshop.Binding(ByteView(r.WorkshopEvent));
    // Keeps an event from being reported under another command: one bound to cmd-1 with sequence 8
    // is refused in the result of cmd-1 with sequence 9. A decoder error ends the same way.
    if (!binding || binding->CommandID != commandID || binding->CommandSequence != sequence) {
      return Fail(ErrInvalidControlFrame);
    }
    appendControlBytes(out, 13, ByteView(r.WorkshopEvent));
  }
  return out;
}

}  // namespace qb::gamehost
