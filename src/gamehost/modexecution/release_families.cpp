// The family router: the integration's family entries checked against what
// this runtime offers and against the game's protected paths, the plan's
// packages sorted into those families, the artifacts the plan's file
// intents need acquired one by one, and each family prepared on the batch
// in a fixed order: directory packages (or native sources), runtime
// content, structured activation (or the native configuration), the loader,
// and for an uninstall the inventory of what may be removed.
#include <algorithm>
#include <set>

#include "base/json/reader.h"
#include "base/unicode/unicode.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/instance.h"
#include "modmanager/executor/families/directory/directory.h"
#include "modmanager/executor/families/nativesync/nativesync.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/planner/native.h"
#include "modmanager/telemetry/telemetry.h"
#include "modmanager/wire/binding.h"

namespace qb::gamehost::modexecution {

namespace {

namespace dm = ::qb::modmanager::domain;
namespace staging = ::qb::modmanager::executor::staging;
namespace activation = ::qb::modmanager::executor::families::activation;
namespace runtimecontent = ::qb::modmanager::executor::families::runtimecontent;
namespace loader = ::qb::modmanager::executor::families::loader;
namespace directory = ::qb::modmanager::executor::families::directory;
using mm::ports::ManagedPath;

// These names are compared character for character with the "family" value of an integration
// entry, and Features offers the same strings. They also serve as keys of the router's family map.
constexpr std::string_view kDirectory = "DIRECTORY_PACKAGE_V1";
constexpr std::string_view kActivation = "STRUCTURED_ACTIVATION_V1";
constexpr std::string_view kRuntime = "RUNTIME_CONTENT_V1";
constexpr std::string_view kLoader = "LOADER_PLUGIN_V1";
constexpr std::string_view kNativeSync = "NATIVE_SYNC_V1";
// Where a native deployment keeps its Workshop sources.
constexpr std::string_view kNativeWorkshopRoot = "game/Mods/Workshop";
// A limit for one whole inventory, not for one scope: each listing is given what the earlier ones
// left over.
constexpr std::size_t kMaxInventoryFiles = 10000;
constexpr std::int64_t kMaxActivationBytes = 1048576;

template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// {"root": ..., "relative": ...}; none for anything else.
std::optional<ManagedPath> decodeManagedPath(const json::Value* v) {
  // Checks shape only: both keys must be present and be strings. Whether the path itself is
  // acceptable is not decided here. A null pointer gives none too, so callers with an optional key
  // test for absence first.
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const json::Value* root = v->Find("root");
  const json::Value* relative = v->Find("relative");
  if (root == nullptr || !root->is_string() || relative == nullptr || !relative->is_string()) return std::nullopt;
  return ManagedPath{mm::ports::RootName(root->string_value()), dm::RelativePath(relative->string_value())};
}

// A missing key and an explicit JSON null count as the same thing, so an optional section may be
// written either way.
bool absent(const json::Value* v) { return v == nullptr || v->is_null(); }

// One family entry; none when a key it reads has the wrong shape.
std::optional<releaseFamily> decodeFamily(const json::Value& entry, std::string raw) {
  // Unknown keys are ignored and optional sections may be absent, but a section that is present
  // and malformed rejects the whole entry instead of being skipped.
  if (!entry.is_object()) return std::nullopt;
  releaseFamily out;
  // The exact text is kept because findNeeded compares it with the mapping text of the plan's file
  // intents, and because it is handed on to the family preparers.
  out.raw = std::move(raw);
  const json::Value* kind = entry.Find("family");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  out.Kind = kind->string_value();
  if (const json::Value* mappings = entry.Find("mappings"); !absent(mappings)) {
    if (!mappings->is_array()) return std::nullopt;
    for (const json::Value& m : mappings->array()) {
      // A mapping element that is not an object yields no source and no target, which the next
      // test turns into a refusal of the entry.
      const json::Value* source = m.is_object() ? m.Find("source") : nullptr;
      std::optional<ManagedPath> target = m.is_object() ? decodeManagedPath(m.Find("target")) : std::nullopt;
      if (source == nullptr || !source->is_string() || !target) return std::nullopt;
      out.Mappings.push_back({dm::RelativePath(source->string_value()), *target});
    }
  }
  // A pin needs both its version and its hash. Without a pin Loader stays empty, which is accepted
  // here but refused in protectPaths when the entry is the loader family.
  if (const json::Value* pin = entry.Find("loader"); !absent(pin)) {
    const json::Value* version = pin->is_object() ? pin->Find("version") : nullptr;
    const json::Value* sha = pin->is_object() ? pin->Find("sha256") : nullptr;
    if (version == nullptr || !version->is_string() || sha == nullptr || !sha->is_string()) return std::nullopt;
    out.Loader = releaseFamily::loaderPin{version->string_value(), dm::Digest(sha->string_value())};
  }
  // A driver object without a file still sets Driver and leaves File empty. That is why later code
  // tests both Driver and Driver->File before reading the path.
  if (const json::Value* driver = entry.Find("driver"); !absent(driver)) {
    if (!driver->is_object()) return std::nullopt;
    releaseFamily::driverFacts facts;
    if (const json::Value* file = driver->Find("file"); !absent(file)) {
      facts.File = decodeManagedPath(file);
      if (!facts.File) return std::nullopt;
    }
    if (const json::Value* app = driver->Find("consumer_app_id"); !absent(app)) {
      if (!app->is_string()) return std::nullopt;
      facts.ConsumerAppID = app->string_value();
    }
    out.Driver = std::move(facts);
  }
  return out;
}

// True for strict descendants only. "Mods/a" is under "Mods", while "Mods" itself and "Mods2/a"
// are not, since the character after the prefix must be a slash. The size test comes first and
// keeps that index inside the string.
bool under(const std::string& path, const std::string& prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// The reservation check every family preparer is handed: within the plan's
// budget, nothing to give back.
staging::ReserveFunc budgetReserve(std::uint64_t installed, std::uint64_t backup) {
  // Both limits are captured by value because the returned function is used after this call has
  // ended. Each request is compared with the full limits; no running total is kept.
  return [installed, backup](const Context& c, std::uint64_t staged,
                             std::uint64_t recovery) -> Result<staging::ReleaseFunc> {
    if (c.Err()) return Fail(Cause(c));
    // Reaching a limit exactly is allowed. With 100 installed and 50 backup bytes, a request for
    // 100 and 50 passes, and one for 101 and 0 is a write failure.
    if (staged > installed || recovery > backup) return Fail(dm::CodeWriteFailed.AsError());
    return staging::ReleaseFunc([] {});
  };
}

// The retained or dynamic binding of a member: same content, source and
// package, and a plan that has the directory family to stage it with.
bool matchesBinding(const mm::planner::Resolved& member, const mm::planner::NativeBinding& binding,
                    const std::map<std::string, releaseFamily>& families) {
  // A member without a content hash does not match, so the binding can't stand in for a hash the
  // solver left out.
  return member.ContentSHA256 && *member.ContentSHA256 == binding.SHA256 &&
         binding.Source.ID == member.Identity.SourceID && binding.PackageID == member.Identity.PackageID &&
         families.contains(std::string(kDirectory));
}

mm::integration::Reference sourceOf(const std::map<std::string, mm::integration::SourceBinding>& bindings,
                                    const dm::PackageIdentity& identity) {
  // An unknown source gives a default reference rather than an error; the lookup that receives it
  // decides what follows.
  auto b = bindings.find(identity.SourceID.String());
  return b == bindings.end() ? mm::integration::Reference{} : b->second.Reference;
}

}  // namespace

// ---- the router's parts

bool intersectsProtection(const ManagedPath& target, const std::vector<ManagedPath>& protect) {
  // Paths are compared in lower case, roots exactly as written. A target intersects when it equals
  // a protected path, lies beneath it or contains it. With "game/Bin" protected, "GAME/bin/x.dll"
  // and "game" both intersect, and "game/Binary" does not.
  const std::string t = unicode::ToLower(target.Relative.String());
  for (const ManagedPath& p : protect) {
    if (p.Root.String() != target.Root.String()) continue;
    const std::string q = unicode::ToLower(p.Relative.String());
    if (t == q || under(q, t) || under(t, q)) return true;
  }
  return false;
}

std::vector<ManagedPath> normalizeProtection(std::vector<ManagedPath> paths) {
  // Shorter paths come first so that a directory is considered before what lies beneath it.
  // Unsorted, "a/b" could be kept first and then cause the wider "a" to be dropped as
  // intersecting. The stable sort lets the earlier of two equally long spellings win.
  std::stable_sort(paths.begin(), paths.end(), [](const ManagedPath& a, const ManagedPath& b) {
    return a.Relative.String().size() < b.Relative.String().size();
  });
  std::vector<ManagedPath> kept;
  for (ManagedPath& p : paths) {
    // From "a/b/c", "a" and "d" this keeps "a" and "d", since "a" already covers "a/b/c".
    if (!intersectsProtection(p, kept)) kept.push_back(std::move(p));
  }
  return kept;
}

// Derives a layout from the integration document itself: native_deployment names a runtime
// profile, and the profile with that reference and the instance's build supplies the entry point.
// A mismatch, a malformed document or a missing profile all give the same capability error.
Result<mm::releases::RuntimeLayout> nativeRuntimeLayout(const mm::integration::Document& document,
                                                        const dm::InstanceContext& instance) {
  const Error unavailable = dm::CodeCapabilityUnavailable.AsError();
  if (!document.Matches({instance.GameID, instance.RuntimeVariant, instance.OS, instance.Arch,
                         instance.BuildIdentity})) {
    return Fail(unavailable);
  }
  auto parsed = json::Parse(document.JSON());
  // The build identity is checked here because the loop below dereferences it without another
  // test.
  if (!parsed || !parsed->is_object() || !instance.BuildIdentity) return Fail(unavailable);
  const json::Value* deployment = parsed->Find("native_deployment");
  const json::Value* ref = deployment != nullptr && deployment->is_object() ? deployment->Find("runtime_profile_ref")
                                                                            : nullptr;
  const json::Value* profiles = parsed->Find("runtime_profiles");
  if (ref == nullptr || !ref->is_string() || profiles == nullptr || !profiles->is_array()) return Fail(unavailable);
  for (const json::Value& p : profiles->array()) {
    // Profiles are checked as they are reached, so a malformed one ahead of the match refuses the
    // document, while those after the match are not looked at.
    if (!p.is_object()) return Fail(unavailable);
    const json::Value* id = p.Find("ref");
    const json::Value* build = p.Find("build_id");
    const json::Value* exe = p.Find("executable");
    const json::Value* path = exe != nullptr && exe->is_object() ? exe->Find("relative_path") : nullptr;
    if (id == nullptr || !id->is_string() || build == nullptr || !build->is_string() || path == nullptr ||
        !path->is_string()) {
      return Fail(unavailable);
    }
    // The reference alone is not enough: a profile with the right reference but another build is
    // passed over and the search goes on.
    if (id->string_value() != ref->string_value() || build->string_value() != *instance.BuildIdentity) continue;
    // Only the identity and the entry point are filled in. Engine, ModFields and Protected keep
    // their defaults, so a native layout adds no declared fields or protected paths of its own.
    mm::releases::RuntimeLayout layout;
    layout.GameID = instance.GameID;
    layout.RuntimeVariant = instance.RuntimeVariant;
    layout.OS = instance.OS;
    layout.Arch = instance.Arch;
    layout.BuildIdentity = build->string_value();
    layout.Entrypoint = path->string_value();
    return layout;
  }
  return Fail(unavailable);
}

Result<dm::RelativePath> ReleaseRuntime::nativeArchivePrefix(const mm::integration::Reference& source,
                                                             const dm::PackageIdentity& identity,
                                                             const std::string& version) const {
  const Error unavailable = dm::CodeCapabilityUnavailable.AsError();
  // The reference has to lead to a mapping whose source ID is the package's own, and the version
  // must not be empty. Every miss on the way down gives the same capability error.
  auto mapping = Sources.find(source);
  if (mapping == Sources.end() || !(mapping->second.ID == identity.SourceID) || version.empty()) {
    return Fail(unavailable);
  }
  for (const mm::releases::Package& p : mapping->second.Packages) {
    if (!(p.Identity == identity)) continue;
    for (const mm::releases::Version& v : p.Versions) {
      if (v.ID != version) continue;
      // Validate returns an error, so the negation means the prefix passed. A prefix that is
      // present but empty is a valid answer, whereas one that is not set at all is refused.
      if (v.ArchiveStripPrefix && (v.ArchiveStripPrefix->empty() || !v.ArchiveStripPrefix->Validate())) {
        return *v.ArchiveStripPrefix;
      }
      // The first entry with the wanted version decides; a later duplicate is not tried.
      return Fail(unavailable);
    }
  }
  return Fail(unavailable);
}

// Both IDs are validated before they become path segments, and the driver is tested before its app
// ID is read. Callers still have to compare the result with the protected paths.
Result<ManagedPath> workshopTarget(const releaseFamily& family, const dm::PackageIdentity& identity) {
  // The consumer app is a Steam application number (32 bits), the item a
  // Steam ID (64 bits).
  if (!family.Driver || !dm::ValidSteamAppID(family.Driver->ConsumerAppID) || !mm::modwire::ValidSteamID(identity.PackageID)) {
    return Fail(dm::CodePlanStale.AsError());
  }
  // Consumer app 100 and package 200 give "steamapps/workshop/content/100/200" below the install
  // root.
  return ManagedPath{mm::ports::RootInstall, dm::RelativePath("steamapps/workshop/content/" +
                                                              family.Driver->ConsumerAppID + "/" +
                                                              identity.PackageID)};
}

// Tells whether the plan edits the family's driver file. A missing driver, file or field list
// counts as no edit, not as an error. prepareRuntime uses this to run for an edit that comes
// without packages.
bool hasActivationIntent(const mm::planner::PlanDocument& plan, const releaseFamily& family) {
  if (!family.Driver || !family.Driver->File || !plan.Fields) return false;
  const ManagedPath& file = *family.Driver->File;
  return std::any_of(plan.Fields->begin(), plan.Fields->end(), [&](const mm::planner::FieldIntent& f) {
    return f.Root == file.Root && f.Path == file.Relative;
  });
}

// Turns the plan's field intents for one driver file into an activation request, and collects the
// packages those fields mention as owners. The result holds at least one value; a plan with no
// field for this file is reported as stale.
Result<std::pair<activation::Request, std::vector<dm::ID>>> activationIntent(
    const mm::planner::PlanDocument& plan, const mm::releases::RuntimeLayout& layout, const releaseFamily& family) {
  if (!family.Driver || !family.Driver->File) return Fail(dm::CodeCapabilityUnavailable.AsError());
  activation::Request request;
  request.MaxBytes = kMaxActivationBytes;
  request.Target = *family.Driver->File;
  request.Family = family.raw;
  std::vector<dm::ID> owners;
  if (plan.Fields) {
    for (const mm::planner::FieldIntent& field : *plan.Fields) {
      // Fields for other files are skipped silently, since they may belong to another family's
      // driver.
      if (!(field.Root == request.Target.Root) || !(field.Path == request.Target.Relative)) continue;
      // The layout has to declare this very field in this very file as one mods may set; otherwise
      // the edit is a file conflict.
      const bool declared = std::any_of(layout.ModFields.begin(), layout.ModFields.end(),
                                        [&](const mm::releases::RuntimeField& r) {
                                          return r.Target == request.Target && r.Ref == field.FieldRef;
                                        });
      if (!declared) return Fail(dm::CodeFileConflict.AsError());
      request.Owners[field.FieldRef] = "MOD";
      std::vector<std::string> identities;
      bool active = false;
      for (const mm::planner::PlanPackage& p : field.Packages) {
        // Owners are collected before the enabled test, so a disabled package is still listed, and
        // each reference appears once however many fields name it.
        if (!contains(owners, p.Identity.PackageRef)) owners.push_back(p.Identity.PackageRef);
        if (!p.Enabled) continue;
        // A string or list value is built from runtime identities, so an enabled package without
        // one can't be expressed there. A BOOLEAN needs no identity, only the fact that a package
        // is enabled.
        if (p.Identity.RuntimeIdentity) {
          identities.push_back(*p.Identity.RuntimeIdentity);
        } else if (field.ValueType != "BOOLEAN") {
          return Fail(dm::CodeDependencyConflict.AsError());
        }
        active = true;
      }
      activation::Value value;
      // Take enabled packages with identities A and B and a disabled C: a STRING_LIST becomes A, B
      // in plan order, a BOOLEAN becomes true, and a STRING is a dependency conflict because it
      // holds one identity at most.
      if (field.ValueType == "STRING") {
        if (identities.size() > 1) return Fail(dm::CodeDependencyConflict.AsError());
        // With no package enabled the field is still written, as an empty string; a list then
        // becomes empty and a boolean false.
        value = identities.empty() ? std::string() : identities.front();
      } else if (field.ValueType == "BOOLEAN") {
        value = active;
      } else if (field.ValueType == "STRING_LIST") {
        value = std::move(identities);
      } else {
        // A value type outside these three is refused instead of being left out of the file.
        return Fail(dm::CodePlanStale.AsError());
      }
      request.Values[field.FieldRef] = std::move(value);
    }
  }
  if (request.Values.empty()) return Fail(dm::CodePlanStale.AsError());
  return std::pair{std::move(request), std::move(owners)};
}

// Direct edges only, not the whole chain: if A requires B and B requires C, the result for C is B.
// Optional edges are ignored.
std::vector<dm::ID> requiredBy(const mm::planner::PlanDocument& plan, const dm::ID& ref) {
  std::vector<dm::ID> out;
  for (const mm::planner::Edge& edge : plan.Solver.Edges) {
    if (edge.Required && edge.To == ref) out.push_back(edge.From);
  }
  return out;
}

// Lists the files below the families' mapping targets and the extra scopes, then reports them to
// the batch in a single call. A failure on the way returns before that call, so no partial
// inventory is reported.
Error reportReleaseInventory(const Context& ctx, const mm::commit::Preparation& work, mm::commit::Batch& batch,
                             const std::map<std::string, releaseFamily>& families,
                             const std::vector<ManagedPath>& extra) {
  mm::ports::InventoryFiles* inventory = work.Files != nullptr ? work.Files->InventoryFiles() : nullptr;
  if (inventory == nullptr) return dm::CodeCapabilityUnavailable.AsError();
  std::vector<ManagedPath> scopes = extra;
  for (const auto& [name, family] : families) {
    for (const staging::Mapping& m : family.Mappings) scopes.push_back(m.Target);
  }
  std::vector<ManagedPath> collected;
  std::set<ManagedPath> seen;
  // Normalizing drops scopes nested in others, so a subtree is not listed twice and does not use
  // up the shared limit twice.
  for (const ManagedPath& scope : normalizeProtection(std::move(scopes))) {
    // ValidatePath yields an error for a bad path, hence the plain test. Once 10000 files are
    // collected, a further scope is refused before it is listed, even if it would turn out empty.
    if (scope.Root != mm::ports::RootInstall || mm::managedpaths::ValidatePath(scope) ||
        collected.size() >= kMaxInventoryFiles) {
      return dm::CodeFileConflict.AsError();
    }
    // The listing is told how much of the limit is left: after 9,990 files the next scope may
    // return 10.
    auto listed = inventory->Inventory(ctx, scope, kMaxInventoryFiles - collected.size());
    if (!listed) {
      // A scope that does not exist has nothing to remove, so it is skipped; other errors end the
      // inventory.
      if (dm::HasCode(listed.error(), dm::CodeNotFound)) continue;
      return listed.error();
    }
    for (ManagedPath& file : *listed) {
      // A listing may return the scope itself or paths beneath it. Anything else is refused,
      // because the result tells an uninstall what it may remove. Unlike the protection check,
      // this comparison respects case.
      if (file.Root.String() != scope.Root.String() ||
          (file.Relative != scope.Relative && !under(file.Relative.String(), scope.Relative.String()))) {
        return dm::CodeFileConflict.AsError();
      }
      // The set takes a copy before the file is moved into the list, so the order found is kept
      // while repeats are dropped.
      if (seen.insert(file).second) collected.push_back(std::move(file));
    }
  }
  return batch.ReportUninstallInventory(collected);
}

// ---- the features and the router

mm::modwire::Features ReleaseRuntime::Features() const {
  // What is offered here is also what decodeFamilies accepts: an integration entry of a family
  // missing from this list is refused, even though the router has a step for it.
  mm::modwire::Features f;
  f.Management = true;
  f.Families = {std::string(kDirectory)};
  // Activation can be added by both blocks below, so the helper leaves out a name that is already
  // listed.
  auto add = [](std::vector<std::string>& list, std::string_view name) {
    if (!contains(list, std::string(name))) list.emplace_back(name);
  };
  if (NativeApplication) {
    add(f.Families, kActivation);
    add(f.Drivers, mm::planner::kNativeDriver);
    add(f.Drivers, "INI_REPEAT_V1");
  }
  // Families that write beside the game's own files need its layout and
  // its protected paths; without them none is offered, tool or not.
  if (ProtectedPaths && !Layouts.empty()) {
    add(f.Families, kRuntime);
    add(f.Families, kActivation);
    add(f.Drivers, "STRUCTURED_FILE_V1");
    // One Mono layout is enough to offer the loader. Whether the instance at hand runs on Mono is
    // checked later, in protectPaths.
    if (std::any_of(Layouts.begin(), Layouts.end(),
                    [](const mm::releases::RuntimeLayout& l) { return l.Engine == "MONO"; })) {
      add(f.Families, kLoader);
      add(f.Drivers, "DOORSTOP_MONO_V1");
    }
    // Either a ready tool or a way to open one is enough for the Workshop family, but still only
    // within the block that requires protected paths and layouts.
    if (WorkshopTool != nullptr || OpenWorkshopTool) {
      add(f.Families, kNativeSync);
      add(f.Drivers, "STEAM_WORKSHOP_V1");
    }
  }
  f.NativeApplication = NativeApplication;
  f.DirectoryExactFiles = NativeApplication;
  f.DynamicCOSMirror = true;
  return f;
}

namespace {

// One run of the family router, step by step: each step reads what the
// steps before it found and adds its own, and the first refusal ends the
// run. Every artifact acquired is closed when the run ends, whatever the
// outcome.
class familyRouter {
 public:
  // Stores references, not copies, including the two into the preparation work, so the arguments
  // must outlive the run.
  familyRouter(const ReleaseRuntime& runtime, const Context& ctx, const mm::integration::Document& document,
               const std::map<std::string, mm::integration::SourceBinding>& bindings,
               const mm::commit::Preparation& work, mm::commit::Batch& batch,
               const std::map<std::string, mm::hostaccess::DynamicArtifactGrant>& dynamic,
               const ReleaseRuntime::acquireFunc& acquire, const ReleaseRuntime::nativeAcquireFunc& nativeAcquire)
      : runtime_(runtime),
        ctx_(ctx),
        document_(document),
        bindings_(bindings),
        work_(work),
        batch_(batch),
        dynamic_(dynamic),
        acquire_(acquire),
        nativeAcquire_(nativeAcquire),
        plan_(work.Document),
        instance_(work.Instance) {}

