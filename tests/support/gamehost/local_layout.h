// The directory layout of a storage root on local disk, as tests of the game
// host folders that keep files open it.
#pragma once

#include <filesystem>
#include <memory>

#include "base/context/context.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/local_directory_platform.h"

namespace qb::gamehost::fixtures {

// The layout of the default storage root of a local platform rooted at root.
inline Result<std::shared_ptr<const DirectoryLayout>> OpenLocalLayout(const std::filesystem::path& root) {
  auto platform = QB_TRY(newLocalDirectoryPlatform(root.string()));
  auto layout = QB_TRY(OpenDirectoryLayout(Background(), StorageRootCandidate{"local-default", 1}, platform));
  return std::make_shared<const DirectoryLayout>(std::move(layout));
}

}  // namespace qb::gamehost::fixtures
