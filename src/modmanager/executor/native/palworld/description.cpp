// The catalogue describer and what every describer shares: the loose
// readers, the source tree and its digest, and the last steps of mapping a
// package onto its outputs.
#include <algorithm>
#include <limits>

#include "base/json/reader.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/internal.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::native::palworld {

using ports::ManagedPath;

namespace {

// Both bounds are inclusive: sourceTree takes a list of exactly 100000 files and a total of
// exactly 8 << 30 = 8589934592 bytes, and refuses one more of either.
constexpr std::size_t kMaxSourceFiles = 100000;
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{8} << 30;

// arr returns a reference, so it needs an empty vector that outlives the call; the function-local
// static gives it one.
const std::vector<json::Value>& noValues() {
  static const std::vector<json::Value> none;
  return none;
}

}  // namespace

// Folds null and every non-object into null, so lookups can be nested without checks between them:
// str(obj(entry.Find("source_ref")), "id") is an empty string when source_ref is absent or is not
// an object.
const json::Value* obj(const json::Value* v) { return v != nullptr && v->is_object() ? v : nullptr; }

// The reference points into the given value, which must stay alive while the caller loops over it.
// A missing or mistyped list reads as an empty one, so callers that need entries compare sizes
// themselves.
const std::vector<json::Value>& arr(const json::Value* v) {
  return v != nullptr && v->is_array() ? v->array() : noValues();
}