  // The order matters. findLayout needs to know whether the integration is native, protectPaths
  // needs the layout and the families, assignPackages needs the loader family, findNeeded needs
  // the package families, and openStage needs the set of needed packages.
  Error Run() {
    QB_CHECK(readIntegration());
    QB_CHECK(findLayout());
    QB_CHECK(protectPaths());
    QB_CHECK(assignPackages());
    QB_CHECK(findNeeded());
    QB_CHECK(openStage());
    // Artifacts are acquired only inside prepare, so the earlier steps can return at once. This
    // result is passed through closeAcquired instead of being checked first, because a failure
    // must close them too.
    return closeAcquired(prepare());
  }

 private:
  // The family entries, the Workshop evidence and the retained and dynamic
  // bindings of the integration.
  Error readIntegration() {
    // The family entries, read from the signed bytes so that each keeps
    // its exact text.
    const std::string encoded = document_.JSON();
    auto parsed = json::Parse(encoded);
    const json::Value* list = parsed && parsed->is_object() ? parsed->Find("families") : nullptr;
    // A document that can't be parsed, has no family list or has an empty one is reported as
    // stale; there is nothing to route.
    if (list == nullptr || !list->is_array() || list->array().empty()) return dm::CodePlanStale.AsError();
    // Set before the next steps because bindWorkshop, indexBindings and logResolution all read it.
    native_ = mm::planner::IsNativeIntegration(document_);
    QB_CHECK(bindWorkshop());
    QB_CHECK(indexBindings());
    logResolution();
    return decodeFamilies(*list, encoded);
  }

