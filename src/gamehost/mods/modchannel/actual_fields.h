// The installed mods of the actual snapshot: one length-delimited field 9 per
// mod state, each a nested message of instance, mod, source, file, digest,
// size, warning, enabled flag and load order (the install folder stays on
// the host).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"

namespace qb::gamehost::modchannel {

inline constexpr std::size_t kMaximumActualModStates = 1000;
inline constexpr std::size_t kMaximumActualModBytes = 261120;

// ErrInvalidSnapshot for more than 1,000 states, an invalid one or a repeated
// instance and mod; ErrInvalidControlFrame past 261,120 bytes.
Result<ControlBytes> MarshalModActualFields(const std::vector<ModState>& states);

// The snapshot's hook: the checked states of these instances, read on the
// snapshot's own connection, encoded.
Result<ControlBytes> actualModFields(RuntimeStatement& db, const std::set<std::string>& instanceIDs);

}  // namespace qb::gamehost::modchannel
