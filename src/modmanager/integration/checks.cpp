// The rules of catalog qualifications, rulesets and the native (Palworld)
// deployment of an integration, run by the semantic checks after the schema.
#include <map>
#include <set>
#include <vector>

#include "base/encoding/utf8.h"
#include "modmanager/integration/internal.h"
#include "modmanager/workshopgames/workshopgames.h"

namespace qb::modmanager::integration {

namespace {

// One shared refusal value: a broken rule reports neither which rule failed nor where in the
// document.
const Error& invalid() { return domain::ErrInvalidValue; }

// An absent member, a non-string and an empty string are refused alike, so callers can pass the
// result of Find directly.
bool catalogText(const json::Value* v) {
  if (!v || !v->is_string() || v->string_value().empty()) return false;
  const std::string& s = v->string_value();
  // The explicit length 3 keeps the leading NUL in the searched set. Built from a plain C string,
  // the view would end at that NUL, hold no characters and find nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos && trimmedText(s);
}

// An absent member equals nothing, not even another absent member. Dependency matching rests on
// this: a field missing on both sides is a mismatch.
bool equalValues(const json::Value* a, const json::Value* b) { return a && b && *a == *b; }

// Exact, case-sensitive search. Elements that are not strings are passed over rather than refused,
// so a caller that must reject them has to test for that itself.
bool contains(const json::Value::Array& list, std::string_view text) {
  for (const json::Value& e : list) {
    if (e.is_string() && e.string_value() == text) return true;
  }
  return false;
}

}  // namespace

// Walks the qualifications once and compares each with what earlier ones left in the sets and
// maps, so repeats and contradictions surface at the later entry. An empty list passes whatever
// the mode is, because the mode is tested inside the loop.
Error validateCatalogQualifications(const json::Value& body) {
  std::set<std::string> families;
  for (const json::Value& f : arrayOf(&body, "families")) {
    // The activation family is left out of the set, so a qualification that names it as
    // install_family is refused below just like one naming an undeclared family.
    if (textOf(&f, "family") != "STRUCTURED_ACTIVATION_V1") families.insert(textOf(&f, "family"));
  }
  std::set<std::string> seen;
  std::map<std::string, std::string> file_to_package, package_to_file;
  std::map<std::string, const json::Value*> icons;
  bool without_origin = false, with_origin = false;
  for (const json::Value& q : arrayOf(&body, "catalog_qualifications")) {
    bool bound = false;
    // A qualification must belong to a source listed in this same document; otherwise bound stays
    // false and the entry is refused.
    for (const json::Value& s : arrayOf(&body, "sources")) bound = bound || sameContent(s.Find("source_ref"), q.Find("source_ref"));
    // The key is the canonical JSON of a three-element array, not joined text. Quoting keeps the
    // borders: the parts "a", "bc" and "ab", "c" give different keys. An absent part still takes
    // its slot.
    json::Value key_array = json::Value::ArrayOf();
    for (std::string_view k : {"source_ref", "package_id", "version_id"}) {
      const json::Value* part = q.Find(k);
      key_array.Push(part ? *part : json::Value());
    }
    const std::string key = QB_TRY(canonicalJSON(key_array));
    // The version must be a concrete one, so the word "latest" is refused. A triple of source,
    // package and version may appear once; the same package may return with another version.
    if (textOf(&body, "mode") != "MANAGED_INSTALL" || !bound || !catalogText(q.Find("package_id")) ||
        !catalogText(q.Find("version_id")) || textOf(&q, "version_id") == "latest" || seen.contains(key)) {
      return invalid();
    }
    const std::string family = textOf(&q, "install_family");
    // The install family is optional, but once given it has to be one collected above.
    if (!family.empty() && !families.contains(family)) return invalid();
    seen.insert(key);
    if (const json::Value* origin = q.Find("workshop_origin"); origin && origin->is_object()) {
      with_origin = true;
      const json::Value* file = origin->Find("published_file_id");
      // The emptiness test has to come before the read of character 0. Refusing a leading zero
      // gives each id a single spelling, so "123" and "0123" cannot pass as two different keys in
      // the maps below. It also refuses "0".
      const bool file_ok = file && file->is_string() && !file->string_value().empty() &&
                           file->string_value().size() <= 20 &&
                           file->string_value().find_first_not_of("0123456789") == std::string::npos &&
                           file->string_value()[0] != '0';
      if (!file_ok) return invalid();
      // An unsigned 64-bit value: twenty digits only up to 18446744073709551615.
      if (file->string_value().size() == 20 && file->string_value() > "18446744073709551615") return invalid();
      const std::string package = textOf(&q, "package_ref");
      if (domain::ID(package).Validate()) return invalid();
      if (!domain::ValidSteamAppID(textOf(origin, "app_id"))) return invalid();
      const std::string& id = file->string_value();
      // The two maps keep files and packages one to one. After file 5 is tied to package A, file 5
      // with B fails the first test and file 6 with A fails the second. The pair 5 and A may
      // recur, as for another version.
      if (auto it = file_to_package.find(id); it != file_to_package.end() && it->second != package) return invalid();
      if (auto it = package_to_file.find(package); it != package_to_file.end() && it->second != id) return invalid();
      file_to_package[id] = package;
      package_to_file[package] = id;
    } else {
      without_origin = true;
    }
    if (const json::Value* icon = q.Find("icon_asset"); icon && icon->is_object()) {
      const std::string asset = textOf(icon, "asset_id");
      // One asset_id stands for one icon: it may be repeated across qualifications only with the
      // same content. The map holds pointers into body, which outlives it.
      if (auto it = icons.find(asset); it != icons.end() && !sameContent(it->second, icon)) return invalid();
      // An icon is admitted only on an entry that supports the server and is not marked
      // incompatible.
      if (textOf(&q, "server_support") != "SERVER" || textOf(&q, "runtime") == "INCOMPATIBLE") return invalid();
      icons[asset] = icon;
    }
  }
  // Origins are all or nothing: either each qualification carries a workshop_origin object or none
  // does.
  if (with_origin && without_origin) return invalid();
  return {};
}

// Checks the numeric limits first, then the build identities, then the rule types, which are
// looked up in the game registry only when at least one is allowed.
Error validateWorkshopRules(const json::Value& body) {
  const json::Value* limits = body.Find("limits");
  const auto [out_bytes, out_bytes_ok] = decimal(limits ? limits->Find("max_output_bytes") : nullptr);
  // Zero is refused as well as anything above 256 MiB. The parse flag is tested first, since the
  // number means nothing when parsing failed.
  if (!out_bytes_ok || out_bytes == 0 || out_bytes > 268435456) return invalid();
  const auto [out_files, out_files_ok] = decimal(limits ? limits->Find("max_output_files") : nullptr);
  if (!out_files_ok || out_files < 3 || out_files > 500) return invalid();
  const std::pair<std::string_view, std::uint64_t> optional[] = {{"max_mutable_bytes", 67108864},
                                                                   {"max_mutable_files", 256}};
  // These limits may be absent, and zero is admitted, unlike the two above. A limit that is
  // present but does not parse is still refused.
  for (const auto& [name, ceiling] : optional) {
    const json::Value* v = limits ? limits->Find(name) : nullptr;
    if (!v) continue;
    const auto [n, ok] = decimal(v);
    if (!ok || n > ceiling) return invalid();
  }
  for (const json::Value& id : arrayOf(body.Find("builds"), "identities")) {
    const auto [n, ok] = decimal(&id);
    if (!ok || n == 0) return invalid();
  }
  std::set<std::string> types;
  for (const json::Value& rule : arrayOf(&body, "allowed_rules")) {
    const std::string type = textOf(&rule, "type");
    // A type has to be known in general and appear once. Whether this particular game offers it is
    // settled further down, against its spec.
    if (!workshoprules::ValidRuleType(type) || !types.insert(type).second) return invalid();
  }
  // An acquisition-only ruleset opens no rule, so it needs no game spec.
  if (types.empty()) return {};
  const workshoprules::GameSpec* spec =
      workshopgames::DefaultRegistry().Lookup(textOf(&body, "game_id"), textOf(&body, "runtime_variant"));
  // The registry is searched by game and variant only, so the ecosystem is compared separately; a
  // ruleset naming a known game under another ecosystem is refused.
  if (spec == nullptr || spec->EcosystemID != textOf(&body, "ecosystem_id")) return invalid();
  for (const std::string& type : types) {
    if (spec->LookupRule(type) == nullptr) return invalid();
  }
  return {};
}

// Gathers the app ids from the sources and then from the qualification origins, and gives a result
// only if they agree. No app id at all, an invalid one or a contradiction yields nullopt.
std::optional<WorkshopCatalogIdentity> workshopCatalogIdentity(const json::Value& body) {
  WorkshopCatalogIdentity id;
  id.GameID = textOf(&body, "game_id");
  id.RuntimeVariant = textOf(&body, "runtime_variant");
  id.EcosystemID = textOf(&body, "ecosystem_id");
  const json::Value* ref = body.Find("workshop_check_source_ref");
  for (const json::Value& s : arrayOf(&body, "sources")) {
    if (textOf(&s, "provider_id") != "STEAM_WORKSHOP") continue;
    // With a check reference only the source it names counts. Without one, each Workshop source
    // takes part and they must agree with one another.
    if (ref && !ref->is_null() && !sameContent(s.Find("source_ref"), ref)) continue;
    const std::string consumer = textOf(&s, "consumer_app_id");
    const std::string server = textOf(&s, "server_app_id");
    if (!domain::ValidSteamAppID(consumer)) return std::nullopt;
    // An empty ConsumerAppID means no source has been taken yet, so the first one sets both ids.
    // Later ones must repeat both, and an empty server id against a filled one is a contradiction.
    if (!id.ConsumerAppID.empty() && (consumer != id.ConsumerAppID || server != id.ServerAppID)) return std::nullopt;
    id.ConsumerAppID = consumer;
    id.ServerAppID = server;
  }
  for (const json::Value& q : arrayOf(&body, "catalog_qualifications")) {
    const json::Value* origin = q.Find("workshop_origin");
    if (!origin || !origin->is_object()) continue;
    // An origin can supply the consumer id by itself, but it carries no server id. ServerAppID
    // then stays empty, which validateNative refuses when a check source is set.
    const std::string app = textOf(origin, "app_id");
    if (!domain::ValidSteamAppID(app)) return std::nullopt;
    if (!id.ConsumerAppID.empty() && app != id.ConsumerAppID) return std::nullopt;
    id.ConsumerAppID = app;
  }
  if (id.ConsumerAppID.empty()) return std::nullopt;
  return id;
}

namespace {

constexpr std::string_view kMutablePrefix = "game/Mods/NativeMods/UE4SS/";
constexpr std::uint64_t k256MiB = 268435456;

// Only path is lowered here; the entries of paths must already be lowercase, so callers store
// lowerASCII results. The deployment targets Windows, where names that differ only in case
// normally mean the same file.
bool conflicts(const std::vector<std::string>& paths, const std::string& path) {
  const std::string p = lowerASCII(path);
  for (const std::string& q : paths) {
    if (pathsOverlap(p, q)) return true;
  }
  return false;
}

// Indexes profiles by ref and gives nullopt when a ref repeats, so a lookup can never pick between
// two. The values point into the given array, which must outlive the map.
std::optional<std::map<std::string, const json::Value*>> nativeProfiles(const json::Value::Array& profiles) {
  std::map<std::string, const json::Value*> out;
  for (const json::Value& p : profiles) {
    if (!out.emplace(textOf(&p, "ref"), &p).second) return std::nullopt;
  }
  return out;
}

// Collects the three groups of paths a profile can occupy, lowered because conflicts expects its
// list that way.
std::vector<std::string> nativeOutputPaths(const json::Value* profile) {
  std::vector<std::string> out;
  for (const json::Value& f : arrayOf(profile, "immutable_files")) out.push_back(lowerASCII(textOf(&f, "relative_path")));
  for (const json::Value& c : arrayOf(profile, "generated_controls")) out.push_back(lowerASCII(textOf(&c, "relative_path")));
  for (const json::Value& m : arrayOf(profile, "mutable_paths")) out.push_back(lowerASCII(m.is_string() ? m.string_value() : ""));
  return out;
}

Error validateNativeFamilies(const json::Value& body) {
  const json::Value::Array& families = arrayOf(&body, "families");
  // The size test also guards the two index reads. Two entries with different names, each of which
  // must be one of the two names handled below, leave exactly one of each.
  if (families.size() != 2 || textOf(&families[0], "family") == textOf(&families[1], "family")) return invalid();
  for (const json::Value& f : families) {
    const std::string family = textOf(&f, "family");
    if (family == "DIRECTORY_PACKAGE_V1") {
      for (const json::Value& m : arrayOf(&f, "mappings")) {
        // The trailing slash matters: it keeps out a sibling folder such as
        // "game/Mods/WorkshopOld".
        if (!textOf(m.Find("target"), "relative").starts_with("game/Mods/Workshop/")) return invalid();
      }
    } else if (family == "STRUCTURED_ACTIVATION_V1") {
      const json::Value* d = f.Find("driver");
      if (textOf(d, "driver") != "INI_REPEAT_V1") return invalid();
      // The expected key joins a root and a lowercase path, while validateNative spells the same
      // file PalModSettings.ini in its own exact comparison. A change of the location has to be
      // made in both forms.
      if (pathKey(d->Find("file")) != "INSTALL:game/mods/palmodsettings.ini") return invalid();
      const json::Value::Array& fields = arrayOf(d, "fields");
      const std::map<std::string, std::string> want = {{"ConfigVersion", "FIXED_STRING"},
                                                       {"bGlobalEnableMod", "BOOLEAN"},
                                                       {"ActiveModList", "STRING_LIST"},
                                                       {"WorkshopRootDir", "MANAGED_DIRECTORY"}};
      std::set<std::string> found;
      for (const json::Value& field : fields) {
        const std::string ref = textOf(&field, "field_ref");
        auto it = want.find(ref);
        // Three refusals in one: a field that is not wanted, a wanted field of another type, and a
        // second occurrence of a field.
        if (it == want.end() || textOf(&field, "value_type") != it->second || !found.insert(ref).second) {
          return invalid();
        }
        if (ref == "ConfigVersion" && textOf(&field, "fixed_value") != "1.0") return invalid();
        if (ref == "WorkshopRootDir" && pathKey(field.Find("managed_directory")) != "INSTALL:game/mods/workshop") {
          return invalid();
        }
      }
      // The loop has already ruled out unknown and repeated fields, so equal counts prove that all
      // four are there.
      if (found.size() != want.size() || fields.size() != want.size()) return invalid();
    } else {
      return invalid();
    }
  }
  return {};
}

// Checks one output profile against the package that owns it. Rules come first because they yield
// the folders the files must lie in. The list collected then grows through files, controls and
// mutable paths, so a clash is caught across the groups as well as within one. The limits come
// last, as they need the totals.
Error validateNativeOutput(const json::Value& profile, const json::Value& native) {
  const std::string name = textOf(&native, "package_name");
  const json::Value::Array& rule_types = arrayOf(&native, "server_rule_types");
  std::vector<std::string> destinations;
  std::set<std::string> types;
  const json::Value::Array& rules = arrayOf(&profile, "rules");
  for (const json::Value& r : rules) {
    const std::string type = textOf(&r, "type");
    // Each rule must be declared by the package and may appear once.
    if (!contains(rule_types, type) || !types.insert(type).second) return invalid();
    // Only Lua gets a folder of its own: for a package named Foo it is
    // "game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts". The other types share the common folder.
    const std::string target = type == "Lua" ? "./Scripts" : ".";
    const std::string prefix =
        type == "Lua" ? "game/Mods/NativeMods/UE4SS/Mods/" + name + "/Scripts" : "game/Mods/NativeMods/UE4SS";
    if (textOf(&r, "source_target") != target || textOf(&r, "destination_prefix") != prefix) return invalid();
    destinations.push_back(prefix);
  }
  // Distinct rules, each drawn from the declared types, together with equal counts mean the two
  // lists hold the same set. A repeated declared type would make the counts differ, so it is
  // refused too.
  if (rules.size() != rule_types.size()) return invalid();
  std::vector<std::string> collected;
  std::string previous;
  std::uint64_t total = 0;
  const json::Value::Array& files = arrayOf(&profile, "immutable_files");
  for (const json::Value& f : files) {
    const std::string path = textOf(&f, "relative_path");
    // Paths must strictly ascend in byte order, which fixes one order for the list and refuses
    // exact repeats. As previous starts empty, an empty first path fails as well.
    if (!(path > previous)) return invalid();
    previous = path;
    bool under = false;
    // The added slash makes this a test of folders: a name that merely begins like the destination
    // does not count as inside it.
    for (const std::string& d : destinations) under = under || path.starts_with(d + "/");
    if (!under || conflicts(collected, path)) return invalid();
    const auto [size, ok] = decimal(f.Find("size_bytes"));
    if (!ok || size > k256MiB) return invalid();
    // The sum cannot wrap: total is at most 256 MiB on entry and size is at most 256 MiB, so it
    // stays within 512 MiB before it is tested.
    total += size;
    if (total > k256MiB) return invalid();
    collected.push_back(lowerASCII(path));
  }
  std::set<std::string> kinds;
  const json::Value::Array& controls = arrayOf(&profile, "generated_controls");
  for (const json::Value& c : controls) {
    const std::string kind = textOf(&c, "kind");
    const std::string path = textOf(&c, "relative_path");
    std::string want;
    // Each kind has one fixed path. An unknown kind leaves want empty and is refused below, so a
    // new kind needs its line here.
    if (kind == "UE4SS_MODS_TXT_V1") want = "game/Mods/NativeMods/UE4SS/Mods/mods.txt";
    if (kind == "UE4SS_MODS_JSON_V1") want = "game/Mods/NativeMods/UE4SS/Mods/mods.json";
    if (kind == "MANAGED_INFO_EXACT") want = "game/Mods/ManagedMods/" + name + "/Info.json";
    if (kind == "INSTALL_MANIFEST_SIX_FIELDS") want = "game/Mods/ManagedMods/" + name + "/InstallManifest.json";
    if (want.empty() || path != want || !kinds.insert(kind).second || conflicts(collected, path)) return invalid();
    // The two mod list files are admitted only for a package that declares the UE4SS rule type.
    if (kind.starts_with("UE4SS_MODS_") && !contains(rule_types, "UE4SS")) return invalid();
    // The digest of Info.json is stated in the profile and in the package, and the two must agree.
    if (kind == "MANAGED_INFO_EXACT" && textOf(&c, "sha256") != textOf(&native, "info_sha256")) return invalid();
    collected.push_back(lowerASCII(path));
  }
  // Both managed records are mandatory, while the mod list files are optional.
  if (!kinds.contains("MANAGED_INFO_EXACT") || !kinds.contains("INSTALL_MANIFEST_SIX_FIELDS")) return invalid();
  for (const json::Value& m : arrayOf(&profile, "mutable_paths")) {
    const std::string path = m.is_string() ? m.string_value() : "";
    // Mutable paths may not overlap immutable files, generated controls or one another.
    if (!path.starts_with(kMutablePrefix) || conflicts(collected, path)) return invalid();
    collected.push_back(lowerASCII(path));
  }
  const json::Value* limits = profile.Find("limits");
  // The reads after this check use limits without a null test and drop the parse flag, so they
  // have to stay behind it.
  if (!decimalsWithin(limits, {{"max_output_bytes", k256MiB},
                               {"max_output_files", 4096},
                               {"max_mutable_bytes", k256MiB},
                               {"max_snapshot_bytes", 2 * k256MiB}})) {
    return invalid();
  }
  // A declared limit may not be lower than what the profile already lists. For bytes that is the
  // sum of the immutable files. For files the controls count too: 10 immutable files and 3
  // controls need a limit of at least 13.
  if (decimal(limits->Find("max_output_bytes")).first < total) return invalid();
  if (decimal(limits->Find("max_output_files")).first < files.size() + controls.size()) return invalid();
  return {};
}

// All six fields must match within a single qualification; a package matched in one entry and a
// version in another do not add up. Since equalValues refuses absent members, a binding lacking
// one of the six never matches.
bool nativeDependencyExists(const json::Value::Array& qualifications, const json::Value& dep) {
  for (const json::Value& q : qualifications) {
    const json::Value* native = q.Find("native_package");
    const json::Value* source = q.Find("source_ref");
    if (equalValues(q.Find("package_ref"), dep.Find("package_ref")) &&
        equalValues(source ? source->Find("id") : nullptr, dep.Find("source_id")) &&
        equalValues(q.Find("version_id"), dep.Find("version_id")) &&
        equalValues(q.Find("content_revision"), dep.Find("content_revision")) &&
        equalValues(q.Find("content_sha256"), dep.Find("content_sha256")) &&
        equalValues(native ? native->Find("package_name") : nullptr, dep.Find("package_name"))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Passes a document that has no native_deployment object. Otherwise it settles the rules of the
// whole document first, then each qualification with its own output profile, and finally the paths
// of different packages against each other. The digest is a parameter, compared with the one the
// runtime profile states for the executable.
Error validateNative(const json::Value& body, std::string_view server_sha256) {
  const json::Value* deployment = body.Find("native_deployment");
  if (!deployment || !deployment->is_object()) return {};
  // Without the digest of the verified server executable no native
  // deployment can be checked: refuse rather than admit it unchecked.
  if (server_sha256.empty()) {
    return Errorf("%w: the verified server executable digest is not set in this build", ErrCheckUnavailable);
  }
  const json::Value* check_ref = body.Find("workshop_check_source_ref");
  const bool has_check = check_ref && !check_ref->is_null();
  if (has_check) {
    const std::optional<WorkshopCatalogIdentity> id = workshopCatalogIdentity(body);
    if (!id || id->ConsumerAppID != "1623730" || id->ServerAppID != "2394010") return invalid();
  }
  // The ceilings are 2 GiB to download, 8 GiB expanded and 100000 files.
  if (!decimalsWithin(body.Find("limits"), {{"max_download_bytes", 2147483648ULL},
                                             {"max_expanded_bytes", 8589934592ULL},
                                             {"max_files", 100000}})) {
    return invalid();
  }
  const json::Value::Array& actions = arrayOf(&body, "available_actions");
  if (contains(actions, "REORDER") || contains(actions, "CHANGE_LOADER")) return invalid();
  for (const json::Value& s : arrayOf(&body, "sources")) {
    const std::string provider = textOf(&s, "provider_id");
    const bool release = provider == "GITHUB_RELEASES" || provider == "HTTPS_RELEASES";
    // A Workshop source is admitted only as the one the check reference names; any other source
    // must be a release provider.
    const bool workshop = provider == "STEAM_WORKSHOP" && has_check && sameContent(s.Find("source_ref"), check_ref);
    if (!release && !workshop) return invalid();
  }
  const auto runtimes = nativeProfiles(arrayOf(&body, "runtime_profiles"));
  const auto outputs = nativeProfiles(arrayOf(&body, "output_profiles"));
  const auto verifications = nativeProfiles(arrayOf(&body, "verification_profiles"));
  // A nullopt here means a repeated ref within one of the three lists. It must be refused before
  // the maps are dereferenced below.
  if (!runtimes || !outputs || !verifications) return invalid();
  const json::Value::Array& output_refs = arrayOf(deployment, "output_profile_refs");
  if (output_refs.size() != outputs->size()) return invalid();
  const auto runtime_it = runtimes->find(textOf(deployment, "runtime_profile_ref"));
  const auto verification_it = verifications->find(textOf(deployment, "verification_profile_ref"));
  if (runtime_it == runtimes->end() || verification_it == verifications->end()) return invalid();
  const json::Value* runtime = runtime_it->second;
  const json::Value* verification = verification_it->second;
  const json::Value* builds = body.Find("builds");
  if (!containsBuild(builds, textOf(runtime, "build_id"))) return invalid();
  if (!equalValues(runtime->Find("server_kind"), body.Find("runtime_variant")) ||
      !equalValues(runtime->Find("game_id"), body.Find("game_id"))) {
    return invalid();
  }
  // With one exact identity required, the containsBuild test above ties the runtime profile to
  // that single build rather than to one of several.
  if (textOf(builds, "kind") != "EXACT" || arrayOf(builds, "identities").size() != 1) return invalid();
  if (textOf(runtime->Find("executable"), "sha256") != server_sha256) return invalid();
  const std::pair<std::string_view, std::string_view> fixed[] = {
      {"source_root", "game/Mods/Workshop"},
      {"activation_file", "game/Mods/PalModSettings.ini"},
      {"managed_records_root", "game/Mods/ManagedMods"},
      {"working_directory", "game"},
      {"executable", "game/Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe"}};
  // These locations are compared exactly, including case.
  for (const auto& [member, path] : fixed) {
    if (textOf(runtime->Find(member), "relative_path") != path) return invalid();
  }
  for (const json::Value& ref : output_refs) {
    if (!ref.is_string() || !outputs->contains(ref.string_value())) return invalid();
  }
  QB_CHECK(validateNativeFamilies(body));

  // These tables tie packages to names, directories and identities across all qualifications.
  // Several versions of a package may share a name and directory, but they must agree. If package
  // P is named Foo, a package Q named "foo" is refused, because names are keyed in lowercase.
  std::map<std::string, std::string> by_name, by_directory, identity_of, directory_of;
  std::set<std::string> used, declared;
  const json::Value::Array& qualifications = arrayOf(&body, "catalog_qualifications");
  const json::Value::Array& required_types = arrayOf(verification, "required_server_types");
  for (const json::Value& q : qualifications) {
    const json::Value* native = q.Find("native_package");
    if (!native || !native->is_object()) return invalid();
    if (textOf(&q, "install_family") != "DIRECTORY_PACKAGE_V1" || textOf(&q, "server_support") != "SERVER" ||
        textOf(&q, "runtime") != "VERIFIED") {
      return invalid();
    }
    const std::string name = textOf(native, "package_name");
    const std::string package = textOf(&q, "package_ref");
    const std::string directory = textOf(native, "source_directory_id");
    const std::string identity = textOf(q.Find("source_ref"), "id") + ":" + textOf(&q, "package_id");
    // Only tests: a free key or an equal value passes. The entries are written after all four
    // tests have succeeded.
    auto mapsTo = [](std::map<std::string, std::string>& table, const std::string& key, const std::string& value) {
      auto it = table.find(key);
      return it == table.end() || it->second == value;
    };
    if (!mapsTo(by_name, lowerASCII(name), package) || !mapsTo(by_directory, directory, package) ||
        !mapsTo(identity_of, package, identity) || !mapsTo(directory_of, package, directory)) {
      return invalid();
    }
    by_name[lowerASCII(name)] = package;
    by_directory[directory] = package;
    identity_of[package] = identity;
    directory_of[package] = directory;
    const std::string profile_ref = textOf(native, "output_profile_ref");
    const auto profile = outputs->find(profile_ref);
    // Each qualification needs an output profile of its own, so two versions of one package cannot
    // share one.
    if (profile == outputs->end() || used.contains(profile_ref)) return invalid();
    if (textOf(profile->second, "package_name") != name) return invalid();
    used.insert(profile_ref);
    if (textOf(native, "package_origin") == "QUILLBROOK_ADAPTER" &&
        textOf(native, "package_version") != textOf(native, "adapter_version")) {
      return invalid();
    }
    QB_CHECK(validateNativeOutput(*profile->second, *native));
    for (const json::Value& t : arrayOf(native, "server_rule_types")) {
      // Collects the types over all packages, so that they can be compared with the verification
      // profile once the loop ends.
      declared.insert(t.is_string() ? t.string_value() : "");
      if (!t.is_string() || !contains(required_types, t.string_value())) return invalid();
    }
    std::string previous_ref;
    std::set<std::string> dep_names;
    bool first = true;
    for (const json::Value& dep : arrayOf(native, "dependency_bindings")) {
      const std::string ref = textOf(&dep, "package_ref");
      // Bindings strictly ascend by package_ref, which also refuses two bindings to one package.
      // The flag spares the first binding a comparison with the empty start value. A package may
      // not depend on itself.
      if ((!first && !(ref > previous_ref)) || ref == package) return invalid();
      first = false;
      previous_ref = ref;
      if (!dep_names.insert(lowerASCII(textOf(&dep, "package_name"))).second) return invalid();
      // The dependency must be met by a qualification of this same document, down to its version
      // and content digest.
      if (!nativeDependencyExists(qualifications, dep)) return invalid();
    }
    const json::Value::Array& shared = arrayOf(native, "shared_enablement_bindings");
    if (shared.size() > 1) return invalid();
    for (const json::Value& s : shared) {
      if (textOf(&s, "entry_name") != name) return invalid();
    }
  }
  // Nothing may be left over. Each used ref exists, so equal sizes mean no output profile is
  // without a package. Each declared type is required, so equal sizes mean each required type is
  // declared by some package.
  if (used.size() != outputs->size() || declared.size() != required_types.size()) return invalid();

  std::vector<std::pair<const json::Value*, std::vector<std::string>>> earlier;
  for (const json::Value& q : qualifications) {
    // The throwing lookup relies on the first loop having found every output_profile_ref, so this
    // pass cannot be moved ahead of it.
    const json::Value* profile = outputs->at(textOf(q.Find("native_package"), "output_profile_ref"));
    std::vector<std::string> paths = nativeOutputPaths(profile);
    for (const auto& [other, other_paths] : earlier) {
      // Versions of the same package may write to the same paths; only different packages must
      // keep apart.
      if (equalValues(other, q.Find("package_ref"))) continue;
      for (const std::string& p : paths) {
        if (conflicts(other_paths, p)) return invalid();
      }
    }
    earlier.emplace_back(q.Find("package_ref"), std::move(paths));
  }
  return {};
}

// Supplies the digest this build carries. When it is empty, only documents with a
// native_deployment object are refused.
Error validateNativeIntegration(const json::Value& body) { return validateNative(body, PalworldServerSHA256()); }

}  // namespace qb::modmanager::integration