// An absent key, a value of another type and an empty string all read the same here, so a caller
// that must tell them apart has to look at the value itself.
std::string str(const json::Value* object, std::string_view key) {
  const json::Value* o = obj(object);
  const json::Value* v = o != nullptr ? o->Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

// Numbers are expected as decimal strings; a bare JSON number is not a string and reads as zero,
// as does one too large for 64 bits. For a limit, zero is the strictest reading: without
// max_output_files, one output is already too many.
std::uint64_t materialNumber(const json::Value* object, std::string_view key) {
  auto d = domain::ParseDecimal(str(object, key));
  if (!d) return 0;
  return d->Uint64().value_or(0);
}

std::string digest(std::string_view bytes) { return nativeformat::Digest(bytes).String(); }

// Text that does not parse comes back as a default Value instead of an error, so callers check
// is_object before they use Find, as describe does.
json::Value decodeLoose(std::string_view text) {
  json::ReadOptions options;
  options.allow_duplicate_keys = true;
  options.max_depth = 512;
  auto v = json::Parse(text, options);
  return v ? std::move(*v) : json::Value();
}

Error invalid() { return domain::ErrInvalidValue; }
Error conflict() { return domain::CodeFileConflict.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }

// Puts every path under the install root and has them checked together as one tree. Paths that
// differ only in case come back as a file conflict; sourceTree turns that into an invalid value,
// while finishOutputs hands it on.
Error outputTree(const std::vector<std::string>& paths) {
  std::vector<ManagedPath> files;
  files.reserve(paths.size());
  for (const std::string& p : paths) files.push_back({ports::RootInstall, domain::RelativePath(p)});
  return managedpaths::ValidatePathTree(files, {});
}

Result<sourceTreeResult> sourceTree(const std::vector<File>& files) {
  if (files.empty() || files.size() > kMaxSourceFiles) return Fail(invalid());
  // The digest covers the files in path order, so sorting a copy makes it independent of the order
  // in which the request lists them.
  std::vector<File> sorted = files;
  std::sort(sorted.begin(), sorted.end(),
            [](const File& a, const File& b) { return a.Path.String() < b.Path.String(); });
  sourceTreeResult out;
  std::string text;
  std::vector<std::string> paths;
  std::uint64_t total = 0;
  for (const File& f : sorted) {
    // total never passes the bound, so the subtraction cannot wrap, whereas total + f.Size could.
    // With 8 GiB - 1 bytes taken, a file of 1 byte fits and one of 2 is refused.
    if (f.SHA256.Validate() || f.Size > kMaxSourceBytes - total) return Fail(invalid());
    out.files[f.Path.String()] = f;
    // One line per file: path, tab, decimal size, tab, digest, newline. describe compares the
    // digest of this text with package_tree_sha256, so a change to a separator or to the order
    // would make declared digests stop matching.
    text += f.Path.String() + "\t" + std::to_string(f.Size) + "\t" + f.SHA256.String() + "\n";
    // The list keeps both entries when a path occurs twice, while the map keeps one, so the tree
    // check below sees the files as they were given.
    paths.push_back(f.Path.String());
    total += f.Size;
  }
  if (outputTree(paths)) return Fail(invalid());
  out.digest = digest(text);
  return out;
}

// Only a single binding names the entry; with none, or with two or more, the result is empty.
std::string sharedBinding(const json::Value* package) {
  const auto& bindings = arr(obj(package) ? package->Find("shared_enablement_bindings") : nullptr);
  return bindings.size() == 1 ? str(&bindings.front(), "entry_name") : std::string();
}

// The values are positional, in the same order in which fillDescription fills the package's own
// pin.
packagePin bindingPin(const json::Value* entry) {
  return {str(entry, "source_id"), str(entry, "package_ref"), str(entry, "version_id"),
          str(entry, "content_revision"), str(entry, "content_sha256")};
}

// Runs last, once the code and control outputs are in d, and needs d.info and d.maxBytes set and a
// profile that is not null. Mutable paths join before the sort, so they take part in the path
// order and in the conflict check.
Error finishOutputs(descriptionData& d, const json::Value* profile) {
  for (const json::Value& p : arr(profile->Find("mutable_paths"))) {
    Output o;
    o.File.Path = domain::RelativePath(p.is_string() ? p.string_value() : std::string());
    o.Class = kClassMutableData;
    d.outputs.push_back(std::move(o));
  }
  std::sort(d.outputs.begin(), d.outputs.end(),
            [](const Output& a, const Output& b) { return a.File.Path.String() < b.File.Path.String(); });
  std::uint64_t sum = 0;
  for (const Output& o : d.outputs) {
    // Mutable files have no size here and stay outside this budget. The install manifest is
    // counted, but with the size left at its default.
    if (o.Class == kClassMutableData) continue;
    // The sum never passes maxBytes, so the difference cannot wrap.
    if (o.File.Size > d.maxBytes - sum) return invalid();
    sum += o.File.Size;
  }
  std::vector<std::string> paths;
  for (Output& o : d.outputs) {
    // The owner is set here for all outputs at once, so the steps that create them leave it blank.
    o.Owner = d.info.PackageName;
    paths.push_back(o.File.Path.String());
  }
  return outputTree(paths);
}

// A managed info control takes its size and digest from d.infoBytes, and an install manifest gets
// only a path. Any other kind must be a file the rules have mapped, and it is taken out of
// candidates so that mapOutputs does not count it as unclaimed.
Error addGeneratedControls(descriptionData& d, candidateTable& candidates, const json::Value* profile) {
  for (const json::Value& control : arr(profile->Find("generated_controls"))) {
    const std::string kind = str(&control, "kind");
    Output o;
    o.File.Path = domain::RelativePath(str(&control, "relative_path"));
    if (kind == kControlManagedInfo) {
      o.File.Size = d.infoBytes.size();
      o.File.SHA256 = domain::Digest(digest(d.infoBytes));
    } else if (kind != kControlInstallManifest) {
      auto it = candidates.find(o.File.Path.String());
      if (it == candidates.end()) return invalid();
      // Copied before the erase, which destroys the entry that the iterator points to.
      o.File = it->second.File;
      candidates.erase(it);
    }
    o.Class = kClassGeneratedControl;
    o.Control = kind;
    d.outputs.push_back(std::move(o));
  }
  return {};
}

// The later steps read what is set here: addGeneratedControls uses infoBytes, finishOutputs uses
// maxBytes and the package name. A profile without limits gives zero for all three bounds.
void fillDescription(descriptionData& d, const material& m, const Request& r, const nativeformat::Info& info,
                     const json::Value* profile) {
  const json::Value* limits = obj(profile->Find("limits"));
  d.maxBytes = materialNumber(limits, "max_output_bytes");
  d.maxFiles = materialNumber(limits, "max_output_files");
  d.maxMutable = materialNumber(limits, "max_mutable_bytes");
  d.info = info;
  d.infoBytes = r.InfoBytes;
  d.materialSHA256 = digest(m.encoded);
  d.pin = {r.Source.ID.String(), r.Identity.PackageRef.String(), r.Version.VersionID, r.ContentRevision,
           r.Version.ContentSHA256.String()};
}

// A default Description has no outputs and so matches nothing, even where its empty pin would
// equal the values compared.
bool Description::Matches(const domain::PackageIdentity& identity, const domain::InstalledVersion& version) const {
  return !f_.outputs.empty() && f_.pin.source == identity.SourceID.String() &&
         f_.pin.packageRef == identity.PackageRef.String() && f_.pin.version == version.VersionID &&
         f_.pin.sha256 == version.ContentSHA256.String();
}

std::vector<std::string> Description::OutputRoots() const {
  std::vector<std::string> out = {std::string(kNativeRoot), std::string(kManagedRoot)};
  out.insert(out.end(), f_.outputRoots.begin(), f_.outputRoots.end());
  return out;
}

namespace {

// The parsed Info.json's rules agree one by one with the profile's, and its
// dependencies are among the package's bindings.
Error matchRules(const nativeformat::Info& info, const json::Value* native, const json::Value* profile) {
  const auto& rules = arr(profile->Find("rules"));
  const auto& bindings = arr(native->Find("dependency_bindings"));
  // The sizes are compared first because the loop below indexes info.Rules by the profile's count.
  if (info.Rules.size() != rules.size() || arr(native->Find("server_rule_types")).size() != rules.size() ||
      info.Dependencies.size() != bindings.size()) {
    return invalid();
  }
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Targets are compared as written, so "Scripts" does not match "./Scripts".
    if (str(&rules[i], "type") != info.Rules[i].Type || str(&rules[i], "source_target") != info.Rules[i].Target) {
      return invalid();
    }
  }
  for (const std::string& name : info.Dependencies) {
    if (std::none_of(bindings.begin(), bindings.end(),
                     [&](const json::Value& b) { return str(&b, "package_name") == name; })) {
      return invalid();
    }
  }
  return {};
}

// The catalogue's mapping: a "." rule takes every file, any other rule the
// files under "Scripts/" without that prefix; every mapped file must be an
// immutable file or a control the package provides.
Error mapOutputs(descriptionData& d, const std::unordered_map<std::string, File>& files,
                 const json::Value* profile) {
  // Holds mapped files by destination until the profile claims them. Each claim removes its entry,
  // and whatever is left at the end makes the package invalid.
  candidateTable candidates;
  for (const json::Value& rule : arr(profile->Find("rules"))) {
    const std::string prefix = str(&rule, "destination_prefix");
    const bool whole = str(&rule, "source_target") == ".";
    for (const auto& [path, file] : files) {
      std::string part;
      if (whole) {
        part = path;
      } else if (path.starts_with("Scripts/")) {
        // Eight is the length of "Scripts/", so "Scripts/main.lua" becomes "main.lua" and lands at
        // the prefix plus "/main.lua".
        part = path.substr(8);
      } else {
        continue;
      }
      const std::string destination = prefix + "/" + part;
      Output o;
      o.File = file;
      o.File.Path = domain::RelativePath(destination);
      o.Class = kClassCode;
      o.Source = path;
      // Two files mapped to one destination are refused, not overwritten. The map's iteration
      // order is unspecified, so otherwise the winner could vary; finishOutputs sorts the outputs
      // later for the same reason.
      if (!candidates.emplace(destination, std::move(o)).second) return invalid();
    }
  }
  for (const json::Value& entry : arr(profile->Find("immutable_files"))) {
    auto it = candidates.find(str(&entry, "relative_path"));
    // A second entry for the same path fails here too, because the first one has already removed
    // its candidate.
    if (it == candidates.end() || materialNumber(&entry, "size_bytes") != it->second.File.Size ||
        str(&entry, "sha256") != it->second.File.SHA256.String()) {
      return invalid();
    }
    d.outputs.push_back(std::move(it->second));
    candidates.erase(it);
  }
  QB_CHECK(addGeneratedControls(d, candidates, profile));
  // Checked before finishOutputs adds the mutable paths, so these do not count towards maxFiles.
  if (!candidates.empty() || d.outputs.size() > d.maxFiles) return invalid();
  return finishOutputs(d, profile);
}

}  // namespace

