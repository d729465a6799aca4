// The install record the game's deployment leaves in a package's managed
// folder, InstallManifest.json, read strictly, and its check against the
// package's description. The mod manager never writes the record.
#include <algorithm>
#include <set>

#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/internal.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/workshopgames/palworld/palworld.h"
#include "modmanager/workshopgames/workshopgames.h"

namespace qb::modmanager::executor::native::palworld {

using ports::ManagedPath;

namespace {

// Turns the record's text into a Manifest and compares that with a Description. ParseManifest
// reads the closed object, passes both path lists through gamePaths and both times through
// recordTime, and yields a value once every check has passed. VerifyRecord calls it, then derives
// the expected files and allowed directories from the description's outputs. Files must match
// exactly, while directories need only be among the allowed ones. Parsing refuses with invalid(),
// verification with conflict().
constexpr std::size_t kMaxManifestEntries = 4096;
constexpr std::size_t kMaxTimeBytes = 40;

// ValidatePath returns an Error, true on failure, so the negation means an acceptable path.
bool safePath(const std::string& path) {
  return !managedpaths::ValidatePath(ManagedPath{ports::RootInstall, domain::RelativePath(path)});
}

// Nullopt refuses the whole list for one bad entry, while an empty list is a valid result.
// "Mods/a.lua" comes out as "game/Mods/a.lua", the form in which descriptions name their outputs.
std::optional<std::vector<std::string>> gamePaths(const json::Value* v) {
  std::vector<std::string> list;
  if (!nativeformat::StringList(v, kMaxManifestEntries, &list)) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    if (!safePath(entry)) return std::nullopt;
    out.push_back("game/" + entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Time> recordTime(const json::Value* v) {
  std::string s;
  // RFC 3339 also permits numeric offsets, so the suffix test is what refuses "+00:00".
  if (!nativeformat::Text(v, kMaxTimeBytes, &s) || !s.ends_with("Z")) return std::nullopt;
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

Result<Manifest> ParseManifest(std::string_view raw) {
  auto doc = nativeformat::ReadObject(raw);
  if (!doc) return Fail(invalid());
  auto members = nativeformat::ClosedObject(
      *doc, {"Files", "Dirs", "Backups", "WorkshopId", "LastInstallTimeUtc", "LastWorkshopUpdateTimeUtc"}, {}, {});
  if (!members) return Fail(invalid());
  // ClosedObject has already refused a record lacking one of the six members, so the at() lookups
  // here and below find their keys.
  const json::Value* backups = members->at("Backups");
  std::uint64_t workshop = 0;
  if (!backups->is_array() || !backups->array().empty() || !nativeformat::Integer(members->at("WorkshopId"), &workshop) ||
      workshop == 0) {
    return Fail(invalid());
  }
  auto files = gamePaths(members->at("Files"));
  auto dirs = gamePaths(members->at("Dirs"));
  if (!files || !dirs) return Fail(invalid());
  std::vector<ManagedPath> fileTree, dirTree;
  for (const std::string& f : *files) fileTree.push_back({ports::RootInstall, domain::RelativePath(f)});
  for (const std::string& d : *dirs) dirTree.push_back({ports::RootInstall, domain::RelativePath(d)});
  // Entries valid one by one can still clash together, such as "Mods/a" listed as both file and
  // directory.
  if (managedpaths::ValidatePathTree(fileTree, dirTree)) return Fail(invalid());
  auto installed = recordTime(members->at("LastInstallTimeUtc"));
  auto updated = recordTime(members->at("LastWorkshopUpdateTimeUtc"));
  if (!installed || !updated) return Fail(invalid());
  Manifest m;
  m.Files = std::move(*files);
  m.Directories = std::move(*dirs);
  m.SourceDirectory = workshop;
  m.InstalledAt = *installed;
  m.WorkshopUpdatedAt = *updated;
  return m;
}

Error Description::VerifyRecord(std::string_view observedInfo, std::string_view manifest) const {
  if (f_.outputs.empty() || observedInfo != f_.infoBytes) return conflict();
  // A record that does not parse becomes a conflict here, so callers see one kind of refusal.
  auto m = ParseManifest(manifest);
  if (!m || m->SourceDirectory != f_.directory) return conflict();
  const std::string& name = f_.info.PackageName;
  std::set<std::string> allowed;
  if (const workshoprules::GameSpec* spec = workshopgames::DefaultRegistry().Lookup(workshopgames::palworld::kGameID,
                                                                                   workshopgames::palworld::kRuntimeVariant)) {
    for (std::string& root : spec->StandardParentDirRoots(name, f_.outputRoots)) allowed.insert(std::move(root));
  }
  const std::string managed = std::string(kManagedRoot) + "/" + name;
  const std::string native(kNativeRoot);
  auto ancestorAllowed = [&](const std::string& dir) {
    // The added slash keeps a sibling such as "UE4SS2" from passing as a directory below the
    // native root.
    if (dir == managed || dir == native || dir.starts_with(native + "/")) return true;
    return std::any_of(f_.outputRoots.begin(), f_.outputRoots.end(),
                       [&](const std::string& root) { return dir == root || dir.starts_with(root + "/"); });
  };
  std::vector<std::string> expected;
  for (const Output& o : f_.outputs) {
    if (o.Class == kClassMutableData || o.Control == kControlInstallManifest) continue;
    const std::string& path = o.File.Path.String();
    expected.push_back(path);
    // Walks up from the file: ".../Scripts/main.lua" gives ".../Scripts", then its parents. The
    // slash > 0 test keeps slash - 1 from wrapping round to npos, which would restart the search
    // at the end.
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      const std::string dir = path.substr(0, slash);
      if (ancestorAllowed(dir)) allowed.insert(dir);
    }
  }
  std::sort(expected.begin(), expected.end());
  // Both lists are sorted, so the order in the record does not matter, but a missing, extra or
  // differently cased path does.
  if (m->Files != expected) return conflict();
  for (const std::string& dir : m->Directories) {
    if (!allowed.contains(dir)) return conflict();
  }
  return {};
}

}  // namespace qb::modmanager::executor::native::palworld
