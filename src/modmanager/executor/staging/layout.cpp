/*
 * Decides where the files of an unpacked archive go in the install, and which are refused.
 * validate judges the layout itself; target then takes one archive path, strips the prefix,
 * applies the first mapping that fits and checks the name against the exact files and the allowed
 * extensions. target does not call validate, so a caller has to do that first.
 */
#include "modmanager/executor/staging/layout.h"

#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::staging {

namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

// A dot and 1 to 16 lower-case letters or digits: ".ini" passes, ".INI" and ".tar.gz" do not.
// permits lowers a name before comparing, so an upper-case entry could never match.
bool validExtension(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 17 || ext[0] != '.') return false;
  return std::all_of(ext.begin() + 1, ext.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

Error Layout::validate() const {
  if (Mappings.empty() || Mappings.size() > kMaxMappings) return invalidInput();
  if (AllowedExtensions.empty() && ExactFiles.empty()) return invalidInput();
  if (AllowedExtensions.size() > kMaxAllowedExtensions || ExactFiles.size() > kMaxExactFiles) return invalidInput();
  if (!StripPrefix.empty() && managedpaths::ValidatePath({ports::RootTemporary, StripPrefix})) return invalidInput();

  std::vector<ports::ManagedPath> sources, targets;
  for (const Mapping& m : Mappings) {
    if (m.Target.Root != ports::RootInstall) return invalidInput();
    // "." takes in the whole archive, so it must be the sole mapping.
    if (m.Source.String() == ".") {
      if (Mappings.size() != 1) return invalidInput();
    } else {
      sources.push_back({ports::RootTemporary, m.Source});
    }
    targets.push_back(m.Target);
  }
  QB_CHECK(managedpaths::ValidatePathTree(sources, {}));
  QB_CHECK(managedpaths::ValidatePathTree(targets, {}));
  std::vector<ports::ManagedPath> exacts;
  for (const auto& e : ExactFiles) exacts.push_back({ports::RootTemporary, e});
  QB_CHECK(managedpaths::ValidatePathTree(exacts, {}));
  for (const std::string& ext : AllowedExtensions) {
    if (!validExtension(ext)) return invalidInput();
  }
  return {};
}

bool Layout::exact(std::string_view name) const {
  return std::any_of(ExactFiles.begin(), ExactFiles.end(), [&](const domain::RelativePath& p) { return p.String() == name; });
}

bool Layout::permits(std::string_view name) const {
  // The extension starts at the last dot of the last path part: "x/Mod.INI" gives ".ini", while
  // "a.d/readme" has none and is refused.
  std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return std::find(AllowedExtensions.begin(), AllowedExtensions.end(), ext) != AllowedExtensions.end();
}

Result<std::optional<ports::ManagedPath>> Layout::target(std::string_view archivePath) const {
  std::string_view name = archivePath;
  if (!StripPrefix.empty()) {
    const std::string& prefix = StripPrefix.String();
    // The slash test keeps the prefix to whole parts: "pkg" strips "pkg/a.ini" but refuses
    // "pkgs/a.ini".
    if (archivePath.size() <= prefix.size() || archivePath.compare(0, prefix.size(), prefix) != 0 ||
        archivePath[prefix.size()] != '/') {
      return Fail(conflict());
    }
    name = archivePath.substr(prefix.size() + 1);
  }
  std::optional<ports::ManagedPath> out;
  for (const Mapping& m : Mappings) {
    const std::string& source = m.Source.String();
    const std::string& base = m.Target.Relative.String();
    if (source == ".") {
      out = ports::ManagedPath{m.Target.Root, base + "/" + std::string(name)};
    } else if (name == source) {
      out = m.Target;
    } else if (name.size() > source.size() && name.compare(0, source.size(), source) == 0 && name[source.size()] == '/') {
      out = ports::ManagedPath{m.Target.Root, base + "/" + std::string(name.substr(source.size() + 1))};
    } else {
      continue;
    }
    break;
  }
  // An unmapped path is no error; the empty value tells it apart from a refused one.
  if (!out) return std::optional<ports::ManagedPath>();
  if (managedpaths::ValidatePath(*out)) return Fail(conflict());
  if (exact(name)) return out;
  // Both names are tested because a mapping can rename a file: "a.txt" mapped to "a.exe" needs
  // both extensions allowed.
  if (!permits(name) || !permits(out->Relative.String())) return Fail(conflict());
  return out;
}

}  // namespace qb::modmanager::executor::staging
