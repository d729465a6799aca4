/*
 * Turns control envelopes from the server into journaled, dispatched commands and builds the
 * receipts, checkpoints and results that go back. A command batch can be stored and receipted
 * first and then dispatched, while a periodic poll reads the journal and sends what the current
 * connection has not yet been told. ObserveControlWelcome has to come first: it creates the
 * delivery state and decides whether the host's time is trusted, and a desired state snapshot then
 * supplies the host ID without which the poll stays silent. The delivery state belongs to the
 * loop; receipts noted on other threads wait in a set under delivered_mu_ until the poll moves
 * them over. A result stays pending in the journal until its frame's Acknowledged callback marks
 * it.
 */
#include "gamehost/running/controlprocessor/control_processor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "base/strings/strings.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/receipts.h"
#include "gamehost/protocol/control/server_frames.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/journal/tombstones.h"
#include "gamehost/nodestate/node/deployment_completion.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCreationStopProtocolMinor = 28;
// The limit is inclusive and holds in both directions: a local clock 300 seconds ahead or behind
// still passes, one 301 seconds off does not.
constexpr Duration kTrustedSkew = 300s;
constexpr Duration kStoppedObservationEvery = 30s;
// Bounds one observation, which runs under the host lock, so that a slow observer holds up
// commands for that host for a limited time only.
constexpr Duration kStoppedObservationLimit = 5s;
constexpr Duration kMemoryBudgetSwitchLimit = 10s;



// The enumerator values are the wire values, so renumbering ReceiptState would change the
// protocol.
std::uint8_t wireReceipt(ReceiptState state) { return static_cast<std::uint8_t>(state); }

// Zero for envelopes before minor 3 and for any malformed or repeated field 10.
std::uint64_t currentPermissionEpoch(const ControlEnvelope& envelope) {
  if (envelope.ProtocolMinor < 3) return 0;
  std::uint64_t epoch = 0;
  bool seen = false;
  Error err = consumeControlMessage(envelope.Payload, [&](std::uint32_t number, WireType type, ByteView,
                                                          std::uint64_t value) -> Error {
    if (number != 10) return {};
    if (type != WireType::Varint || seen) return ErrInvalidControlFrame;
    seen = true;
    epoch = value;
    return {};
  });
  // An error discards a value already read: a payload with field 10 twice, even with the same
  // number, gives 0. An explicit 0 looks the same as a missing field, and Handle fences both.
  return err ? 0 : epoch;
}

// The dispatch proof as the mod wire codec writes it: 1 command identifier,
// 2 sequence, 3 disposition.
Result<ControlBytes> encodeDispatchProof(const DispatchProof& proof) {
  // An invalid proof ends here, before a byte is written, so the caller gets either a complete
  // payload or an error.
  QB_CHECK(proof.Validate());
  ControlBytes out;
  appendControlBytes(out, 1, proof.CommandID);
  appendControlVarint(out, 2, proof.Sequence);
  appendControlVarint(out, 3, proof.Disposition);
  return out;
}

}  // namespace

// The processor keeps the raw pointers without owning them, so their objects must outlive it. Only
// occurrences may be null, which turns off schedule frames, observation and deployment resumption.
// The guard list holds none or one; more than one is refused rather than cut down to the first.
Result<std::unique_ptr<JournalControlProcessor>> NewJournalControlProcessor(
    Journal* journal, Dispatcher* dispatcher, ControlSigningKeyResolver* keys, ControlOccurrenceSink* occurrences,
    JournalControlProcessor::HeartbeatFunc heartbeat, std::vector<DesiredControlGuard*> guards,
    ControlProcessorServices services) {
  if (journal == nullptr || dispatcher == nullptr || keys == nullptr || !heartbeat || guards.size() > 1) {
    return Fail(Error::New("game host control processor requires journal, dispatcher, trust keys, and heartbeat"));
  }
  if (!guards.empty() && guards.front() == nullptr) return Fail(Error::New("game host desired guard cannot be nil"));
  std::unique_ptr<JournalControlProcessor> p(new JournalControlProcessor());
  p->journal_ = journal;
  p->dispatcher_ = dispatcher;
  p->keys_ = keys;
  p->occurrences_ = occurrences;
  p->heartbeat_ = std::move(heartbeat);
  p->desired_guard_ = guards.empty() ? nullptr : guards.front();
  p->services_ = std::move(services);
  return p;
}

// Finds the key identifier in the still unverified payload and resolves the key with which the
// caller then decodes the frame. The field number depends on the frame kind: 7 for a desired state
// snapshot, 3 for an occurrence window, 4 for tombstone batches and dispatch probes. A missing,
// repeated or wrongly typed identifier gives ErrInvalidControlFrame before the resolver is asked.
Result<ControlBytes> JournalControlProcessor::signingKey(const Context& ctx, ByteView payload, std::uint32_t field) {
  std::optional<std::string> key_id;
  Error err = consumeControlMessage(payload, [&](std::uint32_t number, WireType type, ByteView bytes,
                                                 std::uint64_t) -> Error {
    if (number != field) return {};
    if (type != WireType::Bytes || key_id) return ErrInvalidControlFrame;
    key_id.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  });
  if (err || !key_id || !controlKeyIdentifier(*key_id)) return Fail(ErrInvalidControlFrame);
  return keys_->ResolveControlSigningKey(ctx, *key_id, now());
}

