#include "gamehost/nodestate/runtime/paths.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs/lexical.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

namespace {

Error unsafe(std::string_view operation, Error cause = {}) {
  return NewFailure(kUnsafeManagedPath, operation, std::move(cause));
}

// The lexical containment test: the path is the root or continues it after a
// separator, so a sibling "games2" is not inside "games". Both paths are
// canonical absolute here; on this platform they share one tree, so the
// relative path between them always exists and a refusal has no cause.
Error lexicalContainment(std::string_view root, std::string_view path) {
  if (path == root || root == "/") return {};
  if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') return {};
  return unsafe("validate_path_containment");
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

bool CanonicalAbsolute(std::string_view path) { return fs::IsCleanAbsolute(path); }

Error ValidateManagedPath(std::string_view root, std::string_view path) {
  if (!CanonicalAbsolute(root) || !CanonicalAbsolute(path)) return unsafe("validate_managed_path");
  return lexicalContainment(root, path);
}

Result<std::string> ManagedRelative(std::string_view root, std::string_view path) {
  QB_CHECK(ValidateManagedPath(root, path));
  if (path == root) return std::string(".");
  return std::string(path.substr(root == "/" ? 1 : root.size() + 1));
}

Error ValidateInstancePaths(const InstancePaths& paths) {
  if (!CanonicalAbsolute(paths.Root)) return unsafe("validate_instance_paths");
  for (const std::string* dir : {&paths.Install, &paths.Config, &paths.Save, &paths.Log, &paths.Temporary}) {
    if (Error err = ValidateManagedPath(paths.Root, *dir); err) return unsafe("validate_instance_paths", err);
    if (*dir == paths.Root) return unsafe("validate_instance_paths");
  }
  return {};
}

Error RejectManagedSymlinkPath(std::string_view root, std::string_view path, bool allow_missing_leaf) {
  std::string rel = QB_TRY(ManagedRelative(root, path));
  if (rel == ".") return {};
  std::vector<std::string> segs;
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i) segs.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  std::string current(root);
  for (std::size_t k = 0; k < segs.size(); ++k) {
    if (current != "/") current += '/';
    current += segs[k];
    std::error_code ec;
    auto status = std::filesystem::symlink_status(current, ec);
    // Only a missing entry may end the walk early: a parent that exists but is
    // not a directory (ENOTDIR) is a fault of the path, not a missing leaf.
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory && allow_missing_leaf && k + 1 == segs.size()) return {};
      return unsafe("inspect_managed_path", Errorf("lstat %s: %s", current, ec.message()));
    }
    if (status.type() == std::filesystem::file_type::symlink) return unsafe("reject_managed_symlink");
  }
  return {};
}

Error PublishRequest::Validate() const {
  if (ExpectedBytes < 0 || !CanonicalAbsolute(ManagedRoot) || !CanonicalAbsolute(StagingPath) ||
      !CanonicalAbsolute(TargetPath)) {
    return unsafe("validate_atomic_publish");
  }
  QB_CHECK(ValidateManagedPath(ManagedRoot, StagingPath));
  QB_CHECK(ValidateManagedPath(ManagedRoot, TargetPath));
  if (StagingPath == TargetPath) return unsafe("validate_atomic_publish");
  return {};
}

}  // namespace qb::gamehost::runtime
