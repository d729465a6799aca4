/*
 * Hands a Workshop preflight request to the checker reached through the control's mod management.
 * A host without control refuses outright, and one with control gives the same refusal until it
 * has started and has a checker. The check then runs under a context that either the caller or the
 * host can end.
 */
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {

std::pair<WorkshopPreflightResult, Error> LocalGameHostWithoutControl::PreflightLocalWorkshopContent(
    const Context&, const gamehost::Command&, const WorkshopPreflightInput&) {
  return {WorkshopPreflightResult{}, modmanager::domain::CodeCapabilityUnavailable.AsError()};
}

std::pair<WorkshopPreflightResult, Error> LocalGameHostControl::PreflightLocalWorkshopContent(
    const Context& ctx, const gamehost::Command& command, const WorkshopPreflightInput& input) {
  Context run;
  bool started = false;
  {
    // Both values are read under one lock so that they belong together; the lock is gone before
    // the check, which may run long.
    sync::MutexLock lock(face_.Mutex());
    run = face_.RunContext();
    started = face_.Started();
  }
  localModWorkshop* workshop = mods_ != nullptr ? mods_->workshop() : nullptr;
  localWorkshopPreflight* checker = workshop != nullptr ? workshop->preflight() : nullptr;
  if (!started || checker == nullptr) {
    return {WorkshopPreflightResult{}, modmanager::domain::CodeCapabilityUnavailable.AsError()};
  }
  // The host's stop ends a running check as well as the caller's context.
  auto [scoped, cancel] = WithCancel(ctx);
  AfterFuncRegistration stopped = AfterFunc(run, [cancel = cancel] { cancel(); });
  auto out = checker->check(scoped, command, input);
  (void)stopped.Stop();
  cancel();
  return out;
}

}  // namespace qb::desktop::service
