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

using F = descriptionFields;

// What the descriptions allow under the install: the fixed outputs, the
// game-written paths with their limits, the mutable scopes, the packages
// deployed (active first, then preserved) and the budgets they share.
struct expectedDeployment {
  std::vector<const Description*> deployed;
  std::unordered_map<std::string, const Output*> fixed;
  std::unordered_map<std::string, std::uint64_t> exactMutable;
  std::unordered_map<std::string, const Description*> activeByName;
  std::map<std::string, bool> shared;
  std::vector<boundMutableScope> dynamicScopes;
  std::uint64_t byteBudget = 0, fileBudget = 0, mutableBudget = 0;
};

// Retired descriptions: only their game-written paths may remain.
Error expectRetired(const std::vector<Description>& retired, expectedDeployment& e) {
  for (const Description& d : retired) {
    const auto& f = F::of(d);
    if (f.outputs.empty()) return conflict();
    if (!f.sharedName.empty()) e.shared[f.sharedName] = false;
    bool any = false;
    for (const Output& o : f.outputs) {
      if (o.Class != kClassMutableData) continue;
      e.exactMutable[o.File.Path.String()] = f.maxMutable;
      any = true;
    }
    if (any) e.mutableBudget += f.maxMutable;
  }
  return Error();
}

// The deployed descriptions: active first, then preserved; one package of
// each name, one owner of each fixed output, no two scopes overlapping.
Error expectDeployed(const std::vector<Description>& active, const std::vector<Description>& preserved,
                     expectedDeployment& e) {
  for (const Description& d : active) e.deployed.push_back(&d);
  for (const Description& d : preserved) e.deployed.push_back(&d);
  std::set<std::string> seen;
  for (std::size_t i = 0; i < e.deployed.size(); ++i) {
    const auto& f = F::of(*e.deployed[i]);
    if (!seen.insert(encoding::ToLowerASCII(f.info.PackageName)).second || f.outputs.empty()) return conflict();
    if (i < active.size()) e.activeByName[encoding::ToLowerASCII(f.info.PackageName)] = e.deployed[i];
    if (!f.sharedName.empty()) e.shared[f.sharedName] = i < active.size();
    e.byteBudget += f.maxBytes;
    e.fileBudget += f.maxFiles;
    e.mutableBudget += f.maxMutable;
    for (const Output& o : f.outputs) {
      if (o.Class == kClassMutableData) {
        e.exactMutable[o.File.Path.String()] = f.maxMutable;
      } else if (!e.fixed.emplace(o.File.Path.String(), &o).second) {
        return conflict();
      }
    }
    for (const workshoprules::MutableScope& scope : f.mutableScopes) {
      if (scope.Validate() || f.maxMutable == 0 || f.maxMutableFiles == 0) return conflict();
      const std::string folded = managedpaths::foldPath(scope.RootPath);
      for (const boundMutableScope& b : e.dynamicScopes) {
        if (workshoprules::PathsOverlap(folded, b.foldedRoot)) return conflict();
      }
      e.dynamicScopes.push_back({i, f.info.PackageName, folded, scope});
    }
  }
  return Error();
}

// No package's fixed output in another package's scope.
Error checkFixedOutsideScopes(const expectedDeployment& e) {
  for (const auto& [path, o] : e.fixed) {
    const std::string folded = managedpaths::foldPath(path);
    for (const boundMutableScope& b : e.dynamicScopes) {
      if (b.ownerName != o->Owner && workshoprules::PathsOverlap(folded, b.foldedRoot)) return conflict();
    }
  }
  return Error();
}

// Dependencies are met by active packages of exactly the pinned version.
Error checkDependencies(const std::vector<Description>& active, const expectedDeployment& e) {
  for (const Description& d : active) {
    const auto& f = F::of(d);
    for (const std::string& name : f.info.Dependencies) {
      auto it = e.activeByName.find(encoding::ToLowerASCII(name));
      if (it == e.activeByName.end()) return conflict();
      const auto& dep = F::of(*it->second);
      auto pin = f.dependencies.find(name);
      const packagePin want = pin == f.dependencies.end() ? packagePin{} : pin->second;
      if (dep.info.PackageName != name || dep.pin != want) return conflict();
    }
  }
  return Error();
}

// The expected tree can exist.
Error checkExpectedTree(const expectedDeployment& e) {
  std::vector<std::string> paths;
  for (const auto& [path, o] : e.fixed) paths.push_back(path);
  for (const auto& [path, limit] : e.exactMutable) paths.push_back(path);
  return outputTree(paths) ? conflict() : Error();
}

// What the observed files take of the budgets, and each file by path.
struct observedUsage {
  std::uint64_t fixedBytes = 0, fixedFiles = 0, mutableBytes = 0;
  std::vector<std::uint64_t> dynamicBytes, dynamicFiles;  // by deployed package
  std::unordered_map<std::string, const File*> files;
  std::vector<std::string> paths;
};