// Decodes one envelope by its kind and acts on it. Frames that need no answer return an empty
// list, which is a success; an unknown kind is an error.
Result<OutboundControlFrames> JournalControlProcessor::Handle(const Context& ctx, const ControlEnvelope& envelope) {
  switch (envelope.Kind) {
    case ControlFrameDesiredStateSnapshot: {
      const std::uint64_t epoch = currentPermissionEpoch(envelope);
      if (epoch == 0) return Fail(ErrControlFenced);
      ControlBytes key = QB_TRY(signingKey(ctx, envelope.Payload, 7));
      DesiredControlSnapshot snapshot = QB_TRY(UnmarshalDesiredStateSnapshot(epoch, key, envelope));
      // The guard comes before SaveDesired so that a snapshot it refuses never reaches the
      // journal, and the observer comes after it so that it sees only snapshots that were saved.
      if (desired_guard_ != nullptr) QB_CHECK(desired_guard_->ValidateDesiredControlSnapshot(ctx, snapshot));
      QB_CHECK(SaveDesired(*journal_, ctx, snapshot.Snapshot));
      if (auto* observer = desired_guard_ != nullptr ? desired_guard_->Observer() : nullptr) {
        observer->ObserveDesiredControlSnapshot(snapshot);
      }
      // Setting the host ID is what opens PollControlFrames. Without a welcome there is no state
      // to fill, and while time_trusted_ is false the ID is left as it was, so after a fresh
      // welcome the poll returns nothing until a later snapshot arrives.
      if (deployments_ && time_trusted_.load()) {
        deployments_->hostID = snapshot.Snapshot.HostID;
        deployments_->protocolMinor = envelope.ProtocolMinor;
      }
      return OutboundControlFrames{};
    }
    case ControlFrameCommandBatch:
      // The empty set means that no command counts as stored by this delivery, so each goes to the
      // dispatcher with an unspecified receipt state.
      return handleBatch(ctx, envelope, {});
    case ControlFrameOccurrenceWindow: {
      if (occurrences_ == nullptr) return Fail(Error::New("schedule capability is unavailable"));
      ControlBytes key = QB_TRY(signingKey(ctx, envelope.Payload, 3));
      ControlOccurrenceWindow window = QB_TRY(UnmarshalOccurrenceWindow(envelope, key, now()));
      QB_CHECK(occurrences_->DeliverControlOccurrences(ctx, window));
      return OutboundControlFrames{};
    }
    case ControlFrameOccurrenceRevocation: {
      if (occurrences_ == nullptr) return Fail(Error::New("schedule capability is unavailable"));
      ControlOccurrenceRevocation revocation = QB_TRY(UnmarshalOccurrenceRevocation(envelope));
      QB_CHECK(occurrences_->RevokeControlOccurrences(ctx, revocation));
      return OutboundControlFrames{};
    }
    case ControlFrameNodeUpgradeDirective: {
      // Decoding comes before the capability check, so a malformed directive is reported as such
      // even on a host without the upgrade service.
      NodeUpgradeDirective directive = QB_TRY(UnmarshalNodeUpgradeDirective(envelope));
      if (services_.Upgrade == nullptr) return Fail(Error::New("node upgrade capability is unavailable"));
      return services_.Upgrade->HandleControlUpgradeDirective(ctx, directive);
    }
    case ControlFrameCumulativeAcknowledgement:
      // The frame is only checked for form here. Results are acknowledged through the callback
      // that each result frame carries.
      QB_CHECK(UnmarshalCumulativeAcknowledgement(envelope));
      return OutboundControlFrames{};
    // Both kinds carry the same signed batch. A tombstone batch is accepted into the journal and
    // gets no answer, while a probe is reconciled for the envelope's host and answered with one
    // proof frame.
    case ControlFrameCommandSequenceTombstoneBatch:
    case ControlFrameModDispatchProbe: {
      ControlBytes key = QB_TRY(signingKey(ctx, envelope.Payload, 4));
      CommandSequenceTombstoneBatch batch = QB_TRY(UnmarshalCommandSequenceTombstoneBatch(envelope, key));
      if (envelope.Kind == ControlFrameCommandSequenceTombstoneBatch) {
        QB_CHECK(AcceptSequenceTombstones(*journal_, ctx, envelope.HostID, batch));
        return OutboundControlFrames{};
      }
      DispatchProof proof = QB_TRY(ReconcileExpiredModDispatch(*journal_, ctx, envelope.HostID, batch));
      ControlBytes payload = QB_TRY(encodeDispatchProof(proof));
      return OutboundControlFrames{{.Kind = ControlFrameModDispatchProof, .Payload = std::move(payload)}};
    }
    default:
      return Fail(ErrInvalidControlFrame);
  }
}

