/*
 * Checks and compares managed paths as text, including whole sets of files and directories that
 * must fit into one tree. Folded keys tell whether two paths name the same place, and the original
 * spellings are kept beside them to find one directory written in two ways. Windows roots are
 * handled separately, since they use backslashes and a drive letter.
 */
#include "modmanager/managedpaths/paths.h"

#include <algorithm>
#include <unordered_map>

#include "base/unicode/unicode.h"
#include "modmanager/domain/errors.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::managedpaths {

namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
Error fileConflict() { return domain::CodeFileConflict.AsError(); }

// Both texts start with the root name, so equal relative paths under different roots do not clash.
struct targetKey {
  std::string key;
  std::string spelling;
  bool directory = false;
};

}  // namespace

Error ValidatePath(const ManagedPath& path) {
  if (path.Root.Validate() || nativeformat::ValidatePath(path.Relative.String())) return invalidInput();
  return {};
}

std::string foldPath(std::string_view text) { return unicode::FoldKey(text); }

// Tells whether two paths share a directory that is spelled differently, such as INSTALL/Mods/a
// and INSTALL/mods/b. The last component is not compared, as it need not be a directory.
bool hasDirectoryAlias(std::string_view leftKey, std::string_view leftSpelling, std::string_view rightKey,
                       std::string_view rightSpelling) {
  for (;;) {
    std::size_t lk = leftKey.find('/');
    std::size_t rk = rightKey.find('/');
    if (lk == std::string_view::npos || rk == std::string_view::npos) return false;
    if (leftKey.substr(0, lk) != rightKey.substr(0, rk)) return false;
    // The spelling needs its own search, because folding can change the byte length of a
    // component.
    std::size_t ls = leftSpelling.find('/');
    std::size_t rs = rightSpelling.find('/');
    if (ls == std::string_view::npos || rs == std::string_view::npos) return false;
    if (leftSpelling.substr(0, ls) != rightSpelling.substr(0, rs)) return true;
    leftKey.remove_prefix(lk + 1);
    rightKey.remove_prefix(rk + 1);
    leftSpelling.remove_prefix(ls + 1);
    rightSpelling.remove_prefix(rs + 1);
  }
}

Error ValidatePathTree(const std::vector<ManagedPath>& files, const std::vector<ManagedPath>& directories) {
  // Subtracting avoids an overflowing sum, and the first test keeps the subtraction from going
  // below zero.
  if (files.size() > kMaxTreeEntries || directories.size() > kMaxTreeEntries - files.size()) {
    return invalidInput();
  }
  std::vector<targetKey> keys;
  keys.reserve(files.size() + directories.size());
  auto add = [&](const ManagedPath& p, bool directory) -> Error {
    QB_CHECK(ValidatePath(p));
    const std::string& root = p.Root.String();
    keys.push_back({root + "/" + foldPath(p.Relative.String()), root + "/" + p.Relative.String(), directory});
    return {};
  };
  for (const auto& f : files) QB_CHECK(add(f, false));
  for (const auto& d : directories) QB_CHECK(add(d, true));
  // A path sorts before anything below it, so a listed parent is already in seen when its children
  // are checked.
  std::sort(keys.begin(), keys.end(), [](const targetKey& a, const targetKey& b) { return a.key < b.key; });

  // A file records the empty text, a directory its spelling.
  std::unordered_map<std::string_view, std::string_view> seen;
  // The views in seen point into keys, which must not be changed or reordered from here on.
  seen.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const targetKey& k = keys[i];
    // Two entries with one folded key conflict, whether they are files, directories or one of
    // each.
    if (seen.contains(k.key)) return fileConflict();
    for (std::size_t slash = k.key.find('/'); slash != std::string::npos; slash = k.key.find('/', slash + 1)) {
      auto it = seen.find(std::string_view(k.key).substr(0, slash));
      if (it == seen.end()) continue;
      // The parent is a file, so nothing can lie below it.
      if (it->second.empty()) return fileConflict();
      std::string_view dir = it->second;
      if (k.spelling.size() <= dir.size() || k.spelling.compare(0, dir.size(), dir) != 0 ||
          k.spelling[dir.size()] != '/') {
        return fileConflict();
      }
    }
    // Catches parents that are not listed themselves. Checking neighbours is enough, because keys
    // that share a directory are contiguous after the sort.
    if (i > 0 && hasDirectoryAlias(keys[i - 1].key, keys[i - 1].spelling, k.key, k.spelling)) {
      return fileConflict();
    }
    seen.emplace(k.key, k.directory ? std::string_view(k.spelling) : std::string_view());
  }
  return {};
}

Result<WindowsRootPath> splitWindowsRoot(std::string_view path) {
  if (path.size() <= 3 || path[1] != ':' || path[2] != '\\' || path.find('/') != std::string_view::npos) {
    return Fail(invalidInput());
  }
  char drive = path[0];
  bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
  if (!letter) return Fail(invalidInput());
  std::string rest(path.substr(3));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  QB_CHECK(ValidatePath({ports::RootInstall, rest}));
  WindowsRootPath out;
  out.drive = std::string(1, static_cast<char>(drive >= 'a' ? drive - 'a' + 'A' : drive)) + ":\\";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find('/', start);
    out.components.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool windowsRootsOverlap(std::string_view left, std::string_view right) {
  std::string l = foldPath(left);
  std::string r = foldPath(right);
  auto inside = [](const std::string& inner, const std::string& outer) {
    // The separator test keeps C:\Games and C:\GamesOld apart.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '\\';
  };
  return l == r || inside(l, r) || inside(r, l);
}

std::pair<std::uint8_t, bool> MutableScopeRelativeDepth(std::string_view root, std::string_view target,
                                                        bool directory) {
  if (target.size() <= root.size() + 1 || !target.starts_with(root) || target[root.size()] != '/') return {0, false};
  const std::string_view rest = target.substr(root.size() + 1);
  std::size_t depth = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + (directory ? 1 : 0);
  // Capped before narrowing, since a count of 256 would otherwise wrap to 0. Nine is one above the
  // largest depth a scope may allow, so a capped value still reads as too deep.
  return {static_cast<std::uint8_t>(std::min<std::size_t>(depth, 9)), true};
}

}  // namespace qb::modmanager::managedpaths
