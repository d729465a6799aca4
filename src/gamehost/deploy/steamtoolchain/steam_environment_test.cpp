#include "gamehost/deploy/steamtoolchain/steam_environment.h"

#include <gtest/gtest.h>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "support/temp_dir.h"

namespace qb::gamehost::steamcmd {
namespace {

TEST(SteamEnvironment, OnlyARemoteLinuxSteamInstallNeedsIt) {
  EXPECT_TRUE(needsSteamEnvironment("INSTALL", "ubuntu-amd64", "STEAMCMD", "REMOTE"));
  EXPECT_FALSE(needsSteamEnvironment("INSTALL", "ubuntu-amd64", "STEAMCMD", "LOCAL"));
  EXPECT_FALSE(needsSteamEnvironment("INSTALL", "windows-amd64", "STEAMCMD", "REMOTE"));
  EXPECT_FALSE(needsSteamEnvironment("INSTALL", "ubuntu-amd64", "OFFICIAL_HTTP", "REMOTE"));
  EXPECT_FALSE(needsSteamEnvironment("UPDATE", "ubuntu-amd64", "STEAMCMD", "REMOTE"));
}

TEST(SteamEnvironment, PreparationFailuresCarryTheirCodes) {
  Error absent = prepareSteamEnvironment(Background(), nullptr, log::Discard(), SystemClockInstance());
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent.Message().rfind("game deployment step failed: prepare_steam_environment", 0), 0u) << absent.Message();
  EXPECT_EQ(steamEnvironmentFailureCode(absent), "STEAM_ENVIRONMENT_UNAVAILABLE");

  test::TempDir dir;
  hostplatform::LinuxSteamEnvironment missing({dir.File("ld-linux.so.2")});
  Error unverified = prepareSteamEnvironment(Background(), &missing, log::Discard(), SystemClockInstance());
  EXPECT_EQ(steamEnvironmentFailureCode(unverified), "STEAM_ENVIRONMENT_VERIFY_FAILED");
  dir.Write("ld-linux.so.2", "\x7f" "ELF");
  hostplatform::LinuxSteamEnvironment present({dir.File("ld-linux.so.2")});
  EXPECT_FALSE(prepareSteamEnvironment(Background(), &present, log::Discard(), SystemClockInstance()));
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