// The second half of a delivery that PreacceptCommandBatch began; stored is the StoredCommandIDs
// it returned. Other frame kinds have no such first half and take the ordinary road.
Result<OutboundControlFrames> JournalControlProcessor::HandlePreacceptedBatch(const Context& ctx,
                                                                             const ControlEnvelope& envelope,
                                                                             const std::set<std::string>& stored) {
  if (envelope.Kind != ControlFrameCommandBatch) return Handle(ctx, envelope);
  return handleBatch(ctx, envelope, stored);
}

Result<OutboundControlFrames> JournalControlProcessor::handleBatch(const Context& ctx, const ControlEnvelope& envelope,
                                                                  const std::set<std::string>& stored) {
  DecodedCommandBatch batch = QB_TRY(UnmarshalCommandBatch(envelope));
  // The whole batch is examined before the first dispatch. With untrusted time, one command that
  // is not safety critical refuses the batch, and nothing of it has run by then.
  if (!time_trusted_.load()) {
    for (const Command& c : batch.Commands) {
      if (!IsSafetyCritical(c.Type)) return Fail(ErrControlFenced);
    }
  }
  OutboundControlFrames frames;
  for (const Command& c : batch.Commands) {
    // A command this delivery's own pre-acceptance stored is a first
    // delivery, although the journal now holds it.
    const ReceiptState delivery = stored.contains(c.ID) ? ReceiptAccepted : ReceiptState::Unspecified;
    OutboundControlFrames out = QB_TRY(dispatchControlCommand(ctx, c, delivery));
    for (auto& f : out) frames.push_back(std::move(f));
  }
  return frames;
}

// Runs one command and frames its outcome in the order receipt, checkpoint, result, the last two
// only if present. d.Err means that the dispatch itself failed and yields no frames; a command
// that ran and ended badly is a Result and is sent like any other.
Result<OutboundControlFrames> JournalControlProcessor::dispatchControlCommand(const Context& ctx,
                                                                             const Command& command,
                                                                             ReceiptState delivery) {
  Dispatched d = dispatcher_->Dispatch(ctx, command, delivery);
  if (d.Err) return Fail(d.Err);
  // The receipt normally carries the revision after the command. With an expected revision of 5
  // and a result at 6 it says 6, but for an update that names a game release, or an install with
  // an installation target, it stays at 5. It also stays at 5 when there is no result yet.
  std::uint64_t revision = command.ExpectedActualRevision;
  bool background_deployment = false;
  if (command.Payload) {
    if (const auto* update = std::get_if<UpdateInstancePayload>(&*command.Payload)) {
      background_deployment = !update->GameReleaseID.empty();
    } else if (const auto* config = std::get_if<ApplyConfigPayload>(&*command.Payload)) {
      background_deployment = command.Type == CommandType::Install && config->InstallationTarget.has_value();
    }
  }
  if (d.Outcome.Result && !background_deployment) revision = d.Outcome.Result->ActualRevision;

  OutboundControlFrames frames;
  ControlBytes receipt = QB_TRY(MarshalCommandReceipt(command.ID, wireReceipt(d.Outcome.Receipt), std::nullopt, revision));
  frames.push_back({.Kind = ControlFrameCommandReceipt, .Payload = std::move(receipt), .CommandID = command.ID});
  if (d.Outcome.Checkpoint) {
    ControlBytes checkpoint = QB_TRY(MarshalCommandCheckpoint(command.ID, *d.Outcome.Checkpoint));
    frames.push_back({.Kind = ControlFrameCommandCheckpoint, .Payload = std::move(checkpoint), .CommandID = command.ID});
  }
  if (d.Outcome.Result) {
    ControlBytes result =
        QB_TRY(MarshalCommandResult(command.ID, command.Sequence, *d.Outcome.Result, journal_->WorkshopEvents()));
    // The callback captures this, so the processor must outlive the frame. The identifier is
    // copied because command is only a reference and may be gone when the acknowledgement arrives.
    frames.push_back({.Kind = ControlFrameCommandResult,
                      .Payload = std::move(result),
                      .Acknowledged = [this, id = command.ID](const Context& ack_ctx) {
                        return acknowledgeTerminal(ack_ctx, id);
                      },
                      .CommandID = command.ID});
  }
  // The result is not counted here: this may run on the command worker,
  // and only the loop that sends it knows whether the poll got there first.
  noteReceiptDelivered(command.ID);
  return frames;
}

