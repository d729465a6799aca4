/*
 * Turns the error of a failed start into a code and category. A code already frozen in the error
 * chain comes first, then a memory budget error, then a runtime failure listed in a fixed table,
 * then an ordered list of predicates, and last a general code. Freezing wraps the cause with the
 * chosen code, so later lookups give the same answer however the error is wrapped afterwards.
 */
#include "gamehost/running/lifecycle/start_failure.h"

#include <array>
#include <functional>
#include <vector>

#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"

namespace qb::gamehost::lifecycle {

namespace {

struct runtimeRow {
  std::string_view code;
  std::uint8_t category;
};

// A runtime failure whose code is not listed here falls through to the ordered table. Keep the
// array size equal to the number of rows: one row too many does not compile, and one too few
// leaves an empty code that would match a failure with an empty code.
constexpr std::array<runtimeRow, 17> kRuntimeTable{{
    {"PROCESS_OUT_OF_MEMORY", 3},
    {"START_EXECUTABLE_UNAVAILABLE", 5},
    {"START_PERMISSION_DENIED", 5},
    {"START_EXECUTABLE_INVALID", 8},
    {"ROOM_DETACHED", 3},
    {"RESOURCE_EXHAUSTED", 3},
    {"PORT_CONFLICT", 3},
    {"FIREWALL_APPLY_FAILED", 7},
    {"FIREWALL_OWNERSHIP_CONFLICT", 3},
    {"PROCESS_CIRCUIT_OPEN", 3},
    {"CAPABILITY_ABSENT", 5},
    {"DISK_MEASUREMENT_UNAVAILABLE", 5},
    {"INSTANCE_IDENTITY_UNSAFE", 7},
    {"UNSAFE_MANAGED_PATH", 1},
    {"UNSAFE_ARCHIVE", 1},
    {"GRACEFUL_STOP_TIMED_OUT", 3},
    {"RUNTIME_STATE_CONFLICT", 3},
}};

// Mod manager errors are recognised by the code they carry, not by a sentinel.
bool modCode(const Error& err, std::string_view code) {
  return modmanager::domain::HasCode(err, modmanager::domain::ErrorCode(std::string(code)));
}

struct orderedRow {
  std::function<bool(const Error&)> matches;
  std::string_view code;
  std::uint8_t category;
};

// The sentinel is captured by reference and the rows live in a static table, so pass only an
// object that lives as long as the program; a temporary would dangle.
std::function<bool(const Error&)> is(const Error& sentinel) {
  return [&sentinel](const Error& err) { return Is(err, sentinel); };
}

// The first matching row wins, so row order matters for an error that wraps several sentinels: one
// holding both ErrManifestPlatform and ErrManagedReadinessTimeout becomes
// GAME_PLATFORM_UNSUPPORTED, category 8, not GAME_HEALTH_TIMEOUT.
const std::vector<orderedRow>& orderedTable() {
  static const std::vector<orderedRow> rows = {
      {[](const Error& e) { return Is(e, ErrModRecoveryRequired) || modCode(e, "MOD_RECOVERY_REQUIRED"); },
       "MOD_RECOVERY_REQUIRED", 3},
      {[](const Error& e) { return modCode(e, "MOD_CAPABILITY_UNAVAILABLE"); }, "MOD_CAPABILITY_UNAVAILABLE", 5},
      {[](const Error& e) { return modCode(e, "MOD_PLAN_STALE"); }, "MOD_PLAN_STALE", 3},
      {[](const Error& e) { return modCode(e, "MOD_FILE_CONFLICT"); }, "MOD_FILE_CONFLICT", 1},
      {is(adapter::ErrManifestPlatform), "GAME_PLATFORM_UNSUPPORTED", 8},
      {is(adapter::ErrManifestCompatibility), "HOST_UPGRADE_REQUIRED", 8},
      {is(ErrAdapterUnavailable), "ADAPTER_UNAVAILABLE", 5},
      {is(ErrActiveConfigMissing), "ACTIVE_CONFIG_MISSING", 3},
      {is(ErrConfigRevisionMismatch), "CONFIG_REVISION_MISMATCH", 3},
      {is(ErrConfigSchemaMismatch), "CONFIG_SCHEMA_MISMATCH", 8},
      {is(ErrSecretUnsealFailed), "SECRET_UNSEAL_FAILED", 1},
      {is(ErrConfigValidationFailed), "CONFIG_VALIDATION_FAILED", 1},
      {is(ErrConfigStoreUnavailable), "CONFIG_STORE_UNAVAILABLE", 7},
      {is(adapter::ErrConfigInvalid), "CONFIG_VALIDATION_FAILED", 1},
      {is(ErrPortLeaseMismatch), "PORT_LEASE_MISMATCH", 3},
      {[](const Error& e) { return Is(e, ErrActionComposition) || Is(e, adapter::ErrRecipeInvalid); },
       "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {is(ErrStartDesiredState), "DESIRED_STATE_CONFLICT", 3},
      {is(ErrPolicyDesiredState), "DESIRED_STATE_CONFLICT", 3},
      {is(ErrProcessExitedAfterStart), "PROCESS_EXITED_AFTER_START", 3},
      {is(ErrManagedReadinessTimeout), "GAME_HEALTH_TIMEOUT", 6},
      {is(ErrPostLaunchHealthQueryFailed), "HEALTH_QUERY_FAILED", 1},
      {is(ErrConfigRenderFailed), "CONFIG_RENDER_FAILED", 7},
      {is(ErrConfigProjectionFailed), "CONFIG_PROJECTION_FAILED", 7},
      {is(ErrInstancePathsInvalid), "INSTANCE_PATHS_UNAVAILABLE", 7},
      {is(ErrInstallNotReady), "INSTALL_NOT_READY", 3},
      {is(ErrNativeModInstallerMissing), "NATIVE_MOD_INSTALLER_UPGRADE_REQUIRED", 8},
      {is(ErrNativeModInstaller), "NATIVE_MOD_INSTALLER_PREPARATION_FAILED", 5},
      {is(ErrPrimitiveUnavailable), "ACTION_COMPOSITION_UNAVAILABLE", 5},
  };
  return rows;
}

}  // namespace

// Gives nullopt for errors that only the ordered table knows, so a caller can tell a runtime
// failure from the rest.
std::optional<FailureCode> runtimeFailureCode(const Error& err) {
  std::optional<FailureCode> out;
  if (const auto* frozen = As<startFailureSnapshot>(err)) {
    out = FailureCode{frozen->Code, frozen->Category, std::nullopt};
  } else if (const auto* budget = As<memorybudget::BudgetError>(err)) {
    // The budget error supplies its own code; the category is 3 whatever that code is.
    out = FailureCode{budget->Code, 3, std::nullopt};
  } else if (const auto* failure = As<runtime::Failure>(err)) {
    for (const runtimeRow& row : kRuntimeTable) {
      if (failure->Code == row.code) out = FailureCode{std::string(row.code), row.category, std::nullopt};
    }
  }
  if (!out) return std::nullopt;
  // Looked up again because a frozen error takes the first branch, and its snapshot holds no
  // details. The budget error can still be reached behind it, and its details are added only if
  // its code equals the one chosen.
  if (const auto* budget = As<memorybudget::BudgetError>(err); budget != nullptr && budget->Code == out->Code) {
    out->Details = memorybudget::SafeDetails(budget->Details);
  }
  return out;
}

FailureCode startFailureCode(const Error& err) {
  if (auto found = runtimeFailureCode(err)) {
    // Callers of this function get the code and category alone; budget details come only from
    // runtimeFailureCode.
    found->Details.reset();
    return *found;
  }
  for (const orderedRow& row : orderedTable()) {
    if (row.matches(err)) return FailureCode{std::string(row.code), row.category, std::nullopt};
  }
  return FailureCode{"START_EXECUTION_FAILED", 7, std::nullopt};
}

Error freezeStartFailure(const Error& cause) {
  // Freezing twice changes nothing: the first code stays, even if the error has been wrapped
  // since.
  if (As<startFailureSnapshot>(cause) != nullptr) return cause;
  // For a readiness timeout this gives GAME_HEALTH_TIMEOUT and category 6. A later
  // startFailureCode reads both from the snapshot and does not reach the ordered table.
  const FailureCode code = startFailureCode(cause);
  // Its text is the code alone; the cause stays reachable behind it.
  return Error::Typed(code.Code, startFailureSnapshot{code.Code, code.Category}, cause);
}

}  // namespace qb::gamehost::lifecycle
