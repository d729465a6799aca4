#include "cmd/service/kill_points.h"
#include "platform/settings.h"

namespace qb::cmd::service {

// A test that names a point expects the service to die there; a service
// that cannot must not run the test on as if it had.
Result<testKillPoints> testKillPointsFromEnvironment() {
  if (platform::TestModCommitKillPointOverride() || platform::TestDeploymentKillPointOverride()) {
    return Fail(Error::New("this build has no crash test kill points"));
  }
  return testKillPoints{};
}

}  // namespace qb::cmd::service
