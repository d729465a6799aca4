// The local host's native runtime as the native session coordinator sees
// it: one value per native application that answers every operation of the
// coordinator's Runtime port, by combining the file side (grants, restore,
// revoke, enablement, the outputs; localModNativeRuntime), the process side
// (binding, identity, module, stop; localModNativeProcess) and the checks
// of a running game (load evidence and the observation loop).
//
//   auto run = localModNativeRun::New(std::move(parts));
//   coordinator sees a native::Runtime.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/service/localmods/local_mod_native_observe.h"
#include "desktop/service/localmods/local_mod_native_process.h"
#include "desktop/service/localmods/local_mod_native_runtime.h"
#include "modmanager/executor/native/native.h"

namespace qb::desktop::service {

// What one application's runtime is made of.
struct NativeRunParts {
  std::unique_ptr<localModNativeRuntime> Files;    // required
  std::unique_ptr<localModNativeProcess> Process;  // required
  std::vector<modmanager::executor::native::palworld::Description> Active, Preserved, Retired;
  std::map<modmanager::domain::ID, modmanager::executor::native::palworld::DeployIntent> ActiveIntents;
  std::string Policy;  // the preparation's native policy
  // Required: the application's frozen permissions.
  modmanager::managedpaths::NativePermissionJournal* Plans = nullptr;
  // Optional ability of the game's adapter: the console of the process.
  decltype(NativeEvidenceSources::ReadProcessConsole) ReadProcessConsole;
  // Required: the managed files of the instance (the snapshot backups).
  decltype(NativeEvidenceSources::ReadManaged) ReadManaged;
  // Game-written files of the last run that the new content collides with,
  // and the directories they require to be cleared.
  std::vector<modmanager::ports::ManagedPath> UpgradeCollisionFiles, UpgradeCollisionDirs;
  modmanager::domain::Digest PrivateACL;  // the fingerprint of the instance's mod roots
  const Clock* clock = nullptr;           // required
  log::Logger Logger;
};

class localModNativeRun final : public modmanager::executor::native::Runtime {
 public:
  // MOD_CAPABILITY_UNAVAILABLE without a required part.
  static Result<std::unique_ptr<localModNativeRun>> New(NativeRunParts parts);

  Error BindProcess(const Context& ctx, const modmanager::domain::Decimal& run_generation) override;
  Error ConfirmStopped(const Context& ctx) override;
  Error Grant(const Context& ctx) override;
  Result<modmanager::executor::native::Observation> InspectAfterStop(const Context& ctx) override;
  Result<modmanager::executor::native::Observation> Observe(const Context& ctx,
                                                            const modmanager::domain::Decimal& run_generation) override;
  Result<modmanager::journal::NativeInventory> Restore(const Context& ctx) override;
  Error RevokeAfterStop(const Context& ctx) override;
  // While the game is stopped: a backup of every registered target and of
  // every game-written object the new content collides with, the frozen
  // permission plan, and one step per output file.
  Result<modmanager::executor::native::Snapshot> Snapshot(const Context& ctx) override;
  Error StopAndConfirm(const Context& ctx) override;
  Error SyncEnablement(const Context& ctx) override;

  // The current facts of the outputs with the run's descriptions; the
  // flags and run generation stay unset. out keeps what was found before a
  // failure.
  Error observe(const Context& ctx, modmanager::executor::native::Observation& out);
  // One full check of the running game.
  Error observeRun(const Context& ctx, const modmanager::domain::Decimal& run_generation,
                   modmanager::executor::native::Observation& out);
  // observeLoop with the given interval and budget over the full check.
  std::pair<modmanager::executor::native::Observation, Error> observeWith(
      const Context& ctx, const modmanager::domain::Decimal& run_generation, Duration interval, Duration budget);
  Error freshEvidence(const Context& ctx, const gamehost::runtime::ProcessHandle& handle);

  localModNativeRuntime& files() const { return *parts_.Files; }
  localModNativeProcess& process() const { return *parts_.Process; }

 private:
  explicit localModNativeRun(NativeRunParts parts);
  NativeRunParts parts_;
  nativeLogScope scope_;
};

}  // namespace qb::desktop::service