// A file in no fixed or exact place: it must lie in a mutable scope, within
// its depth, extensions and its owner's quotas.
Error accountScopedFile(const expectedDeployment& e, const File& file, observedUsage& u) {
  const std::string& path = file.Path.String();
  const boundMutableScope* chosen = nullptr;
  std::uint8_t depth = 0;
  for (const boundMutableScope& b : e.dynamicScopes) {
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
  const auto& owner = F::of(*e.deployed[p]);
  if (u.dynamicFiles[p] >= owner.maxMutableFiles) return fileConflict("MUTABLE_QUOTA_FILES_EXCEEDED");
  if (file.Size > owner.maxMutable - std::min(owner.maxMutable, u.dynamicBytes[p]) ||
      file.Size > e.mutableBudget - u.mutableBytes) {
    return fileConflict("MUTABLE_QUOTA_BYTES_EXCEEDED");
  }
  ++u.dynamicFiles[p];
  u.dynamicBytes[p] += file.Size;
  u.mutableBytes += file.Size;
  return Error();
}

// Every observed file, counted against what the descriptions allow.
Error accountObservedFiles(const expectedDeployment& e, const Observation& observed, observedUsage& u) {
  u.dynamicBytes.assign(e.deployed.size(), 0);
  u.dynamicFiles.assign(e.deployed.size(), 0);
  for (const File& file : observed.Files) {
    const std::string& path = file.Path.String();
    u.paths.push_back(path);
    if (file.SHA256.Validate()) return conflict();
    if (auto it = e.fixed.find(path); it != e.fixed.end()) {
      const Output& o = *it->second;
      if (file.Size > e.byteBudget - u.fixedBytes) return conflict();
      if (o.Class == kClassCode && (file.Size != o.File.Size || file.SHA256 != o.File.SHA256)) return conflict();
      u.fixedBytes += file.Size;
      ++u.fixedFiles;
    } else if (auto m = e.exactMutable.find(path); m != e.exactMutable.end()) {
      if (file.Size > m->second || file.Size > e.mutableBudget - u.mutableBytes) return conflict();
      u.mutableBytes += file.Size;
    } else {
      QB_CHECK(accountScopedFile(e, file, u));
    }
    u.files[path] = &file;
  }
  return Error();
}

// A package's quotas: exact and scope files of a package share its
// maxMutable; a deployed package's fixed files keep its byte and file
// limits.
Error packageQuotas(const Description& d, std::uint64_t data, bool isDeployed,
                    const std::unordered_map<std::string, const File*>& files) {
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
}

// One generated control, as observed, against what its kind must hold.
Error checkGeneratedControl(const expectedDeployment& e, const std::string& path, const Output& o, const File& f,
                            const std::string& bytes, const Observation& observed) {
  if (bytes.size() > kMaxControlBytes || bytes.size() != f.Size || digest(bytes) != f.SHA256.String()) {
    return conflict();
  }
  if (o.Control == kControlModsTxt) {
    std::vector<nativeformat::Enablement> desired;
    for (const auto& [name, on] : e.shared) desired.push_back({name, on});
    auto patch = nativeformat::PlanEnablement(bytes, desired);
    if (!patch || patch->Bytes != bytes) return conflict();
    return Error();
  }
  if (o.Control == kControlManagedInfo || o.Control == kControlModsJSON) {
    return f.Size != o.File.Size || f.SHA256 != o.File.SHA256 ? conflict() : Error();
  }
  if (o.Control != kControlInstallManifest) return conflict();
  bool owned = false;
  for (const Description* d : e.deployed) {
    const std::string folder = managedFolder(F::of(*d).info.PackageName);
    if (folder + "/InstallManifest.json" != path) continue;
    owned = true;
    auto info = observed.Controls.find(folder + "/Info.json");
    if (d->VerifyRecord(info == observed.Controls.end() ? std::string_view() : info->second, bytes)) {
      return conflict();
    }
  }
  return owned ? Error() : conflict();
}

}  // namespace

Error CheckDeployment(const std::vector<Description>& active, const std::vector<Description>& preserved,
                      const std::vector<Description>& retired, const Observation& observed) {
  // 1. Limits.
  if (active.size() + preserved.size() > kMaxDeployed || retired.size() > kMaxRetired ||
      observed.Files.size() > kMaxObservedFiles || observed.Controls.size() > kMaxControlFiles) {
    return conflict();
  }
  // 2-6. What the descriptions allow.
  expectedDeployment e;
  QB_CHECK(expectRetired(retired, e));
  QB_CHECK(expectDeployed(active, preserved, e));
  QB_CHECK(checkFixedOutsideScopes(e));
  QB_CHECK(checkDependencies(active, e));
  QB_CHECK(checkExpectedTree(e));
  // 7. Every observed file.
  observedUsage u;
  QB_CHECK(accountObservedFiles(e, observed, u));
  // 8. The observed tree, every fixed output present, within the budget.
  if (outputTree(u.paths) || u.fixedFiles != e.fixed.size() || u.fixedFiles > e.fileBudget) return conflict();
  // 9. Per-package quotas.
  for (std::size_t i = 0; i < e.deployed.size(); ++i) {
    QB_CHECK(packageQuotas(*e.deployed[i], u.dynamicBytes[i], true, u.files));
  }
  for (const Description& d : retired) QB_CHECK(packageQuotas(d, 0, false, u.files));
  // 10. Generated controls.
  std::size_t controls = 0;
  for (const auto& [path, o] : e.fixed) {
    if (o->Class != kClassGeneratedControl) continue;
    auto bytes = observed.Controls.find(path);
    if (bytes == observed.Controls.end()) return conflict();
    QB_CHECK(checkGeneratedControl(e, path, *o, *u.files.at(path), bytes->second, observed));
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
