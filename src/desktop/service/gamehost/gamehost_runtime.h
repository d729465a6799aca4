// The local game host's core: the one object through which the service owns
// the game host of this PC for the life of the process, opened first
// because the execution's options are built over it (journal, managed
// layouts, console store, node identity and binding, process supervisor,
// trust verifier, secrets) and the read-only projections the desktop asks
// of it. The control part (gamehost_control.h: dispatcher, control
// processor, control loop, occurrence scheduler and drain) is made over the
// core once execution::New has returned, complete or not at all; a node
// whose control part is not made answers each request that needs it as not
// ready (LocalGameHostWithoutControl, gamehost_control_role.h).
//
//   auto opened = QB_TRY(OpenLocalGameHostCore(ctx, root, secrets, native,
//                                              {.TrustedPublicConfig = {config}, .clock = &clock, .Logger = logger}));
//   auto assembled = QB_TRY(AssembleLocalGameHostExecution(*opened.runtime, {}));  // execution::New
//   auto control = QB_TRY(LocalGameHostControl::New(opened.runtime, assembled->ControlParts(network)));
//   QB_CHECK(control->Start(runCtx));   ...   control->Drain(stopCtx);
//   QB_CHECK(opened.close());                     // closes the journal
//
// Locks, outermost first: the desktop drain state's mutex (lifecycle), then
// the runtime mutex (which also guards the control part's tasks and jobs).
// Neither is held across a wait for a task, a process stop or a network
// call, except where bind says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/fill_once.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/lifecycle/lifecycle.h"
#include "desktop/service/secrets/secret_store.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/trust/verifier.h"
#include "platform/file_lock.h"

namespace qb::gamehost {
class Journal;                 // nodestate/journal/journal.h
struct BeforeExecuteAnswer;    // nodestate/dispatch/dispatcher.h
}  // namespace qb::gamehost

namespace qb::gamehost::console {
class Store;  // running/console/store.h
}  // namespace qb::gamehost::console

namespace qb::gamehost::hostplatform {
class StorageRootAnchor;  // running/platform/adapter.h
}  // namespace qb::gamehost::hostplatform

namespace qb::gamehost::runtime {
class JournalStateStore;  // running/runtime/journal_store.h
class LateHooks;          // running/runtime/supervisor_hooks.h
class NativeAdapter;      // running/runtime/native_adapter.h
class ProcessSupervisor;  // running/runtime/supervisor.h
}  // namespace qb::gamehost::runtime

namespace qb::desktop::ipc {
struct Envelope;
struct InstanceStorageRequest;
struct InstanceStorageResponse;
}  // namespace qb::desktop::ipc

namespace qb::desktop::service {

// The version of the local game host node, reported in the control hello
// and to the desktop application.
inline constexpr std::string_view LocalGameHostVersion = "0.1.111";

inline const Error ErrLocalHostCredentialVerify = Error::New("local game host credential pair verification failed");
inline const Error ErrLocalBindingBusy = Error::New("local game host binding is busy");
inline const Error ErrInstanceDirectoryBusy = Error::New("instance installation directory busy");

// The error of a failed reset: "local game host reset failed at <stage>",
// unwrapping to its cause.
struct localBindingResetStageError {
  std::string stage;
};

struct ResetLocalBindingRequest {
  std::string AccountID;
  std::string ProfileID;
  std::string HostID;
  std::uint64_t ExpectedBoundRevision = 0;
};

// The stage of the innermost reset error in err's chain; empty without one.
std::string localBindingResetStage(const Error& err);

// The desktop application's impact preflight and drain job. Its mutex is
// taken before the runtime mutex.
struct lifecycleSnapshot;
struct lifecycleDrainState {
  sync::Mutex mutex;
  std::shared_ptr<lifecycleSnapshot> snapshot GUARDED_BY(mutex);
  std::optional<sync::Signal> done GUARDED_BY(mutex);
  CancelFunc cancel GUARDED_BY(mutex);
  bool cancelSet GUARDED_BY(mutex) = false;
};

class LocalGameHostRuntime;
class LocalGameHostControl;
struct LifecycleRuntimeView;

// What the core opening takes besides the root and the two required
// collaborators.
class localInstancePermissionLookup;

struct LocalGameHostCoreOptions {
  // Zero or one decoded public trust configurations (JSON).
  std::vector<std::string> TrustedPublicConfig;
  // The clock of the journal, the supervisor and every time the runtime
  // reads; required ("local game host clock is required"). Must outlive the
  // runtime.
  const Clock* clock = nullptr;
  crypto::RandomSource* random = nullptr;  // the system random source when null
  // The lookup the native adapter was given for the instances' local file
  // policy; bound to the journal once it is open and unbound again when the
  // journal closes. None leaves the adapter without one (tests).
  std::shared_ptr<localInstancePermissionLookup> LocalPermissions;
  // The anchor the native adapter was given for the instances' folders;
  // bound to the runtime's managed layout (its custom-storage resolvers
  // included) once the runtime exists, and unbound again when the journal
  // closes. None leaves the adapter's anchor as it is (tests).
  std::shared_ptr<gamehost::hostplatform::StorageRootAnchor> StorageRoot;
  // How the journal reads the Workshop events that command results carry in
  // the mod manager's encoding; none refuses every such result.
  gamehost::WorkshopEventDecoders WorkshopEvents;
  // The runtime's and its supervisor's logger; the discarding one (the
  // default) is the explicit "none": no record is written.
  log::Logger Logger;
};

// The core's run state, which its control part reads and changes through
// the face the core hands it (LocalGameHostRuntime::ControlFace), and the
// control part's check of a game start.
struct LocalGameHostRunState {
  using StartCheck = std::function<Error(const Context&, std::string_view)>;

