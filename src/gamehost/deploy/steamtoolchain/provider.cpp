/*
 * Installs one app build with SteamCMD into an empty staging and accepts it when what lies on disk
 * agrees with the signed documents. Acquire leads the way: check the documents, prepare staging
 * and tool, grant the tool access, run it, verify manifest and entrypoints, then measure the tool,
 * take the grant back and publish its snapshot. The first error ends it, with guards that revoke
 * the grant and close the workspace. From the run on, the steps fill one diagnostic, which goes to
 * onResult on the way out.
 */
#include "gamehost/deploy/steamtoolchain/provider.h"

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

constexpr std::uint64_t kMeasureEntries = 100000;
constexpr std::uint64_t kMeasureBytes = 4294967296ULL;

// The entrypoint below staging: a relative path of plain elements.
Result<std::string> stagingEntrypointPath(const std::string& staging, const std::string& entrypoint) {
  // A backslash is a separator on Windows and a NUL would cut the path short in a C call, so
  // either could make the path mean something other than what was checked.
  if (entrypoint.empty() || entrypoint.front() == '/' || entrypoint.find('\\') != std::string::npos ||
      entrypoint.find('\0') != std::string::npos) {
    return Fail(Errorf("required entrypoint %q is not a relative path", entrypoint));
  }
  std::size_t start = 0;
  // Runs while start equals the size too, so that a trailing slash is seen: "bin/" yields "bin"
  // and then an empty part, which is refused. "bin/srv" ends with start at 8, past its size of 7.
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

// What the signed documents say is acquired, once they agree with each
// other, with the tool package and with this node.
struct signedSteamTarget {
  distribution::SteamProviderPayload payload;
  std::string targetOS;
};

// The consistency of the signed documents; nothing on disk is touched.
Result<signedSteamTarget> checkSignedDocuments(const deployment::SteamAcquisition& a,
                                               const toolworkspace::SteamToolProvisioning& tools) {
  // The three documents are dereferenced right below, so a missing one has to end the check here.
  if (a.Release == nullptr || a.Policy == nullptr || a.Package == nullptr) return Fail(ErrSteamPayloadInvalid);
  const distribution::GameReleaseV1& release = *a.Release;
  const distribution::SourcePolicyV2& policy = *a.Policy;
  const distribution::ToolPackageV1& pack = *a.Package;

  auto payload = release.ProviderPayload.Steam();
  auto identity = release.UpstreamIdentity.Steam();
  auto config = policy.ProviderConfig.Steam();
  // Each accessor gives an empty value when the document holds another provider's data, so these
  // tests come before the contents are compared.
  if (!payload || !identity || !config || payload->PayloadType != "STEAM_APP_INFO" ||
      identity->IdentityType != "STEAM_APP_BUILD" || policy.ProviderConfig.Provider != "STEAMCMD") {
    return Fail(ErrSteamPayloadInvalid);
  }
  if (config->AppID != payload->AppID || config->Branch != payload->Branch ||
      config->TargetOS != identity->TargetOS) {
    return Fail(Errorf("%w: policy, identity, and payload disagree", ErrSteamPayloadInvalid));
  }
  // Without a bootstrap binding the policy's package is the one to use. A binding may replace it,
  // but must name the policy's package as its original: with policy A and a binding from A to B,
  // the package handed in has to be B.
  std::string selected = config->ToolPackageID;
  if (a.Bootstrap) {
    if (a.Bootstrap->GameReleaseID != release.ReleaseID || a.Bootstrap->OriginalPackageID != config->ToolPackageID ||
        a.Bootstrap->PlatformID != release.PlatformID) {
      return Fail(ErrSteamPayloadInvalid);
    }
    selected = a.Bootstrap->SelectedPackageID;
  }
  if (pack.Tool != "STEAMCMD" || pack.PackageID != selected) {
    return Fail(Errorf("%w: tool package does not match the policy binding", ErrSteamPayloadInvalid));
  }
  // Looks for the policy's package and not the selected one: in the case of A replaced by B, the
  // release still has to list A.
  if (std::none_of(release.RuntimePackages.begin(), release.RuntimePackages.end(),
                   [&](const auto& r) { return r.PackageID == config->ToolPackageID; })) {
    return Fail(Errorf("%w: tool package is not referenced by the release", ErrSteamPayloadInvalid));
  }
  const hostplatform::Info info = tools.PlatformInfo();
  // An unknown platform becomes an empty text, which is refused by itself, so it cannot match a
  // release whose platform is empty too.
  std::string node_platform = hostplatform::PlatformIDFor(info).value_or("");
  if (node_platform.empty() || node_platform != release.PlatformID) {
    return Fail(Errorf("%w: release platform %q does not match this node", ErrSteamPayloadInvalid,
                       release.PlatformID));
  }
  // The platform and the target system are checked apart, because the install arguments and the
  // log path later depend on the target.
  std::string target_os = steamTargetOSForFamily(info.OSFamily);
  if (target_os.empty() || target_os != identity->TargetOS) {
    return Fail(Errorf("%w: release target %q does not match this node", ErrSteamPayloadInvalid,
                       identity->TargetOS));
  }
  return signedSteamTarget{.payload = std::move(*payload), .targetOS = std::move(target_os)};
}

// The staging's game directory, held, and the tool prepared as its signed
// package says, with the workspace it runs in.
struct preparedSteamTool {
  fs::Dir game;
  deployment::ToolInventoryRecord record;
  std::unique_ptr<toolworkspace::SteamCMDWorkspace> workspace;
};

Result<preparedSteamTool> prepareStagingAndTool(const Context& ctx, const deployment::SteamAcquisition& a,
                                                toolworkspace::SteamToolProvisioning& tools) {
  const distribution::ToolPackageV1& pack = *a.Package;
  // Comes before the game directory is made, since the staging is no longer empty after that.
  QB_CHECK(toolworkspace::requireEmptyStaging(a.Staging));
  const std::string game_dir = a.StagingDir + "/game";
  // Open to the owner alone; the tool's account gets its access later, through GrantStaging.
  if (Error err = a.Staging->Mkdir(fs::RelPath::MustParse("game"), 0700)) {
    return Fail(Errorf("create game directory %s: %v", game_dir, err));
  }
  // The game directory is held from the staging: what SteamCMD leaves in it
  // is read beneath this handle, never by its name.
  auto game = a.Staging->OpenDir(fs::RelPath::MustParse("game"));
  if (!game) return Fail(Errorf("open game directory %s: %v", game_dir, game.error()));
  auto record = tools.PreparePackage(ctx, pack);
  if (!record) return Fail(steamPreparationError("prepare_tool_package", record.error()));
  // The inventory names the entrypoint that will be run, so a prepared tool that differs from its
  // signed package in any of these four fields is refused before a workspace is taken.
  if (record->PackageID != pack.PackageID || record->Entrypoint != pack.Entrypoint ||
      record->PlatformID != pack.PlatformID || record->NativeSelfUpdatePolicy != pack.NativeSelfUpdatePolicy) {
    return Fail(Errorf("%w: prepared tool inventory differs from the signed package", ErrSteamPayloadInvalid));
  }
  // Just the success counts, the path is not used: a payload that cannot be resolved fails here,
  // before a workspace is acquired.
  auto payload_dir = tools.ToolPayloadDir(ctx, pack.PackageID);
  if (!payload_dir) return Fail(steamPreparationError("resolve_tool_payload", payload_dir.error()));
  auto acquired = tools.AcquireSteamCMDWorkspace(ctx, pack.PackageID);
  if (!acquired) return Fail(steamPreparationError("prepare_workspace", acquired.error()));
  return preparedSteamTool{.game = std::move(*game), .record = std::move(*record), .workspace = std::move(*acquired)};
}

// The SteamCMD run of the anonymous install of the frozen app and branch
// into the handed install folder, in the tool's own workspace.
runtime::ProcessSpec steamInstallSpec(toolworkspace::SteamCMDWorkspace& workspace,
                                      const deployment::ToolInventoryRecord& record,
                                      const distribution::SteamProviderPayload& payload,
                                      const std::string& target_os) {
  runtime::ProcessSpec spec;
  spec.Executable = workspace.WorkspaceDir() + "/" + record.Entrypoint;
  // SteamCMD works through the plus commands in order. The two settings come first so that they
  // hold for the rest, the install folder is set before the login, the app information is
  // refreshed before it is printed, and quit ends the run instead of leaving a prompt. The folder
  // is named by the descriptor handed to the process, not by its path.
  spec.Arguments = {"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+force_install_dir",
                    fs::DescriptorPath(::qb::platform::kHandedToolInstallFd),
                    "+login", "anonymous", "+app_info_update", "1", "+app_info_print", payload.AppID,
                    "+app_update", payload.AppID, "-beta", payload.Branch, "validate", "+quit"};
  // Needs both a workspace filled from a verified snapshot and a tool that supports the setting.
  // It goes to the front of the arguments so that it is in force before the login connects.
  if (workspace.SnapshotSource() == "VERIFIED_SNAPSHOT" &&
      steamSupportsDirectConnection(workspace.Workspace(), target_os)) {
    spec.Arguments.insert(spec.Arguments.begin(), {std::string(kDirectConnectionArgument), "0"});
  }
  spec.Environment = toolworkspace::environmentList(workspace.Environment());
  spec.WorkingDirectory = workspace.WorkspaceDir();
  spec.GracefulStopTimeout = 30s;
  return spec;
}

// The install SteamCMD left: its app manifest names the frozen app, build
// and depots (consistently, after a run it recovered from), and every
// required entrypoint is a regular file below the staging. The manifest's
// status goes to the diagnostic.
Result<deployment::steamAppManifest> verifyInstall(const deployment::SteamAcquisition& a, const fs::Dir& game,
                                                   const distribution::SteamProviderPayload& payload,
                                                   const steamOutputParser& parser, steamInstallDiagnostic& diag) {
  auto manifest = deployment::readSteamAppManifest(game, payload.AppID);
  if (!manifest) {
    diag.manifestStatus = "UNREADABLE";
    return Fail(manifest.error());
  }
  // Noted before the checks, so that the diagnostic shows the build found even when one of them
  // fails.
  diag.observedBuildID = manifest->buildID;
  if (manifest->appID != payload.AppID) {
    diag.manifestStatus = "APP_MISMATCH";
    return Fail(Errorf("%w: appmanifest identifies another app", ErrSteamVerifyFailed));
  }
  // A non-zero exit or a remaining error text does not fail the install by itself, but then the
  // manifest has to say fully installed. Its build must also equal the one in the content log,
  // when the log named one.
  const bool recovered = parser.exitCode != 0 || !parser.tail.empty();
  if (recovered && (!manifest->fullyInstalled ||
                    (!parser.contentBuildID.empty() && parser.contentBuildID != manifest->buildID))) {
    diag.manifestStatus = "INCOMPLETE_OR_CONFLICTING";
    return Fail(Errorf("%w: recovered run lacks consistent completed install state", ErrSteamVerifyFailed));
  }
  // The manifest can be complete and still wrong: with build 100 frozen and 101 installed, the
  // branch has moved on, which gets an error of its own.
  if (manifest->buildID != payload.BuildID) {
    diag.manifestStatus = "BUILD_MISMATCH";
    return Fail(Errorf("%w: observed build %s differs from frozen build %s", ErrSteamTargetDrifted,
                       manifest->buildID, payload.BuildID));
  }
  if (Error err = deployment::compareSteamDepots(manifest->depots, payload.DepotManifests)) {
    diag.manifestStatus = "DEPOT_MISMATCH";
    return Fail(err);
  }
  for (const std::string& entry : a.Policy->CompatibilityPolicy.RequiredEntrypoints) {
    // Checks the form of the name; the file itself is then looked up beneath the staging handle
    // and not by this path.
    auto path = stagingEntrypointPath(a.StagingDir, entry);
    if (!path) return Fail(path.error());
    if (!toolworkspace::regularFileBelow(*a.Staging, entry)) {
      diag.manifestStatus = "ENTRYPOINT_MISSING";
      return Fail(Errorf("%w: %s", ErrSteamEntrypointMissing, entry));
    }
  }
  diag.manifestStatus = "VERIFIED";
  return std::move(*manifest);
}

// The steps after the run, each told to the deployment's observer as it
// starts and as it ends, the current one named in the diagnostic.
struct finalizationSteps {
  // Holds references into the caller's acquisition and diagnostic, so it must not outlive
  // finishAfterRun, which creates it.
  const deployment::SteamAcquisition& a;
  steamInstallDiagnostic& diag;
  std::string current;

  // Starting a step reports the one before it as ended. A step that fails is therefore not
  // reported as ended, and its name stays in the diagnostic. The last step has no successor, so
  // finishAfterRun ends it itself.
  void start(std::string step) {
    if (a.LocalStep) {
      if (!current.empty()) a.LocalStep(current, true);
      a.LocalStep(step, false);
    }
    current = step;
    diag.finalizationStep = std::move(step);
  }
};

// The tool workspace as the run left it, and whether SteamCMD updated
// itself in it (its measurement then recorded).
struct toolMeasurement {
  crypto::Sha256Digest digest;
  bool selfUpdate = false;
};

Result<toolMeasurement> measureTool(const Context& ctx, toolworkspace::SteamToolProvisioning& tools,
                                    const distribution::ToolPackageV1& pack, const Result<fs::Dir>& held_payload,
                                    toolworkspace::SteamCMDWorkspace& workspace, const steamOutputParser& parser,
                                    const crypto::Sha256Digest& baseline, finalizationSteps& steps) {
  // A payload that could not be opened is passed in as a failed result, so that it is reported as
  // a failed measurement, within the measuring step.
  auto digest = held_payload ? toolworkspace::measureToolWorkspace(*held_payload, workspace.Workspace(),
                                                                   kMeasureEntries, kMeasureBytes)
                             : Result<crypto::Sha256Digest>(Fail(held_payload.error()));
  if (!digest) {
    return Fail(Errorf("%w: tool workspace measurement failed: %v", ErrSteamVerifyFailed, digest.error()));
  }
  // The baseline was taken before the run, so a different digest means that SteamCMD changed its
  // own files. The recording step exists for that case alone.
  const bool self_update = *digest != baseline;
  steps.diag.selfUpdateObserved = self_update;
  if (self_update) {
    steps.start("RECORD_TOOL_MEASUREMENT");
    // A measurement that cannot be recorded fails the whole acquisition, although the install has
    // already been verified.
    if (Error err = tools.RecordToolMeasurement(ctx, pack.PackageID, parser.version, *digest)) {
      return Fail(Join(ErrSteamToolMeasurementFailed, err));
    }
  }
  return toolMeasurement{.digest = *digest, .selfUpdate = self_update};
}

// Takes the tool's grant on the staging back (the deployment's own release
// first, when it has one; released set once it is gone) and seals the
// staging.
Error releaseStagingAccess(const Context& ctx, const deployment::SteamAcquisition& a,
                           toolworkspace::SteamCMDWorkspace& workspace, const Clock& clock, bool& released,
                           finalizationSteps& steps) {
  steps.start("RELEASE_STAGING_ACCESS");
  Time release_start = clock.Now();
  Error release_error;
  bool handled = false;
  // The override has three outcomes: an error fails the release with no second way tried, true
  // means it did the work, and false leaves the release to the workspace below.
  if (a.Hooks.ReleaseStagingOverride) {
    auto r = a.Hooks.ReleaseStagingOverride(ctx, workspace.Identity(), *a.Staging, a.StagingDir);
    if (!r) {
      release_error = r.error();
    } else if (*r) {
      handled = true;
      released = true;
    }
  }
  if (!handled && !release_error) {
    if (Error err = workspace.ReleaseStaging(ctx, *a.Staging)) {
      release_error = err;
    } else {
      // The flag belongs to Acquire, where it tells the guard that nothing is left to revoke.
      released = true;
    }
  }
  // Taken before the error is returned, so the time of a failed release is reported as well.
  steps.diag.releaseStagingMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - release_start).count();
  if (release_error) return Join(ErrSteamStagingReleaseFailed, release_error);
  // Sealing follows a successful release, so that the tool no longer has its grant when it
  // happens. A failure here gives the release error, but the flag stays set and the guard does not
  // revoke again.
  if (a.Hooks.SealStaging) {
    if (Error err = a.Hooks.SealStaging(ctx, workspace.Identity())) {
      return Join(ErrSteamStagingReleaseFailed, err);
    }
  }
  return {};
}

