// Resolution of one Workshop package into its outputs. Issues are data: every
// rule is looked at so that one call reports all rule problems; only the
// limit and output-tree checks stop early, each as the plan's one issue.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "modmanager/domain/errors.h"
#include "base/encoding/ascii.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::workshoprules {

namespace {

// A 0 counts as "no limit given" and is skipped, so {0, 500, 1000} gives 500; the result is 0 only
// when all are 0.
std::uint64_t minPositive(std::initializer_list<std::uint64_t> values) {
  std::uint64_t out = 0;
  for (std::uint64_t v : values) {
    if (v != 0 && (out == 0 || v < out)) out = v;
  }
  return out;
}

std::string_view lastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Forms the sorted union. The sort must come first, because unique drops only neighbouring
// duplicates.
void mergeSorted(std::vector<std::string>& into, const std::vector<std::string>& more) {
  into.insert(into.end(), more.begin(), more.end());
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

// Left at its defaults it means that the package gets no mutable data.
struct MutablePolicy {
  std::vector<MutableScope> Scopes;
  std::uint64_t MaxBytes = 0;
  std::uint64_t MaxFiles = 0;
};

// Builds one scope for each distinct destination root among the rules with mutable data. Rules
// sharing a root are merged: extensions are united and the smaller depth wins. The quotas cover
// the package as a whole and start from the largest default of any rule, not from the sum.
// Failures here are errors that end Resolve, not issues in the plan.
Result<MutablePolicy> deriveMutablePolicy(const GameSpec& spec, const Ruleset& ruleset, std::string_view packageName,
                                          const std::vector<ResolvedRule>& rules) {
  // An explicit 0 switches mutable data off, unlike an unset quota. It has to be caught here
  // because minPositive below would skip the 0 and fall back to the defaults.
  if ((ruleset.MaxMutableBytes && *ruleset.MaxMutableBytes == 0) ||
      (ruleset.MaxMutableFiles && *ruleset.MaxMutableFiles == 0)) {
    return MutablePolicy{};
  }
  std::unordered_map<std::string, std::size_t> by_key;
  std::vector<MutableScope> scopes;
  std::uint64_t default_bytes = 0;
  std::uint64_t default_files = 0;
  for (const ResolvedRule& r : rules) {
    const MutableDataPolicy& policy = r.Semantics.MutableData;
    if (!policy.Enabled) continue;
    if (r.Semantics.Ownership != kPackageIsolated) return Fail(domain::CodeInvalidInput.AsError());
    QB_CHECK(policy.Validate(r.Semantics.Ownership));
    Result<std::string> root = r.Semantics.DestinationRoot(packageName);
    if (!root || spec.ValidateProtectedPath(*root)) return Fail(domain::CodeFileConflict.AsError());
    std::vector<std::string> extensions = policy.EffectiveExtensions();
    // Stores the index the new scope is about to get. An index stays valid when the vector grows,
    // which a pointer would not.
    auto [it, fresh] = by_key.emplace(foldPath(*root), scopes.size());
    if (fresh) {
      scopes.push_back({*root, std::move(extensions), policy.MaxDepth});
    } else {
      MutableScope& existing = scopes[it->second];
      // Two spellings that fold to one root are a conflict, not a merge.
      if (existing.RootPath != *root) return Fail(domain::CodeFileConflict.AsError());
      mergeSorted(existing.AllowedExtensions, extensions);
      existing.MaxDepth = std::min(existing.MaxDepth, policy.MaxDepth);
    }
    default_bytes = std::max(default_bytes, policy.DefaultMaxBytes);
    default_files = std::max(default_files, policy.DefaultMaxFiles);
  }
  if (scopes.empty()) return MutablePolicy{};
  if (scopes.size() > kMaxMutableScopes) return Fail(domain::CodeFileConflict.AsError());
  for (const MutableScope& s : scopes) QB_CHECK(s.Validate());
  // ParseFrozenMutableScopes demands this order. It follows raw paths, so overlapping folded roots
  // need not be neighbours, and every pair is compared below.
  std::sort(scopes.begin(), scopes.end(),
            [](const MutableScope& a, const MutableScope& b) { return a.RootPath < b.RootPath; });
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    for (std::size_t j = i + 1; j < scopes.size(); ++j) {
      if (PathsOverlap(foldPath(scopes[i].RootPath), foldPath(scopes[j].RootPath))) {
        return Fail(domain::CodeFileConflict.AsError());
      }
    }
  }
  MutablePolicy out;
  out.MaxBytes = minPositive({default_bytes, kMaxMutableBytes});
  // The ruleset can lower a default but not raise it: a default of 500 with a ruleset quota of 400
  // gives 400, and with 900 it stays 500.
  if (ruleset.MaxMutableBytes) out.MaxBytes = minPositive({out.MaxBytes, *ruleset.MaxMutableBytes, kMaxMutableBytes});
  out.MaxFiles = minPositive({default_files, kMaxMutableFiles});
  if (ruleset.MaxMutableFiles) out.MaxFiles = minPositive({out.MaxFiles, *ruleset.MaxMutableFiles, kMaxMutableFiles});
  out.Scopes = std::move(scopes);
  return out;
}

// The package root is tested first, so it wins over the kind and the trailing slash.
SourceShape detectShape(std::string_view source, const SourceKind& kind, bool trailingSlash) {
  if (source == ".") return "PACKAGE_ROOT";
  if (kind == kFile) return "FILE";
  return trailingSlash ? "DIRECTORY_CONTENTS" : "DIRECTORY_PRESERVE_LEAF";
}

}  // namespace

