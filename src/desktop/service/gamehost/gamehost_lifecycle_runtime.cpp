// The local game host runtime as the desktop lifecycle requests see it: the
// facts they read under the runtime mutex, and the dispatcher's host lock and
// the execution layer's desktop lifecycle lock and instance drain that a drain
// job runs under.
#include "desktop/service/gamehost/gamehost_lifecycle.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_runtime_owned.h"

namespace qb::desktop::service {

// The desktop lifecycle lock and the instance drain are the control part's
// running face itself: the drain job reaches them through this role and no
// other, refused while the control part is not made.
class localLifecycleRuntime final : public LifecycleRuntime {
 public:
  explicit localLifecycleRuntime(LocalGameHostRuntime& runtime) : runtime_(runtime) {}
  LifecycleRuntimeView LifecycleView() override { return runtime_.lifecycleView(); }
  Error WithHostMaintenance(const Context& ctx, std::string_view host_id, const LifecycleWork& work) override {
    return runtime_.withHostMaintenance(ctx, host_id, work);
  }
  Error WithDesktopDrain(const Context& ctx, const LifecycleWork& work) override {
    const LocalGameHostControl* parts = runtime_.control();
    if (parts == nullptr) return Error::New("local game host desktop drain requires the execution layer");
    return parts->running.WithDesktopDrain(ctx, work);
  }
  Error DrainDesktopInstance(const Context& ctx, std::string_view host_id, std::string_view instance_id) override {
    const LocalGameHostControl* parts = runtime_.control();
    if (parts == nullptr) return Error::New("local game host desktop drain requires the execution layer");
    return parts->running.DrainDesktopInstance(ctx, host_id, instance_id);
  }

 private:
  LocalGameHostRuntime& runtime_;
};

LifecycleRuntimeView LocalGameHostRuntime::lifecycleView() {
  std::lock_guard lock(mutex_);
  LifecycleRuntimeView v;
  v.journal = journal_;
  v.identity = identity_;
  v.layout = std::make_shared<const gamehost::DirectoryLayout>(layout_);
  // No backup repository platform exists over the native adapter yet: an
  // authorised repository then makes the managed data summary fail, which the
  // preflight reports as "MANAGED_DATA_UNKNOWN".
  v.repositories = nullptr;
  v.storageRootJobRunning = storageCancel_.has_value();
  v.exportJobRunning = exportCancel_.has_value();
  v.started = started_ && !drained_;
  v.runContext = runContext_;
  v.controlReady = control_ != nullptr;
  return v;
}

Error LocalGameHostRuntime::withHostMaintenance(const Context& ctx, std::string_view host_id,
                                                const std::function<Error(const Context&)>& work) {
  const LocalGameHostControl* parts = control();
  if (parts == nullptr) return Error::New("local game host host maintenance requires the dispatcher");
  if (ctx.Err()) return Cause(ctx);
  auto unlock = parts->dispatcher->hostLocks().lock(std::string(host_id));
  if (ctx.Err()) return Cause(ctx);
  return work(ctx);
}

std::unique_ptr<LifecycleRuntime> NewRuntimeLifecycle(LocalGameHostRuntime& runtime) {
  return std::make_unique<localLifecycleRuntime>(runtime);
}

Result<std::shared_ptr<GameHostLifecycle>> NewLocalGameHostLifecycle(std::shared_ptr<StateActor> state,
                                                                     std::shared_ptr<IPCIdentities> identities,
                                                                     std::shared_ptr<LocalGameHostRuntime> runtime,
                                                                     log::Logger logger) {
  if (!runtime) return Fail(Error::New("local game host runtime is required"));
  std::unique_ptr<LifecycleRuntime> role = NewRuntimeLifecycle(*runtime);
  std::unique_ptr<GameHostLifecycle> lifecycle = QB_TRY(NewGameHostLifecycle({.state = std::move(state),
                                                                              .identities = std::move(identities),
                                                                              .runtime = role.get(),
                                                                              .drainState = &runtime->lifecycle(),
                                                                              .random = nullptr,
                                                                              .clock = &runtime->clock(),
                                                                              .logger = std::move(logger)}));
  return OwnedWithRuntime(std::move(runtime), std::move(role), std::move(lifecycle));
}

}  // namespace qb::desktop::service