// The after-run steps: the tool measured (and recorded), the staging
// released and sealed, the tool's snapshot published.
Result<toolMeasurement> finishAfterRun(const Context& ctx, const deployment::SteamAcquisition& a,
                                       toolworkspace::SteamToolProvisioning& tools,
                                       toolworkspace::SteamCMDWorkspace& workspace,
                                       const deployment::ToolInventoryRecord& record, const steamOutputParser& parser,
                                       const crypto::Sha256Digest& baseline, const Clock& clock, bool& released,
                                       steamInstallDiagnostic& diag) {
  const distribution::ToolPackageV1& pack = *a.Package;
  finalizationSteps steps{.a = a, .diag = diag, .current = {}};
  steps.start("CHECK_CANCELLATION");
  // A deployment cancelled during the run or the verification stops before the work of measuring
  // and publishing.
  if (ctx.Err()) return Fail(Cause(ctx));
  steps.start("MEASURE_TOOL_WORKSPACE");
  // The payload measured against stays open to the end of the steps.
  auto held_payload = tools.OpenToolPayload(ctx, pack.PackageID);
  // QB_TRY returns on an error, so the release below is skipped then and the guard in Acquire
  // revokes the grant.
  toolMeasurement measured =
      QB_TRY(measureTool(ctx, tools, pack, held_payload, workspace, parser, baseline, steps));
  QB_CHECK(releaseStagingAccess(ctx, a, workspace, clock, released, steps));
  steps.start("PUBLISH_TOOL_SNAPSHOT");
  auto published = workspace.PublishSnapshot(ctx, pack.PackageID, record.Entrypoint);
  // A snapshot that could not be published is noted in the diagnostic and does not fail the
  // install.
  diag.snapshotPublishStatus = published ? *published : "FAILED";
  // Asked again because publishing can take time: a deployment cancelled meanwhile must not come
  // back as a success.
  if (ctx.Err()) return Fail(Cause(ctx));
  if (a.LocalStep && !steps.current.empty()) a.LocalStep(steps.current, true);
  diag.finalizationStep = "COMPLETED";
  return measured;
}

