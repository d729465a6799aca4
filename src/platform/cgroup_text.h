// The text of the cgroup files the resource groups read, parsed from its
// bytes: the kernel writes them, and what a group's processes do (fork,
// exit, run out of memory) changes them while they are read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

// One line of /proc/<pid>/cgroup, "id:controllers:path": the controllers
// (comma-separated; empty on the unified hierarchy) and the path, which may
// itself hold ':'. Lines without two ':' are passed over.
struct CgroupMembership {
  std::string Controllers;
  std::string Path;
};
std::vector<CgroupMembership> ParseCgroupMemberships(std::string_view text);

// The pids of cgroup.procs, in ascending order, up to the first word that is
// not one.
std::vector<pid_t> CgroupMembers(std::string_view procs);
// Whether a space-separated list (cgroup.controllers, cgroup.subtree_control)
// holds word.
bool CgroupListHas(std::string_view listing, std::string_view word);
// The value of key in "key value" lines (memory.events, cpu.stat,
// memory.oom_control); 0 when it is not there before a line that does not
// read so.
std::uint64_t CgroupCounter(std::string_view text, std::string_view key);
// Whether cgroup.events says the group has no process ("populated 0").
bool CgroupUnpopulated(std::string_view events);

}  // namespace qb::platform
