// The directory platform of a local game host: the storage root is one folder
// the service owns (created 0700 when missing). Paths are judged through
// directory handles that never follow a link, so a link anywhere below the
// root, wherever it points, makes the path unsafe.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "gamehost/node/directory_layout.h"

namespace qb::gamehost {

// The platform over root, which must be absolute and clean and, after being
// created when missing, resolve to itself as a real folder. Any failure is
// ErrUnsafeStorageRoot. It accepts only the candidate "local-default" at
// revision 1.
Result<std::shared_ptr<DirectoryPlatform>> newLocalDirectoryPlatform(const std::string& root);

}  // namespace qb::gamehost