SteamAcquireOutcome acquireOutcome(const deployment::steamAppManifest& manifest, const steamOutputParser& parser,
                                   const toolMeasurement& measured) {
  SteamAcquireOutcome outcome;
  outcome.BuildID = manifest.buildID;
  for (const auto& [depot, id] : manifest.depots) outcome.Depots.push_back({depot, id});
  // Sorted so that the order in the outcome does not depend on how the manifest holds its depots.
  std::sort(outcome.Depots.begin(), outcome.Depots.end(),
            [](const auto& x, const auto& y) { return x.DepotID < y.DepotID; });
  outcome.SelfUpdateObserved = measured.selfUpdate;
  outcome.MeasuredToolVersion = parser.version;
  outcome.WorkspaceDigest = measured.digest;
  outcome.OutputParserVersion = std::string(kSteamOutputParserVersion);
  return outcome;
}

}  // namespace

// An unknown family gives an empty text, which checkSignedDocuments refuses.
std::string steamTargetOSForFamily(std::string_view os_family) {
  if (os_family == hostplatform::kOSFamilyUbuntu) return std::string(hostplatform::kTargetOSLinux);
  if (os_family == hostplatform::kOSFamilyWindowsServer || os_family == hostplatform::kOSFamilyWindowsDesktop) {
    return std::string(hostplatform::kTargetOSWindows);
  }
  return "";
}

