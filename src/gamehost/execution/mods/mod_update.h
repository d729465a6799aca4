// The mod update of the game host's own mod channel: every mod the channel
// installed into an instance is resolved again from its source and replaced
// as one journaled batch, protected by a safety backup of the saves and
// rolled back as a whole (previous mod folders, saves restored, the
// configuration rendered for the previous mods) when any item, the stop,
// the backup or the start check after it fails. It runs as the "MODS"
// component of UPDATE_INSTANCE and as the scheduled "UPDATE_MODS"
// occurrence.
//
//   Result<CommandResult> r = mods.UpdateMods(ctx, execution, command, payload);  // a ModsRoad
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/adapter/load.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/data/maintenance/records.h"

namespace qb::gamehost::maintenance {
class Work;
}

namespace qb::gamehost::execution::mods {

inline constexpr std::string_view kModMaintenancePrepared = "MOD_MAINTENANCE_PREPARED";
inline constexpr std::string_view kModItemPrepared = "MOD_ITEM_PREPARED";
inline constexpr std::string_view kModUpdateFinished = "MOD_UPDATE_FINISHED";

// The UPDATE action over every mod state of the instance, in mod ID order,
// for the adapter's one mod profile; ErrInvalidCommand for a mod of another
// source or install path than the profile's.
Result<adapter::ModAction> modUpdateAction(const Context& ctx, Journal& journal, const adapter::Loaded& loaded,
                                           std::string_view instance_id);

}  // namespace qb::gamehost::execution::mods