  // The runtime mutex: also guards the core's layout and logger, and the
  // control part's tasks and jobs.
  mutable sync::Mutex Mutex;
  gamehost::NodeIdentity Identity GUARDED_BY(Mutex);
  bool Started GUARDED_BY(Mutex) = false;
  bool Drained GUARDED_BY(Mutex) = false;
  Context RunContext GUARDED_BY(Mutex);
  // Filled when the control part is made and released when it goes; a core
  // gets one control part in its life, so a released check is never filled
  // again and every later start is refused as detached.
  sync::FillOnce<StartCheck> Check{Error::New("local game host control is already configured")};
};

struct OpenedLocalGameHost {
  std::shared_ptr<LocalGameHostRuntime> runtime;
  // Closes the journal and returns its error.
  std::function<Error()> close;
};

// Builds the runtime from the game host root (see the runtime's header
// comment); every failure closes the journal again. The secret store, the
// native adapter and the options' clock are required.
Result<OpenedLocalGameHost> OpenLocalGameHostCore(const Context& ctx, const std::string& root,
                                                  std::shared_ptr<SecretStore> secrets,
                                                  std::shared_ptr<gamehost::runtime::NativeAdapter> native,
                                                  LocalGameHostCoreOptions options);

class LocalGameHostRuntime final : public BackgroundRuntime {
 public:
  // What OpenLocalGameHostCore does.
  static Result<OpenedLocalGameHost> Open(const Context& ctx, const std::string& root,
                                          std::shared_ptr<SecretStore> secrets,
                                          std::shared_ptr<gamehost::runtime::NativeAdapter> native,
                                          LocalGameHostCoreOptions options);
  ~LocalGameHostRuntime() override;
  LocalGameHostRuntime(const LocalGameHostRuntime&) = delete;
  LocalGameHostRuntime& operator=(const LocalGameHostRuntime&) = delete;

  // ---- background runtime

  // Checks the host's rights to confine a game and settles every recorded
  // game process that no longer runs (one of an earlier boot, or one that
  // ended while the service was down); a node with its control part is
  // started through it. Refused once started or drained, and while a hook
  // of the supervisor is not declared (the execution is not assembled yet,
  // or went); a failure leaves the runtime startable again.
  Error Start(const Context& ctx) override;
  // Capacity 1, never closed: a background task's failure.
  chan::Channel<Error> Errors() override { return errors_; }
  // Stops every game server still recorded as running (concurrently, each
  // within what is left of ctx); a node with its control part is drained
  // through it, which ends its tasks first. A second Drain succeeds at once.
  Error Drain(const Context& ctx) override;

  // ---- record

