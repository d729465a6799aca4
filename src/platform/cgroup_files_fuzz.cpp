// The cgroup files the resource groups read: the service's own
// /proc/self/cgroup and mount table, then the files of the hierarchy that
// the kernel writes and the groups' processes change (cgroup.controllers,
// cgroup.procs, cgroup.subtree_control, the memory and processor counters,
// cgroup.events). The input is those files in that order, each ended by a
// line "--"; the groups find their place and open a group over a file
// system that answers each read with its part. A place is absolute where
// it is found, and the only process the groups move is the service.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cgroup_text.h"
#include "platform/resource_group.h"
#include "support/fuzz_fault.h"

namespace {

constexpr pid_t kSelf = 4242;

// The parts of the input, in the order of kFiles.
const std::vector<std::string_view> kFiles = {"cgroup.controllers", "cgroup.procs", "cgroup.subtree_control",
                                              "memory.current",     "cpu.stat",     "memory.events",
                                              "cgroup.events"};

class partFiles final : public qb::platform::CgroupFiles {
 public:
  explicit partFiles(std::map<std::string, std::string, std::less<>> parts) : parts_(std::move(parts)) {}
  qb::Result<std::string> Read(const std::string& path) const override {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // The v1 names of the counters read the same parts.
    auto it = parts_.find(name == "memory.usage_in_bytes" ? "memory.current"
                          : name == "cpuacct.usage"       ? "memory.current"
                          : name == "memory.oom_control"  ? "memory.events"
                                                          : name);
    if (it == parts_.end()) return qb::Fail(qb::Error::New("no such file"));
    return it->second;
  }
  qb::Error Write(const std::string& path, const std::string& value) override {
    if (path.ends_with("/cgroup.procs") && value != std::to_string(kSelf)) qb::test::FuzzFault("moved a stranger");
    return {};
  }
  qb::Error MakeDir(const std::string& path) override {
    if (path.empty() || path.front() != '/') qb::test::FuzzFault("a group folder that is not absolute");
    return {};
  }
  qb::Error RemoveDir(const std::string&) override { return {}; }
  qb::Result<std::vector<std::string>> Folders(const std::string&) const override {
    return std::vector<std::string>{"service", "game"};
  }

 private:
  std::map<std::string, std::string, std::less<>> parts_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() < 2 + kFiles.size()) {
    const std::size_t end = text.find("\n--\n");
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 4);
  }
  parts.resize(2 + kFiles.size());
  qb::platform::CgroupPlace place = qb::platform::CgroupPlace::From(parts[0], parts[1]);
  place.Self = kSelf;
  if (!place.UnifiedMount.empty() && place.UnifiedMount.front() != '/') qb::test::FuzzFault("a relative mount");
  std::map<std::string, std::string, std::less<>> files;
  for (std::size_t i = 0; i < kFiles.size(); ++i) files.emplace(kFiles[i], parts[2 + i]);
  partFiles fs(std::move(files));
  qb::platform::ResourceGroups groups(fs, place);
  if (groups.Hierarchy()) {
    (void)groups.List("g");
    if (auto group = groups.Open("game", true)) (void)group->Usage();
  }
  (void)qb::platform::CgroupUnpopulated(parts.back());
  return 0;
}
