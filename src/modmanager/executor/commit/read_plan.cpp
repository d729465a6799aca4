// Reading the frozen plan: the plan document decoded strictly, checked
// against the node's session, the grant frozen into the plan and its own
// solver result, and indexed into the content rules, preserved files,
// configuration fields and byte budgets that the later stages consult.
#include <algorithm>
#include <set>

#include "base/json/json.h"
#include "modmanager/executor/commit/commit.h"

namespace qb::modmanager::commit {

namespace {

using planner::FileIntent;
using planner::PlanPackage;
using planner::Resolved;

constexpr std::uint64_t kMaxStagedBytes = std::uint64_t{8} << 30;
constexpr std::uint64_t kNativeExtraBytes = 1 << 20;
constexpr std::size_t kMaxPackages = 500;
constexpr std::size_t kMaxEdges = 2500;

Error stale() { return domain::CodePlanStale.AsError(); }
Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error dependency() { return domain::CodeDependencyConflict.AsError(); }
Error capability() { return domain::CodeCapabilityUnavailable.AsError(); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Equality covers all five identity members, so a package that keeps its PackageRef but changes
// its source, ecosystem, package id or runtime identity counts as a different one. Both uses start
// from records already matched by PackageRef.
bool sameIdentity(const domain::PackageIdentity& a, const domain::PackageIdentity& b) {
  return a.PackageRef == b.PackageRef && a.SourceID == b.SourceID && a.EcosystemID == b.EcosystemID &&
         a.PackageID == b.PackageID && a.RuntimeIdentity == b.RuntimeIdentity;
}

// Version and content of a package: unchanged when both are equal, absent
// equal to absent.
template <class A, class B>
bool sameContent(const A& a, const B& b) {
  return a.VersionID == b.VersionID && a.ContentSHA256 == b.ContentSHA256;
}

// A native deployment is present unless the member is absent or exactly
// null.
bool hasNativePart(const planner::PlanDocument& doc) {
  return !doc.NativeDeployment.empty() && doc.NativeDeployment.text != "null";
}

// Root and Path are optional in an intent, so both are tested before they are dereferenced. A
// missing half and a path that officialTarget refuses end in the same invalid-input error.
Result<ManagedPath> intentTarget(const FileIntent& intent) {
  if (!intent.Root || !intent.Path) return Fail(invalid());
  ManagedPath target{*intent.Root, *intent.Path};
  if (!officialTarget(target)) return Fail(invalid());
  return target;
}

// Working state of one readPlan call. The methods build on one another: validateMembers fills
// set.after, validateAction compares against it, indexIntents fills the rules, previous files and
// fields, and budgets looks at those to judge a zero size. The request and payload are held by
// reference and must outlive the reader.
struct reader {
  frozenSet set;
  const Request& request;
  const modwire::ApplyPlan& payload;
  const NativeChecks* checks = nullptr;
  // Stays false until readNativePlan has run. It then selects the content rule form, the field
  // driver and the extra bytes in the budget, so it must be set before indexIntents and budgets.
  bool native = false;
  // The Workshop package of a native plan's Workshop evidence, once bound.
  std::optional<ID> workshopRef;

  Error validateMembers();
  Error validateAction() const;
  Error indexIntents();
  Error addContentRule(const FileIntent& intent);
  Error addNativeContentRule(const FileIntent& intent);
  Error budgets();
};

// Proves that the plan's After list and the solver's After list hold the same packages, then
// stores the solver's records in set.after. It must run first: the later methods dereference
// Before, After, Solver.Before and Solver.After without testing them again.
Error reader::validateMembers() {
  const planner::PlanDocument& doc = set.document;
  if (!doc.Before || !doc.After || !doc.Solver.Before || !doc.Solver.After) return dependency();
  const std::vector<PlanPackage>& after = *doc.After;
  const std::vector<PlanPackage>& before = *doc.Before;
  // An empty result is legal for an UNINSTALL that removes the last package, and for no other
  // action.
  if (after.empty() && doc.Command.Action != "UNINSTALL") return dependency();
  if (after.size() != doc.Solver.After->size() || before.size() != doc.Solver.Before->size()) return dependency();
  if (after.size() > kMaxPackages || before.size() > kMaxPackages || doc.Solver.Edges.size() > kMaxEdges) {
    return dependency();
  }
  std::map<std::string, const PlanPackage*> index;
  for (const PlanPackage& p : after) {
    // Validate yields an error that tests true on failure, so this refuses a bad identity as well
    // as a second package with the same PackageRef.
    if (p.Identity.Validate() || !index.emplace(p.Identity.PackageRef.String(), &p).second) return dependency();
  }
  for (const Resolved& r : *doc.Solver.After) {
    auto it = index.find(r.Identity.PackageRef.String());
    // A null pointer marks an entry already matched. With After {A, B} and a solver result {A, A}
    // the counts agree, but the second A finds null and is refused. Equal counts plus one match
    // per entry mean that no package of After is left out.
    if (it == index.end() || it->second == nullptr) return dependency();
    const PlanPackage& p = *it->second;
    if (!sameIdentity(p.Identity, r.Identity) || p.Enabled != r.Enabled) return dependency();
    // Version and content hash come as a pair or not at all. The next check dereferences both
    // after testing the version alone, so it depends on this one.
    if (r.VersionID.has_value() != r.ContentSHA256.has_value()) return dependency();
    if (r.VersionID && domain::InstalledVersion{*r.VersionID, *r.ContentSHA256}.Validate()) return dependency();
    if (p.Version != r.Version) return dependency();
    set.after[r.Identity.PackageRef.String()] = r;
    it->second = nullptr;
  }
  for (const planner::Edge& e : doc.Solver.Edges) {
    auto from = set.after.find(e.From.String());
    auto to = set.after.find(e.To.String());
    if (from == set.after.end() || to == set.after.end()) return dependency();
    // A disabled package may have a disabled dependency, and an optional edge may point at a
    // disabled package. The version check that follows applies to optional edges too: the target
    // must be resolved at exactly the version the edge names.
    if (from->second.Enabled && e.Required && !to->second.Enabled) return dependency();
    if (!to->second.VersionID || *to->second.VersionID != e.VersionID) return dependency();
  }
  return {};
}

// For actions other than INSTALL and UPDATE, checks that the plan changes what its command asks
// for and leaves the other existing packages' enabled flag and order alone. Relies on
// validateMembers having filled set.after.
Error reader::validateAction() const {
  const planner::PlanDocument& doc = set.document;
  const std::string& action = doc.Command.Action.String();
  if (action == "INSTALL" || action == "UPDATE") return {};
  // The command is encoded and parsed again to obtain its selections in Items. The map named
  // selected points into that parsed value, which therefore has to live until the end of the
  // method.
  Result<std::string> encoded = json::Marshal(doc.Command);
  if (!encoded) return invalid();
  Result<planner::PlanCommand> parsed = planner::ParsePlanCommand(*encoded);
  if (!parsed) return invalid();

  std::map<std::string, const PlanPackage*> before, after;
  std::map<std::string, const planner::PlanSelection*> selected;
  for (const PlanPackage& p : *doc.Before) before[p.Identity.PackageRef.String()] = &p;
  std::set<std::uint64_t> orders;
  for (const PlanPackage& p : *doc.After) {
    after[p.Identity.PackageRef.String()] = &p;
    if (p.Order) {
      Result<std::uint64_t> o = p.Order->Uint64();
      // Order values must be unique over the After list: 0, 1, 1 is refused. Packages without an
      // order are skipped, so several of them may lack one.
      if (!o || !orders.insert(*o).second) return stale();
    }
  }
  for (const planner::PlanSelection& s : parsed->Items) selected[s.PackageRef.String()] = &s;

  for (const auto& [ref, was] : before) {
    auto sel = selected.find(ref);
    auto now = after.find(ref);
    // A package may disappear only when the action is UNINSTALL and the command names it.
    if (now == after.end()) {
      if (sel == selected.end() || action != "UNINSTALL") return stale();
      continue;
    }
    // The expected state starts as the old one and is altered only for selected packages. With
    // DISABLE on A, A must go from enabled to disabled while an unselected B must keep both flag
    // and order. CHANGE_LOADER alters neither value for a package that stays.
    bool enabled = was->Enabled;
    std::optional<Decimal> order = was->Order;
    if (sel != selected.end()) {
      if (action == "ENABLE") enabled = true;
      if (action == "DISABLE") enabled = false;
      if (action == "REORDER") order = sel->second->Order;
    }
    if (now->second->Enabled != enabled || now->second->Order != order) return stale();
  }
  for (const planner::PlanSelection& s : parsed->Items) {
    const std::string& ref = s.PackageRef.String();
    auto result = set.after.find(ref);
    if (action == "UNINSTALL") {
      if (result != set.after.end()) return dependency();
    } else if (action == "CHANGE_LOADER") {
      // The loader may be new to the instance, so it is not looked up in before. The presence test
      // comes first so that a result without a version can never pass as a match.
      if (result == set.after.end() || !result->second.VersionID || result->second.VersionID != s.VersionID) {
        return stale();
      }
    } else if (!before.contains(ref) || result == set.after.end()) {
      return stale();
    }
  }
  // Reordering must not alter content: the package count stays the same, and a package found on
  // both sides keeps its version and hash. An old entry missing from the result is accepted only
  // if it had neither.
  if (action == "REORDER") {
    if (set.after.size() != doc.Solver.Before->size()) return stale();
    for (const planner::Installed& was : *doc.Solver.Before) {
      auto now = set.after.find(was.Identity.PackageRef.String());
      if (now == set.after.end()) {
        if (was.VersionID || was.ContentSHA256) return stale();
      } else if (!sameContent(now->second, was)) {
        return stale();
      }
    }
  }
  return {};
}

// Turns one content intent into a rule that says where a package's files may land. The family and
// driver are read from the intent's mapping and must be among those the apply payload requires. A
// package may collect several rules, one per intent.
Error reader::addContentRule(const FileIntent& intent) {
  if (intent.PackageRefs.size() != 1) return invalid();
  if (native) return addNativeContentRule(intent);
  const std::string ref = intent.PackageRefs[0].String();
  auto pkg = set.after.find(ref);
  if (pkg == set.after.end() || !pkg->second.ContentSHA256) return capability();
  struct driverRef {
    std::string driver;
    std::string consumer_app_id;
  };
  struct mapping {
    std::string family;
    driverRef driver;
  };
  Result<json::Value> parsed = json::Parse(intent.Mapping.text);
  if (!parsed || !parsed->is_object()) return capability();
  const json::Value* family = parsed->Find("family");
  const json::Value* driver = parsed->Find("driver");
  if (family == nullptr || !family->is_string()) return capability();
  mapping m;
  m.family = family->string_value();
  if (driver != nullptr && !driver->is_null()) {
    if (!driver->is_object()) return capability();
    const json::Value* name = driver->Find("driver");
    const json::Value* app = driver->Find("consumer_app_id");
    // Only a Workshop driver names a consumer app; every other driver
    // carries it as null.
    if ((name != nullptr && !name->is_string()) || (app != nullptr && !app->is_string() && !app->is_null())) {
      return capability();
    }
    if (name != nullptr) m.driver.driver = name->string_value();
    if (app != nullptr && app->is_string()) m.driver.consumer_app_id = app->string_value();
  }
  if (!contains(payload.RequiredFamilies, m.family)) return capability();
  if (!m.driver.driver.empty() && !contains(payload.RequiredDrivers, m.driver.driver)) return capability();

  contentRule rule;
  rule.family = m.family;
  rule.material = intent.Mapping.text;
  // The acquired item's directory is computed from the mapping and the package identity, not taken
  // from the intent's own target. With app id 123 and package id 456 the prefix is
  // steamapps/workshop/content/123/456, and everything below it is covered. Other families get
  // exactly the path the intent names.
  if (m.family == "NATIVE_SYNC_V1" && intent.Kind == "ACQUIRE_NATIVE") {
    rule.prefix = ManagedPath{ports::RootInstall, domain::RelativePath("steamapps/workshop/content/" +
                                                                      m.driver.consumer_app_id + "/" +
                                                                      pkg->second.Identity.PackageID)};
    rule.descendants = true;
  } else {
    if (intent.Kind != "EXPAND") return invalid();
    ManagedPath target = QB_TRY(intentTarget(intent));
    if (target.Root != ports::RootInstall) return invalid();
    rule.prefix = target;
    rule.descendants = false;
  }
  // Needed for the computed prefix, which has not been through intentTarget.
  if (!officialTarget(rule.prefix)) return invalid();
  set.rules[ref].push_back(std::move(rule));
  return {};
}

// A native plan's packages are directory packages below the install's
// Workshop source directory, one directory each; the Workshop item is the
// one its evidence binds and is acquired, every other package expanded.
Error reader::addNativeContentRule(const FileIntent& intent) {
  const ID& ref = intent.PackageRefs[0];
  // The binding is looked up at the first content intent and kept in workshopRef for the rest. A
  // plan without Workshop evidence leaves it empty, so all its packages must then be EXPAND.
  if (set.document.Workshop && !workshopRef) {
    if (checks == nullptr || !checks->WorkshopPlanBinding) return capability();
    workshopBinding bound = QB_TRY(checks->WorkshopPlanBinding(set.document));
    workshopRef = bound.PackageRef;
  }
  if (!set.after.contains(ref.String())) return stale();
  const bool workshop = workshopRef && *workshopRef == ref;
  if (intent.Kind != (workshop ? "ACQUIRE_NATIVE" : "EXPAND")) return stale();
  Result<json::Value> parsed = json::Parse(intent.Mapping.text);
  if (!parsed || !parsed->is_object()) return stale();
  const json::Value* directory = parsed->Find("source_directory_id");
  if (directory == nullptr || !directory->is_string()) return stale();
  if (!contains(payload.RequiredFamilies, "DIRECTORY_PACKAGE_V1")) return stale();
  Result<ManagedPath> target = intentTarget(intent);
  // The target must spell the mapping's directory exactly: a source_directory_id of foo allows
  // game/Mods/Workshop/foo and neither a parent nor a subdirectory.
  if (!target || target->Root != ports::RootInstall ||
      target->Relative.String() != "game/Mods/Workshop/" + directory->string_value()) {
    return stale();
  }
  contentRule rule;
  rule.family = "DIRECTORY_PACKAGE_V1";
  rule.prefix = *target;
  rule.material = intent.Mapping.text;
  rule.descendants = true;
  set.rules[ref.String()].push_back(std::move(rule));
  return {};
}

Error reader::indexIntents() {
  const planner::PlanDocument& doc = set.document;
  if (!doc.Files || !doc.Fields) return invalid();
  for (const FileIntent& intent : *doc.Files) {
    if (intent.Kind == "EXPAND" || intent.Kind == "ACQUIRE_NATIVE") {
      QB_CHECK(addContentRule(intent));
    } else if (intent.Kind == "PRESERVE" || intent.Kind == "REMOVE_OWNED" || intent.Kind == "RECONCILE_OWNED") {
      ManagedPath target = QB_TRY(intentTarget(intent));
      // One path can have one such intent, so a repeated target is refused rather than
      // overwritten. A valid expected hash and at least one owning package are required.
      if (set.previous.contains(target) || !intent.ExpectedSHA256 || intent.ExpectedSHA256->Validate() ||
          intent.PackageRefs.empty()) {
        return invalid();
      }
      set.previous.emplace(target, intent);
    } else {
      return invalid();
    }
  }
  const char* fieldDriver = native ? "INI_REPEAT_V1" : "STRUCTURED_FILE_V1";
  for (const planner::FieldIntent& f : *doc.Fields) {
    ManagedPath target{f.Root, f.Path};
    if (!officialTarget(target) || f.FieldRef.empty() || !contains(payload.RequiredDrivers, fieldDriver)) {
      return capability();
    }
    // A FieldRef must be unique within its file; the same FieldRef in two different files is
    // accepted.
    if (!set.fields[target].emplace(f.FieldRef, f.ValueType).second) return domain::CodeFileConflict.AsError();
  }
  std::map<std::string, const planner::Installed*> solverBefore;
  for (const planner::Installed& p : *doc.Solver.Before) {
    if (p.Identity.Validate() || !solverBefore.emplace(p.Identity.PackageRef.String(), &p).second) return invalid();
  }
  // A package that is new, or whose version or hash differs from before, must have received a
  // content rule above. One going from v1 to v2 without an EXPAND or ACQUIRE_NATIVE intent is
  // refused, while an unchanged one needs none.
  for (const auto& [ref, pkg] : set.after) {
    auto was = solverBefore.find(ref);
    bool changed = was == solverBefore.end();
    if (!changed) {
      if (!sameIdentity(was->second->Identity, pkg.Identity)) return dependency();
      changed = !sameContent(pkg, *was->second);
    }
    if (changed && !set.rules.contains(ref)) return dependency();
  }
  return {};
}

// Checks that the declared free space covers the backup plus twice the installed size, plus the
// native extra. With 100 installed and 30 backup bytes in a plan without a native part, 230 is
// accepted and 229 refused. Runs after indexIntents because it reads the rules and fields.
Error reader::budgets() {
  const planner::ResourceBudget& b = set.document.Budget;
  Result<std::uint64_t> installed = b.InstalledBytes.Uint64();
  Result<std::uint64_t> backup = b.BackupBytes.Uint64();
  Result<std::uint64_t> required = b.RequiredFreeBytes.Uint64();
  if (!installed || !backup || !required) return invalid();
  // Sums stay far inside 64 bits: installed is at most 2^63-1, and staged
  // above 8 GiB is refused before the reservation is doubled.
  std::uint64_t staged = *installed + (native ? kNativeExtraBytes : 0);
  if (staged > kMaxStagedBytes) return invalid();
  std::uint64_t reservation = 2 * *installed + (native ? kNativeExtraBytes : 0);
  // A plan that writes content or fields cannot claim zero bytes. A native plan never gets here
  // with zero, since the extra is already added.
  if (staged == 0 && (!set.rules.empty() || !set.fields.empty())) return invalid();
  // The first comparison keeps the subtraction from wrapping below zero.
  if (*required < *backup || *required - *backup < reservation) return invalid();
  set.stagedBytes = staged;
  set.backupBytes = *backup;
  set.requiredBytes = *required;
  return {};
}

}  // namespace

Result<frozenSet> readPlan(const signing::FrozenPlan& plan, const Request& request, const NativeChecks* checks) {
  const modwire::ApplyPlan* payload = std::get_if<modwire::ApplyPlan>(&request.Command.Payload);
  if (payload == nullptr) return Fail(invalid());
  reader r{frozenSet{}, request, *payload, checks};
  Result<planner::PlanDocument> doc = planner::DecodePlanDocument(plan.Document.text);
  if (!doc) return Fail(invalid());
  r.set.document = std::move(*doc);
  const planner::PlanDocument& d = r.set.document;

  const domain::InstanceContext& granted = plan.Grant.Context;
  // Ties the plan to the session, routing scope, action, generation and revision it was granted
  // for. A mismatch in one of them makes it stale, before its package lists are examined.
  if (!d.NodeRecheck || d.Solver.Blocked || d.SessionVersion != request.Principal.SessionVersion ||
      d.RoutingScope != request.RoutingScope || (d.RoutingScope != "PRODUCTION" && d.RoutingScope != "TEST") ||
      d.Command.Action != plan.Action || d.Command.Generation != granted.ModGeneration ||
      d.Command.InstanceRevision != granted.InstanceRevision) {
    return Fail(stale());
  }
  QB_CHECK(r.validateMembers());
  QB_CHECK(r.validateAction());

  // The native part: a host that holds no native checks refuses a native
  // plan rather than commit it unchecked.
  if (hasNativePart(d) && checks == nullptr) return Fail(capability());
  // Called for plans without a native part as well; whether set.native is filled afterwards
  // decides the mode of the remaining steps.
  QB_CHECK(readNativePlan(r.set, request, checks));
  r.native = r.set.native.has_value();

  r.set.loaderAllowed =
      contains(payload->RequiredFamilies, "LOADER_PLUGIN_V1") && contains(payload->RequiredDrivers, "DOORSTOP_MONO_V1");
  QB_CHECK(r.indexIntents());
  QB_CHECK(r.budgets());
  // The set is a member of the local reader, so a plain return would copy it.
  return std::move(r.set);
}

// Builds the dependency list to record after the commit: the solver's required edges, plus,
// without a native part, old dependencies of disabled packages that stay unchanged. The set of
// pairs removes duplicates and fixes the output order by From, then To.
Result<std::vector<journal::DependencyRef>> committedDependencies(const journal::ActualSet& before,
                                                                  const frozenSet& set) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const planner::Edge& e : set.document.Solver.Edges) {
    if (e.Required) pairs.emplace(e.From.String(), e.To.String());
  }
  if (!hasNativePart(set.document)) {
    std::map<std::string, const planner::Installed*> solverBefore;
    if (set.document.Solver.Before) {
      for (const planner::Installed& p : *set.document.Solver.Before) solverBefore[p.Identity.PackageRef.String()] = &p;
    }
    // Unchanged means still present with the same version and hash. A package the solver did not
    // list before qualifies only if it has neither.
    auto unchanged = [&](const std::string& ref) {
      auto now = set.after.find(ref);
      if (now == set.after.end()) return false;
      auto was = solverBefore.find(ref);
      if (was == solverBefore.end()) return !now->second.VersionID && !now->second.ContentSHA256;
      return sameContent(now->second, *was->second);
    };
    for (const journal::DependencyRef& dep : before.Dependencies) {
      auto from = set.after.find(dep.From.String());
      // Old dependencies of packages that are enabled, changed or gone are dropped, leaving the
      // solver's edges to speak for them.
      if (from == set.after.end() || from->second.Enabled || !unchanged(dep.From.String())) continue;
      // If disabled A stays at v1 and depends on B, a plan that updates or removes B fails here,
      // because A's recorded dependency would no longer match what is installed.
      if (!unchanged(dep.To.String())) return Fail(dependency());
      pairs.emplace(dep.From.String(), dep.To.String());
    }
  }
  std::vector<journal::DependencyRef> out;
  for (const auto& [from, to] : pairs) out.push_back(journal::DependencyRef{from, to});
  return out;
}

}  // namespace qb::modmanager::commit
