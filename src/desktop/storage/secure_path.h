// The protection of the store's folders and files, applied to everything the
// store creates and applied again at every open, so a loosened folder or file
// is tightened at the next start. Internal to the storage package.
#pragma once

#include <string>

#include "base/error/error.h"
#include "desktop/storage/data_root.h"

namespace qb::desktop::storage {

// Creates the folder and its parents when missing (0700), then protects it.
Error secureDirectory(const std::string& path, Kind kind);

// secureDirectory on the file's folder, then protects the file when it
// exists (a missing file is no error).
Error secureDatabasePath(const std::string& path, Kind kind);

// Applies the kind's protection to one existing folder or file.
Error applyProtection(const std::string& path, Kind kind);

}  // namespace qb::desktop::storage
