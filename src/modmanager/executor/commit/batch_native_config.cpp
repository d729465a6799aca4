// The native enablement file of a native plan: the game's mod settings file
// names one ActiveModList line per active native package. The batch works
// out which package names the system manages (so that lines of other
// packages stay as they are) and which of them must be active after the
// commit, and lets the repeated-INI activation family render the edit.
#include <algorithm>

#include "base/json/json.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/native_plan.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::commit {

namespace activation = executor::families::activation;

namespace {

constexpr std::int64_t kMaxEnablementBytes = 1048576;

// Plan or binding JSON that does not decode, and a strictly checked name that is not valid, end in
// this one code; the decoder's own error is dropped.
Error stale() { return domain::CodePlanStale.AsError(); }

// Families stay raw so that the chosen one can be handed on word for word as request.Family.
struct familyList {
  std::vector<json::RawJSON> families;
};
QB_JSON_FIELDS(familyList, field("families", &familyList::families));

struct repeatDriver {
  std::string driver;
  ManagedPath file;
};
QB_JSON_FIELDS(repeatDriver, field("driver", &repeatDriver::driver), field("file", &repeatDriver::file));
// Just enough of a family to pick it by driver. A family that does not decode to this shape is
// passed over, not treated as an error.
struct repeatFamily {
  repeatDriver driver;
};
QB_JSON_FIELDS(repeatFamily, field("driver", &repeatFamily::driver));

struct packageName {
  std::string package_name;
};
QB_JSON_FIELDS(packageName, field("package_name", &packageName::package_name));

// Names in first-seen order, each once.
struct nameList {
  std::vector<std::string> names;
  void add(const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
};

// The package name a binding's native declaration gives; checked when
// strict (retained and dynamic packages name what they deliver).
Error addBindingName(nameList& list, const nativeBinding& b, bool strict) {
  // Without strict, a name that fails ValidPackageName is still added; only JSON that does not
  // decode is refused.
  Result<packageName> decoded = json::Unmarshal<packageName>(b.Package.text, json::DecodeOptions::Lenient());
  if (!decoded || (strict && !nativeformat::ValidPackageName(decoded->package_name))) return stale();
  list.add(decoded->package_name);
  return {};
}

// The PackageName of a stored Info.json, when it has a valid one.
std::optional<std::string> infoPackageName(const planner::PlanDocument& doc, const ID& ref,
                                           const std::string& version) {
  // Each way to miss a name gives nullopt instead of an error: no stored infos, no entry for this
  // ref and version, bytes that are not a JSON object, or a PackageName that is absent, not a
  // string or not valid.
  if (!doc.NativeInfos) return std::nullopt;
  auto it = doc.NativeInfos->find(planner::NativeInfoKey(ref, version));
  if (it == doc.NativeInfos->end()) return std::nullopt;
  Result<json::Value> info =
      json::Parse(std::string_view(reinterpret_cast<const char*>(it->second.data()), it->second.size()));
  if (!info || !info->is_object()) return std::nullopt;
  const json::Value* name = info->Find("PackageName");
  if (name == nullptr || !name->is_string() || !nativeformat::ValidPackageName(name->string_value())) {
    return std::nullopt;
  }
  return name->string_value();
}

}  // namespace

Error Batch::PrepareNativeConfiguration(const Context& ctx, const integration::Document& material,
                                        activation::Request request) {
  // The body is a lambda so that its many early returns all pass through rememberFailure below.
  auto run = [&]() -> Error {
    QB_CHECK(nativeMaterial(material));
    Result<familyList> listed = json::Unmarshal<familyList>(material.JSON(), json::DecodeOptions::Lenient());
    if (!listed) return stale();
    const json::RawJSON* family = nullptr;
    ManagedPath target;
    // The first INI_REPEAT_V1 family wins and later ones are not looked at. Finding none is a
    // missing capability, not a stale plan.
    for (const json::RawJSON& f : listed->families) {
      Result<repeatFamily> decoded = json::Unmarshal<repeatFamily>(f.text, json::DecodeOptions::Lenient());
      if (decoded && decoded->driver.driver == "INI_REPEAT_V1") {
        family = &f;
        target = decoded->driver.file;
        break;
      }
    }
    if (family == nullptr) return domain::CodeCapabilityUnavailable.AsError();
    request.Family = family->text;
    request.Target = target;
    request.MaxBytes = kMaxEnablementBytes;
    // ActiveModList is a placeholder until the plan has been read; bGlobalEnableMod stays true
    // even when no package ends up active.
    request.Values = {{"bGlobalEnableMod", true}, {"ActiveModList", std::vector<std::string>{}}};

    const planner::PlanDocument& doc = plan_.document;
    Result<nativePlan> plan = json::Unmarshal<nativePlan>(doc.NativeDeployment.text, json::DecodeOptions::Lenient());
    if (!plan) return stale();
    // The checks are optional callbacks, so each is tested before it is called. The retained and
    // dynamic ones are needed only when the plan lists such packages.
    if (!native_->NativeBindings) return domain::CodeCapabilityUnavailable.AsError();
    std::vector<nativeBinding> bindings = QB_TRY(native_->NativeBindings(material));

    nameList managed;
    for (const nativeBinding& b : bindings) QB_CHECK(addBindingName(managed, b, false));
    for (const nativeMember& m : plan->packages) managed.add(m.native_package.package_name);
    if (!doc.RetainedPackages.empty()) {
      if (!native_->RetainedPlanBindings) return domain::CodeCapabilityUnavailable.AsError();
      Result<std::vector<nativeBinding>> retained = native_->RetainedPlanBindings(doc);
      if (!retained) return stale();
      for (const nativeBinding& b : *retained) QB_CHECK(addBindingName(managed, b, true));
    }
    if (!doc.DynamicPackages.empty()) {
      if (!native_->DynamicPlanBindings) return domain::CodeCapabilityUnavailable.AsError();
      Result<std::vector<nativeBinding>> dynamic = native_->DynamicPlanBindings(doc);
      if (!dynamic) return stale();
      for (const nativeBinding& b : *dynamic) QB_CHECK(addBindingName(managed, b, true));
    }
    // Packages installed before are managed too, by the name their stored
    // Info.json gives; one without a usable name is not ours to touch.
    std::vector<std::pair<ID, std::string>> earlier;
    // Both lists can name the same package; nameList drops the repeat. An entry without a version
    // is skipped, since the stored infos are keyed by ref and version.
    if (doc.Solver.Before) {
      for (const planner::Installed& e : *doc.Solver.Before) {
        if (e.VersionID) earlier.emplace_back(e.Identity.PackageRef, *e.VersionID);
      }
    }
    if (doc.NativeApplied) {
      for (const planner::Installed& e : *doc.NativeApplied) {
        if (e.VersionID) earlier.emplace_back(e.Identity.PackageRef, *e.VersionID);
      }
    }
    for (const auto& [ref, version] : earlier) {
      if (std::optional<std::string> name = infoPackageName(doc, ref, version)) managed.add(*name);
    }
    request.ManagedPackageNames = managed.names;

    std::vector<ID> owners;
    std::vector<std::string> active;
    // owners takes each package of an ActiveModList field, active only the enabled ones. With A
    // enabled and B disabled, owners is {A, B} and active holds A's name alone, so B still counts
    // as an owner of the edit.
    if (doc.Fields) {
      for (const planner::FieldIntent& f : *doc.Fields) {
        if (f.FieldRef != "ActiveModList") continue;
        for (const planner::PlanPackage& p : f.Packages) {
          owners.push_back(p.Identity.PackageRef);
          if (!p.Enabled) continue;
          for (const nativeMember& m : plan->packages) {
            if (m.identity.PackageRef == p.Identity.PackageRef) active.push_back(m.native_package.package_name);
          }
        }
      }
    }
    request.Values["ActiveModList"] = active;

    // observed() has a meaning only after Prepare has read the file through this reader, so the
    // conflict check has to come after it.
    activationReader reader(reader_, target);
    request.Files = &reader;
    std::optional<activation::FileIntent> file = QB_TRY(activation::Prepare(ctx, request));

    const Digest& observed = reader.observed();
    if (doc.Fields) {
      for (const planner::FieldIntent& f : *doc.Fields) {
        if (ManagedPath{f.Root, f.Path} != target) continue;
        // The plan's own digest comes first. Without one, a plan that has no Workshop part falls
        // back to plan_.nativeActivation when that is set. With neither, an empty observed digest
        // passes and any other is a conflict.
        std::optional<Digest> expected = f.ExpectedSHA256;
        if (!expected && !doc.Workshop && !plan_.nativeActivation.empty()) expected = plan_.nativeActivation;
        const bool same = expected ? *expected == observed : observed.empty();
        if (!same) return domain::CodeFileConflict.AsError();
      }
    }
    QB_CHECK(addActivation(target, file, owners, observed));

    // Ends as the digest of the new content when an edit was prepared, else as the one observed.
    // An edit with no owners and no observed digest leaves nativeActivation_ as it was.
    if (!observed.empty()) nativeActivation_ = observed;
    if (file && (!owners.empty() || !observed.empty())) nativeActivation_ = file->SHA256;
    telemetry::Logger(ctx).Info("原生启停配置准备完成", {{"action", doc.Command.Action.String()},
                                                         {"retained_snapshot_count", doc.RetainedPackages.size()},
                                                         {"has_workshop_task", doc.Workshop.has_value()},
                                                         {"active_count", active.size()}});
    return {};
  };
  return rememberFailure(run());
}

}  // namespace qb::modmanager::commit
