#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {

std::pair<WorkshopPreflightResult, Error> LocalGameHostRuntime::PreflightLocalWorkshopContent(
    const Context& ctx, const gamehost::Command& command, const WorkshopPreflightInput& input) {
  const localModManagement* mods = nullptr;
  Context run;
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    if (control_) mods = control_->mods;
    run = runContext_;
    started = started_;
  }
  localModWorkshop* workshop = mods != nullptr ? mods->workshop() : nullptr;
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
