// The stable codes of failed starts: the runtime table, frozen failures,
// memory-budget failures and the ordered table, in its order.
#include "gamehost/running/lifecycle/start_failure.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/errors.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "modmanager/domain/values.h"

namespace qb::gamehost::lifecycle {
namespace {

Error failure(std::string_view code, Error cause = {}) { return runtime::NewFailure(code, "step", cause); }

TEST(StartFailureCode, MapsEachErrorByTheFirstMatchingTest) {
  struct Case {
    Error err;
    std::string code;
    std::uint8_t category;
  } cases[] = {
      // Runtime failures keep their code, also joined with the start's own.
      {Join(failure("PORT_CONFLICT"), ErrProcessStartFailed), "PORT_CONFLICT", 3},
      {failure("PROCESS_OUT_OF_MEMORY"), "PROCESS_OUT_OF_MEMORY", 3},
      {failure("START_EXECUTABLE_INVALID"), "START_EXECUTABLE_INVALID", 8},
      {failure("UNSAFE_MANAGED_PATH"), "UNSAFE_MANAGED_PATH", 1},
      {failure("FIREWALL_APPLY_FAILED"), "FIREWALL_APPLY_FAILED", 7},
      // An unlisted runtime code hides a listed one behind it.
      {failure("STOP_CHANNEL_LOST", failure("PORT_CONFLICT")), "START_EXECUTION_FAILED", 7},
      {failure("STOP_CHANNEL_LOST", ErrPostLaunchHealthQueryFailed), "HEALTH_QUERY_FAILED", 1},
      // The ordered table.
      {ErrModRecoveryRequired, "MOD_RECOVERY_REQUIRED", 3},
      {modmanager::domain::ErrorCode("MOD_PLAN_STALE").AsError(), "MOD_PLAN_STALE", 3},
      {modmanager::domain::ErrorCode("MOD_FILE_CONFLICT").AsError(), "MOD_FILE_CONFLICT", 1},
      {adapter::ErrManifestPlatform, "GAME_PLATFORM_UNSUPPORTED", 8},
      {adapter::ErrManifestCompatibility, "HOST_UPGRADE_REQUIRED", 8},
      {ErrAdapterUnavailable, "ADAPTER_UNAVAILABLE", 5},
      {ErrActiveConfigMissing, "ACTIVE_CONFIG_MISSING", 3},
      {Join(ErrSecretUnsealFailed, ErrJournalCorrupt), "SECRET_UNSEAL_FAILED", 1},
      {adapter::ErrConfigInvalid, "CONFIG_VALIDATION_FAILED", 1},
      {ErrConfigStoreUnavailable, "CONFIG_STORE_UNAVAILABLE", 7},
      {ErrPortLeaseMismatch, "PORT_LEASE_MISMATCH", 3},
      {ErrPolicyDesiredState, "DESIRED_STATE_CONFLICT", 3},
      // A readiness time-out is joined with the health failure; row 20 first.
      {Join(ErrPostLaunchHealthQueryFailed, ErrManagedReadinessTimeout), "GAME_HEALTH_TIMEOUT", 6},
      {ErrProcessExitedAfterStart, "PROCESS_EXITED_AFTER_START", 3},
      {ErrConfigRenderFailed, "CONFIG_RENDER_FAILED", 7},
      {ErrInstancePathsInvalid, "INSTANCE_PATHS_UNAVAILABLE", 7},
      {ErrNativeModInstallerMissing, "NATIVE_MOD_INSTALLER_UPGRADE_REQUIRED", 8},
      // A recipe the plan builder cannot interpret and a primitive the
      // runtime does not offer are both unavailable compositions.
      {Errorf("%w: health step is invalid", adapter::ErrRecipeInvalid), "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {Join(ErrProcessStartFailed, ErrPrimitiveUnavailable), "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {ErrNativeModInstaller, "NATIVE_MOD_INSTALLER_PREPARATION_FAILED", 5},
      {Error::New("anything"), "START_EXECUTION_FAILED", 7},
  };
  for (const Case& c : cases) {
    const FailureCode got = startFailureCode(c.err);
    EXPECT_EQ(got.Code, c.code) << c.err.Message();
    EXPECT_EQ(got.Category, c.category) << c.err.Message();
  }
}

TEST(StartFailureCode, AFrozenFailureKeepsItsCodeWhateverIsJoinedLater) {
  Error frozen = freezeStartFailure(Join(ErrPostLaunchHealthQueryFailed, ErrManagedReadinessTimeout));
  Error with_stop = Join(frozen, failure("GRACEFUL_STOP_TIMED_OUT"));
  EXPECT_EQ(startFailureCode(with_stop).Code, "GAME_HEALTH_TIMEOUT");
  EXPECT_EQ(startFailureCode(with_stop).Category, 6);
  EXPECT_TRUE(Is(with_stop, ErrManagedReadinessTimeout));
  // Its text is the code alone; freezing it again changes nothing.
  EXPECT_EQ(frozen.Message(), "GAME_HEALTH_TIMEOUT");
  EXPECT_EQ(startFailureCode(freezeStartFailure(Join(ErrConfigStoreUnavailable, with_stop))).Code,
            "GAME_HEALTH_TIMEOUT");
}

TEST(RuntimeFailureCode, AMemoryBudgetRefusalCarriesOnlyItsSafeDetails) {
  memorybudget::Details details = {{"resource_kind", json::Value::String("MEMORY")}, {"secret_path", json::Value::String("/x")}};
  auto none = runtimeFailureCode(memorybudget::NewBudgetError("MEMORY_BUDGET_EXCEEDED", details));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Code, "MEMORY_BUDGET_EXCEEDED");
  EXPECT_EQ(none->Category, 3);
  EXPECT_EQ(none->Details, std::nullopt);  // an unsafe key: no details at all
  auto safe = runtimeFailureCode(
      memorybudget::NewBudgetError("MEMORY_BUDGET_EXCEEDED", {{"resource_kind", json::Value::String("MEMORY")}}));
  ASSERT_TRUE(safe && safe->Details);
  EXPECT_EQ(safe->Details->size(), 1u);
  EXPECT_FALSE(runtimeFailureCode(Error::New("plain")));
}

}  // namespace
}  // namespace qb::gamehost::lifecycle
