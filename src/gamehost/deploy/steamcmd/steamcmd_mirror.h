// The build's SteamCMD archive mirror base (QB_STEAMCMD_ARCHIVE_MIRROR_BASE_URL
// of this folder's CMakeLists.txt); empty: none. Its own file is the one
// compiled with the setting, alone, so that the files using it are compiled
// in their folder's batches.
#pragma once

#include <string_view>

namespace qb::gamehost::steamcmd {

std::string_view buildSteamCMDArchiveMirrorBaseURL();

}  // namespace qb::gamehost::steamcmd
