// The local host's native runtime factory: the coordinator's RuntimeFactory
// over the local game host. Open reads the application and its preparation
// from the mod journal, describes the coming run (which packages are
// active, preserved and retired, how each active one is deployed, which
// files, directories and game-writable scopes belong to it) and builds one
// localModNativeRun; Preflight decides whether a start needs a native
// application at all.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/service/localmods/local_mod_native_run.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/managed_inspection.h"
#include "modmanager/persistence/journal/native_permissions.h"

namespace qb::desktop::service {

// Where an instance's mod roots lie and which account its game runs as.
struct NativeInstanceRoots {
  modmanager::executor::ManagedFileOptions Files;  // INSTALL, CONFIG, TEMPORARY, MOD_JOURNAL and the game account
  std::string GameSID;                             // the game account as SID text
};

struct NativeFactoryParts {
  modmanager::journal::Journal* Journal = nullptr;  // required: the mod journal
  // Required: the instance's roots and account.
  std::function<Result<NativeInstanceRoots>(const Context&, const modmanager::domain::ID& instance)> Roots;
  NativeProcessHost Process;      // the game host, for every runtime
  NativePreflightHost Preflight;  // the game host, for the preflight
  decltype(NativeEvidenceSources::ReadProcessConsole) ReadProcessConsole;  // optional
  const Clock* clock = nullptr;                                          // required
  log::Logger Logger;
};

// What describing a run gives.
struct nativeRunDescription {
  std::vector<modmanager::executor::native::palworld::Description> Active, Preserved, Retired;
  std::map<modmanager::domain::ID, modmanager::executor::native::palworld::DeployIntent> ActiveIntents;
  std::vector<modmanager::journal::NativeOutput> Baseline;
  std::vector<modmanager::hostcontrol::NativePackageResult> Packages;
  NativeRuntimeLayout Layout;
  std::vector<modmanager::ports::ManagedPath> UpgradeCollisionFiles, UpgradeCollisionDirs;
  NativeSharedNames SharedNames;
};

// The run of app under prepared, against the last applied application's
// deployment when there is one. MOD_PLAN_STALE or MOD_FILE_CONFLICT when
// the packages do not fit together.
Result<nativeRunDescription> describeNativeRun(const Context& ctx, modmanager::journal::Journal& journal,
                                               const modmanager::journal::NativeApplication& app,
                                               const modmanager::journal::NativePreparation& prepared,
                                               const log::Logger& logger);

// The classification and path model of a run from its descriptions: next
// for target, prior for the last applied target with its inventory.
Result<nativeRunDescription> classifyNativeRun(
    const std::vector<modmanager::journal::SetMember>& target,
    const std::map<modmanager::domain::ID, modmanager::executor::native::palworld::Description>& next,
    const std::vector<modmanager::journal::SetMember>& lastTarget,
    const std::map<modmanager::domain::ID, modmanager::executor::native::palworld::Description>& prior,
    std::vector<modmanager::journal::NativeOutput> baseline);

class localModNativeFactory final : public modmanager::executor::native::RuntimeFactory {
 public:
  // MOD_CAPABILITY_UNAVAILABLE without the journal, the roots or the clock.
  static Result<std::unique_ptr<localModNativeFactory>> New(NativeFactoryParts parts);

  // The runtime of the binding; with an error as well when the access
  // control of the instance's mod roots could not be fingerprinted.
  std::pair<std::unique_ptr<modmanager::executor::native::Runtime>, Error> Open(
      const Context& ctx, const modmanager::modwire::NativeApplicationBinding& binding) override;
  Result<bool> Preflight(const Context& ctx, const modmanager::ports::NativeStartRequest& request,
                         const modmanager::journal::NativeHead& head,
                         const std::optional<modmanager::journal::NativePreparation>& preparation) override;

 private:
  explicit localModNativeFactory(NativeFactoryParts parts) : parts_(std::move(parts)) {}
  // Open's runtime; unproven receives the fingerprint's failure.
  Result<std::unique_ptr<modmanager::executor::native::Runtime>> open(
      const Context& ctx, const modmanager::modwire::NativeApplicationBinding& binding, Error& unproven);
  NativeFactoryParts parts_;
  std::unique_ptr<modJournalNativeRuntime> runtimeJournal_;
  // The journal as the executor's permission and restore port.
  std::unique_ptr<modmanager::journal::NativePermissionStore> permissions_;
};

// The factory's read-only files of an instance for the Workshop checks: the
// file options of local play over the roots and account given, the install
// and configuration opened for inspection only, by the pre-takeover rules
// too unless the instance is under local protection. A local protection
// that is still pending is the journal's MOD_RECOVERY_REQUIRED, and an
// unusable account MOD_CAPABILITY_UNAVAILABLE.
Result<std::shared_ptr<modmanager::executor::ManagedInspectionFiles>> localModWorkshopFiles(
    const Context& ctx, modmanager::journal::Journal& journal, const gamehost::deployment::ModManagementRoots& roots,
    const gamehost::runtime::InstanceIdentity& identity);

}  // namespace qb::desktop::service
