// The game-process side of the local host's native mod runtime: which game
// process belongs to a native application (bound once, recorded as a node
// operation of the game host journal), whether that process is still the
// one the start launched and runs as the instance's unprivileged account,
// whether the loader module of the native mods is mapped into it (or into
// another process of the instance's resource group), and proof that nothing
// of the run is still alive.
//
//   localModNativeProcess proc(host, binding, identity, install, outputs);
//   QB_CHECK(proc.BindProcess(ctx, run));            // under the instance's lease
//   QB_CHECK(proc.verifyModule(ctx, *QB_TRY(proc.process(ctx))));
//   QB_CHECK(proc.StopAndConfirm(ctx));
//
// Everything it asks of the game host goes through NativeProcessHost, so the
// assembly decides which journal, supervisor and adapter answer; a required
// member left empty makes every operation refuse with
// MOD_CAPABILITY_UNAVAILABLE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/running/runtime/journal_store.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::gamehost {
class Journal;
}
namespace qb::gamehost::runtime {
class ProcessSupervisor;
}
namespace qb::gamehost::hostplatform {
class InstanceJobInspector;
}

namespace qb::desktop::service {

// What the process checks ask of the game host and the mod journal.
struct NativeProcessHost {
  // ---- required
  std::function<bool(const Context&, const modmanager::domain::ID& instance)> MutationContextActive;
  std::function<Result<gamehost::JournalRecord>(const Context&, const modmanager::domain::ID& command)> Record;
  std::function<Result<gamehost::runtime::RuntimeState>(const Context&, const modmanager::domain::ID& instance)>
      RuntimeState;
  // The database's no-rows error when the row does not exist.
  std::function<Result<gamehost::NodeOperationRecord>(const Context&, std::string_view component,
                                                      std::string_view operation)>
      NodeOperation;
  std::function<Error(const Context&, const gamehost::NodeOperationRecord&)> SaveNodeOperation;
  std::function<Result<bool>(const Context&, const gamehost::runtime::ProcessHandle&)> ConfirmProcessTreeExit;
  std::function<Result<bool>(const Context&, const modmanager::domain::ID& instance,
                             const gamehost::runtime::ProcessHandle&)>
      CheckProcessAlive;
  std::function<Error(const Context&, const gamehost::runtime::RunningProcess&)> ReconcileTerminated;
  std::function<Error(const Context&, const gamehost::runtime::RunningProcess&, Duration timeout, bool force)> Stop;
  std::function<Error(const Context&, const gamehost::runtime::RunningProcess&)> WaitAndRecordStopped;
  std::function<Result<modmanager::journal::NativeApplication>(const Context&,
                                                               const modmanager::modwire::NativeApplicationBinding&)>
      NativeApplication;
  const Clock* clock = nullptr;

  // ---- optional abilities of the game's adapter
  // No error when the instance's resource group runs nothing.
  std::function<Error(const Context&, const modmanager::domain::ID& instance)> ConfirmInstanceStopped;
  // The processes of the instance's resource group.
  std::function<Result<std::vector<std::uint32_t>>(const Context&, const gamehost::runtime::ProcessHandle&)>
      InstanceJobProcessIDs;

  bool complete() const;
};

// The host over the game host's own journal, state store and supervisor,
// the resource-group inspector of the adapter (optional) and the mod
// journal. Without a state store or a supervisor their members stay empty,
// so the host is not complete and every process check refuses.
NativeProcessHost NativeProcessHostFor(gamehost::Journal& journal,
                                       std::shared_ptr<gamehost::runtime::JournalStateStore> state,
                                       gamehost::runtime::ProcessSupervisor* supervisor,
                                       gamehost::hostplatform::InstanceJobInspector* inspector,
                                       modmanager::journal::Journal& mods, const Clock& clock);

// "mod-native-run-" and the application ID: the node operation that binds
// the application to its game process.
std::string nativeProcessKey(const modmanager::domain::ID& application);
inline constexpr std::string_view kNativeProcessComponent = "MAINTENANCE";
inline constexpr Duration kNativeStopTimeout = std::chrono::seconds(30);

class localModNativeProcess {
 public:
  // identity is the SID text of the instance's account; install the
  // instance's install directory; outputs the registered outputs of the run
  // (its CODE output named UE4SS.dll is the loader module).
  localModNativeProcess(NativeProcessHost host, modmanager::modwire::NativeApplicationBinding binding,
                        std::string identity, std::string install,
                        std::vector<modmanager::journal::NativeOutput> outputs)
      : host_(std::move(host)),
        binding_(std::move(binding)),
        identity_(std::move(identity)),
        install_(std::move(install)),
        outputs_(std::move(outputs)) {}

  // Binds the process the supervisor recorded for the instance to the
  // application, once; binding the same process again changes nothing.
  Error BindProcess(const Context& ctx, const modmanager::domain::Decimal& run_generation);
  // The bound process; none when nothing was bound and no run recorded.
  Result<std::optional<gamehost::runtime::ProcessHandle>> process(const Context& ctx);
  // Nothing only when no process of the run can still be running and the
  // supervisor's record of it is settled.
  Error ConfirmStopped(const Context& ctx);
  // Stops the bound process (forced after 30 s) when the supervisor still
  // records it, then confirms as ConfirmStopped.
  Error StopAndConfirm(const Context& ctx);

  // The process is alive, the same start (its start marker) and runs as
  // the instance's unprivileged account.
  Error verifyIdentity(const Context& ctx, const gamehost::runtime::ProcessHandle& handle);
  Error verifyProcessCredentials(std::int64_t pid);
  Error verifyChildProcessCredentials(std::int64_t pid);
  // The loader module is mapped into the bound process or a verified
  // process of its resource group; MOD_FILE_CONFLICT while it is not yet.
  Error verifyModule(const Context& ctx, const gamehost::runtime::ProcessHandle& handle);

  const NativeProcessHost& host() const { return host_; }
  const modmanager::modwire::NativeApplicationBinding& binding() const { return binding_; }

 private:
  Result<std::string> bindingJSON() const;

  NativeProcessHost host_;
  modmanager::modwire::NativeApplicationBinding binding_;
  std::string identity_;
  std::string install_;
  std::vector<modmanager::journal::NativeOutput> outputs_;
};

// Whether the module at wanted is among the files mapped into pid: matched,
// or transient when the map could not be read because the process was
// going, or the read's error.
struct moduleMatch {
  bool matched = false;
  bool transient = false;
  Error err;
};
moduleMatch processHasModule(std::int64_t pid, const std::string& wanted);

}  // namespace qb::desktop::service
