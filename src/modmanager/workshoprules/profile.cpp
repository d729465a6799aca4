/*
 * Checks frozen material against a fresh resolution, and existing files against their owners.
 * Frozen rules are first screened against the package and the spec, then run through Resolve as
 * the ruleset, and the resulting plan is compared with the frozen lists. Mutable scopes take a
 * separate path: they are parsed from JSON, then compared with a resolved plan's scopes and
 * quotas. Nearly every mismatch ends as the same stale error, without saying which check failed.
 * The ownership check shares only path folding with the rest.
 */
#include "modmanager/workshoprules/profile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::workshoprules {

namespace {

Error stale() { return domain::CodePlanStale.AsError(); }

// An integral number from 1 to 8; 3.0 counts as 3.
std::optional<std::uint8_t> depthOf(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  Result<double> d = v.Double();
  // NaN differs from its own floor and infinity is above the maximum, so both are refused before
  // the cast, which would be undefined for them.
  if (!d || *d != std::floor(*d) || *d < 1 || *d > kMaxMutableDepth) return std::nullopt;
  return static_cast<std::uint8_t>(*d);
}

// Folds the relative path but not the root, so spellings that fold alike share a key while the
// same path under two roots stays two keys.
std::string ownershipKey(const ports::ManagedPath& p) {
  return p.Root.String() + ":" + foldPath(p.Relative.String());
}

}  // namespace

Result<std::vector<MutableScope>> ParseFrozenMutableScopes(const json::Value& profile) {
  std::vector<MutableScope> out;
  const json::Value* scopes = profile.Find("mutable_scopes");
  if (scopes == nullptr || scopes->is_null()) return out;
  if (!scopes->is_array() || scopes->array().size() > kMaxMutableScopes) return Fail(stale());
  for (const json::Value& item : scopes->array()) {
    // Three members, together with the three finds below, leave no room for an unknown key.
    if (!item.is_object() || item.object().size() != 3) return Fail(stale());
    const json::Value* root = item.Find("root_path");
    const json::Value* extensions = item.Find("allowed_extensions");
    const json::Value* depth = item.Find("max_depth");
    if (!root || !root->is_string() || !extensions || !extensions->is_array() || !depth) return Fail(stale());
    MutableScope scope;
    scope.RootPath = root->string_value();
    for (const json::Value& e : extensions->array()) {
      if (!e.is_string()) return Fail(stale());
      scope.AllowedExtensions.push_back(e.string_value());
    }
    std::optional<std::uint8_t> d = depthOf(*depth);
    if (!d) return Fail(stale());
    scope.MaxDepth = *d;
    // Validate returns an Error, which is true when the scope is bad.
    if (scope.Validate()) return Fail(stale());
    // Strictly ascending in raw byte order, which also refuses a repeated path.
    // deriveMutablePolicy sorts the same way, so VerifyFrozenMutableScopes can compare index by
    // index.
    if (!out.empty() && !(out.back().RootPath < scope.RootPath)) return Fail(stale());
    // Looks at every earlier scope, not just the last, because order uses raw paths and overlap
    // uses folded ones: game/A, game/B, game/a/b is ascending, yet the first and third overlap.
    for (const MutableScope& earlier : out) {
      if (PathsOverlap(foldPath(earlier.RootPath), foldPath(scope.RootPath))) return Fail(stale());
    }
    out.push_back(std::move(scope));
  }
  return out;
}

