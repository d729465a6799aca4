// The mod command handler: Execute and every rule that turns a mod outcome
// into a game host result.
#include "gamehost/modexecution/handler.h"

#include <array>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/redact/redact.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/modexecution/host_authority.h"
#include "modmanager/domain/errors.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/wire/events.h"
#include "modmanager/wire/features.h"

namespace qb::gamehost::modexecution {

namespace {

using mm::domain::ErrorCode;

// The category of each failure that modFailure builds, whatever its code.
constexpr ErrorCategory kModCategory = 5;
// Takes the place of the original code once the journal shows that an apply or resume command was
// not admitted.
constexpr std::string_view kDispatchNotExecuted = "MOD_DISPATCH_NOT_EXECUTED";
// Bounds the terminal callback, which no longer follows the command's own cancellation.
constexpr Duration kTerminalCallbackLimit = std::chrono::seconds(30);

// Hashes both texts as one run of bytes with nothing between them: "ab" and "c" give the same
// digest as "a" and "bc". Callers therefore put their own ":" in front of the second text.
Digest textDigest(std::string_view a, std::string_view b) {
  crypto::Sha256 h;
  h.Update(encoding::AsBytes(a));
  h.Update(encoding::AsBytes(b));
  return h.Final();
}

// SHA-256 of the command ID, ":" and the code.
Digest codeDigest(const Command& command, std::string_view wire_code) {
  return textDigest(command.ID, ":" + std::string(wire_code));
}

// Sets just the category and the code, so the text of a cause does not enter the result.
Failure modFailure(std::string_view wire_code) {
  Failure f;
  f.Category = kModCategory;
  f.Code = std::string(wire_code);
  return f;
}

bool isRollbackState(const mm::domain::OperationState& state, std::string_view name) { return state.String() == name; }

// The first known mod execution code in err's chain.
std::optional<ErrorCode> knownCodeIn(const Error& err) {
  // Has to hold the same seventeen codes as the list in knownModExecutionError. The order matters
  // too, since the loop below returns the first entry that matches.
  static const std::array<ErrorCode, 17> codes = {
      mm::domain::CodeNotFound,         mm::domain::CodePlanStale,          mm::domain::CodeRateLimited,
      mm::domain::CodeWriteFailed,      mm::domain::CodeFileConflict,       mm::domain::CodeInvalidInput,
      mm::domain::CodeUnauthenticated,  mm::domain::CodeNodeUnavailable,    mm::domain::CodeRecoveryRequired,
      mm::domain::CodeOperationConflict, mm::domain::CodeOwnershipConflict, mm::domain::CodeSourceUnavailable,
      mm::domain::CodeDependencyConflict, mm::domain::CodeInstanceNotStopped,
      mm::domain::CodeCapabilityUnavailable, mm::domain::CodeTutorialAssetMissing,
      mm::domain::CodeConfigReferenceInvalid};
  // The first code the chain carries decides, when it is a known one.
  ErrorCode first = mm::domain::CodeOf(err);
  if (!first.empty() && knownModExecutionError(first)) return first;
  // Reached when the first code is missing or not a known one. Array order then decides: an error
  // with both MOD_WRITE_FAILED and MOD_RATE_LIMITED gives MOD_RATE_LIMITED.
  for (const ErrorCode& c : codes) {
    if (mm::domain::HasCode(err, c)) return c;
  }
  // Without a code modDispatchFailure hands the cause back as an error, and the logged reason
  // becomes UNKNOWN.
  return std::nullopt;
}

// The same condition arrives in two forms, as the wire layer's error and as a domain code; both
// must lead to one answer.
bool capabilityUnavailable(const Error& err) {
  return Is(err, mm::modwire::CapabilityUnavailable) || mm::domain::HasCode(err, mm::domain::CodeCapabilityUnavailable);
}

// Passes each call through with its arguments unchanged and maps no errors, so the handler sees
// the dispatcher's own outcomes.
class commandsOverNode final : public ModCommands {
 public:
  explicit commandsOverNode(mm::node::Commands& c) : c_(c) {}
  std::pair<mm::node::Outcome, Error> Dispatch(const Context& ctx, const mm::node::Authority& authority,
                                               std::uint32_t kind, std::uint32_t tag,
                                               encoding::ByteView payload) override {
    return c_.Dispatch(ctx, authority, kind, tag, payload);
  }
  Result<bool> HasCommandAttempt(const Context& ctx, const mm::domain::ID& command, const mm::domain::ID& host,
                                 const mm::domain::ID& instance, std::uint64_t sequence) override {
    return c_.HasCommandAttempt(ctx, command, host, instance, sequence);
  }
  Error Recover(const Context& ctx, const mm::node::PersistFunc& persist) override { return c_.Recover(ctx, persist); }
  Error ReplayPending(const Context& ctx, mm::commit::ReceiptSink* sink) override {
    return c_.ReplayPending(ctx, sink);
  }
  Error ReplayInFlightProgress(const Context& ctx, mm::commit::ReceiptSink* sink) override {
    return c_.ReplayInFlightProgress(ctx, sink);
  }
  Error Replay(const Context& ctx, const mm::domain::ID& operation, mm::commit::ReceiptSink* sink) override {
    return c_.Replay(ctx, operation, sink);
  }

