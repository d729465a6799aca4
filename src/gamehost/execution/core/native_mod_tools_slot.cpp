#include "gamehost/execution/core/native_mod_tools_slot.h"

namespace qb::gamehost::execution {

Error NativeModToolsSlot::Fill(NativeModTools& tools) {
  std::lock_guard lock(mu_);
  if (filled_) return Error::New("the native mod tools are already given");
  tools_ = &tools;
  filled_ = true;
  return {};
}

void NativeModToolsSlot::Empty() {
  std::unique_lock lock(mu_);
  // Taken away first, so that no call begun from here reaches the tools and
  // none keeps their road from going; then the ones under way are waited for.
  tools_ = nullptr;
  idle_.wait(lock, [&] { return calls_ == 0; });
}

Error NativeModToolsSlot::PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id,
                                                    const fs::Dir& root, const runtime::InstancePaths& paths,
                                                    const adapter::Loaded& loaded, bool enabled) {
  NativeModTools* tools = nullptr;
  {
    std::lock_guard lock(mu_);
    if (tools_ == nullptr) return ErrNativeModToolsNotGiven;
    tools = tools_;
    ++calls_;
  }
  // Counted through the call, outside the lock: the tools may take long (a
  // tool package fetched), and a start of another instance runs beside it.
  struct callEnds {
    NativeModToolsSlot& slot;
    ~callEnds() {
      std::lock_guard lock(slot.mu_);
      if (--slot.calls_ == 0) slot.idle_.notify_all();
    }
  } ends{*this};
  return tools->PrepareNativeModInstaller(ctx, instance_id, root, paths, loaded, enabled);
}

}  // namespace qb::gamehost::execution
