// The local game host's control part: made over the core once the execution
// exists (execution::New), it holds the execution's own faces as the
// execution hands them out with the command log, the dispatcher and the
// control processor made over them, and runs what needs them: the control
// connection loop, the occurrence scheduler and the drain, the storage-root
// change, the managed export and the mod directory read. New makes it
// complete in one go or refuses; it is then the node's background runtime
// (its Start starts the core's, its Drain ends with the core's) and its
// requests' role.
//
//   auto assembled = QB_TRY(AssembleLocalGameHostExecution(*core, {}));  // execution::New
//   auto control = QB_TRY(LocalGameHostControl::New(core, assembled->ControlParts(network)));
//   QB_CHECK(control->Start(runCtx));   ...   control->Drain(stopCtx);
//
// Its tasks and jobs are state of the node and are guarded by the core's
// mutex, so a binding, a reset and the lifecycle's facts read them together
// with the core's identity and run state (locks: the desktop drain state's
// mutex, then the core's).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto/random.h"
#include "desktop/service/gamehost/gamehost_control_parts.h"
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/logging.h"
#include "gamehost/protocol/control/desired_snapshot.h"
#include "gamehost/running/controlprocessor/control_processor.h"
#include "platform/tool_access.h"

namespace qb::crypto {
class SecretBytes;
}  // namespace qb::crypto
namespace qb::gamehost {
struct ControlSessionConfig;
}  // namespace qb::gamehost
namespace qb::http {
class Client;
}  // namespace qb::http

namespace qb::desktop::service {

class localModWorkshop;

// What the control plane's export authority says of one export job.
struct LocalExportAuthorization {
  std::string ExportID;
  std::string JobID;
  std::string HostID;
  std::string OwnerID;
  std::string DeviceID;
  std::string SourceKind;
  std::string SourceID;
  std::string ItemID;
  std::int64_t ItemRevision = 0;
  std::string State;  // "ACTIVE" while the export may run
  Time ExpiresAt{};
};

class LocalGameHostControl final : public BackgroundRuntime,
                                   public LocalGameHostControlRole,
                                   public gamehost::ControlSigningKeyResolver,
                                   public gamehost::DesiredControlGuard,
                                   public gamehost::DesiredControlObserver {
 public:
  // Refused ("local game host execution components are incomplete") when
  // the execution's handler table is incomplete, and ("local game host
  // control is already configured") once the core was drained, already has
  // a control part, or already runs while mod management is offered (it
  // settles its open operations before the node schedules any work).
  static Result<std::shared_ptr<LocalGameHostControl>> New(std::shared_ptr<LocalGameHostRuntime> core,
                                                           LocalGameHostControlParts parts);
  ~LocalGameHostControl() override;
  LocalGameHostControl(const LocalGameHostControl&) = delete;
  LocalGameHostControl& operator=(const LocalGameHostControl&) = delete;

  // ---- background runtime

  // Starts the core (its refusals are this start's), puts back the saves of
  // interrupted restores, then starts the control loop (only while BOUND)
  // and the occurrence scheduler, and the Workshop handoff's sweep.
  Error Start(const Context& ctx) override;
  // The core's channel: a background task's failure.
  chan::Channel<Error> Errors() override;
  // Ends the Workshop jobs, cancels every task and job (the desktop drain
  // job included) and waits for them, stops game deployments, then the
  // core's drain stops every game server still recorded as running. A
  // second Drain succeeds at once.
  Error Drain(const Context& ctx) override;

  // ---- the requests' role

  LocalGameHostRuntime& Core() override { return *core_; }
  Result<gamehost::NodeIdentity> BindLocalHost(const Context& ctx, std::string_view account_id,
                                               std::string_view profile_id, std::string_view host_id,
                                               std::string_view credential_bundle,
                                               std::string_view host_key_fingerprint,
                                               std::uint64_t expected_unbound_revision) override;
  Result<gamehost::NodeIdentity> ResetLocalBinding(const Context& ctx,
                                                   const ResetLocalBindingRequest& request) override;
  std::vector<std::string> Capabilities() const override;
  ipc::Envelope ChangeStorageRoot(const Context& ctx, const std::string& caller_sid, std::string_view job_id,
                                  const ipc::Envelope& request, const ipc::ChangeGameHostStorageRootRequest& change,
                                  std::function<Error(const Context&)> owner) override;
  ipc::ManagedDataExportResult ManagedDataExport(const Context& ctx, const std::string& caller_sid,
                                                 const std::string& account_id,
                                                 const ipc::ExportManagedDataItemRequest& request,
                                                 std::function<Error(const Context&)> owner,
                                                 bool& registered) override;
  std::optional<ipc::Envelope> CancelLocalManagedExport(const Context& ctx, const std::string& caller_sid,
                                                        std::string_view job_id) override;
  Result<std::string> ReadModInstallPath(const Context& ctx, std::string_view callerSID, std::string_view instanceID,
                                         std::string_view packageRef,
                                         const std::function<Error(const std::string&)>& inspect) override;
  // The Workshop preflight of one sealed content from outside the mod
  // command path, under a context that the end of the host's run cancels
  // too. MOD_CAPABILITY_UNAVAILABLE unless the host runs with local mod
  // management that carries a preflight checker. The result counts only
  // when the error is none. (The mod command path reaches the same check
  // through the Workshop's own submitter.)
  std::pair<WorkshopPreflightResult, Error> PreflightLocalWorkshopContent(const Context& ctx,
                                                                           const gamehost::Command& command,
                                                                           const WorkshopPreflightInput& input);

  // What the impact preflight and the drain read, under the core's mutex.
  LifecycleRuntimeView LifecycleView() override;
  // The dispatcher's per-host lock around work.
  Error WithHostMaintenance(const Context& ctx, std::string_view host_id, const LifecycleWork& work) override;
  // The execution's desktop lifecycle lock and instance drain: the running
  // face itself.
  Error WithDesktopDrain(const Context& ctx, const LifecycleWork& work) override;
  Error DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id) override;

