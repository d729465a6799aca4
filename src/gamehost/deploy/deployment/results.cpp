/*
 * Turns the error chain of a failed deployment into what is reported and logged: a stable code, a
 * category, a result and a set of log attributes. deploymentErrorCode is the centre, as it walks
 * an ordered list of sentinels and falls back to the codes of a failed start. The failed result
 * takes such a code and looks up its category, while the log entry adds a finer reason and details
 * found by type in the chain. Times are kept from running backwards against the command and its
 * last checkpoint. An update's prefix stays in the reported code and is dropped only for
 * comparisons.
 */
#include "gamehost/deploy/deployment/results.h"

#include <map>

#include "base/crypto/sha256.h"
#include "base/dialer/errors.h"
#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/download/errors.h"
#include "gamehost/deploy/deployment/deployment_clock.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/adapter/distribution/errors.h"
#include "gamehost/adapter/distribution/refresh_client.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "modmanager/domain/values.h"
#include "platform/process_fd.h"
#include "gamehost/deploy/deployment/volume.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::deployment {

namespace {

// Maps a failure code to its category. The map is built on first use and never freed, so it stays
// valid for callers that run during shutdown. A code without a row gets category 7 in
// deploymentFailedCodeResult, so a new code needs a row only if it belongs elsewhere.
const std::map<std::string_view, ErrorCategory>& categoryTable() {
  static const auto* table = [] {
    auto* t = new std::map<std::string_view, ErrorCategory>;
    const std::pair<ErrorCategory, std::vector<std::string_view>> rows[] = {
        {1,
         {"UNSAFE_ARCHIVE", "HEALTH_QUERY_FAILED", "UNSAFE_MANAGED_PATH", "SECRET_UNSEAL_FAILED",
          "CONFIG_VALIDATION_FAILED", "HTTP_DOWNLOAD_SOURCE_REJECTED", "HTTP_DOWNLOAD_INTEGRITY_FAILED",
          "HTTP_DOWNLOAD_RESPONSE_INVALID", "STEAM_ENVIRONMENT_VERIFY_FAILED"}},
        {2, {"RELEASE_NOT_AUTHORIZED"}},
        {3,
         {"PORT_CONFLICT", "ROOM_DETACHED", "INSTALL_NOT_READY", "RESOURCE_EXHAUSTED", "PORT_LEASE_MISMATCH",
          "PROCESS_CIRCUIT_OPEN", "ACTIVE_CONFIG_MISSING", "MOD_RECOVERY_REQUIRED", "PROCESS_OUT_OF_MEMORY",
          "DESIRED_STATE_CONFLICT", "INSTALL_TARGET_DRIFTED", "RUNTIME_STATE_CONFLICT", "STEAM_ENVIRONMENT_BUSY",
          "GRACEFUL_STOP_TIMED_OUT", "INSTALL_REPAIR_REQUIRED", "CONFIG_REVISION_MISMATCH",
          "PROCESS_EXITED_AFTER_START"}},
        {5,
         {"CAPABILITY_ABSENT", "ADAPTER_UNAVAILABLE", "HTTP_WRITERS_STOPPING", "START_PERMISSION_DENIED",
          "HTTP_DOWNLOAD_QUEUE_FULL", "HTTP_DOWNLOAD_UNREACHABLE", "TOOL_DOWNLOAD_INTERCEPTED",
          "DISK_MEASUREMENT_UNAVAILABLE", "START_EXECUTABLE_UNAVAILABLE", "HTTP_DOWNLOAD_RETRY_EXHAUSTED",
          "HTTP_ORIGIN_BACKOFF_EXHAUSTED", "STEAM_ENVIRONMENT_UNAVAILABLE", "ACTION_COMPOSITION_UNAVAILABLE",
          "STEAM_ENVIRONMENT_INSTALL_FAILED"}},
        {6, {"GAME_HEALTH_TIMEOUT", "DEPLOYMENT_BUDGET_EXCEEDED", "STEAM_ENVIRONMENT_TIMED_OUT"}},
        {8,
         {"HOST_UPGRADE_REQUIRED", "CONFIG_SCHEMA_MISMATCH", "START_EXECUTABLE_INVALID", "GAME_PLATFORM_UNSUPPORTED",
          "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN"}},
    };
    for (const auto& [category, codes] : rows) {
      for (auto code : codes) (*t)[code] = category;
    }
    return t;
  }();
  return *table;
}

// Lets a code from before an update's activation share the table row and comparisons of the plain
// code. A code without the prefix is returned unchanged.
std::string_view withoutUpdatePrefix(std::string_view code) {
  if (code.starts_with(kUpdatePreActivationPrefix)) code.remove_prefix(kUpdatePreActivationPrefix.size());
  return code;
}

// The step of the step error that the chain's first step error wraps.
std::optional<std::string> innerStep(const Error& err) {
  // Walks the chain depth first with its own stack, as an error may have several causes.
  std::vector<Error> stack = {err};
  while (!stack.empty()) {
    Error e = stack.back();
    stack.pop_back();
    // Only a step error whose message opens with this text is taken as the outer one; others are
    // walked through like any error. Changing that message would silently lose the inner step in
    // the log.
    if (As<deploymentStepError>(e) != nullptr && e.Message().starts_with("game deployment step failed: ")) {
      for (const auto& c : e.Unwrap()) {
        if (const auto* inner = As<deploymentStepError>(c)) return inner->step;
      }
      // The search ends at the first outer step. Only its direct causes are examined, so a step
      // nested deeper is not reported.
      return std::nullopt;
    }
    auto causes = e.Unwrap();
    // Pushed in reverse so that they are popped in order: for causes a and b, b goes on the stack
    // first and a is visited next.
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

}  // namespace

// Finds the operating system's error number for the log, with 0 meaning that none is known. File
// errors are asked before the HTTP diagnosis, so they decide when a chain holds both.
std::uint64_t osErrorCode(const Error& err) {
  // A file error without a number does not end the search; the next kind may still have one.
  if (const auto* p = As<platformFileError>(err); p != nullptr && p->code > 0) return p->code;
  if (const auto* p = As<fs::PathError>(err); p != nullptr && p->code > 0) return p->code;
  if (const auto* p = As<dialer::HTTPEndpointError>(err)) return p->diagnosis.os_error_code;
  return 0;
}

namespace {

bool isAny(const Error& err, std::initializer_list<const Error*> sentinels) {
  for (const Error* sentinel : sentinels) {
    if (Is(err, *sentinel)) return true;
  }
  return false;
}

// Errors of the mod manager are told apart by the code they carry, so they are matched by code and
// not by sentinel.
bool modCoded(const Error& err, std::string_view code) {
  return modmanager::domain::HasCode(err, modmanager::domain::ErrorCode(std::string(code)));
}

}  // namespace

// The rows are tried in order and the first that holds decides: several
// sentinels wrap others (both HTTP exhaustion sentinels wrap the invalid
// response) and a joined error can hold members of several rows.
std::string deploymentErrorCode(const Error& err) {
  if (Is(err, ErrPermissionEpoch)) return "ACTION_FORBIDDEN";
  // A frozen start failure, a memory-budget failure and a runtime failure
  // with a code of its own, in that order.
  if (auto code = lifecycle::runtimeFailureCode(err)) return code->Code;
  if (auto code = steamcmd::steamEnvironmentFailureCode(err); !code.empty()) return code;
  if (Is(err, lifecycle::ErrModRecoveryRequired) || modCoded(err, "MOD_RECOVERY_REQUIRED")) {
    return "MOD_RECOVERY_REQUIRED";
  }
  if (Is(err, ErrModCandidateUnverified)) return "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN";
  if (Is(err, ErrModRootProtected)) return "MOD_ROOT_PROTECTION_REQUIRED";
  if (modCoded(err, "MOD_FILE_CONFLICT")) return "MOD_FILE_CONFLICT";
  // Placed ahead of the file and permission rows: if a restore fails because a file is in use, the
  // repair the installation needs is reported and not the cause. Failures after activation end up
  // here too.
  if (isAny(err, {&ErrGameDeploymentRepairRequired, &ErrGameDeploymentActivated})) return "INSTALL_REPAIR_REQUIRED";
  if (isDeploymentFileInUse(err)) return "DEPLOYMENT_FILE_IN_USE";
  if (Is(err, steamcmd::ErrSteamToolMeasurementFailed)) return "STEAM_TOOL_MEASUREMENT_FAILED";
  if (Is(err, steamcmd::ErrSteamStagingReleaseFailed)) return "STEAM_STAGING_ACCESS_RELEASE_FAILED";
  if (Is(err, tools::ErrToolsUnavailable)) return "TOOLS_UNAVAILABLE";
  if (Is(err, tools::ErrToolDownloadIntercepted)) return "TOOL_DOWNLOAD_INTERCEPTED";
  if (Is(err, tools::ErrToolDownloadFailed)) return "TOOL_DOWNLOAD_FAILED";
  if (Is(err, tools::ErrToolArchiveInvalid)) return "TOOL_ARCHIVE_INVALID";
  if (Is(err, tools::ErrToolPlatformMismatch)) return "TOOL_PLATFORM_MISMATCH";
  // One sentinel covers the failed tool runs, so the finer code is taken from the run's own
  // details.
  if (Is(err, steamcmd::ErrSteamRunFailed)) return steamcmd::steamDeploymentErrorCode(err);
  if (Is(err, steamcmd::ErrSteamTargetDrifted)) return "GAME_RELEASE_MOVED";
  if (isAny(err, {&ErrSteamVerifyFailed, &ErrSteamEntrypointMissing})) return "STEAM_INSTALL_VERIFY_FAILED";
  if (Is(err, steamcmd::ErrSteamPayloadInvalid)) return "STEAM_PAYLOAD_INVALID";
  if (isAny(err, {&distribution::ErrTrustUnavailable, &distribution::ErrUntrusted})) {
    return "DISTRIBUTION_TRUST_UNAVAILABLE";
  }
  if (Is(err, distribution::ErrObjectNotFound)) return "DISTRIBUTION_OBJECT_NOT_FOUND";
  if (isDeploymentPermissionDenied(err)) return "DEPLOYMENT_PERMISSION_DENIED";
  if (Is(err, ErrDeploymentAuthorizationRevoked)) return "RELEASE_NOT_AUTHORIZED";
  if (isAny(err, {&ErrDeploymentTargetMismatch, &ErrDeploymentRecordDrift})) return "INSTALL_TARGET_DRIFTED";
  if (isAny(err, {&ErrDeploymentPlatformMismatch, &ErrDeploymentUnsupportedProvider})) {
    return "DEPLOYMENT_PROVIDER_UNAVAILABLE";
  }
  if (Is(err, ErrDeploymentBudgetExceeded)) return "DEPLOYMENT_BUDGET_EXCEEDED";
  if (Is(err, download::ErrHTTPRetryExhausted)) return "HTTP_DOWNLOAD_RETRY_EXHAUSTED";
  if (Is(err, download::ErrHTTPRateExhausted)) return "HTTP_ORIGIN_BACKOFF_EXHAUSTED";
  if (Is(err, download::ErrHTTPDownloadBusy)) return "HTTP_DOWNLOAD_QUEUE_FULL";
  if (Is(err, download::ErrHTTPDownloadDrain)) return "HTTP_WRITERS_STOPPING";
  if (Is(err, dialer::ErrHTTPUnreachable)) return "HTTP_DOWNLOAD_UNREACHABLE";
  if (Is(err, dialer::ErrHTTPNotAllowed)) return "HTTP_DOWNLOAD_SOURCE_REJECTED";
  if (Is(err, dialer::ErrHTTPDigestMismatch)) return "HTTP_DOWNLOAD_INTEGRITY_FAILED";
  // Has to stay below the two exhaustion rows. Moved above them, it would hide an exhausted retry
  // behind a generic invalid response.
  if (Is(err, dialer::ErrHTTPResponseInvalid)) return "HTTP_DOWNLOAD_RESPONSE_INVALID";
  // Answered here so that a real failure to start the process keeps this code; the last line
  // rewrites the same code when it comes from the fallback.
  if (Is(err, lifecycle::ErrProcessStartFailed)) return "START_EXECUTION_FAILED";
  // What a start of the deployed game refused (configuration, adapter,
  // ports, readiness, health, rendering, mod plans) keeps its start code.
  std::string code = lifecycle::startFailureCode(err).Code;
  // At this point START_EXECUTION_FAILED no longer stands for a known process start failure, so
  // the general deployment code is given in its place.
  return code == "START_EXECUTION_FAILED" ? "GAME_DEPLOYMENT_FAILED" : code;
}

// Gives the log a second view of the failure. Causes such as a cancellation or a stale revision
// are looked for first, so a cancelled restore can log INSTALL_REPAIR_REQUIRED as its code and
// CANCELED as its reason. Without such a cause both values are the same.
std::string deploymentFailureReason(const Error& err) {
  const std::pair<const Error*, const char*> reasons[] = {
      {&ErrCheckpointRegression, "CHECKPOINT_REGRESSION"}, {&ErrInvalidCommand, "INVALID_COMMAND_STATE"},
      {&ErrJournalCorrupt, "JOURNAL_CORRUPT"},             {&ErrStaleRevision, "STALE_REVISION"},
      {&download::ErrHTTPDownloadBusy, "HTTP_DOWNLOAD_QUEUE_FULL"},  {&download::ErrHTTPDownloadDrain, "HTTP_WRITERS_STOPPING"},
      {&download::ErrHTTPRateExhausted, "HTTP_ORIGIN_BACKOFF_EXHAUSTED"},
      {&download::ErrHTTPRetryExhausted, "HTTP_DOWNLOAD_RETRY_EXHAUSTED"},
      {&ErrAdapterUnavailable, "ADAPTER_UNAVAILABLE"},     {&ErrDeadlineExceeded, "DEADLINE_EXCEEDED"},
      {&ErrCanceled, "CANCELED"},
  };
  for (const auto& [sentinel, reason] : reasons) {
    // The first match wins, so with several of these in one chain the order of the table decides.
    if (Is(err, *sentinel)) return reason;
  }
  return deploymentErrorCode(err);
}

// Gives a time that is not before the command was issued and is later than the prior checkpoint in
// whole milliseconds. With a checkpoint at 5000 ms and an observed time of 4990 ms the result is
// 5001 ms, so a clock set back cannot reorder progress.
Time deploymentProgressTime(const std::optional<Checkpoint>& prior, Time observed, const Command& command) {
  Time t = observed < command.IssuedAt ? command.IssuedAt : observed;
  // Compared in milliseconds: two times within the same millisecond count as equal, and the new
  // one is pushed forward.
  if (prior && UnixMilli(prior->ReachedAt) >= UnixMilli(t)) {
    return FromUnixMilli(UnixMilli(prior->ReachedAt)) + std::chrono::milliseconds(1);
  }
  return t;
}

// Builds the result of a failed command from its code alone. The actual revision is the one the
// command expected, so a failure reports no advance.
CommandResult deploymentFailedCodeResult(std::string_view code, const Command& command, Time now) {
  const auto& table = categoryTable();
  // The prefix is dropped for the lookup only; the digest and the reported failure below keep the
  // full code.
  auto it = table.find(withoutUpdatePrefix(code));
  // GAME_DEPLOYMENT_FAILED, for instance, has no row and so gets 7.
  const ErrorCategory category = it == table.end() ? 7 : it->second;
  CommandResult r;
  r.State = 3;
  r.ActualRevision = command.ExpectedActualRevision;
  // Depends on the command and the code but not on the time, so reporting the same failure again
  // gives the same digest.
  r.TerminalStateSHA256 = crypto::Sha256Sum(command.ID + ":" + std::string(code));
  r.FinishedAt = now < command.IssuedAt ? command.IssuedAt : now;
  // An empty code still yields a failed state, but with no failure attached; withResourceDetails
  // returns such a result unchanged.
  if (!code.empty()) r.Failure = Failure{.Category = category, .Code = std::string(code), .Retryable = false};
  return r;
}

// Fits a result to what the journal already holds before it is stored. The finish time is moved
// past the last checkpoint, measured against the journaled command and not the one passed in.
Result<CommandResult> normalizeDeploymentResult(Journal& journal, const Context& ctx, const Command& command,
                                                CommandResult result) {
  auto record = QB_TRY(Record(journal, ctx, command.ID));
  // A result recorded earlier wins over the new one, so finishing a command twice gives the first
  // answer both times.
  if (record.Result) return *record.Result;
  result.FinishedAt = deploymentProgressTime(record.Checkpoint, result.FinishedAt, record.Command);
  return result;
}

// Adds the memory figures to a failure that is really about the memory budget; in other cases the
// result passes through as it came.
CommandResult withResourceDetails(const Error& cause, CommandResult result) {
  if (!result.Failure) return result;
  const auto* budget = As<memorybudget::BudgetError>(cause);
  // The chain may hold a budget error while another cause decided the code. Details are attached
  // only if both codes agree, with the update prefix left out of the comparison.
  if (budget == nullptr || budget->Code != withoutUpdatePrefix(result.Failure->Code)) return result;
  // When SafeDetails yields nothing, the failure keeps its code and goes without details.
  if (auto safe = memorybudget::SafeDetails(budget->Details)) result.Failure->Details = std::move(*safe);
  return result;
}

// Writes one error entry for a failed deployment. The fixed attributes come first, then the
// caller's extras, then those whose error type is found in the chain, so an entry has only the
// keys that apply.
void logDeploymentError(const log::Logger& logger, const Error& cause, std::string_view event_name,
                        std::string_view message, const GameDeploymentRecord& record,
                        const std::vector<log::Attr>& extra) {
  // Checked first, so a disabled level costs no walk through the error chain.
  if (!logger.Enabled(log::Level::Error)) return;
  const auto* step = As<deploymentStepError>(cause);
  // A chain without a step error is logged under the general name, so the step attribute is
  // present in each entry.
  const std::string step_name = step ? step->step : "deployment";
  std::vector<log::Attr> attrs = {
      {"component", "gamehost_execution"},
      {"event_name", event_name},
      {"stage", record.Phase},
      {"step", step_name},
      {"error_code", deploymentErrorCode(cause)},
      {"failure_reason", deploymentFailureReason(cause)},
      {"os_error_code", osErrorCode(cause)},
  };
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  if (const auto* budget = As<deploymentBudgetFailure>(cause)) {
    attrs.emplace_back("budget_step", budget->step);
    // Whole seconds, cut off and not rounded: 59.9 s of idling is logged as 59.
    attrs.emplace_back("seconds_since_activity",
                       static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(budget->idle).count()));
  }
  if (const auto* runtime_failure = As<runtime::Failure>(cause)) {
    attrs.emplace_back("runtime_operation", runtime_failure->Operation);
  }
  if (step != nullptr) {
    // These three steps have inner steps of their own. Each logs the inner name under its own key,
    // and the key is left out if innerStep finds none.
    const std::pair<const char*, const char*> nested[] = {{"validate_deployment_plan", "validation_step"},
                                                          {"activate_game_payload", "activation_step"},
                                                          {"acquire_game_payload", "acquisition_step"}};
    for (const auto& [outer_step, key] : nested) {
      if (step_name != outer_step) continue;
      if (auto inner = innerStep(cause)) attrs.emplace_back(key, *inner);
    }
  }
  if (const auto* fs_error = As<deploymentFilesystemError>(cause)) {
    attrs.emplace_back("filesystem_operation", fs_error->operation);
  }
  if (const auto* preparation = As<steamcmd::steamPreparationFailure>(cause)) {
    attrs.emplace_back("steam_preparation_step", preparation->step);
  }
  if (const auto* download = As<tools::toolDownloadFailure>(cause)) {
    attrs.emplace_back("network_phase", download->phase);
    attrs.emplace_back("network_error_kind", download->kind);
    attrs.emplace_back("network_timeout", download->timeout);
    attrs.emplace_back("status_code", static_cast<std::int64_t>(download->statusCode));
    attrs.emplace_back("target_scope", download->targetScope);
    attrs.emplace_back("address_family", download->addressFamily);
  }
  if (const auto* sql = As<sqlite::Failure>(cause)) {
    // The extended code is logged, which tells apart causes that share a primary SQLite code.
    attrs.emplace_back("sqlite_error_code", static_cast<std::uint64_t>(sql->extended_code));
  }
  // The optional separates no subprocess in the chain from one that exited with 0; the latter is
  // logged.
  if (std::optional<int> exit = ::qb::platform::SubprocessExitCode(cause)) {
    attrs.emplace_back("subprocess_exit_code", static_cast<std::int64_t>(*exit));
  }
  if (const auto* run = As<steamcmd::steamRunFailure>(cause)) {
    attrs.emplace_back("steam_exit_code", static_cast<std::int64_t>(run->exitCode));
    attrs.emplace_back("steam_failure", run->reason);
    // The structured logger has no list values: the hint classes, each an
    // upper-case word, are written comma-separated in their table order.
    std::string hints;
    // The comma goes before each hint but the first: hints A and B become A,B, and no hints give
    // an empty string.
    for (const std::string& hint : run->hints) hints += (hints.empty() ? "" : ",") + hint;
    attrs.emplace_back("steam_output_hints", hints);
  }
  logger.LogAttrs(log::Level::Error, message, attrs);
}

}  // namespace qb::gamehost::deployment
