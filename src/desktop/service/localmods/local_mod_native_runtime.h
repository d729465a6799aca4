// The native mod runtime of the desktop's own game host: one runtime per
// native application binding, which brackets one game run on the
// permission side (grant before the start, revoke after the stop), puts the
// install back from its snapshots, and observes the native output roots
// while the game runs and once after it stopped.
//
//   auto runtime = QB_TRY(localModNativeRuntime::Build(ctx, std::move(parts), managed, fileOptions));
//   QB_CHECK(runtime->Grant(ctx));
//   NativeObservation seen;
//   QB_CHECK(runtime->Observe(ctx, seen));      // MOD_FILE_CONFLICT for a stray file
//   QB_CHECK(runtime->RevokeAfterStop(ctx));
//   auto restored = QB_TRY(runtime->Restore(ctx));
//
// The runtime is the mutation lease of its own native output port: every
// change the port makes first asks the runtime's ConfirmStopped, which asks
// the game host whether the instance's game is stopped.
//
// The mod journal is reached through two narrow ports: the permission and
// restore journal of the native port, and NativeRuntimeJournal below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "modmanager/executor/native/native.h"
#include "modmanager/executor/native_files.h"
#include "modmanager/executor/native_permissions.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/ports/ports.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

inline constexpr std::string_view kNativeClassCode = "CODE";
inline constexpr std::string_view kNativeClassMutable = "MUTABLE_DATA";
inline constexpr std::string_view kNativeClassControl = "GENERATED_CONTROL";
inline constexpr std::int64_t kNativeControlReadLimit = 1048576;

// The record of an expected output with what a fact shows of the object.
using modmanager::executor::native::OutputFromFact;

// A registered output the game writes: MUTABLE_DATA inside a named scope.
inline constexpr auto& registeredMutableOutput = modmanager::executor::native::GameWritten;

// ---- package classification of the coming run

// What the last applied run left deployed: per package that owns observed
// code, the version its target member carried (possibly none), and the
// packages that own an observed ".../InstallManifest.json" control file.
struct BaselineDeploymentFacts {
  std::map<modmanager::domain::ID, std::optional<modmanager::domain::InstalledVersion>> versions;
  std::set<modmanager::domain::ID> manifests;
};
BaselineDeploymentFacts baselineDeploymentFacts(const std::vector<modmanager::journal::SetMember>& target,
                                                const std::vector<modmanager::journal::NativeOutput>& inventory);

// "FRESH", "REUSE" or "UPGRADE": how an enabled package is deployed.
using DeployIntent = std::string_view;
inline constexpr DeployIntent kDeployFresh = "FRESH";
inline constexpr DeployIntent kDeployReuse = "REUSE";
inline constexpr DeployIntent kDeployUpgrade = "UPGRADE";
DeployIntent classifyActiveDeployIntent(const std::optional<modmanager::domain::InstalledVersion>& prior,
                                        const std::optional<modmanager::domain::InstalledVersion>& current,
                                        bool hasBaselineManifest);

// ---- the native port's options of one runtime

// What the runtime's description of the run gives the native port.
struct NativeRuntimeLayout {
  std::vector<modmanager::journal::NativeOutput> Outputs;  // sorted by relative path
  std::vector<modmanager::ports::ManagedPath> Directories;
  std::vector<modmanager::ports::ManagedPath> OutputRoots;  // under INSTALL, without repeats
  std::vector<modmanager::managedpaths::NativeMutableScope> MutableScopes;
};

// The native port's options for application over layout, with the frozen
// permission plan when there is one: the plan's directories and scopes then
// replace the layout's (layout is updated), and its snapshot targets that
// are no registered directory join the file list. A plan for another game
// account is MOD_RECOVERY_REQUIRED. The lease is left for the caller.
Result<modmanager::executor::NativeFileOptions> nativeRuntimeFileOptions(
    const modmanager::domain::ID& application, const std::string& gameSID, NativeRuntimeLayout& layout,
    const std::optional<modmanager::managedpaths::NativePermissionPlan>& plan);

// The desired content of the loader's enablement list from the shared
// names of the run's packages: retired and preserved ones disabled, active
// ones enabled, a later group overriding an earlier one; sorted by name.
struct NativeSharedNames {
  std::vector<std::string> Retired, Preserved, Active;  // empty names are skipped
};
std::vector<modmanager::nativeformat::Enablement> sharedDesired(const NativeSharedNames& names);

