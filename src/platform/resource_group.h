// Resource groups through cgroups: the form this platform gives to a job
// object that confines a tree of processes with a memory ceiling and a CPU
// share, and is killed as a whole.
//
// The unified hierarchy (cgroup v2) serves when it offers the memory and cpu
// controllers to the service's cgroup. That cgroup is the service's own (the
// unit delegates it): the service moves itself into its leaf "service", and
// each group is a sibling leaf, so no cgroup that holds a process ever hands
// controllers to children (the kernel refuses that). A restarted service
// finds its leaf and the groups again. Otherwise the v1 hierarchies of memory
// and cpu serve, with cpuacct, pids and freezer joined where mounted, and the
// groups live in a folder "quillbrook" under the service's cgroup of each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "platform/process_fd.h"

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

// The cgroup file system as the groups use it: the kernel's, or in a test a
// folder tree that keeps the kernel's rules. Paths are absolute.
class CgroupFiles {
 public:
  virtual ~CgroupFiles() = default;
  virtual Result<std::string> Read(const std::string& path) const;
  virtual Error Write(const std::string& path, const std::string& value);
  // An existing folder is no error.
  virtual Error MakeDir(const std::string& path);
  // ENOENT is no error; EBUSY is ErrResourceGroupBusy.
  virtual Error RemoveDir(const std::string& path);
  // The names of the sub-folders of path; none when it is absent.
  virtual Result<std::vector<std::string>> Folders(const std::string& path) const;
};

// Where the process sits: the cgroup2 mount point and its path in the
// unified hierarchy (as /proc/self/cgroup gives it), and for each v1
// controller its mount point and path.
struct CgroupPlace {
  std::string UnifiedMount;  // empty: no unified hierarchy mounted
  std::string UnifiedPath;   // empty: the process is in none
  std::map<std::string, std::pair<std::string, std::string>> V1;  // controller -> (mount, path)
  pid_t Self = 0;
  // This process's place, from /proc/self/cgroup and /proc/self/mountinfo.
  static CgroupPlace OfThisProcess();
  // The place the text of a process's cgroup file and of its mount table
  // give (Self left 0): each "id:controllers:path" line, and the cgroup2 and
  // v1 cgroup mounts of the controllers the groups use.
  static CgroupPlace From(std::string_view cgroup, std::string_view mountinfo);
};

class ResourceGroup;

// The groups of one service: found once from its place in the hierarchies.
// On the unified hierarchy the first use moves the process into the leaf
// "service" of its cgroup and hands memory and cpu to that cgroup's children.
class ResourceGroups {
 public:
  ResourceGroups(CgroupFiles& files, CgroupPlace place);
  // The process's own, over the kernel's cgroup file system.
  static ResourceGroups& System();

  // Which hierarchy serves ("cgroup2", "cgroup1"), or the error naming what
  // is missing.
  Result<std::string> Hierarchy();
  // v2: the cgroup that holds the groups (the service's own) and the leaf
  // the service runs in.
  Result<std::string> GroupFolder();
  std::string ServiceLeaf();
  Result<ResourceGroup> Open(const std::string& name, bool create);
  Result<std::vector<std::string>> List(const std::string& prefix);

 private:
  struct layout {
    bool v2 = false;
    std::string unified;                    // v2: the folder of the groups
    std::map<std::string, std::string> v1;  // v1: controller -> folder of the groups
    Error err;
  };
  const layout& current();
  layout discover();
  Error settle(const std::string& folder, bool root);
  Error enable(const std::string& folder);

  CgroupFiles& files_;
  CgroupPlace place_;
  sync::Mutex mu_;
  bool found_ GUARDED_BY(mu_) = false;
  layout layout_ GUARDED_BY(mu_);
};

class ResourceGroup {
 public:
  // Which hierarchy serves on this host, or the error naming what is missing
  // (ResourceGroups::System()).
  static Result<std::string> Hierarchy();

  // The group of that name (1..64 letters, digits, '-' and '_'; not
  // "service"), made when create is set and it is absent. Opening without
  // create an absent group gives a group that Exists() says is absent.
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
  // Kills every process of the group and waits until it is empty, or ctx
  // ends. The wait is told by the kernel: on the unified hierarchy by the
  // group's cgroup.events ("populated 0"), else by the descriptors of the
  // processes it killed.
  Error Kill(const Context& ctx);
  Result<ResourceUsage> Usage() const;
  // Removes the group; ErrResourceGroupBusy while processes remain; absent is
  // no error.
  Error Remove();
  // Names of the groups of the service's folder that start with prefix.
  static Result<std::vector<std::string>> List(const std::string& prefix);

 private:
  // SIGKILL to the listed PIDs that are still members when signalled; the
  // descriptors of those signalled.
  std::vector<ProcessFD> signalMembers(const std::vector<pid_t>& listed) const;
  // Until cgroup.events says the group is empty: true then, false when a
  // round passed first; an error when the file cannot be watched.
  Result<bool> waitUnpopulated(const Context& ctx) const;
  Error waitKilled(const Context& ctx, bool byKernel, const std::vector<ProcessFD>& signalled) const;
  friend class ResourceGroups;
  CgroupFiles* files_ = nullptr;
  std::string name_;
  bool v2_ = false;
  // The first path is the one whose cgroup.procs tells the members.
  std::vector<std::string> paths_;
  std::string memoryPath_, cpuPath_, cpuacctPath_, freezerPath_;
};

}  // namespace qb::platform
