// The exit status of a game whose end nobody saw: it ended while the service
// was not running, or after a restart the service found it again and it
// ended without being asked to. Its code is unknown (-1, which no process
// on this platform exits with), and it counts as an exit nobody asked for.
#pragma once

#include <cstdint>

#include "gamehost/running/runtime/records.h"

namespace qb::gamehost::runtime {

inline constexpr std::int64_t kUnknownExitCode = -1;

inline ExitStatus UnknownExit() { return ExitStatus{kUnknownExitCode, false, false}; }

// A stop that was asked for keeps its exit expected even when its code was
// not seen; only an exit with neither is unknown.
inline bool ExitUnknown(const ExitStatus& status) {
  return status.ExitCode == kUnknownExitCode && !status.Expected && !status.OOMKilled;
}

}  // namespace qb::gamehost::runtime
