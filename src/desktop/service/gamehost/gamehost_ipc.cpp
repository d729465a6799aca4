/*
 * Answers the desktop's IPC requests about the local game host, turning each into calls on the
 * node and its core and each failure into a fixed error code. A request is decoded first, then the
 * caller is checked against the foreground user, the control profile and the owner of the host,
 * and only then does the node act. The checks read the state actor under a read lock; some
 * handlers keep it until the answer is built, while others drop it before longer work or before
 * the runtime's own mutex is taken. Work that may outlive the check gets an owner callback, so
 * that it can ask again. The error mappers at the end test errors in order and the first match
 * wins.
 */
#include "desktop/service/gamehost/gamehost_ipc.h"

#include "base/encoding/hex.h"
#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "desktop/ipc/messages_directory.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/gamehost/gamehost_inventory.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_owner.h"
#include "desktop/service/gamehost/gamehost_storage_repository.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "base/fs/fs.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/data/storageroot/desktop_jobs.h"
#include "desktop/ipc/messages_room.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/trust/errors.h"
#include "gamehost/running/console/store.h"

namespace qb::desktop::service {

namespace {

// The raw bytes as hex, so that a log line can be matched to its request.
std::string correlationOf(const ipc::Envelope& request) { return encoding::HexEncode(request.CorrelationID); }

// With no foreground user established nobody passes, not even a caller whose own SID is empty. The
// comparison ignores ASCII case.
bool isForeground(const StateActorReadLock& lock, const std::string& callerSID) {
  const std::string& foreground = lock.ForegroundSID();
  return !foreground.empty() && encoding::EqualFoldASCII(callerSID, foreground);
}

// The identity errors that bind and reset answer as an authorisation failure. Another error from
// the same gate falls through to their later tests.
bool identityGateError(const Error& err) {
  return Is(err, ErrIdentityNotFound) || Is(err, ErrIdentityAuthorization) || Is(err, ErrIdentityRequiresRegistration);
}

// Keeps no state of a request: caller, state actor, identities and logger arrive with each call,
// and the members are set once at construction.
class localGameHostIPC final : public IPCLocalGameHost {
 public:
  // core_ is read from the member node_, since the parameter is empty after the move. This works
  // because node_ is declared before core_ and members are initialised in that order. The node
  // must not be null, which NewLocalGameHostIPC ensures.
  localGameHostIPC(std::shared_ptr<LocalGameHostControlRole> node, std::shared_ptr<SecretStore> secrets)
      : node_(std::move(node)), core_(node_->Core()), gameHostSecrets_(std::move(secrets)) {}

