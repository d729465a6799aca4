// What the kernel says of an open directory handle: the path that leads to
// it now, and the allocation unit of its file system. The Workshop store
// uses both: a downloading tool hands its workspace over as a handle, and a
// copy reserves whole allocation units per file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"

namespace qb::platform {

// The absolute path the handle's file is reached by now (it may have been
// renamed since it was opened); an error for a deleted file.
Result<std::string> HandlePath(int fd);

// The fragment size of the handle's file system: the unit it allocates in.
Result<std::uint64_t> AllocationUnit(int fd);

}  // namespace qb::platform
