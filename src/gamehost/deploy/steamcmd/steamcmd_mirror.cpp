/*
 * Returns the mirror base address fixed at compile time; a build without the setting stops at the
 * #error.
 */
#include "gamehost/deploy/steamcmd/steamcmd_mirror.h"

#ifndef QB_STEAMCMD_ARCHIVE_MIRROR_BASE_URL
#error "QB_STEAMCMD_ARCHIVE_MIRROR_BASE_URL is set by this folder's CMakeLists.txt"
#endif

namespace qb::gamehost::steamcmd {

std::string_view buildSteamCMDArchiveMirrorBaseURL() { return QB_STEAMCMD_ARCHIVE_MIRROR_BASE_URL; }

}  // namespace qb::gamehost::steamcmd
