// The describer of a package mirrored at run time: the integration document
// must still be a Palworld native one, but the package's declaration and
// output profile come from the grant.
#include <algorithm>
#include <set>

#include "base/encoding/utf8.h"
#include "modmanager/executor/native/palworld/internal.h"

namespace qb::modmanager::executor::native::palworld {

namespace {

// The rules of the parsed Info.json, one by one those of the profile, each
// of a type the declaration allows; its dependencies among the bindings.
Error matchDynamicRules(const nativeformat::Info& info, const json::Value* native, const json::Value* profile) {
  const json::Value* rules = profile->Find("rules");
  if (rules == nullptr || !rules->is_array() || rules->array().size() != info.Rules.size() || info.Rules.empty()) {
    return invalid();
  }
  std::vector<std::string> allowed;
  for (const json::Value& t : arr(native->Find("server_rule_types"))) {
    if (t.is_string() && !t.string_value().empty()) allowed.push_back(t.string_value());
  }
  for (std::size_t i = 0; i < info.Rules.size(); ++i) {
    const nativeformat::Rule& rule = info.Rules[i];
    if (std::find(allowed.begin(), allowed.end(), rule.Type) == allowed.end() ||
        str(&rules->array()[i], "type") != rule.Type || str(&rules->array()[i], "source_target") != rule.Target) {
      return invalid();
    }
  }
  const auto& bindings = arr(native->Find("dependency_bindings"));
  for (const std::string& name : info.Dependencies) {
    if (std::none_of(bindings.begin(), bindings.end(),
                     [&](const json::Value& b) { return str(&b, "package_name") == name; })) {
      return invalid();
    }
  }
  return {};
}

// A source target without white space around it, one leading "./" and one
// trailing "/"; "." when nothing is left.
std::string normalizedTarget(std::string_view target) {
  target = encoding::TrimSpace(target);
  if (target.starts_with("./")) target.remove_prefix(2);
  if (target.ends_with("/")) target.remove_suffix(1);
  return target.empty() ? std::string(".") : std::string(target);
}

std::string lastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mirror's mapping: normalised targets, and a Lua mod's own
// enabled.txt kept out of the outputs (but still checked when the profile
// lists it).
Error mapDynamicOutputs(descriptionData& d, const std::unordered_map<std::string, File>& files,
                        const json::Value* profile) {
  candidateTable candidates;
  candidateTable excluded;
  for (const json::Value& rule : arr(profile->Find("rules"))) {
    const std::string type = str(&rule, "type");
    const std::string prefix = str(&rule, "destination_prefix");
    const std::string target = normalizedTarget(str(&rule, "source_target"));
    for (const auto& [path, file] : files) {
      std::string destination;
      if (target == ".") {
        destination = prefix + "/" + path;
      } else if (path == target) {
        destination = prefix + "/" + lastElement(path);
      } else if (path.starts_with(target + "/")) {
        destination = prefix + "/" + path.substr(target.size() + 1);
      } else {
        continue;
      }
      Output o;
      o.File = file;
      o.File.Path = domain::RelativePath(destination);
      o.Class = kClassCode;
      o.Source = path;
      candidateTable& table = nativeformat::IsExcludedNativeRuleOutput(type, prefix, destination) ? excluded : candidates;
      if (!table.emplace(destination, std::move(o)).second) return invalid();
    }
  }
  std::set<std::string> controlPaths;
  for (const json::Value& control : arr(profile->Find("generated_controls"))) {
    const std::string kind = str(&control, "kind");
    const std::string path = str(&control, "relative_path");
    if (kind != kControlManagedInfo && kind != kControlInstallManifest && !path.empty()) controlPaths.insert(path);
  }
  for (const json::Value& entry : arr(profile->Find("immutable_files"))) {
    const std::string q = str(&entry, "relative_path");
    const std::uint64_t size = materialNumber(&entry, "size_bytes");
    const std::string sha = str(&entry, "sha256");
    if (auto it = candidates.find(q); it != candidates.end()) {
      if (size != it->second.File.Size || sha != it->second.File.SHA256.String()) return invalid();
      if (controlPaths.contains(q)) continue;
      d.outputs.push_back(std::move(it->second));
      candidates.erase(it);
      continue;
    }
    auto it = excluded.find(q);
    if (it == excluded.end() || size != it->second.File.Size || sha != it->second.File.SHA256.String()) {
      return invalid();
    }
    excluded.erase(it);
  }
  QB_CHECK(addGeneratedControls(d, candidates, profile));
  if (!candidates.empty() || d.outputs.size() > d.maxFiles) return invalid();
  return finishOutputs(d, profile);
}

}  // namespace

Result<Description> DescribeDynamic(const Request& r, std::string_view declaration, std::string_view frozenProfile) {
  return describeDynamic(materialOf(r), r, declaration, frozenProfile);
}

Result<Description> describeDynamic(const material& m, const Request& r, std::string_view declaration,
                                    std::string_view frozenProfile) {
  // 1. The request.
  if (m.kind != "integration" || r.Identity.Validate() || r.Version.Validate() || r.Identity.SourceID != r.Source.ID ||
      r.ContentRevision.empty()) {
    return Fail(invalid());
  }
  // 2. The driver.
  const json::Value body = decodeLoose(m.encoded);
  if (!body.is_object() || str(obj(body.Find("native_deployment")), "driver") != kDriver) return Fail(invalid());
  // 3. The declaration and its frozen profile.
  const json::Value native = decodeLoose(declaration);
  const json::Value profile = decodeLoose(frozenProfile);
  if (!native.is_object() || !profile.is_object() || str(&native, "content_scope") != "COS_MIRROR") {
    return Fail(invalid());
  }
  const std::string ref = str(&profile, "ref");
  if (ref.empty() || str(&native, "output_profile_ref") != ref) return Fail(invalid());
  // 4. Info.json: the strict form, else the Workshop form.
  auto info = nativeformat::ParseInfo(r.InfoBytes);
  if (!info) info = nativeformat::ParseWorkshopInfo(r.InfoBytes);
  const std::string infoDigest = digest(r.InfoBytes);
  if (!info || str(&native, "package_name") != info->PackageName || str(&native, "package_version") != info->Version ||
      str(&native, "min_revision") != info->MinRevision || str(&native, "info_sha256") != infoDigest) {
    return Fail(invalid());
  }
  // 5. Rules.
  QB_CHECK(matchDynamicRules(*info, &native, &profile));
  // 6. The source tree.
  auto tree = sourceTree(r.Files);
  if (!tree || tree->digest != str(&native, "package_tree_sha256")) return Fail(invalid());
  // 7. A root Info.json, when there is one, is the one given.
  if (auto root = tree->files.find("Info.json"); root != tree->files.end() &&
                                                (root->second.Size != r.InfoBytes.size() ||
                                                 root->second.SHA256.String() != infoDigest)) {
    return Fail(invalid());
  }
  // 8. The source directory.
  auto directory = domain::ParseDecimal(str(&native, "source_directory_id"));
  if (!directory || *directory->Uint64() == 0) return Fail(invalid());
  // 9. The description.
  Description out;
  descriptionData& d = descriptionFields::of(out);
  d.directory = *directory->Uint64();
  fillDescription(d, m, r, *info, &profile);
  d.dynamicCOS = true;
  // 10. Dependencies, each named.
  for (const json::Value& b : arr(native.Find("dependency_bindings"))) {
    const std::string name = str(&b, "package_name");
    if (name.empty()) return Fail(invalid());
    d.dependencies[name] = bindingPin(&b);
  }
  // 11. Shared enablement: the one binding, else a Lua package's own name.
  if (arr(native.Find("shared_enablement_bindings")).size() == 1) {
    d.sharedName = sharedBinding(&native);
  } else {
    auto lua = std::find_if(d.info.Rules.begin(), d.info.Rules.end(),
                            [](const nativeformat::Rule& rule) { return rule.Type == "Lua"; });
    if (lua != d.info.Rules.end()) d.sharedName = d.info.PackageName;
  }
  // 12. Outputs.
  if (Error err = mapDynamicOutputs(d, tree->files, &profile); err) return Fail(err);
  return out;
}

}  // namespace qb::modmanager::executor::native::palworld
