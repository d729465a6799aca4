/*
 * Checks how a command ended and what it recorded on the way, and turns results into journal JSON
 * and back. CommandResult::Validate drives the work: typed evidence first, then the terminal
 * fields, the global failure and the items, stopping at the first broken rule. Refusals written
 * here are ErrInvalidCommand, either bare or wrapped with a message, so a caller can match one
 * error for both. The JSON functions do no validation, so a caller that needs both steps has to
 * run both.
 */
#include "gamehost/nodestate/command/result.h"

#include <algorithm>
#include <set>

#include "base/encoding/bytes.h"
#include "gamehost/nodestate/memorybudget/memorybudget.h"

namespace qb::gamehost {
namespace {

// Inclusive limit: an event of 1048576 bytes passes, one of 1048577 is refused.
constexpr std::size_t kMaxModStateEventBytes = 1048576;

// The mirror of a failure with its duration as nanoseconds, for the binding.
struct failureJSON {
  std::map<std::string, json::Value> details;
  ErrorCategory category = 0;
  std::string code;
  bool retryable = false;
  std::int64_t retry_after = 0;
};

// Only details is left out when empty; a zero delay is still written, as "retry_after":0.
QB_JSON_FIELDS(failureJSON, field("details", &failureJSON::details, omitempty),
               field("category", &failureJSON::category), field("code", &failureJSON::code),
               field("retryable", &failureJSON::retryable), field("retry_after", &failureJSON::retry_after));

// Runs before State has been range-checked. A partial result (state 2) can never carry a Workshop
// event: items are refused here, while CommandResult::Validate requires them for that state.
Error validateWorkshopEvent(const CommandResult& r, const WorkshopEventStageDecoder& decode) {
  if (!decode) return ErrInvalidCommand;
  qb::Result<std::string> stage = decode(r.WorkshopEvent);
  if (!stage) return ErrInvalidCommand;
  if (*stage != "SEALED" && *stage != "FAILED" && *stage != "REVOKED" && *stage != "LOGIN_REQUIRED") {
    return ErrInvalidCommand;
  }
  if (r.ModStateSnapshot || !r.ItemResults.empty() || r.InstanceDeletionResult || r.BackupArchiveResult ||
      r.RootEmptyEvidenceResult || r.ManagedDataExportArtifactResult) {
    return ErrInvalidCommand;
  }
  // SEALED and success imply each other. SEALED with state 3 compares true with false and is
  // refused; FAILED with state 3 compares false with false and passes.
  if ((*stage == "SEALED") != (r.State == 1)) return ErrInvalidCommand;
  return {};
}

// The presence of Failure, not the text of State, decides whether the item failed, and the verdict
// goes back through failed. The set holds views into the item IDs, so the items must stay in place
// while it is in use.
Error validateItem(const ItemResult& item, std::set<std::string_view>& seen, bool& failed) {
  QB_CHECK(validateIdentifier("result item ID", item.ItemID));
  if (!StableKey(item.Operation) || !StableKey(item.State)) {
    return Errorf("%w: result item operation or state is invalid", ErrInvalidCommand);
  }
  if (!seen.insert(item.ItemID).second) return Errorf("%w: result item IDs must be unique", ErrInvalidCommand);
  if (item.Failure) {
    if (item.PreviousState.empty()) return Errorf("%w: failed result item requires previous state", ErrInvalidCommand);
    QB_CHECK(item.Failure->Validate());
    if (item.Retryable != item.Failure->Retryable) {
      return Errorf("%w: result item retryability is inconsistent", ErrInvalidCommand);
    }
    failed = true;
  } else {
    if (item.Retryable) return Errorf("%w: retryable result item requires a stable failure", ErrInvalidCommand);
    if (item.ResultingState.empty()) {
      return Errorf("%w: successful result item requires resulting state", ErrInvalidCommand);
    }
    failed = false;
  }
  // The state that the outcome does not require may still be given, but then it must have
  // identifier form.
  if (!item.PreviousState.empty()) QB_CHECK(validateIdentifier("result item previous state", item.PreviousState));
  if (!item.ResultingState.empty()) QB_CHECK(validateIdentifier("result item resulting state", item.ResultingState));
  return {};
}

}  // namespace

// Details are checked first and refused with the bare error, so bad details hide any other broken
// rule.
Error Failure::Validate() const {
  if (!Details.empty() && !memorybudget::SafeDetails(Details)) return ErrInvalidCommand;
  // A delay needs Retryable: 5 s with Retryable false is refused, while Retryable with a zero
  // delay passes.
  if (Category < 1 || Category > 8 || !StableKey(Code) || RetryAfter < Duration::zero() ||
      (!Retryable && RetryAfter != Duration::zero())) {
    return Errorf("%w: failure is invalid", ErrInvalidCommand);
  }
  return {};
}

Error Checkpoint::Validate() const {
  // The nested error is replaced by the bare one, so its message does not reach the caller.
  if (DeletionProgress && DeletionProgress->Validate()) return ErrInvalidCommand;
  if (!StableKey(StageKey) || Progress > 100 || ReachedAt == Time{} || encoding::AllZero(StateSHA256)) {
    return Errorf("%w: checkpoint is invalid", ErrInvalidCommand);
  }
  return {};
}

Error BackupArchiveResult::Validate() const {
  // Revisions start at 1, but a size of 0 is allowed. GameVersion may be empty and is limited to
  // 128 bytes.
  if (!StableIdentifier(BackupID) || !StableIdentifier(RepositoryID) || RepositoryRevision <= 0 || SizeBytes < 0 ||
      encoding::AllZero(ArchiveSHA256) || encoding::AllZero(FileManifestSHA256) || GameVersion.size() > 128 || ReadyAt == Time{}) {
    return Errorf("%w: backup archive result is invalid", ErrInvalidCommand);
  }
  return {};
}

Error RootEmptyEvidenceResult::Validate() const {
  if (UnknownRootItemCount < 0 || CheckedAt == Time{}) {
    return Errorf("%w: root empty evidence result is invalid", ErrInvalidCommand);
  }
  return {};
}

Error ManagedDataExportArtifactResult::Validate() const {
  bool kind = SourceKind == "BACKUP" || SourceKind == "CONFIG" || SourceKind == "RETAINED" || SourceKind == "LIVE_SAVE";
  if (!StableIdentifier(ExportID) || !kind || !StableIdentifier(SourceID) || SizeBytes < 0 ||
      encoding::AllZero(ArtifactSHA256) || ReadyAt == Time{}) {
    return Errorf("%w: managed data export artifact result is invalid", ErrInvalidCommand);
  }
  return {};
}

// The order decides which error a result with several broken rules reports: evidence is judged
// before the general terminal rules, mostly with the bare error.
Error CommandResult::Validate(const WorkshopEventDecoders& workshop) const {
  if (!WorkshopEvent.empty()) QB_CHECK(validateWorkshopEvent(*this, workshop.Stage));
  if (ModStateSnapshot) {
    if (State != 1 || ModStateSnapshot->Generation > kMaxSQLiteInteger ||
        ModStateSnapshot->Event.size() > kMaxModStateEventBytes) {
      return ErrInvalidCommand;
    }
  }
  if (InstanceDeletionResult) {
    const auto& d = *InstanceDeletionResult;
    // Deletion evidence belongs to success, with one exception: a state 3 result may carry it when
    // it holds a direct outcome.
    if (State != 1 && !(State == 3 && d.DirectOutcome)) return ErrInvalidCommand;
    if (d.Validate()) return ErrInvalidCommand;
    // Failure may still be absent here, because its presence is checked only further down; an
    // empty code is passed in that case.
    if (d.DirectOutcome &&
        !d.DirectOutcome->MatchesTerminal(State == 1, State == 3, Failure ? std::string_view(Failure->Code) : "")) {
      return ErrInvalidCommand;
    }
  }
  if (BackupArchiveResult && (State != 1 || BackupArchiveResult->Validate())) return ErrInvalidCommand;
  if (RootEmptyEvidenceResult && (State != 1 || RootEmptyEvidenceResult->Validate())) return ErrInvalidCommand;
  if (ManagedDataExportArtifactResult && (State != 1 || ManagedDataExportArtifactResult->Validate())) {
    return ErrInvalidCommand;
  }
  if (State < 1 || State > 5 || ActualRevision > kMaxSQLiteInteger || FinishedAt == Time{} ||
      encoding::AllZero(TerminalStateSHA256)) {
    return Errorf("%w: terminal result is invalid", ErrInvalidCommand);
  }
  // State is known to be 1 to 5 by now, so these two rules split it fully: 1 and 2 forbid a global
  // failure, 3 to 5 require one.
  if (State <= 2 && Failure) return Errorf("%w: successful result cannot contain global failure", ErrInvalidCommand);
  if (State >= 3 && !Failure) return Errorf("%w: unsuccessful result requires a stable failure", ErrInvalidCommand);
  if (Failure) QB_CHECK(Failure->Validate());
  if (State == 2 && ItemResults.empty()) return Errorf("%w: partial result requires item results", ErrInvalidCommand);
  std::set<std::string_view> seen;
  bool anyFailed = false;
  bool anySucceeded = false;
  for (const ItemResult& item : ItemResults) {
    bool failed = false;
    QB_CHECK(validateItem(item, seen, failed));
    (failed ? anyFailed : anySucceeded) = true;
  }
  // An empty list was refused above; this also refuses a list whose items all ended the same way.
  // States 3 to 5 accept any mix of items, or none.
  if (State == 2 && !(anyFailed && anySucceeded)) {
    return Errorf("%w: partial result requires both successful and failed items", ErrInvalidCommand);
  }
  if (State == 1 && anyFailed) return Errorf("%w: successful result contains failed items", ErrInvalidCommand);
  return {};
}

void JSONEncode(json::Writer& w, const Failure& f) {
  json::Encode(w, failureJSON{f.Details, f.Category, f.Code, f.Retryable, f.RetryAfter.count()});
}

// The temporary starts from the current values of out, and out is assigned only after decoding
// succeeds, so a failed decode leaves it unchanged.
Error JSONDecode(const json::Value& in, Failure& out, json::DecodeContext& ctx) {
  failureJSON j{out.Details, out.Category, out.Code, out.Retryable, out.RetryAfter.count()};
  QB_CHECK(ctx.Decode(in, j));
  out = Failure{std::move(j.details), j.category, std::move(j.code), j.retryable, Duration(j.retry_after)};
  return {};
}

qb::Result<std::string> MarshalResult(const CommandResult& r) { return json::Marshal(r); }

qb::Result<CommandResult> UnmarshalResult(std::string_view document) {
  return json::Unmarshal<CommandResult>(document, json::DecodeOptions::Strict());
}

}  // namespace qb::gamehost
