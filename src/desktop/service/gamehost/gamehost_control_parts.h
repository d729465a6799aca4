// What the local game host's control part is made of once the execution
// exists, as plain declarations: the bootstrap, the execution bridge and the
// mod directory read name these without the control part's own header.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost {
struct DesiredNetworkAttachment;
}  // namespace qb::gamehost

namespace qb::gamehost::execution {
class Assembly;
}  // namespace qb::gamehost::execution

namespace qb::desktop::service {

// The network actor as the start guard needs it: whether this PC sits in the
// desired overlay room for the owner profile. A refusal is
// ErrGameHostAttachmentMismatch ("ROOM_DETACHED"), the actor's own.
class GameHostAttachmentValidator {
 public:
  virtual ~GameHostAttachmentValidator() = default;
  virtual Error ValidateGameHostAttachment(const Context& ctx, std::string_view ownerProfileID,
                                           const gamehost::DesiredNetworkAttachment& attachment) = 0;
};

class localModManagement;

// What the local mod management records of an instance's installed mods,
// as the mod directory read needs it: the installed packages' references and
// the files they own (root "INSTALL" or "CONFIG", a path relative to it, the
// owning package references).
struct LocalModInstalledFile {
  std::string Root;
  std::string RelativePath;
  std::vector<std::string> Owners;
};
struct LocalModInstalledState {
  std::vector<std::string> PackageRefs;
  std::vector<LocalModInstalledFile> Files;
};
// The installed state of an instance; an error wrapping fs::ErrNotFound
// when none is recorded.
using LocalModInstalledStateReader =
    std::function<Result<LocalModInstalledState>(const Context& ctx, std::string_view instance_id)>;

// What the control part is made of once the execution exists
// (execution::New): the execution itself, whose handler table, occurrence
// sink and scheduler and desktop faces the part holds as the execution hands
// them out; the network the start guard asks; the local mod management the
// execution composed (none: no mod management is offered and no start is
// guarded by it), which outlives the part; and the installed state it
// records, where the desktop's mod directory read finds an instance's
// packages (none: no package is found, "local mod management" not found).
struct LocalGameHostControlParts {
  gamehost::execution::Assembly& Execution;  // must outlive the control part
  GameHostAttachmentValidator& Network;      // must outlive the control part
  const localModManagement* ModManagement = nullptr;
  LocalModInstalledStateReader InstalledMods;
};

}  // namespace qb::desktop::service
