// What the request dispatcher needs of the components behind the desktop
// operations: the device identity manager, the room switch manager and the
// diagnostics manager, each as a narrow role, with the errors the dispatcher
// maps for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/messages_diagnostics.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/ipc/messages_workshop.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/stateactor/state_actor.h"

namespace qb::desktop::service {

inline const Error ErrTakeoverConfirmationRequired = Error::New("room takeover confirmation is required");
inline const Error ErrRoomSwitchBusy = Error::New("room switch is already in progress");
inline const Error ErrRoomJobCommitted = Error::New("room switch job has already committed");
inline const Error ErrRoomJobNotFound = Error::New("room switch job was not found");

inline const Error ErrDiagnosticCapacity = Error::New("diagnostic job capacity exhausted");
inline const Error ErrDiagnosticJobNotFound = Error::New("diagnostic job was not found");
inline const Error ErrDiagnosticJobCommitted = Error::New("diagnostic job has already committed");

// A job as an operation that starts or cancels one answers it.
struct ipcJob {
  std::string ID;
  std::string State;
};

// The device identity manager; profiles are found only under the caller's SID.
class IPCIdentities {
 public:
  virtual ~IPCIdentities() = default;
  virtual Result<DeviceIdentity> Ensure(const Context& ctx, std::string_view sid, std::string_view accountID,
                                        std::string_view enrollmentGrant, std::string_view deviceName) = 0;
  virtual Result<std::vector<DeviceIdentity>> List(const Context& ctx, std::string_view sid) = 0;
  virtual Error AuthorizeRemoval(const Context& ctx, std::string_view sid, std::string_view profileID,
                                 std::string_view expectedDeviceID) = 0;
  virtual Error Remove(const Context& ctx, std::string_view sid, std::string_view profileID,
                       std::string_view expectedDeviceID) = 0;
  // The caller's own profile of that ID, or an error.
  virtual Result<DeviceIdentity> OwnedProfile(const Context& ctx, std::string_view sid,
                                              std::string_view profileID) = 0;
  // The profile's 64-byte Ed25519 authentication key (wiped when the result
  // goes) and the identity it was loaded for.
  virtual DevicePrivateKey LoadAuthenticationPrivateKey(const Context& ctx, std::string_view profileID) = 0;
};

// The manager itself in that role.
std::shared_ptr<IPCIdentities> IPCIdentitiesOf(std::shared_ptr<DeviceIdentityManager> manager);

// A local game host request as the handler hands it on: the request with
// the collaborators of its gate (the state actor for the foreground user and
// the active control profile, the device identities for the profile's
// owner) and the handler's logger.
struct IPCGameHostCall {
  const Context& ctx;
  const std::string& callerSID;
  const ipc::Envelope& request;
  StateActor& state;
  IPCIdentities& identities;
  const log::Logger& logger;
};

// The local game host's desktop requests, which the game host serves
// itself, one method per operation; each answers with its own envelope,
// errors included. The handler's operation table has judged the request's
// protocol minor before.
class IPCLocalGameHost {
 public:
  virtual ~IPCLocalGameHost() = default;
  virtual ipc::Envelope GetLocalGameHostState(const IPCGameHostCall& call) = 0;          // 18
  virtual ipc::Envelope BindLocalGameHost(const IPCGameHostCall& call) = 0;              // 19
  virtual ipc::Envelope AuthorizeBackupRepository(const IPCGameHostCall& call) = 0;      // 22
  virtual ipc::Envelope GetBackupRepository(const IPCGameHostCall& call) = 0;            // 23
  virtual ipc::Envelope RevokeBackupRepository(const IPCGameHostCall& call) = 0;         // 24
  virtual ipc::Envelope ListGameHostStorageRoot(const IPCGameHostCall& call) = 0;        // 29
  virtual ipc::Envelope ChangeGameHostStorageRoot(const IPCGameHostCall& call) = 0;      // 30
  virtual ipc::Envelope ExportManagedDataItem(const IPCGameHostCall& call) = 0;          // 32
  virtual ipc::Envelope ResetLocalGameHost(const IPCGameHostCall& call) = 0;             // 34
  virtual ipc::Envelope InstanceStorage(const IPCGameHostCall& call) = 0;                // 35
  virtual ipc::Envelope ReadInstanceConsole(const IPCGameHostCall& call) = 0;            // 36
  virtual ipc::Envelope ReadInstanceInstallDirectory(const IPCGameHostCall& call) = 0;   // 39
  virtual ipc::Envelope ReadModInstallDirectory(const IPCGameHostCall& call) = 0;        // 46
  // A cancel of the running managed data export's job: nothing when the job
  // is another kind's, else the answer.
  virtual std::optional<ipc::Envelope> CancelLocalJob(const Context& ctx, const std::string& callerSID,
                                                      std::string_view jobID) = 0;
  // The node's capability names in their fixed order; Hello lists them last.
  virtual std::vector<std::string> Capabilities() const = 0;
};

// The room switch manager: it checks the caller against the foreground user
// and the profile against the caller's own.
class IPCRoomSwitches {
 public:
  virtual ~IPCRoomSwitches() = default;
  virtual Result<ipcJob> Activate(const Context& ctx, std::string_view callerSID, std::string_view profileID,
                                  std::string_view roomID, std::uint64_t expectedConfigVersion,
                                  bool takeoverConfirmed, encoding::ByteView clientOperationID,
                                  encoding::ByteView correlationID) = 0;
  virtual Result<ipcJob> Disconnect(const Context& ctx, std::string_view callerSID, std::string_view profileID,
                                    encoding::ByteView clientOperationID, encoding::ByteView correlationID) = 0;
  virtual Result<ipcJob> Cancel(const Context& ctx, std::string_view callerSID, std::string_view jobID) = 0;
  virtual Result<std::vector<ipc::QueuedEvent>> PendingTakeoverEvents(const Context& ctx,
                                                                      std::string_view callerSID,
                                                                      encoding::ByteView correlationID) = 0;
};

// The diagnostics manager: jobs, repairs, diagnostic parts and support mode.
class IPCDiagnostics {
 public:
  virtual ~IPCDiagnostics() = default;
  virtual Result<ipcJob> Run(const Context& ctx, std::string_view callerSID, encoding::ByteView correlationID,
                             const ipc::RunDiagnosticsRequest& request) = 0;
  virtual Result<ipcJob> Cancel(const Context& ctx, std::string_view callerSID, std::string_view jobID) = 0;
  virtual Result<ipcJob> Repair(const Context& ctx, std::string_view callerSID, std::string_view scope,
                                bool confirmed, encoding::ByteView clientOperationID,
                                encoding::ByteView correlationID) = 0;
  virtual Result<ipcJob> BuildPart(const Context& ctx, std::string_view callerSID,
                                   encoding::ByteView clientOperationID,
                                   const ipc::BuildServiceDiagnosticPartRequest& request,
                                   encoding::ByteView correlationID) = 0;
  virtual Error SetSupportMode(const Context& ctx, std::string_view callerSID, bool enabled) = 0;
  // The end of the current support period; none when support mode is off.
  virtual std::optional<Time> SupportModeUntil() = 0;
  virtual Result<std::vector<ipc::QueuedEvent>> PendingEvents(const Context& ctx, std::string_view callerSID,
                                                              encoding::ByteView correlationID) = 0;
};

// The local game host's lifecycle requests: the impact preflight (operation
// 20) and the drain (operation 21). They decode, check the caller and answer
// with their own envelopes, errors included.
class IPCGameHostLifecycle {
 public:
  virtual ~IPCGameHostLifecycle() = default;
  virtual ipc::Envelope HandlePreflight(const Context& ctx, const std::string& callerSID,
                                        const ipc::Envelope& request) = 0;
  virtual ipc::Envelope HandleDrain(const Context& ctx, const std::string& callerSID,
                                    const ipc::Envelope& request) = 0;
};

// The local game host's foreign binding requests: its summary (operation 37)
// and the self-unbind (operation 38), answered with their own envelopes.
class IPCGameHostForeignBinding {
 public:
  virtual ~IPCGameHostForeignBinding() = default;
  virtual ipc::Envelope HandleGetForeignBindingSummary(const Context& ctx, const std::string& callerSID,
                                                       const ipc::Envelope& request) = 0;
  virtual ipc::Envelope HandleUnbindForeignLocalGameHost(const Context& ctx, const std::string& callerSID,
                                                         const ipc::Envelope& request) = 0;
};

// The local game host's Workshop handoff behind operations 40 to 45: the
// desktop application's road for a Workshop item that needs a Steam login.
// Each step checks the caller's ownership of the binding itself and fails
// with the errors ipcWorkshopError maps.
class IPCWorkshopHandoff {
 public:
  virtual ~IPCWorkshopHandoff() = default;
  // The local game host has started and its mod management carries a
  // handoff; until then every operation answers "OPERATION_NOT_READY".
  virtual bool Ready() = 0;
  virtual Result<ipc::ClaimWorkshopAcquisitionResponse> Claim(const Context& ctx, const std::string& callerSID,
                                                              const ipc::WorkshopBinding& binding) = 0;
  virtual Result<ipc::WorkshopAcquisitionReceipt> Report(const Context& ctx, const std::string& callerSID,
                                                         const ipc::ReportWorkshopAcquisitionRequest& request) = 0;
  virtual Result<ipc::WorkshopAcquisitionReceipt> Complete(
      const Context& ctx, const std::string& callerSID, const ipc::CompleteWorkshopAcquisitionRequest& request) = 0;
  virtual Result<ipc::WorkshopAcquisitionReceipt> Revoke(const Context& ctx, const std::string& callerSID,
                                                         const ipc::RevokeWorkshopAcquisitionRequest& request) = 0;
  virtual Result<ipc::PrepareWorkshopAcquisitionResponse> Prepare(
      const Context& ctx, const std::string& callerSID, const ipc::PrepareWorkshopAcquisitionRequest& request) = 0;
  virtual Result<ipc::WorkshopAcquisitionReceipt> Finish(const Context& ctx, const std::string& callerSID,
                                                         const ipc::FinishWorkshopAcquisitionRequest& request) = 0;
};

}  // namespace qb::desktop::service
