/*
 * Turns a package's file list into an indexed tree and provides the path checks that rule sources
 * and output roots rely on. IndexSealedTree first validates the entries and the set of paths, then
 * sorts, and in one pass over the sorted files builds the lookups, the byte total, the program
 * list and the digest input. The tree is returned only when every step succeeded, so callers never
 * see a partly filled one. Case clashes are found through folded keys, while the tree's own
 * lookups are exact.
 */
#include "modmanager/workshoprules/tree.h"

#include <algorithm>
#include <limits>
#include <map>

#include "modmanager/domain/errors.h"
#include "modmanager/managedpaths/tree_digest.h"

namespace qb::modmanager::workshoprules {

namespace {

Error fileConflict() { return domain::CodeFileConflict.AsError(); }
Error invalidInput() { return domain::CodeInvalidInput.AsError(); }

}  // namespace

// Returns a copy found through a position in sorted_, so sorted_ must not be reordered once
// by_path_ is filled.
std::optional<SealedFile> SealedTree::File(std::string_view relative) const {
  auto it = by_path_.find(std::string(relative));
  if (it == by_path_.end()) return std::nullopt;
  return sorted_[it->second];
}

SourceKind SealedTree::Kind(std::string_view relative) const {
  auto it = kinds_.find(std::string(relative));
  return it == kinds_.end() ? SourceKind() : it->second;
}

Result<SealedTree> IndexSealedTree(const std::vector<nativeformat::SourceFile>& files, std::uint64_t maxFiles,
                                   std::uint64_t maxBytes) {
  // The count is checked before ValidateOutputTree runs, because that function reports too many
  // paths as invalid input. A maxFiles of 0 lifts only the caller's limit, not kMaxTreeFiles.
  if (files.empty() || files.size() > kMaxTreeFiles || (maxFiles != 0 && files.size() > maxFiles)) {
    return Fail(fileConflict());
  }
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const nativeformat::SourceFile& f : files) {
    // The tree digest writes sizes as signed decimals; no real file comes
    // near 2^63 bytes, so a larger size is a corrupt list.
    if (nativeformat::ValidatePath(f.Path.String()) || f.SHA256.Validate() ||
        f.Size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(fileConflict());
    }
    paths.push_back(f.Path.String());
  }
  // Catches names that differ only by case, such as mods/x beside Mods/y, which the exact keys of
  // kinds_ below would treat as unrelated.
  QB_CHECK(ValidateOutputTree(paths, {}));

  SealedTree tree;
  tree.sorted_.reserve(files.size());
  for (const nativeformat::SourceFile& f : files) tree.sorted_.push_back({f.Path.String(), f.Size, f.SHA256});
  // Must come before the loop, which stores positions into sorted_. The order also decides the
  // first program file and makes the digest independent of the input order.
  std::sort(tree.sorted_.begin(), tree.sorted_.end(),
            [](const SealedFile& a, const SealedFile& b) { return a.Path < b.Path; });
  tree.by_path_.reserve(files.size());
  tree.kinds_.reserve(files.size() * 2);
  // The ancestor walk below ends at the first path component and never produces ".", so the root
  // is entered here.
  tree.kinds_.emplace(".", kDirectory);
  std::vector<managedpaths::WorkshopFile> lines;
  lines.reserve(files.size());
  for (std::size_t i = 0; i < tree.sorted_.size(); ++i) {
    const SealedFile& f = tree.sorted_[i];
    // Earlier passes kept the total within maxBytes, so the subtraction cannot wrap. With a limit
    // of 29 and files of 10 bytes, the third is refused because 10 > 29 - 20.
    if (maxBytes != 0 && f.Size > maxBytes - tree.total_bytes_) return Fail(fileConflict());
    // Needed when maxBytes is 0: three sizes near 2^63 would already overflow the total.
    if (f.Size > std::numeric_limits<std::uint64_t>::max() - tree.total_bytes_) return Fail(fileConflict());
    tree.total_bytes_ += f.Size;
    tree.by_path_.emplace(f.Path, i);
    if (!tree.kinds_.emplace(f.Path, kFile).second) return Fail(fileConflict());
    // Visits ancestors from the deepest up: a/c/z.txt gives a/c, then a. The test for slash 0
    // matters because slash - 1 would wrap to npos and restart the search from the end.
    for (std::size_t slash = f.Path.rfind('/'); slash != std::string::npos;
         slash = slash == 0 ? std::string::npos : f.Path.rfind('/', slash - 1)) {
      auto [it, fresh] = tree.kinds_.emplace(f.Path.substr(0, slash), kDirectory);
      // A known directory already had its own ancestors entered, so the walk can stop there. A
      // known file in that place means one path is both file and parent.
      if (!fresh) {
        if (it->second == kFile) return Fail(fileConflict());
        break;
      }
    }
    if (nativeformat::IsWorkshopProgram(f.Path)) tree.program_files_.push_back(f.Path);
    // The cast keeps the value because sizes above the int64 maximum were refused earlier.
    lines.push_back({f.Path, static_cast<std::int64_t>(f.Size), f.SHA256.String()});
  }
  tree.digest_ = domain::Digest(managedpaths::workshopTreeDigest(lines));
  return tree;
}