  gamehost::NodeIdentity Identity() const EXCLUDES(state_.Mutex);
  // Installs the managed layout after a storage root migration; refused
  // once drained.
  Error SwitchManagedLayout(const gamehost::DirectoryLayout& layout) EXCLUDES(state_.Mutex);
  gamehost::DirectoryLayout ManagedLayout() const EXCLUDES(state_.Mutex);
  gamehost::DirectoryLayout ServiceLayout() const { return serviceLayout_; }
  gamehost::Journal& Journal() { return *journal_; }
  gamehost::runtime::JournalStateStore& StateStore() { return *stateStore_; }
  gamehost::runtime::ProcessSupervisor& Supervisor() { return *supervisor_; }
  // The supervisor's late exit hook, which the execution host binds or
  // declines while the execution assembly is built over this runtime.
  const std::shared_ptr<gamehost::runtime::LateHooks>& SupervisorLateHooks() const { return lateHooks_; }
  gamehost::runtime::NativeAdapter& Native() { return *native_; }
  SecretStore& Secrets() { return *secrets_; }
  crypto::RandomSource& Random() { return random_; }
  // A copy of the runtime's logger, read under the runtime mutex.
  log::Logger Logger() const EXCLUDES(state_.Mutex);
  const std::optional<gamehost::trust::Verifier>& TrustVerifier() const { return verifier_; }
  gamehost::console::Store& ConsoleStore() { return *console_; }
  const Clock& clock() const { return clock_; }
  // The desktop drain state (impact preflight and drain job).
  lifecycleDrainState& Lifecycle() { return lifecycle_; }
  // ---- desktop storage root (gamehost_storage_root.cpp)

  // Operation 29: the root, its state and space, and the newest job.
  ipc::Envelope StorageRootProjection(const Context& ctx, std::string_view host_id);

  // ---- binding

  // Verifies the credential bundle the online service issued for this
  // node and binds the node to the host (see the binding file). A node
  // with its control part is bound through it, which starts the control
  // connection.
  Result<gamehost::NodeIdentity> BindLocalHost(const Context& ctx, std::string_view account_id,
                                               std::string_view profile_id, std::string_view host_id,
                                               std::string_view credential_bundle,
                                               std::string_view host_key_fingerprint,
                                               std::uint64_t expected_unbound_revision);
  // Returns a node without its control part to a fresh UNCLAIMED identity
  // (a node with one is reset through it, which stops the control loop
  // first); every error is a reset stage error.
  Result<gamehost::NodeIdentity> ResetLocalBinding(const Context& ctx, const ResetLocalBindingRequest& request)
      EXCLUDES(lifecycle_.mutex, state_.Mutex);

  // The supervisor's start guard: the control part's check of the desired
  // state, the network and mod management once it is made; until then no
  // desired state has arrived and every start is refused as detached
  // (ErrGameHostAttachmentMismatch).
  Error ValidateInstanceStart(const Context& ctx, std::string_view instance_id);

  // ---- desktop lifecycle requests (gamehost_lifecycle_runtime.cpp)

  // What the impact preflight and the drain read, under the runtime mutex,
  // as a node without its control part has them.
  LifecycleRuntimeView LifecycleView();

  // ---- custom instance storage (gamehost_instance_storage.cpp)

  // The desktop's instance storage request (operation 35) after the owner
  // check: the binding record's next state and its signed proof. Failures
  // carry a storage failure code where one applies.
  Result<ipc::InstanceStorageResponse> PrepareInstanceStorage(const Context& ctx, std::string_view callerSID,
                                                              std::string_view deviceID,
                                                              const ipc::InstanceStorageRequest& request);

  // The state of an instance's game process for its console page:
  // "RUNNING", "STOPPED", or "UNKNOWN" when it cannot be told or the
  // recorded process changed while it was asked.
  std::string InstanceConsoleProcessState(const Context& ctx, std::string_view instance_id);

  // The install directory of the caller's instance on its own storage,
  // given to inspect while the tree up to it is held (its error is the
  // result's); ErrInstanceDirectoryBusy while another storage operation
  // runs or the instance is not (or no longer) desired.
  Result<std::string> ReadInstanceInstallPath(const Context& ctx, std::string_view callerSID,
                                              std::string_view instanceID,
                                              const std::function<Error(const std::string&)>& inspect);

  // ---- the control part

  class ControlFace;
  // The face through which the node's control part reaches the core.
  ControlFace ForControlPart();

