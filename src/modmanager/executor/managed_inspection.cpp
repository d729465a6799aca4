#include "modmanager/executor/managed_inspection.h"

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/paths.h"

namespace qb::modmanager::executor {

namespace {

constexpr std::size_t kMaxTargets = 4096;
constexpr std::size_t kMaxControls = 256;
constexpr std::size_t kMaxRoots = 100000;
constexpr std::size_t kMaxRegistered = 10000;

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
    if (t.Root != ports::RootInstall || ValidatePath(t)) return Fail(invalid());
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
      if (ValidatePath(step)) return Fail(invalid());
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
  if (paths.size() > kMaxRegistered || ValidatePathTree(targets, directories)) return Fail(conflict());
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
  // Listing the outputs is the native output files port's walk, with its
  // mutable-scope rules; without it nothing is listed rather than listing
  // by weaker rules.
  return Fail(domain::CodeCapabilityUnavailable.AsError());
}

}  // namespace qb::modmanager::executor
