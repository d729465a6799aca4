// The preflight's look at the package itself: the claims on the item's
// install directory, the sealed file tree read and proved against its
// seal, and the dependencies compared with what the instance has
// installed. Findings are issues; errors are for input that cannot be
// read or breaks its seal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/workshop/workshop_contents.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/planner/native.h"

namespace qb::desktop::service {

// The largest Info.json of a sealed tree the preflight reads.
inline constexpr std::int64_t kWorkshopInfoBudget = 1048576;

using workshopIssues = std::vector<mm::planner::WorkshopNativeIssue>;

// The key of a dependency's content and of a dynamic package: the compact
// JSON array of the package reference and the version ID.
std::string workshopDependencyContentKey(const mm::domain::ID& packageRef, const std::string& versionID);

// Adds "WORKSHOP_SOURCE_DIRECTORY_CONFLICT" / "source_directory" when the
// source directory is not the item ID, and once more when a declared
// binding's "source_directory_id" already names it. A binding whose
// declaration does not decode is an error.
Error workshopSourceDirectoryClaims(std::uint64_t sourceDirectory, const std::string& itemID,
                                    const std::vector<mm::planner::NativeBinding>& declared, workshopIssues& issues);

// The sealed tree as the preflight checks it: files by path in ascending
// byte order, and the root's Info.json (none when the tree has none).
struct workshopSealedTree {
  std::optional<std::string> info;
  std::vector<mm::hostaccess::NativeSourceFile> files;
};

// What the tree reading needs of the content store; inspect may be absent
// (the tree is then read and hashed through read).
struct workshopSealedTreeSource {
  std::function<Result<mm::hostaccess::PackageContent>(const Context&, const WorkshopContent&, std::int64_t)> inspect;
  std::function<Error(const Context&, const WorkshopContent&, const mm::executor::WorkshopVisitor&)> read;
  static workshopSealedTreeSource of(localWorkshopContents& store);
};

// Reads the content's tree: an Info.json over the budget is
// MOD_INVALID_INPUT with ErrWorkshopDescriptionBudgetExceeded; a file past
// the seal's count or total, or whose stream differs from its size, is
// MOD_FILE_CONFLICT.
Result<workshopSealedTree> readWorkshopSealedTree(const Context& ctx, const WorkshopContent& content,
                                                  const workshopSealedTreeSource& source);

// MOD_FILE_CONFLICT unless the tree has the seal's count, total and digest
// (of its "path\tsize\tdigest\n" lines in order).
Error verifyWorkshopSeal(const std::vector<mm::hostaccess::NativeSourceFile>& files, const WorkshopSeal& seal);

// Adds "WORKSHOP_DEPENDENCY_BASELINE_CONFLICT" / the package ID for every
// installed item of a dependency's package that is not exactly that
// version, content and enabled.
void workshopDependencyBaseline(const std::vector<mm::planner::NativeBinding>& dependencies,
                                const mm::journal::ActualSet& actual, workshopIssues& issues);

}  // namespace qb::desktop::service