Result<RuleSource> NormalizeRuleSource(std::string_view target) {
  if (target == "." || target == "./") return RuleSource{".", false};
  RuleSource out;
  // Recorded before the slash is removed. Only one slash is stripped, so Mods// becomes Mods/ and
  // fails validation, while ./Mods/ becomes Mods with the flag set.
  out.TrailingSlash = target.ends_with("/");
  if (target.starts_with("./")) target.remove_prefix(2);
  if (target.ends_with("/")) target.remove_suffix(1);
  if (nativeformat::ValidatePath(target)) return Fail(invalidInput());
  out.Source = std::string(target);
  return out;
}

Error ValidateOutputTree(const std::vector<std::string>& files, const std::vector<std::string>& directories) {
  // The first test guarantees that the subtraction in the second cannot wrap.
  if (files.size() > kMaxTreeFiles || directories.size() > kMaxTreeFiles - files.size()) return invalidInput();
  // The one tree check of managed paths, under a single root: the same
  // prefix on every key changes no comparison.
  auto managed = [](const std::vector<std::string>& in, std::vector<ports::ManagedPath>& out) -> Error {
    out.reserve(in.size());
    for (const std::string& p : in) {
      if (nativeformat::ValidatePath(p)) return fileConflict();
      out.push_back({ports::RootInstall, domain::RelativePath(p)});
    }
    return {};
  };
  std::vector<ports::ManagedPath> f;
  std::vector<ports::ManagedPath> d;
  QB_CHECK(managed(files, f));
  QB_CHECK(managed(directories, d));
  if (managedpaths::ValidatePathTree(f, d)) return fileConflict();
  return {};
}

bool PathsOverlap(std::string_view a, std::string_view b) {
  auto below = [](std::string_view inner, std::string_view outer) {
    // The slash at the boundary keeps game/ab from counting as below game/a; the size test makes
    // that index valid.
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return a == b || below(a, b) || below(b, a);
}

std::vector<std::string> DeduplicateOutputRoots(const std::vector<std::string>& roots) {
  std::vector<std::pair<std::string, std::string>> keyed;  // folded key, written form
  std::map<std::string, bool> taken;
  for (const std::string& r : roots) {
    std::string key = foldPath(r);
    // Later spellings of a key already taken are dropped here, which is how the first one wins.
    if (!taken.emplace(key, true).second) continue;
    keyed.emplace_back(std::move(key), r);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const std::string& key = keyed[i].first;
    bool covered = false;
    // Compares with all other keys, not just the previous one, since a parent need not sort
    // directly before its child. '-' sorts before '/', so game/a-b falls between game/a and
    // game/a/c.
    for (std::size_t j = 0; j < keyed.size() && !covered; ++j) {
      const std::string& other = keyed[j].first;
      covered = j != i && key.size() > other.size() && key.starts_with(other) && key[other.size()] == '/';
    }
    if (!covered) out.push_back(keyed[i].second);
  }
  return out;
}

}  // namespace qb::modmanager::workshoprules
