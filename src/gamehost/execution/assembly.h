// The execution assembly: the composition root of the game host's execution
// layer. New takes what the hosting service offers (journal, supervisor,
// layouts, native adapter, trust verifier, secrets, network revoker,
// storage-root platform, authenticated client factory), builds the host
// every road shares and then the roads, each an object over the host and
// the ports of the roads it calls (core/road_ports.h), in the order they
// depend on each other: running, data, deploy, observe, mods. Assembly
// adds what spans the roads (UPDATE_INSTANCE, the manual maintenance gate,
// the occurrence scheduler) and HandlerSet, which binds each command type
// to the road's handler that runs it.
//
//   auto assembly = QB_TRY(execution::New(options));
//   HandlerSet handlers = assembly->HandlerSet();   // the service adds its own
//   auto dispatcher = QB_TRY(Dispatcher::New(&journal, nullptr, handlers, &logger, services));
//   assembly->data().BackupInventoryReporter();      // a road's own face
#pragma once

#include <memory>

#include "base/error/error.h"
#include "gamehost/data/handlers/data_handlers.h"
#include "gamehost/deploy/handlers/deploy_handlers.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/mods/handlers/mod_handlers.h"
#include "gamehost/observe/handlers/observe_handlers.h"
#include "gamehost/running/handlers/running_handlers.h"

namespace qb::gamehost::execution {

class Assembly final : public ControlOccurrenceSink {
 public:
  ~Assembly() override;
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // What every road shares.
  Host& host() const { return host_; }
  // The roads.
  RunningRoad& running() { return running_; }
  DataRoad& data() { return data_; }
  DeployRoad& deploy() { return deploy_; }
  ObserveRoad& observe() { return observe_; }
  ModsRoad& mods() { return mods_; }

  // A new table on every call; its handlers act on this assembly's roads.
  // Entries whose handlers this build does not carry stay empty, so the
  // dispatcher answers them "CAPABILITY_UNAVAILABLE".
  ::qb::gamehost::HandlerSet HandlerSet();

  // The control session's occurrence sink.
  Error DeliverControlOccurrences(const Context& ctx, const ControlOccurrenceWindow& window) override;
  Error RevokeControlOccurrences(const Context& ctx, const ControlOccurrenceRevocation& revocation) override;
  // The observers the control processor polls: process observation and the
  // older stopped-state observation.
  ControlOccurrenceSinkRoles Roles() override;
  // UPDATE_INSTANCE: a signed game release goes to the deployment pipeline,
  // a "GAME" update without one to the adapter-recipe game update, a
  // "MODS" update to the mod channel's update batch.
  Result<CommandResult> updateInstance(const Context& ctx, Execution& execution, const Command& command);
  // The occurrence scheduler: a pass at once, then one every 15 s, each
  // under the desktop lifecycle lock and none during a storage-root
  // migration; returns the context's cause when it ends, or the failure
  // that ended a pass.
  Error RunOccurrenceScheduler(const Context& ctx);
  // The work of an occurrence's action key; none for an action this node
  // does not carry.
  std::unique_ptr<maintenance::Work> occurrenceWork(const maintenance::Occurrence& occurrence);
  // The instance's actual state after scheduled work: RUNNING while a
  // process is recorded, else STOPPED.
  Error saveScheduledRuntimeState(const Context& ctx, std::string_view occurrence_id, std::string_view instance_id);
  // The mod management command handler of the mod plan command types
  // (22 to 25); until one is set, HandlerSet refuses them as unavailable.
  void SetModManagementHandler(std::shared_ptr<CommandHandler> handler) { modManagement_ = std::move(handler); }
  // The handler of the signed native recovery command (type 26); until one
  // is set, HandlerSet refuses it as unavailable.
  void SetModNativeRecoveryHandler(std::shared_ptr<CommandHandler> handler) {
    modNativeRecovery_ = std::move(handler);
  }

 private:
  friend Result<std::unique_ptr<Assembly>> New(const Options& options);
  Assembly(std::unique_ptr<Host> host, const Options& options, std::shared_ptr<ArtifactSourceResolver> artifact_sources,
           std::shared_ptr<const http::Client> test_mod_channel);

  // Built first and destroyed last: every road holds a reference to it.
  std::unique_ptr<Host> ownedHost_;
  Host& host_;
  std::shared_ptr<CommandHandler> modManagement_;
  std::shared_ptr<CommandHandler> modNativeRecovery_;
  RunningRoad running_;
  // The health player counter in the occurrence executor's terms, shared
  // by the occurrences and the manual maintenance gate.
  std::unique_ptr<maintenance::PlayerCounter> occurrencePlayers_;
  DataRoad data_;
  DeployRoad deploy_;
  ObserveRoad observe_;
  ModsRoad mods_;
};

// "game host execution requires ..." for a missing collaborator.
Result<std::unique_ptr<Assembly>> New(const Options& options);

}  // namespace qb::gamehost::execution