// ---- the start preflight

// What the preflight asks of the game host about one instance.
struct NativePreflightHost {
  // Required: whether ctx carries the instance's mutation lease.
  std::function<bool(const Context&, const modmanager::domain::ID&)> MutationContextActive;
  // Required: whether the runtime state records a game process or a
  // firewall ownership (true), or cannot be read (the error).
  std::function<Result<bool>(const Context&, const modmanager::domain::ID&)> RuntimeOwned;
  // Optional role of the game's adapter: its stop confirmation.
  std::function<Error(const Context&, const modmanager::domain::ID&)> ConfirmInstanceStopped;
  // Required: the managed files over the instance's mod roots.
  std::function<Result<std::shared_ptr<modmanager::executor::ManagedFiles>>(const Context&,
                                                                            const modmanager::domain::ID&)>
      Files;

  // ---- what the full check of a prepared deployment needs besides
  // (each required there; without one the start is refused)
  // The journaled start command.
  std::function<Result<gamehost::JournalRecord>(const Context&, const modmanager::domain::ID&)> Record;
  // The game build of the instance's latest install receipt; none without
  // a receipt.
  std::function<Result<std::optional<std::string>>(const Context&, const modmanager::domain::ID&)> InstalledBuild;
  // The install and mod journal directories of the instance's mod roots.
  std::function<Result<std::pair<std::string, std::string>>(const Context&, const modmanager::domain::ID&)> Paths;
  // The preparation's integration material and policy still hold together.
  std::function<Error(const modmanager::journal::NativePreparation&)> Material;
  // The bytes an unprivileged writer may still put on the volume of path.
  std::function<Result<std::uint64_t>(const std::string& path)> FreeBytes;
  log::Logger Logger;
};

// Whether head shows the verified empty set: applied, no application,
// nothing targeted, nothing prepared since.
bool appliedEmptyNativeHead(const modmanager::journal::NativeHead& head);

// Whether the start needs a native application. false (and no error) only
// for an instance without native mods whose game is stopped and whose two
// native folders hold nothing. Any other head is true with the outcome of
// the full check of the prepared deployment: the start command, the
// preparation, the game build and executable, the Workshop files, the
// activation file and the free space all as prepared.
Result<bool> nativeStartPreflight(const Context& ctx, const NativePreflightHost& host,
                                  const modmanager::ports::NativeStartRequest& request,
                                  const modmanager::journal::NativeHead& head,
                                  const std::optional<modmanager::journal::NativePreparation>& prepared = std::nullopt);
// The full check alone.
Error nativeFullPreflight(const Context& ctx, const NativePreflightHost& host,
                          const modmanager::ports::NativeStartRequest& request,
                          const modmanager::journal::NativeHead& head,
                          const std::optional<modmanager::journal::NativePreparation>& prepared);

// ---- observation

struct NativeObservedFile {
  modmanager::domain::RelativePath Path;
  std::uint64_t Size = 0;
  modmanager::domain::Digest SHA256;
  friend bool operator==(const NativeObservedFile&, const NativeObservedFile&) = default;
};

// What the output roots hold now; the run generation and the health and
// verification flags are the caller's.
struct NativeObservation {
  std::vector<NativeObservedFile> Files;                // by path
  std::map<std::string, std::string> Controls;          // relative path to content
  modmanager::journal::NativeInventory Inventory;       // by target path
  std::vector<modmanager::hostcontrol::NativePackageResult> Packages;
};

// What the runtime needs of the mod journal beyond the permission steps.
class NativeRuntimeJournal {
 public:
  virtual ~NativeRuntimeJournal() = default;
  // Nothing while the application holds the instance (APPLYING or
  // RECOVERY_REQUIRED); MOD_OPERATION_CONFLICT otherwise.
  virtual Error HoldNative(const Context& ctx, const modmanager::domain::ID& instance,
                           const modmanager::domain::ID& application) = 0;
  // The frozen file step of an INSTALL target.
  virtual Result<modmanager::journal::NativeStep> NativeStepForPath(
      const Context& ctx, const modmanager::modwire::NativeApplicationBinding& binding,
      const modmanager::ports::ManagedPath& target) = 0;
};