// Answers whether a replay should send the receipt, and in the same step records it as sent, so a
// second call for the same command returns false. Both places have to be checked, since a receipt
// moves from delivered_receipts_ to the loop's state at the next poll.
bool JournalControlProcessor::ClaimReplayReceipt(std::string_view command_id) {
  // The loop is the only user of the delivery state, and the replay runs on it.
  if (deployments_ && deployments_->receipts.contains(command_id)) return false;
  sync::MutexLock lock(delivered_mu_);
  return delivered_receipts_.emplace(command_id).second;
}

// Decides whether the caller or the poll sends a result. A true answer also marks it as sent, so
// the next poll skips it. Before the first welcome there is no state to compare with and the
// caller may always send.
bool JournalControlProcessor::ClaimCommandResult(const Context& ctx, std::string_view command_id) {
  // Runs on the loop, like the poll: the two never race for the state.
  if (!deployments_) return true;
  if (deployments_->results.contains(command_id)) return false;
  // The poll may have sent it, seen it acknowledged and let its entry go.
  auto record = Record(*journal_, ctx, command_id);
  // A failed read does not block the result: only a record that is known to be acknowledged does.
  if (record && record->AcknowledgedAt) return false;
  // The receipt entry is set along with the result because the poll's clean-up walks the receipts
  // and drops the matching result from there. A result entry alone would never be let go by it.
  deployments_->receipts[std::string(command_id)] = true;
  deployments_->results[std::string(command_id)] = true;
  return true;
}

// Uses the locked set and not the delivery state, since it may run away from the loop. Noting a
// command twice changes nothing.
void JournalControlProcessor::noteReceiptDelivered(std::string_view command_id) {
  sync::MutexLock lock(delivered_mu_);
  delivered_receipts_.emplace(command_id);
}

Error JournalControlProcessor::reconcileDeletion(const Context& ctx, std::string_view command_id) {
  if (!services_.ReconcileCompletedDeletionActual) return {};
  return services_.ReconcileCompletedDeletionActual(ctx, command_id);
}

// Runs when a result is acknowledged. Reconciling a deletion comes first: if it fails, the record
// stays unacknowledged and a later poll or ReconcilePendingDeletionActual finds it again.
Error JournalControlProcessor::acknowledgeTerminal(const Context& ctx, std::string_view command_id) {
  QB_CHECK(reconcileDeletion(ctx, command_id));
  JournalRecord record = QB_TRY(Record(*journal_, ctx, command_id));
  Time at = now();
  // An acknowledgement is never dated before the result it acknowledges.
  if (record.Result && record.Result->FinishedAt > at) at = record.Result->FinishedAt;
  QB_CHECK(MarkAcknowledged(*journal_, ctx, command_id, at));
  // Called only once the mark is in the journal; an error from it is returned, but the mark
  // stands.
  if (services_.TerminalAcknowledged) return services_.TerminalAcknowledged(ctx, command_id);
  return {};
}

// Goes over the unacknowledged deletion results in sequence order and stops at the first error.
// One call covers at most 64 records, the limit of the query.
Error JournalControlProcessor::ReconcilePendingDeletionActual(const Context& ctx, std::string_view host_id) {
  std::vector<JournalRecord> records = QB_TRY(PendingDeletionTerminals(*journal_, ctx, host_id));
  for (const JournalRecord& r : records) QB_CHECK(reconcileDeletion(ctx, r.Command.ID));
  return {};
}

Error JournalControlProcessor::ObserveControlWelcome(const ServerControlWelcome& welcome, Time local) {
  // A fresh state forgets what the previous connection was sent, so the poll offers everything
  // still pending once more. The host ID is empty again and has to come from a new snapshot.
  auto state = std::make_unique<deploymentDeliveryState>();
  state->modEnabled = strings::Contains(welcome.EnabledCapabilities, "MOD_MANAGEMENT_V1");
  state->downloadProgress = strings::Contains(welcome.EnabledCapabilities, "DEPLOYMENT_DOWNLOAD_PROGRESS_V1");
  deployments_ = std::move(state);
  {
    sync::MutexLock lock(delivered_mu_);
    delivered_receipts_.clear();
  }
  if (local == Time{} || welcome.ServerTime == Time{}) return ErrControlFenced;
  // Subtracts the earlier time from the later, so the skew is never negative and one comparison
  // covers a clock that is ahead and one that is behind.
  const Duration skew = welcome.ServerTime > local ? welcome.ServerTime - local : local - welcome.ServerTime;
  time_trusted_.store(welcome.HostTimeState == "TRUSTED" && skew <= kTrustedSkew);

  // The budget follows each welcome both ways: a welcome without the capability switches it off
  // again.
  const bool budget = strings::Contains(welcome.EnabledCapabilities, "RUNTIME_MEMORY_BUDGET_V1");
  auto [ctx, cancel] = WithTimeout(Background(), kMemoryBudgetSwitchLimit, journal_->Clock());
  // The runtime store's own setter: it switches under the budget's mutex, so
  // no reservation or snapshot sees the row and the flag disagree.
  Error err = runtime::JournalStateStore(*journal_).SetRuntimeMemoryBudgetEnabled(ctx, budget);
  cancel();
  return err;
}

