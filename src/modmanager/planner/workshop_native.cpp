// The check of a Workshop item that is a native game package, before it
// may be planned: its Info.json and install rules under the game's rules,
// its name against what the integration binds, and its dependencies
// resolved to exactly one verified, reviewed native package each, in turn
// and without a cycle.
#include <algorithm>
#include <map>

#include "base/time/clock.h"
#include "base/unicode/unicode.h"
#include "modmanager/integration/ruleset.h"
#include "modmanager/planner/cycles/cycles.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/native_internal.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::planner {

namespace {

constexpr std::size_t kMaxCandidates = 2500;
constexpr std::size_t kMaxDependencyInfos = 500;
// The item's own Info.json counts too: with an item of 16,096 bytes, 500,000 bytes remain for
// those of its dependencies. A sum equal to the limit still passes.
constexpr std::uint64_t kMaxInfoBytesExamined = 516096;
constexpr std::size_t kMaxEdges = 2500;
constexpr std::size_t kMaxDependencies = 64;

Error invalid() { return domain::CodeInvalidInput.AsError(); }

// These three structs are a partial view of a version document, holding just the fields the
// candidate filter reads. The decode is lenient because the document carries many more.
struct candidateIssue {
  std::string Severity;
};
QB_JSON_FIELDS(candidateIssue, field("severity", &candidateIssue::Severity));
struct candidateCompatibility {
  std::string Installability;
  std::string Runtime;
  std::vector<candidateIssue> Issues;
};
QB_JSON_FIELDS(candidateCompatibility, field("installability", &candidateCompatibility::Installability),
               field("runtime", &candidateCompatibility::Runtime), field("issues", &candidateCompatibility::Issues));
struct candidateVersion {
  PackageIdentity Identity;
  std::string VersionID;
  candidateCompatibility Compatibility;
};
QB_JSON_FIELDS(candidateVersion, field("identity", &candidateVersion::Identity),
               field("version_id", &candidateVersion::VersionID),
               field("compatibility", &candidateVersion::Compatibility));

// A rule finding has no dependency path, so the last member stays empty; the cycle finding is the
// one that fills it.
WorkshopNativeIssue converted(const workshoprules::RuleIssue& issue) {
  return WorkshopNativeIssue{issue.Code, issue.PackageName, issue.Object, issue.Rule, {}};
}

// Compares folded keys, so "PalPak" and "PALPAK" are the same name. Dependency names, in contrast,
// are looked up by their exact spelling.
bool sameName(std::string_view a, std::string_view b) { return unicode::FoldKey(a) == unicode::FoldKey(b); }

// The working state of one check.
class workshopNativeCheck {
 public:
  // Input, spec and result are held by reference and must outlive the check. Findings go straight
  // into the caller's result, whose Info must already be filled, since the name check reads the
  // package name from it.
  workshopNativeCheck(const WorkshopNativeInput& input, const workshoprules::GameSpec& spec, Budget budget,
                      WorkshopNativeResult& result)
      : input_(input), spec_(spec), budget_(std::move(budget)), result_(result), infoBytes_(input.Info.size()) {}

  Error run(const std::vector<std::string>& names, const std::vector<NativeBinding>& bindings,
            const std::set<std::pair<std::string, std::string>>& allowed, const std::string& ecosystem);

  // The budget as far as the check has spent it.
  Budget budget() const { return budget_; }

  // Without declared, the names are the item's own and are looked up by package name. With it,
  // they belong to a dependency and must lead to the exact bindings that package declares.
  Error resolveNames(const ID& from, const std::string& name, const std::vector<std::string>& names,
                     const std::optional<std::vector<NativeDependency>>& declared);

 private:
  // Findings are collected and the check goes on, so one call can report several. A returned
  // Error, by contrast, ends the check and discards the result.
  void issue(std::string code, std::string package, std::string object) {
    result_.Issues.push_back(WorkshopNativeIssue{std::move(code), std::move(package), std::move(object), {}, {}});
  }
  // Records the conflict but does not drop the package: the callers still index it, and it can
  // still be chosen as a dependency.
  void checkName(const nativePackage& decl, const ID& ref) {
    if (sameName(decl.Name, result_.Info.PackageName) || ref == input_.PackageRef) {
      issue("WORKSHOP_PACKAGE_NAME_CONFLICT", result_.Info.PackageName, decl.Name);
    }
  }
  Error walkDependencies();

