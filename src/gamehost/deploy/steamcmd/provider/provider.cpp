/*
 * Installs a Steam app build into an empty staging directory by running SteamCMD, and accepts the
 * result only when the installed manifest and entrypoints agree with the release and policy
 * documents. Acquire first cross-checks the documents against each other and this node, then
 * prepares the tool and grants its workspace access to staging. After runInstall it verifies what
 * was written, measures the tool, gives up the grant and publishes a snapshot. Three scope guards
 * share that path and unwind in reverse order of declaration: the diagnostic is reported, the
 * grant is revoked if still held, and the workspace is closed last.
 */
#include "gamehost/deploy/steamcmd/provider/provider.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/process_fd.h"
#include "platform/tool_process.h"
#include "gamehost/deploy/deployment/steam_install_check.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "gamehost/deploy/steamcmd/connection_guard.h"
#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/workspace.h"

namespace qb::gamehost::steamcmd {
namespace {

using namespace std::chrono_literals;

// Both limits go to measureToolWorkspace when the tool is measured after a run. The byte limit is
// 4 GiB (4 * 1024^3), one more than 32 bits can hold, so it needs the 64-bit type.
constexpr std::uint64_t kMeasureEntries = 100000;
constexpr std::uint64_t kMeasureBytes = 4294967296ULL;

// The entrypoint below staging: a relative path of plain elements.
Result<std::string> stagingEntrypointPath(const std::string& staging, const std::string& entrypoint) {
  // A leading slash would make the path absolute. A backslash or an embedded NUL is refused
  // anywhere in the text, since the split below knows only '/' as a separator.
  if (entrypoint.empty() || entrypoint.front() == '/' || entrypoint.find('\\') != std::string::npos ||
      entrypoint.find('\0') != std::string::npos) {
    return Fail(Errorf("required entrypoint %q is not a relative path", entrypoint));
  }
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "game/" the second round starts at 5,
  // equal to the size, and yields an empty part. For "game/run" the parts are "game" and "run",
  // then start becomes 9, past the size of 8, and the loop ends.
  while (start <= entrypoint.size()) {
    std::size_t slash = entrypoint.find('/', start);
    if (slash == std::string::npos) slash = entrypoint.size();
    std::string_view part(entrypoint.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") {
      return Fail(Errorf("required entrypoint %q is not a relative path", entrypoint));
    }
    start = slash + 1;
  }
  return staging + "/" + entrypoint;
}

}  // namespace

// Maps the node's OS family to the target name used in the release identity. A family outside the
// three handled here gives "", which Acquire turns into a refusal.
std::string steamTargetOSForFamily(std::string_view os_family) {
  if (os_family == hostplatform::kOSFamilyUbuntu) return std::string(hostplatform::kTargetOSLinux);
  if (os_family == hostplatform::kOSFamilyWindowsServer || os_family == hostplatform::kOSFamilyWindowsDesktop) {
    return std::string(hostplatform::kTargetOSWindows);
  }
  return "";
}

// Null dependencies are refused here, because the tools and runner are dereferenced just below and
// Acquire dereferences the clock without checking it again.
Result<std::unique_ptr<SteamCmdProvider>> NewSteamCmdProvider(toolworkspace::SteamToolProvisioning* tools,
                                                              SteamCmdRunner* runner, const Clock* clock) {
  if (tools == nullptr) return Fail(tools::ErrToolsUnavailable);
  if (runner == nullptr) return Fail(ErrSteamRunnerUnavailable);
  if (clock == nullptr) return Fail(Error::New("SteamCMD provider clock is required"));
  auto provider = std::make_unique<SteamCmdProvider>(*tools, *runner);
  provider->clock = clock;
  return provider;
}

// Takes the same path as Acquire and drops the outcome, so a caller that needs the depots or tool
// digest must call Acquire itself.
Error SteamCmdProvider::AcquireAndVerify(const Context& ctx, const deployment::SteamAcquisition& acquisition) {
  auto outcome = Acquire(ctx, acquisition);
  return outcome ? Error{} : outcome.error();
}

Result<SteamAcquireOutcome> SteamCmdProvider::Acquire(const Context& ctx, const deployment::SteamAcquisition& a) {
  if (a.Release == nullptr || a.Policy == nullptr || a.Package == nullptr) return Fail(ErrSteamPayloadInvalid);
  const distribution::GameReleaseV1& release = *a.Release;
  const distribution::SourcePolicyV2& policy = *a.Policy;
  const distribution::ToolPackageV1& pack = *a.Package;
  const std::string& staging = a.StagingDir;

  // Consistency of the signed documents; nothing on disk is touched.
  auto payload = release.ProviderPayload.Steam();
  auto identity = release.UpstreamIdentity.Steam();
  auto config = policy.ProviderConfig.Steam();
  // The type tags are compared as well as the variants, so a document whose tag contradicts its
  // content is refused before its fields are used.
  if (!payload || !identity || !config || payload->PayloadType != "STEAM_APP_INFO" ||
      identity->IdentityType != "STEAM_APP_BUILD" || policy.ProviderConfig.Provider != "STEAMCMD") {
    return Fail(ErrSteamPayloadInvalid);
  }
  if (config->AppID != payload->AppID || config->Branch != payload->Branch ||
      config->TargetOS != identity->TargetOS) {
    return Fail(Errorf("%w: policy, identity, and payload disagree", ErrSteamPayloadInvalid));
  }
  // The policy names the tool package unless a bootstrap selection replaces it. A selection counts
  // only if it was made for this release, this platform and the very package the policy names.
  std::string selected = config->ToolPackageID;
  if (a.Bootstrap) {
    if (a.Bootstrap->GameReleaseID != release.ReleaseID || a.Bootstrap->OriginalPackageID != config->ToolPackageID ||
        a.Bootstrap->PlatformID != release.PlatformID) {
      return Fail(ErrSteamPayloadInvalid);
    }
    selected = a.Bootstrap->SelectedPackageID;
  }
  // The package handed in must be the selected one, which under a bootstrap may differ from the
  // policy's.
  if (pack.Tool != "STEAMCMD" || pack.PackageID != selected) {
    return Fail(Errorf("%w: tool package does not match the policy binding", ErrSteamPayloadInvalid));
  }
  // This looks for the policy's package, not the selected one: a bootstrap replacement need not be
  // listed by the release, but the package it replaces must be.
  if (std::none_of(release.RuntimePackages.begin(), release.RuntimePackages.end(),
                   [&](const auto& r) { return r.PackageID == config->ToolPackageID; })) {
    return Fail(Errorf("%w: tool package is not referenced by the release", ErrSteamPayloadInvalid));
  }
  const hostplatform::Info info = tools_.PlatformInfo();
  // A node whose platform can't be determined becomes "" and is refused explicitly, so it can't
  // match a release with an empty platform ID.
  std::string node_platform = hostplatform::PlatformIDFor(info).value_or("");
  if (node_platform.empty() || node_platform != release.PlatformID) {
    return Fail(Errorf("%w: release platform %q does not match this node", ErrSteamPayloadInvalid,
                       release.PlatformID));
  }
  std::string target_os = steamTargetOSForFamily(info.OSFamily);
  if (target_os.empty() || target_os != identity->TargetOS) {
    return Fail(Errorf("%w: release target %q does not match this node", ErrSteamPayloadInvalid,
                       identity->TargetOS));
  }

  // Staging and tool preparation.
  QB_CHECK(toolworkspace::requireEmptyStaging(a.Staging));
  const std::string game_dir = staging + "/game";
  // Mode 0700 leaves the new directory to its owner alone; the tool's access comes from the later
  // GrantStaging call.
  if (Error err = a.Staging->Mkdir(fs::RelPath::MustParse("game"), 0700)) {
    return Fail(Errorf("create game directory %s: %v", game_dir, err));
  }
  // The game directory is held from the staging: what SteamCMD leaves in it
  // is read beneath this handle, never by its name.
  auto game = a.Staging->OpenDir(fs::RelPath::MustParse("game"));
  if (!game) return Fail(Errorf("open game directory %s: %v", game_dir, game.error()));
  auto record = tools_.PreparePackage(ctx, pack);
  if (!record) return Fail(steamPreparationError("prepare_tool_package", record.error()));
  // The prepared record must repeat the signed fields, because its Entrypoint, not the package's,
  // forms the executable path below.
  if (record->PackageID != pack.PackageID || record->Entrypoint != pack.Entrypoint ||
      record->PlatformID != pack.PlatformID || record->NativeSelfUpdatePolicy != pack.NativeSelfUpdatePolicy) {
    return Fail(Errorf("%w: prepared tool inventory differs from the signed package", ErrSteamPayloadInvalid));
  }
  auto payload_dir = tools_.ToolPayloadDir(ctx, pack.PackageID);
  if (!payload_dir) return Fail(steamPreparationError("resolve_tool_payload", payload_dir.error()));
  auto acquired = tools_.AcquireSteamCMDWorkspace(ctx, pack.PackageID);
  if (!acquired) return Fail(steamPreparationError("prepare_workspace", acquired.error()));
  std::unique_ptr<toolworkspace::SteamCMDWorkspace> workspace = std::move(*acquired);
  // Declared before the release guard and so destroyed after it: ReleaseStaging still finds the
  // workspace open when the guard has to call it.
  struct closeWorkspace {
    toolworkspace::SteamCMDWorkspace& w;
    ~closeWorkspace() { w.Close(); }
  } close_workspace{*workspace};

  if (Error err = workspace->GrantStaging(ctx, *a.Staging)) {
    return Fail(steamPreparationError("grant_staging_access", err));
  }
  // Whatever happens from here, the grant is revoked once more unless the
  // release below succeeded, under a context of its own so that a cancelled
  // deployment still loses it.
  bool released = false;
  struct releaseGuard {
    // Held by reference, so the guard sees the value at scope exit and not the false it was built
    // with.
    bool& released;
    toolworkspace::SteamCMDWorkspace& w;
    const fs::Dir& dir;
    const Clock& clock;
    ~releaseGuard() {
      if (released) return;
      auto [bounded, cancel] = WithTimeout(Background(), 10s, clock);
      (void)w.ReleaseStaging(bounded, dir);
    }
  } release_guard{released, *workspace, *a.Staging, *clock};
  // Taken before the tool runs; the measurement after the run is compared with it to detect a
  // self-update.
  const crypto::Sha256Digest baseline = workspace->BaselineDigest();

  // Run.
  runtime::ProcessSpec spec;
  spec.Executable = workspace->WorkspaceDir() + "/" + record->Entrypoint;
  // SteamCMD runs its plus-commands from left to right, so the install directory has to be set
  // before the login and the login has to precede the update. The two leading settings make a
  // failed command end the run and keep a password prompt from blocking it. The install directory
  // is given as a descriptor path, so the tool doesn't look it up by the staging name.
  spec.Arguments = {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+force_install_dir",
                    fs::DescriptorPath(::qb::platform::kHandedToolInstallFd),
                    "+login", "anonymous", "+app_info_update", "1", "+app_info_print", payload->AppID,
                    "+app_update", payload->AppID, "-beta", payload->Branch, "validate", "+quit"};
  // The option and its "0" go to the very front, ahead of the first plus-command. Both conditions
  // must hold, otherwise the argument list stays as built above.
  if (workspace->SnapshotSource() == "VERIFIED_SNAPSHOT" &&
      steamSupportsDirectConnection(workspace->Workspace(), target_os)) {
    spec.Arguments.insert(spec.Arguments.begin(), {std::string(kDirectConnectionArgument), "0"});
  }
  spec.Environment = toolworkspace::environmentList(workspace->Environment());
  spec.WorkingDirectory = workspace->WorkspaceDir();
  spec.GracefulStopTimeout = 30s;
  // On Linux the log lies one level deeper, under Steam/.
  const std::string content_log = target_os == "linux" ? "Steam/logs/content_log.txt" : "logs/content_log.txt";

  // The hooks borrow pointers to the workspace, its program directory and the game handle, so
  // these must outlive the runInstall call.
  steamInstallHooks hooks{.runner = &runner_,
                          .observe = observe,
                          .onRetry = onRetry,
                          .workingDirectory = &workspace->Workspace(),
                          .program = &workspace->Program(),
                          .installFolder = &*game,
                          .clock = clock};
  steamInstallResult run =
      runInstall(ctx, hooks, payload->AppID, content_log, a.Progress, workspace->Identity(), std::move(spec));

  steamInstallDiagnostic diag;
  diag.snapshotSource = workspace->SnapshotSource();
  // Set before the run's error is looked at, so that the report of a failed run also names the
  // build that was wanted.
  diag.expectedBuildID = payload->BuildID;
  Error final_error;
  // The result reporter runs first on every way out.
  struct reporter {
    SteamCmdProvider& self;
    steamInstallDiagnostic& diag;
    const steamOutputParser* parser;
    Error& err;
    ~reporter() {
      // Without a parser there is no output to describe, and onResult is not called at all.
      if (!self.onResult || parser == nullptr) return;
      diag.exitCode = parser->exitCode;
      // Completion counts only when the app reported complete is the requested one and no
      // mismatching completion was seen.
      diag.stdoutCompleted = parser->completedAppID == parser->targetAppID && !parser->completionMismatch;
      diag.contentLogStatus = parser->contentLogStatus;
      diag.toolVersionObserved = !parser->version.empty();
      diag.errorObserved = !parser->tail.empty();
      // A code is filled in only for a failure. The provider's own errorCode callback, when set,
      // takes the place of the default mapping.
      if (err) diag.errorCode = self.errorCode ? self.errorCode(err) : steamDeploymentErrorCode(err);
      self.onResult(diag);
    }
  } report{*this, diag, run.parser.get(), final_error};
  // From here on failures must leave through this lambda: the reporter reads final_error at scope
  // exit, and a plain Fail would be reported without an error code.
  auto fail = [&](Error err) -> Result<SteamAcquireOutcome> {
    final_error = err;
    return Fail(std::move(err));
  };
  if (run.err) return fail(run.err);
  const steamOutputParser& parser = *run.parser;

  // Verification.
  auto manifest = deployment::readSteamAppManifest(*game, payload->AppID);
  if (!manifest) {
    diag.manifestStatus = "UNREADABLE";
    return fail(manifest.error());
  }
  diag.observedBuildID = manifest->buildID;
  if (manifest->appID != payload->AppID) {
    diag.manifestStatus = "APP_MISMATCH";
    return fail(Errorf("%w: appmanifest identifies another app", ErrSteamVerifyFailed));
  }
  // runInstall can return no error although the tool exited nonzero or left error lines. Such a
  // run needs stronger proof: the manifest must say fully installed, and a build ID seen in the
  // content log must equal the manifest's. With exit code 8, manifest build 100 and log build 99
  // it is refused; with no log build the manifest alone decides.
  const bool recovered = parser.exitCode != 0 || !parser.tail.empty();
  if (recovered && (!manifest->fullyInstalled ||
                    (!parser.contentBuildID.empty() && parser.contentBuildID != manifest->buildID))) {
    diag.manifestStatus = "INCOMPLETE_OR_CONFLICTING";
    return fail(Errorf("%w: recovered run lacks consistent completed install state", ErrSteamVerifyFailed));
  }
  // SteamCMD installs whatever build the branch points to at that moment, so a branch that moved
  // after the release was frozen ends here, with an error distinct from a failed verification.
  if (manifest->buildID != payload->BuildID) {
    diag.manifestStatus = "BUILD_MISMATCH";
    return fail(Errorf("%w: observed build %s differs from frozen build %s", ErrSteamTargetDrifted,
                       manifest->buildID, payload->BuildID));
  }
  if (Error err = deployment::compareSteamDepots(manifest->depots, payload->DepotManifests)) {
    diag.manifestStatus = "DEPOT_MISMATCH";
    return fail(err);
  }
  // Entries are relative to staging, not to the game directory, so a file SteamCMD installed is
  // listed with a leading "game/". The shape of the path is checked first, and the file is then
  // looked up beneath the staging handle.
  for (const std::string& entry : policy.CompatibilityPolicy.RequiredEntrypoints) {
    auto path = stagingEntrypointPath(staging, entry);
    if (!path) return fail(path.error());
    if (!toolworkspace::regularFileBelow(*a.Staging, entry)) {
      diag.manifestStatus = "ENTRYPOINT_MISSING";
      return fail(Errorf("%w: %s", ErrSteamEntrypointMissing, entry));
    }
  }
  diag.manifestStatus = "VERIFIED";

  // After-run steps.
  std::string current_step;
  // Entering a step also reports the previous one as done. The callback thus gets
  // CHECK_CANCELLATION false, CHECK_CANCELLATION true, MEASURE_TOOL_WORKSPACE false, and so on. A
  // step that fails is never reported done, and its name stays in the diagnostic's
  // finalizationStep.
  auto startStep = [&](std::string step) {
    if (a.LocalStep) {
      if (!current_step.empty()) a.LocalStep(current_step, true);
      a.LocalStep(step, false);
    }
    current_step = step;
    diag.finalizationStep = std::move(step);
  };
  startStep("CHECK_CANCELLATION");
  if (ctx.Err()) return fail(Cause(ctx));
  startStep("MEASURE_TOOL_WORKSPACE");
  auto held_payload = tools_.OpenToolPayload(ctx, pack.PackageID);
  // A payload that could not be opened is turned into a failed digest, so one check below covers
  // both errors.
  auto digest = held_payload ? toolworkspace::measureToolWorkspace(*held_payload, workspace->Workspace(),
                                                                   kMeasureEntries, kMeasureBytes)
                             : Result<crypto::Sha256Digest>(Fail(held_payload.error()));
  if (!digest) {
    return fail(Errorf("%w: tool workspace measurement failed: %v", ErrSteamVerifyFailed, digest.error()));
  }
  // Any difference from the baseline counts as a self-update, and only then is a new measurement
  // recorded. If recording fails the acquisition fails, and the guard revokes the grant.
  const bool self_update = *digest != baseline;
  diag.selfUpdateObserved = self_update;
  if (self_update) {
    startStep("RECORD_TOOL_MEASUREMENT");
    if (Error err = tools_.RecordToolMeasurement(ctx, pack.PackageID, parser.version, *digest)) {
      return fail(Join(ErrSteamToolMeasurementFailed, err));
    }
  }
  startStep("RELEASE_STAGING_ACCESS");
  Time release_start = clock->Now();
  Error release_error;
  bool handled = false;
  // The override has three answers: an error fails the release, true means it did the work, and
  // false hands over to the workspace's own release below. After an error released stays false, so
  // the guard still tries ReleaseStaging.
  if (a.Hooks.ReleaseStagingOverride) {
    auto r = a.Hooks.ReleaseStagingOverride(ctx, workspace->Identity(), *a.Staging, staging);
    if (!r) {
      release_error = r.error();
    } else if (*r) {
      handled = true;
      released = true;
    }
  }
  if (!handled && !release_error) {
    if (Error err = workspace->ReleaseStaging(ctx, *a.Staging)) {
      release_error = err;
    } else {
      released = true;
    }
  }
  // Computed before the error check, so a failed release also reports how long it took.
  diag.releaseStagingMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - release_start).count();
  if (release_error) return fail(Join(ErrSteamStagingReleaseFailed, release_error));
  // Sealing comes after the grant is gone, so the workspace identity no longer holds it while
  // staging is sealed. A seal failure carries the same error class as a failed release.
  if (a.Hooks.SealStaging) {
    if (Error err = a.Hooks.SealStaging(ctx, workspace->Identity())) {
      return fail(Join(ErrSteamStagingReleaseFailed, err));
    }
  }
  startStep("PUBLISH_TOOL_SNAPSHOT");
  auto published = workspace->PublishSnapshot(ctx, pack.PackageID, record->Entrypoint);
  // A failed publication is only noted in the diagnostic; the verified install still counts.
  diag.snapshotPublishStatus = published ? *published : "FAILED";
  // Checked again because a cancellation during publishing would otherwise go unnoticed and the
  // call would report success.
  if (ctx.Err()) return fail(Cause(ctx));
  // No further step follows to close the last one, so it is reported done here. COMPLETED is set
  // directly and doesn't reach the LocalStep callback.
  if (a.LocalStep && !current_step.empty()) a.LocalStep(current_step, true);
  diag.finalizationStep = "COMPLETED";

  SteamAcquireOutcome outcome;
  outcome.BuildID = manifest->buildID;
  for (const auto& [depot, id] : manifest->depots) outcome.Depots.push_back({depot, id});
  // Sorting by depot ID makes the outcome independent of the order in which the manifest's depots
  // are iterated.
  std::sort(outcome.Depots.begin(), outcome.Depots.end(),
            [](const auto& x, const auto& y) { return x.DepotID < y.DepotID; });
  outcome.SelfUpdateObserved = self_update;
  outcome.MeasuredToolVersion = parser.version;
  outcome.WorkspaceDigest = *digest;
  outcome.OutputParserVersion = std::string(kSteamOutputParserVersion);
  return outcome;
}

}  // namespace qb::gamehost::steamcmd
