/*
 * Reads a Workshop package's sealed tree and checks it and its surroundings in separate steps.
 * readWorkshopSealedTree fills a workshopSealedTree, either from the store's own inspection or by
 * hashing each visited stream, and sorts it; verifyWorkshopSeal takes files in that order and
 * compares them with the seal. The checks on declared and installed packages append to the
 * caller's issue list and never clear it.
 */
#include "desktop/service/workshop/workshop_preflight_tree.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "desktop/service/workshop/workshop_preflight_files.h"
#include "modmanager/domain/errors.h"
#include "modmanager/ports/streams.h"

namespace qb::desktop::service {

namespace domain = ::qb::modmanager::domain;
namespace ports = ::qb::modmanager::ports;

namespace {

Error fileConflict() { return domain::CodeFileConflict.AsError(); }

// The one key of a declared package that matters here; the decode options below let other keys
// through.
struct sourceDirectoryClaim {
  std::string source_directory_id;
};
QB_JSON_FIELDS(sourceDirectoryClaim, field("source_directory_id", &sourceDirectoryClaim::source_directory_id));

void sourceDirectoryIssue(workshopIssues& issues) {
  issues.push_back({.Code = "WORKSHOP_SOURCE_DIRECTORY_CONFLICT", .Object = "source_directory"});
}

}  // namespace

std::string workshopDependencyContentKey(const domain::ID& packageRef, const std::string& versionID) {
  // Marshalling two strings cannot fail.
  return json::Marshal(std::vector<std::string>{packageRef.String(), versionID}).value_or(std::string());
}

Error workshopSourceDirectoryClaims(std::uint64_t sourceDirectory, const std::string& itemID,
                                    const std::vector<mm::planner::NativeBinding>& declared, workshopIssues& issues) {
  const std::string directory = std::to_string(sourceDirectory);
  // The comparison is of text, so directory 4711 conflicts with item "04711" although the numbers
  // are equal.
  if (directory != itemID) sourceDirectoryIssue(issues);
  json::DecodeOptions opts = json::DecodeOptions::Strict();
  opts.refuse_unknown_keys = false;
  for (const auto& binding : declared) {
    if (binding.Package.text == "null") continue;
    Result<sourceDirectoryClaim> claim = json::Unmarshal<sourceDirectoryClaim>(binding.Package.text, opts);
    // Returns midway: an issue added above stays in the list beside the error.
    if (!claim) return Errorf("native package of %s: %w", binding.PackageRef.String().c_str(), claim.error());
    if (claim->source_directory_id == directory) {
      sourceDirectoryIssue(issues);
      // One claim is enough. Together with the mismatch above, a call adds two issues at most, and
      // bindings after this one are not decoded.
      break;
    }
  }
  return {};
}

workshopSealedTreeSource workshopSealedTreeSource::of(localWorkshopContents& store) {
  // Both functions hold the store by reference, so the store must outlive the source.
  return {.inspect = [&store](const Context& ctx, const WorkshopContent& content,
                              std::int64_t budget) { return store.inspect(ctx, content, budget); },
          .read = [&store](const Context& ctx, const WorkshopContent& content,
                           const mm::executor::WorkshopVisitor& visit) { return store.read(ctx, content, visit); }};
}

Result<workshopSealedTree> readWorkshopSealedTree(const Context& ctx, const WorkshopContent& content,
                                                  const workshopSealedTreeSource& source) {
  workshopSealedTree tree;
  if (source.inspect) {
    mm::hostaccess::PackageContent inspected = QB_TRY(source.inspect(ctx, content, kWorkshopInfoBudget));
    if (!inspected.Info.empty()) tree.info = std::string(inspected.Info.begin(), inspected.Info.end());
    tree.files = std::move(inspected.Files);
  } else {
    if (!source.read) return Fail(domain::CodeCapabilityUnavailable.AsError());
    const WorkshopSeal& seal = content.Seal;
    QB_CHECK(source.read(ctx, content, [&](const std::string& path, std::int64_t size, ports::Reader& reader) -> Error {
      // Refused before a byte is read. The negative test comes first so that the cast keeps the
      // value. Each file is held against the total on its own; the sum of the sizes is left to
      // verifyWorkshopSeal.
      if (size < 0 || static_cast<std::uint64_t>(size) > seal.TotalBytes || tree.files.size() >= seal.FileCount) {
        return fileConflict();
      }
      const auto announced = static_cast<std::uint64_t>(size);
      // The whole path is compared, so sub/Info.json is an ordinary file and its bytes are not
      // kept.
      const bool info = path == "Info.json";
      if (info && size > kWorkshopInfoBudget) {
        return Join(domain::CodeInvalidInput.AsError(), ErrWorkshopDescriptionBudgetExceeded);
      }
      crypto::Sha256 hash;
      std::string bytes;
      // The limit leaves room for one byte past the announced size, so a stream of 4 bytes
      // announced as 3 is caught instead of being cut to fit.
      Result<std::uint64_t> n = drainWorkshopStream(ctx, reader, announced + 1, hash, info ? &bytes : nullptr);
      if (!n) return Join(fileConflict(), n.error());
      if (*n != announced) return fileConflict();
      if (info) tree.info = std::move(bytes);
      const crypto::Sha256Digest sum = hash.Final();
      tree.files.push_back({.Path = domain::RelativePath(path),
                            .Size = *n,
                            .SHA256 = domain::Digest(encoding::HexEncode(encoding::ByteView(sum.data(), sum.size())))});
      return ctx.Err();
    }));
  }
  // The store's visiting order does not matter, but verifyWorkshopSeal digests the lines in the
  // order it is given, so the same files left unsorted could fail their seal.
  std::sort(tree.files.begin(), tree.files.end(),
            [](const auto& a, const auto& b) { return a.Path.String() < b.Path.String(); });
  return tree;
}

Error verifyWorkshopSeal(const std::vector<mm::hostaccess::NativeSourceFile>& files, const WorkshopSeal& seal) {
  std::string text;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    text += f.Path.String() + "\t" + std::to_string(f.Size) + "\t" + f.SHA256.String() + "\n";
    total += f.Size;
  }
  if (files.size() != seal.FileCount || total != seal.TotalBytes) return fileConflict();
  if (workshopDigest(text) != seal.SHA256) return fileConflict();
  return {};
}

void workshopDependencyBaseline(const std::vector<mm::planner::NativeBinding>& dependencies,
                                const mm::journal::ActualSet& actual, workshopIssues& issues) {
  for (const auto& dep : dependencies) {
    for (const auto& item : actual.Items) {
      if (item.Package.Identity.PackageRef != dep.PackageRef) continue;
      const auto& installed = item.Package.InstalledVersion;
      // The missing version is tested first because the next tests dereference it. However many of
      // them fail, an item adds one issue.
      if (!installed || installed->VersionID != dep.Version || installed->ContentSHA256 != dep.SHA256 ||
          !item.Package.Enabled) {
        issues.push_back({.Code = "WORKSHOP_DEPENDENCY_BASELINE_CONFLICT", .Object = dep.PackageID});
      }
    }
  }
}

}  // namespace qb::desktop::service