// Stores the commands of a batch and builds their receipts before they run, so the server hears of
// acceptance without waiting for execution. The returned identifiers go to HandlePreacceptedBatch,
// which then reports those commands as accepted and not as duplicates.
Result<PreacceptedCommandBatch> JournalControlProcessor::PreacceptCommandBatch(const Context& ctx,
                                                                              const ControlEnvelope& envelope) {
  DecodedCommandBatch batch = QB_TRY(UnmarshalCommandBatch(envelope));
  // Checked for the whole batch ahead of the loop, so a fenced batch leaves nothing in the
  // journal.
  if (!time_trusted_.load()) {
    for (const Command& c : batch.Commands) {
      if (!IsSafetyCritical(c.Type)) return Fail(ErrControlFenced);
    }
  }
  PreacceptedCommandBatch out;
  for (const Command& c : batch.Commands) {
    QB_CHECK(c.Validate());
    // A mod cancel runs at once, not queued behind the plan it cancels: the
    // dispatcher runs it outside the host lock that plan holds.
    if (c.Type == CommandType::CancelModOperationV1 && dispatcher_->BindsModManagement()) {
      // Only the receipt is sent from here, even if the outcome already holds a result.
      Dispatched d = dispatcher_->Dispatch(ctx, c, ReceiptState::Unspecified);
      if (d.Err) return Fail(d.Err);
      ControlBytes receipt = QB_TRY(
          MarshalCommandReceipt(c.ID, wireReceipt(d.Outcome.Receipt), std::nullopt, c.ExpectedActualRevision));
      out.Receipts.push_back({.Kind = ControlFrameCommandReceipt, .Payload = std::move(receipt)});
      if (d.Outcome.Receipt == ReceiptAccepted) out.StoredCommandIDs.insert(c.ID);
      noteReceiptDelivered(c.ID);
      continue;
    }
    // Without the creation-stop flow the deletion is stored like any other
    // command and the dispatcher ends it with its own refusal.
    if (creationStopIntent(c) && services_.PreflightCreationStop) QB_CHECK(services_.PreflightCreationStop(ctx, c));
    Acceptance acceptance = QB_TRY(Accept(*journal_, ctx, c));
    // A command the reader's interception stored for this very delivery is
    // a first delivery too (an expired one ends "COMMAND_EXPIRED").
    bool intercepted = false;
    {
      sync::MutexLock lock(delivered_mu_);
      // Erasing uses the marker up. The interception's own store makes Accept see the command as
      // known already; the marker turns that into accepted once, and a later repeat of the command
      // keeps the receipt Accept gives it.
      intercepted = intercepted_stored_.erase(c.ID) > 0;
    }
    if (intercepted) acceptance.Receipt = ReceiptAccepted;
    if (acceptance.Receipt == ReceiptAccepted) out.StoredCommandIDs.insert(c.ID);
    ControlBytes receipt =
        QB_TRY(MarshalCommandReceipt(c.ID, wireReceipt(acceptance.Receipt), std::nullopt, c.ExpectedActualRevision));
    out.Receipts.push_back({.Kind = ControlFrameCommandReceipt, .Payload = std::move(receipt)});
    noteReceiptDelivered(c.ID);
  }
  return out;
}

Result<std::vector<Command>> JournalControlProcessor::PendingAcceptedCommands(const Context& ctx,
                                                                             std::string_view host_id) {
  std::vector<JournalRecord> records = QB_TRY(ActiveCommandRecords(*journal_, ctx, host_id));
  std::vector<Command> commands;
  commands.reserve(records.size());
  for (auto& r : records) commands.push_back(std::move(r.Command));
  return commands;
}

// The fence is checked again because a command accepted earlier may run after a newer welcome has
// changed time_trusted_.
Result<OutboundControlFrames> JournalControlProcessor::ExecuteAcceptedCommand(const Context& ctx,
                                                                             const Command& command) {
  if (!time_trusted_.load() && !IsSafetyCritical(command.Type)) return Fail(ErrControlFenced);
  return dispatchControlCommand(ctx, command, ReceiptState::Unspecified);
}