// Explicit names come first, then those implied by rules in declared order. Names differing only
// in ASCII case count once and the first spelling stays. Unknown rule types are skipped, since
// Resolve reports them.
std::vector<std::string> CollectDependencies(const GameSpec& spec, const ParsedPackage& pkg) {
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  auto add = [&](const std::string& name) {
    if (!name.empty() && taken.insert(encoding::ToLowerASCII(name)).second) out.push_back(name);
  };
  for (const std::string& d : pkg.ExplicitDependencies) add(d);
  for (const DeclaredRule& r : pkg.ServerRules) {
    if (const RuleSemantics* sem = spec.LookupRule(r.Type)) {
      for (const std::string& d : sem->ImplicitDependencies) add(d);
    }
  }
  return out;
}

// Maps one package file to its output path. With prefix P, directory source "S" sends "S/a/b.lua"
// to "P/a/b.lua", while file source "x/a.pak" goes to "P/a.pak". A file outside the source is not
// selected, which is no error.
Result<Projection> ProjectFilePath(std::string_view source, const SourceKind& kind, std::string_view destinationPrefix,
                                   std::string_view relative) {
  const std::string prefix(destinationPrefix);
  if (source == "." && kind == kDirectory) return Projection{prefix + "/" + std::string(relative), true};
  // The slash test keeps source "S" from taking in "S2/a".
  const bool below = relative.size() > source.size() && relative.starts_with(source) && relative[source.size()] == '/';
  if (relative != source && !below) return Projection{};
  if (kind == kDirectory && below) {
    return Projection{prefix + "/" + std::string(relative.substr(source.size() + 1)), true};
  }
  if (kind == kFile && relative == source) return Projection{prefix + "/" + std::string(lastElement(relative)), true};
  // Reached when path and kind contradict each other: an entry below a file source, or a directory
  // source that is itself a file.
  return Fail(domain::CodeFileConflict.AsError());
}

