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

#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::deployment {

// "game deployment step failed: <step>"; steps nest, the outer one found first.
struct deploymentStepError {
  std::string step;
};
// "deployment filesystem operation failed: <operation>".
struct deploymentFilesystemError {
  std::string operation;
};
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
inline const Error errGameDeploymentCrossVolume =
    Error::New("deployment staging and install live on different volumes");

}  // namespace qb::gamehost::deployment