  // ---- the control processor's roles

  Result<gamehost::ControlBytes> ResolveControlSigningKey(const Context& ctx, std::string_view key_id,
                                                          Time at) override;
  Error ValidateDesiredControlSnapshot(const Context& ctx, const gamehost::DesiredControlSnapshot& snapshot) override;
  void ObserveDesiredControlSnapshot(const gamehost::DesiredControlSnapshot& snapshot) override;
  // The part's own guard also observes every stored snapshot.
  gamehost::DesiredControlObserver* Observer() override { return this; }

  // ---- control loop (tests)

  // The waits between failed attempts (the base doubles up to 30 s).
  static Duration JitteredControlBackoff(Duration base, crypto::RandomSource& random);
  // Whether a control loop task is set (it may have ended by itself).
  bool ControlTaskSet() const;

 private:
  LocalGameHostControl(std::shared_ptr<LocalGameHostRuntime> core, LocalGameHostControlParts parts,
                       std::unique_ptr<gamehost::SafeLogger> log);

  struct task {
    CancelFunc cancel;
    sync::Signal done;
  };
  struct retryState;
  struct stageFailure;

  // The local mod management's Workshop acquisition where it is offered;
  // null without one.
  localModWorkshop* offeredWorkshop() const;
  // Puts the old save back for every restore a crash left in its swap, so
  // that no save is missing while the node waits for its command to run
  // again; a failure is logged, and the instance's starts stay refused.
  void recoverInterruptedRestores(const Context& ctx);
  void startControlLocked(const Context& parent) REQUIRES(face_.Mutex());
  void startOccurrenceLocked(const Context& parent) REQUIRES(face_.Mutex());
  // The control loop: an attempt after another until the context ends or
  // an attempt fails for good, each after a growing, jittered delay.
  Error runControl(const Context& ctx);
  // One attempt: the credential pair (and the clean-up owed before it), the
  // TLS client, the trust manifests, the dial, the session's configuration
  // and its run. A failure the loop retries is put in failed; a returned
  // error ends the loop.
  Error controlAttempt(const Context& ctx, retryState& warnings, std::optional<stageFailure>& failed);
  Error refreshTrustManifests(const Context& ctx, const gamehost::InstalledCredentialPair& pair,
                              http::Client& client);
  // What the session of one connection is told: its identity and signers,
  // then what it observes and reports, then the mod receipts and Workshop
  // events it replays. An observation the execution cannot open fails it.
  Error fillSessionConfig(const gamehost::InstalledCredentialPair& pair, http::Client& client,
                          const std::shared_ptr<const crypto::SecretBytes>& signing,
                          const gamehost::NodeControlHello& hello, gamehost::ControlSessionConfig& config);
  Error fillObservations(const gamehost::InstalledCredentialPair& pair, http::Client& client,
                         const std::shared_ptr<const crypto::SecretBytes>& signing,
                         gamehost::ControlSessionConfig& config);
  void fillModReplays(gamehost::ControlSessionConfig& config);
  void retryWarning(retryState& state, std::string_view stage, const Error& failure);
  // The hello of a control connection with the installed pair.
  Result<gamehost::NodeControlHello> controlHello(const Context& ctx, const gamehost::InstalledCredentialPair& pair);
  // The unsigned heartbeat payload.
  Result<gamehost::ControlBytes> ControlHeartbeat(const Context& ctx);
  // The export authority's view of a job (state empty), or its answer to a
  // completion report of that state.
  Result<LocalExportAuthorization> localExportAuthority(const Context& ctx, std::string_view job_id,
                                                        std::string_view device_id, std::string_view state);
  // The start check the core's supervisor asks: mod management first, then
  // the desired state of the bound host and, unless the instance is
  // PUBLIC_DIRECT, the network attachment.
  Error checkStart(const Context& ctx, std::string_view instance_id);
  // Whether an export or a storage-root job runs.
  bool jobRunningLocked() const REQUIRES(face_.Mutex());
  // Keeps a caller's passage to a mod directory until the answer that
  // named it expires.
  void holdModPassage(platform::Passage passage);