  // Workshop evidence binds one package of a native integration.
  Error bindWorkshop() {
    if (plan_.Workshop) {
      auto bound = mm::planner::WorkshopPlanBinding(plan_);
      // Evidence is accepted only when it binds a package, the integration is native and the
      // runtime can read Workshop content.
      if (!bound || !native_ || !runtime_.ReadWorkshopContent) return dm::CodeCapabilityUnavailable.AsError();
      workshopRef_ = bound->PackageRef.String();
    }
    // Applies with or without Workshop evidence: a native integration needs a runtime with native
    // application switched on.
    if (native_ && !runtime_.NativeApplication) return dm::CodeCapabilityUnavailable.AsError();
    return {};
  }

  // Retained and dynamic packages, by their native key; a later binding
  // with the same key replaces an earlier one.
  Error indexBindings() {
    // Takes the binding function as a parameter, so retained and dynamic packages follow the same
    // rules. Such packages in a plan that is not native make the plan stale.
    auto index = [this](auto bind, std::map<std::string, mm::planner::NativeBinding>& into) -> Error {
      if (!native_) return dm::CodePlanStale.AsError();
      auto found = bind(plan_);
      if (!found) return dm::CodePlanStale.AsError();
      for (mm::planner::NativeBinding& b : *found) into[mm::planner::NativeInfoKey(b.PackageRef, b.Version)] = b;
      return {};
    };
    // Called only for a list with entries, so a plan without retained or dynamic packages is not
    // refused for not being native.
    if (!plan_.RetainedPackages.empty()) QB_CHECK(index(mm::planner::RetainedPlanBindings, retained_));
    if (!plan_.DynamicPackages.empty()) QB_CHECK(index(mm::planner::DynamicPlanBindings, dynamicBindings_));
    return {};
  }

