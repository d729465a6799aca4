// The execution layer's side of native mods: the lifecycle that brackets a
// game run is installed here once mod management is assembled, every
// recorded exit of a game process reaches its after-stop step, and its
// start-up reconciliation runs its per-instance work under the instance's
// runtime mutation lease.
#include "gamehost/execution/assembly.h"
#include "gamehost/journal/mutation_leases.h"
#include "modmanager/domain/errors.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {

namespace {

Error afterStop(modmanager::ports::NativeLifecycle* lifecycle, const Context& ctx, std::string_view instance_id) {
  const modmanager::domain::ID instance{std::string(instance_id)};
  // An instance whose ID the mod manager cannot name has no native mods.
  if (lifecycle == nullptr || instance.Validate()) return {};
  return lifecycle->AfterStop(ctx, instance);
}

}  // namespace

void Assembly::SetModNativeLifecycle(modmanager::ports::NativeLifecycle* lifecycle) {
  modNativeLifecycle_->store(lifecycle);
  if (supervisor_ == nullptr) return;
  // The hook reads the lifecycle at each call, and finds none once the
  // assembly has gone.
  supervisor_->SetAfterExit([installed = modNativeLifecycle_](const Context& ctx,
                                                             const runtime::ProcessHandle& process) {
    return afterStop(installed->load(), ctx, process.InstanceID);
  });
}

modmanager::ports::NativeLifecycle* Assembly::modNativeLifecycle() const { return modNativeLifecycle_->load(); }

Error Assembly::afterNativeStop(const Context& ctx, std::string_view instance_id) {
  return afterStop(modNativeLifecycle_->load(), ctx, instance_id);
}

Error Assembly::WithModNativeMutation(const Context& ctx, const modmanager::domain::ID& instance,
                                      const std::function<Error(const Context&)>& work) {
  if (instance.Validate() || !work) return modmanager::domain::CodeInvalidInput.AsError();
  if (journal_ == nullptr) return modmanager::domain::CodeCapabilityUnavailable.AsError();
  return WithMutation(*journal_, ctx, instance.String(), "MOD_NATIVE_RECONCILE", work);
}

}  // namespace qb::gamehost::execution