  const std::shared_ptr<LocalGameHostRuntime> core_;
  // All the part reaches of the core beyond its public functions.
  const LocalGameHostRuntime::ControlFace face_;
  gamehost::execution::Assembly& execution_;
  GameHostAttachmentValidator& network_;
  const gamehost::execution::RunningFace running_;
  const gamehost::execution::DataFace data_;
  const gamehost::execution::DeployFace deploy_;
  const gamehost::execution::ObserveFace observe_;
  // None without mod management.
  const localModManagement* const mods_;
  const LocalModInstalledStateReader installedMods_;
  // None without a logger.
  const std::unique_ptr<gamehost::SafeLogger> commandLogger_;
  // Whether this part filled the core's start check (a part refused at New
  // never did, and leaves the check of the part before it alone).
  bool checkFilled_ = false;
  // Made by New before the part is handed out, and never changed after.
  std::unique_ptr<gamehost::Dispatcher> dispatcher_;
  std::unique_ptr<gamehost::JournalControlProcessor> processor_;

  std::optional<gamehost::DesiredControlSnapshot> desiredControl_ GUARDED_BY(face_.Mutex());
  std::optional<task> controlTask_ GUARDED_BY(face_.Mutex());
  std::optional<task> occurrenceTask_ GUARDED_BY(face_.Mutex());
  std::optional<CancelFunc> exportCancel_ GUARDED_BY(face_.Mutex());
  std::optional<sync::Signal> exportDone_ GUARDED_BY(face_.Mutex());
  std::string exportJobID_ GUARDED_BY(face_.Mutex());
  std::string exportSID_ GUARDED_BY(face_.Mutex());
  std::shared_ptr<std::string> exportTerminal_ GUARDED_BY(face_.Mutex());
  std::optional<CancelFunc> storageCancel_ GUARDED_BY(face_.Mutex());
  std::optional<sync::Signal> storageDone_ GUARDED_BY(face_.Mutex());
  // The callers' passages to the mod directories handed out, each ended by
  // its timer when the answer expires (or with the control part): the
  // service's folders are owner-only again once no directory is handed out.
  struct heldModPassage {
    Timer expiry;
    std::shared_ptr<platform::Passage> passage;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<heldModPassage> modPassages_ GUARDED_BY(face_.Mutex());
  // The task and job threads; each ends by itself once its context is
  // cancelled and is joined by the destructor after Drain waited for it.
  std::vector<std::jthread> threads_ GUARDED_BY(face_.Mutex());
};

}  // namespace qb::desktop::service