  // Writes counts and flags for native runs and changes nothing. An absent solver result is logged
  // as 0 packages.
  void logResolution() const {
    if (!native_) return;
    mm::telemetry::Logger(ctx_).Info(
        "节点模组运行时完成原生包族解析",
        {{"action", plan_.Command.Action.String()},
         {"retained_snapshot_count", static_cast<std::int64_t>(plan_.RetainedPackages.size())},
         {"has_workshop_task", plan_.Workshop.has_value()},
         {"target_package_count", static_cast<std::int64_t>(plan_.Solver.After ? plan_.Solver.After->size() : 0)}});
  }

  // The families map: every entry once, each a family this runtime offers.
  Error decodeFamilies(const json::Value& list, const std::string& encoded) {
    const mm::modwire::Features features = runtime_.Features();
    for (const json::Value& entry : list.array()) {
      // The entry's text is cut out of the document by its source offsets, so a value without
      // offsets can't be used.
      if (entry.source_begin() == json::Value::kNoSource) return dm::CodeCapabilityUnavailable.AsError();
      // The offsets form a half-open range into the string that was parsed: begin 20 and end 95
      // give 75 characters.
      auto family =
          decodeFamily(entry, encoded.substr(entry.source_begin(), entry.source_end() - entry.source_begin()));
      // A repeated family is refused rather than merged, because later steps look up one entry per
      // name.
      if (!family || family->Kind.empty() || families_.contains(family->Kind) ||
          !contains(features.Families, family->Kind)) {
        return dm::CodeCapabilityUnavailable.AsError();
      }
      // Copied out first, because the entry that holds the name is itself moved into the map in
      // the next call.
      std::string kind = family->Kind;
      families_.emplace(std::move(kind), std::move(*family));
    }
    return {};
  }

