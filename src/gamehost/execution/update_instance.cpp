#include "gamehost/execution/assembly.h"

#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"

namespace qb::gamehost::execution {

Result<CommandResult> Assembly::UpdateInstance(const Context& ctx, Execution& execution, const Command& command) {
  const auto* payload = command.Payload ? std::get_if<UpdateInstancePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || command.TargetID.empty()) return Fail(ErrInvalidCommand);
  if (payload->Component == "MODS") return mods_->UpdateMods(ctx, execution, command, *payload);
  return deploy_->UpdateGame(ctx, execution, command, *payload);
}

}  // namespace qb::gamehost::execution
