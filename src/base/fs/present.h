// Whether a path names anything, without following a link at its end.
#pragma once

#include <string>

#include "base/error/error.h"

namespace qb::fs {

// Only a name that is not there counts as absent (false); a dangling link is
// present, and every other failure to look the name up is returned.
Result<bool> Present(const std::string& path);

}  // namespace qb::fs