  // Returns null for a family the integration does not list. The pointer leads into the map, which
  // is not changed after decodeFamilies, so it can be kept, as loaderFamily_ is.
  const releaseFamily* familyOf(std::string_view name) const {
    auto f = families_.find(std::string(name));
    return f == families_.end() ? nullptr : &f->second;
  }

  // The runtime layout of the instance's build.
  Error findLayout() {
    // The first layout that agrees on build, game, variant, system and architecture is used.
    // Finding none is not an error yet: protectPaths refuses it when a family needs a layout.
    if (instance_.BuildIdentity) {
      for (const mm::releases::RuntimeLayout& l : runtime_.Layouts) {
        if (l.BuildIdentity == *instance_.BuildIdentity && l.GameID == instance_.GameID &&
            l.RuntimeVariant == instance_.RuntimeVariant && l.OS == instance_.OS && l.Arch == instance_.Arch) {
          layout_ = l;
          configured_ = true;
          break;
        }
      }
    }
    if (native_) {
      // For a native integration the document's own profile replaces a layout found above, and
      // here a missing profile does end the run.
      layout_ = QB_TRY(nativeRuntimeLayout(document_, instance_));
      configured_ = true;
    }
    return {};
  }

  // Protected paths, for anything beyond plain directory packages; then
  // the loader family, which needs its pin and a Mono game.
  Error protectPaths() {
    // With the directory family alone, this block is skipped and protect_ stays empty, so later
    // checks against it find nothing.
    if (!(families_.size() == 1 && families_.contains(std::string(kDirectory)))) {
      if (!configured_ || !runtime_.ProtectedPaths) return dm::CodeCapabilityUnavailable.AsError();
      // The layout's entry point goes into the query, which is why a configured layout is demanded
      // first.
      std::vector<ManagedPath> game =
          QB_TRY(runtime_.ProtectedPaths(ctx_, instance_, dm::RelativePath(layout_.Entrypoint)));
      protect_ = normalizeProtection(std::move(game));
      // Added after normalizing, so the list may contain overlapping paths. That does not change
      // an answer, since the check looks for a single intersection.
      protect_.insert(protect_.end(), layout_.Protected.begin(), layout_.Protected.end());
      // Mapping targets and driver files are both checked before a package is acquired, so a
      // conflict costs no download or staging.
      for (const auto& [name, family] : families_) {
        for (const staging::Mapping& m : family.Mappings) {
          if (intersectsProtection(m.Target, protect_)) return dm::CodeFileConflict.AsError();
        }
        if (family.Driver && family.Driver->File && intersectsProtection(*family.Driver->File, protect_)) {
          return dm::CodeFileConflict.AsError();
        }
      }
    }
    loaderFamily_ = familyOf(kLoader);
    // Without a pin the loader package could not be recognized among the directory packages in
    // assignPackages.
    if (loaderFamily_ != nullptr && (!loaderFamily_->Loader || layout_.Engine != "MONO")) {
      return dm::CodeCapabilityUnavailable.AsError();
    }
    return {};
  }

  // Every member of the solver's result in one family.
  Error assignPackages() {
    // A plan without a solver result has no members to sort, which is accepted.
    if (!plan_.Solver.After) return {};
    for (const mm::planner::Resolved& member : *plan_.Solver.After) {
      if (!member.VersionID) return dm::CodePlanStale.AsError();
      const std::string ref = member.Identity.PackageRef.String();
      const std::string& version = *member.VersionID;
      versions_[ref] = version;
      // The package bound by Workshop evidence is taken as a directory package straight away. It
      // skips the catalog, the binding comparison and the search for the loader.
      if (!workshopRef_.empty() && ref == workshopRef_) {
        packageFamilies_[ref] = std::string(kDirectory);
        continue;
      }
      std::string family = QB_TRY(familyOfMember(member, version));
      if (loaderFamily_ != nullptr) {
        // Members of the loader family are the plugins. The loader itself is a directory package,
        // recognized below by the pinned version and hash together.
        if (family == kLoader) plugins_.push_back(member.Identity.PackageRef);
        if (family == kDirectory && version == loaderFamily_->Loader->Version && member.ContentSHA256 &&
            *member.ContentSHA256 == loaderFamily_->Loader->SHA256) {
          // Two members that fit the pin would leave it open which one is the loader, so the
          // second is a conflict.
          if (!loaderRef_.String().empty()) return dm::CodeDependencyConflict.AsError();
          loaderRef_ = member.Identity.PackageRef;
        }
      }
      packageFamilies_[ref] = std::move(family);
    }
    return {};
  }

