// The command line of an anonymous Workshop download, and the install
// manifest SteamCMD keeps for the Workshop items of an app
// ("steamapps/workshop/appworkshop_<app>.acf", Steam's quoted key/value
// text): which revision of an item is installed and how large it is. Read
// strictly and within fixed bounds, because the file comes out of a tool
// workspace that other accounts can write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::modmanager::providers::steam {

inline constexpr std::size_t kMaxWorkshopManifestBytes = 1048576;
inline constexpr std::size_t kMaxManifestDepth = 16;
inline constexpr std::size_t kMaxManifestToken = 8192;

struct InstalledWorkshop {
  std::string Manifest;  // canonical non-zero 64-bit decimal
  std::int64_t Bytes = 0;  // positive
};

// The installed manifest ID and declared size of item (a non-zero 64-bit
// decimal) of app (a non-zero 32-bit decimal). MOD_FILE_CONFLICT when the
// bytes are no manifest for these identifiers (bad identifiers included),
// MOD_PLAN_STALE when they are one but do not show the item fully installed.
Result<InstalledWorkshop> ParseWorkshopManifest(std::string_view data, std::string_view app, std::string_view item);

// The ten arguments of the download tool for an anonymous download of item
// of app, in the tool's order; ErrInvalidValue for an app that is no
// non-zero 32-bit decimal or an item that is no non-zero 64-bit one.
Result<std::vector<std::string>> WorkshopCommandArguments(std::string_view app, std::string_view item);

}  // namespace qb::modmanager::providers::steam
