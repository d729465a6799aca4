// The desktop lifecycle requests of the local game host: the impact
// preflight (operation 20), which tells the desktop application which game
// servers a lifecycle change of its own (a room switch, exit, logout or
// unbind) would stop and keeps the answer as an authorised snapshot bound to
// the caller and to digests of every fact it looked at; and the drain
// (operation 21), which stops exactly those servers in a background job once
// the user confirmed an unchanged, unexpired snapshot, re-checking the facts
// before every stop and reporting progress as events.
//
//   auto lifecycle = QB_TRY(NewGameHostLifecycle({.state = actor, .identities = ids, .runtime = &runtime}));
//   ipc::Envelope answer = lifecycle->HandlePreflight(ctx, callerSID, request);
//   ...
//   QB_CHECK(lifecycle->Drain(stopCtx));   // the runtime's drain: cancels and waits for a running job
//
// Lock order: the lifecycle mutex, then the state actor's read lock, then
// whatever the runtime takes inside LifecycleView. The drain job holds the
// dispatcher's per-host lock and the desktop lifecycle mutex of the execution
// layer for its whole work, never the lifecycle mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/chan/signal.h"
#include "base/sync/thread_group.h"
#include "base/time/clock.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/messages_impact.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/stateactor/state_actor.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost::backup {
class RepositoryPlatform;
}

namespace qb::desktop::service {

inline constexpr std::int64_t kLifecycleSnapshotLifetimeMilliseconds = 120000;
inline constexpr std::size_t kMaximumImpactedInstances = 50;

// Blocker codes of an impact.
inline constexpr std::string_view kBlockerStateUnknown = "GAME_HOST_STATE_UNKNOWN";
inline constexpr std::string_view kBlockerBusy = "GAME_HOST_BUSY";
inline constexpr std::string_view kBlockerManagedDataUnknown = "MANAGED_DATA_UNKNOWN";
inline constexpr std::string_view kBlockerManagedDataNotEmpty = "MANAGED_DATA_NOT_EMPTY";
inline constexpr std::string_view kBlockerImpactTooLarge = "GAME_HOST_IMPACT_TOO_LARGE";

using LifecycleWork = std::function<Error(const Context&)>;

// The local game host runtime as the lifecycle requests see it, read under
// the runtime mutex in one go.
struct LifecycleRuntimeView {
  gamehost::Journal* journal = nullptr;  // null before the core was opened
  gamehost::NodeIdentity identity;
  std::shared_ptr<const gamehost::DirectoryLayout> layout;  // the managed layout
  gamehost::backup::RepositoryPlatform* repositories = nullptr;  // the native adapter's, may be absent
  bool storageRootJobRunning = false;
  bool exportJobRunning = false;
  bool started = false;  // started and not yet drained
  Context runContext;    // the runtime's run context while started
  bool controlReady = false;  // the control part is made: a drain can run
};

// The runtime the lifecycle requests ask: its facts, and what a drain runs
// on (the dispatcher's per-host exclusion and the execution's desktop
// lifecycle mutex and instance drain), each refused until the control part
// is made.
class LifecycleRuntime {
 public:
  virtual ~LifecycleRuntime() = default;
  virtual LifecycleRuntimeView LifecycleView() = 0;
  // No command of the host runs while the work runs; an ended context runs nothing.
  virtual Error WithHostMaintenance(const Context& ctx, std::string_view host_id, const LifecycleWork& work) = 0;
  // Under the desktop lifecycle mutex; an ended context runs nothing.
  virtual Error WithDesktopDrain(const Context& ctx, const LifecycleWork& work) = 0;
  // Stops one instance and records it as STOPPED.
  virtual Error DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id) = 0;
};

struct GameHostLifecycleOptions {
  std::shared_ptr<StateActor> state;          // required
  std::shared_ptr<IPCIdentities> identities;  // absent: nobody is the owner
  LifecycleRuntime* runtime = nullptr;        // absent: the operations are not ready
  // The runtime's desktop drain state; required with a runtime.
  lifecycleDrainState* drainState = nullptr;
  crypto::RandomSource* random = nullptr;     // null: the system's
  const Clock* clock = nullptr;               // required
  log::Logger logger;
};