 private:
  mm::node::Commands& c_;
};

}  // namespace

std::unique_ptr<ModCommands> nodeCommands(mm::node::Commands& commands) {
  return std::make_unique<commandsOverNode>(commands);
}

// Types 22 to 27 map to fields 30 to 35: 22 + 8 = 30 and 27 + 8 = 35. Execute refuses a command
// whose tag is 0.
std::uint32_t modCommandTag(CommandType type) {
  const auto t = static_cast<std::uint32_t>(type);
  return t >= 22 && t <= 27 ? t + 8 : 0;
}

bool knownModExecutionError(const ErrorCode& c) {
  // Compared by text. CAPABILITY_UNAVAILABLE without its prefix is absent on purpose of the rule:
  // modDispatchFailure writes that form itself, and a completion carrying it is refused.
  static const std::array<std::string_view, 17> known = {
      "MOD_NOT_FOUND",          "MOD_PLAN_STALE",           "MOD_RATE_LIMITED",
      "MOD_WRITE_FAILED",       "MOD_FILE_CONFLICT",        "MOD_INVALID_INPUT",
      "MOD_UNAUTHENTICATED",    "MOD_NODE_UNAVAILABLE",     "MOD_RECOVERY_REQUIRED",
      "MOD_OPERATION_CONFLICT", "MOD_OWNERSHIP_CONFLICT",   "MOD_SOURCE_UNAVAILABLE",
      "MOD_DEPENDENCY_CONFLICT", "MOD_INSTANCE_NOT_STOPPED", "MOD_CAPABILITY_UNAVAILABLE",
      "MOD_TUTORIAL_ASSET_MISSING", "MOD_CONFIG_REFERENCE_INVALID"};
  for (std::string_view k : known) {
    if (k == c.Text()) return true;
  }
  return false;
}

// The order decides for a cause that fits several cases. An untrusted signature keeps its own
// reason here, although the command's result reports it as MOD_PLAN_STALE.
std::string sanitizedModDispatchReason(const Error& cause) {
  if (Is(cause, mm::signing::ErrUntrusted)) return "MOD_SIGNATURE_UNTRUSTED";
  if (capabilityUnavailable(cause)) return "CAPABILITY_UNAVAILABLE";
  if (Is(cause, mm::domain::ErrInvalidValue)) return "MOD_INVALID_INPUT";
  if (auto known = knownCodeIn(cause)) return known->Text();
  return "UNKNOWN";
}

bool matchesModCommand(const Command& command, const mm::modwire::Binding& binding) {
  // Validate returns an error, so the negation means a valid binding. The sequence counts as well:
  // a binding for the same command ID with another sequence does not match.
  return !binding.Validate() && binding.CommandID.String() == command.ID &&
         binding.InstanceID.String() == command.TargetID && binding.HostID.String() == command.HostID &&
         binding.CommandSequence == command.Sequence;
}

// Execute hashes this exact text into the result's state digest, so a change in key order or
// spacing changes the digest. Generation 7 without an event gives {"generation":7}.
std::string modStateSnapshotJSON(const ModStateSnapshot& snapshot) {
  std::string out = "{\"generation\":" + std::to_string(snapshot.Generation);
  // Base64 has no quotes or backslashes, so the value needs no JSON escaping. An empty event
  // leaves the key out altogether.
  if (!snapshot.Event.empty()) out += ",\"event\":\"" + encoding::StdEncoding.Encode(snapshot.Event) + "\"";
  out += "}";
  return out;
}

// Stores its parts unchecked; the factory below refuses missing ones. The journal and the clock
// are not owned and must outlive the handler. The wake channel has room for one entry.
ModManagementHandler::ModManagementHandler(Journal* common, std::shared_ptr<ModCommands> commands,
                                           ModDispatchAuthority authority, const qb::Clock& clock)
    : common_(common),
      commands_(std::move(commands)),
      authority_(std::move(authority)),
      clock_(clock),
      receiptsWake_(1) {}

Result<std::shared_ptr<ModManagementHandler>> NewModManagementHandler(Journal* common,
                                                                      std::shared_ptr<ModCommands> commands,
                                                                      ModDispatchAuthority authority,
                                                                      const qb::Clock& clock) {
  if (common == nullptr || !commands || !authority) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  return std::make_shared<ModManagementHandler>(common, std::move(commands), std::move(authority), clock);
}

// A full channel makes the send fail, and that is ignored: ten receipts before the session wakes
// leave one wake. A wake says that receipts wait, not how many.
void ModManagementHandler::NotifyReceipt() { (void)receiptsWake_.TrySend(std::monostate{}); }

// Keeps a result from finishing before its command was issued, as when clocks differ: issued at
// second 5 and finished at second 3 gives second 5.
Time ModManagementHandler::modFinishedAt(const Command& command, Time finished) const {
  return finished < command.IssuedAt ? command.IssuedAt : finished;
}

// Reads the outcome in a fixed order: receipt, error, snapshot, accepted cancel. Failures of the
// lookup, the binding check and the dispatch go through dispatchFailureAt, which decides whether
// they become a result or stay an error.
qb::Result<CommandResult> ModManagementHandler::Execute(const Context& ctx, Execution& execution,
                                                        const Command& command) {
  const Bytes* payload = modPayloadBytes(command);
  const std::uint32_t tag = modCommandTag(command.Type);
  if (payload == nullptr || tag == 0) return Fail(ErrInvalidCommand);
  // The execution must have been opened for this command, target and expected revision. These
  // refusals come before the client session exists, so there is nothing to close yet.
  if (!execution.MatchesCommandScope(command.ID, command.TargetID, command.ExpectedActualRevision)) {
    return Fail(ErrInvalidCommand);
  }
  auto [cmdCtx, close] = withModExecutionClientSession(withModExecutionCommand(ctx, command));
  // Closes the client session on every way out from here, including the early returns of QB_CHECK
  // and QB_TRY.
  struct closeOnExit {
    std::function<void()>& close;
    ~closeOnExit() { close(); }
  } closing{close};

  auto authority = authority_(cmdCtx, command);
  if (!authority) return dispatchFailureAt(cmdCtx, command, "authority_lookup", authority.error());
  // An authority bound to another command, instance, host or sequence must not reach the
  // dispatcher.
  if (!matchesModCommand(command, authority->Binding)) {
    return dispatchFailureAt(cmdCtx, command, "command_binding", mm::domain::CodeInvalidInput.AsError());
  }
  // Checked after the authority lookup and right before the dispatch, so that authority lost in
  // between stops the command. The error leaves Execute as it is, without a result.
  QB_CHECK(execution.RequireCurrentAuthority(cmdCtx));

  auto [outcome, err] = commands_->Dispatch(cmdCtx, *authority, static_cast<std::uint32_t>(command.Type), tag,
                                            encoding::ByteView(payload->data(), payload->size()));
  // Looked at before err, because both can be set. The receipt then decides the result and the
  // error is only logged.
  if (outcome.Receipt) {
    // Comes before the mapping, so the session is woken even for a receipt that does not fit this
    // command.
    NotifyReceipt();
    auto result = modReceiptResult(command, *outcome.Receipt);
    if (!result) {
      logModCommandFailure(command, "", result.error());
    } else if (result->Failure) {
      // The receipt carries the code; the error beside it says why.
      logModCommandFailure(command, result->Failure->Code, err);
    }
    const auto& event = outcome.Receipt->Body.Event;
    if (result && mm::domain::Terminal(event.Status.State) && OnTerminalOperation) {
      // The callback keeps the context's values but not the command's cancellation, and gets its
      // own limit instead. It runs before Execute returns, so a slow callback delays the result.
      auto [terminalCtx, cancel] = WithTimeout(WithoutCancel(cmdCtx), kTerminalCallbackLimit, clock_);
      OnTerminalOperation(terminalCtx, event.Binding.InstanceID, event.Binding.OperationID);
      cancel();
    }
    return result;
  }
  if (err) return dispatchFailureAt(cmdCtx, command, "command_dispatch", err);
  if (outcome.Snapshot) {
    ModStateSnapshot snapshot;
    snapshot.Generation = outcome.Snapshot->Operation.Generation;
    if (outcome.Snapshot->Event) {
      auto encoded = QB_TRY(mm::modwire::EncodeEvent(*outcome.Snapshot->Event));
      snapshot.Event = Bytes(encoded.begin(), encoded.end());
    }
    // Built before the snapshot is moved into the result below.
    const std::string json = modStateSnapshotJSON(snapshot);
    CommandResult r;
    r.State = 1;
    // Reading a state changes nothing, so the expected revision is returned as the actual one.
    r.ActualRevision = command.ExpectedActualRevision;
    r.FinishedAt = modFinishedAt(command, clock_.Now());
    r.TerminalStateSHA256 = crypto::Sha256Sum(encoding::AsBytes(json));
    r.ModStateSnapshot = std::move(snapshot);
    return r;
  }
  // Says that the cancel request was accepted, not that the operation has ended. With no state to
  // hash, the digest covers the command ID and a fixed marker.
  if (outcome.CancelAccepted) {
    CommandResult r;
    r.State = 1;
    r.ActualRevision = command.ExpectedActualRevision;
    r.FinishedAt = modFinishedAt(command, clock_.Now());
    r.TerminalStateSHA256 = textDigest(command.ID, ":MOD_CANCEL_ACCEPTED");
    return r;
  }
  // The outcome holds nothing usable. Going through the failure path still lets an apply or resume
  // command be proven not executed.
  return dispatchFailureAt(cmdCtx, command, "dispatch_outcome", mm::domain::CodeOperationConflict.AsError());
}

qb::Result<CommandResult> ModManagementHandler::modReceiptResult(const Command& command,
                                                                 const mm::journal::Receipt& receipt) const {
  const mm::modwire::Event& event = receipt.Body.Event;
  if (!matchesModCommand(command, event.Binding) || receipt.Digest.Validate()) {
    return Fail(mm::domain::CodeOperationConflict.AsError());
  }
  // Attempt 1 belongs to the apply command and any other attempt to a resume. A receipt of attempt
  // 2 is therefore a conflict for an apply command.
  const bool attemptFits = event.Binding.Attempt == 1 ? command.Type == CommandType::ApplyModPlanV1
                                                      : command.Type == CommandType::ResumeModRecoveryV1;
  if (!attemptFits) return Fail(mm::domain::CodeOperationConflict.AsError());
  // The digest's 64 hex digits must give exactly 32 bytes, since they are copied into the result's
  // fixed-size digest.
  auto digest = encoding::HexDecode(receipt.Digest.String());
  if (!digest || digest->size() != 32) return Fail(mm::domain::CodeOperationConflict.AsError());
  const auto& state = event.Status.State;
  // Answered before the check for an actual set and a terminal state, so neither is needed here.
  // The time comes from the command and not from a clock, so the same receipt gives the same
  // result each time.
  if (state.String() == "RECOVERY_REQUIRED") {
    CommandResult r;
    r.State = 3;
    r.ActualRevision = command.ExpectedActualRevision;
    r.FinishedAt = command.IssuedAt;
    r.Failure = modFailure("MOD_RECOVERY_REQUIRED");
    std::copy(digest->begin(), digest->end(), r.TerminalStateSHA256.begin());
    return r;
  }
  if (!receipt.Body.Actual || !mm::domain::Terminal(state)) return Fail(mm::domain::CodeOperationConflict.AsError());
  // The fallback to ObservedAt is evaluated even when FinishedAt is set, so the check for Actual
  // has to come first.
  const Time finished = modFinishedAt(command, receipt.Body.FinishedAt.value_or(receipt.Body.Actual->ObservedAt));
  std::optional<ErrorCode> failure;
  // The event's own error wins. A cancelled state without one gets a code here, because
  // modCompletionResult demands a failure for every state but SUCCEEDED.
  if (event.Error) {
    failure = event.Error->Code;
  } else if (isRollbackState(state, "CANCELED") || isRollbackState(state, "CANCELED_ROLLED_BACK")) {
    failure = mm::domain::CodeOperationConflict;
  }
  auto revision = mm::domain::NewDecimal(command.ExpectedActualRevision);
  if (!revision) return Fail(mm::domain::ErrInvalidValue);
  CommandCompletion completion{.CommandID = event.Binding.CommandID,
                               .InstanceID = event.Binding.InstanceID,
                               .Status = event.Status,
                               .ActualRevision = *revision,
                               .StateDigest = receipt.Digest,
                               .FinishedAt = finished,
                               .Failure = failure};
  return modCompletionResult(command, completion);
}

qb::Result<CommandResult> ModManagementHandler::modCompletionResult(const Command& command,
                                                                    const CommandCompletion& c) const {
  const Error invalid = mm::domain::CodeInvalidInput.AsError();
  if (c.CommandID.String() != command.ID || c.InstanceID.String() != command.TargetID || c.Status.Validate() ||
      !mm::domain::Terminal(c.Status.State) || !c.ActualRevision.Present() || c.ActualRevision.Validate() ||
      c.StateDigest.Validate() || c.FinishedAt == Time{}) {
    return Fail(invalid);
  }
  const std::string& state = c.Status.State.String();
  // Refuses both contradictions at once: SUCCEEDED with a failure (true == true) and any other
  // state without one (false == false).
  if ((state == "SUCCEEDED") == c.Failure.has_value()) return Fail(invalid);
  if (c.Failure && !knownModExecutionError(*c.Failure)) return Fail(invalid);
  auto revision = c.ActualRevision.Uint64();
  // A completion for revision 8 when the command expected 7 is a stale plan, not invalid input.
  if (!revision || *revision != command.ExpectedActualRevision) return Fail(mm::domain::CodePlanStale.AsError());
  auto digest = encoding::HexDecode(c.StateDigest.String());
  if (!digest || digest->size() != 32) return Fail(invalid);
  CommandResult r;
  // Cancelled states get 4 whether or not files were rolled back. The last branch takes whatever
  // terminal state is left, so a new one would be reported as 5 until it has its own branch.
  if (state == "SUCCEEDED") {
    r.State = 1;
  } else if (state == "FAILED_UNCHANGED") {
    r.State = 3;
  } else if (state == "CANCELED" || state == "CANCELED_ROLLED_BACK") {
    r.State = 4;
  } else {
    r.State = 5;  // FAILED_ROLLED_BACK
  }
  r.ActualRevision = *revision;
  r.FinishedAt = c.FinishedAt;
  std::copy(digest->begin(), digest->end(), r.TerminalStateSHA256.begin());
  if (c.Failure) r.Failure = modFailure(c.Failure->Text());
  return r;
}

qb::Result<CommandResult> ModManagementHandler::modDispatchFailure(const Command& command,
                                                                   const Error& cause) const {
  std::optional<ErrorCode> found;
  // The specific errors are tested before the general search for a code, so a missing capability
  // wins over any other code in the chain.
  if (capabilityUnavailable(cause)) {
    found = mm::domain::CodeCapabilityUnavailable;
  } else if (Is(cause, mm::signing::ErrUntrusted)) {
    found = mm::domain::CodePlanStale;
  } else if (Is(cause, mm::domain::ErrInvalidValue)) {
    found = mm::domain::CodeInvalidInput;
  } else {
    found = knownCodeIn(cause);
  }
  // These causes get no terminal result and go back as an error. MOD_RECOVERY_REQUIRED becomes a
  // result only in modReceiptResult, where a receipt backs it.
  if (!found || *found == mm::domain::CodeRecoveryRequired) return Fail(cause);
  // This one code goes out without its MOD_ prefix; the digest below covers the same shortened
  // text.
  const std::string wire =
      *found == mm::domain::CodeCapabilityUnavailable ? std::string("CAPABILITY_UNAVAILABLE") : found->Text();
  CommandResult r;
  r.State = 3;
  r.ActualRevision = command.ExpectedActualRevision;
  r.FinishedAt = modFinishedAt(command, clock_.Now());
  r.Failure = modFailure(wire);
  // Depends on the command ID and the code alone, so a repeated failure has the same digest though
  // its finish time follows the clock.
  r.TerminalStateSHA256 = codeDigest(command, wire);
  return r;
}

void ModManagementHandler::logModCommandFailure(const Command& command, std::string_view wire_code, const Error& cause,
                                                std::string_view stage) const {
  // Skips building and redacting the attributes when the warning would be discarded.
  if (!Logger.Enabled(log::Level::Warn)) return;
  std::vector<log::Attr> attrs = {
      {"component", "gamehost_execution"},
      {"event_name", "mod_command_failed"},
      {"command_id", command.ID},
      {"command_type", std::string(String(command.Type))},
      {"instance_id", command.TargetID},
      {"code", wire_code.empty() ? sanitizedModDispatchReason(cause) : std::string(wire_code)},
      // Mod errors carry codes and names, never a response, a URL or a
      // signed document; the log's secret patterns still apply.
      {"error", cause ? redact::RedactLogText(cause.Message()) : std::string()},
  };
  // The receipt path of Execute passes no stage, and the attribute is then left out.
  if (!stage.empty()) attrs.emplace_back("failure_stage", std::string(stage));
  Logger.LogAttrs(log::Level::Warn, "模组命令失败", attrs);
}

// Maps the cause to a result first. For apply and resume commands that result stands only if the
// journal shows no attempt; otherwise the caller gets an error.
qb::Result<CommandResult> ModManagementHandler::dispatchFailureAt(const Context& ctx, const Command& command,
                                                                  std::string_view stage, const Error& cause) {
  auto mapped = modDispatchFailure(command, cause);
  if (!mapped) {
    logModCommandFailure(command, "", cause, stage);
    return mapped;
  }
  CommandResult r = std::move(*mapped);
  // Kept for the log, as the failure in r may be replaced below.
  const std::string original = r.Failure ? r.Failure->Code : std::string();
  // The other command types end with the mapped failure at once; no proof is sought for them.
  if (command.Type != CommandType::ApplyModPlanV1 && command.Type != CommandType::ResumeModRecoveryV1) {
    logModCommandFailure(command, original, cause, stage);
    return r;
  }
  // Three answers are possible: no attempt (true), an attempt exists (false), or the journal could
  // not be read (an error). Only the first may close the command as not executed.
  auto proof = proveNotExecuted(ctx, command);
  // A command converged to not executed gets the one warning below, which
  // keeps the cause's text out on purpose.
  if (!proof || !*proof) logModCommandFailure(command, original, cause, stage);
  if (proof && *proof) {
    std::vector<log::Attr> attrs = {
        {"component", "gamehost_execution"},
        {"event_name", "mod_dispatch_not_executed"},
        {"command_id", command.ID},
        {"command_type", std::string(String(command.Type))},
        {"instance_id", command.TargetID},
        {"original_code", original},
        {"failure_reason", sanitizedModDispatchReason(cause)},
    };
    if (!stage.empty()) attrs.emplace_back("failure_stage", std::string(stage));
    Logger.LogAttrs(log::Level::Warn, "模组派发命令在落账前失败，已按未执行收敛", attrs);
    // The code and the digest change together, since the digest covers the code. State, revision
    // and finish time stay as modDispatchFailure set them.
    r.Failure = modFailure(kDispatchNotExecuted);
    r.TerminalStateSHA256 = codeDigest(command, kDispatchNotExecuted);
    return r;
  }
  // An attempt may exist, so a failed result could contradict what the operation did. The cause
  // goes back as an error, joined with the lookup's own error if that failed.
  return Fail(proof ? cause : Join(cause, proof.error()));
}

qb::Result<bool> ModManagementHandler::proveNotExecuted(const Context& ctx, const Command& command) {
  // For other types false means that nothing is proven, not that the command ran.
  if (command.Type != CommandType::ApplyModPlanV1 && command.Type != CommandType::ResumeModRecoveryV1) return false;
  // The lookup uses the command, host, instance and sequence together. Its failure is passed on as
  // an error and never counts as proof.
  auto attempt = QB_TRY(commands_->HasCommandAttempt(ctx, mm::domain::ID(command.ID), mm::domain::ID(command.HostID),
                                                     mm::domain::ID(command.TargetID), command.Sequence));
  return !attempt;
}

// The optional is always filled, also for types without a proof, which get false.
std::optional<qb::Result<bool>> ModManagementHandler::ProveModCommandNotExecuted(const Context& ctx,
                                                                                  const Command& command) {
  return proveNotExecuted(ctx, command);
}

}  // namespace qb::gamehost::modexecution