Error VerifyFrozenMutableScopes(const ResolvedPlan& resolved, const std::vector<MutableScope>& frozen,
                                std::uint64_t maxMutableBytes, std::uint64_t maxMutableFiles,
                                std::uint64_t maxSnapshotBytes, std::uint64_t maxSnapshotCap) {
  // The resolved scopes are not consulted here: a ruleset quota of 0 turns mutable data off, while
  // a plan resolved without that quota may still carry scopes.
  if (frozen.empty()) {
    const bool ok = maxMutableBytes == 0 && maxMutableFiles == 0 && maxSnapshotBytes >= resolved.MaxOutputBytes &&
                    maxSnapshotCap >= maxSnapshotBytes;
    return ok ? Error() : stale();
  }
  if (frozen.size() != resolved.MutableScopes.size()) return stale();
  // A frozen quota may be lower than the resolved one, since a ruleset can tighten the spec's
  // defaults, but never higher.
  if (maxMutableBytes < 1 || maxMutableBytes > kMaxMutableBytes || maxMutableBytes > resolved.MaxMutableBytes) {
    return stale();
  }
  if (maxMutableFiles < 1 || maxMutableFiles > kMaxMutableFiles || maxMutableFiles > resolved.MaxMutableFiles) {
    return stale();
  }
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    if (!frozen[i].Equal(resolved.MutableScopes[i])) return stale();
  }
  // Tested by subtraction, because the sum below could wrap around to a small number and let a
  // tiny snapshot bound pass.
  if (maxMutableBytes > std::numeric_limits<std::uint64_t>::max() - resolved.MaxOutputBytes) return stale();
  const std::uint64_t sum = maxMutableBytes + resolved.MaxOutputBytes;
  if (maxSnapshotBytes < sum || maxSnapshotCap < maxSnapshotBytes) return stale();
  return {};
}

Result<ResolvedPlan> VerifyFrozenProfile(const GameSpec& spec, const ParsedPackage& pkg, const SealedTree* tree,
                                         const FrozenProfile& frozen,
                                         const std::vector<std::string>& dependencyOutputs) {
  if (tree == nullptr || frozen.MaxBytes < 1 || frozen.MaxBytes > kMaxOutputBytes || frozen.MaxFiles < 1 ||
      frozen.MaxFiles > kMaxOutputFiles || frozen.Rules.empty() || frozen.Rules.size() != pkg.ServerRules.size()) {
    return Fail(stale());
  }
  std::vector<std::string> allowed;
  // Rules are paired by index, so their order is part of what is frozen.
  for (std::size_t i = 0; i < frozen.Rules.size(); ++i) {
    const FrozenRule& f = frozen.Rules[i];
    const DeclaredRule& declared = pkg.ServerRules[i];
    if (f.Type != declared.Type || f.SourceTarget != declared.Target) return Fail(stale());
    if (!f.SourceKind.Known() || nativeformat::ValidatePath(f.DestinationPrefix)) return Fail(stale());
    const RuleSemantics* sem = spec.LookupRule(f.Type);
    if (sem == nullptr) return Fail(stale());
    Result<RuleSource> source = NormalizeRuleSource(f.SourceTarget);
    // A target ending in a slash asks for a directory's contents and cannot be a file.
    if (!source || (f.SourceKind == kFile && f.SourceTarget.ends_with("/")) ||
        (source->Source == "." && !sem->AllowPackageRoot)) {
      return Fail(stale());
    }
    // Works out the prefix from the frozen kind, without the tree. Whether the tree really holds
    // that kind is only settled after Resolve, when the plan's rules are compared.
    Result<std::string> prefix = sem->DestinationPrefix(pkg.PackageName, f.SourceTarget, source->Source, f.SourceKind);
    if (!prefix || *prefix != f.DestinationPrefix || spec.ValidateProtectedPath(f.DestinationPrefix)) {
      return Fail(stale());
    }
    if (std::find(allowed.begin(), allowed.end(), f.Type) == allowed.end()) allowed.push_back(f.Type);
  }

  ResolveInput in;
  in.Spec = spec;
  in.Ruleset.GameID = spec.GameID;
  in.Ruleset.RuntimeVariant = spec.RuntimeVariant;
  in.Ruleset.EcosystemID = spec.EcosystemID;
  // The frozen limits go in as both ruleset and policy. They are already within the global
  // maximums, so the minimum that Resolve takes is exactly the frozen value. No mutable quota is
  // set, which leaves the plan with the spec's defaults.
  in.Ruleset.MaxOutputBytes = frozen.MaxBytes;
  in.Ruleset.MaxOutputFiles = frozen.MaxFiles;
  in.Ruleset.AllowedRules = std::move(allowed);
  in.Package = pkg;
  in.Tree = tree;
  in.PolicyMaxBytes = frozen.MaxBytes;
  in.PolicyMaxFiles = frozen.MaxFiles;
  in.DependencyOutputs = dependencyOutputs;
  Result<ResolvedPlan> resolved = Resolve(in);
  if (!resolved) return Fail(stale());
  ResolvedPlan& plan = *resolved;

  if (!plan.Issues.empty() || plan.Rules.size() != frozen.Rules.size()) {
    // The first issue with a code of its own decides. Resolve reports a program before any output
    // conflict, so the program wins when both are present.
    for (const RuleIssue& issue : plan.Issues) {
      if (issue.Code == kIssueProgramUntrusted) return Fail(domain::CodeCapabilityUnavailable.AsError());
      if (issue.Code == kIssueOutputConflict) return Fail(domain::CodeFileConflict.AsError());
    }
    return Fail(stale());
  }
  for (std::size_t i = 0; i < plan.Rules.size(); ++i) {
    if (plan.Rules[i].SourceKind != frozen.Rules[i].SourceKind ||
        plan.Rules[i].DestinationPrefix != frozen.Rules[i].DestinationPrefix) {
      return Fail(stale());
    }
  }
  if (frozen.ImmutableFiles.size() != plan.Files.size() || frozen.Controls.size() != plan.Controls.size()) {
    return Fail(stale());
  }
  // Order does not matter here. A repeated frozen path shrinks the set and is refused: [a, a]
  // gives 1 against 2.
  const std::unordered_set<std::string> immutable(frozen.ImmutableFiles.begin(), frozen.ImmutableFiles.end());
  if (immutable.size() != frozen.ImmutableFiles.size()) return Fail(stale());
  for (const MappedFile& f : plan.Files) {
    if (!immutable.contains(f.DestinationPath)) return Fail(stale());
  }
  std::unordered_map<std::string, std::pair<const FrozenControl*, bool>> controls;  // used flag
  for (const FrozenControl& c : frozen.Controls) {
    if (!controls.emplace(c.RelativePath, std::pair{&c, false}).second) return Fail(stale());
  }
  // The flag lets each frozen control match once. With equal counts, that makes the match one to
  // one.
  for (const ControlFileSpec& c : plan.Controls) {
    auto it = controls.find(c.RelativePath);
    if (it == controls.end() || it->second.second || it->second.first->Kind != c.Kind ||
        it->second.first->SHA256 != c.SHA256) {
      return Fail(stale());
    }
    it->second.second = true;
  }
  // The name is a reference into the Result, so without the move the whole plan would be copied.
  return std::move(plan);
}