  // A retained or dynamic member is a directory package; any other has the
  // family the integration's catalog gives it.
  Result<std::string> familyOfMember(const mm::planner::Resolved& member, const std::string& version) const {
    // Retained bindings are tried before dynamic ones, and both before the catalog. A key that is
    // found but does not match ends in a stale plan, with no fallback to the next source.
    const std::string key = mm::planner::NativeInfoKey(member.Identity.PackageRef, version);
    if (auto r = retained_.find(key); r != retained_.end()) {
      if (!matchesBinding(member, r->second, families_)) return Fail(dm::CodePlanStale.AsError());
      return std::string(kDirectory);
    }
    if (auto d = dynamicBindings_.find(key); d != dynamicBindings_.end()) {
      if (!matchesBinding(member, d->second, families_)) return Fail(dm::CodePlanStale.AsError());
      return std::string(kDirectory);
    }
    const mm::integration::Reference source = sourceOf(bindings_, member.Identity);
    // Where the catalog gives both an install family and a hash for this version, the member must
    // carry that hash. Without such a qualification the hash is not compared here.
    if (auto q = document_.CatalogQualification(source, member.Identity, version);
        q && !q->InstallFamily.empty() && !q->ContentSHA256.String().empty()) {
      if (!member.ContentSHA256 || !(*member.ContentSHA256 == q->ContentSHA256)) {
        return Fail(dm::CodePlanStale.AsError());
      }
    }
    std::string family = document_.PackageFamily(source, member.Identity, version);
    // The catalog may name a family the integration has no entry for; such a member can't be
    // prepared and makes the plan stale.
    if (!families_.contains(family)) return Fail(dm::CodePlanStale.AsError());
    return family;
  }

  // The packages a file intent needs.
  Error findNeeded() {
    if (!plan_.Files) return {};
    for (const mm::planner::FileIntent& intent : *plan_.Files) {
      // Other kinds of intent need no package contents, so their packages are not acquired on
      // their account.
      if (intent.Kind != "EXPAND" && intent.Kind != "ACQUIRE_NATIVE") continue;
      for (const dm::ID& ref : intent.PackageRefs) {
        auto family = packageFamilies_.find(ref.String());
        const releaseFamily* entry = family == packageFamilies_.end() ? nullptr : familyOf(family->second);
        // The package must have been sorted into a listed family. Outside native integrations the
        // intent's mapping must also equal that family's raw entry text, so a difference in white
        // space alone makes the plan stale.
        if (entry == nullptr || (!native_ && intent.Mapping.text != entry->raw)) return dm::CodePlanStale.AsError();
        needed_.insert(ref.String());
      }
    }
    return {};
  }

  // The stage, held by the batch from here on, and the staging request
  // every family shares.
  Error openStage() {
    // A budget that can't be read as a number counts as zero, which makes the reserve check refuse
    // a request for more than 0 bytes.
    const std::uint64_t installed = plan_.Budget.InstalledBytes.Uint64().value_or(0);
    const std::uint64_t backup = plan_.Budget.BackupBytes.Uint64().value_or(0);
    shared_.MaxStagedBytes = installed;
    shared_.RecoveryBytes = backup;
    shared_.Reserve = budgetReserve(installed, backup);
    // When no package is needed, no stage is opened and the shared request keeps its default root.
    if (!needed_.empty()) {
      if (!runtime_.OpenStage) return dm::CodeCapabilityUnavailable.AsError();
      fs::Dir stage = QB_TRY(runtime_.OpenStage(ctx_, instance_.InstanceID));
      // The stage is moved into the batch, and the families work with the root it gives back. The
      // local handle must not be used after this.
      shared_.Root = batch_.HoldPreparationRoot(std::move(stage));
    }
    return {};
  }

  // Each family prepared on the batch in a fixed order.
  Error prepare() {
    // Acquiring and grouping come first because they fill the package lists. The steps that follow
    // move those lists out, so this sequence can run once per router.
    QB_CHECK(acquirePackages());
    QB_CHECK(groupAcquired());
    QB_CHECK(prepareDirectory());
    QB_CHECK(prepareRuntime());
    QB_CHECK(prepareActivation());
    QB_CHECK(prepareLoader());
    return reportInventory();
  }

  // Every artifact opened closed, in the order acquired.
  Error closeAcquired(Error result) {
    // Goes on after a failed close and joins that error to the result, so neither the original
    // failure nor a later one is lost. An entry without an artifact is possible after a refused
    // acquisition and is skipped.
    for (acquiredArtifact& a : acquired_) {
      if (a.Artifact) {
        if (Error closed = a.Artifact->Close()) result = Join(result, closed);
      }
    }
    return result;
  }

  // Acquisition in plan order: Workshop packages prepare themselves on the
  // batch, the others are acquired for their family.
  Error acquirePackages() {
    if (!plan_.After) return {};
    for (const mm::planner::PlanPackage& package : *plan_.After) {
      const std::string ref = package.Identity.PackageRef.String();
      // The plan may list packages that no file intent needs, for example ones already in place;
      // they are passed over.
      if (!needed_.contains(ref)) continue;
      if (!workshopRef_.empty() && ref == workshopRef_) {
        if (!nativeAcquire_) return dm::CodeCapabilityUnavailable.AsError();
        // The empty text tells this call apart from the one below, which passes the Workshop
        // family's raw entry.
        QB_CHECK(nativeAcquire_(ctx_, package, std::string(), shared_));
        continue;
      }
      // Each needed reference was found in packageFamilies_ by findNeeded, so the index operator
      // reads an existing entry and does not add one.
      if (packageFamilies_[ref] == kNativeSync) {
        const releaseFamily& sync = *familyOf(kNativeSync);
        // The target is worked out here only to hold it against the protected paths; the acquiring
        // function receives the family text and not this path.
        auto target = workshopTarget(sync, package.Identity);
        if (!target || intersectsProtection(*target, protect_)) return dm::CodeFileConflict.AsError();
        if (!nativeAcquire_) return dm::CodeCapabilityUnavailable.AsError();
        QB_CHECK(nativeAcquire_(ctx_, package, sync.raw, shared_));
        continue;
      }
      if (!acquire_) return dm::CodeCapabilityUnavailable.AsError();
      auto got = acquire_(ctx_, package);
      if (!got) return got.error();
      // Stored before the artifact is tested, so that closeAcquired sees everything that was
      // handed over.
      acquired_.push_back(std::move(*got));
      if (!acquired_.back().Artifact) return dm::CodeCapabilityUnavailable.AsError();
      // An index is stored instead of a pointer, because the vector may move its elements as it
      // grows.
      releases_[ref] = acquired_.size() - 1;
    }
    return {};
  }

