// The kill points of a crash test: where a service built with test
// overrides kills itself (SIGKILL), as a power loss would end it there, so
// that the test's next start settles what the kill left. A test names them
// with QUILLBROOK_TEST_MOD_COMMIT_KILL_AT and QUILLBROOK_TEST_DEPLOYMENT_KILL_AT
// (platform/settings.h). Only a build with test overrides can kill itself
// (killpoints/); a build without them refuses a named point (nokillpoints/).
#pragma once

#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "gamehost/execution/core/mod_file_values.h"

namespace qb::cmd::service {

struct testKillPoints {
  // The file set a mod commit writes through, with each write stepped so
  // that the service kills itself at the mod commit point, counted among
  // the writes of this set (one commit). Without recovery files there is
  // nothing to step: MOD_CAPABILITY_UNAVAILABLE. Empty: no point named.
  std::function<Result<gamehost::execution::ModManagementFileSet>(gamehost::execution::ModManagementFileSet)>
      modCommitFiles;
  // Told of every committed deployment point; kills the service at the one
  // named ("phase:VERIFYING", "step:PLACE_PAYLOAD"). Empty: no point named.
  std::function<void(std::string_view kind, std::string_view name)> deploymentPoint;
};

// The kill points the environment names. A malformed mod commit point
// refuses the start rather than leave the test running with no kill.
Result<testKillPoints> testKillPointsFromEnvironment();

}  // namespace qb::cmd::service