// The port over the mod journal itself.
class modJournalNativeRuntime final : public NativeRuntimeJournal {
 public:
  explicit modJournalNativeRuntime(modmanager::journal::Journal& journal) : journal_(journal) {}
  Error HoldNative(const Context& ctx, const modmanager::domain::ID& instance,
                   const modmanager::domain::ID& application) override;
  Result<modmanager::journal::NativeStep> NativeStepForPath(const Context& ctx,
                                                            const modmanager::modwire::NativeApplicationBinding& binding,
                                                            const modmanager::ports::ManagedPath& target) override;

 private:
  modmanager::journal::Journal& journal_;
};

// What a runtime is built from.
struct NativeRuntimeParts {
  modmanager::modwire::NativeApplicationBinding Binding;
  NativeRuntimeLayout Layout;
  std::vector<modmanager::journal::NativeOutput> Baseline;  // the last applied run's inventory
  std::vector<modmanager::hostcontrol::NativePackageResult> Packages;
  NativeSharedNames SharedNames;
  // Required: the mod journal's ports.
  NativeRuntimeJournal* Journal = nullptr;
  modmanager::managedpaths::NativeRestoreJournal* Permissions = nullptr;
  // Required: whether the instance's game is stopped (the game host's
  // confirmation); its refusal is passed on.
  std::function<Error(const Context&)> ConfirmStopped;
  log::Logger Logger;
};

class localModNativeRuntime final : public modmanager::ports::MutationLease {
 public:
  // Builds the native output port (with the runtime as its lease), the
  // journaled permissions and the recovery over it. MOD_CAPABILITY_UNAVAILABLE
  // without the journal ports or the stop confirmation; the port's errors
  // as they are.
  static Result<std::unique_ptr<localModNativeRuntime>> Build(
      const Context& ctx, NativeRuntimeParts parts, std::shared_ptr<modmanager::executor::ManagedFiles> managed,
      modmanager::executor::NativeFileOptions options);

  // ---- the lease
  Error ConfirmStopped(const Context& ctx) override;
  // Nothing while the journal holds the instance for this application.
  Error HoldRecoveryGate(const Context& ctx, const modmanager::domain::ID& application) override;
  Error Release() override { return {}; }

  // ---- the bracket of a run
  Error Grant(const Context& ctx);
  Error RevokeAfterStop(const Context& ctx);
  // The baseline's files as restored; MOD_RECOVERY_REQUIRED for a
  // baseline file the restore did not return.
  Result<modmanager::journal::NativeInventory> Restore(const Context& ctx);
  // Writes the desired enablement list when the file existed before the
  // run (its digest must be the frozen step's), then removes the collision
  // objects and the game-written data of the scopes cleaned on every apply.
  Error SyncEnablement(const Context& ctx);
  // What the output roots hold; out keeps what was built before a failure.
  Error Observe(const Context& ctx, NativeObservation& out);

  // The facts of every object under the output roots, with digests;
  // enforce applies the scope limits to game-written entries.
  Result<std::map<modmanager::ports::ManagedPath, modmanager::managedpaths::NativeFact>> inventory(const Context& ctx,
                                                                                                   bool enforce);
  modmanager::executor::NativePermissions& permissions() const { return *permissions_; }
  modmanager::executor::NativeFiles& files() const { return *files_; }
  // The run's layout; the pre-launch snapshot widens its directories.
  NativeRuntimeLayout& layout() { return parts_.Layout; }
  const std::vector<modmanager::journal::NativeOutput>& baseline() const { return parts_.Baseline; }
  const NativeSharedNames& sharedNames() const { return parts_.SharedNames; }
  const modmanager::modwire::NativeApplicationBinding& binding() const { return parts_.Binding; }

 private:
  explicit localModNativeRuntime(NativeRuntimeParts parts) : parts_(std::move(parts)) {}
  Error cleanupDynamicBeforeLaunch(const Context& ctx, const modmanager::managedpaths::NativePermissionPlan& plan);

  NativeRuntimeParts parts_;
  std::unique_ptr<modmanager::executor::NativeFiles> files_;
  std::unique_ptr<modmanager::executor::NativePermissions> permissions_;
  std::unique_ptr<modmanager::executor::NativeRecovery> recovery_;
};

}  // namespace qb::desktop::service
