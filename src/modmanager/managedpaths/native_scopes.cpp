/*
 * Decides from path text alone which install locations a native mod application may use. Extra
 * output roots are checked against game and loader paths first, the resulting list feeds scope
 * validation, and the scopes in turn bound the collision snapshots. Overlap is judged on folded
 * keys, while registration, order and containment in an output root compare exact spelling. An
 * Error converts to true on failure, so a negated call means that the value passed.
 */
#include "modmanager/managedpaths/native_scopes.h"

#include <algorithm>
#include <array>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::managedpaths {
namespace {

using ports::ManagedPath;

Error conflict() { return domain::CodeFileConflict.AsError(); }
Error invalid() { return domain::CodeInvalidInput.AsError(); }

// Neither equal nor one under the other.
bool overlaps(std::string_view a, std::string_view b) { return atOrUnder(a, b) || atOrUnder(b, a); }

// Refused only on equality after folding: game/Pal/Content/Paks fails, while
// game/Pal/Content/Paks/LogicMods is accepted.
constexpr std::array<std::string_view, 3> kSharedGameDirectories = {"game/pal", "game/pal/content",
                                                                    "game/pal/content/paks"};
// Guarded in both directions: a root below an entry is refused, and so is a parent such as
// game/Mods, which would contain several of them.
constexpr std::array<std::string_view, 5> kProtectedPaths = {"game/Mods/Workshop", "game/Mods/ManagedMods",
                                                             "game/Mods/PalModSettings.ini",
                                                             "game/Mods/NativeMods/UE4SS", "game/Pal/Binaries"};

bool validScopeLimits(const NativeMutableScope& s) {
  return s.Root.Root == ports::RootInstall && !ValidatePath(s.Root) && !s.PackageRef.Validate() && s.MaxBytes >= 1 &&
         s.MaxBytes <= kMaxMutableScopeBytes && s.MaxFiles >= 1 && s.MaxFiles <= kMaxMutableScopeFiles &&
         s.MaxDepth >= 1 && s.MaxDepth <= kMaxMutableScopeDepth &&
         !nativeformat::ValidateMutableExtensions(s.AllowedExtensions);
}

void sortUnique(std::vector<ManagedPath>& paths) {
  // std::unique drops only neighbouring equals, so the sort has to run first.
  std::sort(paths.begin(), paths.end(),
            [](const ManagedPath& a, const ManagedPath& b) { return a.Relative.String() < b.Relative.String(); });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

}  // namespace

bool atOrUnder(std::string_view path, std::string_view root) { return path == root || strictlyUnder(path, root); }

bool strictlyUnder(std::string_view path, std::string_view root) {
  // The slash test keeps siblings apart: a/bc/x starts with a/b but is not below it. The size test
  // comes first so that the index stays in range.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

bool NativeMutableScope::Equal(const NativeMutableScope& o) const {
  return Root == o.Root && PackageRef == o.PackageRef && AllowedExtensions == o.AllowedExtensions &&
         MaxBytes == o.MaxBytes && MaxFiles == o.MaxFiles && MaxDepth == o.MaxDepth && Writable == o.Writable &&
         CleanupOnApply == o.CleanupOnApply;
}

Result<std::vector<ManagedPath>> NativeOutputRoots(const std::vector<ManagedPath>& extra) {
  if (extra.size() > kMaxExtraOutputRoots) return Fail(invalid());
  std::vector<ManagedPath> out = {{ports::RootInstall, std::string(kUE4SSRoot)},
                                  {ports::RootInstall, std::string(kManagedModsRoot)}};
  for (const ManagedPath& root : extra) {
    const std::string& relative = root.Relative.String();
    // The prefix is matched in exact case, so Game/Mods/x is refused here even though it folds to
    // the same key as game/Mods/x.
    if (root.Root != ports::RootInstall || ValidatePath(root) || !relative.starts_with("game/"))
      return Fail(conflict());
    // Used for comparison only; the list returned keeps the caller's spelling.
    const std::string candidate = foldPath(relative);
    for (std::string_view shared : kSharedGameDirectories) {
      if (candidate == foldPath(shared)) return Fail(conflict());
    }
    for (std::string_view guarded : kProtectedPaths) {
      if (overlaps(candidate, foldPath(guarded))) return Fail(conflict());
    }
    // The list already holds the built-in roots and the extras accepted so far, so a repeated or
    // nested extra fails whichever of the pair comes first.
    for (const ManagedPath& accepted : out) {
      if (overlaps(candidate, foldPath(accepted.Relative.String()))) return Fail(conflict());
    }
    out.push_back(root);
  }
  return out;
}

Error ValidateNativeMutableScopes(const std::vector<NativeMutableScope>& scopes,
                                  const std::vector<ManagedPath>& outputRoots,
                                  const std::vector<ManagedPath>& directories) {
  if (scopes.size() > kMaxMutableScopes) return invalid();
  std::vector<std::string> folded;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    const NativeMutableScope& s = scopes[i];
    // The two flags exclude each other, but both may be false.
    if (!validScopeLimits(s) || (s.Writable && s.CleanupOnApply)) return conflict();
    // Exact match: a directory registered under another case does not count.
    if (std::find(directories.begin(), directories.end(), s.Root) == directories.end()) return conflict();
    const std::string& relative = s.Root.Relative.String();
    if (std::none_of(outputRoots.begin(), outputRoots.end(),
                     [&](const ManagedPath& r) { return atOrUnder(relative, r.Relative.String()); })) {
      return conflict();
    }
    // The order is strict, so a repeated root fails too, as it is not less than itself.
    if (i > 0 && !(scopes[i - 1].Root.Relative.String() < relative)) return conflict();
    std::string key = foldPath(relative);
    // Looking at the neighbour alone would not do: B/cfg sorts between A/data and a/DATA/x, yet
    // the outer two overlap once folded. The cap on scopes bounds the number of pairs.
    for (const std::string& earlier : folded) {
      if (overlaps(key, earlier)) return conflict();
    }
    folded.push_back(std::move(key));
  }
  return {};
}

NativeCollisions DetectUpgradeDynamicCollisions(const std::vector<ManagedPath>& dynamicFiles,
                                                const std::vector<ManagedPath>& staticFiles,
                                                const std::vector<ManagedPath>& staticDirectories) {
  NativeCollisions out;
  if (dynamicFiles.empty()) return out;
  std::set<std::string> directories;
  for (const ManagedPath& d : staticDirectories) directories.insert(foldPath(d.Relative.String()));
  std::vector<std::pair<std::string, const ManagedPath*>> files;
  // The pointer keeps the original spelling for the result. It points into staticFiles, which must
  // stay unchanged while this list is in use.
  for (const ManagedPath& f : staticFiles) files.emplace_back(foldPath(f.Relative.String()), &f);
  for (const ManagedPath& dynamic : dynamicFiles) {
    const std::string& relative = dynamic.Relative.String();
    const std::string key = foldPath(relative);
    // A file stands where a directory is wanted; the file is reported and no directory is added
    // for it.
    if (directories.contains(key)) {
      out.Files.push_back(dynamic);
      continue;
    }
    for (const auto& [fileKey, file] : files) {
      // The appended slash limits this to files below the wanted file. A game-written file at
      // exactly the wanted path is not reported.
      if (!key.starts_with(fileKey + "/")) continue;
      out.Files.push_back(dynamic);
      out.Directories.push_back(*file);
      const std::size_t floor = file->Relative.String().size();
      // Adds each directory between the game-written file and the wanted file. For
      // game/Mods/X/cfg/a/b.txt and a wanted game/Mods/X/cfg, floor is 15: the cut at 17 adds
      // game/Mods/X/cfg/a, and the next cut at 15 ends the loop.
      for (std::size_t cut = relative.rfind('/'); cut != std::string::npos && cut > floor;
           cut = cut == 0 ? std::string::npos : relative.rfind('/', cut - 1)) {
        out.Directories.push_back({ports::RootInstall, relative.substr(0, cut)});
      }
    }
  }
  // Several game-written files below one wanted file add the same directories again; the repeats
  // go here.
  sortUnique(out.Files);
  sortUnique(out.Directories);
  return out;
}

bool IsShadowedByCollision(const ManagedPath& target, const std::vector<NativeSnapshot>& collisions) {
  if (target.Root != ports::RootInstall || collisions.empty()) return false;
  const std::string key = foldPath(target.Relative.String());
  for (const NativeSnapshot& c : collisions) {
    const std::string occupied = foldPath(c.Target.Relative.String());
    // A file rules out anything below its path as well, whereas a directory shadows just the path
    // itself.
    if (key == occupied || (!c.Before.Directory && strictlyUnder(key, occupied))) return true;
  }
  return false;
}

Error ValidateCollisionSnapshots(const domain::ID& application, const std::vector<NativeSnapshot>& collisions,
                                 const std::vector<NativeMutableScope>& scopes,
                                 const std::vector<NativeSnapshot>& mainSnapshots) {
  if (collisions.empty()) return {};
  if (scopes.empty()) return domain::ErrInvalidValue;
  std::vector<ManagedPath> files, directories;
  for (std::size_t i = 0; i < collisions.size(); ++i) {
    const NativeSnapshot& c = collisions[i];
    const NativeFact& before = c.Before;
    const std::string& relative = c.Target.Relative.String();
    // The order test also refuses repeats, and the scope root itself does not count as inside the
    // scope.
    bool ok = c.ApplicationID == application && c.Target.Root == ports::RootInstall && !ValidatePath(c.Target) &&
              before.Exists && before.FileID != 0 && !before.Security.SDDL.empty() && before.Size >= 0 &&
              (i == 0 || collisions[i - 1].Target.Relative.String() < relative) &&
              std::any_of(scopes.begin(), scopes.end(), [&](const NativeMutableScope& s) {
                return MutableScopeRelativeDepth(s.Root.Relative.String(), relative, before.Directory).second;
              });
    // A directory has no content to put back, so size, hash and backup must all be absent.
    if (ok && before.Directory) ok = before.Size == 0 && before.SHA256.empty() && !c.Backup;
    if (ok && !before.Directory) {
      // The presence of the backup is tested before it is dereferenced.
      ok = !before.SHA256.Validate() && c.Backup && validNativeBackup(application, *c.Backup);
    }
    if (!ok) return domain::ErrInvalidValue;
    (before.Directory ? directories : files).push_back(c.Target);
  }
  // Byte order does not catch everything: two targets that fold alike, or an object below a
  // collision file, fail here.
  if (ValidatePathTree(files, directories)) return domain::ErrInvalidValue;
  // A target under a collision file cannot have existed before the run, so a main snapshot that
  // says it did contradicts the collision record.
  for (const NativeSnapshot& s : mainSnapshots) {
    if (s.Before.Exists && IsShadowedByCollision(s.Target, collisions)) return domain::ErrInvalidValue;
  }
  return {};
}

}  // namespace qb::modmanager::managedpaths