// Lets the reader act on urgent batches ahead of the loop. It returns true only if every preflight
// and store it needed succeeded; false leaves the batch to the usual road. A creation stop stores
// the whole batch here, while a storage root cancel only runs its preflight and writes nothing to
// the journal itself.
bool JournalControlProcessor::InterceptStorageRootCancelBatch(const Context& ctx, const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameCommandBatch) return false;
  auto batch = UnmarshalCommandBatch(envelope);
  if (!batch) return false;
  const bool trusted = time_trusted_.load();
  // One creation stop is enough to take this branch, and the other commands of the batch are then
  // stored with it, in batch order.
  if (envelope.ProtocolMinor >= kCreationStopProtocolMinor && trusted &&
      std::any_of(batch->Commands.begin(), batch->Commands.end(), creationStopIntent)) {
    // Without the creation-stop flow nothing is acted on here: the loop
    // stores the batch and the deletion ends with its own refusal.
    if (!services_.PreflightCreationStop) return false;
    for (const Command& c : batch->Commands) {
      // The check that may refuse a command runs before it is stored.
      if (creationStopIntent(c) && services_.PreflightCreationStop(ctx, c)) return false;
      auto acceptance = Accept(*journal_, ctx, c);
      // Commands stored before a failure stay stored and keep their markers, so the loop's
      // pre-acceptance of the same batch still reports them as first deliveries.
      if (!acceptance) return false;
      // Only a command that was new to the journal is marked. A real duplicate must keep its
      // duplicate receipt.
      if (acceptance->Receipt == ReceiptAccepted) {
        sync::MutexLock lock(delivered_mu_);
        intercepted_stored_.insert(c.ID);
      }
    }
    return true;
  }
  // all_of is true for an empty range, so an empty batch needs its own test.
  if (batch->Commands.empty() ||
      !std::all_of(batch->Commands.begin(), batch->Commands.end(),
                   [](const Command& c) { return c.Type == CommandType::CancelStorageRootMigration; })) {
    return false;
  }
  if (!trusted || !services_.PreflightStorageRootCancel) return false;
  for (const Command& c : batch->Commands) {
    if (services_.PreflightStorageRootCancel(ctx, c)) return false;
  }
  return true;
}

// Reads deletion commands that have a result but no acknowledgement, lowest sequence first. The
// limit of 64 bounds one pass; further records come into reach as earlier ones are acknowledged.
Result<std::vector<JournalRecord>> PendingDeletionTerminals(Journal& journal, const Context& ctx,
                                                            std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  return journal.With(ctx, [&](RuntimeStatement& db) {
    return readJournalRecords(db,
                              "WHERE host_id = ? AND command_type = 13 AND result_json IS NOT NULL "
                              "AND acknowledged_at IS NULL ORDER BY sequence LIMIT 64",
                              {sqlite::Param(host_id)}, journal.WorkshopEvents());
  });
}

// Returns the unacknowledged commands whose creation was revoked, and on the way writes a canceled
// result for those that nothing else will finish. It therefore changes the journal although it
// reads like a query.
Result<std::vector<JournalRecord>> PendingRevokedCreationCommands(Journal& journal, const Context& ctx,
                                                                  std::string_view host_id) {
  QB_CHECK(validateIdentifier("host ID", host_id));
  // Held throughout: no run of these commands can register between the look
  // at the registry and the completion.
  CreationRunRegistry& registry = journal.Registry<CreationRunRegistry>();
  sync::MutexLock lock(registry.mutex);
  std::vector<JournalRecord> records = QB_TRY(journal.With(ctx, [&](RuntimeStatement& db) {
    return readJournalRecords(db,
                              "WHERE host_id = ? AND acknowledged_at IS NULL AND command_id IN "
                              "(SELECT command_id FROM instance_creation_revocations) ORDER BY sequence LIMIT 64",
                              {sqlite::Param(host_id)}, journal.WorkshopEvents());
  }));
  for (JournalRecord& r : records) {
    // A running creation ends itself, and a game deployment is concluded by
    // the deployment pipeline; a revoked creation that reached neither has
    // nothing else to give it its result.
    if (r.Result || registry.runs.contains(r.Command.ID)) continue;
    const bool deployed = QB_TRY(journal.With(ctx, [&](RuntimeStatement& db) {
      return db.QueryOne<bool>("SELECT EXISTS(SELECT 1 FROM game_deployment_journal WHERE operation_id = ?)",
                               r.Command.ID);
    }));
    if (deployed) continue;
    CommandResult forbidden =
        deniedCommandResult(journal.Clock(), r.Command, TerminalCanceled, 2, "ACTION_FORBIDDEN", false);
    // The result must not be dated before the last checkpoint. A checkpoint reached at 12:00:10
    // moves a finish time of 12:00:08 to 12:00:10.
    if (r.Checkpoint && forbidden.FinishedAt < r.Checkpoint->ReachedAt) forbidden.FinishedAt = r.Checkpoint->ReachedAt;
    QB_CHECK(Complete(journal, ctx, r.Command.ID, forbidden));
    // The copy in hand is updated too, so the caller can send the result in the same pass without
    // reading the journal again.
    r.Result = std::move(forbidden);
  }
  return records;
}

