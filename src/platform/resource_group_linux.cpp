#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/cgroup_text.h"
#include "platform/mount_table.h"
#include "platform/process_fd.h"
#include "platform/resource_group.h"

namespace qb::platform {
namespace {

constexpr const char* kFolder = "quillbrook";
// The leaf of the service's own process on the unified hierarchy.
constexpr const char* kServiceLeaf = "service";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string join(const std::string& mount, const std::string& path) {
  return mount + (path == "/" ? "" : path);
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == kServiceLeaf) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::vector<CgroupMembership> ParseCgroupMemberships(std::string_view text) {
  std::vector<CgroupMembership> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    out.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return out;
}

std::vector<pid_t> CgroupMembers(std::string_view procs) {
  std::vector<pid_t> pids;
  std::istringstream in{std::string(procs)};
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool CgroupListHas(std::string_view listing, std::string_view word) {
  std::istringstream words{std::string(listing)};
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

std::uint64_t CgroupCounter(std::string_view text, std::string_view key) {
  std::istringstream lines{std::string(text)};
  std::string k;
  std::uint64_t v = 0;
  while (lines >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

bool CgroupUnpopulated(std::string_view events) {
  std::istringstream in{std::string(events)};
  for (std::string key, value; in >> key >> value;) {
    if (key == "populated") return value == "0";
  }
  return false;
}

Result<std::string> CgroupFiles::Read(const std::string& path) const {
  std::ifstream in(path);
  if (!in) return Fail(SysError("read " + path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error CgroupFiles::Write(const std::string& path, const std::string& value) {
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return SysError("open " + path, errno);
  bool ok = std::fputs(value.c_str(), f) >= 0;
  int err = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return SysError("write " + path, err);
  return {};
}

Error CgroupFiles::MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("create resource group " + path, errno);
  return {};
}

Error CgroupFiles::RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  if (errno == EBUSY) return Errorf("remove resource group %s: %w", path, ErrResourceGroupBusy);
  return SysError("remove resource group " + path, errno);
}

Result<std::vector<std::string>> CgroupFiles::Folders(const std::string& path) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return names;
    return Fail(SysError("list resource groups " + path, errno));
  }
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (e->d_type == DT_DIR && n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

CgroupPlace CgroupPlace::OfThisProcess() {
  CgroupPlace place = From(readAll("/proc/self/cgroup"), readAll("/proc/self/mountinfo"));
  place.Self = ::getpid();
  return place;
}

CgroupPlace CgroupPlace::From(std::string_view cgroup, std::string_view mountinfo) {
  CgroupPlace place;
  std::map<std::string, std::string> own;  // controller (or "" for v2) -> path
  for (const CgroupMembership& m : ParseCgroupMemberships(cgroup)) {
    if (m.Controllers.empty()) {
      own[""] = m.Path;
    } else {
      for (const std::string& c : split(m.Controllers, ',')) own[c] = m.Path;
    }
  }
  for (const MountEntry& mount : ParseMountInfo(mountinfo)) {
    if (mount.FileSystem == "cgroup2" && place.UnifiedMount.empty()) {
      place.UnifiedMount = mount.MountPoint;
      if (own.contains("")) place.UnifiedPath = own[""];
    }
    if (mount.FileSystem == "cgroup") {
      for (const std::string& o : split(mount.SuperOptions, ',')) {
        if ((o == "memory" || o == "cpu" || o == "cpuacct" || o == "pids" || o == "freezer") && own.contains(o)) {
          place.V1.emplace(o, std::make_pair(mount.MountPoint, own[o]));
        }
      }
    }
  }
  return place;
}

ResourceGroups::ResourceGroups(CgroupFiles& files, CgroupPlace place) : files_(files), place_(std::move(place)) {}

ResourceGroups& ResourceGroups::System() {
  static CgroupFiles files;
  static ResourceGroups groups(files, CgroupPlace::OfThisProcess());
  return groups;
}

std::string ResourceGroups::ServiceLeaf() {
  const layout& l = current();
  return l.v2 ? l.unified + "/" + kServiceLeaf : std::string();
}

Result<std::string> ResourceGroups::GroupFolder() {
  const layout& l = current();
  if (l.err) return Fail(l.err);
  return l.v2 ? l.unified : l.v1.at("memory");
}

const ResourceGroups::layout& ResourceGroups::current() {
  // Found once: the move into the leaf happens on the first use, before any
  // group (or a process the service starts) exists.
  sync::MutexLock lock(mu_);
  if (!found_) {
    layout_ = discover();
    found_ = true;
  }
  return layout_;
}

ResourceGroups::layout ResourceGroups::discover() {
  layout l;
  if (!place_.UnifiedMount.empty() && !place_.UnifiedPath.empty()) {
    std::string path = place_.UnifiedPath;
    // Already in the leaf (a second look, or a process started inside it):
    // the groups are its siblings.
    const std::string tail = std::string("/") + kServiceLeaf;
    if (path.size() > tail.size() && path.ends_with(tail)) path.resize(path.size() - tail.size());
    if (path.empty()) path = "/";
    // In the root cgroup (a container, a bare host) the groups get a folder
    // of their own beside the system's.
    const bool root = path == "/";
    const std::string folder = root ? place_.UnifiedMount + "/" + kFolder : join(place_.UnifiedMount, path);
    const std::string above = root ? place_.UnifiedMount : folder;
    auto offered = files_.Read(above + "/cgroup.controllers");
    if (offered && CgroupListHas(*offered, "memory") && CgroupListHas(*offered, "cpu")) {
      l.v2 = true;
      l.unified = folder;
      if (Error err = settle(folder, root)) l.err = err;
      return l;
    }
  }
  bool v1 = place_.V1.contains("memory") && place_.V1.contains("cpu");
  if (!v1) {
    const char* missing = place_.V1.contains("memory") ? "cpu" : "memory";
    l.err = Errorf("%s controller (neither the unified hierarchy nor a v1 hierarchy offers it): %w", missing,
                   ErrResourceControllerUnavailable);
    return l;
  }
  for (auto& [controller, where] : place_.V1) l.v1[controller] = join(where.first, where.second) + "/" + kFolder;
  return l;
}

Error ResourceGroups::enable(const std::string& folder) {
  auto enabled = files_.Read(folder + "/cgroup.subtree_control");
  if (enabled && CgroupListHas(*enabled, "memory") && CgroupListHas(*enabled, "cpu")) return {};
  if (Error err = files_.Write(folder + "/cgroup.subtree_control", "+memory +cpu")) {
    return Errorf("delegate memory and cpu controllers in %s: %w: %w", folder, err, ErrResourceControllerUnavailable);
  }
  return {};
}

Error ResourceGroups::settle(const std::string& folder, bool root) {
  if (root) {
    // The root cgroup is exempt from the rule that a cgroup with processes
    // hands no controllers down; the groups' folder holds none.
    QB_CHECK(enable(place_.UnifiedMount));
    QB_CHECK(files_.MakeDir(folder));
    return enable(folder);
  }
  // A cgroup shared with other processes (a login session's) is not the
  // service's to rearrange: only a delegated one of its own serves.
  auto listed = files_.Read(folder + "/cgroup.procs");
  if (!listed) return Errorf("read the service's cgroup: %w: %w", listed.error(), ErrResourceControllerUnavailable);
  std::vector<pid_t> members = CgroupMembers(*listed);
  for (pid_t pid : members) {
    if (pid != place_.Self) {
      return Errorf(
          "cgroup %s holds processes other than the service's (pid %d): it needs a cgroup delegated to it, as its "
          "systemd unit gives: %w",
          folder, pid, ErrResourceControllerUnavailable);
    }
  }
  const std::string leaf = folder + "/" + kServiceLeaf;
  if (Error err = files_.MakeDir(leaf)) return Errorf("%w: %w", err, ErrResourceControllerUnavailable);
  if (!members.empty()) {
    if (Error err = files_.Write(leaf + "/cgroup.procs", std::to_string(place_.Self))) {
      return Errorf("move the service into its leaf %s: %w: %w", leaf, err, ErrResourceControllerUnavailable);
    }
  }
  return enable(folder);
}

Result<ResourceGroup> ResourceGroups::Open(const std::string& name, bool create) {
  if (!validName(name)) return Fail(Errorf("resource group name %q is invalid", name));
  const layout& l = current();
  if (l.err) return Fail(l.err);
  ResourceGroup g;
  g.files_ = &files_;
  g.name_ = name;
  g.v2_ = l.v2;
  if (l.v2) {
    std::string path = l.unified + "/" + name;
    if (create) QB_CHECK(files_.MakeDir(path));
    g.paths_ = {path};
    g.memoryPath_ = g.cpuPath_ = g.cpuacctPath_ = g.freezerPath_ = path;
    return g;
  }
  // The memory hierarchy first: its member list is the group's.
  std::vector<std::string> order = {"memory", "cpu", "cpuacct", "pids", "freezer"};
  for (const std::string& controller : order) {
    auto it = l.v1.find(controller);
    if (it == l.v1.end()) continue;
    std::string path = it->second + "/" + name;
    // cpu and cpuacct are often mounted together: one folder serves both.
    if (std::find(g.paths_.begin(), g.paths_.end(), path) != g.paths_.end()) {
      if (controller == "cpuacct") g.cpuacctPath_ = path;
      continue;
    }
    if (create) {
      QB_CHECK(files_.MakeDir(it->second));
      QB_CHECK(files_.MakeDir(path));
    }
    g.paths_.push_back(path);
    if (controller == "memory") g.memoryPath_ = path;
    if (controller == "cpu") g.cpuPath_ = path;
    if (controller == "cpuacct") g.cpuacctPath_ = path;
    if (controller == "freezer") g.freezerPath_ = path;
  }
  return g;
}

Result<std::string> ResourceGroups::Hierarchy() {
  const layout& l = current();
  if (l.err) return Fail(l.err);
  return std::string(l.v2 ? "cgroup2" : "cgroup1");
}

Result<std::vector<std::string>> ResourceGroups::List(const std::string& prefix) {
  std::string folder = QB_TRY(GroupFolder());
  std::vector<std::string> names;
  for (std::string& n : QB_TRY(files_.Folders(folder))) {
    // The service's own leaf is no group, whatever the prefix.
    if (n != kServiceLeaf && n.compare(0, prefix.size(), prefix) == 0) names.push_back(std::move(n));
  }
  return names;
}

Result<std::string> ResourceGroup::Hierarchy() { return ResourceGroups::System().Hierarchy(); }

Result<ResourceGroup> ResourceGroup::Open(const std::string& name, bool create) {
  return ResourceGroups::System().Open(name, create);
}

Result<std::vector<std::string>> ResourceGroup::List(const std::string& prefix) {
  return ResourceGroups::System().List(prefix);
}

bool ResourceGroup::Exists() const {
  struct stat st {};
  return !paths_.empty() && ::stat(paths_.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error ResourceGroup::SetLimits(const ResourceLimits& limits) {
  if (limits.CPUWeight < 1 || limits.CPUWeight > 100) return Errorf("cpu weight %d is out of range", limits.CPUWeight);
  if (v2_) {
    QB_CHECK(files_->Write(memoryPath_ + "/memory.max", limits.MemoryBytes == 0 ? "max" : std::to_string(limits.MemoryBytes)));
    // Swap would let a group past its ceiling without the kernel ending it.
    if (limits.MemoryBytes != 0) (void)files_->Write(memoryPath_ + "/memory.swap.max", "0");
    QB_CHECK(files_->Write(cpuPath_ + "/cpu.weight", std::to_string(limits.CPUWeight)));
    std::string max = limits.CPUCapMilli == 0 ? "max 100000" : std::to_string(limits.CPUCapMilli * 100ULL) + " 100000";
    return files_->Write(cpuPath_ + "/cpu.max", max);
  }
  QB_CHECK(files_->Write(memoryPath_ + "/memory.limit_in_bytes",
                     limits.MemoryBytes == 0 ? "-1" : std::to_string(limits.MemoryBytes)));
  if (limits.MemoryBytes != 0) (void)files_->Write(memoryPath_ + "/memory.swappiness", "0");
  // 1024 shares is an ordinary group's; the weight scales it.
  QB_CHECK(files_->Write(cpuPath_ + "/cpu.shares", std::to_string(std::max<std::uint32_t>(2, limits.CPUWeight * 1024 / 100))));
  QB_CHECK(files_->Write(cpuPath_ + "/cpu.cfs_period_us", "100000"));
  return files_->Write(cpuPath_ + "/cpu.cfs_quota_us",
                   limits.CPUCapMilli == 0 ? "-1" : std::to_string(limits.CPUCapMilli * 100ULL));
}

Error ResourceGroup::AddProcess(pid_t pid) {
  for (const std::string& path : paths_) {
    if (Error err = files_->Write(path + "/cgroup.procs", std::to_string(pid))) {
      return Errorf("join resource group %s: %w", name_, err);
    }
  }
  return {};
}

Result<std::vector<pid_t>> ResourceGroup::Processes() const {
  if (paths_.empty() || !Exists()) return std::vector<pid_t>{};
  auto listed = files_->Read(paths_.front() + "/cgroup.procs");
  if (!listed) {
    if (!Exists()) return std::vector<pid_t>{};
    return Fail(listed.error());
  }
  return CgroupMembers(*listed);
}

// A PID read from the member list may have ended and been given to an
// unrelated process by the time it is signalled. Each is opened first and
// listed again after: a process its descriptor shows still running then held
// that PID all along, so it is the member the second list names. The
// descriptors of the members signalled are handed back, for the wait.
std::vector<ProcessFD> ResourceGroup::signalMembers(const std::vector<pid_t>& listed) const {
  std::vector<ProcessFD> opened;
  for (pid_t pid : listed) {
    if (auto p = ProcessFD::Open(pid)) opened.push_back(std::move(*p));
  }
  if (opened.empty()) return {};
  auto again = Processes();
  if (!again) return {};  // the next round lists them again
  std::vector<ProcessFD> signalled;
  for (ProcessFD& p : opened) {
    if (std::find(again->begin(), again->end(), p.pid()) == again->end() || p.Exited()) continue;
    if (!p.Signal(SIGKILL)) signalled.push_back(std::move(p));
  }
  return signalled;
}

namespace {

// How long one round of Kill waits before it lists the members again (a
// member forked meanwhile by a process the kernel had not yet ended), and
// how often a wait looks at its context.
constexpr int kKillRoundMs = 1000;
constexpr int kContextCheckMs = 100;

class ownedFD {
 public:
  explicit ownedFD(int fd) : fd_(fd) {}
  ~ownedFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  ownedFD(const ownedFD&) = delete;
  ownedFD& operator=(const ownedFD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Polls fds for up to the round, a slice at a time so that an ended context
// is seen; the number of ready descriptors (0 when the round passed).
Result<int> pollRound(const Context& ctx, std::vector<pollfd>& fds) {
  for (int waited = 0; waited < kKillRoundMs; waited += kContextCheckMs) {
    if (ctx.Err()) return Fail(Cause(ctx));
    const int rc = ::poll(fds.data(), fds.size(), kContextCheckMs);
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return Fail(SysError("wait for resource group", errno));
  }
  return 0;
}

}  // namespace

// The unified hierarchy says when a group has no process left: its
// cgroup.events reads "populated 0", and the kernel reports each change of
// the file as a modification, which inotify passes on. Absent (the v1
// hierarchies, a kernel without the file), the wait cannot be made here.
Result<bool> ResourceGroup::waitUnpopulated(const Context& ctx) const {
  const std::string events = paths_.front() + "/cgroup.events";
  ownedFD watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch.get() < 0) return Fail(SysError("watch " + events, errno));
  // The watch comes first, then the read: a change between them is not lost.
  if (::inotify_add_watch(watch.get(), events.c_str(), IN_MODIFY) < 0) return Fail(SysError("watch " + events, errno));
  for (;;) {
    auto text = files_->Read(events);
    if (!text) return Fail(text.error());
    if (CgroupUnpopulated(*text)) return true;
    std::vector<pollfd> fds{{watch.get(), POLLIN, 0}};
    if (QB_TRY(pollRound(ctx, fds)) == 0) return false;
    char buf[4096];
    while (::read(watch.get(), buf, sizeof buf) > 0) {
    }
  }
}

// Waits until the round's kill has done its work: the group unpopulated
// (unified hierarchy), or else the processes it signalled exited (their
// descriptors turn readable). A round with neither to wait for (the members
// listed had already exited and wait for their parent to reap them) pauses
// briefly before the members are listed again.
Error ResourceGroup::waitKilled(const Context& ctx, bool byKernel, const std::vector<ProcessFD>& signalled) const {
  if (byKernel) {
    auto emptied = waitUnpopulated(ctx);
    if (emptied || !Exists()) return {};
    if (ctx.Err()) return Cause(ctx);
    // No events to watch: wait for the processes themselves below.
  }
  std::vector<pollfd> fds;
  for (const ProcessFD& p : signalled) {
    if (!p.Exited()) fds.push_back({p.fd(), POLLIN, 0});
  }
  if (fds.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ctx.Err() ? Cause(ctx) : Error();
  }
  while (!fds.empty()) {
    if (QB_TRY(pollRound(ctx, fds)) == 0) return {};
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
  }
  return {};
}

Error ResourceGroup::Kill(const Context& ctx) {
  if (!Exists()) return {};
  for (;;) {
    std::vector<pid_t> pids = QB_TRY(Processes());
    if (pids.empty()) break;
    // cgroup.kill ends exactly the members, and those forking meanwhile; a
    // kernel without it has the members signalled one by one.
    const bool byKernel = v2_ && !files_->Write(paths_.front() + "/cgroup.kill", "1");
    std::vector<ProcessFD> signalled;
    if (byKernel) {
      // For the wait, should the group have no events file to watch.
      for (pid_t pid : pids) {
        if (auto p = ProcessFD::Open(pid)) signalled.push_back(std::move(*p));
      }
    } else {
      // Frozen, the members cannot start new processes while they are ended.
      bool frozen = !freezerPath_.empty() && !v2_ && !files_->Write(freezerPath_ + "/freezer.state", "FROZEN");
      signalled = signalMembers(pids);
      if (frozen) (void)files_->Write(freezerPath_ + "/freezer.state", "THAWED");
    }
    if (ctx.Err()) return Cause(ctx);
    QB_CHECK(waitKilled(ctx, byKernel, signalled));
  }
  return {};
}

Result<ResourceUsage> ResourceGroup::Usage() const {
  ResourceUsage u;
  auto readText = [this](const std::string& path) { return files_->Read(path).value_or(std::string()); };
  if (v2_) {
    u.MemoryBytes = std::strtoull(readText(memoryPath_ + "/memory.current").c_str(), nullptr, 10);
    u.CPUNanos = CgroupCounter(readText(cpuPath_ + "/cpu.stat"), "usage_usec") * 1000;
    u.OOMKills = CgroupCounter(readText(memoryPath_ + "/memory.events"), "oom_kill");
    return u;
  }
  u.MemoryBytes = std::strtoull(readText(memoryPath_ + "/memory.usage_in_bytes").c_str(), nullptr, 10);
  if (!cpuacctPath_.empty()) u.CPUNanos = std::strtoull(readText(cpuacctPath_ + "/cpuacct.usage").c_str(), nullptr, 10);
  u.OOMKills = CgroupCounter(readText(memoryPath_ + "/memory.oom_control"), "oom_kill");
  return u;
}

Error ResourceGroup::Remove() {
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (Error err = files_->RemoveDir(*it)) {
      if (Is(err, ErrResourceGroupBusy)) return Errorf("remove resource group %s: %w", name_, ErrResourceGroupBusy);
      return err;
    }
  }
  return {};
}

}  // namespace qb::platform