// Without a Material the result has no qualification, which describe refuses in its first step.
material materialOf(const Request& r) {
  material m;
  if (r.Material == nullptr) return m;
  m.kind = r.Material->Kind();
  m.encoded = r.Material->JSON();
  m.qualification = r.Material->CatalogQualification(r.Source, r.Identity, r.Version.VersionID);
  return m;
}

Result<Description> Describe(const Request& r) { return describe(materialOf(r), r); }

Result<Description> describe(const material& m, const Request& r) {
  // 1. The package version is qualified by the document, with this content.
  if (!m.qualification || m.kind != "integration" || r.Version.Validate() ||
      m.qualification->ContentSHA256 != r.Version.ContentSHA256 ||
      m.qualification->ContentRevision != r.ContentRevision) {
    return Fail(invalid());
  }
  // 2. The driver.
  const json::Value body = decodeLoose(m.encoded);
  if (!body.is_object() || str(obj(body.Find("native_deployment")), "driver") != kDriver) return Fail(invalid());
  // 3, 4. The package's declaration and its output profile; the last match
  // wins each time.
  const json::Value* native = nullptr;
  // native and profile point into body, which therefore has to live until the outputs are mapped.
  for (const json::Value& entry : arr(body.Find("catalog_qualifications"))) {
    if (str(&entry, "package_ref") == r.Identity.PackageRef.String() && str(&entry, "version_id") == r.Version.VersionID &&
        str(obj(entry.Find("source_ref")), "id") == r.Source.ID.String()) {
      // A later match without a native_package object sets native back to null, and the package is
      // then refused in step 5.
      native = obj(entry.Find("native_package"));
    }
  }
  const json::Value* profile = nullptr;
  const std::string profileRef = str(native, "output_profile_ref");
  for (const json::Value& entry : arr(body.Find("output_profiles"))) {
    // The object check matters when the package names no profile: the missing reference and the
    // ref of a non-object entry both read as empty and would compare equal.
    if (obj(&entry) != nullptr && str(&entry, "ref") == profileRef) profile = &entry;
  }
  // 5. Info.json against the declaration.
  auto info = nativeformat::ParseInfo(r.InfoBytes);
  const std::string infoDigest = digest(r.InfoBytes);
  // The null checks come first because the steps after this one dereference info, native and
  // profile without asking again.
  if (!info || native == nullptr || profile == nullptr || str(native, "package_name") != info->PackageName ||
      str(native, "package_version") != info->Version || str(native, "min_revision") != info->MinRevision ||
      str(native, "info_sha256") != infoDigest) {
    return Fail(invalid());
  }
  // 6. Rules.
  QB_CHECK(matchRules(*info, native, profile));
  // 7. The source tree.
  auto tree = sourceTree(r.Files);
  if (!tree || tree->digest != str(native, "package_tree_sha256")) return Fail(invalid());
  // 8. The root Info.json is the one given.
  auto root = tree->files.find("Info.json");
  // The managed info output is described from r.InfoBytes, so those bytes must be the very file
  // that the source tree holds at its root.
  if (root == tree->files.end() || root->second.Size != r.InfoBytes.size() ||
      root->second.SHA256.String() != infoDigest) {
    return Fail(invalid());
  }
  // 9. The description.
  Description out;
  descriptionData& d = descriptionFields::of(out);
  d.directory = materialNumber(native, "source_directory_id");
  fillDescription(d, m, r, *info, profile);
  // 10. Dependencies; a later binding of a name replaces an earlier one.
  for (const json::Value& b : arr(native->Find("dependency_bindings"))) {
    d.dependencies[str(&b, "package_name")] = bindingPin(&b);
  }
  // 11. Shared enablement.
  d.sharedName = sharedBinding(native);
  // 12. Outputs.
  if (Error err = mapOutputs(d, tree->files, profile); err) return Fail(err);
  return out;
}

}  // namespace qb::modmanager::executor::native::palworld
