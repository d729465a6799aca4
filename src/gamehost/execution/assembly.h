// The execution assembly: the composition root of the game host's execution
// layer. New takes what the hosting service offers (journal, supervisor,
// layouts, native adapter, trust verifier, secrets, network revoker,
// storage-root platform, authenticated client factory), builds the host
// every road shares and then the roads, each an object over the host and
// the ports of the roads it calls (core/road_ports.h), in the order they
// depend on each other: running, data, deploy, observe, mods. Assembly
// adds what spans the roads (UPDATE_INSTANCE, the manual maintenance gate,
// the occurrence scheduler) and HandlerSet, which binds each command type
// to the road's handler that runs it. Once the roads are built, New makes
// mod management over them with the options' factory and composes the
// parts it returns, so the assembly New returns is complete.
//
//   options.ModManagement = [&](const execution::ModManagementFace& face) { return makeModManagement(face); };
//   auto assembly = QB_TRY(execution::New(options));
//   HandlerSet handlers = assembly->HandlerSet();   // the service adds its own
//   auto dispatcher = QB_TRY(Dispatcher::New(&journal, nullptr, handlers, &logger, services));
//   execution::DataFace data = assembly->DesktopData();  // the desktop's face (desktop_faces.h)
#pragma once

#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "gamehost/protocol/control/occurrence_sink.h"
#include "gamehost/nodestate/runtime/paths.h"

// What the assembly's face names. The options are defined in
// core/host_options.h, which a caller that builds the assembly includes (the
// desktop through desktop_faces.h), and what every road shares in
// core/host.h, which stays inside the execution.
namespace qb::modmanager::ports {
class NativeLifecycle;
}  // namespace qb::modmanager::ports
namespace qb::http {
class Client;
}  // namespace qb::http
namespace qb::gamehost {
class ArtifactSourceResolver;
class CommandHandler;
class Execution;
struct Command;
struct CommandResult;
struct HandlerSet;
}  // namespace qb::gamehost
namespace qb::gamehost::maintenance {
class PlayerCounter;
class Work;
struct Occurrence;
}  // namespace qb::gamehost::maintenance

namespace qb::gamehost::execution {

class Host;
struct ModGameUpdateParts;
struct ModManagementParts;
struct Options;
struct DataFace;
struct DeployFace;
struct HostFace;
struct ManualMaintenance;
struct ModManagementFace;
struct ModsFace;
struct ObserveFace;
struct RunningFace;
struct WorkshopToolFace;

// The roads the assembly owns; each is handed to the code that needs it
// when the assembly builds that code, and tests reach them through
// AssemblyForTests (assembly_for_tests.h). A caller above the execution takes
// the desktop's faces instead.
namespace running {
class RunningRoad;
}
namespace data {
class DataRoad;
}
namespace deploy {
class DeployRoad;
}
namespace observe {
class ObserveRoad;
}
namespace mods {
class ModsRoad;
}

class Assembly final : public ControlOccurrenceSink {
 public:
  ~Assembly() override;
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // The desktop's faces: the few operations each of its uses calls, built
  // over the roads on every call (desktop_faces.h). They act on this
  // assembly, which must outlive them.
  HostFace DesktopHost() const;
  RunningFace DesktopRunning();
  DataFace DesktopData();
  DeployFace DesktopDeploy();
  ObserveFace DesktopObserve();
  WorkshopToolFace DesktopWorkshopTool();
  ModsFace DesktopMods();
  // What mod management is assembled over (modexecution/handler_assembly.h).
  ModManagementFace DesktopModManagement();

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
  // The occurrence scheduler: a pass at once, then one every 15 s, each
  // under the desktop lifecycle lock and none during a storage-root
  // migration; returns the context's cause when it ends, or the failure
  // that ended a pass.
  Error RunOccurrenceScheduler(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Assembly>> New(const Options& options);
  // The tests' one way to the host and the roads (assembly_for_tests.h).
  friend struct AssemblyForTests;

  // UPDATE_INSTANCE: a signed game release goes to the deployment pipeline,
  // a "GAME" update without one to the adapter-recipe game update, a
  // "MODS" update to the mod channel's update batch.
  Result<CommandResult> UpdateInstance(const Context& ctx, Execution& execution, const Command& command);
  // The work of an occurrence's action key; none for an action this node
  // does not carry.
  std::unique_ptr<maintenance::Work> OccurrenceWork(const maintenance::Occurrence& occurrence);
  // What RESTART_INSTANCE, UPDATE_INSTANCE and CONFIRM act on.
  ManualMaintenance manualMaintenanceParts();
  // New's last step: the parts of mod management its factory made (none
  // for a node without mod management), kept for the handler table and
  // the host. A native lifecycle without its recovery handler, or the
  // reverse, is refused (ErrModManagementIncomplete). It declares the
  // supervisor's exit hook: the native lifecycle's after-stop step, or none
  // without a lifecycle.
  Error composeModManagement(ModManagementParts parts);
  // The parts New built, each complete.
  Assembly(std::unique_ptr<Host> host, std::unique_ptr<running::RunningRoad> running,
           std::unique_ptr<maintenance::PlayerCounter> occurrence_players, std::unique_ptr<data::DataRoad> data,
           std::unique_ptr<deploy::DeployRoad> deploy, std::unique_ptr<observe::ObserveRoad> observe,
           std::unique_ptr<mods::ModsRoad> mods);

  // Built first and destroyed last: every road holds a reference to it.
  std::unique_ptr<Host> ownedHost_;
  Host& host_;
  std::shared_ptr<CommandHandler> modManagement_;
  std::shared_ptr<CommandHandler> modNativeRecovery_;
  std::unique_ptr<running::RunningRoad> running_;
  // The health player counter in the occurrence executor's terms, shared
  // by the occurrences and the manual maintenance gate.
  std::unique_ptr<maintenance::PlayerCounter> occurrencePlayers_;
  std::unique_ptr<data::DataRoad> data_;
  std::unique_ptr<deploy::DeployRoad> deploy_;
  std::unique_ptr<observe::ObserveRoad> observe_;
  std::unique_ptr<mods::ModsRoad> mods_;
  // What mod management is made over, for as long as the assembly: what
  // it is made of holds it by reference, so it goes after the owner.
  std::unique_ptr<ModManagementFace> modFace_;
  // Declared last, so that it goes first of the members (ModManagementParts::Owner).
  std::shared_ptr<void> modOwner_;
};

// "game host execution requires ..." for a missing collaborator, a factory
// of mod management missing without WithoutModManagement, or both given;
// the factory's own failure as it is.
Result<std::unique_ptr<Assembly>> New(const Options& options);

}  // namespace qb::gamehost::execution