// Download progress is added only to an install's DOWNLOADING checkpoint, and only if the welcome
// enabled it, the protocol minor is high enough and a source exists. Otherwise the checkpoint goes
// out without it.
std::optional<downloadwire::Progress> JournalControlProcessor::deploymentDownload(
    const deploymentDeliveryState& state, const Command& command, const Checkpoint& checkpoint) {
  if (!state.downloadProgress || state.protocolMinor < downloadwire::ProtocolMinor ||
      command.Type != CommandType::Install || checkpoint.StageKey != "DOWNLOADING") {
    return std::nullopt;
  }
  auto* source = occurrences_ ? occurrences_->Roles().DownloadProgress : nullptr;
  if (source == nullptr) return std::nullopt;
  return source->DeploymentDownloadProgress(command.ID);
}

void JournalControlProcessor::observeStoppedActual(const Context& ctx, deploymentDeliveryState& state) {
  const ControlOccurrenceSinkRoles roles = occurrences_ ? occurrences_->Roles() : ControlOccurrenceSinkRoles{};
  auto* process = roles.ProcessActual;
  auto* stopped = roles.StoppedActual;
  std::function<void(const Context&)> observe;
  // The process observation is preferred from minor 7 on. Below that, or without such an observer,
  // the stopped observation is used if there is one; with neither there is nothing to do.
  if (process != nullptr && state.protocolMinor >= 7) {
    observe = [&](const Context& c) { process->ObserveProcessActual(c, state.hostID); };
  } else if (stopped != nullptr) {
    observe = [&](const Context& c) { stopped->ObserveStoppedActual(c, state.hostID); };
  } else {
    return;
  }
  if (now() < state.nextStoppedObservation) return;
  observeActualPass(ctx, state.hostID, observe, &state.nextStoppedObservation);
}

// Runs one observation under the host lock, which is held until the function returns. A null next
// means that the caller keeps no schedule.
void JournalControlProcessor::observeActualPass(const Context& ctx, const std::string& host,
                                                const std::function<void(const Context&)>& observe, Time* next) {
  // Never observe a host in the middle of a command, and never wait for one.
  auto lock = dispatcher_->hostLocks().tryLock(host);
  if (!lock) return;
  // Set before observing, so a slow pass does not shift the schedule: one begun at 12:00:00 allows
  // the next at 12:00:30. When the lock is taken the time is left alone and the next idle poll
  // tries again.
  if (next != nullptr) *next = now() + kStoppedObservationEvery;
  auto [limited, cancel] = WithTimeout(ctx, kStoppedObservationLimit, journal_->Clock());
  observe(limited);
  cancel();
}

void JournalControlProcessor::ReconcileActualBeforeReport(const Context& ctx, std::string_view host_id) {
  // The session asks only on connections of actual snapshots, whose
  // observation is the process observation. The timed pass keeps its own
  // schedule: when this one is skipped (a drain or an occurrence pass holds
  // the lifecycle), the first poll still observes.
  auto* process = occurrences_ ? occurrences_->Roles().ProcessActual : nullptr;
  if (process == nullptr) return;
  const std::string host(host_id);
  observeActualPass(ctx, host, [&](const Context& c) { process->ObserveProcessActual(c, host); }, nullptr);
}

