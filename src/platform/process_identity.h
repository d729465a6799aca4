// What the system tells about a running process that someone else started:
// when it started (so that a later process given the same pid is told
// apart), which account and groups it runs with, whether it holds any
// privilege, and which files it has mapped (the loaded modules of its
// program and libraries). Every query holds a pidfd of the process while it
// reads /proc, and reports ErrProcessGone when the process ended meanwhile,
// so an answer never mixes two processes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// The SID text of the administrators' group: the root group (gid 0) here.
inline constexpr std::string_view kAdministratorsGroupSID = "S-1-5-32-544";

// The SID text of a group: "S-1-22-2-<gid>", the root group as
// kAdministratorsGroupSID.
std::string SIDForGID(unsigned gid);

// The start time of the process in nanoseconds since the Unix epoch, as
// decimal text without leading zeros: the marker that names one start of a
// process. ErrProcessGone when no such process exists.
Result<std::string> ProcessStartMarker(pid_t pid);

// The account side of a process: its credentials as /proc reports them.
struct ProcessCredentials {
  std::string UserSID;              // of the effective uid
  std::vector<std::string> Groups;  // real, effective, saved and supplementary groups, without repeats
  // Runs with privilege: any of its uids is root, or it holds an effective
  // capability.
  bool Elevated = false;
};
Result<ProcessCredentials> ReadProcessCredentials(pid_t pid);

// The distinct paths of the files mapped into the process, in the order of
// its map, at most max of them. Reading another account's map needs the
// right to trace it; a refusal is an error that wraps the system's.
Result<std::vector<std::string>> ProcessMappedFiles(pid_t pid, std::size_t max);

}  // namespace qb::platform
