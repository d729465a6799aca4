#include "modmanager/executor/managed_inspection.h"

#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_files.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor {

namespace {

constexpr std::size_t kMaxTargets = 4096;
constexpr std::size_t kMaxControls = 256;
constexpr std::size_t kMaxRoots = 100000;
constexpr std::size_t kMaxRegistered = 10000;
// All listed outputs together, and one control file read back.
constexpr std::uint64_t kInspectedOutputBytes = 268435456;
constexpr std::int64_t kInspectedControlBytes = 1048576;

Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

std::string parentOf(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
}

}  // namespace

Result<std::shared_ptr<ManagedInspectionFiles>> ManagedInspectionFiles::Open(const Context& ctx,
                                                                             const ManagedFileOptions& options) {
  ManagedFileOptions two = options;
  two.Roots.clear();
  for (const char* name : {"INSTALL", "CONFIG"}) {
    auto it = options.Roots.find(name);
    two.Roots[name] = it == options.Roots.end() ? std::string() : it->second;
  }
  auto files = ManagedFiles::OpenRoots(ctx, two, {"INSTALL", "CONFIG"});
  if (!files) return Fail(files.error());
  return std::shared_ptr<ManagedInspectionFiles>(new ManagedInspectionFiles(std::move(*files)));
}

Result<std::vector<ports::ManagedPath>> ManagedInspectionFiles::Inventory(const Context& ctx,
                                                                         const ports::ManagedPath& target,
                                                                         std::size_t limit) {
  return files_->Inventory(ctx, target, limit);
}

Result<domain::Digest> ManagedInspectionFiles::Digest(const Context& ctx, const ports::ManagedPath& target,
                                                      const ports::Decimal& maximum) {
  ManagedFileFacts facts = QB_TRY(files_->Facts(ctx, target, maximum));
  return facts.SHA256;
}

Result<std::pair<domain::Digest, std::int64_t>> ManagedInspectionFiles::DigestWithCache(
    const Context& ctx, const ports::ManagedPath& target, const ports::Decimal& maximum,
    const managedDigestLookup& lookup, const managedDigestRemember& remember) {
  ManagedFileFacts facts = QB_TRY(files_->factsWithCache(ctx, target, maximum, lookup, remember));
  return std::pair{facts.SHA256, facts.Size};
}

Result<std::unique_ptr<ports::ReadCloser>> ManagedInspectionFiles::Read(const Context& ctx,
                                                                        const ports::ManagedPath& target,
                                                                        const ports::Decimal& maximum) {
  return files_->Read(ctx, target, maximum);
}

Result<std::map<ports::ManagedPath, bool>> registerNativeTargets(const std::vector<ports::ManagedPath>& targets,
                                                                 const std::vector<ports::ManagedPath>& controls,
                                                                 const std::vector<ports::ManagedPath>& roots) {
  if (targets.size() > kMaxTargets || controls.size() > kMaxControls || roots.size() > kMaxRoots) {
    return Fail(invalid());
  }
  std::map<ports::ManagedPath, bool> paths;
  for (const ports::ManagedPath& t : targets) {
    if (t.Root != ports::RootInstall || managedpaths::ValidatePath(t)) return Fail(invalid());
    paths[t] = false;
  }
  std::vector<ports::ManagedPath> directories;
  std::vector<const ports::ManagedPath*> starts;
  for (const auto& t : targets) starts.push_back(&t);
  for (const auto& r : roots) starts.push_back(&r);
  for (const ports::ManagedPath* start : starts) {
    std::string relative = start->Relative.String();
    if (paths.contains(ports::ManagedPath{ports::RootInstall, relative})) relative = parentOf(relative);
    while (relative != ".") {
      ports::ManagedPath step{ports::RootInstall, relative};
      if (managedpaths::ValidatePath(step)) return Fail(invalid());
      auto found = paths.find(step);
      if (found != paths.end()) {
        // A target would have to be a directory.
        if (!found->second) return Fail(conflict());
      } else {
        paths[step] = true;
        directories.push_back(step);
      }
      relative = parentOf(relative);
    }
  }
  if (paths.size() > kMaxRegistered || managedpaths::ValidatePathTree(targets, directories)) return Fail(conflict());
  for (const ports::ManagedPath& c : controls) {
    auto found = paths.find(c);
    if (found == paths.end() || found->second) return Fail(invalid());
  }
  return paths;
}

Result<std::vector<ports::InspectedFile>> ManagedInspectionFiles::NativeOutputs(
    const Context& ctx, const std::vector<ports::ManagedPath>& targets,
    const std::vector<ports::ManagedPath>& controls, const std::vector<ports::ManagedPath>& roots) {
  QB_CHECK(ctx.Err());
  auto paths = QB_TRY(registerNativeTargets(targets, controls, roots));
  for (const ports::ManagedPath& root : roots) {
    auto found = paths.find(root);
    if (root.Root != ports::RootInstall || found == paths.end() || !found->second) return Fail(invalid());
  }
  // The native output files port's own strict walk, over a view that
  // registers exactly these paths: a file it does not register is refused.
  NativeFileOptions options;
  for (const auto& [path, directory] : paths) (directory ? options.Directories : options.Files).push_back(path);
  options.MaxBytes = kInspectedOutputBytes;
  options.MaxEntries = kNativeMaxEntries;
  options.MaxSnapshotBytes = kInspectedOutputBytes;
  std::unique_ptr<NativeFiles> view = QB_TRY(NativeFiles::NewInspection(ctx, files_, options));
  const std::set<ports::ManagedPath> controlSet(controls.begin(), controls.end());
  std::set<ports::ManagedPath> seen;
  std::vector<ports::InspectedFile> out;
  std::uint64_t total = 0;
  for (const ports::ManagedPath& root : roots) {
    const std::vector<NativeEntry> entries = QB_TRY(view->Inventory(ctx, root));
    for (const NativeEntry& e : entries) {
      if (!e.Fact.Exists || e.Fact.Directory || !seen.insert(e.Target).second) continue;
      if (e.Fact.Size < 0 || static_cast<std::uint64_t>(e.Fact.Size) > kInspectedOutputBytes - total) {
        return Fail(domain::CodeFileConflict.AsError());
      }
      ports::InspectedFile item{e.Target, static_cast<std::uint64_t>(e.Fact.Size), e.Fact.SHA256, ""};
      if (controlSet.contains(e.Target)) {
        std::string bytes = QB_TRY(view->Read(ctx, e.Target, kInspectedControlBytes));
        if (bytes.size() != item.Size ||
            encoding::HexEncode(crypto::Sha256Sum(bytes)) != item.SHA256.String()) {
          return Fail(domain::CodeFileConflict.AsError());
        }
        item.Content = std::move(bytes);
      }
      total += item.Size;
      out.push_back(std::move(item));
    }
  }
  if (Error err = ctx.Err()) return Fail(err);
  return out;
}

}  // namespace qb::modmanager::executor