using Digest32 = std::array<std::uint8_t, 32>;

// The owner of the local game host as the caller's session sees it.
struct LifecycleOwner {
  std::string profileID;
  std::string hostID;  // empty for an unclaimed host
  friend bool operator==(const LifecycleOwner&, const LifecycleOwner&) = default;
};

// The impact without intent, revision and times, and the digest of every
// fact it was computed from.
struct LifecycleFacts {
  ipc::GameHostImpact impact;
  Digest32 digest{};
};

// The authorised answer of the last preflight, kept in the runtime's drain
// state until a drain consumes it or another preflight replaces it.
struct lifecycleSnapshot {
  std::string sid;  // the caller's SID in upper case
  std::string profile;
  std::string hostID;
  ipc::PreflightGameHostImpactRequest request;
  ipc::GameHostImpact impact;
  Digest32 authority{};
  Digest32 digest{};
};

class GameHostLifecycle final : public IPCGameHostLifecycle {
 public:
  explicit GameHostLifecycle(GameHostLifecycleOptions options);
  ~GameHostLifecycle() override;
  GameHostLifecycle(const GameHostLifecycle&) = delete;
  GameHostLifecycle& operator=(const GameHostLifecycle&) = delete;

  // Operation 20: status 1 with the impact (payload field 49), or an error.
  ipc::Envelope HandlePreflight(const Context& ctx, const std::string& callerSID,
                                const ipc::Envelope& request) override;
  // Operation 21: status 2 with the job "RUNNING", or an error.
  ipc::Envelope HandleDrain(const Context& ctx, const std::string& callerSID, const ipc::Envelope& request) override;

  // Whether a drain job holds its cancel function (a binding reset refuses then).
  bool DrainRunning();
  // Cancels a running job and waits for it to end, or for ctx (the runtime's
  // own drain does the same through the drain state).
  Error Drain(const Context& ctx);

  Result<LifecycleOwner> lifecycleOwner(const Context& ctx, const std::string& callerSID);
  Result<LifecycleFacts> lifecycleFacts(const Context& ctx, ipc::GameHostImpactReason reason,
                                        const std::string& targetRoomID, const std::string& hostID);
  Result<Digest32> lifecycleAuthority(const Context& ctx, const std::string& hostID);

 private:
  struct job {
    std::string callerSID;
    LifecycleOwner owner;
    lifecycleSnapshot consumed;
    std::string id;
    encoding::Bytes correlationID;
    Context ctx;
    CancelFunc cancel;
    sync::Signal done;
  };

  void runJob(const job& j);
  Error drainWork(const Context& ctx, const job& j);
  void publishDrainProgress(const job& j, std::string_view state, std::uint32_t progress, std::string_view code);
  LifecycleRuntimeView view() const { return options_.runtime->LifecycleView(); }

  GameHostLifecycleOptions options_;
  crypto::RandomSource& random_;
  const Clock& clock_;

  // The drain state: used only with a runtime, which owns it.
  lifecycleDrainState ownState_;
  lifecycleDrainState& drain_;
  sync::ThreadGroup jobs_;
};

// "state actor is required" without one; "local game host drain state is
// required" for a runtime without its drain state; "local game host
// lifecycle clock is required" without a clock.
Result<std::unique_ptr<GameHostLifecycle>> NewGameHostLifecycle(GameHostLifecycleOptions options);

class LocalGameHostControlRole;

// The requests over the service's local game host in its role (the control
// part, or a node without one), which the result keeps alive for as long as
// it lives.
Result<std::shared_ptr<GameHostLifecycle>> NewLocalGameHostLifecycle(std::shared_ptr<StateActor> state,
                                                                     std::shared_ptr<IPCIdentities> identities,
                                                                     std::shared_ptr<LocalGameHostControlRole> node,
                                                                     log::Logger logger);

// The name of an actual process state as the impact shows it.
std::string_view actualStateName(std::uint8_t state);

}  // namespace qb::desktop::service
