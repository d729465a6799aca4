#include "gamehost/execution/core/core.h"

#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/lifecycle/start_failure.h"

namespace qb::gamehost::execution {

namespace {

Error afterStop(modmanager::ports::NativeLifecycle* lifecycle, const Context& ctx, std::string_view instance_id) {
  const modmanager::domain::ID instance{std::string(instance_id)};
  // An instance whose ID the mod manager cannot name has no native mods.
  if (lifecycle == nullptr || instance.Validate()) return {};
  return lifecycle->AfterStop(ctx, instance);
}

}  // namespace

Core::~Core() = default;

Result<crypto::X25519PrivateKey> Core::hostAgreementPrivateKey(const Context& ctx) {
  SecretStore* secrets = env_ == nullptr ? nullptr : env_->Secrets();
  if (secrets == nullptr) return Fail(lifecycle::errConfigStoreUnavailable);
  Result<NodeIdentity> identity = env_->Identity(ctx);
  if (!identity) return Fail(Errorf("%w: %v", lifecycle::errConfigStoreUnavailable, identity.error()));
  Result<crypto::SecretBytes> raw = secrets->Load(ctx, identity->AgreementSecretRef, "gamehost-host-agreement-v1");
  if (!raw) return Fail(lifecycle::errSecretUnsealFailed);
  // SecretBytes overwrites its bytes with zeros when it goes, on every path.
  if (raw->size() != 32) return Fail(lifecycle::errSecretUnsealFailed);
  Result<crypto::X25519PrivateKey> key = crypto::X25519PrivateKey::FromBytes(raw->view());
  if (!key) return Fail(lifecycle::errSecretUnsealFailed);
  return key;
}

void Core::SetModNativeLifecycle(modmanager::ports::NativeLifecycle* lifecycle) {
  modNativeLifecycle_->store(lifecycle);
  if (supervisor_ == nullptr) return;
  // The hook reads the lifecycle at each call, and finds none once the
  // assembly has gone.
  supervisor_->SetAfterExit([installed = modNativeLifecycle_](const Context& ctx,
                                                             const runtime::ProcessHandle& process) {
    return afterStop(installed->load(), ctx, process.InstanceID);
  });
}

modmanager::ports::NativeLifecycle* Core::modNativeLifecycle() const { return modNativeLifecycle_->load(); }

Error Core::afterNativeStop(const Context& ctx, std::string_view instance_id) {
  return afterStop(modNativeLifecycle_->load(), ctx, instance_id);
}

std::shared_ptr<const DirectoryLayout> Core::layout() const {
  std::lock_guard lock(layoutMu_);
  return layout_;
}

}  // namespace qb::gamehost::execution
