// How the local host's native runtime judges a running game: the evidence
// that this very run loaded its native mods (the console of the process,
// the loader module mapped into it, and for each Lua mod a readiness line
// in the game's log that was not there before the run), and the loop that
// repeats the whole check every 100 ms until the game's deployment has
// converged or a failure proves it will not.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/running/console/store.h"
#include "gamehost/running/runtime/records.h"
#include "modmanager/executor/native/native.h"
#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/executor/native_permissions.h"
#include "modmanager/ports/ports.h"

namespace qb::desktop::service {

// The native policy of a preparation as the runtime reads it (other keys
// are ignored).
struct nativeExecutable {
  std::string RelativePath;
  std::string SHA256;
};
struct nativeRuntimeProfile {
  std::string Ref;
  std::string BuildID;
  nativeExecutable Executable;
};
struct nativeLoadEvidence {
  std::string Kind;
  std::string RelativeLogPath;
  std::string Token;
  std::string Version;
};
struct nativeVerificationProfile {
  std::string Ref;
  std::vector<nativeLoadEvidence> LoadEvidence;
};
struct nativeDeploymentChoice {
  std::string RuntimeProfileRef;
  std::string VerificationProfileRef;
};
struct nativeRuntimePolicy {
  std::vector<nativeRuntimeProfile> Runtimes;
  nativeDeploymentChoice Deployment;
  std::vector<nativeVerificationProfile> Verifications;
};
// Ordinary decoding: unknown keys are skipped.
Result<nativeRuntimePolicy> decodeNativeRuntimePolicy(std::string_view policy);

// What a run must show: the loader module when any active package has a
// UE4SS or Lua rule, and a readiness line per Lua package (name to version)
// of every package that is neither task-scoped nor mirrored.
struct freshEvidenceRequirements {
  bool needsModule = false;
  std::map<std::string, std::string> needsLua;
};
freshEvidenceRequirements collectFreshEvidenceRequirements(
    const std::vector<modmanager::executor::native::palworld::Description>& active);

inline constexpr std::int64_t kNativeEvidenceReadLimit = 268435456;

// What the evidence check reads.
struct NativeEvidenceSources {
  // Optional ability of the game's adapter: the console page of the
  // process's current run.
  std::function<Result<gamehost::console::Page>(const Context&, const gamehost::runtime::ProcessHandle&)>
      ReadProcessConsole;
  // Required: the module check of the bound process.
  std::function<Error(const Context&, const gamehost::runtime::ProcessHandle&)> VerifyModule;
  // Required: the application's frozen permission plan.
  std::function<Result<modmanager::managedpaths::NativePermissionPlan>(const Context&)> Plan;
  // Required: an install file of at most maximum bytes (the native files).
  std::function<Result<std::string>(const Context&, const modmanager::ports::ManagedPath&, std::int64_t maximum)>
      ReadInstall;
  // Required: a managed file as a stream (the snapshot backups).
  std::function<Result<std::unique_ptr<modmanager::ports::ReadCloser>>(
      const Context&, const modmanager::ports::ManagedPath&, const modmanager::ports::Decimal& maximum)>
      ReadManaged;
};

// Nothing when the run shows fresh evidence that it loaded its native
// mods. MOD_FILE_CONFLICT while the evidence may still appear.
Error freshEvidence(const Context& ctx, const NativeEvidenceSources& sources,
                    const std::vector<modmanager::executor::native::palworld::Description>& active,
                    std::string_view policy, const gamehost::runtime::ProcessHandle& handle);

// Who the warnings of a runtime name.
struct nativeLogScope {
  log::Logger Logger;
  std::string InstanceID;
  std::string ApplicationID;
};

// The warning for a failure that carries a diagnostic tag.
void logMutableDiagnostic(const nativeLogScope& scope, std::string_view phase, const Error& err);

inline constexpr Duration kNativeObserveInterval = std::chrono::milliseconds(100);
inline constexpr Duration kNativeConflictBudget = std::chrono::seconds(30);

// Repeats check every interval while it fails with MOD_NOT_FOUND or
// MOD_FILE_CONFLICT, for at most conflictBudget from the first such failure
// (no budget when it is zero or less) and never past ctx's deadline, which
// it requires (MOD_INVALID_INPUT without one). check fills the observation
// it is given also when it fails; the last one is returned with the error.
std::pair<modmanager::executor::native::Observation, Error> observeLoop(
    const Context& ctx, const Clock& clock, const nativeLogScope& scope, Duration interval, Duration conflictBudget,
    const std::function<Error(const Context&, modmanager::executor::native::Observation&)>& check);

}  // namespace qb::desktop::service
