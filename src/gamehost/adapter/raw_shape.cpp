// The raw shape check: what typed reading cannot see. Strict reading lets a
// repeated key's last value win, turns null and absent members into zero
// values and knows nothing of which sections a protocol minor carries; this
// reads the same bytes as a plain tree and closes those gaps.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/reader.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest_validation.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {

namespace {

using Keys = std::initializer_list<std::string_view>;

// Starts from the strict options and relaxes two of them. Repeated keys and nulls have to survive
// the reading, so that the checks below can find them and refuse them with their own messages.
json::ReadOptions treeOptions() {
  json::ReadOptions opts = canonicaljson::detail::strictOptions().read;
  opts.allow_duplicate_keys = true;
  opts.allow_null = true;
  return opts;
}

// Document order, depth first: the first repeat a streaming reader would meet.
Error duplicateKeyIn(const json::Value& v) {
  if (v.is_array()) {
    for (const json::Value& e : v.array()) QB_CHECK(duplicateKeyIn(e));
  } else if (v.is_object()) {
    // Every repeat reads the same, so which one is met first does not
    // matter: a large object's keys go through a hash set.
    const json::Value::Object& members = v.object();
    bool repeated = false;
    // Up to 16 members are compared pairwise, at most 120 comparisons and no allocation. Beyond
    // that the quadratic cost would grow, so the hash set takes over. Both branches must agree on
    // the answer.
    if (members.size() <= 16) {
      for (std::size_t i = 1; i < members.size() && !repeated; ++i) {
        // The flag stands in both loop conditions, so one hit ends the inner and the outer loop.
        // Empty and single-member objects never enter them.
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[i].key == members[j].key;
      }
    } else {
      // The set holds views of the keys stored in members, which is not changed while the set
      // exists.
      std::unordered_set<std::string_view> seen;
      seen.reserve(members.size());
      for (const json::Member& m : members) {
        if (!seen.insert(m.key).second) {
          repeated = true;
          break;
        }
      }
    }
    // An object's own keys are judged before the walk descends into its values. Only keys are
    // compared, so a repeat with an equal value is refused too.
    if (repeated) return invalid("manifest contains a duplicate object key");
    for (const json::Member& m : members) QB_CHECK(duplicateKeyIn(m.value));
  }
  return {};
}

// A repeated key in any object of the tree, reported as the whole shape failing.
Error rejectDuplicateObjectKeys(const json::Value& root) {
  // The inner error already carries the manifest error's prefix, so the finished message contains
  // that prefix twice: once in front and once after "manifest JSON shape is invalid: ". The tests
  // compare this exact text.
  if (Error err = duplicateKeyIn(root)) return invalid("manifest JSON shape is invalid: " + err.Message());
  return {};
}

// The first value of payload as a tree, refusing a repeated key in any
// object and a second value after it; reported as the whole shape failing.
Result<json::Value> rejectDuplicateObjectKeys(std::string_view payload) {
  const json::ReadOptions opts = treeOptions();
  Result<json::Value> doc = json::Parse(payload, opts);
  // Trailing data is handled apart from other read errors, because what follows the first value
  // decides which message applies.
  if (!doc && Is(doc.error(), json::ErrTrailingData)) {
    // A further token after the value is a second document; bytes that do
    // not even begin one are left to the tree reading to refuse.
    const json::ReadError* at = As<json::ReadError>(doc.error());
    // Without a position the rest is taken as empty, and the offset is capped at the payload's
    // size because substr throws beyond it.
    std::string_view rest = payload.substr(at == nullptr ? payload.size() : std::min(at->offset, payload.size()));
    Result<json::Value> next = json::Parse(rest, opts);
    // For a manifest followed by " {}" the rest parses, so there are multiple values. With " {}
    // {}" it fails on trailing data of its own, which still proves a second value was read. With "
    // ]" no value can be read and the message below applies.
    if (next || Is(next.error(), json::ErrTrailingData)) return Fail(invalid("manifest contains multiple JSON values"));
    return Fail(invalid("manifest JSON cannot be inspected"));
  }
  if (!doc) return Fail(invalid("manifest JSON shape is invalid: " + doc.error().Message()));
  // Passing the tree selects the overload above, not this function again. Its error already has
  // the shape prefix and is returned without another one.
  QB_CHECK(rejectDuplicateObjectKeys(*doc));
  return doc;
}

// Searches the whole tree, arrays included, and stops at the first null. Scalars other than null
// fall through to false.
bool containsNull(const json::Value& v) {
  if (v.is_null()) return true;
  if (v.is_array()) {
    for (const json::Value& e : v.array()) {
      if (containsNull(e)) return true;
    }
  } else if (v.is_object()) {
    for (const json::Member& m : v.object()) {
      if (containsNull(m.value)) return true;
    }
  }
  return false;
}

// Tells only whether the key is there, not what it holds. A null pointer or a value that is not an
// object counts as not having it, so optional members can be tested without checking the parent
// first.
bool hasKey(const json::Value* object, std::string_view key) {
  return object != nullptr && object->is_object() && object->Find(key) != nullptr;
}

// The building block of the required-key checks. It looks at presence alone: extra keys are
// accepted and the types of the values are not examined. A null pointer gives false, so the result
// of Find can be passed straight in and an absent object fails like an incomplete one.
bool objectHasKeys(const json::Value* v, Keys keys) {
  if (v == nullptr || !v->is_object()) return false;
  for (std::string_view k : keys) {
    if (v->Find(k) == nullptr) return false;
  }
  return true;
}

// An empty array passes, since no element breaks the rule; an absent member or any other type
// fails. Required arrays can therefore be empty here, and [{"field_id": 1}] passes for the key
// field_id because the value's type is not looked at.
bool arrayObjectsHaveKeys(const json::Value* v, Keys keys) {
  if (v == nullptr || !v->is_array()) return false;
  for (const json::Value& e : v->array()) {
    if (!objectHasKeys(&e, keys)) return false;
  }
  return true;
}

// A lookup that tolerates a null or non-object parent by giving null, which objectHasKeys and
// arrayObjectsHaveKeys then report as a failure.
const json::Value* memberOf(const json::Value* object, std::string_view key) {
  return object != nullptr && object->is_object() ? object->Find(key) : nullptr;
}

// The elements of v when it is an array, none otherwise.
const json::Value::Array& elements(const json::Value* v) {
  // Static, because a reference is returned and has to stay valid after the call. Loops over a
  // missing or mistyped member then simply run zero times.
  static const json::Value::Array none;
  return v != nullptr && v->is_array() ? v->array() : none;
}

// Checks the inside of each installation profile. validateShapeOf has by then confirmed the keys
// of every profile, layout and dependency_bindings among them, but the function repeats the basic
// type tests before it dereferences anything.
Error validateInstallationShape(const json::Value* profiles) {
  if (profiles == nullptr || !profiles->is_array()) return invalid("installation profiles must be an array");
  for (const json::Value& p : profiles->array()) {
    if (!p.is_object()) return invalid("installation profile must be an object");
    if (!arrayObjectsHaveKeys(p.Find("artifact_bindings"), {"artifact_id", "install_target"})) {
      return invalid("installation artifact bindings contain an object missing a required field");
    }
    // An optional member: leaving it out is fine, but once present it must be an array of complete
    // objects. entrypoint_environment below follows the same pattern, and native_mod_installer
    // does so as a single object.
    if (hasKey(&p, "file_copies") &&
        !arrayObjectsHaveKeys(p.Find("file_copies"), {"source_relative_path", "target_relative_path"})) {
      return invalid("installation file copies contain an object missing a required field");
    }
    if (hasKey(&p, "entrypoint_environment") &&
        !arrayObjectsHaveKeys(p.Find("entrypoint_environment"), {"name", "game_directories"})) {
      return invalid("installation entrypoint environment contains an object missing a required field");
    }
    if (hasKey(&p, "native_mod_installer") && !objectHasKeys(p.Find("native_mod_installer"), {"kind", "enabled_field_id"})) {
      return invalid("native mod installer is missing a required field");
    }
    if (const json::Value* bindings = p.Find("dependency_bindings")) {
      // Tested apart from the elements to give two messages: {} is reported as not being an array,
      // [{"java_majors": [17]}] as missing a required field.
      if (!bindings->is_array()) return invalid("installation dependency bindings must be an array");
      if (!arrayObjectsHaveKeys(bindings, {"dependency_id"})) {
        return invalid("installation dependency bindings contain an object missing a required field");
      }
    }
    const json::Value* layout = p.Find("layout");
    // Also refuses a null layout, so the pointer can be dereferenced afterwards. save_roots and
    // log_roots are only required to be present; their elements are not inspected here.
    if (!objectHasKeys(layout, {"mutable_roots", "config_bindings", "save_roots", "log_roots"})) {
      return invalid("installation layout is missing a required field");
    }
    if (!arrayObjectsHaveKeys(layout->Find("mutable_roots"), {"relative_path", "purpose"}) ||
        !arrayObjectsHaveKeys(layout->Find("config_bindings"), {"render_profile_id", "target_relative_path"})) {
      return invalid("installation layout contains an object missing a required field");
    }
  }
  return {};
}

// Looks one level deeper than the section checks in validateShapeOf and has to run after them. Its
// loops go through elements(), which treats a value that is not an array as empty, so a section of
// the wrong type is not reported from those loops.
Error validateNestedProfileShapes(const json::Value& root) {
  // Legacy artifacts occur only below protocol minor 7; from minor 7 on validateShapeOf has
  // already refused the member, and this block is skipped.
  if (const json::Value* artifacts = root.Find("distribution_artifacts")) {
    for (const json::Value& a : elements(artifacts)) {
      if (!objectHasKeys(memberOf(&a, "integrity"),
                         {"size_bytes", "sha256", "publisher_signature_policy", "publisher_key_reference"})) {
        return invalid("artifact integrity is missing a required field");
      }
    }
  }
  for (const json::Value& profile : elements(root.Find("config_render_profiles"))) {
    for (const json::Value& m : elements(memberOf(&profile, "mappings"))) {
      // One of the six sources is enough, and they are not counted. A mapping that is not an
      // object has none of them, so it is refused here, before the calls to m.Find below.
      bool sourced = false;
      for (std::string_view k : {"field_id", "port_value_source", "system_value_source", "license_acceptance_source",
                                 "managed_path_source", "literal_value"}) {
        sourced = sourced || hasKey(&m, k);
      }
      if (!sourced) return invalid("config render mapping is missing a value source");
      if (hasKey(&m, "managed_path_source") && !objectHasKeys(m.Find("managed_path_source"), {"instance_relative_path"})) {
        return invalid("managed path value source is missing its signed path");
      }
      if (!objectHasKeys(&m, {"destination_key", "value_encoding", "missing_value_behavior"})) {
        return invalid("config render mapping is missing a required field");
      }
    }
  }
  for (const json::Value& h : elements(root.Find("health_profiles"))) {
    if (!arrayObjectsHaveKeys(memberOf(&h, "result_fields"), {"field", "value_kind"})) {
      return invalid("health result field is missing a required field");
    }
  }
  for (const json::Value& s : elements(root.Find("save_profiles"))) {
    // recursive has to be written out for every entry, whatever its kind. Typed reading would turn
    // a missing one into false without a trace, and the same goes for the flags under validation.
    if (!arrayObjectsHaveKeys(memberOf(&s, "save_set"), {"relative_path", "kind", "recursive"}) ||
        !objectHasKeys(memberOf(&s, "validation"), {"archive_format", "max_entries", "max_total_uncompressed_bytes",
                                                  "forbid_links_and_devices", "exclude_configuration",
                                                  "exclude_secrets"})) {
      return invalid("save profile is missing a required nested field");
    }
  }
  for (const json::Value& p : elements(root.Find("player_profiles"))) {
    // list_query may be absent. hasKey also confirms that p is an object before Find is called on
    // it.
    if (hasKey(&p, "list_query") &&
        !objectHasKeys(p.Find("list_query"), {"command", "response_format", "platform_id_format", "empty_response"})) {
      return invalid("player list query is missing a required field");
    }
    if (!arrayObjectsHaveKeys(memberOf(&p, "actions"), {"action", "risk_level"})) {
      return invalid("player permission is missing a required field");
    }
  }
  const json::Value* recipes = root.Find("recipes");
  // Each recipe must be present before the loop below looks inside it, so that an absent recipe
  // and an incomplete one get different messages. The two lists of six names have to be kept the
  // same.
  if (!objectHasKeys(recipes, {"install", "update", "verify", "start", "stop", "health"})) {
    return invalid("recipe set is missing a required recipe");
  }
  for (std::string_view name : {"install", "update", "verify", "start", "stop", "health"}) {
    if (!objectHasKeys(recipes->Find(name), {"required_capabilities", "steps", "rollback_steps"})) {
      return invalid("recipe is missing a required field");
    }
  }
  const json::Value* locales = root.Find("locales");
  if (locales == nullptr || !locales->is_object()) return invalid("locales must be an object");
  // The member names are locale tags chosen by the manifest, so the object is walked instead of
  // being looked up by fixed keys. An empty object passes.
  for (const json::Member& m : locales->object()) {
    if (!objectHasKeys(&m.value, {"locale", "entries", "entries_sha256"})) {
      return invalid("locale resource is missing a required field");
    }
  }
  return {};
}

// Takes a possibly null pointer, since objectHasKeys refuses null. The checks go from the schema
// to its groups, fields and grammar, then into each field.
Error validateConfigurationShape(const json::Value* schema) {
  if (!objectHasKeys(schema, {"schema_revision", "groups", "fields", "advanced_grammar", "capability_requirements"})) {
    return invalid("configuration schema is missing a required field");
  }
  const json::Value* fields = schema->Find("fields");
  // Also proves that fields is an array of objects, on which the loop below relies when it
  // dereferences the pointer and calls Find on the elements.
  if (!arrayObjectsHaveKeys(schema->Find("groups"), {"group_id", "label_key", "order", "collapsible", "default_expanded"}) ||
      !arrayObjectsHaveKeys(fields, {"field_id", "group_id", "label_key", "value_kind", "required", "depends_on",
                                     "secret", "restart_required", "ui_hint", "order"}) ||
      !objectHasKeys(schema->Find("advanced_grammar"), {"enabled", "max_entries", "name_kind", "name_max_length",
                                                        "allowed_value_kinds", "string_value_max_length",
                                                        "case_sensitive"})) {
    return invalid("configuration schema contains an object missing a required field");
  }
  for (const json::Value& f : fields->array()) {
    // The constraint objects and enum_options are optional for a field, but must be complete when
    // given.
    if (hasKey(&f, "number_constraints") && !objectHasKeys(f.Find("number_constraints"), {"minimum", "maximum", "step"})) {
      return invalid("number constraint is missing a required field");
    }
    if (hasKey(&f, "string_constraints") &&
        !objectHasKeys(f.Find("string_constraints"), {"min_length", "max_length", "format"})) {
      return invalid("string constraint is missing a required field");
    }
    if (hasKey(&f, "enum_options") && !arrayObjectsHaveKeys(f.Find("enum_options"), {"value", "label_key"})) {
      return invalid("enum option is missing a required field");
    }
    // The key itself was required above; here it must also be an array. A field that depends on
    // nothing writes an empty one.
    if (!arrayObjectsHaveKeys(f.Find("depends_on"), {"field_id", "operator", "values"})) {
      return invalid("dependency is missing a required field");
    }
  }
  return {};
}

// Everything after the reading: nulls, required keys and the minor gates.
Error validateShapeOf(const json::Value& root) {
  // Comes first, so that in every later check a key that is present also has a value other than
  // null.
  if (containsNull(root)) return invalid("manifest cannot contain JSON null");
  // The keys required at every protocol minor. Members whose presence depends on the minor, such
  // as distribution_artifacts and installation_profiles, are left out and decided below.
  if (!objectHasKeys(&root, {"manifest_version", "game_id", "adapter_revision", "adapter_protocol_version",
                             "node_version_range", "capabilities", "required_capabilities", "release_evidence_id",
                             "supported_platforms", "port_bundle", "config_render_profiles", "process_profiles",
                             "health_profiles", "save_profiles", "mod_profiles", "player_profiles", "recipes",
                             "configuration_schema", "locales", "canonical_sha256", "signing_key_id", "signature"})) {
    return invalid("manifest is missing a required top-level field");
  }
  const json::Value* protocol = root.Find("adapter_protocol_version");
  if (!objectHasKeys(protocol, {"major", "minor"}) ||
      !objectHasKeys(root.Find("node_version_range"), {"minimum", "maximum_exclusive"})) {
    return invalid("version object is missing a required field");
  }
  // Typed reading has already held minor to an integer.
  const std::int64_t minor = protocol->Find("minor")->Int64().value_or(0);
  // Minor 0 may leave the declarations out. If it carries them anyway, their shape is checked
  // further down like any other.
  if (minor > 0 && !hasKey(&root, "capability_declarations")) {
    return invalid("protocol minor one requires capability declarations");
  }
  // The two layouts exclude each other, and presence alone decides. Minor 6 with
  // "installation_profiles": [] is refused, and so is minor 7 with "distribution_artifacts": [].
  // stop_profile is forbidden below 7 and optional from there on.
  if (minor < 7) {
    if (!hasKey(&root, "distribution_artifacts")) return invalid("manifest is missing a required top-level field");
    if (hasKey(&root, "installation_profiles")) return invalid("installation profiles require protocol minor seven");
    if (hasKey(&root, "stop_profile")) return invalid("stop profile requires protocol minor seven");
  } else {
    if (!hasKey(&root, "installation_profiles")) return invalid("protocol minor seven requires installation profiles");
    if (hasKey(&root, "distribution_artifacts")) {
      return invalid("minor seven manifests must not carry legacy distribution artifacts");
    }
  }

  if (const json::Value* probe = root.Find("public_probe_profile")) {
    if (!objectHasKeys(probe, {"checks"})) return invalid("public probe profile shape is incomplete");
    if (!arrayObjectsHaveKeys(probe->Find("checks"), {"port_id", "protocol"})) {
      return invalid("public probe check shape is incomplete");
    }
  }

  // A creation profile makes the top-level display object mandatory as well. Without one, display
  // is not examined here.
  if (const json::Value* creation = root.Find("creation_profile")) {
    if (!objectHasKeys(creation, {"resource_policy", "workload_estimate", "backup_policy"}) ||
        !objectHasKeys(root.Find("display"), {"display_name_key", "short_description_key", "publisher_label_key",
                                              "suggested_instance_name_key", "port_purpose_label_keys"})) {
      return invalid("creation profile shape is incomplete");
    }
    if (!objectHasKeys(creation->Find("resource_policy"),
                       {"memory_limit_bytes", "cpu_weight", "cpu_limit_millicores", "disk_reserve_bytes",
                        "disk_reserve_percent", "restart_on_host_boot", "estimate_revision"}) ||
        !objectHasKeys(creation->Find("workload_estimate"), {"install_bytes", "save_bytes", "temporary_bytes"}) ||
        !objectHasKeys(creation->Find("backup_policy"),
                       {"enabled", "retention_count", "retention_days", "capacity_bytes"})) {
      return invalid("creation policy shape is incomplete");
    }
  }

  // The outer keys are checked before the loop, so every element is known to be an object when
  // Find is called on it.
  if (const json::Value* declarations = root.Find("capability_declarations")) {
    if (!arrayObjectsHaveKeys(declarations, {"capability", "official_evidence", "signature", "revocation"})) {
      return invalid("capability declaration is missing a required field");
    }
    for (const json::Value& d : declarations->array()) {
      if (!objectHasKeys(d.Find("official_evidence"),
                         {"evidence_id", "official_source_id", "content_sha256", "observed_at"}) ||
          !objectHasKeys(d.Find("signature"), {"algorithm", "signing_key_id", "signature"}) ||
          !objectHasKeys(d.Find("revocation"), {"status", "registry_revision", "checked_at"})) {
        return invalid("capability declaration contains an incomplete security gate");
      }
    }
  }

  struct Section {
    std::string_view key;
    Keys keys;
  };
  // Keys only points at its list of names. Brace initialisation of these plain aggregates keeps
  // the lists alive as long as the array itself; a Section constructor taking Keys would leave the
  // pointers dangling. The row order decides which broken section is reported first.
  const Section sections[] = {
      {"supported_platforms", {"platform_id", "os_family", "os_release", "architecture", "display_key", "availability"}},
      {"port_bundle",
       {"port_id", "purpose", "protocol", "default_listen_port", "default_join_port", "exposure", "required"}},
      {"config_render_profiles", {"render_profile_id", "renderer", "target_relative_path", "mappings"}},
      {"save_profiles", {"save_profile_id", "save_set", "consistency_profile", "validation", "restore_scope"}},
      {"mod_profiles",
       {"mod_profile_id", "official_source_id", "source_profile", "mod_id_kind", "install_relative_path", "operations",
        "publisher_signature_policy", "allow_install_scripts", "rollback_required"}},
      {"player_profiles", {"player_profile_id", "protocol_profile", "actions"}},
  };
  for (const Section& s : sections) {
    if (!arrayObjectsHaveKeys(root.Find(s.key), s.keys)) {
      return invalid(std::string(s.key) + " contains an object missing a required field");
    }
  }

  if (minor < 7 &&
      !arrayObjectsHaveKeys(root.Find("distribution_artifacts"), {"distribution_artifact_id", "official_source_id",
                                                                  "artifact_reference", "platform_ids", "integrity"})) {
    return invalid("distribution_artifacts contains an object missing a required field");
  }

  const json::Value* processes = root.Find("process_profiles");
  bool processesHold = arrayObjectsHaveKeys(processes, {"process_profile_id", "working_directory_relative_path", "argv",
                                                        "inherit_environment", "graceful_stop_timeout_seconds"});
  // Below minor 7 each process must also name its executable. Either failure gives the same
  // message, so a manifest is not told which of the two key sets was incomplete.
  if (processesHold && minor < 7) processesHold = arrayObjectsHaveKeys(processes, {"executable_relative_path"});
  if (!processesHold) return invalid("process_profiles contains an object missing a required field");

  if (minor >= 7) {
    const json::Value* installation = root.Find("installation_profiles");
    if (!arrayObjectsHaveKeys(installation, {"profile_id", "platform_ids", "source_id", "provider",
                                             "compatibility_profile_id", "artifact_bindings", "dependency_bindings",
                                             "layout", "update_policy"})) {
      return invalid("installation_profiles contains an object missing a required field");
    }
    // The profiles' own keys are confirmed first, so an absent layout is reported as a missing
    // installation_profiles field and not as an incomplete layout.
    QB_CHECK(validateInstallationShape(installation));
  }

  // Left to the end because these checks assume that the sections above have their basic shape. If
  // both levels are broken, the outer one is reported.
  QB_CHECK(validateNestedProfileShapes(root));
  return validateConfigurationShape(root.Find("configuration_schema"));
}

}  // namespace

// For manifest text: the only entry that can notice a second value after the first, since a parsed
// tree no longer shows it.
Error validateRawShape(std::string_view payload) {
  json::Value root = QB_TRY(rejectDuplicateObjectKeys(payload));
  return validateShapeOf(root);
}

// For a caller that already holds the tree. Repeated keys can be found only if the reading that
// built the tree kept them, as treeOptions does.
Error validateRawShape(const json::Value& root) {
  QB_CHECK(rejectDuplicateObjectKeys(root));
  return validateShapeOf(root);
}

}  // namespace qb::gamehost::adapter
