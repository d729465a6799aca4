#include "gamehost/execution/core/native_mod_tools_slot.h"

#include <mutex>

namespace qb::gamehost::execution {

Error NativeModToolsSlot::Fill(NativeModTools& tools) {
  std::unique_lock lock(mu_);
  if (filled_) return Error::New("the native mod tools are already given");
  tools_ = &tools;
  filled_ = true;
  return {};
}

void NativeModToolsSlot::Empty() {
  std::unique_lock lock(mu_);
  tools_ = nullptr;
}

Error NativeModToolsSlot::PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id,
                                                    const fs::Dir& root, const runtime::InstancePaths& paths,
                                                    const adapter::Loaded& loaded, bool enabled) {
  // Held shared through the call: the deploy road does not go while one of
  // its tools runs.
  std::shared_lock lock(mu_);
  if (tools_ == nullptr) return ErrNativeModToolsNotGiven;
  return tools_->PrepareNativeModInstaller(ctx, instance_id, root, paths, loaded, enabled);
}

}  // namespace qb::gamehost::execution
