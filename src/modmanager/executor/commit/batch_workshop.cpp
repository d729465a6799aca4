// Workshop content in a batch: an item the Workshop sync family downloads
// at commit time, and the sealed item of a native plan staged from the
// service's content store as a directory package.
#include <algorithm>

#include "base/json/json.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/managedpaths/tree_digest.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::commit {

namespace nativesync = executor::families::nativesync;
namespace staging = executor::staging;

namespace {

// Answers disagreement with the frozen plan; conflict() is kept for a staged file whose size or
// kind is refused.
Error stale() { return domain::CodePlanStale.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

// The version model's download identity, byte for byte.
struct versionDownload {
  // Kept raw so the text itself can be compared; decoding and encoding again could change it.
  json::RawJSON download_identity;
};
QB_JSON_FIELDS(versionDownload, field("download_identity", &versionDownload::download_identity));

// Stops at zero where unsigned subtraction would wrap: budget 10 leaves 6 after 4 used, and 0
// after 12.
std::uint64_t remaining(std::uint64_t budget, std::uint64_t used) { return budget - std::min(budget, used); }

}  // namespace

Error Batch::PrepareNative(const Context& ctx, nativesync::Tool* tool, nativesync::Request request) {
  // The lambda gives each early return one exit, through rememberFailure below, so a caller that
  // ignores the error still cannot complete the batch.
  auto run = [&]() -> Error {
    const std::string ref = request.Owner.PackageRef.String();
    auto pkg = plan_.after.find(ref);
    if (pkg == plan_.after.end() || !pkg->second.Version) return stale();
    Result<versionDownload> version =
        json::Unmarshal<versionDownload>(pkg->second.Version->canonical(), json::DecodeOptions::Lenient());
    // An empty identity is refused before the comparison, so two missing values can never pass as
    // equal.
    if (!version || version->download_identity.empty() ||
        version->download_identity.text != request.Frozen.canonical() ||
        !matchesFamily(request.Owner.PackageRef, "NATIVE_SYNC_V1", request.Family)) {
      return stale();
    }
    // Tightens the caller's limit to what the batch has left. With a limit of 8, a plan budget of
    // 10 and 6 used, 4 remain.
    request.Staging.MaxStagedBytes = std::min(request.Staging.MaxStagedBytes, remaining(plan_.stagedBytes, bytes_));
    staging::Manifest staged = QB_TRY(nativesync::Prepare(ctx, tool, request, clock_));
    return addManifest(std::make_unique<stagedManifest>(std::move(staged)), {"NATIVE_SYNC_V1"});
  };
  return rememberFailure(run());
}

Error Batch::PrepareWorkshopSources(const Context& ctx, const integration::Document& material,
                                    staging::Request request, staging::Tree tree) {
  auto run = [&]() -> Error {
    QB_CHECK(nativeMaterial(material));
    if (native_ == nullptr || !native_->WorkshopPlanBinding) return domain::CodeCapabilityUnavailable.AsError();
    const planner::PlanDocument& doc = plan_.document;
    // The binding comes from the plan document, not the caller, and the caller's tree must then
    // name the same package.
    Result<workshopBinding> bound = native_->WorkshopPlanBinding(doc);
    if (!bound || !doc.Workshop) return stale();
    const std::string ref = bound->PackageRef.String();
    // Exactly one rule is required because its prefix becomes the target of the whole tree.
    auto rules = plan_.rules.find(ref);
    if (tree.Owner.PackageRef != bound->PackageRef || tree.Owner.SourceID != bound->SourceID ||
        tree.Owner.PackageID != bound->PackageID || rules == plan_.rules.end() || rules->second.size() != 1) {
      return stale();
    }
    auto pkg = plan_.after.find(ref);
    if (pkg == plan_.after.end() || !(pkg->second.Identity == tree.Owner)) return stale();
    if (!plan_.nativeTarget) return stale();

    // Every file of the target that the Workshop package alone owns and the
    // game does not change.
    auto expected = std::make_shared<std::map<ManagedPath, Digest>>();
    for (const journal::OwnedFile& f : plan_.nativeTarget->Files) {
      // A skipped file is absent from expected, so staging it anyway is refused as stale.
      if (f.Mutable || f.Owners != std::vector<ID>{bound->PackageRef}) continue;
      (*expected)[ManagedPath{ports::RootName(f.Root), f.RelativePath}] = f.SHA256;
    }
    // Overwrites whatever digest and target the caller supplied with the plan's own.
    tree.ArtifactDigest = bound->ContentSHA256;
    tree.Target = rules->second.front().prefix;

    const std::uint64_t fileCount = doc.Workshop->FileCount;
    const std::int64_t totalBytes = static_cast<std::int64_t>(doc.Workshop->TotalBytes);
    request.MaxStagedBytes = std::min({request.MaxStagedBytes, remaining(plan_.stagedBytes, bytes_),
                                       static_cast<std::uint64_t>(totalBytes)});
    // Stays empty when the plan holds no entry for this version; the check below then cannot
    // confirm Info.json and refuses the tree.
    std::optional<json::Bytes> info;
    if (doc.NativeInfos) {
      auto it = doc.NativeInfos->find(planner::NativeInfoKey(bound->PackageRef, bound->Version));
      if (it != doc.NativeInfos->end()) info = it->second;
    }
    const Digest want = bound->ContentSHA256;
    // Captures are copies or a shared pointer, so the callback holds no reference into this call.
    request.VerifyPrepared = [expected, info, fileCount, totalBytes, want](const Context& c,
                                                                           const staging::Manifest& m) -> Error {
      std::vector<staging::File> files = m.Files();
      // Sorted by source path, so the digest rows do not depend on the order the manifest lists
      // its files in.
      std::sort(files.begin(), files.end(),
                [](const staging::File& a, const staging::File& b) { return a.Source.String() < b.Source.String(); });
      std::vector<managedpaths::WorkshopFile> rows;
      std::int64_t total = 0;
      bool infoConfirmed = false;
      for (const staging::File& f : files) {
        // Comparing with the remainder avoids overflow in the sum. With totalBytes 10 and total 7,
        // size 3 passes and 4 is a conflict.
        if (f.Size < 0 || f.Size > totalBytes - total || nativeformat::IsWorkshopProgram(f.Source.String())) {
          return conflict();
        }
        auto e = expected->find(f.Target);
        if (e == expected->end() || e->second != f.SHA256) return stale();
        if (f.Source.String() == "Info.json") {
          infoConfirmed = info && planner::contentDigest(std::string_view(
                                      reinterpret_cast<const char*>(info->data()), info->size())) == f.SHA256;
        }
        rows.push_back({f.Source.String(), f.Size, f.SHA256.String()});
        total += f.Size;
      }
      // The loop only proves that each staged file is expected; the counts catch missing ones, and
      // the total and tree digest tie the set to the plan.
      if (!infoConfirmed || files.size() != expected->size() || files.size() != fileCount || total != totalBytes ||
          managedpaths::workshopTreeDigest(rows) != want.String()) {
        return stale();
      }
      // Reports a cancellation that arrived while the files were being checked.
      return c.Err();
    };
    staging::Manifest staged = QB_TRY(staging::PrepareTree(ctx, request, tree, clock_));
    // Admitted under the directory package family, so the files must fit that family's rule and
    // not a native sync one.
    return addManifest(std::make_unique<stagedManifest>(std::move(staged)), {"DIRECTORY_PACKAGE_V1"});
  };
  return rememberFailure(run());
}

}  // namespace qb::modmanager::commit
