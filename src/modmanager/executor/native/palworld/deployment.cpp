// The verdict on what the game's deployment left under the install: every
// expected file present with its fixed content, nothing outside the areas
// the game may write, every quota kept, every generated control consistent.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/encoding/ascii.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native/palworld/internal.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::executor::native::palworld {

namespace {

constexpr std::size_t kMaxDeployed = 64;
constexpr std::size_t kMaxRetired = 64;
constexpr std::size_t kMaxObservedFiles = 100000;
constexpr std::size_t kMaxControlFiles = 256;
constexpr std::size_t kMaxControlBytes = 1048576;

// One mutable scope of a deployed description, bound to its owner.
struct boundMutableScope {
  std::size_t pkgIndex = 0;
  std::string ownerName;
  std::string foldedRoot;
  workshoprules::MutableScope scope;
};

std::string managedFolder(const std::string& name) { return std::string(kManagedRoot) + "/" + name; }

}  // namespace

Error CheckDeployment(const std::vector<Description>& active, const std::vector<Description>& preserved,
                      const std::vector<Description>& retired, const Observation& observed) {
  using F = descriptionFields;
  // 1. Limits.
  if (active.size() + preserved.size() > kMaxDeployed || retired.size() > kMaxRetired ||
      observed.Files.size() > kMaxObservedFiles || observed.Controls.size() > kMaxControlFiles) {
    return conflict();
  }
  std::unordered_map<std::string, const Output*> fixed;
  std::unordered_map<std::string, std::uint64_t> exactMutable;
  std::unordered_map<std::string, const Description*> activeByName;
  std::map<std::string, bool> shared;
  std::uint64_t byteBudget = 0, fileBudget = 0, mutableBudget = 0;
  // 2. Retired descriptions: only their game-written paths may remain.
  for (const Description& d : retired) {
    const auto& f = F::of(d);
    if (f.outputs.empty()) return conflict();
    if (!f.sharedName.empty()) shared[f.sharedName] = false;
    bool any = false;
    for (const Output& o : f.outputs) {
      if (o.Class != kClassMutableData) continue;
      exactMutable[o.File.Path.String()] = f.maxMutable;
      any = true;
    }
    if (any) mutableBudget += f.maxMutable;
  }
  // 3. The deployed descriptions: active first, then preserved.
  std::vector<const Description*> deployed;
  for (const Description& d : active) deployed.push_back(&d);
  for (const Description& d : preserved) deployed.push_back(&d);
  std::set<std::string> seen;
  std::vector<boundMutableScope> dynamicScopes;
  for (std::size_t i = 0; i < deployed.size(); ++i) {
    const auto& f = F::of(*deployed[i]);
    if (!seen.insert(encoding::ToLowerASCII(f.info.PackageName)).second || f.outputs.empty()) return conflict();
    if (i < active.size()) activeByName[encoding::ToLowerASCII(f.info.PackageName)] = deployed[i];
    if (!f.sharedName.empty()) shared[f.sharedName] = i < active.size();
    byteBudget += f.maxBytes;
    fileBudget += f.maxFiles;
    mutableBudget += f.maxMutable;
    for (const Output& o : f.outputs) {
      if (o.Class == kClassMutableData) {
        exactMutable[o.File.Path.String()] = f.maxMutable;
      } else if (!fixed.emplace(o.File.Path.String(), &o).second) {
        return conflict();
      }
    }
    for (const workshoprules::MutableScope& scope : f.mutableScopes) {
      if (scope.Validate() || f.maxMutable == 0 || f.maxMutableFiles == 0) return conflict();
      const std::string folded = managedpaths::foldPath(scope.RootPath);
      for (const boundMutableScope& b : dynamicScopes) {
        if (workshoprules::PathsOverlap(folded, b.foldedRoot)) return conflict();
      }
      dynamicScopes.push_back({i, f.info.PackageName, folded, scope});
    }
  }
  // 4. No package's fixed output in another package's scope.
  for (const auto& [path, o] : fixed) {
    const std::string folded = managedpaths::foldPath(path);
    for (const boundMutableScope& b : dynamicScopes) {
      if (b.ownerName != o->Owner && workshoprules::PathsOverlap(folded, b.foldedRoot)) return conflict();
    }
  }
  // 5. Dependencies are met by active packages of exactly the pinned version.
  for (const Description& d : active) {
    const auto& f = F::of(d);
    for (const std::string& name : f.info.Dependencies) {
      auto it = activeByName.find(encoding::ToLowerASCII(name));
      if (it == activeByName.end()) return conflict();
      const auto& dep = F::of(*it->second);
      auto pin = f.dependencies.find(name);
      const packagePin want = pin == f.dependencies.end() ? packagePin{} : pin->second;
      if (dep.info.PackageName != name || dep.pin != want) return conflict();
    }
  }
  // 6. The expected tree can exist.
  {
    std::vector<std::string> paths;
    for (const auto& [path, o] : fixed) paths.push_back(path);
    for (const auto& [path, limit] : exactMutable) paths.push_back(path);
    if (outputTree(paths)) return conflict();
  }
  // 7. Every observed file.
  std::uint64_t fixedBytes = 0, fixedFiles = 0, mutableBytes = 0;
  std::vector<std::uint64_t> dynamicBytes(deployed.size()), dynamicFiles(deployed.size());
  std::unordered_map<std::string, const File*> files;
  std::vector<std::string> observedPaths;
  for (const File& file : observed.Files) {
    const std::string& path = file.Path.String();
    observedPaths.push_back(path);
    if (file.SHA256.Validate()) return conflict();
    if (auto it = fixed.find(path); it != fixed.end()) {
      const Output& o = *it->second;
      if (file.Size > byteBudget - fixedBytes) return conflict();
      if (o.Class == kClassCode && (file.Size != o.File.Size || file.SHA256 != o.File.SHA256)) return conflict();
      fixedBytes += file.Size;
      ++fixedFiles;
    } else if (auto m = exactMutable.find(path); m != exactMutable.end()) {
      if (file.Size > m->second || file.Size > mutableBudget - mutableBytes) return conflict();
      mutableBytes += file.Size;
    } else {
      const boundMutableScope* chosen = nullptr;
      std::uint8_t depth = 0;
      for (const boundMutableScope& b : dynamicScopes) {
        auto [d, inside] = managedpaths::MutableScopeRelativeDepth(b.scope.RootPath, path, false);
        if (inside) {
          chosen = &b;
          depth = d;
          break;
        }
      }
      if (chosen == nullptr) return fileConflict("MUTABLE_PATH_CONFLICT");
      if (depth > chosen->scope.MaxDepth) return fileConflict("MUTABLE_DEPTH_EXCEEDED");
      if (!nativeformat::MatchesMutableExtension(path, chosen->scope.AllowedExtensions)) {
        return fileConflict("MUTABLE_EXTENSION_DENIED");
      }
      const std::size_t p = chosen->pkgIndex;
      const auto& owner = F::of(*deployed[p]);
      if (dynamicFiles[p] >= owner.maxMutableFiles) return fileConflict("MUTABLE_QUOTA_FILES_EXCEEDED");
      if (file.Size > owner.maxMutable - std::min(owner.maxMutable, dynamicBytes[p]) ||
          file.Size > mutableBudget - mutableBytes) {
        return fileConflict("MUTABLE_QUOTA_BYTES_EXCEEDED");
      }
      ++dynamicFiles[p];
      dynamicBytes[p] += file.Size;
      mutableBytes += file.Size;
    }
    files[path] = &file;
  }
  // 8. The observed tree, every fixed output present, within the budget.
  if (outputTree(observedPaths) || fixedFiles != fixed.size() || fixedFiles > fileBudget) return conflict();
  // 9. Per-package quotas: exact and scope files of a package share its
  // maxMutable.
  auto quotas = [&](const Description& d, std::uint64_t data, bool isDeployed) -> Error {
    const auto& f = F::of(d);
    std::uint64_t fixedSum = 0, count = 0;
    for (const Output& o : f.outputs) {
      auto it = files.find(o.File.Path.String());
      if (it == files.end()) continue;
      const std::uint64_t s = it->second->Size;
      if (o.Class == kClassMutableData) {
        if (s > f.maxMutable - std::min(f.maxMutable, data) || data > f.maxMutable) return conflict();
        data += s;
      } else if (isDeployed) {
        if (s > f.maxBytes - fixedSum) return conflict();
        fixedSum += s;
        ++count;
      }
    }
    return f.maxFiles >= count ? Error() : conflict();
  };
  for (std::size_t i = 0; i < deployed.size(); ++i) QB_CHECK(quotas(*deployed[i], dynamicBytes[i], true));
  for (const Description& d : retired) QB_CHECK(quotas(d, 0, false));
  // 10. Generated controls.
  std::size_t controls = 0;
  for (const auto& [path, o] : fixed) {
    if (o->Class != kClassGeneratedControl) continue;
    const File* f = files.at(path);
    auto bytes = observed.Controls.find(path);
    if (bytes == observed.Controls.end() || bytes->second.size() > kMaxControlBytes ||
        bytes->second.size() != f->Size || digest(bytes->second) != f->SHA256.String()) {
      return conflict();
    }
    if (o->Control == kControlModsTxt) {
      std::vector<nativeformat::Enablement> desired;
      for (const auto& [name, on] : shared) desired.push_back({name, on});
      auto patch = nativeformat::PlanEnablement(bytes->second, desired);
      if (!patch || patch->Bytes != bytes->second) return conflict();
    } else if (o->Control == kControlManagedInfo || o->Control == kControlModsJSON) {
      if (f->Size != o->File.Size || f->SHA256 != o->File.SHA256) return conflict();
    } else if (o->Control == kControlInstallManifest) {
      bool owned = false;
      for (const Description* d : deployed) {
        const std::string folder = managedFolder(F::of(*d).info.PackageName);
        if (folder + "/InstallManifest.json" != path) continue;
        owned = true;
        auto info = observed.Controls.find(folder + "/Info.json");
        if (d->VerifyRecord(info == observed.Controls.end() ? std::string_view() : info->second, bytes->second)) {
          return conflict();
        }
      }
      if (!owned) return conflict();
    } else {
      return conflict();
    }
    ++controls;
  }
  // 11. No control file left unexplained.
  return controls == observed.Controls.size() ? Error() : conflict();
}

Error CheckDeploymentRecords(const std::vector<Description>& active, const std::map<domain::ID, DeployIntent>& intents,
                             const Observation& observed, const std::map<std::string, domain::Digest>& before) {
  for (const Description& d : active) {
    if (!d.TaskScoped()) continue;
    auto intent = intents.find(d.PackageRef());
    const bool reuse = intent != intents.end() && intent->second == kIntentReuse;
    for (std::string_view name : {"Info.json", "InstallManifest.json"}) {
      const std::string path = managedFolder(descriptionFields::of(d).info.PackageName) + "/" + std::string(name);
      auto bytes = observed.Controls.find(path);
      if (bytes == observed.Controls.end()) return conflict();
      if (name != "InstallManifest.json" || reuse) continue;
      auto was = before.find(path);
      if (was != before.end() && was->second.String() == digest(bytes->second)) return conflict();
    }
  }
  return {};
}

}  // namespace qb::modmanager::executor::native::palworld
