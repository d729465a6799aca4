/*
 * Checks the classification of SteamCMD failures through its public functions: tail text to hints
 * and code, the wording and cause chain of the error, recoverable time-out lines, result words and
 * environment codes. The cases lean on precedence, where several hints, a finished context or
 * nested failures compete.
 */
#include "gamehost/deploy/steamcmd/run_failure.h"

#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/deploy/steamcmd/errors.h"

namespace qb::gamehost::steamcmd {
namespace {

using Hints = std::vector<std::string>;

TEST(SteamRunFailure, HintsAndCodes) {
  struct Case {
    std::string tail;
    Hints hints;
    std::string code;
  };
  // Hints are expected in table order, not in text order. In the first case "Failed to install
  // app" comes first in the tail, yet APP_CONFIGURATION_MISSING is listed first because its row
  // stands higher.
  const Case cases[] = {
      {"ERROR! Failed to install app '1' (Missing configuration)", {"APP_CONFIGURATION_MISSING", "APP_INSTALL_FAILED"},
       "STEAM_APP_CONFIGURATION_MISSING"},
      {"Access is denied | access denied", {"ACCESS_DENIED"}, "STEAM_PERMISSION_DENIED"},
      // The code table's order decides, not the order of the hints.
      {"Timeout | Access denied", {"ACCESS_DENIED", "NETWORK_TIMEOUT"}, "STEAM_PERMISSION_DENIED"},
      {"ERROR! Timeout downloading item", {"NETWORK_TIMEOUT"}, "STEAM_NETWORK_TIMEOUT"},
      {"No subscription", {"APP_ACCESS_DENIED"}, "STEAM_APP_ACCESS_DENIED"},
      {"Missing license", {"APP_LICENSE_MISSING"}, "STEAM_APP_ACCESS_DENIED"},
      {"Disk write failure", {"DISK_WRITE_FAILED"}, "STEAM_DISK_WRITE_FAILED"},
      {"Steam needs to be online to update", {"BOOTSTRAP_UPDATE_FAILED"}, "STEAM_BOOTSTRAP_UPDATE_FAILED"},
      {"missing decryption key | missing manifest", {"DEPOT_KEY_MISSING", "DEPOT_MANIFEST_MISSING"},
       "STEAM_DEPOT_UNAVAILABLE"},
      {"Failed to load steamclient.so", {"LIBRARY_LOAD_FAILED"}, "STEAM_COMPONENT_MISSING"},
      {"Connection refused", {"NETWORK_CONNECTION_FAILED"}, "STEAM_NETWORK_FAILED"},
      {"state is 0x6 after update job", {"APP_STATE_INCOMPLETE"}, "STEAMCMD_EXECUTION_FAILED"},
      {"something odd", {"UNCLASSIFIED_ERROR"}, "STEAMCMD_EXECUTION_FAILED"},
      {"(no error lines)", {}, "STEAMCMD_EXECUTION_FAILED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steamOutputHints(c.tail), c.hints) << c.tail;
    Error failure = newSteamRunFailure(c.tail, 8, "NONZERO_EXIT");
    // The failure is wrapped once more to show that the code is found through the chain and not
    // only on the outermost error.
    EXPECT_EQ(steamDeploymentErrorCode(Wrap(failure, "install app: %w")), c.code) << c.tail;
    EXPECT_TRUE(Is(failure, ErrSteamRunFailed));
  }
  // An error without a run failure payload gets the same general code as unclassified output.
  EXPECT_EQ(steamDeploymentErrorCode(Error::New("plain")), "STEAMCMD_EXECUTION_FAILED");
}

TEST(SteamRunFailure, TextAndCause) {
  // An exit code of 0 can still be a failure, here because completion was never seen; the message
  // must keep both facts.
  Error bare = newSteamRunFailure("(no error lines)", 0, "COMPLETION_MISSING");
  EXPECT_EQ(bare.Message(),
            "steamcmd tool execution failed: COMPLETION_MISSING, exit code 0; output tail: (no error lines)");
  const Error killed = Error::New("signal: killed");
  Error with_cause = newSteamRunFailure("ERROR! x", -1, "PROCESS_START_OR_WAIT_FAILED", killed);
  // The newline comes from joining the two causes; the reason, exit code and tail follow the
  // joined text.
  EXPECT_EQ(with_cause.Message(),
            "steamcmd tool execution failed\nsignal: killed: PROCESS_START_OR_WAIT_FAILED, exit code -1; output tail: "
            "ERROR! x");
  EXPECT_TRUE(Is(with_cause, ErrSteamRunFailed));
  // Both joined errors must stay reachable, so callers can test for the general class or for the
  // run's own error.
  EXPECT_TRUE(Is(with_cause, killed));
  const auto* payload = As<steamRunFailure>(with_cause);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->exitCode, -1);
  EXPECT_EQ(payload->hints, Hints{"UNCLASSIFIED_ERROR"});
}

TEST(SteamRunFailure, RecoverableTimeoutLines) {
  EXPECT_TRUE(steamRecoverableTimeout("ERROR! Timeout downloading item 123"));
  EXPECT_TRUE(steamRecoverableTimeout("error! timeout"));
  // "timeout" and "connection" both match, and two hints are one too many.
  EXPECT_FALSE(steamRecoverableTimeout("ERROR! Timeout on connection"));
  // The hint alone would qualify, but the line lacks the "ERROR!" prefix.
  EXPECT_FALSE(steamRecoverableTimeout("Timeout downloading item"));
  EXPECT_FALSE(steamRecoverableTimeout("ERROR! Fatal Error: timeout"));
}

TEST(SteamRunFailure, ToolResultWords) {
  EXPECT_EQ(steamToolResult(Background(), {}), "SUCCEEDED");
  EXPECT_EQ(steamToolResult(Background(), Error::New("x")), "FAILED");
  auto [canceled, cancel] = WithCancel(Background());
  cancel();
  // An error is passed along with the canceled context to show that the context decides.
  EXPECT_EQ(steamToolResult(canceled, Error::New("x")), "CANCELED");
  // The deadline lies one second in the past, so the context has expired at once and the test
  // needs no waiting. With no error given, the answer is still TIMED_OUT and not SUCCEEDED.
  auto [expired, stop] = WithDeadline(Background(), SystemClockInstance().Now() - std::chrono::seconds(1));
  EXPECT_EQ(steamToolResult(expired, {}), "TIMED_OUT");
  stop();
}

TEST(SteamRunFailure, EnvironmentCodeOfTheFirstRuntimeFailure) {
  Error env = runtime::NewFailure("STEAM_ENVIRONMENT_UNAVAILABLE", "prepare_steam_environment");
  EXPECT_EQ(steamEnvironmentFailureCode(Wrap(env, "game deployment step failed: %w")), "STEAM_ENVIRONMENT_UNAVAILABLE");
  // The outer failure hides the inner one: PORT_CONFLICT is found first and is not an environment
  // code, so the answer is "" although STEAM_ENVIRONMENT_BUSY lies beneath it.
  Error outer = runtime::NewFailure("PORT_CONFLICT", "lease", runtime::NewFailure("STEAM_ENVIRONMENT_BUSY", "x"));
  EXPECT_EQ(steamEnvironmentFailureCode(outer), "");
  EXPECT_EQ(steamEnvironmentFailureCode(Error::New("x")), "");
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