 private:
  // The pre-command check: an unrestricted custom root that vanished while
  // its parent is intact ends the command as missing its files, and a
  // folder of the instance another account may change ends a road that
  // acts on it as failed (judgeInstanceFoldersBefore). Not handled (the
  // command runs) in every other case.
  Result<gamehost::BeforeExecuteAnswer> CheckLocalInstanceFiles(
      const Context& ctx, const std::function<Result<gamehost::CommandResult>(const Context&)>& completeMissing,
      const std::function<gamehost::CommandResult(const gamehost::Command&)>& refuseUnsafe,
      const gamehost::Command& command) const;
  // The terminal-acknowledged hook: finishes the custom root a deletion
  // left; other commands are left alone.
  Error FinalizeDeletedInstanceStorage(const Context& ctx, std::string_view command_id);
  // A background task's failure, offered on Errors (dropped while one waits).
  void OfferError(Error err);
  // Tells every game still recorded as running to stop, all at once, each
  // within what is left of ctx, and joins their errors with also's.
  Error StopRecordedGames(const Context& ctx, Error also);
  // What the lifecycle requests read of the core.
  LifecycleRuntimeView LifecycleViewLocked() const REQUIRES(state_.Mutex);
  // The whole bind.
  Result<gamehost::NodeIdentity> BindLocked(const Context& ctx, std::string_view account_id,
                                            std::string_view profile_id, std::string_view host_id,
                                            std::string_view credential_bundle,
                                            std::string_view host_key_fingerprint,
                                            std::uint64_t expected_unbound_revision) REQUIRES(state_.Mutex);
  Error FinishAcknowledgedLocalDeletions(const Context& ctx, std::string_view host_id);
  // The reset once the control loop (where there is one) has stopped;
  // jobRunning, called with both locks held, says whether a job of the
  // control part runs.
  Result<gamehost::NodeIdentity> ResetLocalBindingAfterControl(const Context& ctx,
                                                               const ResetLocalBindingRequest& request,
                                                               const std::function<bool()>& jobRunning)
      EXCLUDES(lifecycle_.mutex, state_.Mutex);
  Error ResetPreflightLocked(const ResetLocalBindingRequest& request, bool jobRunning) const
      REQUIRES(lifecycle_.mutex, state_.Mutex);
  // The error of a failed reset at stage, unless cause is one already.
  static Error ResetStageError(std::string_view stage, Error cause);

  // The supervisor is made right after, with the runtime's start guard.
  LocalGameHostRuntime(gamehost::Journal* journal, std::shared_ptr<gamehost::runtime::JournalStateStore> store,
                       gamehost::NodeIdentity identity, const Clock& clock, crypto::RandomSource& random);

  // The instance resolver of the managed layout: no layout for an instance
  // under the managed root, else the layout of its custom root, created and
  // published on its first use.
  Result<std::shared_ptr<const gamehost::DirectoryLayout>> resolveInstanceLayout(const Context& ctx,
                                                                                  std::string_view instance_id) const;
  gamehost::DirectoryLayout withResolvers(const gamehost::DirectoryLayout& layout) const;
  // Records the exit of every recorded game process the adapter finds gone,
  // before the first report and before a journaled command runs again: a
  // START replayed after a power cut would otherwise meet the record of the
  // game it launched in the earlier boot and be refused. A failure is
  // logged and left to the process observation, which retries.
  void settleGoneProcesses(const Context& ctx);
  // The clean-up resolver of the managed layout: for an instance on custom
  // storage that the desired state deletes, a layout on its parent whose
  // clean-up root is the instance root (or the staging folder it never
  // left); none for an instance under the managed root.
  Result<std::shared_ptr<const gamehost::DirectoryLayout>> resolveCreationCleanupLayout(
      const Context& ctx, std::string_view instance_id) const;

  // Set once.
  gamehost::Journal* journal_;
  std::shared_ptr<gamehost::runtime::JournalStateStore> stateStore_;
  std::shared_ptr<gamehost::runtime::LateHooks> lateHooks_;
  std::shared_ptr<gamehost::runtime::ProcessSupervisor> supervisor_;
  std::shared_ptr<gamehost::console::Store> console_;
  std::shared_ptr<gamehost::runtime::NativeAdapter> native_;
  std::shared_ptr<SecretStore> secrets_;
  gamehost::DirectoryLayout serviceLayout_;
  // Held while the runtime lives on a storage root outside the data root:
  // a copy of the data root that records the same one is refused.
  platform::FileLock storageRootLock_;
  std::optional<gamehost::trust::Verifier> verifier_;
  const Clock& clock_;
  crypto::RandomSource& random_;
  chan::Channel<Error> errors_{1};

  lifecycleDrainState lifecycle_;
  // Serialises every instance storage operation; taken before any directory
  // tree lock and never while the runtime mutex is held. It guards no member:
  // what it keeps to one at a time are the operations themselves.
  mutable sync::Mutex instanceStorageMu_;

