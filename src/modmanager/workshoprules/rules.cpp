/*
 * Turns the catalog entries of a game spec into concrete destination paths and checks that a spec
 * keeps to its bounds. DestinationRoot fills in the package name and validates the result;
 * DestinationPrefix, StandardParentDirRoots and ValidateSpec build on it. Protected roots,
 * excluded files and output roots are compared in folded form, while returned paths keep their own
 * spelling. Registry::New runs ValidateSpec on each spec before it can be looked up, but a
 * GameSpec used directly has had no such check. An Error tests true when something failed, so "if
 * (ValidatePath(x))" reads as "if x is invalid".
 */
#include "modmanager/workshoprules/rules.h"

#include <algorithm>
#include <set>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::workshoprules {

namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }

bool hasPlaceholder(std::string_view t) { return t.find(kPackageNamePlaceholder) != std::string_view::npos; }

// Sorting comes first because std::unique drops only neighbouring duplicates.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

bool ValidRuleType(std::string_view type) {
  // The empty check also guards type[0] below.
  if (type.empty() || type.size() > 32) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(type[0])) return false;
  return std::all_of(type.begin() + 1, type.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

// An empty list stands for the defaults, and ".lua" is added on top of either. For example
// {".txt", ".json"} with AllowLua gives {".json", ".lua", ".txt"}.
std::vector<std::string> MutableDataPolicy::EffectiveExtensions() const {
  if (!Enabled) return {};
  std::vector<std::string> out =
      AllowedExtensions.empty() ? nativeformat::DefaultMutableDataExtensions() : AllowedExtensions;
  if (AllowLua && std::find(out.begin(), out.end(), ".lua") == out.end()) out.push_back(".lua");
  sortUnique(out);
  return out;
}

Error MutableDataPolicy::Validate(const OwnershipMode& ownership) const {
  if (!Enabled) {
    // A disabled policy must be entirely zero, so a leftover value such as MaxDepth = 3 is refused
    // instead of being silently ignored.
    const bool zero = !AllowLua && AllowedExtensions.empty() && DefaultMaxBytes == 0 && DefaultMaxFiles == 0 &&
                      MaxDepth == 0;
    return zero ? Error() : invalidInput();
  }
  // Game-written data needs a destination that belongs to one package; a shared one cannot enable
  // it.
  if (ownership != kPackageIsolated) return invalidInput();
  if (DefaultMaxBytes < 1 || DefaultMaxBytes > kMaxMutableBytes) return invalidInput();
  if (DefaultMaxFiles < 1 || DefaultMaxFiles > kMaxMutableFiles) return invalidInput();
  if (MaxDepth < 1 || MaxDepth > kMaxMutableDepth) return invalidInput();
  // Checks the effective list, so the defaults have to pass the same test as a list of the spec's
  // own.
  const std::vector<std::string> ext = EffectiveExtensions();
  QB_CHECK(nativeformat::ValidateMutableExtensions(ext));
  // Listing ".lua" by hand does not replace the AllowLua flag.
  if (!AllowLua && std::find(ext.begin(), ext.end(), ".lua") != ext.end()) return invalidInput();
  return {};
}

Error MutableScope::Validate() const {
  if (!RootPath.starts_with("game/") || nativeformat::ValidatePath(RootPath)) return invalidInput();
  if (MaxDepth < 1 || MaxDepth > kMaxMutableDepth) return invalidInput();
  return nativeformat::ValidateMutableExtensions(AllowedExtensions);
}

bool MutableScope::Equal(const MutableScope& other) const { return *this == other; }

// A template without the placeholder ignores the package name, which is then not validated either.
Result<std::string> RuleSemantics::DestinationRoot(std::string_view packageName) const {
  std::string root = RootTemplate;
  if (hasPlaceholder(root)) {
    if (!nativeformat::ValidPackageName(packageName)) return Fail(invalidInput());
    // The search resumes behind the inserted name, so inserted text is never scanned again. With
    // "game/{PackageName}/{PackageName}" and "Pkg", the first hit is at 5 and the next search
    // starts at 8.
    for (std::size_t at = root.find(kPackageNamePlaceholder); at != std::string::npos;
         at = root.find(kPackageNamePlaceholder, at + packageName.size())) {
      root.replace(at, kPackageNamePlaceholder.size(), packageName);
    }
  }
  // Checked after the replacement, so the rule holds for the finished path and not just for the
  // template.
  if (!root.starts_with("game/") || nativeformat::ValidatePath(root)) return Fail(invalidInput());
  return root;
}

Result<std::string> RuleSemantics::DestinationPrefix(std::string_view packageName, std::string_view rawTarget,
                                                     std::string_view normalizedSource,
                                                     const SourceKind& kind) const {
  std::string root = QB_TRY(DestinationRoot(packageName));
  // The trailing slash is read from the raw target, as it decides between contents and leaf. Under
  // game/Dir/Pkg, the directory "a/b/" yields the root itself and "a/b" yields game/Dir/Pkg/b.
  if (kind != kDirectory || normalizedSource == "." || rawTarget.ends_with("/")) return root;
  std::string_view source = normalizedSource;
  while (source.ends_with("/")) source.remove_suffix(1);
  std::string_view leaf = source.substr(source.rfind('/') == std::string_view::npos ? 0 : source.rfind('/') + 1);
  std::string prefix = root + "/" + std::string(leaf.empty() ? "." : leaf);
  if (nativeformat::ValidatePath(prefix)) return Fail(invalidInput());
  return prefix;
}

// Compares the whole relative path, not the file name: "enabled.txt" excludes that file directly
// below the prefix, but not sub/enabled.txt.
bool RuleSemantics::ExcludesOutputRelative(std::string_view relativePath) const {
  if (ExcludedRelativeFiles.empty() || relativePath.empty()) return false;
  const std::string key = foldPath(relativePath);
  return std::any_of(ExcludedRelativeFiles.begin(), ExcludedRelativeFiles.end(),
                     [&](const std::string& e) { return foldPath(e) == key; });
}

// The match is exact, letter case included, and an empty list allows nothing.
bool Ruleset::AllowsRule(std::string_view ruleType) const {
  return std::find(AllowedRules.begin(), AllowedRules.end(), ruleType) != AllowedRules.end();
}

// An empty build never matches, even if the list holds an empty entry.
bool Ruleset::MatchesBuild(std::string_view build) const {
  return !build.empty() && std::find(Builds.begin(), Builds.end(), build) != Builds.end();
}

Result<std::vector<ControlFileSpec>> NoopHooks::BuildControlFiles(const ParsedPackage&, const SealedTree&) const {
  return std::vector<ControlFileSpec>{};
}

Result<GameHooks::Manifest> NoopHooks::ParseManifest(std::string_view, const SealedTree*) const {
  return Fail(domain::CodeCapabilityUnavailable.AsError());
}

Result<std::vector<RuleIssue>> NoopHooks::PostResolve(const ResolvedPlan&, const std::vector<std::string>&) const {
  return std::vector<RuleIssue>{};
}

const GameHooks& GameSpec::EffectiveHooks() const {
  // One stateless instance serves every spec without hooks, so the returned reference stays valid.
  // A reference to the spec's own hooks lasts only while something still owns them.
  static const NoopHooks noop;
  return Hooks ? *Hooks : noop;
}

bool GameSpec::SupportsPlatform(std::string_view os, std::string_view arch) const {
  return std::any_of(SupportedPlatforms.begin(), SupportedPlatforms.end(),
                     [&](const Platform& p) { return p.OS == os && p.Arch == arch; });
}

// The pointer leads into RuleCatalog, so it must not outlive this spec or the entry; an unknown
// type gives null.
const RuleSemantics* GameSpec::LookupRule(std::string_view ruleType) const {
  auto it = RuleCatalog.find(ruleType);
  return it == RuleCatalog.end() ? nullptr : &it->second;
}

Error GameSpec::ValidateProtectedPath(std::string_view candidate) const {
  const std::string key = foldPath(candidate);
  // With no protected roots the loop does not run and each candidate passes.
  for (const std::string& root : ProtectedRoots) {
    if (PathsOverlap(key, foldPath(root))) return domain::CodeFileConflict.AsError();
  }
  return {};
}

std::vector<std::string> GameSpec::SharedDirectoryRoots() const {
  std::vector<std::string> out;
  for (const auto& [type, sem] : RuleCatalog) {
    // A shared root with a placeholder fails ValidateSpec; it is skipped here as well, so an
    // unchecked spec cannot leak a raw template.
    if (sem.Ownership == kSharedByFile && !hasPlaceholder(sem.RootTemplate)) out.push_back(sem.RootTemplate);
  }
  sortUnique(out);
  return out;
}

std::vector<std::string> GameSpec::StandardParentDirRoots(std::string_view packageName,
                                                          const std::vector<std::string>& outputRoots) const {
  std::vector<std::string> folded;
  folded.reserve(outputRoots.size());
  for (const std::string& r : outputRoots) folded.push_back(foldPath(r));
  std::vector<std::string> out;
  for (const auto& [type, sem] : RuleCatalog) {
    if (!sem.RecordStandardParentDir) continue;
    Result<std::string> root = sem.DestinationRoot(packageName);
    // An entry whose root cannot be built for this name is left out; the caller sees no error.
    if (!root) continue;
    const std::string key = foldPath(*root);
    const bool used = std::any_of(folded.begin(), folded.end(), [&](const std::string& r) {
      // The "/" test keeps the match on whole path elements: game/dir covers game/dir/pkg but not
      // game/dirx. The size comparison must come first, as it keeps r[key.size()] in range.
      return r == key || (r.size() > key.size() && r.starts_with(key) && r[key.size()] == '/');
    });
    if (used) out.push_back(*root);
  }
  sortUnique(out);
  return out;
}

Error GameSpec::ValidateSpec() const {
  if (GameID.empty() || RuntimeVariant.empty() || EcosystemID.empty() || SupportedPlatforms.empty() ||
      RuleCatalog.empty()) {
    return invalidInput();
  }
  for (const std::string& root : ProtectedRoots) {
    if (nativeformat::ValidatePath(root)) return invalidInput();
  }
  for (const auto& [type, sem] : RuleCatalog) {
    if (!ValidRuleType(type) || !sem.Ownership.Known()) return invalidInput();
    // A shared destination must be the same path for all packages, so its template may not depend
    // on the name.
    if (sem.Ownership == kSharedByFile && hasPlaceholder(sem.RootTemplate)) return invalidInput();
    // A fixed sample name lets templates be checked before any package exists.
    Result<std::string> sample = sem.DestinationRoot(kSamplePackageName);
    if (!sample || ValidateProtectedPath(*sample)) return invalidInput();
    if (sem.MutableData.Validate(sem.Ownership)) return invalidInput();
    for (const std::string& dep : sem.ImplicitDependencies) {
      if (!nativeformat::ValidPackageName(dep)) return invalidInput();
    }
    for (const std::string& excluded : sem.ExcludedRelativeFiles) {
      if (nativeformat::ValidatePath(excluded)) return invalidInput();
    }
  }
  return {};
}

// The maps hold positions in the vector, not pointers, so they stay right when the specs or the
// whole registry are moved. One bad or duplicate spec fails the construction as a whole.
Result<Registry> Registry::New(std::vector<GameSpec> specs) {
  Registry r;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const GameSpec& s = specs[i];
    QB_CHECK(s.ValidateSpec());
    // emplace reports false for a key already present, so two specs for one game and variant are
    // refused instead of the later one being lost.
    if (!r.by_game_.emplace(std::make_pair(s.GameID, s.RuntimeVariant), i).second) return Fail(invalidInput());
    if (!r.by_ecosystem_.emplace(s.EcosystemID, i).second) return Fail(invalidInput());
  }
  // Moved only after the loop, which still reads the specs through references.
  r.specs_ = std::move(specs);
  return r;
}

// The result points into this registry and is valid only as long as it lives; null means no such
// pair.
const GameSpec* Registry::Lookup(std::string_view gameID, std::string_view runtimeVariant) const {
  auto it = by_game_.find(std::make_pair(std::string(gameID), std::string(runtimeVariant)));
  return it == by_game_.end() ? nullptr : &specs_[it->second];
}

const GameSpec* Registry::LookupByEcosystem(std::string_view ecosystemID) const {
  auto it = by_ecosystem_.find(ecosystemID);
  return it == by_ecosystem_.end() ? nullptr : &specs_[it->second];
}

}  // namespace qb::modmanager::workshoprules