  ipc::Envelope GetLocalGameHostState(const IPCGameHostCall& c) override {
    return handleLocalGameHostState(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope BindLocalGameHost(const IPCGameHostCall& c) override {
    return handleBindLocalGameHost(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope AuthorizeBackupRepository(const IPCGameHostCall& c) override {
    return authorizeBackupRepository(c.ctx, core_, c.state, c.identities, c.callerSID, c.request);
  }
  ipc::Envelope GetBackupRepository(const IPCGameHostCall& c) override {
    return getBackupRepository(c.ctx, core_, c.state, c.identities, c.callerSID, c.request);
  }
  ipc::Envelope RevokeBackupRepository(const IPCGameHostCall& c) override {
    return revokeBackupRepository(c.ctx, core_, c.state, c.identities, c.callerSID, c.request);
  }
  ipc::Envelope ListGameHostStorageRoot(const IPCGameHostCall& c) override {
    // A read needs nothing but the host ID, so it shares the request form of the backup repository
    // read. The empty change passed below marks it as a read.
    auto host = ipc::UnmarshalGetBackupRepositoryRequest(c.request.Payload);
    if (!host) return requestInvalid("STORAGE_ROOT_REQUEST_INVALID");
    return handleGameHostStorageRoot(c.ctx, partsOf(c), c.callerSID, c.request, *host, std::nullopt);
  }
  ipc::Envelope ChangeGameHostStorageRoot(const IPCGameHostCall& c) override {
    auto change = ipc::UnmarshalChangeGameHostStorageRootRequest(c.request.Payload);
    if (!change) return requestInvalid("STORAGE_ROOT_REQUEST_INVALID");
    // Copied before the change is moved into the call, because a reference into it could refer to
    // a moved-from string.
    const std::string host = change->HostID;
    return handleGameHostStorageRoot(c.ctx, partsOf(c), c.callerSID, c.request, host, std::move(*change));
  }
  ipc::Envelope ExportManagedDataItem(const IPCGameHostCall& c) override {
    return handleManagedDataExport(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope ResetLocalGameHost(const IPCGameHostCall& c) override {
    return handleResetLocalGameHost(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope InstanceStorage(const IPCGameHostCall& c) override {
    return handleInstanceStorage(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope ReadInstanceConsole(const IPCGameHostCall& c) override {
    return handleReadInstanceConsole(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope ReadInstanceInstallDirectory(const IPCGameHostCall& c) override {
    return handleReadInstanceInstallDirectory(c.ctx, partsOf(c), c.callerSID, c.request);
  }
  ipc::Envelope ReadModInstallDirectory(const IPCGameHostCall& c) override {
    return handleReadModInstallDirectory(c.ctx, partsOf(c), c.callerSID, c.request);
  }

  std::optional<ipc::Envelope> CancelLocalJob(const Context& ctx, const std::string& callerSID,
                                              std::string_view jobID) override {
    return node_->CancelLocalManagedExport(ctx, callerSID, jobID);
  }

  std::vector<std::string> Capabilities() const override { return node_->Capabilities(); }

 private:
  // References, not copies: copying this struct still points at the same components, so they must
  // outlive whoever keeps the copy.
  struct requestContext {
    StateActor& state;
    IPCIdentities& identities;
    const log::Logger& logger;
  };
  static requestContext partsOf(const IPCGameHostCall& c) { return {c.state, c.identities, c.logger}; }
  // The lock parameter shows that the caller already holds the state actor's read lock; the gate
  // takes none itself.
  Error gameHostGate(const Context& ctx, const requestContext& r, const StateActorReadLock& lock,
                     const std::string& callerSID, const std::string& accountID, const std::string& profileID) const;
  ipc::Envelope handleLocalGameHostState(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                         const ipc::Envelope& request);
  ipc::Envelope handleBindLocalGameHost(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                        const ipc::Envelope& request);
  ipc::Envelope handleResetLocalGameHost(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                         const ipc::Envelope& request);
  ipc::Envelope handleInstanceStorage(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                      const ipc::Envelope& request);
  ipc::Envelope handleReadInstanceConsole(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                          const ipc::Envelope& request);
  ipc::Envelope handleReadInstanceInstallDirectory(const Context& ctx, const requestContext& r,
                                                   const std::string& callerSID, const ipc::Envelope& request);
  // The storage root of the host, read (no change) or changed.
  ipc::Envelope handleGameHostStorageRoot(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                          const ipc::Envelope& request, const std::string& host,
                                          std::optional<ipc::ChangeGameHostStorageRootRequest> change);
  ipc::Envelope handleReadModInstallDirectory(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                              const ipc::Envelope& request);
  // The codes of one directory read, in the order its failures are tested.
  struct directoryCodes {
    ipc::Operation Operation;
    // Views, so the text must outlive the read. Both callers pass string literals from a static
    // constexpr table.
    std::string_view NotAuthorized, Missing, AccessDenied, Busy, Unsafe;
  };
  using directoryResolve = std::function<Result<std::string>(const Context&, std::string_view callerSID,
                                                             const std::function<Error(const std::string&)>&)>;
  using directoryAnswer =
      std::function<Result<encoding::Bytes>(const std::string& path, const nativedirectory::Identity&, std::int64_t)>;
  // A directory handed to the desktop: under a 3 s deadline and the state
  // actor's read lock, for the owner of the bound host, inspected while the
  // tree is held, answered with its identity and a 5 s lifetime.
  ipc::Envelope directoryRead(const Context& parent, const requestContext& r, const std::string& callerSID,
                              std::string_view hostID, const directoryCodes& codes, const directoryResolve& resolve,
                              const directoryAnswer& answer);

  ipc::Envelope handleManagedDataExport(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                        const ipc::Envelope& request);
  // The game host owner check (CheckGameHostOwner) of the storage requests,
  // under a read lock of its own.
  Error storageRootOwner(const Context& ctx, const requestContext& r, const std::string& callerSID,
                         std::string_view hostID) const;

  // The node in its role (the control part, or a node without one) and its
  // core, which the role keeps.
  const std::shared_ptr<LocalGameHostControlRole> node_;
  // A reference into the node, valid because node_ holds a share of it for as long as this object
  // lives. It must stay declared after node_.
  LocalGameHostRuntime& core_;
  // Used for one thing here: the public key material shown while the node is unclaimed.
  const std::shared_ptr<SecretStore> gameHostSecrets_;
};

}  // namespace

Result<std::shared_ptr<IPCLocalGameHost>> NewLocalGameHostIPC(std::shared_ptr<LocalGameHostControlRole> node,
                                                              std::shared_ptr<SecretStore> secrets) {
  // Checked here because the constructor dereferences the node at once.
  if (!node || !secrets) return Fail(Error::New("local game host and secret store are required"));
  return std::shared_ptr<IPCLocalGameHost>(std::make_shared<localGameHostIPC>(std::move(node), std::move(secrets)));
}

// Builds the state step by step and may stop early. A caller who may not see the host still gets
// an OK reply, with BlockedReason set and the details left out; error envelopes are kept for a bad
// payload and for internal failures.
ipc::Envelope localGameHostIPC::handleLocalGameHostState(const Context& ctx, const requestContext& r,
                                                         const std::string& callerSID,
                                                         const ipc::Envelope& request) {
  if (Error err = ipc::UnmarshalGetLocalGameHostStateRequest(request.Payload); err) {
    return requestInvalid("GAME_HOST_REQUEST_INVALID");
  }
  ipc::LocalGameHostState state;
  // Both start as UNKNOWN, so an early reply, or a later lookup that fails, doesn't claim a state
  // that was not established.
  state.BindingState = "UNKNOWN";
  state.RepositoryState = "UNKNOWN";
  // Captures the state by reference, so each return sends the fields filled in up to that point.
  auto reply = [&] { return okEnvelope(ipc::OperationGetLocalGameHostState, ipc::MarshalLocalGameHostState(state)); };

  // Held until the reply is built, so the foreground user and profile that were checked are still
  // in force when host details are filled in.
  const StateActorReadLock lock(r.state);
  if (!isForeground(lock, callerSID)) {
    state.BlockedReason = "FOREGROUND_NOT_ESTABLISHED";
    return reply();
  }
  const std::string profileID = lock.ControlProfileID();
  // An empty profile gets its own reason here instead of a failed lookup below.
  if (profileID.empty()) {
    state.BlockedReason = "CONTROL_PROFILE_NOT_READY";
    return reply();
  }
  auto profile = r.identities.OwnedProfile(ctx, callerSID, profileID);
  if (!profile) {
    // These two say that the caller has no such profile, which is an ordinary blocked state. Other
    // failures tell nothing about ownership and are answered as internal errors.
    if (Is(profile.error(), ErrIdentityNotFound) || Is(profile.error(), ErrIdentityRequiresRegistration)) {
      state.BlockedReason = "PROFILE_NOT_OWNED";
      return reply();
    }
    return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
  }

  // Taken once, so the owner comparison and the fields copied below come from the same reading.
  const gamehost::NodeIdentity identity = core_.Identity();
  const auto facts = gamehost::hostplatform::Current();
  // Set before ownership is known, so a caller blocked by another owner still learns the
  // capabilities, platform and version, but no host, account or installation ID.
  state.NodeCapabilities = node_->Capabilities();
  state.OS = facts.OSFamily;
  state.Architecture = facts.Architecture;
  state.NodeVersion = std::string(LocalGameHostVersion);

  if (identity.BindingState == gamehost::NodeBound) {
    // Both must match. The same profile under another account counts as another owner.
    if (identity.OwnerProfileID != profile->ProfileID || identity.OwnerAccountID != profile->AccountID) {
      state.BlockedReason = "BOUND_TO_OTHER_OWNER";
      return reply();
    }
    state.InstallationID = identity.InstallationID;
    state.OwnerAccountID = identity.OwnerAccountID;
    state.ProfileID = identity.OwnerProfileID;
    state.HostID = identity.HostID;
    state.BindingState = identity.BindingState;
    // The epoch plus one, where an unclaimed node reports 1: a host bound at epoch 1 shows 2.
    state.ResourceVersion = identity.CredentialEpoch + 1;
    // A named local because the summary takes a pointer to the layout, which has to stay alive
    // through the call.
    const gamehost::DirectoryLayout layout = core_.ManagedLayout();
    // A failed summary doesn't fail the reply; ManagedDataSummary then keeps its default value.
    if (auto summary = lifecycleManagedSummary(ctx, &layout, &core_.Journal(), nullptr); summary) {
      state.ManagedDataSummary = summary->Summary;
    }
    auto selection = gamehost::DesktopRepository(core_.Journal(), ctx);
    if (selection) {
      // The selection must belong to this user, account and host. If one of them differs,
      // RepositoryState stays UNKNOWN and the foreign selection is not shown.
      if (selection->OwnerSID == callerSID && selection->OwnerAccountID == profile->AccountID &&
          selection->HostID == identity.HostID) {
        // As the repository read shows it: a folder that no longer
        // verifies needs authorising again.
        state.RepositoryState = selection->State;
        // The stored state set just above remains unless the projection succeeds and its payload
        // decodes.
        if (ipc::Envelope shown = repositoryProjection(ctx, core_, *selection); shown.Status == ipc::StatusOK) {
          if (auto projected = ipc::UnmarshalRepositoryAuthorization(shown.Payload); projected) {
            state.RepositoryState = projected->State;
          }
        }
      }
    } else if (Is(selection.error(), gamehost::ErrRecordNotFound)) {
      // Only a missing record means not configured. Other read failures leave UNKNOWN, so a
      // journal error is not shown as an absent repository.
      state.RepositoryState = "NOT_CONFIGURED";
    }
    return reply();
  }
  // A node that is neither bound nor unclaimed skips this block and replies with BindingState
  // still UNKNOWN and no blocked reason.
  if (identity.BindingState == gamehost::NodeUnclaimed) {
    // An unclaimed node shows its public keys and signing request. Without them the whole request
    // fails, as a partial answer would lack the keys that go with the installation ID.
    auto materials = localGameHostPublicMaterials(ctx, identity, *gameHostSecrets_);
    if (!materials) return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
    state.InstallationID = identity.InstallationID;
    state.ProfileID = profileID;
    state.BindingState = identity.BindingState;
    // There is no credential epoch to count from before a bind, so the revision is fixed.
    state.ResourceVersion = 1;
    state.NodeEd25519PublicKey.assign(materials->NodeEd25519PublicKey.begin(), materials->NodeEd25519PublicKey.end());
    state.HostEd25519PublicKey.assign(materials->HostEd25519PublicKey.begin(), materials->HostEd25519PublicKey.end());
    state.HostX25519PublicKey.assign(materials->HostX25519PublicKey.begin(), materials->HostX25519PublicKey.end());
    state.CSR = materials->CSR;
  }
  return reply();
}

// Admits a bind or reset when the caller is the foreground user, the named profile is the control
// profile in force, the caller owns it, and it belongs to the named account. An empty Error means
// admitted. Lookup errors are returned unchanged, so that the bind and reset mappers can tell them
// apart.
Error localGameHostIPC::gameHostGate(const Context& ctx, const requestContext& r, const StateActorReadLock& lock,
                                     const std::string& callerSID, const std::string& accountID,
                                     const std::string& profileID) const {
  // The empty test is needed on its own: without it a request with an empty profile ID would match
  // a control profile that isn't set. These cheap comparisons come before the profile lookup.
  if (!isForeground(lock, callerSID) || lock.ControlProfileID().empty() || lock.ControlProfileID() != profileID) {
    return ErrIdentityAuthorization;
  }
  auto profile = r.identities.OwnedProfile(ctx, callerSID, profileID);
  if (!profile) return profile.error();
  // Owning the profile is not enough; the account in the request must be the one the profile
  // belongs to.
  if (profile->AccountID != accountID) return ErrIdentityAuthorization;
  return {};
}

ipc::Envelope localGameHostIPC::handleBindLocalGameHost(const Context& ctx, const requestContext& r,
                                                        const std::string& callerSID,
                                                        const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalBindLocalGameHostRequest(request.Payload);
  if (!decoded) return requestInvalid("GAME_HOST_BIND_REQUEST_INVALID");
  // Kept through the bind itself, unlike in the reset, so the user and profile that passed the
  // gate stay in force until the node has answered.
  const StateActorReadLock lock(r.state);
  if (Error err = gameHostGate(ctx, r, lock, callerSID, decoded->AccountID, decoded->ProfileID); err) {
    return ipcGameHostBindError(err);
  }
  auto bound = node_->BindLocalHost(ctx, decoded->AccountID, decoded->ProfileID, decoded->HostID,
                                        decoded->CredentialBundle, encoding::AsText(decoded->HostKeyFingerprint),
                                        decoded->ExpectedUnboundRevision);
  if (bound) {
    // Success carries a status and no payload; the new binding is shown by the state request.
    ipc::Envelope response;
    response.Status = ipc::StatusOK;
    return response;
  }
  // Mapped before logging, so the log holds the same code that the caller receives.
  ipc::Envelope response = ipcGameHostBindError(bound.error());
  // The finer reason of a failed verification goes to the log alone. The caller sees just
  // GAME_HOST_CREDENTIAL_INVALID, whichever check failed.
  if (Is(bound.error(), ErrLocalHostCredentialVerify)) {
    r.logger.Warn("本机宿主机绑定失败", {{"event_name", "local_host_bind"},
                                       {"stage", "verify_and_install"},
                                       {"error_id", response.Error->Code},
                                       {"correlation_id", correlationOf(request)},
                                       {"verify_detail", localHostCredentialVerifyDetail(bound.error())}});
  } else {
    r.logger.Warn("本机宿主机绑定失败", {{"event_name", "local_host_bind"},
                                       {"stage", "verify_and_install"},
                                       {"error_id", response.Error->Code},
                                       {"correlation_id", correlationOf(request)}});
  }
  return response;
}

ipc::Envelope localGameHostIPC::handleResetLocalGameHost(const Context& ctx, const requestContext& r,
                                                         const std::string& callerSID,
                                                         const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalResetLocalGameHostRequest(request.Payload);
  if (!decoded) return requestInvalid("GAME_HOST_RESET_REQUEST_INVALID");
  {
    // Only for the gate: the reset takes the runtime's lifecycle mutex,
    // which comes before the state actor's lock.
    const StateActorReadLock lock(r.state);
    if (Error err = gameHostGate(ctx, r, lock, callerSID, decoded->AccountID, decoded->ProfileID); err) {
      return ipcGameHostResetError(err);
    }
  }
  // The gate's lock is gone by now, so the request's own account, profile, host and expected
  // revision go along to say which binding is meant.
  auto reset = node_->ResetLocalBinding(
      ctx, ResetLocalBindingRequest{decoded->AccountID, decoded->ProfileID, decoded->HostID,
                                    decoded->ExpectedBoundRevision});
  if (reset) {
    ipc::Envelope response;
    response.Status = ipc::StatusOK;
    return response;
  }
  ipc::Envelope response = ipcGameHostResetError(reset.error());
  std::string stage = localBindingResetStage(reset.error());
  // Null when the error carries no runtime failure. The log then has an empty operation, just as a
  // missing stage is logged as "unknown".
  const auto* failure = As<gamehost::runtime::Failure>(reset.error());
  r.logger.Warn("本机宿主机绑定复位失败", {{"event_name", "local_host_reset"},
                                         {"error_id", response.Error->Code},
                                         {"stage", stage.empty() ? std::string("unknown") : stage},
                                         {"runtime_operation", failure != nullptr ? failure->Operation : std::string()},
                                         {"correlation_id", correlationOf(request)}});
  return response;
}

// The lock ends with the method, so the answer is true for the moment of the check and no longer.
// Export and storage root change therefore pass this check on as a callback as well as calling it
// up front.
Error localGameHostIPC::storageRootOwner(const Context& ctx, const requestContext& r, const std::string& callerSID,
                                         std::string_view hostID) const {
  const StateActorReadLock lock(r.state);
  auto owner = CheckGameHostOwner(ctx, lock, r.identities, core_, callerSID, hostID);
  // The owner's node and profile are dropped; callers that need them read them again.
  return owner ? Error() : owner.error();
}

// Checks the owner, finds the caller's profile, runs the export and then announces the change. The
// state actor is locked in short separate steps, so no lock taken here is held while the export
// runs.
ipc::Envelope localGameHostIPC::handleManagedDataExport(const Context& ctx, const requestContext& r,
                                                        const std::string& callerSID, const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalExportManagedDataItemRequest(request.Payload);
  if (!decoded) {
    return errorEnvelope(ipc::ErrorValidation, "MANAGED_DATA_EXPORT_INVALID", "error.validation_failed", false);
  }
  if (Error err = storageRootOwner(ctx, r, callerSID, decoded->HostID); err) return repositoryIPCError(err);
  std::string profileID;
  {
    // Remembers the profile in force at the start, which is compared again after the export.
    const StateActorReadLock lock(r.state);
    profileID = lock.ControlProfileID();
  }
  auto profile = r.identities.OwnedProfile(ctx, callerSID, profileID);
  // A lookup failure and a device mismatch give the same answer, so the caller can't tell which it
  // was. The authorisation error is passed by name because repositoryIPCError would map a
  // not-found error to unavailable.
  if (!profile || profile->DeviceID != decoded->DeviceID) return repositoryIPCError(ErrIdentityAuthorization);
  // Lets the export repeat the owner check with a context of its own. The host ID is copied into
  // the callback.
  auto owner = [this, &r, callerSID, host = decoded->HostID](const Context& c) {
    return storageRootOwner(c, r, callerSID, host);
  };
  // Set by the export. If it is still false afterwards, the result is discarded and the request is
  // answered as not ready.
  bool registered = false;
  ipc::ManagedDataExportResult result =
      node_->ManagedDataExport(ctx, callerSID, profile->AccountID, *decoded, owner, registered);
  if (!registered) return operationNotReady();
  RoomEventPublisher* publisher = nullptr;
  {
    const StateActorReadLock lock(r.state);
    // The user or profile may have changed while the export ran. The publisher is then left null
    // and no event is sent, since the event belongs to the session that asked.
    if (lock.ControlProfileID() == profileID && lock.ForegroundSID() == callerSID) publisher = lock.EventPublisher();
  }
  if (publisher != nullptr) {
    // Published after the lock is released and before the answer is returned. The answer is the
    // same whether or not an event went out.
    publisher->PublishRoomEvent(ipc::QueuedEvent{
        .Type = ipc::EventGameHostStateChanged,
        .ResourceID = decoded->HostID,
        .CorrelationID = request.CorrelationID,
        .Payload = ipc::MarshalStateChangeEvent(ipc::StateChangeEvent{
            .Type = ipc::EventGameHostStateChanged, .ResourceID = decoded->HostID, .State = "UPDATED"})});
  }
  ipc::Envelope answer;
  answer.Status = ipc::StatusOK;
  answer.PayloadField = 67;
  answer.Payload = ipc::MarshalManagedDataExportResult(result);
  return answer;
}

ipc::Envelope localGameHostIPC::handleGameHostStorageRoot(
    const Context& ctx, const requestContext& r, const std::string& callerSID, const ipc::Envelope& request,
    const std::string& host, std::optional<ipc::ChangeGameHostStorageRootRequest> change) {
  // Before the runtime mutex: reading the node identity takes it.
  if (Error err = storageRootOwner(ctx, r, callerSID, host); err) return repositoryIPCError(err);
  // No change means a plain read, answered straight from the core's projection.
  if (!change) return core_.StorageRootProjection(ctx, host);
  // A cancel job ID takes precedence: the rest of the change is then ignored and no new job is
  // started.
  if (!change->CancelJobID.empty()) {
    Error err = gamehost::storageroot::CancelDesktopStorageJob(core_.Journal(), ctx, host, change->CancelJobID);
    if (err) return storageRootIPCError(err);
    ipc::Envelope accepted;
    accepted.Status = ipc::StatusAccepted;
    accepted.PayloadField = ipc::JobResponsePayloadField;
    // The cancel is answered as accepted with the job shown as RUNNING, so the caller must not
    // take this reply as the end of the job.
    accepted.Payload = ipc::MarshalJobResponse(change->CancelJobID, "RUNNING");
    return accepted;
  }
  // The job re-checks ownership later, after this request has returned: it
  // keeps its own copy of the (long-lived) components it reads.
  auto jobID = uuidFromBytes(request.ClientOperationID);
  // The job takes its ID from the request's ClientOperationID, so sending the same operation again
  // names the same job. Bytes that form no UUID are refused before anything starts.
  if (!jobID) return requestInvalid("STORAGE_ROOT_REQUEST_INVALID");
  auto owner = [this, rc = r, callerSID, host](const Context& c) mutable {
    return storageRootOwner(c, rc, callerSID, host);
  };
  return node_->ChangeStorageRoot(ctx, callerSID, *jobID, request, *change, owner);
}

// Decodes, checks the protocol and the owner, then lets the core prepare the answer. Which profile
// counts is decided by the node's recorded owner, not by the profile in the request.
ipc::Envelope localGameHostIPC::handleInstanceStorage(const Context& ctx, const requestContext& r,
                                                      const std::string& callerSID, const ipc::Envelope& request) {
  namespace is = gamehost::instancestorage;
  auto decoded = ipc::UnmarshalInstanceStorageRequest(request.Payload);
  if (!decoded) {
    return errorEnvelope(ipc::ErrorValidation, std::string(is::CodeSelectionStale), "error.validation_failed", false);
  }
  // These two actions need protocol minor 15: a peer at 14 is refused, one at 15 passes. Other
  // actions are not held to it. The test comes before the owner check, so an old peer gets this
  // code whoever is calling.
  if ((decoded->Action == "DESCRIBE" || decoded->Action == "CHECK_DRAFT") && request.ProtocolMinor < 15) {
    return errorEnvelope(ipc::ErrorValidation, "INSTANCE_STORAGE_CAPABILITY_REQUIRED", "error.validation_failed",
                         false);
  }
  if (Error err = storageRootOwner(ctx, r, callerSID, decoded->HostID); err) return repositoryIPCError(err);
  // Read after the owner check and outside its lock; the owner profile found here supplies the
  // device ID for the core.
  const gamehost::NodeIdentity node = core_.Identity();
  auto profile = r.identities.OwnedProfile(ctx, callerSID, node.OwnerProfileID);
  // Any failure here is the device identity's, answered as unavailable.
  if (!profile) return repositoryIPCError(Error::New("device identity of the owner profile is unavailable"));
  auto prepared = core_.PrepareInstanceStorage(ctx, callerSID, profile->DeviceID, *decoded);
  if (!prepared) {
    // An error without a storage code is treated as unavailable, so the caller always receives a
    // code and the key built from it is never a bare "error.".
    std::string code = is::CodeOf(prepared.error());
    if (code.empty()) code = std::string(is::CodeUnavailable);
    std::string key = "error." + code;
    // The cast to unsigned char is required: tolower is undefined for negative values, and plain
    // char may be signed.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.logger.Warn("实例存储请求失败", {{"event_name", "instance_storage"},
                                       {"action", decoded->Action},
                                       {"error_id", code},
                                       {"correlation_id", correlationOf(request)}});
    // The last argument is true just for the unavailable code, which includes the errors that had
    // no code of their own.
    return errorEnvelope(ipc::ErrorValidation, code, key, code == is::CodeUnavailable);
  }
  auto payload = ipc::marshalStoragePayload(*prepared);
  // The payload may hold up to 262144 bytes; one more is answered as an internal error. Its
  // presence is tested first, because the size of a failed result can't be read.
  if (!payload || payload->size() > 256 * 1024) {
    return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
  }
  return okEnvelope(ipc::OperationInstanceStorage, std::move(*payload));
}

ipc::Envelope localGameHostIPC::handleReadInstanceConsole(const Context& ctx, const requestContext& r,
                                                          const std::string& callerSID,
                                                          const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalReadInstanceConsoleRequest(request.Payload);
  if (!decoded) {
    return errorEnvelope(ipc::ErrorValidation, "INSTANCE_CONSOLE_REQUEST_INVALID", "error.validation_failed", false);
  }
  // For failures that say nothing about the caller's rights, such as a failed lookup, read or
  // encoding; its last flag is true, unlike that of the refusal below.
  auto notReady = [] {
    return errorEnvelope(ipc::ErrorUnavailable, "OPERATION_NOT_READY", "error.operation_not_ready", true);
  };
  auto unauthorized = [] {
    return errorEnvelope(ipc::ErrorAuthorization, "INSTANCE_CONSOLE_NOT_AUTHORIZED",
                         "error.instance_console_not_authorized", false);
  };
  // Held to the answer, so the user and profile that admitted the caller
  // stay in force until the page is built.
  const StateActorReadLock lock(r.state);
  // The request names no host, so none is passed to compare. The host and account returned by the
  // check are matched with the binding below instead.
  auto owner = CheckGameHostOwner(ctx, lock, r.identities, core_, callerSID, std::nullopt);
  if (!owner) return unauthorized();
  // Only instances on custom storage of this user are readable here.
  auto binding = gamehost::InstanceStorage(core_.Journal(), ctx, decoded->InstanceID);
  // Two levels are tested: a lookup that failed is not ready, while a lookup that found no binding
  // is refused by the next test.
  if (!binding) return notReady();
  // The binding must exist, be in the bound state, and match the host, account and user. The
  // presence test has to stay first, as the others dereference it. A missing instance and someone
  // else's instance give the same refusal, so the answer doesn't reveal which IDs exist.
  if (!*binding || (*binding)->State != gamehost::InstanceStorageBound || (*binding)->HostID != owner->node.HostID ||
      (*binding)->OwnerID != owner->profile.AccountID || !encoding::EqualFoldASCII((*binding)->OwnerSID, callerSID)) {
    return unauthorized();
  }
  // Cursor and byte limit are handed to the store as received; the page says where it stopped.
  auto page = core_.ConsoleStore().Read(ctx, decoded->InstanceID, decoded->Cursor, decoded->LimitBytes);
  if (!page) return notReady();
  ipc::InstanceConsolePage out;
  out.RunID = page->RunID;
  for (const auto& entry : page->Entries) {
    // Keeps the store's order and turns each time into Unix milliseconds. Each line has its own
    // gap mark, apart from the one for the whole page below.
    out.Lines.push_back({UnixMilli(entry.At), entry.Source, entry.Text, entry.Gap});
  }
  // The caller continues by sending this cursor in its next request while HasMore is set.
  out.NextCursor = page->NextCursor;
  out.HasMore = page->HasMore;
  out.Gap = page->Gap;
  out.ObservedAtUnixMS = UnixMilli(page->ObservedAt);
  // Asked after the page was read, so it may be newer than the last line: a process can show as
  // ended before its final output has been fetched.
  out.ProcessState = core_.InstanceConsoleProcessState(ctx, decoded->InstanceID);
  auto payload = ipc::MarshalInstanceConsolePage(out);
  if (!payload) return notReady();
  return okEnvelope(ipc::OperationReadInstanceConsole, std::move(*payload));
}

namespace {

// Derives the message key from the code, so the two can't drift apart: MOD_DIRECTORY_BUSY gives
// error.mod_directory_busy. The key is built before the code is moved away.
ipc::Envelope derivedError(ipc::ErrorCategory category, std::string code) {
  std::string key = "error." + code;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return errorEnvelope(category, std::move(code), std::move(key), false);
}

}  // namespace

// The common course of both directory reads. The callers supply the codes, a way to find the path
// and a way to build the payload; deadline, owner check, inspection and error choice happen here.
ipc::Envelope localGameHostIPC::directoryRead(const Context& parent, const requestContext& r, const std::string& callerSID,
                                              std::string_view hostID, const directoryCodes& codes,
                                              const directoryResolve& resolve, const directoryAnswer& answer) {
  // Derived from the caller's context and measured on the core's clock, the same clock that gives
  // the observation time below.
  auto timed = WithTimeout(parent, std::chrono::seconds(3), core_.clock());
  const Context& ctx = timed.first;
  // Wrapped in a lambda so that each early return still reaches the cancel call after it. The lock
  // and the directory handles are released when the lambda ends.
  ipc::Envelope answered = [&]() -> ipc::Envelope {
    const StateActorReadLock lock(r.state);
    // The reason for a failed owner check is dropped; the caller sees the not-authorised code of
    // this operation, whatever went wrong.
    if (!CheckGameHostOwner(ctx, lock, r.identities, core_, callerSID, hostID)) {
      return derivedError(ipc::ErrorUnavailable, std::string(codes.NotAuthorized));
    }
    // Declared outside the callback, so what the inspection opened survives after resolve returns.
    // It stays empty unless an inspection succeeded.
    std::optional<nativedirectory::Inspected> held;
    auto path = resolve(ctx, callerSID, [&](const std::string& directory) -> Error {
      auto inspected = nativedirectory::Inspect(directory);
      // Handed back to resolve, so that a missing or inaccessible directory found during
      // inspection can reach the tests below.
      if (!inspected) return inspected.error();
      held = std::move(*inspected);
      return {};
    });
    if (!path) {
      const Error& err = path.error();
      // Tested in order, first match wins. What matches none of the three, an expired deadline for
      // instance, gets the unsafe code.
      if (Is(err, fs::ErrNotFound)) return derivedError(ipc::ErrorUnavailable, std::string(codes.Missing));
      if (Is(err, fs::ErrPermission)) return derivedError(ipc::ErrorUnavailable, std::string(codes.AccessDenied));
      if (Is(err, ErrInstanceDirectoryBusy)) return derivedError(ipc::ErrorUnavailable, std::string(codes.Busy));
      return derivedError(ipc::ErrorUnavailable, std::string(codes.Unsafe));
    }
    // The handles stay open until the answer is built.
    const std::int64_t observed = UnixMilli(core_.clock().Now());
    // Reads held without testing it. A resolve function must therefore have run the inspection
    // with success before it returns a path; one that skips it would make this undefined
    // behaviour.
    auto payload = answer(*path, held->Identity, observed);
    if (!payload) return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
    return okEnvelope(codes.Operation, std::move(*payload));
  }();
  // Ends the timed context once the answer exists, whether it is a success or an error.
  timed.second();
  return answered;
}

ipc::Envelope localGameHostIPC::handleReadInstanceInstallDirectory(const Context& parent, const requestContext& r,
                                                                   const std::string& callerSID,
                                                                   const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalReadInstanceInstallDirectoryRequest(request.Payload);
  if (!decoded) return errorEnvelope(ipc::ErrorValidation, "VALIDATION_FAILED", "error.validation_failed", false);
  // Static, so the table that directoryRead takes by reference is built once and has no lifetime
  // to watch. The order must follow the struct's fields: not authorised, missing, access denied,
  // busy, unsafe.
  static constexpr directoryCodes codes{ipc::OperationReadInstanceInstallDirectory,
                                        "INSTANCE_DIRECTORY_NOT_AUTHORIZED", "INSTANCE_INSTALL_DIRECTORY_MISSING",
                                        "INSTANCE_DIRECTORY_ACCESS_DENIED", "INSTANCE_INSTALL_DIRECTORY_BUSY",
                                        "INSTANCE_DIRECTORY_UNSAFE"};
  return directoryRead(
      parent, r, callerSID, decoded->HostID, codes,
      [&](const Context& ctx, std::string_view caller, const std::function<Error(const std::string&)>& inspect) {
        // The core finds the path and is given the inspection to run, so the directory is examined
        // during the lookup and not afterwards.
        return core_.ReadInstanceInstallPath(ctx, caller, decoded->InstanceID, inspect);
      },
      [&](const std::string& path, const nativedirectory::Identity& identity, std::int64_t observed) {
        ipc::InstanceInstallDirectory out;
        out.HostID = decoded->HostID;
        out.InstanceID = decoded->InstanceID;
        out.InstallPath = path;
        out.Identity = identity;
        out.ObservedAtUnixMS = observed;
        // Counted from the observation time in milliseconds: observed at 10000, it expires at
        // 15000. The identity lets the receiver notice if the path later leads to another
        // directory.
        out.ExpiresAtUnixMS = observed + 5000;
        return ipc::MarshalInstanceInstallDirectory(out);
      });
}

// The same course as the instance directory read, with codes of its own and a package reference
// that narrows the instance to one mod.
ipc::Envelope localGameHostIPC::handleReadModInstallDirectory(const Context& parent, const requestContext& r,
                                                              const std::string& callerSID,
                                                              const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalReadModInstallDirectoryRequest(request.Payload);
  if (!decoded) return errorEnvelope(ipc::ErrorValidation, "VALIDATION_FAILED", "error.validation_failed", false);
  static constexpr directoryCodes codes{ipc::OperationReadModInstallDirectory, "MOD_DIRECTORY_NOT_AUTHORIZED",
                                        "MOD_DIRECTORY_MISSING", "MOD_DIRECTORY_ACCESS_DENIED", "MOD_DIRECTORY_BUSY",
                                        "MOD_DIRECTORY_UNSAFE"};
  return directoryRead(
      parent, r, callerSID, decoded->HostID, codes,
      [&](const Context& ctx, std::string_view caller, const std::function<Error(const std::string&)>& inspect) {
        // Asked of the node's role, whereas the instance directory is asked of the core.
        return node_->ReadModInstallPath(ctx, caller, decoded->InstanceID, decoded->PackageRef, inspect);
      },
      [&](const std::string& path, const nativedirectory::Identity& identity, std::int64_t observed) {
        ipc::ModInstallDirectory out;
        out.HostID = decoded->HostID;
        out.InstanceID = decoded->InstanceID;
        // Host, instance and package are returned as requested, so the answer can be matched to
        // its question.
        out.PackageRef = decoded->PackageRef;
        out.DirectoryPath = path;
        out.Identity = identity;
        out.ObservedAtUnixMS = observed;
        out.ExpiresAtUnixMS = observed + 5000;
        return ipc::MarshalModInstallDirectory(out);
      });
}

// Shared by the repository, storage root, export and instance storage requests. An error it
// doesn't know becomes REPOSITORY_UNAVAILABLE, which is how handleInstanceStorage turns a plain
// error into an unavailable answer.
ipc::Envelope repositoryIPCError(const Error& err) {
  auto answer = [](ipc::ErrorCategory category, std::string code) {
    // Built before the code is moved into the envelope: REPOSITORY_STALE gives
    // error.repository_stale.
    std::string key = "error." + code;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return errorEnvelope(category, std::move(code), std::move(key), false);
  };
  if (Is(err, ErrIdentityAuthorization)) return answer(ipc::ErrorAuthorization, "REPOSITORY_NOT_AUTHORIZED");
  if (Is(err, gamehost::ErrRepositoryBusy)) return answer(ipc::ErrorConflict, "REPOSITORY_IN_USE");
  // An outdated revision and a sequence conflict both mean that the caller worked from an old
  // state, so they share one code.
  if (Is(err, gamehost::ErrStaleRevision) || Is(err, gamehost::ErrSequenceConflict)) {
    return answer(ipc::ErrorConflict, "REPOSITORY_STALE");
  }
  if (Is(err, gamehost::backup::ErrRepositoryAuthorization)) return answer(ipc::ErrorValidation, "REPOSITORY_UNSAFE");
  return answer(ipc::ErrorUnavailable, "REPOSITORY_UNAVAILABLE");
}

// Identity errors are tested first, so a refusal by gameHostGate is never reported as a conflict
// or a credential fault.
ipc::Envelope ipcGameHostBindError(const Error& err) {
  if (identityGateError(err)) {
    return errorEnvelope(ipc::ErrorAuthorization, "GAME_HOST_BIND_NOT_AUTHORIZED", "error.authorization", false);
  }
  // The node's binding is not at the revision the caller expected, or changed meanwhile; fresh
  // state is needed before another attempt.
  if (Is(err, gamehost::ErrCredentialEpoch) || Is(err, gamehost::ErrSequenceConflict)) {
    return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_BIND_CONFLICT", "error.conflict", false);
  }
  if (Is(err, ErrLocalHostCredentialVerify)) {
    return errorEnvelope(ipc::ErrorAuthorization, "GAME_HOST_CREDENTIAL_INVALID", "error.authorization", false);
  }
  return errorEnvelope(ipc::ErrorUnavailable, "GAME_HOST_BIND_FAILED", "error.service_unavailable", false);
}

// Follows the bind mapper but has a busy case in place of the credential one.
ipc::Envelope ipcGameHostResetError(const Error& err) {
  if (identityGateError(err)) {
    return errorEnvelope(ipc::ErrorAuthorization, "GAME_HOST_RESET_NOT_AUTHORIZED", "error.authorization", false);
  }
  if (Is(err, gamehost::ErrCredentialEpoch) || Is(err, gamehost::ErrSequenceConflict)) {
    return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_RESET_CONFLICT", "error.conflict", false);
  }
  if (Is(err, ErrLocalBindingBusy)) {
    // The one reset failure that names a waiting time, 2000 ms. The others carry none and have
    // their last flag false.
    ipc::Envelope response = errorEnvelope(ipc::ErrorConflict, "GAME_HOST_RESET_BUSY", "error.conflict", true);
    response.Error->RetryAfterMilliseconds = 2000;
    return response;
  }
  return errorEnvelope(ipc::ErrorUnavailable, "GAME_HOST_RESET_FAILED", "error.service_unavailable", false);
}

// Names the failed check for the bind log. More specific trust errors come before the general
// untrusted and invalid ones, so an error matching both is logged by its narrower name; keep that
// order when adding a case.
std::string localHostCredentialVerifyDetail(const Error& err) {
  namespace trust = gamehost::trust;
  if (Is(err, trust::ErrCertificateNotYetValid)) return "not_yet_valid";
  if (Is(err, trust::ErrCertificateExpired)) return "expired";
  if (Is(err, trust::ErrEndpointMismatch)) return "endpoint_mismatch";
  if (Is(err, trust::ErrRollback)) return "trust_state_rollback";
  if (Is(err, trust::ErrUntrusted)) return "untrusted";
  if (Is(err, trust::ErrInvalid)) return "invalid_input";
  // Reached when the verification error carries none of the known trust errors, so the log field
  // is never empty.
  return "unclassified";
}

}  // namespace qb::desktop::service
