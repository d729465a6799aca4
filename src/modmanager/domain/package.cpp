/*
 * Checks package records field by field, stopping at the first error, and works out which managed
 * mod directory a set of install paths shares. DeriveManagedModDirectory validates each path, has
 * managedModSlotDirectory cut the slot out of its text, and compares the folded result with the
 * first path's slot. No state is kept between calls.
 */
#include "modmanager/domain/package.h"

#include <array>
#include <string_view>

#include "base/unicode/unicode.h"

namespace qb::modmanager::domain {

namespace {

// In order of trial, all below the game install root.
constexpr std::array<std::string_view, 5> kSlotPrefixes = {
    "game/Mods/Workshop/",
    "game/Mods/NativeMods/UE4SS/Mods/",
    "game/Mods/ManagedMods/",
    "game/Pal/Content/Paks/~WorkshopMods/",
    "game/Pal/Content/Paks/LogicMods/",
};
constexpr std::string_view kWorkshopContentPrefix = "steamapps/workshop/content/";

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

bool workshopItemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || asciiDigit(c) || c == '_' || c == '+' || c == '.' ||
         c == '-';
}

// A set Error reads as true, so a failed check gives nothing. The cut text needs this check
// because managedModSlotDirectory does not validate its argument: "game/Mods/ManagedMods/../x" is
// cut to "game/Mods/ManagedMods/.." and refused here.
std::optional<RelativePath> checkedSlot(std::string slot) {
  RelativePath p(std::move(slot));
  if (p.Validate()) return std::nullopt;
  return p;
}

}  // namespace

Error PackageIdentity::Validate() const {
  QB_CHECK(PackageRef.Validate());
  QB_CHECK(SourceID.Validate());
  if (!validKey(EcosystemID) || !validText(PackageID)) return ErrInvalidValue;
  // An absent runtime identity passes, but a present one may not be empty.
  if (RuntimeIdentity && !validText(*RuntimeIdentity)) return ErrInvalidValue;
  return {};
}

bool PackageIdentity::SamePackage(const PackageIdentity& other) const {
  if (Validate() || other.Validate()) return false;
  return SourceID == other.SourceID && EcosystemID == other.EcosystemID && PackageID == other.PackageID;
}

Error InstalledVersion::Validate() const {
  if (!validText(VersionID) || VersionID == "latest") return ErrInvalidValue;
  return ContentSHA256.Validate();
}

Error CommittedPackage::Validate() const {
  QB_CHECK(Identity.Validate());
  QB_CHECK(Generation.Validate());
  if (InstalledVersion) QB_CHECK(InstalledVersion->Validate());
  QB_CHECK(Consistency.Validate());
  return LoadState.Validate();
}

std::optional<RelativePath> managedModSlotDirectory(const RelativePath& path) {
  const std::string_view p = path.String();
  // No prefix is the start of another, so at most one can match. The match is case-sensitive,
  // unlike the later comparison of slots.
  for (std::string_view prefix : kSlotPrefixes) {
    if (!p.starts_with(prefix)) continue;
    const std::string_view rest = p.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    // The path must lie inside a named directory below the prefix.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    // For "game/Mods/ManagedMods/Foo/bin/a.dll" the prefix has 22 characters and slash is 3, so
    // the first 25 remain: "game/Mods/ManagedMods/Foo".
    return checkedSlot(std::string(p.substr(0, prefix.size() + slash)));
  }
  if (!p.starts_with(kWorkshopContentPrefix)) return std::nullopt;
  const std::string_view rest = p.substr(kWorkshopContentPrefix.size());
  const std::size_t app_end = rest.find('/');
  if (app_end == std::string_view::npos || app_end == 0) return std::nullopt;
  const std::string_view app = rest.substr(0, app_end);
  if (app.size() > 10 || app.front() < '1' || app.front() > '9') return std::nullopt;
  for (char c : app) {
    if (!asciiDigit(c)) return std::nullopt;
  }
  const std::string_view after = rest.substr(app_end + 1);
  const std::size_t item_end = after.find('/');
  if (item_end == std::string_view::npos || item_end == 0) return std::nullopt;
  const std::string_view item = after.substr(0, item_end);
  // Dots are allowed item characters, so the loop below would let these two names through.
  if (item == "." || item == "..") return std::nullopt;
  for (char c : item) {
    if (!workshopItemChar(c)) return std::nullopt;
  }
  return checkedSlot(std::string(kWorkshopContentPrefix) + std::string(app) + "/" + std::string(item));
}

std::optional<RelativePath> DeriveManagedModDirectory(const std::vector<RelativePath>& paths) {
  if (paths.empty()) return std::nullopt;
  std::optional<RelativePath> first;
  for (const RelativePath& path : paths) {
    // Must come before the cut, which reads only the leading part: "Foo/../b" would otherwise
    // count as lying in Foo.
    if (path.Validate()) return std::nullopt;
    std::optional<RelativePath> slot = managedModSlotDirectory(path);
    if (!slot) return std::nullopt;
    if (!first) {
      first = std::move(slot);
    } else if (unicode::FoldKey(first->String()) != unicode::FoldKey(slot->String())) {
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace qb::modmanager::domain