std::string CheckSharedOwnership(const GameSpec& spec, const std::vector<ports::ManagedPath>& claims,
                                 const Owners& owned, const domain::ID& selfRef,
                                 const std::vector<ports::ManagedPath>& observed) {
  std::vector<std::string> shared;
  // The added slash keeps a root such as "mods" from also covering "mods2/x".
  for (const std::string& root : spec.SharedDirectoryRoots()) shared.push_back(foldPath(root) + "/");
  std::unordered_set<std::string> claimed;
  for (const ports::ManagedPath& c : claims) claimed.insert(ownershipKey(c));
  std::unordered_map<std::string, const std::vector<domain::ID>*> owners;
  for (const auto& [path, ids] : owned) owners.emplace(ownershipKey(path), &ids);
  static const std::vector<domain::ID> kNobody;

  for (const ports::ManagedPath& p : observed) {
    const std::string key = ownershipKey(p);
    const std::string folded = foldPath(p.Relative.String());
    auto it = owners.find(key);
    // A file without an owner entry gets the empty list, fails the size test in both branches and
    // is returned.
    const std::vector<domain::ID>& who = it == owners.end() ? kNobody : *it->second;
    const bool in_shared =
        std::any_of(shared.begin(), shared.end(), [&](const std::string& root) { return folded.starts_with(root); });
    // The conditional binds looser than &&. In a shared directory an unclaimed file with one
    // foreign owner passes; once this package claims it, the same file is refused.
    const bool ok = in_shared && !claimed.contains(key) ? who.size() == 1
                                                        : who.size() == 1 && who.front() == selfRef;
    if (!ok) return p.Relative.String();
  }
  return {};
}

}  // namespace qb::modmanager::workshoprules