  // The acquired packages grouped by family.
  Error groupAcquired() {
    if (!plan_.After) return {};
    const releaseFamily* directoryFamily = familyOf(kDirectory);
    for (const mm::planner::PlanPackage& package : *plan_.After) {
      const std::string ref = package.Identity.PackageRef.String();
      auto at = releases_.find(ref);
      // Packages without an entry were not needed or have already prepared themselves on the
      // batch.
      if (at == releases_.end()) continue;
      const acquiredArtifact& a = acquired_[at->second];
      const std::string& family = packageFamilies_[ref];
      // This test has to come before the directory branch: the loader package belongs to the
      // directory family and would otherwise be staged as an ordinary mod.
      if (family == kLoader || (!loaderRef_.String().empty() && package.Identity.PackageRef == loaderRef_)) {
        loaderArtifacts_.push_back({package.Identity.PackageRef, a.Artifact->Digest(), a.Input, a.Limits});
      } else if (family == kRuntime) {
        runtimePackages_.push_back({package.Identity, a.Artifact->Digest(), a.Input, a.Limits});
      } else if (family == kDirectory && directoryFamily != nullptr) {
        directory::Package p;
        p.Owner = package.Identity;
        p.ArtifactDigest = a.Artifact->Digest();
        p.Input = a.Input;
        p.Limits = a.Limits;
        p.Family = directoryFamily->raw;
        p.RequiredBy = requiredBy(plan_, package.Identity.PackageRef);
        // The strip prefix is set only when a grant brings one that is not empty; without it the
        // package keeps the layout of its family text.
        if (auto g = dynamic_.find(ref); g != dynamic_.end() && g->second.ArchiveStripPrefix &&
                                         !g->second.ArchiveStripPrefix->String().empty()) {
          p.StripPrefix = g->second.ArchiveStripPrefix;
        }
        directoryPackages_.push_back(std::move(p));
      } else {
        return dm::CodeCapabilityUnavailable.AsError();
      }
    }
    return {};
  }

  // Directory packages, or for a native integration its sources with each
  // archive's prefix from the mirror grant or the source mappings.
  Error prepareDirectory() {
    if (directoryPackages_.empty()) return {};
    if (native_) {
      // A copy, because the packages added here belong to this request alone, while prepareLoader
      // still uses the shared one.
      staging::Request sources = shared_;
      for (const directory::Package& p : directoryPackages_) {
        auto decoded = directory::DecodeLayout(p.Family);
        if (!decoded) return decoded.error();
        staging::Layout layoutOfPackage = std::move(*decoded);
        const std::string ref = p.Owner.PackageRef.String();
        if (auto g = dynamic_.find(ref); g != dynamic_.end()) {
          // A mirror grant takes precedence over the source mappings. A grant without a prefix
          // means that nothing is stripped, whereas a missing prefix in the mappings is an error.
          layoutOfPackage.StripPrefix = g->second.ArchiveStripPrefix.value_or(dm::RelativePath());
        } else {
          // The version was recorded by assignPackages, so that step must have run for the lookup
          // to succeed.
          auto prefix = runtime_.nativeArchivePrefix(sourceOf(bindings_, p.Owner), p.Owner, versions_[ref]);
          if (!prefix) return prefix.error();
          layoutOfPackage.StripPrefix = *prefix;
        }
        sources.Packages.push_back({p.Owner, p.ArtifactDigest, p.Input, std::move(layoutOfPackage), p.Limits});
      }
      return batch_.PrepareNativeSources(ctx_, document_, std::move(sources));
    }
    directory::Request request;
    // The shared limits are copied field by field, and the package list is moved out and not read
    // again.
    request.Root = shared_.Root;
    request.Packages = std::move(directoryPackages_);
    request.MaxStagedBytes = shared_.MaxStagedBytes;
    request.RecoveryBytes = shared_.RecoveryBytes;
    request.Reserve = shared_.Reserve;
    return batch_.PrepareDirectory(ctx_, std::move(request));
  }

  // Runtime content, when it has packages or its driver file is edited.
  Error prepareRuntime() {
    const releaseFamily* entry = familyOf(kRuntime);
    if (entry == nullptr || (runtimePackages_.empty() && !hasActivationIntent(plan_, *entry))) return {};
    // The intent is also required when there are only packages: runtime packages without a field
    // for the driver file end in a stale plan.
    auto intent = activationIntent(plan_, layout_, *entry);
    if (!intent) return intent.error();
    runtimecontent::Request request;
    // The protected paths travel with the request, in addition to the check protectPaths has
    // already made on the mapping targets.
    request.ProtectedPaths = protect_;
    request.Packages = std::move(runtimePackages_);
    request.Activation = std::move(intent->first);
    request.Root = shared_.Root;
    request.MaxStagedBytes = shared_.MaxStagedBytes;
    request.RecoveryBytes = shared_.RecoveryBytes;
    request.Reserve = shared_.Reserve;
    // The second half of the intent is the owners, the packages behind the edited fields. Only the
    // first half was moved from, so it is still intact here.
    return batch_.PrepareRuntime(ctx_, std::move(request), intent->second);
  }

  // Structured activation, or the native configuration.
  Error prepareActivation() {
    const releaseFamily* entry = familyOf(kActivation);
    if (entry == nullptr) return {};
    if (!native_) {
      // For a structured activation entry the plan must set at least one field of its driver file;
      // an entry with nothing to set makes the plan stale.
      auto intent = activationIntent(plan_, layout_, *entry);
      if (!intent) return intent.error();
      return batch_.PrepareActivation(ctx_, std::move(intent->first), intent->second);
    }
    mm::ports::NativeConfigurationFacts* facts =
        work_.Files != nullptr ? work_.Files->NativeConfigurationFacts() : nullptr;
    // The facts come from the host's file access, so a host without files or without these facts
    // can't prepare a native configuration.
    if (facts == nullptr) return dm::CodeCapabilityUnavailable.AsError();
    auto arguments = facts->NativeStartupArguments(ctx_);
    if (!arguments) return arguments.error();
    activation::Request request;
    // Only ownership is declared for these four settings. No values are set here, unlike in
    // activationIntent.
    for (const char* owned : {"ConfigVersion", "bGlobalEnableMod", "WorkshopRootDir", "ActiveModList"}) {
      request.Owners[owned] = "MOD";
    }
    // The callback keeps a plain pointer to the facts, so they have to stay alive for as long as
    // the batch can call it.
    request.ResolveDirectory = [facts](const Context& c, const ManagedPath& dir) {
      return facts->ResolveNativeDirectory(c, dir);
    };
    request.StartupArguments = std::move(*arguments);
    return batch_.PrepareNativeConfiguration(ctx_, document_, std::move(request));
  }

