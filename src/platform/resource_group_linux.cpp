#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/process_fd.h"
#include "platform/resource_group.h"

namespace qb::platform {
namespace {

constexpr const char* kFolder = "quillbrook";

struct hierarchies {
  bool v2 = false;
  // v2: the unified folder; v1: one folder per controller, each the
  // service's own cgroup in that hierarchy joined with kFolder.
  std::string unified;
  std::map<std::string, std::string> v1;
  Error err;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Error writeFile(const std::string& path, const std::string& value) {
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

bool hasController(const std::string& listing, std::string_view name) {
  std::istringstream words(listing);
  std::string w;
  while (words >> w) {
    if (w == name) return true;
  }
  return false;
}

hierarchies discover() {
  hierarchies h;
  // The service's own place in each hierarchy.
  std::map<std::string, std::string> own;  // controller (or "" for v2) -> path
  std::istringstream cg(readAll("/proc/self/cgroup"));
  std::string line;
  while (std::getline(cg, line)) {
    auto parts = split(line, ':');
    if (parts.size() < 3) continue;
    std::string path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[1].empty()) {
      own[""] = path;
    } else {
      for (const std::string& c : split(parts[1], ',')) own[c] = path;
    }
  }
  // Where each hierarchy is mounted.
  std::string v2mount;
  std::map<std::string, std::string> mounts;
  std::istringstream mi(readAll("/proc/self/mountinfo"));
  while (std::getline(mi, line)) {
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream pre(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    pre >> id >> parent >> dev >> root >> point;
    std::istringstream post(line.substr(dash + 3));
    std::string fstype, source, options;
    post >> fstype >> source >> options;
    if (fstype == "cgroup2" && v2mount.empty()) v2mount = point;
    if (fstype == "cgroup") {
      for (const std::string& o : split(options, ',')) {
        if (o == "memory" || o == "cpu" || o == "cpuacct" || o == "pids" || o == "freezer") mounts.emplace(o, point);
      }
    }
  }
  if (!v2mount.empty() && own.contains("")) {
    std::string self = v2mount + (own[""] == "/" ? "" : own[""]);
    std::string controllers = readAll(self + "/cgroup.controllers");
    if (hasController(controllers, "memory") && hasController(controllers, "cpu")) {
      h.v2 = true;
      h.unified = self + "/" + kFolder;
      return h;
    }
  }
  for (const char* needed : {"memory", "cpu"}) {
    if (!mounts.contains(needed) || !own.contains(needed)) {
      h.err = Errorf("%s controller (neither the unified hierarchy nor a v1 hierarchy offers it): %w", needed,
                     ErrResourceControllerUnavailable);
      return h;
    }
  }
  for (auto& [controller, point] : mounts) {
    if (!own.contains(controller)) continue;
    const std::string& path = own[controller];
    h.v1[controller] = point + (path == "/" ? "" : path) + "/" + kFolder;
  }
  return h;
}

const hierarchies& host() {
  static const hierarchies h = discover();
  return h;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Error makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return SysError("create resource group " + path, errno);
  return {};
}

std::uint64_t numberAfter(const std::string& text, std::string_view key) {
  std::istringstream lines(text);
  std::string k;
  std::uint64_t v = 0;
  while (lines >> k >> v) {
    if (k == key) return v;
  }
  return 0;
}

}  // namespace

Result<std::string> ResourceGroup::Hierarchy() {
  const hierarchies& h = host();
  if (h.err) return Fail(h.err);
  return std::string(h.v2 ? "cgroup2" : "cgroup1");
}

Result<ResourceGroup> ResourceGroup::Open(const std::string& name, bool create) {
  if (!validName(name)) return Fail(Errorf("resource group name %q is invalid", name));
  const hierarchies& h = host();
  if (h.err) return Fail(h.err);
  ResourceGroup g;
  g.name_ = name;
  g.v2_ = h.v2;
  if (h.v2) {
    std::string path = h.unified + "/" + name;
    if (create) {
      QB_CHECK(makeDir(h.unified));
      // The controllers reach the groups only when every level above them
      // hands them down.
      std::string parent = h.unified.substr(0, h.unified.rfind('/'));
      for (const std::string& level : {parent, h.unified}) {
        if (Error err = writeFile(level + "/cgroup.subtree_control", "+memory +cpu")) {
          return Fail(Errorf("delegate memory and cpu controllers: %w: %w", err, ErrResourceControllerUnavailable));
        }
      }
      QB_CHECK(makeDir(path));
    }
    g.paths_ = {path};
    g.memoryPath_ = g.cpuPath_ = g.cpuacctPath_ = g.freezerPath_ = path;
    return g;
  }
  // The memory hierarchy first: its member list is the group's.
  std::vector<std::string> order = {"memory", "cpu", "cpuacct", "pids", "freezer"};
  for (const std::string& controller : order) {
    auto it = h.v1.find(controller);
    if (it == h.v1.end()) continue;
    std::string path = it->second + "/" + name;
    // cpu and cpuacct are often mounted together: one folder serves both.
    if (std::find(g.paths_.begin(), g.paths_.end(), path) != g.paths_.end()) {
      if (controller == "cpuacct") g.cpuacctPath_ = path;
      continue;
    }
    if (create) {
      QB_CHECK(makeDir(it->second));
      QB_CHECK(makeDir(path));
    }
    g.paths_.push_back(path);
    if (controller == "memory") g.memoryPath_ = path;
    if (controller == "cpu") g.cpuPath_ = path;
    if (controller == "cpuacct") g.cpuacctPath_ = path;
    if (controller == "freezer") g.freezerPath_ = path;
  }
  return g;
}

bool ResourceGroup::Exists() const {
  struct stat st {};
  return !paths_.empty() && ::stat(paths_.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error ResourceGroup::SetLimits(const ResourceLimits& limits) {
  if (limits.CPUWeight < 1 || limits.CPUWeight > 100) return Errorf("cpu weight %d is out of range", limits.CPUWeight);
  if (v2_) {
    QB_CHECK(writeFile(memoryPath_ + "/memory.max", limits.MemoryBytes == 0 ? "max" : std::to_string(limits.MemoryBytes)));
    // Swap would let a group past its ceiling without the kernel ending it.
    if (limits.MemoryBytes != 0) (void)writeFile(memoryPath_ + "/memory.swap.max", "0");
    QB_CHECK(writeFile(cpuPath_ + "/cpu.weight", std::to_string(limits.CPUWeight)));
    std::string max = limits.CPUCapMilli == 0 ? "max 100000" : std::to_string(limits.CPUCapMilli * 100ULL) + " 100000";
    return writeFile(cpuPath_ + "/cpu.max", max);
  }
  QB_CHECK(writeFile(memoryPath_ + "/memory.limit_in_bytes",
                     limits.MemoryBytes == 0 ? "-1" : std::to_string(limits.MemoryBytes)));
  if (limits.MemoryBytes != 0) (void)writeFile(memoryPath_ + "/memory.swappiness", "0");
  // 1024 shares is an ordinary group's; the weight scales it.
  QB_CHECK(writeFile(cpuPath_ + "/cpu.shares", std::to_string(std::max<std::uint32_t>(2, limits.CPUWeight * 1024 / 100))));
  QB_CHECK(writeFile(cpuPath_ + "/cpu.cfs_period_us", "100000"));
  return writeFile(cpuPath_ + "/cpu.cfs_quota_us",
                   limits.CPUCapMilli == 0 ? "-1" : std::to_string(limits.CPUCapMilli * 100ULL));
}

Error ResourceGroup::AddProcess(pid_t pid) {
  for (const std::string& path : paths_) {
    if (Error err = writeFile(path + "/cgroup.procs", std::to_string(pid))) {
      return Errorf("join resource group %s: %w", name_, err);
    }
  }
  return {};
}

Result<std::vector<pid_t>> ResourceGroup::Processes() const {
  std::vector<pid_t> pids;
  if (paths_.empty()) return pids;
  std::string file = paths_.front() + "/cgroup.procs";
  std::ifstream in(file);
  if (!in) {
    if (!Exists()) return pids;
    return Fail(SysError("read " + file, errno));
  }
  long pid = 0;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  std::sort(pids.begin(), pids.end());
  return pids;
}

Error ResourceGroup::Kill(const Context& ctx) {
  if (!Exists()) return {};
  if (v2_ && writeFile(paths_.front() + "/cgroup.kill", "1")) {
    // A kernel without cgroup.kill: the members are signalled one by one.
  }
  for (;;) {
    std::vector<pid_t> pids = QB_TRY(Processes());
    if (pids.empty()) break;
    // Frozen, the members cannot start new processes while they are ended.
    bool frozen = !freezerPath_.empty() && !v2_ && !writeFile(freezerPath_ + "/freezer.state", "FROZEN");
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    if (frozen) (void)writeFile(freezerPath_ + "/freezer.state", "THAWED");
    if (ctx.Err()) return Cause(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

Result<ResourceUsage> ResourceGroup::Usage() const {
  ResourceUsage u;
  if (v2_) {
    u.MemoryBytes = std::strtoull(readAll(memoryPath_ + "/memory.current").c_str(), nullptr, 10);
    u.CPUNanos = numberAfter(readAll(cpuPath_ + "/cpu.stat"), "usage_usec") * 1000;
    u.OOMKills = numberAfter(readAll(memoryPath_ + "/memory.events"), "oom_kill");
    return u;
  }
  u.MemoryBytes = std::strtoull(readAll(memoryPath_ + "/memory.usage_in_bytes").c_str(), nullptr, 10);
  if (!cpuacctPath_.empty()) u.CPUNanos = std::strtoull(readAll(cpuacctPath_ + "/cpuacct.usage").c_str(), nullptr, 10);
  u.OOMKills = numberAfter(readAll(memoryPath_ + "/memory.oom_control"), "oom_kill");
  return u;
}

Error ResourceGroup::Remove() {
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0) {
      if (errno == ENOENT) continue;
      if (errno == EBUSY) return Errorf("remove resource group %s: %w", name_, ErrResourceGroupBusy);
      return SysError("remove resource group " + *it, errno);
    }
  }
  return {};
}

Result<std::vector<std::string>> ResourceGroup::List(const std::string& prefix) {
  const hierarchies& h = host();
  if (h.err) return Fail(h.err);
  std::string folder = h.v2 ? h.unified : h.v1.at("memory");
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return names;
    return Fail(SysError("list resource groups " + folder, errno));
  }
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (e->d_type == DT_DIR && n != "." && n != ".." && n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qb::platform