Result<ResolvedPlan> Resolve(const ResolveInput& in) {
  if (in.Tree == nullptr) return Fail(domain::CodeInvalidInput.AsError());
  const SealedTree& tree = *in.Tree;
  const std::string& name = in.Package.PackageName;
  ResolvedPlan plan;
  plan.Package = in.Package;
  plan.Dependencies = CollectDependencies(in.Spec, in.Package);
  plan.MaxOutputBytes = minPositive({in.Ruleset.MaxOutputBytes, in.PolicyMaxBytes, kMaxOutputBytes});
  plan.MaxOutputFiles = minPositive({in.Ruleset.MaxOutputFiles, in.PolicyMaxFiles, kMaxOutputFiles});
  auto issue = [&](std::string_view code, std::string object, std::optional<DeclaredRule> rule) {
    plan.Issues.push_back({std::string(code), name, std::move(object), std::move(rule)});
  };

  // Nothing would be installed on the server, so the plan goes back before the tree is examined or
  // control files are built.
  if (in.Package.ServerRules.empty()) {
    issue(kIssueClientOnly, name, std::nullopt);
    return plan;
  }
  std::vector<std::pair<const DeclaredRule*, const RuleSemantics*>> authorised;
  for (const DeclaredRule& r : in.Package.ServerRules) {
    const RuleSemantics* sem = in.Spec.LookupRule(r.Type);
    if (sem == nullptr || !in.Ruleset.AllowsRule(r.Type)) {
      issue(kIssueRuleUnsupported, r.Type, r);
      continue;
    }
    authorised.emplace_back(&r, sem);
  }
  // Does not stop the resolution, but is reported ahead of the target and conflict issues below,
  // an order VerifyFrozenProfile relies on.
  if (const std::string program = tree.FirstProgramFile(); !program.empty()) {
    issue(kIssueProgramUntrusted, program, std::nullopt);
  }
  const std::vector<SealedFile>& files = tree.Files();

  for (const auto& [rule, sem] : authorised) {
    auto ruleIssue = [&](std::string_view code) { issue(code, rule->Type, *rule); };
    Result<RuleSource> source = NormalizeRuleSource(rule->Target);
    if (!source || (source->Source == "." && !sem->AllowPackageRoot)) {
      ruleIssue(kIssueRuleTargetKind);
      continue;
    }
    const SourceKind kind = tree.Kind(source->Source);
    if (kind.String().empty()) {
      ruleIssue(kIssueRuleTargetMissing);
      continue;
    }
    if (kind == kFile && rule->Target.ends_with("/")) {
      ruleIssue(kIssueRuleTargetKind);
      continue;
    }
    Result<std::string> prefix = sem->DestinationPrefix(name, rule->Target, source->Source, kind);
    if (!prefix || in.Spec.ValidateProtectedPath(*prefix)) {
      ruleIssue(kIssueOutputConflict);
      continue;
    }
    bool matched = false;
    for (const SealedFile& f : files) {
      Result<Projection> p = ProjectFilePath(source->Source, kind, *prefix, f.Path);
      if (!p) {
        ruleIssue(kIssueRuleTargetKind);
        // Not a real match; it only stops the check after the loop from adding a second issue for
        // the same rule.
        matched = true;
        break;
      }
      if (!p->Selected) continue;
      // Skips the prefix and its slash: with prefix "P", "P/a/b" is tested as "a/b". An excluded
      // file does not count as a match, so a rule whose files are all excluded is reported as
      // missing its target.
      if (sem->ExcludesOutputRelative(std::string_view(p->Destination).substr(prefix->size() + 1))) continue;
      plan.Files.push_back({f.Path, std::move(p->Destination), f.Size, f.SHA256, rule->Type});
      matched = true;
    }
    if (!matched) {
      ruleIssue(kIssueRuleTargetMissing);
      continue;
    }
    plan.Rules.push_back({*rule, source->Source, kind,
                          detectShape(source->Source, kind, rule->Target.ends_with("/")), *prefix, *sem});
    // A linear search keeps the roots in the order of first use, and rules with the same prefix
    // add it once.
    if (std::find(plan.OutputRoots.begin(), plan.OutputRoots.end(), *prefix) == plan.OutputRoots.end()) {
      plan.OutputRoots.push_back(*prefix);
    }
  }

  plan.Controls = QB_TRY(in.Spec.EffectiveHooks().BuildControlFiles(in.Package, tree));
  // Sorting makes the file order independent of the order of rules.
  std::sort(plan.Files.begin(), plan.Files.end(),
            [](const MappedFile& a, const MappedFile& b) { return a.DestinationPath < b.DestinationPath; });
  if (!plan.Issues.empty()) return plan;

  bool exceeded = false;
  std::uint64_t total = 0;
  auto count = [&](std::uint64_t size) {
    if (exceeded) return;
    // Comparing with what is left avoids overflow, and total never passes the limit, so the
    // subtraction cannot wrap. With a limit of 1000 and 900 counted, a size of 200 exceeds the
    // remaining 100 and total stays at 900.
    if (size > plan.MaxOutputBytes - total) {
      exceeded = true;
      return;
    }
    total += size;
  };
  for (const MappedFile& f : plan.Files) count(f.Size);
  for (const ControlFileSpec& c : plan.Controls) count(c.Size);
  plan.TotalOutputBytes = total;
  if (exceeded || plan.Files.size() + plan.Controls.size() > plan.MaxOutputFiles) {
    issue(kIssueOutputConflict, "limits", std::nullopt);
    return plan;
  }

  // Mapped files and control files are validated as one list, so that clashes between the two
  // kinds can show up too.
  std::vector<std::string> outputs;
  outputs.reserve(plan.Files.size() + plan.Controls.size());
  for (const MappedFile& f : plan.Files) outputs.push_back(f.DestinationPath);
  for (const ControlFileSpec& c : plan.Controls) outputs.push_back(c.RelativePath);
  if (ValidateOutputTree(outputs, {})) {
    issue(kIssueOutputConflict, "outputs", std::nullopt);
    return plan;
  }

  // The game's hook sees final files, controls and total size, but the mutable scopes and quotas
  // are not filled in yet.
  std::vector<RuleIssue> game = QB_TRY(in.Spec.EffectiveHooks().PostResolve(plan, in.DependencyOutputs));
  plan.Issues.insert(plan.Issues.end(), game.begin(), game.end());
  // A plan with issues keeps its mutable fields at their defaults.
  if (plan.Issues.empty()) {
    MutablePolicy mutable_policy = QB_TRY(deriveMutablePolicy(in.Spec, in.Ruleset, name, plan.Rules));
    plan.MutableScopes = std::move(mutable_policy.Scopes);
    plan.MaxMutableBytes = mutable_policy.MaxBytes;
    plan.MaxMutableFiles = mutable_policy.MaxFiles;
  }
  return plan;
}

}  // namespace qb::modmanager::workshoprules
