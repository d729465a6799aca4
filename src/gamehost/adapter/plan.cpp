// Plan building: recipes of a verified manifest into typed actions, with the
// argument vectors and render values resolved against the instance.
#include "gamehost/adapter/plan.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/crypto/unique_secret.h"
#include "base/strings/strings.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/native_mod_installers.h"
#include "gamehost/adapter/ports_render.h"
#include "gamehost/adapter/validation_primitives.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {

namespace {

// The function-local static compiles the pattern once, on first use. The first character must be a
// letter or digit, so a mod ID or player reference such as "-x" does not match.
const re2::RE2& tokenPattern() {
  static const re2::RE2 p("[A-Za-z0-9][A-Za-z0-9._:+-]*");
  return p;
}

// Linear search by a pointer to member; the first match wins. The result points into the list, so
// it stays usable only while the list lives and is not changed.
template <typename T, typename Key>
const T* findBy(const std::vector<T>& list, std::string_view id, Key key) {
  for (const T& item : list) {
    if (item.*key == id) return &item;
  }
  return nullptr;
}

// The gate BuildPlan passes first. Revocation is tested before the purpose table and leaves
// nothing but STOP under the stop purpose. Otherwise install needs the create purpose and update
// the start purpose.
bool recipeAllowed(const Loaded& l, RecipeKind kind) {
  if (l.revoked()) return kind == RecipeStop && l.purpose() == PurposeStop;
  switch (l.purpose()) {
    case PurposeCreate:
      return kind == RecipeInstall || kind == RecipeVerify || kind == RecipeStart || kind == RecipeHealth;
    case PurposeConfigure:
      return kind == RecipeVerify || kind == RecipeStart || kind == RecipeHealth;
    case PurposeStart:
      return kind == RecipeUpdate || kind == RecipeVerify || kind == RecipeStart || kind == RecipeHealth;
    case PurposeStop:
      return kind == RecipeStop;
    default:
      return false;
  }
}

// A validated value back in the submitted form, for checking it again.
Result<json::Value> submittedForm(const ConfigValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return json::Value::Boolean(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return json::Value::Int(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // The JSON number is built from text, so a double is written in canonical form first; a
    // failure there ends the conversion.
    std::string text = QB_TRY(canonicaljson::canonicalFloat(*d));
    return json::Value::Number(std::move(text));
  }
  if (const auto* s = std::get_if<std::string>(&v)) return json::Value::String(*s);
  return Fail(Error::New("value is not a validated scalar"));
}

// Turns the values back into a submission and runs ValidateConfig on it again, so a
// ValidatedConfig that was altered after its first validation does not reach the actions
// unchecked.
Result<ValidatedConfig> revalidate(const Loaded& l, const ValidatedConfig& config) {
  ConfigInput in;
  for (const auto& [k, v] : config.KnownValues) in.KnownValues[k] = QB_TRY(submittedForm(v));
  for (const auto& [k, v] : config.AdvancedValues) in.AdvancedValues[k] = QB_TRY(submittedForm(v));
  // The secrets are copied after the conversions that can return early, so an early return leaves
  // no copy behind unwiped.
  in.SecretValues = config.SecretValues;
  Result<ValidatedConfig> validated = l.ValidateConfig(in);
  // The result is held in a variable until the local secret copies are wiped, which covers success
  // and failure alike.
  for (auto& [k, text] : in.SecretValues) crypto::Wipe(text);
  return validated;
}

// Both ports must lie in 1 to 65535, even when the caller goes on to use just one of them. An ID
// without an assignment fails with the same text.
Result<PortAssignment> validatedPort(const std::map<std::string, PortAssignment>& ports, const std::string& id) {
  auto it = ports.find(id);
  if (it == ports.end() || it->second.ListenPort < 1 || it->second.ListenPort > 65535 || it->second.JoinPort < 1 ||
      it->second.JoinPort > 65535) {
    return Fail(Errorf("port assignment %q is missing or invalid", id));
  }
  return it->second;
}

// The text a config value takes inside an argument: the boolean true becomes "true" and the
// integer 27015 becomes "27015".
Result<std::string> scalarToken(const ConfigValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return canonicaljson::canonicalFloat(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return Fail(Error::New("argv value is not a validated scalar"));
}

const InstallationDependencyBinding* findDependency(const InstallationProfile& p, std::string_view id) {
  return findBy(p.DependencyBindings, id, &InstallationDependencyBinding::DependencyID);
}

// One test that several parts of a START hang on: resolveArgv puts the entrypoint's own arguments
// in front, step adds its environment, and the working directory may follow it. Changing it
// changes them together.
bool entrypointBinding(const ProcessProfile& p) {
  return p.ExecutableBinding && p.ExecutableBinding->Kind == "INSTALLATION_ENTRYPOINT";
}

// Without a binding the profile's path is used as it stands. A bound path is relative to the
// install folder and gets the prefix here, so the entrypoint "game/bin/server" becomes
// "install/game/bin/server".
Result<std::string> resolveExecutableRelativePath(const InstallationProfile* install, const ProcessProfile& p) {
  if (!p.ExecutableBinding) return p.ExecutableRelativePath;
  const ExecutableBinding& b = *p.ExecutableBinding;
  if (b.Kind == "GAME_FILE") return "install/" + b.GameFilePath;
  if (b.Kind == "INSTALLATION_ENTRYPOINT") {
    if (install == nullptr || install->GameEntrypoint.empty()) {
      return Fail(Error::New("selected installation has no game entrypoint"));
    }
    return "install/" + install->GameEntrypoint;
  }
  // Every kind other than the two above is read as a dependency binding. The dependency must be
  // bound by the selected installation; being known elsewhere in the manifest is not enough.
  if (install == nullptr) return Fail(Error::New("executable binding requires a selected installation profile"));
  const InstallationDependencyBinding* dep = findDependency(*install, b.DependencyID);
  if (dep == nullptr) {
    return Fail(Error::New("executable binding references a dependency outside the selected installation profile"));
  }
  if (dep->ManagedEntrypoint.empty()) return Fail(Error::New("managed dependency entrypoint is undeclared"));
  return "install/" + dep->ManagedEntrypoint;
}

// One rendered token: its text, or a managed path placeholder.
struct Rendered {
  std::string Text;
  std::optional<ManagedArgvFragment> Fragment;
  // False makes resolveArgv drop the whole argument. That differs from a present token with empty
  // text, which still passes an empty argument.
  bool Present = false;
};

// Renders the tokens of one process profile. It keeps a pointer to the installation and a
// reference to the plan input, so both must outlive it.
class argvResolver {
 public:
  argvResolver(const InstallationProfile* install, const PlanInput& in) : install_(install), in_(in) {}

  Result<Rendered> render(const ArgvToken& t, bool nested) {
    const std::string& k = t.Kind;
    if (k == "LITERAL") return Rendered{t.Value, std::nullopt, true};
    if (k == "COMPOSITE") {
      // Segments are rendered with nested set, so a composite inside a composite fails here and
      // the recursion goes one level deep at most.
      if (nested) return Fail(Error::New("composite argv tokens must not nest"));
      return renderComposite(t);
    }
    if (k == "FIELD_FLAG") {
      auto it = in_.Config.KnownValues.find(t.FieldID);
      if (it == in_.Config.KnownValues.end()) return Rendered{};
      const bool* b = std::get_if<bool>(&it->second);
      if (b == nullptr) return Fail(Error::New("argv flag field must be boolean"));
      return Rendered{t.Value, std::nullopt, *b};
    }
    if (k == "FIELD_VALUE") {
      auto it = in_.Config.KnownValues.find(t.FieldID);
      if (it == in_.Config.KnownValues.end()) {
        // An optional field that is unset takes its prefix and suffix with it, so a top-level
        // token leaves no bare "name=" in the argument list.
        if (t.OmitIfUnset) return Rendered{};
        return Fail(Errorf("argv field %q is missing", t.FieldID));
      }
      std::string text = QB_TRY(scalarToken(it->second));
      return Rendered{t.Prefix + text + t.Suffix, std::nullopt, true};
    }
    if (k == "PORT_VALUE") {
      PortAssignment a = QB_TRY(validatedPort(in_.Ports, t.PortID));
      // Any PortValue other than JOIN_PORT selects the listen port.
      std::int64_t port = t.PortValue == "JOIN_PORT" ? a.JoinPort : a.ListenPort;
      return Rendered{t.Prefix + std::to_string(port) + t.Suffix, std::nullopt, true};
    }
    if (k == "MANAGED_PATH") {
      std::string path = QB_TRY(managedPathRelative(t));
      // The path is not turned into text here. The fragment carries the relative path with the
      // text around it, and its last member tells an instance file from a path of the other
      // sources.
      return Rendered{"", ManagedArgvFragment{path, t.Prefix, t.Suffix, t.Source == "INSTANCE_FILE"}, true};
    }
    if (k == "SYSTEM_VALUE") {
      std::int64_t v = QB_TRY(systemValue(t.Value));
      return Rendered{t.Prefix + std::to_string(v) + t.Suffix, std::nullopt, true};
    }
    return Fail(Error::New("argv token kind is unknown"));
  }

  // Joins the segments into one argument around at most one managed path. Text met before the path
  // gathers in its prefix and text after it in its suffix: "-cfg=", a path and ",ro" give the
  // prefix "-cfg=" and the suffix ",ro".
  Result<Rendered> renderComposite(const ArgvToken& t) {
    std::string before;
    std::string after;
    std::optional<ManagedArgvFragment> fragment;
    for (const ArgvToken& segment : t.Segments) {
      Rendered r = QB_TRY(render(segment, true));
      if (r.Fragment) {
        if (fragment) return Fail(Error::New("composite argv token carries more than one managed path"));
        fragment = *r.Fragment;
        // Earlier text goes in front of the path's own prefix, so "-a=" followed by a path with
        // the prefix "@" gives "-a=@".
        fragment->Prefix = before + r.Fragment->Prefix;
        continue;
      }
      (fragment ? after : before) += r.Text;
    }
    if (fragment) {
      // The path's own suffix comes first and the text of later segments follows it, which keeps
      // the order of the segments.
      fragment->Suffix += after;
      return Rendered{"", fragment, true};
    }
    return Rendered{before, std::nullopt, true};
  }

  // Gives paths without the "install/" that resolveExecutableRelativePath adds. An instance file
  // must equal the target of one of the installation's config bindings, so an argument cannot name
  // an arbitrary file of the instance.
  Result<std::string> managedPathRelative(const ArgvToken& t) {
    if (t.Source == "INSTANCE_FILE") {
      if (install_ == nullptr) return Fail(Error::New("instance file requires a selected installation profile"));
      for (const ConfigBinding& b : install_->Layout.ConfigBindings) {
        if (b.TargetRelativePath == t.InstanceFilePath) return t.InstanceFilePath;
      }
      return Fail(Error::New("instance file is not a declared configuration projection"));
    }
    if (t.Source == "GAME_FILE") return t.GameFilePath;
    if (t.Source == "DEPENDENCY_ENTRYPOINT") {
      if (install_ == nullptr) {
        return Fail(Error::New("managed dependency argv token requires a selected installation profile"));
      }
      const InstallationDependencyBinding* dep = findDependency(*install_, t.DependencyID);
      if (dep == nullptr) return Fail(Error::New("managed dependency argv token references an unselected dependency"));
      if (dep->ManagedEntrypoint.empty()) return Fail(Error::New("managed dependency entrypoint is undeclared"));
      return dep->ManagedEntrypoint;
    }
    return Fail(Error::New("managed path argv token source is unknown"));
  }

  Result<std::int64_t> systemValue(const std::string& name) {
    // Derived at the first system token and kept for the later ones. An argument list without such
    // tokens does not derive them, so the memory limit cannot make it fail.
    if (!system_) system_ = QB_TRY(DeriveSystemValues(in_.MemoryLimitBytes));
    auto it = system_->find(name);
    if (it == system_->end()) return Fail(Error::New("system value argv token is unknown"));
    return it->second;
  }

 private:
  const InstallationProfile* install_;
  const PlanInput& in_;
  std::optional<SystemValues> system_;
};

// The keys of Fragments are indexes into Argv, and each of those slots holds an empty string as
// its place. Inserting or removing an argument afterwards would make the keys point at the wrong
// slots.
struct ResolvedArgv {
  std::vector<std::string> Argv;
  std::map<std::size_t, ManagedArgvFragment> Fragments;
};

Result<ResolvedArgv> resolveArgv(const InstallationProfile* install, const ProcessProfile& p, const PlanInput& in) {
  ResolvedArgv out;
  out.Argv.reserve(p.Argv.size());
  // The entrypoint's own arguments come before those of the profile. They are plain text and are
  // not rendered.
  if (install != nullptr && entrypointBinding(p)) {
    for (const std::string& a : install->EntrypointArgv) out.Argv.push_back(a);
  }
  argvResolver resolver(install, in);
  for (const ArgvToken& t : p.Argv) {
    Rendered r = QB_TRY(resolver.render(t, false));
    // Skipping comes before the preceding literal is added, so a dropped value does not leave its
    // option name standing alone.
    if (!r.Present) continue;
    if (!t.PrecedingLiteral.empty()) out.Argv.push_back(t.PrecedingLiteral);
    if (r.Fragment) {
      // The index is taken before the empty slot is appended and so names that slot. With three
      // arguments present and a preceding literal, the literal takes index 3 and the fragment is
      // stored under 4.
      out.Fragments[out.Argv.size()] = *r.Fragment;
      out.Argv.emplace_back();
    } else {
      out.Argv.push_back(std::move(r.Text));
    }
  }
  return out;
}

// The values of a render profile: by field ID, and by destination key for
// mappings without one.
Result<std::pair<ConfigValues, ConfigValues>> renderValues(const ValidatedConfig& config,
                                                           const ConfigRenderProfile& profile, const PlanInput& in) {
  ConfigValues byField;
  ConfigValues bySource;
  std::optional<SystemValues> system;
  for (const ConfigRenderMapping& m : profile.Mappings) {
    std::optional<ConfigValue> value;
    // The sources are tried in a fixed order and the first one the mapping sets decides. A mapping
    // with a field ID whose value is unset does not fall back to a later source. Known values are
    // looked up before secrets.
    if (!m.FieldID.empty()) {
      if (auto k = config.KnownValues.find(m.FieldID); k != config.KnownValues.end()) {
        value = k->second;
      } else if (auto s = config.SecretValues.find(m.FieldID); s != config.SecretValues.end()) {
        value = s->second;
      }
    } else if (m.PortValueSource) {
      auto it = in.Ports.find(m.PortValueSource->PortID);
      // An unassigned port counts as a missing value and is left to MissingValueBehavior below,
      // while one out of range fails at once. This is why validatedPort, which refuses both, is
      // not used here.
      if (it != in.Ports.end()) {
        const PortAssignment& a = it->second;
        if (a.ListenPort < 1 || a.ListenPort > 65535 || a.JoinPort < 1 || a.JoinPort > 65535) {
          return Fail(Errorf("port assignment %q is invalid", m.PortValueSource->PortID));
        }
        value = m.PortValueSource->PortValue == "JOIN_PORT" ? a.JoinPort : a.ListenPort;
      }
    } else if (m.SystemValueSource) {
      // Derived at most once per profile, and not at all when no mapping reaches this branch.
      if (!system) system = QB_TRY(DeriveSystemValues(in.MemoryLimitBytes));
      if (auto it = system->find(m.SystemValueSource->Value); it != system->end()) value = it->second;
    } else if (m.LicenseAcceptanceSource) {
      if (auto it = in.AcceptedLicenses.find(m.LicenseAcceptanceSource->LicenseID); it != in.AcceptedLicenses.end()) {
        value = it->second;
      }
    } else if (m.ManagedPathSource) {
      value = m.ManagedPathSource->InstanceRelativePath;
    } else if (!m.LiteralValue.is_null()) {
      value = QB_TRY(normalizeRenderLiteral(m.LiteralValue, m.ValueEncoding));
    }
    if (!value) {
      // Only FAIL makes a missing value an error. With any other behaviour the mapping is skipped
      // and neither map gets an entry for it.
      if (m.MissingValueBehavior == "FAIL") {
        return Fail(Errorf("required render value for key %q is missing", m.DestinationKey));
      }
      continue;
    }
    // Mappings that share a field look up the same value, so writing it twice changes nothing. For
    // mappings without a field the destination key is the map key, and the last one written stays.
    if (!m.FieldID.empty()) {
      byField[m.FieldID] = std::move(*value);
    } else {
      bySource[m.DestinationKey] = std::move(*value);
    }
  }
  return std::pair{std::move(byField), std::move(bySource)};
}

// The working directory of a START: a server with its own mod installer
// starts in its executable's folder.
std::string resolveProcessWorkingDirectory(const InstallationProfile* install, const ProcessProfile& p) {
  // A START moves to the executable's folder only if the installer kind has a row in the node's
  // table and the process runs the installation's entrypoint. In other cases the profile's own
  // directory holds.
  if (install != nullptr && install->NativeModInstaller && NativeModInstallerOf(install->NativeModInstaller->Kind) &&
      entrypointBinding(p)) {
    // The entrypoint is a checked relative path, so its folder needs no cleaning.
    std::string entry = "install/" + install->GameEntrypoint;
    // The prefix guarantees a slash to cut at. The entrypoint "game/bin/server" gives
    // "install/game/bin", and a bare "server" gives "install".
    return entry.substr(0, entry.rfind('/'));
  }
  return p.WorkingDirectoryRelativePath;
}

// Accepts 1 to 128 characters in the form the profile's ID kind asks for. An unknown kind refuses
// every ID.
bool validModID(std::string_view kind, std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  if (kind == "ASCII_TOKEN") return re2::RE2::FullMatch(id, tokenPattern());
  if (kind == "UNSIGNED_INTEGER") {
    for (char c : id) {
      if (c < '0' || c > '9') return false;
    }
    // A leading zero is refused so that a number has one spelling. Otherwise "7" and "007" would
    // pass the duplicate check of BuildModAction as two mods. A single "0" is allowed.
    if (id.size() > 1 && id[0] == '0') return false;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The digits must also fit 64 bits: 18446744073709551615 passes, and one more is reported as
    // out of range.
    return ec == std::errc() && end == id.data() + id.size();
  }
  return false;
}

// An operation and its reverse share a capability, so UNBAN needs PLAYER_BAN. An unknown operation
// gives an empty view, which BuildPlayerAction refuses.
std::string_view playerCapability(std::string_view op) {
  if (op == "LIST") return "PLAYER_LIST";
  if (op == "KICK") return "PLAYER_KICK";
  if (op == "BAN" || op == "UNBAN") return "PLAYER_BAN";
  if (op == "WHITELIST_ADD" || op == "WHITELIST_REMOVE") return "PLAYER_WHITELIST";
  return {};
}

// Turns recipe steps into actions for one BuildPlan call. It refers to the loaded adapter and its
// manifest, which must outlive it, but owns a copy of the plan input, so a revalidated
// configuration can replace the submitted one without touching the caller's.
class planBuilder {
 public:
  planBuilder(const Loaded& l, const PlanInput& in)
      : l_(l), m_(l.verifiedManifest()), in_(in), selected_(l.SelectedInstallationProfile()) {}

  // Points into the builder's own optional, so it is valid as long as the builder; null when no
  // installation profile is selected.
  const InstallationProfile* install() const { return selected_ ? &*selected_ : nullptr; }

  Result<std::vector<Action>> interpretSteps(const std::vector<PrimitiveReference>& steps) {
    std::vector<Action> out;
    out.reserve(steps.size());
    for (const PrimitiveReference& s : steps) {
      Result<Action> a = step(s);
      // The first failing step ends the whole list, so no partial plan comes back. The step's ID
      // goes into the error and the cause is added as text under ErrRecipeInvalid.
      if (!a) return Fail(Errorf("%w: step %q: %v", ErrRecipeInvalid, s.StepID, a.error()));
      out.push_back(std::move(*a));
    }
    return out;
  }

  // Adds a render action for each bound config profile the recipe does not render itself, and puts
  // these ahead of the recipe's actions, so a START among them comes after its config files in the
  // plan. Without bindings the actions go back unchanged and no capability is asked for.
  Result<std::vector<Action>> completeInstallationConfigActions(std::vector<Action> actions) {
    if (!selected_ || selected_->Layout.ConfigBindings.empty()) return actions;
    if (!l_.nodePrimitiveCapabilities().contains("CONFIG_RENDER_V2")) {
      return Fail(Errorf("%w: installation config rendering capability is unavailable", ErrRecipeInvalid));
    }
    // Needed here as well, because BuildPlan revalidates beforehand only when the recipe itself
    // renders or starts. An install recipe with neither arrives with the configuration as the
    // caller passed it.
    in_.Config = QB_TRY(revalidate(l_, in_.Config));
    std::set<std::string> rendered;
    for (const Action& a : actions) {
      if (const auto* r = a.As<ConfigRenderAction>()) rendered.insert(r->Profile.RenderProfileID);
    }
    std::vector<PrimitiveReference> synthesised;
    const std::vector<ConfigBinding>& bindings = selected_->Layout.ConfigBindings;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      // The insert skips profiles the recipe already renders and also bindings that repeat a
      // profile. With bindings to A, B and A and a recipe that renders B, one step remains,
      // bound_config_0 for A. The number is the binding's index, so the step IDs can have gaps.
      if (!rendered.insert(bindings[i].RenderProfileID).second) continue;
      PrimitiveReference s;
      s.StepID = "bound_config_" + std::to_string(i);
      s.Primitive = "CONFIG_RENDER";
      s.RequiredCapability.Token = "CONFIG_RENDER_V2";
      s.Operation = "RENDER_ATOMIC";
      s.RenderProfileID = bindings[i].RenderProfileID;
      synthesised.push_back(std::move(s));
    }
    // The added steps take the same path as recipe steps, so their values are resolved and their
    // failures reported in the same way.
    std::vector<Action> out = QB_TRY(interpretSteps(synthesised));
    for (Action& a : actions) out.push_back(std::move(a));
    return out;
  }

  // Lets BuildPlan put in the revalidated configuration. This must happen before interpretSteps,
  // because the actions copy their values out of it.
  PlanInput& input() { return in_; }

 private:
  // Chooses the action by the primitive's name and fills it with copies of the profiles it names,
  // so a finished action does not depend on the manifest staying in memory.
  Result<Action> step(const PrimitiveReference& s) {
    const std::string& p = s.Primitive;
    if (p == "MOD") {
      // The mod IDs come from the plan input, keyed by step ID, and not from the manifest. A MOD
      // step without any fails the plan.
      auto it = in_.ModIDsByStep.find(s.StepID);
      if (it == in_.ModIDsByStep.end() || it->second.empty()) return Fail(Error::New("mod step requires typed mod IDs"));
      ModAction a = QB_TRY(l_.BuildModAction(s.StepID, s.ModProfileID, s.Operation, it->second));
      return Action(std::move(a));
    }
    if (p == "SAVE") {
      SaveAction a{.ID = s.StepID, .Operation = s.Operation, .Profile = {}, .ExcludedRelativePaths = {}, .SaveRoots = {}};
      if (const SaveProfile* sp = findBy(m_.SaveProfiles, s.SaveProfileID, &SaveProfile::SaveProfileID)) a.Profile = *sp;
      // The targets of all render profiles in the manifest are excluded, not just those of the
      // selected installation, which keeps rendered config files out of the save. A target shared
      // by several profiles is listed once.
      for (const ConfigRenderProfile& r : m_.ConfigRenderProfiles) {
        if (!strings::Contains(a.ExcludedRelativePaths, r.TargetRelativePath)) {
          a.ExcludedRelativePaths.push_back(r.TargetRelativePath);
        }
      }
      if (selected_) a.SaveRoots = selected_->Layout.SaveRoots;
      return Action(std::move(a));
    }
    if (p == "ARCHIVE") {
      const DistributionArtifact* art =
          findBy(m_.DistributionArtifacts, s.DistributionArtifactID, &DistributionArtifact::DistributionArtifactID);
      // An ID without an artifact leaves an empty copy that lists no platform, so the check below
      // refuses that case too.
      DistributionArtifact copy = art ? *art : DistributionArtifact{};
      if (!strings::Contains(copy.PlatformIDs, l_.SelectedPlatform.PlatformID)) {
        return Fail(Error::New("archive artifact does not support the selected platform"));
      }
      return Action(ArchiveAction{s.StepID, s.Operation, std::move(copy), s.TargetRelativePath});
    }
    if (p == "PROCESS") {
      const ProcessProfile* pp = findBy(m_.ProcessProfiles, s.ProcessProfileID, &ProcessProfile::ProcessProfileID);
      ProcessProfile profile = pp ? *pp : ProcessProfile{};
      ProcessAction a;
      a.ID = s.StepID;
      a.Operation = s.Operation;
      a.GracefulStopTimeoutSeconds = profile.GracefulStopTimeoutSeconds;
      // Other operations take the profile's paths unresolved and leave Argv empty. safetyAction
      // relies on this when it judges the stop plan of a revoked adapter.
      if (s.Operation != "START") {
        a.ExecutableRelativePath = profile.ExecutableRelativePath;
        a.WorkingDirectoryRelativePath = profile.WorkingDirectoryRelativePath;
        return Action(std::move(a));
      }
      a.ExecutableRelativePath = QB_TRY(resolveExecutableRelativePath(install(), profile));
      ResolvedArgv argv = QB_TRY(resolveArgv(install(), profile, in_));
      a.Argv = std::move(argv.Argv);
      a.InstallManagedArgv = std::move(argv.Fragments);
      a.WorkingDirectoryRelativePath = resolveProcessWorkingDirectory(install(), profile);
      // The environment belongs to the installation's entrypoint, so a process bound to another
      // executable does not get it.
      if (selected_ && entrypointBinding(profile)) {
        for (const InstallationEnvironmentVariable& v : selected_->EntrypointEnvironment) {
          a.InstallManagedEnvironment.push_back({v.Name, v.GameDirectories});
        }
      }
      return Action(std::move(a));
    }
    // Must stand before the plain DISTRIBUTION branch, which tests the primitive alone and would
    // take these steps as well. This form acts on an installation profile, the other on a single
    // artifact.
    if (p == "DISTRIBUTION" && s.RequiredCapability.Token == "DISTRIBUTION_V2") {
      if (!oneOf(s.Operation, {"RESOLVE", "ACQUIRE", "VERIFY", "ACTIVATE"}) ||
          !matches(Pattern::asciiIdentifierPattern, s.InstallationProfileID)) {
        return Fail(Error::New("installation step operation or profile is invalid"));
      }
      std::string id = s.InstallationProfileID;
      // A placeholder in the recipe that is swapped for the ID of the selected profile. The lookup
      // below then covers both forms, so the action carries the ID of a profile in the manifest.
      if (id == "SELECTED_PLATFORM") {
        if (!selected_) return Fail(Error::New("selected platform has no unique installation profile"));
        id = selected_->ProfileID;
      }
      if (findBy(m_.InstallationProfiles, id, &InstallationProfile::ProfileID) == nullptr) {
        return Fail(Error::New("installation step references an unknown installation profile"));
      }
      return Action(InstallationAction{s.StepID, s.Operation, std::move(id)});
    }
    if (p == "DISTRIBUTION") {
      const DistributionArtifact* art =
          findBy(m_.DistributionArtifacts, s.DistributionArtifactID, &DistributionArtifact::DistributionArtifactID);
      DistributionArtifact copy = art ? *art : DistributionArtifact{};
      if (!strings::Contains(copy.PlatformIDs, l_.SelectedPlatform.PlatformID)) {
        return Fail(Error::New("distribution artifact does not support the selected platform"));
      }
      return Action(DistributionAction{s.StepID, s.Operation, std::move(copy)});
    }
    if (p == "HEALTH_QUERY") {
      const HealthProfile* hp = findBy(m_.HealthProfiles, s.HealthProfileID, &HealthProfile::HealthProfileID);
      HealthQueryAction a{.ID = s.StepID, .Profile = hp ? *hp : HealthProfile{}, .Port = std::nullopt};
      // A port assignment is demanded only when the health profile names a port; otherwise Port
      // stays empty.
      if (!a.Profile.PortID.empty()) a.Port = QB_TRY(validatedPort(in_.Ports, a.Profile.PortID));
      return Action(std::move(a));
    }
    if (p == "CONFIG_RENDER") {
      const ConfigRenderProfile* rp =
          findBy(m_.ConfigRenderProfiles, s.RenderProfileID, &ConfigRenderProfile::RenderProfileID);
      ConfigRenderAction a;
      a.ID = s.StepID;
      if (rp != nullptr) a.Profile = *rp;
      // The first map goes by field ID and the second by destination key. Advanced values are not
      // resolved here; they travel with their grammar beside the two maps.
      auto values = QB_TRY(renderValues(in_.Config, a.Profile, in_));
      a.Values = std::move(values.first);
      a.SourceValues = std::move(values.second);
      a.AdvancedGrammar = m_.ConfigurationSchema.AdvancedGrammar;
      a.AdvancedValues = in_.Config.AdvancedValues;
      return Action(std::move(a));
    }
    if (p == "PLAYER_ACTION") {
      // A step without a reference passes an empty one on, and BuildPlayerAction decides: LIST
      // requires it empty, the other operations refuse that.
      std::string reference;
      if (auto it = in_.PlayerReferencesByStep.find(s.StepID); it != in_.PlayerReferencesByStep.end()) {
        reference = it->second;
      }
      PlayerAction a = QB_TRY(l_.BuildPlayerAction(s.StepID, s.PlayerProfileID, s.Action, reference));
      return Action(std::move(a));
    }
    return Fail(Error::New("unknown primitive"));
  }

  const Loaded& l_;
  const Manifest& m_;
  PlanInput in_;
  std::optional<InstallationProfile> selected_;
};

// Tells whether the recipe's own steps read the configuration. Rollback steps count too, because
// they are resolved against the same input.
bool rendersOrStarts(const Recipe& r) {
  auto any = [](const std::vector<PrimitiveReference>& steps) {
    return std::any_of(steps.begin(), steps.end(), [](const PrimitiveReference& s) {
      return s.Primitive == "CONFIG_RENDER" || (s.Primitive == "PROCESS" && s.Operation == "START");
    });
  };
  return any(r.Steps) || any(r.RollbackSteps);
}

// What a revoked adapter may still do: stop a process, gracefully or by force, with no arguments
// of its own. Any other kind of action, START included, fails the test.
bool safetyAction(const Action& a) {
  const auto* p = a.As<ProcessAction>();
  return p != nullptr && (p->Operation == "GRACEFUL_STOP" || p->Operation == "FORCE_TERMINATE") && p->Argv.empty();
}

}  // namespace

// Returns a reference into the given set, so the set must outlive it. Install shares the default
// branch with any kind not listed.
const Recipe& selectRecipe(RecipeKind kind, const RecipeSet& recipes) {
  switch (kind) {
    case RecipeUpdate:
      return recipes.Update;
    case RecipeVerify:
      return recipes.Verify;
    case RecipeStart:
      return recipes.Start;
    case RecipeStop:
      return recipes.Stop;
    case RecipeHealth:
      return recipes.Health;
    default:
      return recipes.Install;
  }
}

// Gates the recipe, revalidates the configuration if the steps need it, resolves the steps, adds
// the bound config renders and resolves the rollback. The revocation check comes last because it
// judges the finished actions.
Result<Plan> Loaded::BuildPlan(const PlanInput& input) const {
  if (!recipeAllowed(*this, input.Recipe)) {
    return Fail(Errorf("%w: recipe is outside the load purpose or revocation boundary", ErrRecipeInvalid));
  }
  const adapter::Manifest& m = verifiedManifest_;
  if (input.Recipe == RecipeUpdate && !HasCapability(m.Capabilities, "GAME_UPDATE")) {
    return Fail(Errorf("%w: adapter does not declare game update capability", ErrRecipeInvalid));
  }
  const Recipe& recipe = selectRecipe(input.Recipe, m.Recipes);
  planBuilder b(*this, input);
  if (rendersOrStarts(recipe)) {
    Result<ValidatedConfig> config = revalidate(*this, input.Config);
    if (!config) {
      return Fail(Errorf("%w: configuration was modified after validation: %v", ErrRecipeInvalid, config.error()));
    }
    b.input().Config = std::move(*config);
  }
  Plan plan{.Recipe = input.Recipe, .Actions = {}, .RollbackActions = {}};
  plan.Actions = QB_TRY(b.interpretSteps(recipe.Steps));
  // The other recipes get no added renders, so verify, health and stop contain just their own
  // steps. Rollback steps are not completed either.
  if (input.Recipe == RecipeInstall || input.Recipe == RecipeUpdate || input.Recipe == RecipeStart) {
    plan.Actions = QB_TRY(b.completeInstallationConfigActions(std::move(plan.Actions)));
  }
  plan.RollbackActions = QB_TRY(b.interpretSteps(recipe.RollbackSteps));
  // recipeAllowed has judged the kind of recipe; this judges what it turned into. An empty action
  // list is refused, while an empty rollback passes because all_of is true for an empty range.
  if (revoked_) {
    bool safe = input.Recipe == RecipeStop && !plan.Actions.empty() &&
                std::all_of(plan.Actions.begin(), plan.Actions.end(), safetyAction) &&
                std::all_of(plan.RollbackActions.begin(), plan.RollbackActions.end(), safetyAction);
    if (!safe) return Fail(Errorf("%w: revoked adapter plan contains a non-safety action", ErrRecipeInvalid));
  }
  return plan;
}

// Used by the MOD step but complete in itself: it checks revocation, purpose, capabilities and the
// step ID again and accepts 1 to 100 mod IDs. One bad or repeated ID refuses the whole list.
Result<ModAction> Loaded::BuildModAction(std::string_view stepID, std::string_view modProfileID,
                                         std::string_view operation, const std::vector<std::string>& modIDs) const {
  const adapter::Manifest& m = verifiedManifest_;
  bool purposeOK = purpose_ == PurposeCreate || purpose_ == PurposeConfigure || purpose_ == PurposeStart;
  if (revoked_ || !purposeOK || !HasCapability(m.Capabilities, "MODS") ||
      !nodePrimitiveCapabilities_.contains("MOD_V1") ||
      !matches(Pattern::asciiIdentifierPattern, stepID) || modIDs.empty() || modIDs.size() > 100) {
    return Fail(Errorf("%w: mod action header is invalid", ErrRecipeInvalid));
  }
  const ModProfile* profile = findBy(m.ModProfiles, modProfileID, &ModProfile::ModProfileID);
  if (profile == nullptr || !strings::Contains(profile->Operations, operation)) {
    return Fail(Errorf("%w: mod profile or operation is not declared", ErrRecipeInvalid));
  }
  // The views point into modIDs, which stays unchanged during the loop, so no ID is copied for the
  // duplicate check.
  std::set<std::string_view> seen;
  for (const std::string& id : modIDs) {
    if (!validModID(profile->ModIDKind, id) || !seen.insert(id).second) {
      return Fail(Errorf("%w: mod ID is invalid or duplicated", ErrRecipeInvalid));
    }
  }
  return ModAction{std::string(stepID), std::string(operation), *profile, modIDs};
}

// Works only under the start purpose, unlike mod actions, which create and configure allow too.
// The operation must be declared by the player profile and backed by a capability of the manifest.
Result<PlayerAction> Loaded::BuildPlayerAction(std::string_view stepID, std::string_view playerProfileID,
                                               std::string_view operation, std::string_view reference) const {
  const adapter::Manifest& m = verifiedManifest_;
  if (revoked_ || purpose_ != PurposeStart || !nodePrimitiveCapabilities_.contains("PLAYER_ACTION_V1") ||
      !matches(Pattern::asciiIdentifierPattern, stepID)) {
    return Fail(Errorf("%w: player action header is invalid", ErrRecipeInvalid));
  }
  const PlayerProfile* profile = findBy(m.PlayerProfiles, playerProfileID, &PlayerProfile::PlayerProfileID);
  bool declared = profile != nullptr && std::any_of(profile->Actions.begin(), profile->Actions.end(),
                                                    [&](const PlayerActionPermission& a) { return a.Action == operation; });
  if (!declared) return Fail(Errorf("%w: player profile or operation is not declared", ErrRecipeInvalid));
  // A profile that declares an operation is not enough. KICK in a profile still fails if the
  // manifest lacks PLAYER_KICK.
  std::string_view capability = playerCapability(operation);
  if (capability.empty() || !HasCapability(m.Capabilities, capability)) {
    return Fail(Errorf("%w: player action product capability is unavailable", ErrRecipeInvalid));
  }
  // LIST concerns no single player, so a reference with it is refused rather than dropped. The
  // other operations need one of 1 to 128 characters that matches the token pattern in full.
  if (operation == "LIST") {
    if (!reference.empty()) return Fail(Errorf("%w: LIST cannot carry a player reference", ErrRecipeInvalid));
  } else if (reference.empty() || reference.size() > 128 || !re2::RE2::FullMatch(reference, tokenPattern())) {
    return Fail(Errorf("%w: player reference is invalid", ErrRecipeInvalid));
  }
  return PlayerAction{std::string(stepID), std::string(operation), *profile, std::string(reference)};
}

// A profile must list both the selected platform and the given upstream version. If several do,
// the first in manifest order is returned, as a copy; without a match the result is empty.
std::optional<PlayerCountProfile> Loaded::PlayerCountProfileFor(std::string_view upstreamVersion) const {
  for (const PlayerCountProfile& p : verifiedManifest_.PlayerCountProfiles) {
    if (strings::Contains(p.PlatformIDs, SelectedPlatform.PlatformID) &&
        strings::Contains(p.UpstreamVersions, upstreamVersion)) {
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace qb::gamehost::adapter
