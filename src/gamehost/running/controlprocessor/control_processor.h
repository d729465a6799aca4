// The journal control processor: gives the control session's inbound frames
// their meaning on the node. It verifies signed server documents, stores
// desired state, accepts and dispatches command batches, records tombstones,
// answers the session's side questions (welcome, pending commands, the
// reader's cancel preflight) and works out from the journal which receipts,
// checkpoints and results the current connection still owes the server.
//
//   auto processor = QB_TRY(NewJournalControlProcessor(journal, dispatcher, keys, occurrences, heartbeat));
//   auto session = QB_TRY(NewControlSession(socket, processor.get(), config));
//
// One processor serves every session of its host in turn. It keeps no lock:
// persistent state is the journal's, and the per-connection delivery state is
// touched only from the session's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/running/controlprocessor/control_observers.h"
#include "gamehost/protocol/control/control_session.h"
#include "gamehost/protocol/control/desired_snapshot.h"
#include "gamehost/protocol/control/occurrence_sink.h"
#include "gamehost/protocol/control/signed_documents.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/protocol/wire/downloadwire.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// Resolves the server's Ed25519 signing key (32 bytes) of purpose
// "control-signing" valid at the time.
class ControlSigningKeyResolver {
 public:
  virtual ~ControlSigningKeyResolver() = default;
  virtual Result<ControlBytes> ResolveControlSigningKey(const Context& ctx, std::string_view key_id, Time at) = 0;
};

class DesiredControlObserver;
class DesiredControlGuard {
 public:
  virtual ~DesiredControlGuard() = default;
  virtual Error ValidateDesiredControlSnapshot(const Context& ctx, const DesiredControlSnapshot& snapshot) = 0;
  // The guard's own observer of every stored snapshot, when it wants them;
  // none by default.
  virtual DesiredControlObserver* Observer() { return nullptr; }
};
class DesiredControlObserver {
 public:
  virtual ~DesiredControlObserver() = default;
  virtual void ObserveDesiredControlSnapshot(const DesiredControlSnapshot& snapshot) = 0;
};

class ControlUpgradeSink {
 public:
  virtual ~ControlUpgradeSink() = default;
  virtual Result<OutboundControlFrames> HandleControlUpgradeDirective(const Context& ctx,
                                                                      const NodeUpgradeDirective& directive) = 0;
};

// Steps that belong to the storage-root and instance-deletion flows. Empty
// members get the default described at each.
struct ControlProcessorServices {
  // Stops the instance creation a deletion names before it is queued.
  // Default: refused, so such a deletion is not pre-accepted until the
  // creation-stop flow is configured.
  std::function<Error(const Context&, const Command&)> PreflightCreationStop;
  // Signals the host's running storage-root migration to stop at once.
  // Default: a cancel batch is not intercepted (the command worker still
  // handles it in order).
  std::function<Error(const Context&, const Command&)> PreflightStorageRootCancel;
  // Brings the actual state in line with a completed instance deletion;
  // idempotent. Default: nothing.
  std::function<Error(const Context&, std::string_view command_id)> ReconcileCompletedDeletionActual;
  // Runs once the server has acknowledged a command's terminal result and
  // the acknowledgement is recorded; its error is the acknowledgement's.
  // Default: nothing.
  std::function<Error(const Context&, std::string_view command_id)> TerminalAcknowledged;
  // Takes the node upgrade directives. Default: a directive is refused as
  // "node upgrade capability is unavailable". Not owned; outlives the
  // processor.
  ControlUpgradeSink* Upgrade = nullptr;
};

// Per connection: what the deployment delivery has already sent.
struct deploymentDeliveryState {
  bool modEnabled = false;
  std::string hostID;  // empty until a desired snapshot was stored with trusted time
  std::uint32_t protocolMinor = 0;
  std::map<std::string, bool, std::less<>> receipts;
  std::map<std::string, Digest, std::less<>> checkpoints;
  std::map<std::string, bool, std::less<>> results;
  Time nextStoppedObservation{};
  bool downloadProgress = false;
};

