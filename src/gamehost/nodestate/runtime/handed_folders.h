// The folders an instance hands to its game, judged as the service's own
// before a road acts on them: the one judgement of a folder only its owner
// can change (platform::CheckOwnFolderAt), with the entries the service
// itself gives there let through.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::runtime {

// Each of the folders the instance hands to its game (install, config,
// save, log, tmp) that exists below the instance's root held at root,
// opened beneath it without following a link: a folder of the service's
// own that no account may write in but the game's (game_account) and the
// local users' group (users), to whom the service gives their entries
// there. A refusal wraps platform::ErrNotOwnFolder and names the command
// that closes it; a link or a file in a folder's place is an error that
// does not (it is no folder to judge, and every road refuses to pass it).
Error JudgeHandedFolders(const fs::Dir& root, const InstancePaths& paths, std::optional<std::uint32_t> game_account,
                         std::optional<std::uint32_t> users);

}  // namespace qb::gamehost::runtime
