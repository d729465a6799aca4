// The launch of a start: the supervisor's preparation, the install layout's
// access lists, the configuration rendered and projected, the process
// description the adapter's START describes, the process start and the
// verification of readiness. Each step is named and timed; the first failure
// ends the launch, and a failure after the process started stops it first.
#include <chrono>
#include <string>
#include <vector>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/configrender/projection.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/running/primitive/local_runtime.h"
#include "gamehost/execution/process/native_ark_mods.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/start_readiness.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::execution {

using namespace std::chrono_literals;
using lifecycle::ErrNativeModInstaller;
using lifecycle::ErrProcessStartFailed;

namespace {

// The mutable roots of a layout that lie in the install tree, relative to
// the install directory.
std::vector<std::string> installMutableRoots(const adapter::InstallationLayout& layout) {
  constexpr std::string_view kInstallPrefix = "install/";
  std::vector<std::string> out;
  for (const adapter::MutableRoot& root : layout.MutableRoots) {
    std::string_view path = root.RelativePath;
    if (path.starts_with(kInstallPrefix) && path.size() > kInstallPrefix.size()) {
      out.emplace_back(path.substr(kInstallPrefix.size()));
    }
  }
  return out;
}

// The process the start's action describes, as the launch hands it to the
// supervisor: the executor's process, standard input kept for a stop
// by line, and the layout's log roots.
Result<runtime::ProcessSpec> startProcessSpecWith(const ConfigRenderRuntime& renderer, const StartInputs& in,
                                                  const runtime::InstancePaths& paths) {
  // Only configuration rendering while the process is described.
  LocalPrimitiveRuntime primitives(&renderer, nullptr, nullptr);
  runtime::ProcessSpec spec = QB_TRY(PrimitiveExecutor(primitives).ProcessSpec(paths, in.process));
  spec.ManagedStdin = in.stopProfile && in.stopProfile->Mechanism == "STDIN_LINE";
  if (const std::optional<adapter::InstallationProfile> profile = in.loaded.SelectedInstallationProfile()) {
    for (const std::string& root : profile->Layout.LogRoots) spec.LogRoots.push_back(paths.Root + "/" + root);
  }
  return spec;
}

}  // namespace

Result<runtime::ProcessSpec> StartProcessSpec(const StartInputs& in, const runtime::InstancePaths& paths,
                                              const InstanceRootOpener& root) {
  Result<ConfigRenderRuntime> renderer = NewConfigRenderRuntime(paths, root);
  if (!renderer) return Fail(Join(ErrConfigRenderFailed, renderer.error()));
  return startProcessSpecWith(*renderer, in, paths);
}

Error StartStepTiming::run(std::string_view step, const std::function<Error()>& work) {
  auto it = durations_.find(step);
  if (it == durations_.end()) {
    order_.emplace_back(step);
    it = durations_.emplace(std::string(step), Duration::zero()).first;
  }
  const Time started = clock_.Now();
  Error err = work();
  it->second += clock_.Now() - started;
  return err;
}

Error RunStartStep(StartStepTiming* timing, std::string_view step, const std::function<Error()>& work) {
  return timing != nullptr ? timing->run(step, work) : work();
}

runtime::ResourcePolicy StartResourcePolicy(const StartInputs& in) {
  if (in.runtimePolicy) return *in.runtimePolicy;
  return RuntimePolicyOf(in.instance.ResourcePolicy);
}

runtime::ResourcePolicy RuntimePolicyOf(const InstanceResourcePolicy& p) {
  runtime::ResourcePolicy out;
  out.PolicyRevision = p.PolicyRevision;
  out.MemoryBytes = p.MemoryLimitBytes;
  out.CPUWeight = p.CPUWeight;
  out.CPUCapMilli = p.CPULimitMillicores;
  out.DiskReserveBytes = p.DiskReserveBytes;
  out.DiskReservePercent = p.DiskReservePercent;
  out.RestartOnHostBoot = p.RestartOnHostBoot;
  out.EstimateRevision = p.EstimateRevision;
  out.PendingDiskCommitmentBytes = p.PendingDiskCommitmentBytes;
  return out;
}