class JournalControlProcessor final : public ControlFrameProcessor,
                                      public controlWelcomeObserver,
                                      public controlPendingDeletionReconciler,
                                      public controlActualReconciler,
                                      public controlCommandBatchPreacceptor,
                                      public controlCancelPreflight,
                                      public controlFramePoller {
 public:
  using HeartbeatFunc = std::function<Result<ControlBytes>(const Context&)>;

  Result<OutboundControlFrames> Handle(const Context& ctx, const ControlEnvelope& envelope) override;
  Result<ControlBytes> Heartbeat(const Context& ctx) override { return heartbeat_(ctx); }
  ControlProcessorRoles Roles() override {
    return {.Welcome = this,
            .PendingDeletions = this,
            .ActualBeforeReport = this,
            .Preacceptor = this,
            .CancelPreflight = this,
            .Poller = this};
  }

  Error ObserveControlWelcome(const ServerControlWelcome& welcome, Time local) override;
  Error ReconcilePendingDeletionActual(const Context& ctx, std::string_view host_id) override;
  // The process observation, at once and whatever its timer says.
  void ReconcileActualBeforeReport(const Context& ctx, std::string_view host_id) override;

  Result<OutboundControlFrames> ExecuteAcceptedCommand(const Context& ctx, const Command& command) override;
  Result<std::vector<Command>> PendingAcceptedCommands(const Context& ctx, std::string_view host_id) override;
  Result<PreacceptedCommandBatch> PreacceptCommandBatch(const Context& ctx, const ControlEnvelope& envelope) override;
  Result<OutboundControlFrames> HandlePreacceptedBatch(const Context& ctx, const ControlEnvelope& envelope,
                                                       const std::set<std::string>& stored) override;
  bool ClaimReplayReceipt(std::string_view command_id) override;
  bool ClaimCommandResult(const Context& ctx, std::string_view command_id) override;

  bool InterceptStorageRootCancelBatch(const Context& ctx, const ControlEnvelope& envelope) override;
  Result<OutboundControlFrames> PollControlFrames(const Context& ctx) override;

  bool timeTrusted() const { return time_trusted_.load(); }
  const deploymentDeliveryState* deliveryState() const { return deployments_.get(); }

 private:
  friend Result<std::unique_ptr<JournalControlProcessor>> NewJournalControlProcessor(
      Journal*, Dispatcher*, ControlSigningKeyResolver*, ControlOccurrenceSink*, HeartbeatFunc,
      std::vector<DesiredControlGuard*>, ControlProcessorServices);
  JournalControlProcessor() = default;

  Result<OutboundControlFrames> handleBatch(const Context& ctx, const ControlEnvelope& envelope,
                                            const std::set<std::string>& stored);
  Result<OutboundControlFrames> dispatchControlCommand(const Context& ctx, const Command& command,
                                                       ReceiptState delivery);
  Error acknowledgeTerminal(const Context& ctx, std::string_view command_id);
  Result<ControlBytes> signingKey(const Context& ctx, ByteView payload, std::uint32_t field);
  Error reconcileDeletion(const Context& ctx, std::string_view command_id);
  std::optional<downloadwire::Progress> deploymentDownload(const deploymentDeliveryState& state,
                                                           const Command& command, const Checkpoint& checkpoint);
  void observeStoppedActual(const Context& ctx, deploymentDeliveryState& state);
  // One bounded pass of observe, never while a command holds the host (nor
  // waiting for one). With next, the timed pass after it is due a full
  // period later.
  void observeActualPass(const Context& ctx, const std::string& host,
                         const std::function<void(const Context&)>& observe, Time* next);
  void noteReceiptDelivered(std::string_view command_id);
  Time now() const { return journal_->Clock().Now(); }

  Journal* journal_ = nullptr;
  Dispatcher* dispatcher_ = nullptr;
  ControlSigningKeyResolver* keys_ = nullptr;
  ControlOccurrenceSink* occurrences_ = nullptr;
  DesiredControlGuard* desired_guard_ = nullptr;
  HeartbeatFunc heartbeat_;
  ControlProcessorServices services_;
  std::atomic<bool> time_trusted_{true};
  std::unique_ptr<deploymentDeliveryState> deployments_;
  // Receipts the command path handed to this connection. The command worker
  // may not touch the delivery state, so the next poll folds these in;
  // without it the poll would announce each just-accepted command a second
  // time. Results are claimed by the loop itself (ClaimCommandResult).
  sync::Mutex delivered_mu_;
  // Commands the reader's interception stored, until the loop pre-accepts
  // them as this delivery's own (guarded by delivered_mu_). The poll leaves
  // their receipts to that pre-acceptance.
  std::set<std::string, std::less<>> intercepted_stored_ GUARDED_BY(delivered_mu_);
  std::set<std::string, std::less<>> delivered_receipts_ GUARDED_BY(delivered_mu_);
};

// Journal, dispatcher, key resolver and heartbeat are required and at most
// one desired guard may be given. The processor's clock is the journal's.
Result<std::unique_ptr<JournalControlProcessor>> NewJournalControlProcessor(
    Journal* journal, Dispatcher* dispatcher, ControlSigningKeyResolver* keys, ControlOccurrenceSink* occurrences,
    JournalControlProcessor::HeartbeatFunc heartbeat, std::vector<DesiredControlGuard*> guards = {},
    ControlProcessorServices services = {});

// The unacknowledged results of the host's instance deletions, and its
// unacknowledged commands whose creation was revoked; up to 64 each, lowest
// sequence first. A revoked creation without a result, no run and no game
// deployment is completed "ACTION_FORBIDDEN" on the way (canceled,
// authorization) and listed with that result.
Result<std::vector<JournalRecord>> PendingDeletionTerminals(Journal& journal, const Context& ctx,
                                                            std::string_view host_id);
Result<std::vector<JournalRecord>> PendingRevokedCreationCommands(Journal& journal, const Context& ctx,
                                                                  std::string_view host_id);

}  // namespace qb::gamehost