  const WorkshopNativeInput& input_;
  const workshoprules::GameSpec& spec_;
  Budget budget_;
  WorkshopNativeResult& result_;
  // A list for each name, so that two packages sharing one name show up as an ambiguous choice
  // instead of the later one hiding the earlier.
  std::map<std::string, std::vector<NativeBinding>> byName_;
  std::map<std::string, NativeBinding> byKey_;
  // The one version chosen for each package reference. It stops the walk from visiting a package
  // twice and exposes a second, different version.
  std::map<ID, std::string> selected_;
  // Points into input_.Candidates, which therefore must not change during the check.
  std::map<std::string, std::vector<const Candidate*>> candidates_;
  std::set<ID> dynamicRefs_;
  std::map<std::string, const DynamicNativePackage*> dynamic_;  // by key
  std::uint64_t infoBytes_;
};

// Builds the indexes first and resolves afterwards. Dynamic packages come before the integration's
// bindings because their references decide which of those bindings are skipped.
Error workshopNativeCheck::run(const std::vector<std::string>& names, const std::vector<NativeBinding>& bindings,
                               const std::set<std::pair<std::string, std::string>>& allowed,
                               const std::string& ecosystem) {
  for (const DynamicNativePackage& item : input_.DynamicPackages) {
    QB_CHECK(budget_.Tick());
    nativePackage decl = QB_TRY(validateDynamicPackageInput(item, allowed));
    const std::string key = NativeInfoKey(item.Binding.PackageRef, item.Binding.Version);
    // The same reference and version given twice ends the check with the stale-plan error; it is
    // not reported as a finding.
    if (dynamic_.contains(key)) return stale();
    checkName(decl, item.Binding.PackageRef);
    dynamicRefs_.insert(item.Binding.PackageRef);
    dynamic_[key] = &item;
    byName_[decl.Name].push_back(item.Binding);
    byKey_[key] = item.Binding;
  }
  for (const Candidate& c : input_.Candidates) {
    QB_CHECK(budget_.Tick());
    Result<candidateVersion> v = json::Unmarshal<candidateVersion>(c.Version.JSON(), json::DecodeOptions::Lenient());
    // One version that does not decode ends the whole check, even if no dependency would have
    // needed it.
    if (!v) return invalid();
    const candidateCompatibility& compat = v->Compatibility;
    const bool blocked = std::any_of(compat.Issues.begin(), compat.Issues.end(),
                                     [](const candidateIssue& i) { return i.Severity == "BLOCK"; });
    const integration::Target& target = input_.Target.Target;
    // A candidate for another ecosystem or target, or one that is not installable, verified and
    // free of BLOCK issues, is passed over silently. If a dependency needs it, the gap surfaces
    // later as WORKSHOP_DEPENDENCY_UNVERIFIED.
    if (v->Identity.EcosystemID == ecosystem && compat.Installability == "INSTALLABLE" &&
        compat.Runtime == "VERIFIED" && !blocked && c.OS == target.OS && c.Arch == target.Arch &&
        c.RuntimeVariant == target.RuntimeVariant) {
      candidates_[NativeInfoKey(v->Identity.PackageRef, v->VersionID)].push_back(&c);
    }
  }
  for (const NativeBinding& b : bindings) {
    QB_CHECK(budget_.Tick());
    // A dynamic package hides the integration's bindings of the same reference at any version: a
    // dynamic package at 1.0.0 also hides a binding at 2.0.0. Skipping before the name check keeps
    // a hidden binding from raising a conflict.
    if (dynamicRefs_.contains(b.PackageRef)) continue;
    Result<nativePackage> decl = decodeNativePackage(b.Package.text);
    if (!decl) return invalid();
    checkName(*decl, b.PackageRef);
    byName_[decl->Name].push_back(b);
    byKey_[NativeInfoKey(b.PackageRef, b.Version)] = b;
  }
  // This fills result_.Dependencies with the item's direct dependencies, which is where the walk
  // starts; without it the walk would have nothing to visit.
  QB_CHECK(resolveNames(input_.PackageRef, result_.Info.PackageName, names, std::nullopt));
  return walkDependencies();
}

// Compares the Info.json of each chosen package with what was reviewed, then resolves the names
// that package needs, which may append further packages to the list being walked.
Error workshopNativeCheck::walkDependencies() {
  // Dependencies grows while it is walked; selected_ admits each package
  // once, so the walk ends.
  for (std::size_t i = 0; i < result_.Dependencies.size(); ++i) {
    // A copy, not a reference: resolveNames appends to the same vector, and a reallocation would
    // leave a reference dangling while its PackageRef is still in use as the edge's start.
    const NativeBinding binding = result_.Dependencies[i];
    Result<nativePackage> decl = decodeNativePackage(binding.Package.text);
    if (!decl) return invalid();
    const std::string key = NativeInfoKey(binding.PackageRef, binding.Version);
    auto stored = input_.DependencyInfos.find(key);
    // An Info.json that was not supplied becomes empty text, adds nothing to the byte count and
    // goes through the same comparison as a supplied one.
    const std::string info = stored == input_.DependencyInfos.end() ? std::string() : stored->second;
    // Tested before the text is parsed or hashed, so no work is spent on bytes past the limit.
    if (infoBytes_ + info.size() > kMaxInfoBytesExamined) return ErrLimit;
    infoBytes_ += info.size();

    auto dyn = dynamic_.find(key);
    const bool isDynamic = dyn != dynamic_.end();
    Result<nativeformat::Info> parsed = nativeformat::ParseInfo(info);
    // The second parser is tried just for dynamic packages whose text the normal parser refused.
    // For a package of the integration that refusal stands and becomes a mismatch.
    if (!parsed && isDynamic) parsed = parseRetainedManifest(dyn->second->Identity.EcosystemID, info, nullptr);
    Result<std::vector<NativeDependency>> declared = binding.Dependencies();

    // The first two terms guard the dereferences after them, so they must stay in front. Rule
    // types are compared by count and membership, without regard to their order.
    bool matches = parsed && declared && contentDigest(info) == decl->InfoSHA256 &&
                   parsed->PackageName == decl->Name && parsed->Version == decl->Version &&
                   parsed->MinRevision == decl->MinRevision && parsed->Rules.size() == decl->RuleTypes.size() &&
                   std::all_of(parsed->Rules.begin(), parsed->Rules.end(), [&](const nativeformat::Rule& r) {
                     return std::find(decl->RuleTypes.begin(), decl->RuleTypes.end(), r.Type) != decl->RuleTypes.end();
                   });
    if (matches) {
      // Extra declared names are accepted here: an Info.json that uses A passes when A and B are
      // declared, but fails when just B is.
      if (isDynamic) {
        // A mirror package need only declare every name its Info.json uses.
        matches = std::all_of(parsed->Dependencies.begin(), parsed->Dependencies.end(), [&](const std::string& n) {
          return std::any_of(declared->begin(), declared->end(),
                             [&](const NativeDependency& d) { return d.Name == n; });
        });
      } else {
        matches = nativeDependencyNamesMatch(parsed->Dependencies, *declared);
      }
    }
    // The package keeps its place in Dependencies and its edge, but its own dependencies are not
    // resolved, because its Info.json cannot be relied on to name them.
    if (!matches) {
      issue("WORKSHOP_DEPENDENCY_INFO_MISMATCH", decl->Name, "Info.json");
      continue;
    }
    workshoprules::ParsedPackage pkg;
    pkg.PackageName = parsed->PackageName;
    pkg.ExplicitDependencies = parsed->Dependencies;
    for (const nativeformat::Rule& r : parsed->Rules) pkg.ServerRules.push_back({r.Type, r.Target});
    // CollectDependencies can add names that a rule type implies. Those too must be among the
    // declared bindings, or they are reported as missing.
    QB_CHECK(resolveNames(binding.PackageRef, parsed->PackageName, workshoprules::CollectDependencies(spec_, pkg),
                          *declared));
  }
  return {};
}

Error workshopNativeCheck::resolveNames(const ID& from, const std::string& name,
                                        const std::vector<std::string>& names,
                                        const std::optional<std::vector<NativeDependency>>& declared) {
  for (const std::string& dependency : names) {
    QB_CHECK(budget_.Tick());
    std::vector<NativeBinding> choices;
    if (!declared) {
      if (auto it = byName_.find(dependency); it != byName_.end()) choices = it->second;
    } else {
      // Source, content revision and digest must all agree with the indexed binding. A package
      // declared at revision c1 but bound at c2 gives no choice and is reported as missing.
      for (const NativeDependency& d : *declared) {
        if (d.Name != dependency) continue;
        auto it = byKey_.find(NativeInfoKey(d.PackageRef, d.Version));
        if (it != byKey_.end() && it->second.Source.ID == d.SourceID &&
            it->second.ContentRevision == d.ContentRevision && it->second.SHA256 == d.SHA256) {
          choices.push_back(it->second);
        }
      }
    }
    if (choices.empty()) {
      issue("WORKSHOP_DEPENDENCY_MISSING", name, dependency);
      continue;
    }
    if (choices.size() > 1) {
      issue("WORKSHOP_DEPENDENCY_AMBIGUOUS", name, dependency);
      continue;
    }
    const NativeBinding& chosen = choices.front();
    std::size_t verified = 0;
    if (auto it = candidates_.find(NativeInfoKey(chosen.PackageRef, chosen.Version)); it != candidates_.end()) {
      for (const Candidate* c : it->second) {
        QB_CHECK(budget_.Tick());
        if (nativeVersionMatches(chosen, c->Version)) ++verified;
      }
    }
    // Exactly one candidate must match the binding. None and two give the same finding, since two
    // leave open which one would be installed.
    if (verified != 1) {
      issue("WORKSHOP_DEPENDENCY_UNVERIFIED", name, dependency);
      continue;
    }
    if (result_.Edges.size() >= kMaxEdges) return ErrLimit;
    // The edge is recorded before the test for an already chosen package. An edge that leads back
    // to one is what closes a cycle, so FindCycle would miss the cycle if this came later.
    result_.Edges.push_back(Edge{from, chosen.PackageRef, chosen.Version, chosen.Version, true, {}});
    if (auto it = selected_.find(chosen.PackageRef); it != selected_.end()) {
      // The version chosen first stays: if 1.0.0 is selected and 2.0.0 is asked for later, the
      // finding is recorded and 2.0.0 is not added.
      if (it->second != chosen.Version) issue("WORKSHOP_DEPENDENCY_VERSION_CONFLICT", name, dependency);
      continue;
    }
    if (selected_.size() >= kMaxDependencies) return ErrLimit;
    selected_[chosen.PackageRef] = chosen.Version;
    result_.Dependencies.push_back(chosen);
  }
  return {};
}

}  // namespace

