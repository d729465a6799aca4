// The local game host as the desktop lifecycle requests see it: the facts
// they read under the core's mutex, and, where the control part is made,
// the dispatcher's host lock and the execution's desktop lifecycle lock and
// instance drain that a drain job runs under (gamehost_control.cpp); a node
// without its control part refuses them here.
#include "desktop/service/gamehost/gamehost_control_role.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_runtime_owned.h"

namespace qb::desktop::service {

LifecycleRuntimeView LocalGameHostRuntime::LifecycleView() {
  sync::MutexLock lock(state_.Mutex);
  return LifecycleViewLocked();
}

LifecycleRuntimeView LocalGameHostRuntime::LifecycleViewLocked() const {
  LifecycleRuntimeView v;
  v.journal = journal_;
  v.identity = state_.Identity;
  v.layout = std::make_shared<const gamehost::DirectoryLayout>(layout_);
  // No backup repository platform exists over the native adapter yet: an
  // authorised repository then makes the managed data summary fail, which the
  // preflight reports as "MANAGED_DATA_UNKNOWN".
  v.repositories = nullptr;
  v.started = state_.Started && !state_.Drained;
  v.runContext = state_.RunContext;
  return v;
}

LifecycleRuntimeView LocalGameHostRuntime::ControlFace::LifecycleViewLocked() const {
  return core_->LifecycleViewLocked();
}

LifecycleRuntimeView LocalGameHostWithoutControl::LifecycleView() { return core_->LifecycleView(); }

Error LocalGameHostWithoutControl::WithHostMaintenance(const Context&, std::string_view, const LifecycleWork&) {
  return Error::New("local game host host maintenance requires the dispatcher");
}

Error LocalGameHostWithoutControl::WithDesktopDrain(const Context&, const LifecycleWork&) {
  return Error::New("local game host desktop drain requires the execution layer");
}

Error LocalGameHostWithoutControl::DrainDesktopInstance(const Context&, std::string_view, std::string_view) {
  return Error::New("local game host desktop drain requires the execution layer");
}

Result<std::shared_ptr<GameHostLifecycle>> NewLocalGameHostLifecycle(std::shared_ptr<StateActor> state,
                                                                     std::shared_ptr<IPCIdentities> identities,
                                                                     std::shared_ptr<LocalGameHostControlRole> node,
                                                                     log::Logger logger) {
  if (!node) return Fail(Error::New("local game host runtime is required"));
  LocalGameHostRuntime& core = node->Core();
  std::unique_ptr<GameHostLifecycle> lifecycle = QB_TRY(NewGameHostLifecycle({.state = std::move(state),
                                                                              .identities = std::move(identities),
                                                                              .runtime = node.get(),
                                                                              .drainState = &core.Lifecycle(),
                                                                              .random = nullptr,
                                                                              .clock = &core.clock(),
                                                                              .logger = std::move(logger)}));
  return OwnedWith(std::move(node), std::move(lifecycle));
}

}  // namespace qb::desktop::service
