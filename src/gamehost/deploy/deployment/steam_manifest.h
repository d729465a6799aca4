// A strict, bounded reader of the app manifest that SteamCMD leaves in a
// staging tree ("appmanifest_<app>.acf", Steam's nested key/value text):
// the app and build identifiers, the depots with their manifests and
// whether Steam considers the install complete. Anything outside the
// subset such files use is refused; every refusal wraps
// ErrSteamVerifyFailed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/keyvalues/keyvalues.h"

namespace qb::gamehost::deployment {

struct steamAppManifest {
  std::string appID;
  std::string buildID;
  std::map<std::string, std::string> depots;  // depot -> manifest
  bool fullyInstalled = false;
};

// One brace-delimited table; a key is either a value or a table, never both.
using acfTable = keyvalues::Table;

inline constexpr std::size_t kMaxAppManifestBytes = 8388608;

Result<steamAppManifest> parseAppManifest(std::string_view data);
bool steamManifestFullyInstalled(const acfTable& root, std::string_view build_id);
bool validateUint32Decimal(std::string_view text);
bool validateNonZeroUint64Decimal(std::string_view text);

}  // namespace qb::gamehost::deployment
