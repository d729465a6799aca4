/*
 * Pins both sides of the flag check: near misses stay unhandled and print nothing to standard
 * error, while the exact flag followed by arguments the helper refuses still counts as handled,
 * with one failed record and exit code 1.
 */
#include "gamehost/running/platform/helper_modes.h"

#include <gtest/gtest.h>

#include <vector>

namespace qb::gamehost::hostplatform {
namespace {

TEST(TryRunSteamToolHelper, OnlyTheExactFirstArgumentIsHandled) {
  using Args = std::vector<std::string>;
  // The rows are no argument at all, another version suffix, the flag in second place and the flag
  // in capitals.
  for (const Args& args : {Args{}, Args{"--internal-steamcmd-console-v2"},
                           Args{"x", "--internal-steamcmd-console-v1"},
                           Args{"--INTERNAL-STEAMCMD-CONSOLE-V1"}}) {
    testing::internal::CaptureStderr();
    SteamToolHelperOutcome out = TryRunSteamToolHelper(args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(out.handled);
  }
}

TEST(TryRunSteamToolHelper, RefusesWithOneFailedRecord) {
  const std::vector<std::string> args{"--internal-steamcmd-console-v1", "S-1-22-1-1000",
                                      "/opt/steamcmd/steamcmd.sh", "+quit"};
  testing::internal::CaptureStderr();
  SteamToolHelperOutcome out = TryRunSteamToolHelper(args);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "{\"version\":1,\"status\":\"FAILED\",\"started\":false,\"exit_code\":1}\n");
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.exit_code, 1);
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
