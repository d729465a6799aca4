#include "gamehost/deploy/deployment/errors.h"

#include "base/dialer/errors.h"

namespace qb::gamehost::deployment {

Error stepError(std::string_view step, Error cause) {
  return Error::Typed("game deployment step failed: " + std::string(step), deploymentStepError{std::string(step)},
                      std::move(cause));
}

Error filesystemError(std::string_view operation, Error cause) {
  return dialer::FilesystemError(std::string(operation), cause);
}

Error budgetFailure(std::string_view step, Duration idle, Error cause) {
  return Error::Typed("deployment budget exceeded", deploymentBudgetFailure{std::string(step), idle},
                      std::move(cause));
}

}  // namespace qb::gamehost::deployment