  // The loader, also when the plan holds no loader package.
  Error prepareLoader() {
    if (loaderFamily_ == nullptr) return {};
    const releaseFamily* directoryFamily = familyOf(kDirectory);
    loader::Request request;
    request.ApprovedArch = layout_.Arch;
    request.InstalledEngine = layout_.Engine;
    // Stays an empty reference when no member fits the pin; the plugins and the family text are
    // passed on all the same.
    request.Loader = loaderRef_;
    request.Plugins = plugins_;
    request.Family = loaderFamily_->raw;
    // The loader package is laid out by the directory family's entry, so that text goes along with
    // the loader's own. It is empty if the integration lists no directory family.
    request.LoaderLayout = directoryFamily != nullptr ? directoryFamily->raw : std::string();
    request.Artifacts = std::move(loaderArtifacts_);
    request.Staging = shared_;
    // The reserved targets are set on the request's own copy of the shared staging, which itself
    // stays without them.
    request.Staging.ReservedTargets = protect_;
    // The executable is passed for Windows instances only; on other systems the Windows part stays
    // unset.
    if (instance_.OS == mm::domain::kOSWindows) {
      loader::WindowsRequest windows;
      windows.Executable = {mm::ports::RootInstall, dm::RelativePath(layout_.Entrypoint)};
      request.Windows = windows;
    }
    return batch_.PrepareLoader(ctx_, std::move(request));
  }

  // An uninstall reports what it may remove.
  Error reportInventory() {
    // For other actions this step succeeds without touching the inventory.
    if (plan_.Command.Action.String() != "UNINSTALL") return {};
    std::vector<ManagedPath> extra;
    if (native_) {
      const ManagedPath sources{mm::ports::RootInstall, dm::RelativePath(std::string(kNativeWorkshopRoot))};
      // Checked here because this directory comes from a constant and not from a family mapping,
      // so protectPaths has not seen it.
      if (intersectsProtection(sources, protect_)) return dm::CodeFileConflict.AsError();
      extra.push_back(sources);
    }
    // Reads the members from before the change, since an uninstall has to cover what was installed
    // and not what remains.
    if (const releaseFamily* sync = familyOf(kNativeSync); sync != nullptr && plan_.Solver.Before) {
      for (const mm::planner::Installed& member : *plan_.Solver.Before) {
        // A member without a version can't be looked up in the catalog and is passed over, as are
        // members of other families.
        if (!member.VersionID ||
            document_.PackageFamily(sourceOf(bindings_, member.Identity), member.Identity, *member.VersionID) !=
                kNativeSync) {
          continue;
        }
        auto target = workshopTarget(*sync, member.Identity);
        // One member whose target is invalid or protected refuses the whole inventory; it is not
        // merely left out.
        if (!target || intersectsProtection(*target, protect_)) return dm::CodeFileConflict.AsError();
        extra.push_back(*target);
      }
    }
    return reportReleaseInventory(ctx_, work_, batch_, families_, extra);
  }

  // The references down to instance_ are the inputs of the run. The batch is the one among them
  // that the steps write to.
  const ReleaseRuntime& runtime_;
  const Context& ctx_;
  const mm::integration::Document& document_;
  const std::map<std::string, mm::integration::SourceBinding>& bindings_;
  const mm::commit::Preparation& work_;
  mm::commit::Batch& batch_;
  const std::map<std::string, mm::hostaccess::DynamicArtifactGrant>& dynamic_;
  const ReleaseRuntime::acquireFunc& acquire_;
  const ReleaseRuntime::nativeAcquireFunc& nativeAcquire_;
  const mm::planner::PlanDocument& plan_;
  const dm::InstanceContext& instance_;

  // What the steps found, in the order they run.
  bool native_ = false;
  std::string workshopRef_;  // the package the Workshop evidence binds; empty: none
  std::map<std::string, mm::planner::NativeBinding> retained_;
  std::map<std::string, mm::planner::NativeBinding> dynamicBindings_;
  std::map<std::string, releaseFamily> families_;
  mm::releases::RuntimeLayout layout_;
  bool configured_ = false;  // whether layout_ is the instance's build's
  // Empty when the integration lists the directory family alone.
  std::vector<ManagedPath> protect_;
  // Points into families_, or null when the integration has no loader entry.
  const releaseFamily* loaderFamily_ = nullptr;
  std::map<std::string, std::string> packageFamilies_;  // package reference → family
  std::map<std::string, std::string> versions_;         // package reference → version
  std::vector<dm::ID> plugins_;
  // An empty ID means that no member matched the loader's pin.
  dm::ID loaderRef_;
  // References of the packages the plan's file intents need. It decides both whether a stage is
  // opened and what is acquired.
  std::set<std::string> needed_;
  // Root, limits and reserve check used by the families; it holds no packages of its own.
  staging::Request shared_;
  // Holds the artifacts until prepare has returned, since the grouped lists below take their
  // inputs from them.
  std::vector<acquiredArtifact> acquired_;
  std::map<std::string, std::size_t> releases_;  // package reference → acquired index
  // This list and the two below are filled by groupAcquired, and each is used by the step for its
  // family.
  std::vector<loader::Artifact> loaderArtifacts_;
  std::vector<runtimecontent::Package> runtimePackages_;
  std::vector<directory::Package> directoryPackages_;
};

}  // namespace

// A fresh router is built for each call, so nothing found in one run carries over into the next.
// The references it stores are needed only until Run returns.
Error ReleaseRuntime::prepareFamilies(const Context& ctx, const mm::integration::Document& document,
                                      const std::map<std::string, mm::integration::SourceBinding>& bindings,
                                      const mm::commit::Preparation& work, mm::commit::Batch& batch,
                                      const std::map<std::string, mm::hostaccess::DynamicArtifactGrant>& dynamic,
                                      const acquireFunc& acquire, const nativeAcquireFunc& nativeAcquire) const {
  return familyRouter(*this, ctx, document, bindings, work, batch, dynamic, acquire, nativeAcquire).Run();
}

}  // namespace qb::gamehost::modexecution
