#include "gamehost/execution/core/native_mod_tools_slot.h"

namespace qb::gamehost::execution {

NativeModToolsSlot::NativeModToolsSlot() : tools_(Error::New("the native mod tools are already given")) {}

Error NativeModToolsSlot::Fill(NativeModTools& tools) { return tools_.Fill(&tools); }

void NativeModToolsSlot::Empty() {
  // Taken away first, so that no call begun from here reaches the tools
  // and none keeps their road from going.
  tools_.Release();
  // Then the ones under way are cancelled and waited for; they return
  // promptly with the cancellation.
  calls_.Close();
}

Error NativeModToolsSlot::PrepareNativeModInstaller(const Context& ctx, std::string_view instance_id,
                                                    const fs::Dir& root, const runtime::InstancePaths& paths,
                                                    const adapter::Loaded& loaded, bool enabled) {
  // Through the gate before the tools are read: a call that read them is
  // inside when Empty closes the gate, so Empty cancels it and waits for it.
  auto pass = calls_.Enter(ctx);
  if (!pass) return ErrNativeModToolsNotGiven;
  NativeModTools* tools = tools_.Read().second;
  if (tools == nullptr) return ErrNativeModToolsNotGiven;
  // Outside the lock: the tools may take long (a tool package fetched), and
  // a start of another instance runs beside it.
  return tools->PrepareNativeModInstaller(pass->ctx, instance_id, root, paths, loaded, enabled);
}

}  // namespace qb::gamehost::execution