Error LaunchPreparedStart(const Context& ctx, const Context& prep, runtime::ProcessSupervisor& supervisor,
                          StartInputs& in, runtime::LayoutAccessControl* access, const std::function<void()>& prepared,
                          const runtime::InstancePaths& paths, const InstanceRootOpener& root,
                          StartStepTiming* timing, const Clock& clock) {
  // A prepared native application is aborted on every failure of the
  // launch, under a clean-up context of its own that the caller's end does
  // not cut short: the START's graceful stop timeout plus 15 s.
  const Error launched =
      LaunchWithNativeSession(ctx, prep, supervisor, in, access, prepared, paths, root, timing, clock);
  if (!launched || !in.nativeSession) return launched;
  auto [cleanup, cancel] =
      StartCleanupContext(ctx, std::chrono::seconds(in.process.GracefulStopTimeoutSeconds), clock);
  const Error aborted = in.nativeSession->Abort(cleanup);
  cancel();
  return aborted ? Join(launched, aborted) : launched;
}

std::pair<Context, CancelFunc> StartCleanupContext(const Context& ctx, Duration timeout, const Clock& clock) {
  return WithTimeout(WithoutCancel(ctx), timeout + 15s, clock);
}

Error LaunchWithNativeSession(const Context& ctx, const Context& prep, runtime::ProcessSupervisor& supervisor,
                              StartInputs& in, runtime::LayoutAccessControl* access,
                              const std::function<void()>& prepared, const runtime::InstancePaths& paths,
                              const InstanceRootOpener& root, StartStepTiming* timing, const Clock& clock) {
  Result<ConfigRenderRuntime> renderer = NewConfigRenderRuntime(paths, root);
  if (!renderer) return Join(ErrConfigRenderFailed, renderer.error());
  const std::optional<adapter::InstallationProfile> profile = in.loaded.SelectedInstallationProfile();

  runtime::PrepareRequest request;
  request.InstanceID = in.instance.InstanceID;
  request.Paths = paths;
  request.Policy = StartResourcePolicy(in);
  request.BasePort = in.base;
  request.PortRequirements = in.requirements;
  request.InstallTreeByLayout = profile.has_value() && access != nullptr;
  runtime::PreparedInstance instance;
  QB_CHECK(RunStartStep(timing, "PREPARE_INSTANCE_RUNTIME", [&]() -> Error {
    instance = QB_TRY(supervisor.Prepare(prep, request));
    return {};
  }));

  // The server's mod folders are reached beneath the instance root, held
  // for the start from the storage root proven to be the one recorded.
  fs::Dir nativeRoot;
  if (profile && profile->NativeModInstaller) {
    QB_CHECK(RunStartStep(timing, "PREPARE_NATIVE_MOD_INSTALLER", [&]() -> Error {
      if (!in.nativeModPrepare) return ErrNativeModInstaller;
      if (!root) return Join(ErrNativeModInstaller, Error::New("the instance root opener is not composed"));
      Result<fs::Dir> held = root(prep);
      if (!held) return Join(ErrNativeModInstaller, held.error());
      nativeRoot = std::move(*held);
      if (Error err = in.nativeModPrepare(prep, nativeRoot, paths, in.loaded, in.nativeModEnabled); err) {
        return Join(ErrNativeModInstaller, err);
      }
      return {};
    }));
  }
  if (profile) {
    QB_CHECK(RunStartStep(timing, "APPLY_LAYOUT_ACL", [&]() -> Error {
      if (access == nullptr) return runtime::NewFailure(runtime::kCapabilityAbsent, "secure_installation_layout");
      runtime::LayoutPermissions permissions{paths.Install, installMutableRoots(profile->Layout)};
      if (Error err = access->ApplyLayoutPermissions(prep, instance.Identity, permissions); err) {
        return runtime::NewFailure(runtime::kInstanceIdentityUnsafe, "secure_installation_layout", err);
      }
      return {};
    }));
    // The access control may have changed the modes of the seeded SteamCMD
    // the server's installer runs.
    if (profile->NativeModInstaller && in.nativeModEnabled) {
      if (Error err = prepareNativeSteamCMDEntrypointsBelow(prep, nativeRoot, paths); err) {
        return Join(ErrNativeModInstaller, err);
      }
    }
  }
  QB_CHECK(RunStartStep(timing, "RENDER_CONFIG", [&]() -> Error {
    for (const adapter::ConfigRenderAction& action : in.renders) {
      if (Error err = renderer->RenderConfig(prep, action); err) return Join(ErrConfigRenderFailed, err);
    }
    return {};
  }));
  if (profile && !profile->Layout.ConfigBindings.empty()) {
    QB_CHECK(RunStartStep(timing, "PROJECT_CONFIG", [&]() -> Error {
      if (access == nullptr) {
        return Join(ErrConfigProjectionFailed, Error::New("layout access control is unavailable"));
      }
      Result<ConfigProjectionRuntime> projection = NewConfigProjectionRuntime(paths, root);
      if (!projection) return Join(ErrConfigProjectionFailed, projection.error());
      if (Error err = projection->Project(prep, in.loaded.verifiedManifest().ConfigRenderProfiles, access,
                                          profile->Layout, instance.Identity);
          err) {
        return Join(ErrConfigProjectionFailed, err);
      }
      return {};
    }));
  }

  if (in.nativeLifecycle != nullptr) {
    QB_CHECK(RunStartStep(timing, "PREPARE_NATIVE_APPLICATION", [&]() -> Error {
      if (!in.nativeRequest) return Errorf("%w: the native start request is missing", ErrInvalidCommand);
      std::unique_ptr<modmanager::ports::NativeStartSession> session =
          QB_TRY(in.nativeLifecycle->Prepare(prep, *in.nativeRequest));
      in.nativeSession = std::move(session);
      return {};
    }));
  }

  Result<runtime::ProcessSpec> spec = startProcessSpecWith(*renderer, in, paths);
  if (!spec) return Join(ErrProcessStartFailed, spec.error());

  runtime::RunningProcess running;
  QB_CHECK(RunStartStep(timing, "START_PROCESS", [&]() -> Error {
    Result<runtime::RunningProcess> started =
        supervisor.Start(prep, runtime::StartRequest{.Prepared = instance,
                                                     .Process = *spec,
                                                     .Explicit = true,
                                                     .ResourcePolicyChanged = false,
                                                     .Extension = in.modStart.Extension});
    if (!started) return Join(ErrProcessStartFailed, started.error());
    running = std::move(*started);
    return {};
  }));
  if (in.nativeSession) {
    if (Error err = in.nativeSession->BindProcess(ctx, in.nativeRun); err) {
      return StopFailedStart(ctx, supervisor, spec->GracefulStopTimeout, err, running, clock);
    }
  }
  if (prepared) prepared();
  in.nativeModRoot = root;
  in.nativeModPaths = paths;
  return RunStartStep(timing, "VERIFY_READINESS", [&]() -> Error {
    return VerifyStartedProcess(ctx, supervisor, in, spec->GracefulStopTimeout, running, clock);
  });
}

