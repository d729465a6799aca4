// The mods road: the node's own mod channel (mutations and updates), the
// native mod runtime's roots and mutation lease, the Workshop facts of an
// instance. It works on the host and reaches the other roads only through
// their ports: the running road's instance control (a graceful stop, a
// start again, the secret openers), the data road's safety backups and the
// deploy road's facts.
#pragma once

#include <memory>

#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/road_ports.h"
#include "gamehost/execution/core/mod_file_values.h"
#include "gamehost/execution/core/mod_instance_values.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/deploy/deployment/mod_carry.h"

namespace qb::gamehost {
class Execution;
}  // namespace qb::gamehost
namespace qb::gamehost::maintenance {
class Work;
struct Occurrence;
}  // namespace qb::gamehost::maintenance
namespace qb::gamehost::execution::mods {

struct ModWorkshopInstance;

class ModsRoad {
 public:
  // test_mod_channel: a test's client of its loopback fakes of the mod
  // channel's outside services; null in production.
  ModsRoad(Host& host, InstanceControl& instances, SafetyBackups& safety,
           std::shared_ptr<const http::Client> test_mod_channel);
  ModsRoad(const ModsRoad&) = delete;
  ModsRoad& operator=(const ModsRoad&) = delete;

  using InstanceIdentityReader = Host::InstanceIdentityReader;

  // The "MODS" component of UPDATE_INSTANCE under the instance's lease
  // "UPDATE_MODS" (mod_update.h).
  Result<CommandResult> UpdateMods(const Context& ctx, Execution& execution, const Command& command,
                                   const UpdateInstancePayload& payload);
  // The work of an "UPDATE_MODS" occurrence: the same mod update for a
  // synthetic command, taking its own safety backup.
  std::unique_ptr<maintenance::Work> OccurrenceWork(maintenance::Occurrence occurrence);

  // ---- the game host's own mod channel (mutate_mods.cpp)
  // MUTATE_MODS: install, update, enable, disable or reorder the mods of one
  // stopped instance, completed with the host's actual state.
  Result<CommandResult> MutateMods(const Context& ctx, Execution& execution, const Command& command);
  // Runs work under the instance's runtime mutation lease
  // "MOD_NATIVE_RECONCILE" (reused when ctx already holds it).
  // MOD_INVALID_INPUT for an invalid instance or no work.
  Error WithModNativeMutation(const Context& ctx, const modmanager::domain::ID& instance,
                              const std::function<Error(const Context&)>& work);
  // An instance's mod roots with the account its game runs as.
  using ModNativeInstance = mods::ModNativeInstance;
  // The native runtime's roots, only for a caller that holds the
  // instance's runtime mutation lease (MOD_OPERATION_CONFLICT otherwise),
  // so that they stay valid while it works with them.
  Result<ModNativeInstance> ModNativeRoots(const Context& ctx, const modmanager::domain::ID& instance);

  // An instance's facts for Workshop work, with one digest over them
  // (mod_workshop_instance.h); every step reads, none takes a lease. For a
  // preflight:
  Result<mods::ModWorkshopInstance> ModWorkshopInstance(const Context& ctx,
                                                             const modmanager::domain::ID& instance);
  // For the commit of one operation: MOD_INVALID_INPUT, before anything is
  // read, for an operation that is not a mod manager ID.
  Result<mods::ModWorkshopInstance> ModWorkshopCommitInstance(const Context& ctx,
                                                                   const modmanager::domain::ID& instance,
                                                                   const modmanager::domain::ID& operation);
  // The game's start-up arguments of an instance, a fresh copy of the
  // process arguments its start would pass, whatever the desired process
  // state: the start inputs resolved with the instance's configuration
  // secrets opened by the host agreement key, no deployment and the
  // journaled mod states. Their errors pass through.
  Result<std::vector<std::string>> ModNativeStartupArguments(const Context& ctx, std::string_view instance);

 private:
  friend class execution::Assembly;

  // The mod update itself; with no execution (a scheduled occurrence) it
  // takes its own safety backup and records the occurrence's actual state.
  // An error leaves no terminal result: the next run of the same command
  // finishes or rolls back the journaled batch.
  Result<CommandResult> RunLocalModUpdate(const Context& ctx, Execution* execution, const Command& command,
                                          const UpdateInstancePayload& payload, const GameUpdateCheckpoint& checkpoint);
  Result<CommandResult> CompleteLocalModUpdate(const Context& ctx, Execution* execution, const Command& command,
                                               const std::vector<ItemResult>& items, bool rolled_back);
  // The HTTP client a mod channel is built over: a test's client of its
  // loopback fakes when one was configured, else the artifact client.
  Result<std::shared_ptr<const http::Client>> ModChannelHTTP() const;
  // ModNativeRoots without the lease check: the layouts and the adapter must be
  // there and the instance's existing account usable (unprivileged, its
  // own, with an identifier), else MOD_CAPABILITY_UNAVAILABLE.
  Result<ModNativeInstance> ModNativeRootsWithoutLease(const Context& ctx, const modmanager::domain::ID& instance);
  // The computation of ModWorkshopInstance and ModWorkshopCommitInstance;
  // an empty operation is the preflight's.
  Result<mods::ModWorkshopInstance> ReadModWorkshopInstance(const Context& ctx, const modmanager::domain::ID& instance,
                                                            std::string_view operation);

  Host& host_;
  InstanceControl& instances_;
  SafetyBackups& safety_;
  // The mod channel's client of a test's loopback fakes; none: the
  // artifact client.
  std::shared_ptr<const http::Client> testModChannelClient_;
};

}  // namespace qb::gamehost::execution::mods
