// The host: what every road of the game host's execution is handed. It
// holds the collaborators as the assembly received them (journal,
// supervisor, layouts, adapter and distribution sources, secrets, clock,
// log) and the state no single road owns (the managed layout, the mod
// lifecycle guards, the gate of session callbacks). The assembly builds it first and destroys it last;
// each road holds a reference to it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context/call_gate.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/fill_once.h"
#include "base/sync/mutex.h"
#include "gamehost/execution/core/authenticated_client.h"
#include "gamehost/execution/core/host_ports.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::execution {

class AdapterSource;
class Assembly;
class DistributionSourceResolver;
class ModLifecycleJournal;
class NativeModTools;
struct ModGameUpdateParts;
struct ModLifecycleGuards;
struct ModStartSteps;

struct Options;

// What every road shares. Built once by Host::New from the options
// (host_options.h); the roads hold a reference and read it through these
// accessors.
class Host {
 public:
  // "game host execution requires ..." for a missing collaborator.
  // native_mod_tools: what the adapter source hands a start's native mod
  // runtime (core/native_mod_tools_slot.h, which the deploy road fills).
  static Result<std::unique_ptr<Host>> New(const Options& options, std::shared_ptr<NativeModTools> native_mod_tools);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The gate of the session callbacks; the assembly closes it before any
  // road goes.
  const std::shared_ptr<CallGate>& callbacks() const { return callbacks_; }
  // The host environment and its collaborators as New captured them (the
  // mod management lease checks that they still agree). New refuses a host
  // without any of them, so each is there for the host's whole life.
  HostEnvironment& environment() const { return *env_; }
  Journal& journal() const { return *journal_; }
  runtime::ProcessSupervisor& supervisor() const { return *supervisor_; }
  NetworkRevoker& networkRevoker() const { return *networkRevoker_; }
  StorageRootPlatform& storageRoot() const { return *storageRoot_; }
  const AuthenticatedClientFactory& newClient() const { return newClient_; }
  const AuthenticatedClientFactory& gameDistributionClient() const { return gameDistributionClient_; }
  const std::shared_ptr<EnvironmentReleaseResolver>& environmentRelease() const { return environmentRelease_; }
  AdapterSource& adapters() const { return *adapters_; }
  DistributionSourceResolver& distribution() const { return *distribution_; }
  const std::shared_ptr<const http::Client>& artifactClient() const { return artifactClient_; }
  const Clock& clock() const { return *clock_; }
  // The handler log (the discarding one when none was given).
  const log::Logger& logger() const { return logger_; }

  // The managed layout as it stands now, never null; a caller that needs it
  // for a whole operation keeps the one it read.
  std::shared_ptr<const DirectoryLayout> layout() const;
  // Rebinds the managed layout (a finished storage-root migration); refuses
  // a null one and keeps the layout it had.
  Error setLayout(std::shared_ptr<const DirectoryLayout> layout);

  // The X25519 key that opens sealed configuration secrets.
  Result<crypto::X25519PrivateKey> hostAgreementPrivateKey(const Context& ctx) const;

  // The configuration value check of the adapter (host_ports.h).
  const ConfigValidator& configValidator() const { return configValidator_; }

  // ---- the mod management parts, which New composes once its factory has
  // made them over the roads (assembly.h), before any work runs; a part
  // mod management does not have reads as absent, and what needs it
  // refuses.
  // The guards over the journals as they stand now.
  ModLifecycleGuards modLifecycleGuards() const;
  // The native lifecycle; null without one.
  modmanager::ports::NativeLifecycle* modNativeLifecycle() const;
  // The lifecycle's after-stop step for the instance; nothing without one.
  Error afterNativeStop(const Context& ctx, std::string_view instance_id) const;
  using InstanceIdentityReader = runtime::InstanceIdentityReader;
  // The reader of instance accounts; empty without one.
  InstanceIdentityReader modInstanceIdentities() const;
  // What every start adds to its process and tells once the game is ready
  // (mod_start.h), as mod management's parts gave them; neither step
  // without mod management.
  ModStartSteps modStartSteps() const;
  // What a game update carries an instance's mods with; null without it.
  std::shared_ptr<const ModGameUpdateParts> modGameUpdate() const;

 private:
  friend class Assembly;
  Host();

  // The mod management parts New composes: the mod manager's journal as
  // the lifecycle guards read it, the native lifecycle (bound as the
  // supervisor's exit hook, its after-stop step after every recorded exit
  // of a game process; the lifecycle must outlive the supervisor; without
  // one the hook is declined), the reader of instance accounts, the
  // parts of a game update and the start steps. Fails when the exit hook
  // was already declared.
  Error composeModManagement(std::shared_ptr<ModLifecycleJournal> journal,
                             modmanager::ports::NativeLifecycle* lifecycle, InstanceIdentityReader identities,
                             std::shared_ptr<const ModGameUpdateParts> game_update, ModStartSteps start);
  // Unhooks mod management from the supervisor, which may outlive the
  // host: its hooks are released and its exits no longer reach the native
  // lifecycle.
  void releaseModManagement();

  std::shared_ptr<CallGate> callbacks_;
  HostEnvironment* env_ = nullptr;
  Journal* journal_ = nullptr;
  // Shared with the supervisor's after-exit hook, which may outlive the
  // host: cleared when the host goes.
  std::shared_ptr<std::atomic<modmanager::ports::NativeLifecycle*>> modNativeLifecycle_;
  // The parts composeModManagement gives, once; released (their start
  // steps refusing) when mod management goes.
  struct composedMods {
    std::shared_ptr<ModLifecycleJournal> lifecycle;
    InstanceIdentityReader identities;
    std::shared_ptr<const ModGameUpdateParts> gameUpdate;
    ModStartSteps start;
  };
  sync::FillOnce<composedMods> mods_;
  runtime::ProcessSupervisor* supervisor_ = nullptr;
  // The supervisor's late exit hook, which composeModManagement binds or
  // declines on behalf of this host.
  std::shared_ptr<runtime::LateHooks> supervisorHooks_;
  mutable sync::Mutex layoutMu_;
  std::shared_ptr<const DirectoryLayout> layout_ GUARDED_BY(layoutMu_);
  NetworkRevoker* networkRevoker_ = nullptr;
  StorageRootPlatform* storageRoot_ = nullptr;
  AuthenticatedClientFactory newClient_;
  AuthenticatedClientFactory gameDistributionClient_;
  std::shared_ptr<EnvironmentReleaseResolver> environmentRelease_;
  std::unique_ptr<AdapterSource> adapters_;
  std::unique_ptr<DistributionSourceResolver> distribution_;
  std::shared_ptr<const http::Client> artifactClient_;
  const Clock* clock_ = nullptr;
  log::Logger logger_;
  ConfigValidator configValidator_;
};

}  // namespace qb::gamehost::execution
