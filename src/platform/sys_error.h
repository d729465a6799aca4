// The one form of a failed system call's error in the platform layer, so that
// every error names its step (and the path it acted on) the same way.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace qb::platform {

// "<what>: <strerror>", carrying the errno as an fs::PathError payload.
Error SysError(std::string_view what, int code);
// "<what> <path>: <strerror>".
Error SysError(std::string_view what, std::string_view path, int code);

}  // namespace qb::platform