Error WithStartProcessExitCause(const Context& ctx, runtime::ProcessSupervisor& supervisor, const Error& cause,
                                const runtime::ProcessHandle& handle) {
  // A start that was ended from outside (cancelled, out of time, its
  // permission revoked) keeps that as its cause, whatever the process died of.
  if (!cause || ctx.Err() || Is(cause, ErrCanceled) || Is(cause, ErrDeadlineExceeded) ||
      Is(cause, ErrStartTimedOut) || Is(cause, ErrPermissionEpoch)) {
    return cause;
  }
  runtime::ProcessExitObservation seen = supervisor.ObserveProcessExit(ctx, handle);
  if (seen.WaitError || !seen.Exited || !seen.Status.OOMKilled) return cause;
  return Join(runtime::NewFailure("PROCESS_OUT_OF_MEMORY", "observe_start_process_exit"), cause);
}

Error StopFailedStart(const Context& ctx, runtime::ProcessSupervisor& supervisor, Duration graceful_stop_timeout,
                      const Error& cause, const runtime::RunningProcess& running, const Clock& clock) {
  const Error frozen =
      lifecycle::freezeStartFailure(WithStartProcessExitCause(ctx, supervisor, cause, running.Process));
  auto [cleanup, cancel] = StartCleanupContext(ctx, graceful_stop_timeout, clock);
  Duration timeout = graceful_stop_timeout < 30s ? Duration(30s) : graceful_stop_timeout;
  Error stop = supervisor.Stop(cleanup, running, timeout, true);
  if (!stop) stop = supervisor.WaitAndRecordStopped(cleanup, running).Err;
  cancel();
  return stop ? Join(frozen, stop) : frozen;
}

}  // namespace qb::gamehost::execution
