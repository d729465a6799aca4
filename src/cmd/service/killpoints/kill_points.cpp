/*
 * Turns the two kill point settings into callbacks that the service runs as it works. Each value
 * is copied into its lambda, so a later change of the environment moves no point. A setting that
 * is absent leaves its function empty, and calling an empty std::function throws, so callers test
 * it first.
 */
#include "cmd/service/kill_points.h"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/stepped_files.h"
#include "platform/settings.h"

namespace qb::cmd::service {

namespace mm = ::qb::modmanager;

Result<testKillPoints> testKillPointsFromEnvironment() {
  testKillPoints out;
  if (auto point = platform::TestModCommitKillPointOverride()) {
    auto parsed = mm::executor::ParseCommitKillPoint(*point);
    if (!parsed) return Fail(Errorf("QUILLBROOK_TEST_MOD_COMMIT_KILL_AT %q: %w", *point, parsed.error()));
    out.modCommitFiles = [stop = *parsed](gamehost::execution::ModManagementFileSet files)
        -> Result<gamehost::execution::ModManagementFileSet> {
      if (!files.Recovery) return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
      auto stepped = std::make_shared<mm::executor::SteppedFiles>(
          files.Recovery, [stop](mm::executor::FileStepPoint at, std::uint64_t write) {
            if (at == stop.At && write == stop.Write) ::kill(::getpid(), SIGKILL);
          });
      // One object takes both places, so a write made through either member passes the same step
      // callback.
      files.Files = stepped;
      files.Recovery = stepped;
      return files;
    };
  }
  if (auto point = platform::TestDeploymentKillPointOverride()) {
    // The next start settles the deployment from the journal.
    out.deploymentPoint = [stop = *point](std::string_view kind, std::string_view name) {
      // Kind "step" with name "PLACE_PAYLOAD" gives "step:PLACE_PAYLOAD"; the whole text must
      // match, case included.
      if (stop == std::string(kind) + ":" + std::string(name)) ::kill(::getpid(), SIGKILL);
    };
  }
  return out;
}

}  // namespace qb::cmd::service
