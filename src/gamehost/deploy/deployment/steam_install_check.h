// What a SteamCMD install left behind, read as evidence: the app manifest
// of the installed app (through the guarded evidence opener) and the exact
// comparison of its installed depots with the frozen depot set of the
// signed release.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/steam_manifest.h"
#include "gamehost/adapter/distribution/game_release.h"

namespace qb::gamehost::deployment {

// The bytes of steamapps/appmanifest_<app>.acf beneath the held game
// directory (in a staging the game's and the tool's accounts write, never
// looked up by name), at most 8 MiB + 1 so the parser can tell an
// oversized manifest from a full one.
Result<std::string> readSteamAppManifestBytes(const fs::Dir& game_dir, std::string_view app_id);
Result<steamAppManifest> readSteamAppManifest(const fs::Dir& game_dir, std::string_view app_id);

// Nothing when the installed depots are exactly the frozen set.
Error compareSteamDepots(const std::map<std::string, std::string>& installed,
                         const std::vector<distribution::SteamDepotReference>& frozen);

}  // namespace qb::gamehost::deployment
