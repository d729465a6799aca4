#include <gtest/gtest.h>

#include "base/encoding/bytes.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/process/config_internal.h"
#include "gamehost/execution/execution_test_util.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::execution::running {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;

TEST(DecodeConfigValuesTest, Cases) {
  auto empty = decodeConfigValues({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(Is(decodeConfigValues(encoding::ToBytes(R"({"a":1}{"b":2})")).error(), errConfigRevisionMismatch));
  EXPECT_TRUE(Is(decodeConfigValues(encoding::ToBytes(R"({"a":1} x)")).error(), errConfigRevisionMismatch));
  EXPECT_FALSE(Is(decodeConfigValues(encoding::ToBytes(R"({"a":)")).error(), errConfigRevisionMismatch));
  EXPECT_FALSE(decodeConfigValues(encoding::ToBytes("[1]")));
  auto big = decodeConfigValues(encoding::ToBytes(R"({"n":12345678901234567890})"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->at("n").number_text(), "12345678901234567890");  // every digit kept
}

TEST(ConfigDeniedResultTest, FirstMatchingCauseWins) {
  ManualClock clock(T0());
  Command c = MakeCommand(CommandType::ApplyConfig, "h", 1);
  struct Case {
    Error cause;
    std::string code;
    ErrorCategory category;
  } cases[] = {
      {Join(errConfigNotStopped, ErrAdapterUnavailable), "INSTANCE_RUNNING", 3},
      {Errorf("%w: x", errPortLeaseMismatch), "PORT_LEASE_MISMATCH", 3},
      {Join(ErrAdapterUnavailable, adapter::ErrManifestPlatform), "GAME_PLATFORM_UNSUPPORTED", 8},
      {Join(errSecretUnsealFailed, ErrInvalidCommand), "SECRET_UNSEAL_FAILED", 1},
      {adapter::ErrConfigInvalid, "CONFIG_VALIDATION_FAILED", 1},
      {ErrControlFenced, "CONFIG_APPLY_FAILED", 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cause.Message());
    testutil::ExpectRefused(configDeniedResult(clock, k.cause, c), k.code, k.category);
  }
}

TEST(PortBundlePlanTest, LeasesBecomeABundleFromTheLowestPort) {
  auto plan = portBundlePlan({{"GAME", "UDP", 27016, 27016}, {"QUERY", "UDP", 27015, 27015}});
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->BasePort, 27015);
  EXPECT_TRUE(Is(portBundlePlan({}).error(), errPortLeaseMismatch));
  EXPECT_TRUE(Is(portBundlePlan({{"GAME", "UDP", 80, 80}}).error(), errPortLeaseMismatch));
  EXPECT_TRUE(Is(portBundlePlan({{"GAME", "UDP", 2000, 2000}, {"GAME", "UDP", 2001, 2001}}).error(),
                 errPortLeaseMismatch));
}

}  // namespace
}  // namespace qb::gamehost::execution::running
