// Resource groups through cgroups: the form this platform gives to a job
// object that confines a tree of processes with a memory ceiling and a CPU
// share, and is killed as a whole. Groups live under the service's own
// cgroup (its delegated subtree), in a folder "quillbrook" of their own, so
// that a new run of the service finds the groups, and the processes in them,
// that an earlier run left.
//
// The unified hierarchy (cgroup v2) serves when it offers the memory and cpu
// controllers to the service's cgroup; otherwise the v1 hierarchies of
// memory and cpu serve, with cpuacct, pids and freezer joined where mounted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::platform {

// A controller the groups need is not available; the wrapping error names it.
inline const Error ErrResourceControllerUnavailable = Error::New("resource group controller is not available");
// The group still holds processes.
inline const Error ErrResourceGroupBusy = Error::New("resource group still contains processes");

struct ResourceLimits {
  std::uint64_t MemoryBytes = 0;  // 0: no ceiling
  // Relative share 1..100 (100 is the share of an ordinary process group).
  std::uint32_t CPUWeight = 100;
  // Hard cap in thousandths of one processor; 0: none.
  std::uint32_t CPUCapMilli = 0;
};

// What the controllers report of a group.
struct ResourceUsage {
  std::uint64_t MemoryBytes = 0;
  std::uint64_t CPUNanos = 0;
  std::uint64_t OOMKills = 0;  // processes the kernel ended at the ceiling
};

class ResourceGroup {
 public:
  // Which hierarchy serves on this host, or the error naming what is missing.
  static Result<std::string> Hierarchy();

  // The group of that name (1..64 letters, digits, '-' and '_'), made when
  // create is set and it is absent. Opening without create an absent group
  // gives a group that Exists() says is absent.
  static Result<ResourceGroup> Open(const std::string& name, bool create);

  const std::string& Name() const { return name_; }
  bool Exists() const;
  // The group's folder in each hierarchy it spans (for the record and tests).
  const std::vector<std::string>& Paths() const { return paths_; }

  Error SetLimits(const ResourceLimits& limits);
  // Moves the process (and so all it later starts) into the group.
  Error AddProcess(pid_t pid);
  // The processes in the group now; an absent group has none.
  Result<std::vector<pid_t>> Processes() const;
  // Kills every process of the group and waits until it is empty, or ctx ends.
  Error Kill(const Context& ctx);
  Result<ResourceUsage> Usage() const;
  // Removes the group; ErrResourceGroupBusy while processes remain; absent is
  // no error.
  Error Remove();
  // Names of the groups of the service's folder that start with prefix.
  static Result<std::vector<std::string>> List(const std::string& prefix);

 private:
  std::string name_;
  bool v2_ = false;
  // The first path is the one whose cgroup.procs tells the members.
  std::vector<std::string> paths_;
  std::string memoryPath_, cpuPath_, cpuacctPath_, freezerPath_;
};

}  // namespace qb::platform
