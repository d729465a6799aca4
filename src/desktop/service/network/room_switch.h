// The room switch manager: runs the desktop application's room activations
// and disconnects as persistent jobs (rows of service_jobs), one at a time,
// with idempotent retries by client operation identifier, progress events,
// cancellation until the commit point, and the takeover of a network that
// another local user holds, which leaves that user a notification.
//
//   auto rooms = QB_TRY(NewRoomSwitchManager(store, profiles, state, network, controls, clock,
//                                            {.logger = logger, .events = publisher}));
//   ipcJob job = QB_TRY(rooms->Activate(ctx, sid, profile, room, version, false, opID, correlation));
//   ...
//   QB_CHECK(rooms->Drain(stopCtx));  // cancels the running job and waits for it
//
// The network work is the network actor's (preflight, commit, disconnect);
// the manager never holds its own lock while calling another component.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/sync/thread_group.h"
#include "base/sync/wait_group.h"
#include "base/time/clock.h"
#include "desktop/service/controlchannel/control_supervisor.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/ipcendpoint/local_socket_ipc.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/stateactor/state_actor.h"

namespace qb::desktop::service {

inline const Error ErrRoomSwitchDraining = Error::New("room switch manager is draining");

inline constexpr Duration kRoomJobLifetime = std::chrono::hours(24);
inline constexpr std::size_t kPendingTakeoverLimit = 64;

// The caller's own ACTIVE profile, as the device identity manager finds it.
class RoomSwitchProfiles {
 public:
  virtual ~RoomSwitchProfiles() = default;
  virtual Result<DeviceIdentity> OwnedProfile(const Context& ctx, std::string_view sid, std::string_view profileID) = 0;
};

// The manager's profiles from the device identity manager, which must
// outlive it.
std::unique_ptr<RoomSwitchProfiles> RoomSwitchProfilesOf(DeviceIdentityManager& identities);

// Failure code of an activation that failed at the stage.
std::string_view roomSwitchErrorCode(const Error& err, std::string_view stage);

struct RoomSwitchManagerOptions {
  // The discarding logger (the default) writes no record.
  log::Logger logger;
  // Absent: job events are dropped. Not owned: it outlives the manager's
  // jobs (the service's owner drains the manager first).
  RoomEventPublisher* events = nullptr;
};

class RoomSwitchManager final : public IPCRoomSwitches, public RoomSwitchDrain {
 public:
  ~RoomSwitchManager() override;
  RoomSwitchManager(const RoomSwitchManager&) = delete;
  RoomSwitchManager& operator=(const RoomSwitchManager&) = delete;

  // Starts the job and returns at once with its ID and "PRECHECK"; a repeat
  // of the client operation returns the stored job.
  Result<ipcJob> Activate(const Context& ctx, std::string_view callerSID, std::string_view profileID,
                          std::string_view roomID, std::uint64_t expectedConfigVersion, bool takeoverConfirmed,
                          encoding::ByteView clientOperationID, encoding::ByteView correlationID) override;
  Result<ipcJob> Disconnect(const Context& ctx, std::string_view callerSID, std::string_view profileID,
                            encoding::ByteView clientOperationID, encoding::ByteView correlationID) override;
  // Cancels the caller's running job before its commit point; a finished
  // job of the caller answers its stored state.
  Result<ipcJob> Cancel(const Context& ctx, std::string_view callerSID, std::string_view jobID) override
      EXCLUDES(mutex_);
  // The caller's pending takeover notices (type 11), oldest first, at most
  // 64; reading consumes none.
  Result<std::vector<ipc::QueuedEvent>> PendingTakeoverEvents(const Context& ctx, std::string_view callerSID,
                                                              encoding::ByteView correlationID) override;
  // Until the job ends or the context does.
  Error Wait(const Context& ctx, std::string_view jobID) EXCLUDES(mutex_);
  // No new job afterwards; cancels the running one and waits for it.
  Error Drain(const Context& ctx) override EXCLUDES(mutex_);

 private:
  friend Result<std::shared_ptr<RoomSwitchManager>> NewRoomSwitchManager(storage::Store*,
                                                                         std::unique_ptr<RoomSwitchProfiles>,
                                                                         StateActor*, SnapshotNetworkActor*,
                                                                         ControlRuntime*, const Clock&,
                                                                         RoomSwitchManagerOptions);
  struct activeRoomJob;
  struct activationTarget;
  struct storedJob {
    std::string jobID;
    std::string state;
    std::string ownerHash;
  };

  RoomSwitchManager(storage::Store& database, std::unique_ptr<RoomSwitchProfiles> profiles, StateActor& state,
                    SnapshotNetworkActor& network, ControlRuntime& controls, const Clock& clock,
                    RoomSwitchManagerOptions options);

  bool callerIsForeground(std::string_view callerSID) const;
  Result<std::optional<storedJob>> findByClientOperation(const Context& ctx, const std::string& clientOperationID);
  Result<std::shared_ptr<activeRoomJob>> beginJob(const Context& ctx, std::string_view jobType,
                                                  std::string_view profileID, const crypto::Sha256Digest& owner,
                                                  encoding::ByteView clientOperationID,
                                                  encoding::ByteView correlationID) EXCLUDES(mutex_);
  void runActivation(std::shared_ptr<activeRoomJob> job, std::string callerSID, activationTarget target);
  void runDisconnect(std::shared_ptr<activeRoomJob> job);
  void finishJob(const std::shared_ptr<activeRoomJob>& job, std::string_view state, std::string_view code)
      EXCLUDES(mutex_);
  Error updateJobRowLocked(const std::string& jobID, std::string_view state, std::uint32_t progress,
                           std::string_view code) REQUIRES(mutex_);
  Error storeTakeoverNotification(const Context& ctx, const activeRoomJob& job, const crypto::Sha256Digest& owner);
  void publish(std::uint32_t type, std::string resourceID, encoding::ByteView correlationID, std::string jobID,
               std::string state, std::uint32_t progress, std::string code);
  void logFailure(const activeRoomJob& job, std::string_view code, std::string_view stage, const Error& err);
  std::int64_t nowMilli() const;

  storage::Store& database_;
  const std::unique_ptr<RoomSwitchProfiles> profiles_;
  StateActor& state_;
  SnapshotNetworkActor& network_;
  ControlRuntime& controls_;
  const Clock& now_;

  mutable sync::Mutex mutex_;
  RoomEventPublisher* const events_;
  const log::Logger logger_;
  std::shared_ptr<activeRoomJob> current_ GUARDED_BY(mutex_);
  // Set at construction; the cancel is safe from any thread.
  Context lifecycle_;
  CancelCauseFunc lifecycleCancel_;
  bool closed_ GUARDED_BY(mutex_) = false;
  sync::WaitGroup workers_;
  sync::ThreadGroup threads_;
};

// Every part is required ("room switch dependencies are required"); the
// state actor, network actor and control runtime must outlive the manager.
Result<std::shared_ptr<RoomSwitchManager>> NewRoomSwitchManager(storage::Store* database,
                                                                std::unique_ptr<RoomSwitchProfiles> profiles,
                                                                StateActor* state, SnapshotNetworkActor* network,
                                                                ControlRuntime* controls,
                                                                const Clock& clock,
                                                                RoomSwitchManagerOptions options = {});

}  // namespace qb::desktop::service