// Compares the journal with what this connection has been sent and returns the difference as
// frames. Entries are marked as sent when their frame is built, so the caller has to send what it
// gets.
Result<OutboundControlFrames> JournalControlProcessor::PollControlFrames(const Context& ctx) {
  if (!deployments_ || deployments_->hostID.empty()) return OutboundControlFrames{};
  deploymentDeliveryState& state = *deployments_;
  const std::string host = state.hostID;
  std::set<std::string, std::less<>> intercepted;
  {
    sync::MutexLock lock(delivered_mu_);
    // Moves the receipts noted by other threads into the loop's state. The intercepted markers are
    // only copied, since PreacceptCommandBatch still has to use them up.
    for (const auto& id : delivered_receipts_) state.receipts[id] = true;
    delivered_receipts_.clear();
    intercepted = intercepted_stored_;
  }

  // May write results, so it comes before the other journal reads of this pass.
  std::vector<JournalRecord> revoked = QB_TRY(PendingRevokedCreationCommands(*journal_, ctx, host));
  std::vector<JournalRecord> deployments = QB_TRY(PendingDeploymentCommands(*journal_, ctx, host));
  std::vector<JournalRecord> active = QB_TRY(ActiveCommandRecords(*journal_, ctx, host));
  std::vector<JournalRecord> terminals = QB_TRY(PendingCommandTerminals(*journal_, ctx, host));
  auto isMod = [](const JournalRecord& r) { return IsModManagement(r.Command.Type); };
  // Without the mod capability, mod commands are dropped from both lists. With it, their results
  // still need minor 32, while active ones are reported at lower minors too.
  if (!state.modEnabled) std::erase_if(active, isMod);
  if (!state.modEnabled || state.protocolMinor < 32) std::erase_if(terminals, isMod);
  for (auto& r : revoked) active.push_back(std::move(r));
  std::vector<JournalRecord> deletions = QB_TRY(PendingDeletionTerminals(*journal_, ctx, host));

  struct Collected {
    JournalRecord record;
    bool deployment = false;
  };
  std::vector<Collected> collected;
  std::set<std::string> ids;
  // The first list to bring a command wins. Deployments go first, so a command that is also active
  // keeps the deployment flag on which resuming depends.
  auto collect = [&](JournalRecord& r, bool deployment) -> bool {
    if (!ids.insert(r.Command.ID).second) return false;
    collected.push_back({std::move(r), deployment});
    return true;
  };
  for (auto& r : deployments) collect(r, true);
  for (auto& r : active) collect(r, false);
  for (auto& r : deletions) {
    // Copied beforehand because collect moves the record away when it takes it.
    const std::string id = r.Command.ID;
    if (collect(r, false)) QB_CHECK(reconcileDeletion(ctx, id));
  }
  for (auto& r : terminals) {
    const std::string id = r.Command.ID;
    const bool deletion = r.Command.Type == CommandType::DeleteInstance;
    // Reconciled only if this list was the first to bring the deletion, so one that is also in the
    // deletion list is not reconciled twice in a pass.
    if (collect(r, false) && deletion) QB_CHECK(reconcileDeletion(ctx, id));
  }
  // The lists were joined one after another; sorting restores the command order across them for
  // the frames.
  std::stable_sort(collected.begin(), collected.end(), [](const Collected& a, const Collected& b) {
    return a.record.Command.Sequence < b.record.Command.Sequence;
  });

  auto* resumer = occurrences_ ? occurrences_->Roles().DeploymentResumer : nullptr;
  OutboundControlFrames frames;
  std::set<std::string> seen;
  for (const Collected& item : collected) {
    const JournalRecord& r = item.record;
    const Command& c = r.Command;
    seen.insert(c.ID);
    // Asked on every poll while the deployment has no result, which relies on the resumer leaving
    // a running one alone.
    if (!r.Result && item.deployment && resumer != nullptr) QB_CHECK(resumer->ResumeGameDeployment(ctx, c));
    // The reader stored an intercepted command for the batch the loop has
    // yet to pre-accept, which sends its receipt.
    if (!state.receipts.contains(c.ID) && !intercepted.contains(c.ID)) {
      // A finished deletion or mod command is answered by its result alone.
      const bool result_only = r.Result && (c.Type == CommandType::DeleteInstance || IsModManagement(c.Type));
      if (!result_only) {
        // The command is already in the journal, so the receipt says duplicate.
        ControlBytes receipt = QB_TRY(MarshalCommandReceipt(c.ID, wireReceipt(ReceiptDuplicate), std::nullopt,
                                                            c.ExpectedActualRevision));
        frames.push_back({.Kind = ControlFrameCommandReceipt, .Payload = std::move(receipt)});
      }
      // Marked even when the receipt was left out, so it is not considered again and the clean-up
      // below can find the command.
      state.receipts[c.ID] = true;
    }
    if (!r.Result && r.Checkpoint) {
      ControlBytes checkpoint =
          QB_TRY(MarshalDeploymentCheckpoint(c.ID, *r.Checkpoint, deploymentDownload(state, c, *r.Checkpoint)));
      const auto sum = crypto::Sha256Sum(ByteView(checkpoint));
      Digest digest{};
      std::copy(sum.begin(), sum.end(), digest.begin());
      auto it = state.checkpoints.find(c.ID);
      // A checkpoint is sent only if its encoded bytes differ from the last one sent. Download
      // progress is part of those bytes, so a change from 40 to 41 percent sends it again although
      // the stage is the same.
      if (it == state.checkpoints.end() || it->second != digest) {
        frames.push_back({.Kind = ControlFrameCommandCheckpoint, .Payload = std::move(checkpoint)});
        state.checkpoints[c.ID] = digest;
      }
    }
    // A result is built once per connection. If its acknowledgement never comes, the next welcome
    // clears the state and it is sent again.
    if (r.Result && !state.results.contains(c.ID)) {
      ControlBytes result = QB_TRY(MarshalCommandResult(c.ID, c.Sequence, *r.Result, journal_->WorkshopEvents()));
      frames.push_back({.Kind = ControlFrameCommandResult,
                        .Payload = std::move(result),
                        .Acknowledged = [this, id = c.ID](const Context& ack_ctx) {
                          return acknowledgeTerminal(ack_ctx, id);
                        },
                        .CommandID = c.ID});
      state.results[c.ID] = true;
    }
  }
  // Forgets commands that no list returned in this pass, such as those acknowledged since, so the
  // maps do not grow with the life of the connection. The receipt entry goes last because it owns
  // the key used for the other two.
  for (auto it = state.receipts.begin(); it != state.receipts.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    state.checkpoints.erase(it->first);
    state.results.erase(it->first);
    it = state.receipts.erase(it);
  }
  // Observation waits for a pass with no pending commands, so reporting them is never delayed by
  // it.
  if (collected.empty()) observeStoppedActual(ctx, state);
  return frames;
}

}  // namespace qb::gamehost
