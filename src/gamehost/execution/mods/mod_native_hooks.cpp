// The execution layer's side of native mods: the lifecycle that brackets a
// game run is installed here once mod management is assembled, every
// recorded exit of a game process reaches its after-stop step, and its
// start-up reconciliation runs its per-instance work under the instance's
// runtime mutation lease.
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "modmanager/domain/errors.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution::mods {

Error ModsRoad::WithModNativeMutation(const Context& ctx, const modmanager::domain::ID& instance,
                                      const std::function<Error(const Context&)>& work) {
  if (instance.Validate() || !work) return modmanager::domain::CodeInvalidInput.AsError();
  return WithMutation(host_.journal(), ctx, instance.String(), "MOD_NATIVE_RECONCILE", work);
}

Result<ModsRoad::ModNativeInstance> ModsRoad::ModNativeRoots(const Context& ctx,
                                                             const modmanager::domain::ID& instance) {
  if (instance.Validate() || !MutationContextActive(host_.journal(), ctx, instance.String())) {
    return Fail(modmanager::domain::CodeOperationConflict.AsError());
  }
  return ModNativeRootsWithoutLease(ctx, instance);
}

Result<ModsRoad::ModNativeInstance> ModsRoad::ModNativeRootsWithoutLease(const Context& ctx,
                                                                         const modmanager::domain::ID& instance) {
  const Error unavailable = modmanager::domain::CodeCapabilityUnavailable.AsError();
  if (!host_.environment().ServiceLayout() || !host_.environment().ManagedLayout() ||
      host_.environment().Native() == nullptr) {
    return Fail(unavailable);
  }
  const std::string id = instance.String();
  const std::shared_ptr<const DirectoryLayout> managed = host_.environment().ManagedLayout();
  InstanceDirectories dirs = QB_TRY(managed->Instance(ctx, id));
  ModInstancePrivatePaths paths =
      QB_TRY(modInstancePrivatePaths(ctx, managed, host_.environment().ServiceLayout(), id, dirs));
  ModNativeInstance out;
  out.Roots.Install = dirs.Install;
  out.Roots.Config = dirs.Config;
  out.Roots.Temporary = paths.Temporary;
  out.Roots.Journal = paths.Journal;
  if (!paths.layout) return Fail(unavailable);
  QB_CHECK(paths.layout->VerifyManagedPath(ctx, paths.Temporary));
  QB_CHECK(paths.layout->VerifyManagedPath(ctx, paths.Journal));
  InstanceIdentityReader read = host_.modInstanceIdentities();
  if (!read) return Fail(unavailable);
  // The read's own failure is not passed on: the caller learns only that
  // this instance has no usable account.
  auto identity = read(ctx, id);
  if (!identity || identity->InstanceID != id || identity->Privileged || identity->OpaqueID.empty()) {
    return Fail(unavailable);
  }
  out.Identity = std::move(*identity);
  QB_CHECK(AnchorModManagementRoots(ctx, paths, out.Roots));
  return out;
}

}  // namespace qb::gamehost::execution::mods