  mutable LocalGameHostRunState state_;
  gamehost::DirectoryLayout layout_ GUARDED_BY(state_.Mutex);
  log::Logger logger_ GUARDED_BY(state_.Mutex);
};

// What the core hands its control part: the run state both read and change
// under the runtime mutex (which also guards the part's tasks and jobs), and
// the core's steps the part drives. The part holds it for its life, which
// the core outlives.
class LocalGameHostRuntime::ControlFace {
 public:
  using StartCheck = LocalGameHostRunState::StartCheck;

  sync::Mutex& Mutex() const RETURN_CAPABILITY(core_->state_.Mutex) { return core_->state_.Mutex; }
  // The mutex of the core's desktop drain state, taken before Mutex().
  sync::Mutex& DrainMutex() const RETURN_CAPABILITY(core_->lifecycle_.mutex) { return core_->lifecycle_.mutex; }
  const gamehost::NodeIdentity& Identity() const REQUIRES(core_->state_.Mutex) { return core_->state_.Identity; }
  bool Started() const REQUIRES(core_->state_.Mutex) { return core_->state_.Started; }
  bool Drained() const REQUIRES(core_->state_.Mutex) { return core_->state_.Drained; }
  // Marks the core drained; false when it already was.
  bool MarkDrained() const REQUIRES(core_->state_.Mutex) { return !std::exchange(core_->state_.Drained, true); }
  const Context& RunContext() const REQUIRES(core_->state_.Mutex) { return core_->state_.RunContext; }
  // The control part's start check: filled once in the core's life,
  // released when the part goes (see LocalGameHostRunState::Check).
  sync::FillOnce<StartCheck>& Check() const { return core_->state_.Check; }

  Result<gamehost::BeforeExecuteAnswer> CheckLocalInstanceFiles(
      const Context& ctx, const std::function<Result<gamehost::CommandResult>(const Context&)>& completeMissing,
      const std::function<gamehost::CommandResult(const gamehost::Command&)>& refuseUnsafe,
      const gamehost::Command& command) const;
  Error FinalizeDeletedInstanceStorage(const Context& ctx, std::string_view command_id) const {
    return core_->FinalizeDeletedInstanceStorage(ctx, command_id);
  }
  void OfferError(Error err) const { core_->OfferError(std::move(err)); }
  Error StopRecordedGames(const Context& ctx, Error also) const {
    return core_->StopRecordedGames(ctx, std::move(also));
  }
  LifecycleRuntimeView LifecycleViewLocked() const REQUIRES(core_->state_.Mutex);
  Result<gamehost::NodeIdentity> BindLocked(const Context& ctx, std::string_view account_id,
                                            std::string_view profile_id, std::string_view host_id,
                                            std::string_view credential_bundle,
                                            std::string_view host_key_fingerprint,
                                            std::uint64_t expected_unbound_revision) const
      REQUIRES(core_->state_.Mutex) {
    return core_->BindLocked(ctx, account_id, profile_id, host_id, credential_bundle, host_key_fingerprint,
                             expected_unbound_revision);
  }
  Error FinishAcknowledgedLocalDeletions(const Context& ctx, std::string_view host_id) const {
    return core_->FinishAcknowledgedLocalDeletions(ctx, host_id);
  }
  Result<gamehost::NodeIdentity> ResetLocalBindingAfterControl(const Context& ctx,
                                                               const ResetLocalBindingRequest& request,
                                                               const std::function<bool()>& jobRunning) const
      EXCLUDES(core_->lifecycle_.mutex, core_->state_.Mutex) {
    return core_->ResetLocalBindingAfterControl(ctx, request, jobRunning);
  }
  Error ResetPreflightLocked(const ResetLocalBindingRequest& request, bool jobRunning) const
      REQUIRES(core_->lifecycle_.mutex, core_->state_.Mutex) {
    return core_->ResetPreflightLocked(request, jobRunning);
  }
  static Error ResetStageError(std::string_view stage, Error cause) {
    return LocalGameHostRuntime::ResetStageError(stage, std::move(cause));
  }

 private:
  friend class LocalGameHostRuntime;
  explicit ControlFace(LocalGameHostRuntime* core) : core_(core) {}
  LocalGameHostRuntime* core_;
};

inline LocalGameHostRuntime::ControlFace LocalGameHostRuntime::ForControlPart() { return ControlFace(this); }

}  // namespace qb::desktop::service
