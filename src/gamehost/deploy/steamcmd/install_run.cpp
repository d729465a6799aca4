#include "gamehost/deploy/steamcmd/install_run.h"

#include <chrono>

#include "gamehost/running/runtime/tool_output.h"
#include "gamehost/deploy/steamcmd/connection_guard.h"
#include "gamehost/deploy/steamcmd/evidence.h"
#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/deploy/steamcmd/tool_phase.h"

namespace qb::gamehost::steamcmd {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxAttempts = 3;
constexpr auto kConfigurationRetryDelay = 5s;

bool directArguments(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[0] == kDirectConnectionArgument && args[1] == "0";
}

}  // namespace

bool steamConfigurationMissing(const Error& err) {
  const steamRunFailure* failure = As<steamRunFailure>(err);
  if (failure == nullptr || failure->reason == "PROCESS_START_OR_WAIT_FAILED") return false;
  auto has = [&](std::string_view hint) {
    return std::find(failure->hints.begin(), failure->hints.end(), hint) != failure->hints.end();
  };
  return has("APP_CONFIGURATION_MISSING") && has("APP_INSTALL_FAILED");
}

steamInstallResult runInstall(const Context& ctx, const steamInstallHooks& hooks, const std::string& app_id,
                              const std::string& content_log_path, std::function<void(std::int64_t)> progress,
                              const runtime::InstanceIdentity& identity, runtime::ProcessSpec spec) {
  if (hooks.runner == nullptr) return {nullptr, ErrSteamRunnerUnavailable};
  if (hooks.clock == nullptr) return {nullptr, Error::New("SteamCMD install clock is required")};
  const Clock& clock = *hooks.clock;
  auto [run_ctx, cancel_run] = WithCancelCause(ctx);
  struct releaseRun {
    CancelCauseFunc& cancel;
    ~releaseRun() { cancel(); }
  } release_run{cancel_run};
  bool direct = directArguments(spec.Arguments);
  int configuration_attempt = 1;

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (run_ctx.Err()) return {nullptr, Cause(run_ctx)};
    const log::Attr attempt_attr{"attempt", attempt};
    Time attempt_start = clock.Now();
    auto [attempt_ctx, cancel_attempt] = WithCancelCause(run_ctx);
    steamConnectionGuard guard(cancel_attempt, clock);
    // Read only after the run returned, written by the output thread.
    std::string phase;
    Time phase_start = attempt_start;
    bool startup_observed = false;

    steamOutputParser* parser_ptr = nullptr;
    auto observe = [&](const steamProgress& sample) {
      if (direct) guard.observe(sample);
      if (sample.state != "OTHER" && sample.state != phase) {
        if (!phase.empty()) logSteamToolPhase(run_ctx, phase, "SUCCEEDED", phase_start, {attempt_attr}, clock);
        phase = sample.state;
        phase_start = clock.Now();
      }
      if (!startup_observed && sample.totalBytes > 0) {
        startup_observed = true;
        logSteamToolPhase(run_ctx, "STARTUP_OR_METADATA", "SUCCEEDED", attempt_start, {attempt_attr}, clock);
      }
      if (hooks.observe) {
        if (Error err = hooks.observe(sample)) cancel_run(err);
      }
    };
    steamOutputHooks parser_hooks{
        .progress = progress,
        .observe = observe,
        .onPhase = [&](std::string_view name) { observe(steamProgress{std::string(name), 0, 0}); },
        .diagnostics = runtime::ToolOutputDiagnosticsFromContext(ctx),
    };
    auto parser = std::make_unique<steamOutputParser>(app_id, std::move(parser_hooks));
    parser_ptr = parser.get();
    steamContentLogCursor cursor = hooks.workingDirectory != nullptr
                                       ? captureSteamContentLog(*hooks.workingDirectory, content_log_path)
                                       : steamContentLogCursor{.path = content_log_path};

    // The parser's hooks run under its lock; the phase hook is called here
    // the way a start-up line would call it.
    observe(steamProgress{"INITIALIZING", 0, 0});
    if (run_ctx.Err()) {
      guard.close();
      cancel_attempt(Cause(run_ctx));
      return {std::move(parser), Cause(run_ctx)};
    }
    logSteamToolPhase(run_ctx, "CONNECTION_STRATEGY", direct ? "DIRECT_CANDIDATES" : "DEFAULT", attempt_start,
                      {attempt_attr}, clock);

    auto ran = hooks.runner->RunSteamCmd(
        attempt_ctx, [parser_ptr](std::string_view line) { parser_ptr->line(line); }, identity, spec,
        {.Program = hooks.program, .WorkingDirectory = hooks.workingDirectory, .InstallFolder = hooks.installFolder});
    guard.close();
    Error attempt_cause = attempt_ctx.Err() ? Cause(attempt_ctx) : Error{};
    cancel_attempt();
    const int exit_code = ran ? *ran : -1;
    const Error run_error = ran ? Error{} : ran.error();

    std::string result = steamToolResult(run_ctx, run_error);
    if (result == "SUCCEEDED" && exit_code != 0) result = "FAILED";
    if (!phase.empty()) logSteamToolPhase(run_ctx, phase, result, phase_start, {attempt_attr}, clock);
    if (!startup_observed) {
      std::string_view startup = run_ctx.Err()                       ? "CANCELED"
                                 : (!run_error && exit_code == 0) ? "NO_PROGRESS"
                                                                    : "FAILED";
      logSteamToolPhase(run_ctx, "STARTUP_OR_METADATA", startup, attempt_start, {attempt_attr}, clock);
    }

    parser->exitCode = exit_code;
    if (run_ctx.Err()) return {std::move(parser), Cause(run_ctx)};

    // A direct attempt that never logged in falls back to the default
    // connection, once and at once.
    if (direct && !parser->loginComplete &&
        (Is(attempt_cause, ErrSteamDirectConnectionTimeout) || (!run_error && exit_code != 0))) {
      direct = false;
      if (directArguments(spec.Arguments)) spec.Arguments.erase(spec.Arguments.begin(), spec.Arguments.begin() + 2);
      logSteamToolPhase(run_ctx, "CONNECTION_FALLBACK", "DEFAULT", attempt_start, {attempt_attr}, clock);
      if (hooks.observe) {
        if (Error err = hooks.observe(steamProgress{"CONNECTION_RETRY", 0, 0})) return {std::move(parser), err};
      }
      continue;
    }

    if (!run_error && (exit_code == 7 || (exit_code == 0 && !parser->tail.empty() &&
                                          !parser->outputErrorBlocksRecovery && parser->completedAppID == app_id &&
                                          !parser->completionMismatch))) {
      auto [status, build] = hooks.workingDirectory != nullptr
                                 ? cursor.completion(*hooks.workingDirectory, app_id)
                                 : std::pair<std::string, std::string>{"BASELINE_UNAVAILABLE", ""};
      parser->contentLogStatus = status;
      parser->contentBuildID = build;
    }
    Error evaluated = evaluateSteamRun(*parser, app_id, exit_code, run_error);
    if (!evaluated) return {std::move(parser), {}};
    if (configuration_attempt == 2 || !steamConfigurationMissing(evaluated)) return {std::move(parser), evaluated};
    configuration_attempt = 2;
    if (hooks.onRetry) {
      if (Error err = hooks.onRetry(2)) return {std::move(parser), err};
    }
    if (clock.Sleep(run_ctx, kConfigurationRetryDelay)) return {std::move(parser), Cause(run_ctx)};
  }
  return {nullptr, ErrSteamRunFailed};
}

}  // namespace qb::gamehost::steamcmd