// Takes names by value because it sorts them. Order is ignored but repeats count, so {a, b} does
// not match {a, b, a}.
bool nativeDependencyNamesMatch(std::vector<std::string> names, const std::vector<NativeDependency>& declared) {
  std::vector<std::string> declaredNames;
  for (const NativeDependency& d : declared) declaredNames.push_back(d.Name);
  std::sort(names.begin(), names.end());
  std::sort(declaredNames.begin(), declaredNames.end());
  return names == declaredNames;
}

Result<WorkshopNativeResult> CheckWorkshopNative(const Context& ctx, const WorkshopNativeInput& input,
                                                 const Clock& clock) {
  if (input.PackageRef.Validate() || input.Info.size() > nativeformat::kMaxInfoBytes ||
      input.Candidates.size() > kMaxCandidates || input.DependencyInfos.size() > kMaxDependencyInfos) {
    return Fail(invalid());
  }
  QB_CHECK(ctx.Err());
  const integration::WorkshopCheckPolicy policy =
      QB_TRY(integration::SelectWorkshopCheck(input.Integration, input.Source, input.Target));
  const integration::SelectedRuleset selected =
      QB_TRY(integration::SelectWorkshopRuleset(policy, input.Ruleset, input.Target, input.Registry));
  // Refers into selected, which must stay alive as long as the spec is used, including by the
  // check below.
  const workshoprules::GameSpec& spec = selected.Spec;

  WorkshopNativeResult result;
  result.InfoBytes = input.Info;
  std::optional<workshoprules::SealedTree> tree;
  if (!input.SourceFiles.empty()) {
    tree = QB_TRY(workshoprules::IndexSealedTree(input.SourceFiles, policy.MaxFiles, policy.MaxExpandedBytes));
  }
  workshoprules::GameHooks::Manifest manifest =
      QB_TRY(spec.EffectiveHooks().ParseManifest(input.Info, tree ? &*tree : nullptr));
  // A manifest with findings ends the check with a blocked result, not an error. Its package is
  // not read, so Info, Dependencies and Edges stay empty.
  if (!manifest.Issues.empty()) {
    for (const workshoprules::RuleIssue& i : manifest.Issues) result.Issues.push_back(converted(i));
    result.Blocked = true;
    return result;
  }
  const workshoprules::ParsedPackage& pkg = manifest.Package;
  result.Info.PackageName = pkg.PackageName;
  result.Info.Version = pkg.Version;
  result.Info.MinRevision = pkg.MinRevision;
  result.Info.Dependencies = pkg.ExplicitDependencies;
  for (const workshoprules::DeclaredRule& r : pkg.ServerRules) result.Info.Rules.push_back({r.Type, r.Target});

  std::vector<std::string> names;
  if (tree) {
    workshoprules::ResolveInput in{spec, selected.Ruleset, pkg, &*tree, policy.MaxExpandedBytes, policy.MaxFiles, {}};
    workshoprules::ResolvedPlan plan = QB_TRY(workshoprules::Resolve(in));
    for (const workshoprules::RuleIssue& i : plan.Issues) result.Issues.push_back(converted(i));
    names = plan.Dependencies;
    // The names are copied before the plan is moved. They are taken even when the plan has
    // findings, so that dependency problems are reported in the same result.
    if (plan.Issues.empty()) result.Resolved = std::move(plan);
  } else {
    names = workshoprules::CollectDependencies(spec, pkg);
    for (const workshoprules::DeclaredRule& r : pkg.ServerRules) {
      // A rule type needs both the game spec and the selected ruleset to accept it; failing either
      // one gives the finding.
      if (spec.LookupRule(r.Type) == nullptr || !selected.Ruleset.AllowsRule(r.Type)) {
        result.Issues.push_back(
            WorkshopNativeIssue{std::string(workshoprules::kIssueRuleUnsupported), pkg.PackageName, r.Type, r, {}});
      }
    }
    // Without files no target can be found, and one finding, on the first rule, stands for all of
    // them. An item without server rules gets none.
    if (!pkg.ServerRules.empty()) {
      const workshoprules::DeclaredRule& first = pkg.ServerRules.front();
      result.Issues.push_back(WorkshopNativeIssue{std::string(workshoprules::kIssueRuleTargetMissing),
                                                  pkg.PackageName, first.Type, first, {}});
    }
  }

  const std::vector<NativeBinding> bindings = QB_TRY(NativeBindings(input.Integration.Document));
  const integration::Requirements requirements = QB_TRY(input.Integration.Document.Requirements());
  // The source revisions the integration names. A dynamic package is validated against this set
  // before it is indexed.
  std::set<std::pair<std::string, std::string>> allowed;
  for (const integration::SourceBinding& s : requirements.Sources) {
    allowed.insert({s.Reference.ID.String(), s.Reference.Revision.String()});
  }
  workshopNativeCheck check(input, spec, Budget::ForWorkshopCheck(ctx, clock), result);
  QB_CHECK(check.run(names, bindings, allowed, requirements.EcosystemID));

  std::vector<DependencyLink> links;
  for (const Edge& e : result.Edges) links.push_back({e.From.String(), e.To.String(), e.Required});
  // Carries on from what the check has already spent, so the cycle search does not start with a
  // fresh allowance.
  Budget cycleBudget = check.budget();
  std::optional<DependencyCycle> cycle = QB_TRY(FindCycle(cycleBudget, links));
  if (cycle) {
    WorkshopNativeIssue i{std::string(kCycleCode), result.Info.PackageName, "Dependencies", std::nullopt, {}};
    i.DependencyPath.assign(cycle->Path.begin(), cycle->Path.end());
    result.Issues.push_back(std::move(i));
  }
  // Done after the walk, which relies on the order of discovery. The result then lists its
  // dependencies by key, however they were found.
  std::sort(result.Dependencies.begin(), result.Dependencies.end(), [](const NativeBinding& a, const NativeBinding& b) {
    return NativeInfoKey(a.PackageRef, a.Version) < NativeInfoKey(b.PackageRef, b.Version);
  });
  // Any finding blocks, whatever its code.
  result.Blocked = !result.Issues.empty();
  return result;
}

}  // namespace qb::modmanager::planner
