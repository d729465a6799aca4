// The errors of the deployment pipeline: three wrappers that tag a failure
// with where it happened (the pipeline step, the file-system operation, the
// time budget that ran out) while keeping the cause matchable, and the
// sentinels of the install swap.
//
//   return stepError("place_payload", err);
//   if (const auto* step = As<deploymentStepError>(err)) log(step->step);
#pragma once

#include <string>
#include <string_view>

#include "base/dialer/errors.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/deploy/steamcmd/errors.h"

namespace qb::gamehost::deployment {

// "game deployment step failed: <step>"; steps nest, the outer one found first.
struct deploymentStepError {
  std::string step;
};
// "deployment filesystem operation failed: <operation>". One type with the
// downloader's, so a download's file-system failure names its operation in
// the deployment's error record as every other step's does.
using deploymentFilesystemError = dialer::FilesystemFailure;
// "deployment budget exceeded": the run outlived its deadline or idled.
struct deploymentBudgetFailure {
  std::string step;
  Duration idle{};
};

Error stepError(std::string_view step, Error cause);
Error filesystemError(std::string_view operation, Error cause);
Error budgetFailure(std::string_view step, Duration idle, Error cause);

inline const Error ErrGameDeploymentStale = Error::New("deployment is not in an activatable state");
inline const Error ErrGameDeploymentGuards = Error::New("pre-activation guards rejected the deployment");
inline const Error ErrGameDeploymentActivated = Error::New("deployment has crossed the directory switch point");
inline const Error ErrGameDeploymentRepairRequired = Error::New("deployment site requires repair before start");
inline const Error ErrGameDeploymentIdentityMismatch =
    Error::New("directory identity disagrees with the recorded fact");
inline const Error ErrGameDeploymentOccupied = Error::New("deployment target is occupied by a locked object");
inline const Error ErrGameDeploymentCrossVolume =
    Error::New("deployment staging and install live on different volumes");

// Refusals of the plan, the distribution facts and the payload steps.
inline const Error ErrDeploymentAuthorizationRevoked = Error::New("game release is not authorized for deployment");
inline const Error ErrDeploymentTargetMismatch =
    Error::New("installation target disagrees with the signed desired state");
inline const Error ErrDeploymentRecordDrift = Error::New("deployment record disagrees with the frozen target");
inline const Error ErrDeploymentPlatformMismatch = Error::New("release platform does not match this node");
inline const Error ErrDeploymentUnsupportedProvider =
    Error::New("release provider channel is unavailable on this node");
// Refusals of carrying the committed mod set into a game update.
inline const Error ErrModCandidateUnverified =
    Error::New("game update candidate has no compatibility proof for the committed mod set");
inline const Error ErrModRootProtected =
    Error::New("storage relocation has no protection proof for the committed mod roots");

// The Steam install checks raise the SteamCMD package's own sentinels.
using steamcmd::ErrSteamEntrypointMissing;
using steamcmd::ErrSteamVerifyFailed;

// Visits every node of an error's chain, joined members included, depth
// first; true as soon as test holds for one.
template <typename F>
bool anyInChain(const Error& err, F&& test) {
  if (!err) return false;
  if (test(err)) return true;
  for (const Error& cause : err.Unwrap()) {
    if (anyInChain(cause, test)) return true;
  }
  return false;
}

}  // namespace qb::gamehost::deployment