Result<std::unique_ptr<SteamCmdProvider>> NewSteamCmdProvider(toolworkspace::SteamToolProvisioning* tools,
                                                              SteamCmdRunner* runner, const Clock* clock) {
  // The provider is built on references to the tools and the runner, so null pointers have to be
  // turned away before they are dereferenced.
  if (tools == nullptr) return Fail(tools::ErrToolsUnavailable);
  if (runner == nullptr) return Fail(ErrSteamRunnerUnavailable);
  if (clock == nullptr) return Fail(Error::New("SteamCMD provider clock is required"));
  auto provider = std::make_unique<SteamCmdProvider>(*tools, *runner);
  // Set after construction; Acquire dereferences it, so a provider made another way needs its
  // clock set before use.
  provider->clock = clock;
  return provider;
}

// For callers that need no more than success or failure; the outcome's details are dropped.
Error SteamCmdProvider::AcquireAndVerify(const Context& ctx, const deployment::SteamAcquisition& acquisition) {
  auto outcome = Acquire(ctx, acquisition);
  return outcome ? Error{} : outcome.error();
}

Result<SteamAcquireOutcome> SteamCmdProvider::Acquire(const Context& ctx, const deployment::SteamAcquisition& a) {
  // Kept in a local for the whole call, because payload and target_os below refer into it.
  const signedSteamTarget signed_target = QB_TRY(checkSignedDocuments(a, tools_));
  const distribution::SteamProviderPayload& payload = signed_target.payload;
  const std::string& target_os = signed_target.targetOS;

  preparedSteamTool prepared = QB_TRY(prepareStagingAndTool(ctx, a, tools_));
  toolworkspace::SteamCMDWorkspace& workspace = *prepared.workspace;
  // Declared before the release guard and so destroyed after it: the grant is taken back while the
  // workspace is still open. It refers to the workspace in prepared, which outlives both.
  struct closeWorkspace {
    toolworkspace::SteamCMDWorkspace& w;
    ~closeWorkspace() { w.Close(); }
  } close_workspace{workspace};

  // A grant that fails returns before the release guard exists, so just the workspace is closed.
  if (Error err = workspace.GrantStaging(ctx, *a.Staging)) {
    return Fail(steamPreparationError("grant_staging_access", err));
  }
  // Whatever happens from here, the grant is revoked once more unless the
  // release below succeeded, under a context of its own so that a cancelled
  // deployment still loses it.
  bool released = false;
  struct releaseGuard {
    bool& released;
    toolworkspace::SteamCMDWorkspace& w;
    const fs::Dir& dir;
    const Clock& clock;
    ~releaseGuard() {
      if (released) return;
      // A fresh background context, not the deployment's, with ten seconds so that a stuck release
      // cannot hold up the return for ever.
      auto [bounded, cancel] = WithTimeout(Background(), 10s, clock);
      (void)w.ReleaseStaging(bounded, dir);
    }
  } release_guard{released, workspace, *a.Staging, *clock};
  // Read before SteamCMD can change its files; a later reading would hide a self-update.
  const crypto::Sha256Digest baseline = workspace.BaselineDigest();

  // Run.
  runtime::ProcessSpec spec = steamInstallSpec(workspace, prepared.record, payload, target_os);
  const std::string content_log = target_os == "linux" ? "Steam/logs/content_log.txt" : "logs/content_log.txt";
  // The run gets handles to the workspace, the program and the game directory, all owned by
  // prepared, which lives until after the run.
  steamInstallHooks hooks{.runner = &runner_,
                          .observe = observe,
                          .onRetry = onRetry,
                          .workingDirectory = &workspace.Workspace(),
                          .program = &workspace.Program(),
                          .installFolder = &prepared.game,
                          .clock = clock};
  steamInstallResult run =
      runInstall(ctx, hooks, payload.AppID, content_log, a.Progress, workspace.Identity(), std::move(spec));

  steamInstallDiagnostic diag;
  diag.snapshotSource = workspace.SnapshotSource();
  diag.expectedBuildID = payload.BuildID;
  Error final_error;
  // The result reporter runs first on every way out.
  struct reporter {
    SteamCmdProvider& self;
    steamInstallDiagnostic& diag;
    const steamOutputParser* parser;
    Error& err;
    // Without a parser there is no run to describe and no report is made. As the last guard
    // declared it runs first, so the report does not include a release made by the guard above.
    ~reporter() {
      if (!self.onResult || parser == nullptr) return;
      diag.exitCode = parser->exitCode;
      // The output counts as complete when the app it reported finished is the one asked for and
      // no mismatch was seen.
      diag.stdoutCompleted = parser->completedAppID == parser->targetAppID && !parser->completionMismatch;
      diag.contentLogStatus = parser->contentLogStatus;
      diag.toolVersionObserved = !parser->version.empty();
      diag.errorObserved = !parser->tail.empty();
      // The deployment's own error naming comes first when it is set, the default one otherwise.
      if (err) diag.errorCode = self.errorCode ? self.errorCode(err) : steamDeploymentErrorCode(err);
      self.onResult(diag);
    }
  } report{*this, diag, run.parser.get(), final_error};
  // The failing returns below go through this, because the reporter reads final_error: a plain
  // Fail would reach onResult without an error code.
  auto fail = [&](Error err) -> Result<SteamAcquireOutcome> {
    final_error = err;
    return Fail(std::move(err));
  };
  // Tested before the parser is dereferenced, since a failed run may have none.
  if (run.err) return fail(run.err);
  const steamOutputParser& parser = *run.parser;

  auto manifest = verifyInstall(a, prepared.game, payload, parser, diag);
  if (!manifest) return fail(manifest.error());
  auto measured =
      finishAfterRun(ctx, a, tools_, workspace, prepared.record, parser, baseline, *clock, released, diag);
  if (!measured) return fail(measured.error());
  return acquireOutcome(*manifest, parser, *measured);
}

}  // namespace qb::gamehost::steamcmd
