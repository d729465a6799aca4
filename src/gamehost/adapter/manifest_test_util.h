// Test manifests made by hand: a realistic manifest body, and its signing
// by tools independent of the code under test (python3 for the canonical
// form, sha256sum for the digest, the openssl tool for Ed25519).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "gamehost/adapter/load.h"
#include "support/ed25519_cli.h"
#include "support/run_command.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost::adapter::testutil {

// This is the release_evidence_id inside kManifestBody. The body is one literal and repeats these
// constants by hand, so a change to one of them has to be made in both places.
inline constexpr std::string_view kEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5e";
// Names the official evidence of the fixture's player-count declaration, and of the declarations
// that SignedDeclaration builds.
inline constexpr std::string_view kCapabilityEvidenceID = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b60";
// The content digest in the fixture's declaration. SignedDeclaration puts it both into the signed
// message and into the document, and the two must agree for the signature to match the
// declaration.
inline constexpr std::string_view kCapabilityContentSHA256 =
    "8e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809";
// Used in kManifestBody for the manifest and for its capability declaration, and the default key
// name in SignedDeclaration. A keyring has to hold the public key under this name for a lookup to
// find it.
inline constexpr std::string_view kSigningKeyID = "adapter-key-1";

// A manifest of protocol minor 19 for two platforms, with every group of the
// document filled, in the white space and key order a person would write;
// numbers with fractions included, so the canonical form has work to do.
inline constexpr std::string_view kManifestBody = R"json({
  "manifest_version": 1,
  "game_id": "valheim",
  "adapter_protocol_version": {"major": 1, "minor": 19},
  "node_version_range": {"minimum": "0.1.0", "maximum_exclusive": "1.0.0"},
  "capabilities": ["player-count"],
  "capability_declarations": [
    {"capability": "player-count",
     "official_evidence": {"evidence_id": "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b60", "official_source_id": "valve_a2s",
                           "content_sha256": "8e2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809",
                           "observed_at": "2026-11-02T08:00:00Z"},
     "signature": {"algorithm": "ED25519", "signing_key_id": "adapter-key-1",
                   "signature": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
     "revocation": {"status": "ACTIVE", "registry_revision": 5, "checked_at": "2026-11-03T08:00:00Z"}}
  ],
  "required_capabilities": ["process-v2", "config_render_v1", "DISTRIBUTION_V2", "health-query-v1"],
  "release_evidence_id": "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5e",
  "supported_platforms": [
    {"platform_id": "windows-amd64", "os_family": "WINDOWS_DESKTOP", "os_release": "10.0",
     "architecture": "AMD64", "display_key": "platform.windows", "availability": "AVAILABLE"},
    {"platform_id": "ubuntu-amd64", "os_family": "UBUNTU", "os_release": "22.04,24.04",
     "architecture": "AMD64", "display_key": "platform.ubuntu", "availability": "AVAILABLE"}
  ],
  "installation_profiles": [
    {"profile_id": "steam_windows", "platform_ids": ["windows-amd64"], "source_id": "steam_official",
     "provider": "STEAMCMD", "compatibility_profile_id": "valheim_1",
     "artifact_bindings": [],
     "dependency_bindings": [],
     "layout": {"mutable_roots": [{"relative_path": "install/worlds", "purpose": "DATA"},
                                  {"relative_path": "install/config", "purpose": "CONFIG_EFFECTIVE"}],
                "config_bindings": [{"render_profile_id": "server_config", "target_relative_path": "install/config/server.cfg"}],
                "save_roots": ["install/worlds"], "log_roots": ["install/logs"]},
     "update_policy": "MANUAL_FORWARD_ONLY", "game_entrypoint": "valheim_server.exe"},
    {"profile_id": "steam_ubuntu", "platform_ids": ["ubuntu-amd64"], "source_id": "steam_official",
     "provider": "STEAMCMD", "compatibility_profile_id": "valheim_1", "artifact_bindings": [],
     "dependency_bindings": [],
     "layout": {"mutable_roots": [], "config_bindings": [], "save_roots": [], "log_roots": []},
     "update_policy": "MANUAL_FORWARD_ONLY"}
  ],
  "stop_profile": {"mechanism": "OS_SIGNAL", "signal": "SIGTERM", "timeout_seconds": 30},
  "port_bundle": [
    {"port_id": "game", "purpose": "GAME", "protocol": "UDP", "default_listen_port": 2456,
     "default_join_port": 2456, "exposure": "INSTANCE_LOCAL", "required": true}
  ],
  "config_render_profiles": [
    {"render_profile_id": "server_config", "renderer": "INI", "target_relative_path": "install/server.cfg",
     "mappings": [
       {"field_id": "server_name", "destination_key": "Name", "destination_section": "Server",
        "value_encoding": "STRING", "missing_value_behavior": "FAIL"},
       {"destination_key": "Port", "value_encoding": "INTEGER", "missing_value_behavior": "FAIL",
        "port_value_source": {"port_id": "game", "port_value": "LISTEN_PORT"}},
       {"destination_key": "Rate", "value_encoding": "DECIMAL", "missing_value_behavior": "FAIL",
        "literal_value": 1.50}
     ]}
  ],
  "process_profiles": [
    {"process_profile_id": "server", "executable_relative_path": "install/valheim_server.exe",
     "working_directory_relative_path": "install",
     "argv": [{"kind": "LITERAL", "value": "-nographics"},
              {"kind": "FIELD_VALUE", "field_id": "server_name", "prefix": "", "suffix": "",
               "omit_if_unset": false, "preceding_literal": "-name"}],
     "inherit_environment": false, "graceful_stop_timeout_seconds": 60}
  ],
  "health_profiles": [
    {"health_profile_id": "alive", "kind": "PROCESS_ALIVE", "process_profile_id": "server",
     "result_fields": [{"field": "HEALTHY", "value_kind": "BOOLEAN"}]},
    {"health_profile_id": "query", "kind": "UDP_QUERY_PROFILE", "port_id": "game",
     "query_profile": "SOURCE_A2S_INFO_V1", "timeout_milliseconds": 2000,
     "result_fields": [{"field": "PLAYER_COUNT", "value_kind": "INTEGER"}]}
  ],
  "player_count_profiles": [
    {"profile_id": "valheim-log", "platform_ids": ["windows-amd64", "ubuntu-amd64"],
     "kind": "VALHEIM_NATIVE_LOG_COUNT_V1", "log_relative_path": "logs/server.log", "upstream_versions": ["0.217.46"]}
  ],
  "save_profiles": [],
  "mod_profiles": [],
  "player_profiles": [],
  "recipes": {
    "install": {"required_capabilities": ["distribution-v2"],
                "steps": [{"step_id": "fetch", "primitive": "DISTRIBUTION", "required_capability": "distribution-v2",
                           "operation": "ACQUIRE", "installation_profile_id": "SELECTED_PLATFORM"},
                          {"step_id": "activate", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
                           "operation": "ACTIVATE", "installation_profile_id": "steam_windows"}],
                "rollback_steps": []},
    "update": {"required_capabilities": ["DISTRIBUTION_V2", "PROCESS_V2"],
               "steps": [{"step_id": "halt", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
                          "operation": "GRACEFUL_STOP", "process_profile_id": "server"},
                         {"step_id": "fetch", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V2",
                          "operation": "ACQUIRE", "installation_profile_id": "SELECTED_PLATFORM"}],
               "rollback_steps": []},
    "verify": {"required_capabilities": ["PROCESS_V2"],
               "steps": [{"step_id": "alive", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
                          "operation": "CHECK_ALIVE", "process_profile_id": "server"}],
               "rollback_steps": []},
    "start": {"required_capabilities": ["PROCESS_V2", "HEALTH_QUERY_V1"],
              "steps": [{"step_id": "launch", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
                         "operation": "START", "process_profile_id": "server"},
                        {"step_id": "probe", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
                         "operation": "QUERY", "health_profile_id": "query"}],
              "rollback_steps": [{"step_id": "halt", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
                                  "operation": "FORCE_TERMINATE", "process_profile_id": "server"}]},
    "stop": {"required_capabilities": ["PROCESS_V2"],
             "steps": [{"step_id": "halt", "primitive": "PROCESS", "required_capability": "PROCESS_V2",
                        "operation": "GRACEFUL_STOP", "process_profile_id": "server"}],
             "rollback_steps": []},
    "health": {"required_capabilities": ["HEALTH_QUERY_V1"],
               "steps": [{"step_id": "probe", "primitive": "HEALTH_QUERY", "required_capability": "HEALTH_QUERY_V1",
                          "operation": "QUERY", "health_profile_id": "alive"}],
               "rollback_steps": []}
  },
  "configuration_schema": {
    "schema_revision": "4b1d0e6c8a2f3b5d7e9f1a3c5e7b9d1f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b",
    "groups": [{"group_id": "general", "label_key": "group.general", "order": 1, "collapsible": false,
                "default_expanded": true}],
    "fields": [
      {"field_id": "server_name", "group_id": "general", "label_key": "field.server_name", "value_kind": "STRING",
       "required": true, "default_value": "Valheim",
       "string_constraints": {"min_length": 1, "max_length": 64, "format": "PLAIN"},
       "depends_on": [], "secret": false, "restart_required": true, "ui_hint": "SINGLE_LINE", "order": 1},
      {"field_id": "rate", "group_id": "general", "label_key": "field.rate", "value_kind": "DECIMAL",
       "required": false, "default_value": 1.0,
       "number_constraints": {"minimum": 0.5, "maximum": 2.50, "step": 0.25},
       "depends_on": [{"field_id": "server_name", "operator": "IS_SET", "values": []}],
       "secret": false, "restart_required": false, "ui_hint": "SLIDER", "order": 2}
    ],
    "advanced_grammar": {"enabled": false, "max_entries": 0, "name_kind": "ASCII_IDENTIFIER", "name_max_length": 64,
                         "allowed_value_kinds": [], "string_value_max_length": 256, "case_sensitive": true},
    "capability_requirements": []
  },
  "locales": {
    "zh-CN": {"locale": "zh-CN",
              "entries": {
                          "field.server_name": "服务器名称",
                          "field.rate": "速率",
                          "group.general": "常规",
                          "platform.windows": "Windows",
                          "platform.ubuntu": "Ubuntu",
                          "game.name": "Valheim",
                          "game.description": "维京生存游戏",
                          "game.publisher": "Iron Gate",
                          "game.instance": "我的服务器",
                          "port.game": "游戏端口"},
              "entries_sha256": "b83fc05f1f4d9e914709fee4966fbf6306cf2c4ce70b4d0ddc591f51b0f0b831"}
  },
  "display": {"display_name_key": "game.name", "short_description_key": "game.description",
              "publisher_label_key": "game.publisher", "suggested_instance_name_key": "game.instance",
              "port_purpose_label_keys": {"GAME": "port.game"},
              "icon_png_base64": "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAAAAABWESUoAAABmUlEQVR42mNgYOcTlVHWMrSwd/MNiU7KLCiva+2ZPGvhivXb9h45fekmAzOXoIS8mq6JtZNnQHhcak5xVWNH/7S5S1Zv2nng+LmrdxjYeEWklTQNzO1cfYKjEjPyy2pbuifNXLB83dY9h09dvHGfgVNAXE5Vx9jK0cM/LDYlu6iyob1v6pzFqzbu2H/s7JXbjxh4hKUUNfTNbF28gyIT0vNKa5q7Js6Yv2ztlt2HTl64fu8pA7+YrIq2kaWDu19oTHJWYUV9W++U2YtWbti+7+iZy7cevmAQklRQ1zO1cfYKjIhPyy2pbuqcMH3e0jWbdx08cf7a3SevGfD68cHzdwx4/fj41UcGvH589vYLA14/vvzwnQGvH998/sWA14/vv/1lwOvHTz8ZGPD68esfZga8fvzxn40Brx9/M3Ey4PXjP1YeBrx+ZOTgZ8DrRxZuIQa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwa8fgSmVwA10hgfO5PNlQAAAABJRU5ErkJggg=="},
  "creation_profile": {
    "resource_policy": {"memory_limit_bytes": 8589934592, "cpu_weight": 100, "cpu_limit_millicores": 4000,
                        "disk_reserve_bytes": 5368709120, "disk_reserve_percent": 5, "restart_on_host_boot": true,
                        "estimate_revision": 1},
    "workload_estimate": {"install_bytes": 1073741824, "save_bytes": 104857600, "temporary_bytes": 536870912},
    "backup_policy": {"enabled": true, "retention_count": 7, "retention_days": 14, "capacity_bytes": 10737418240}
  },
  "signing_key_id": "adapter-key-1"
})json";

// Registries of evidence and keys as maps.
class FakeKeyring : public Keyring {
 public:
  // Filled directly by the test. std::less<> makes the lookup transparent, so find accepts a
  // string_view without building a std::string first.
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> keys;
  // Returns a copy of the key bytes, so later changes to the map do not reach the caller. An
  // unknown name gives nullopt and not an empty key.
  std::optional<std::vector<std::uint8_t>> LookupAdapterKey(std::string_view keyID) const override {
    auto it = keys.find(keyID);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Answers lookups of release evidence from a map that the test fills. It starts empty, so a test
// that wants evidence to be found has to add it, under kEvidenceID for the unchanged fixture.
class FakeEvidence : public EvidenceRegistry {
 public:
  std::map<std::string, ReleaseEvidence, std::less<>> entries;
  std::optional<ReleaseEvidence> LookupReleaseEvidence(std::string_view id) const override {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// The same arrangement for capability evidence. It is a separate registry with its own record
// type, so an entry in FakeEvidence does not answer for a capability declaration.
class FakeCapabilityEvidence : public CapabilityEvidenceRegistry {
 public:
  std::map<std::string, CapabilityEvidence, std::less<>> entries;
  // An absent entry is reported as nullopt, which keeps "no such evidence" distinct from a record
  // whose fields are all empty.
  std::optional<CapabilityEvidence> LookupCapabilityEvidence(std::string_view id) const override {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// Reads fixture text and throws when it is malformed, so a typing mistake in a fixture stops the
// test here and is not taken for a refusal by the code under test.
inline json::Value Parse(std::string_view text) {
  json::ReadOptions opts;
  // Repeated keys are let through at this point, so text that contains them does not count as a
  // broken fixture.
  opts.allow_duplicate_keys = true;
  auto v = json::Parse(text, opts);
  if (!v) throw std::runtime_error("test fixture does not parse: " + v.error().Message());
  return *v;
}

// A member that exists is replaced where it stands and a new one goes to the end, so the key order
// of the rest of the object is kept. The value is taken by value and moved in, so the caller's own
// copy is not shared with the tree.
inline void Set(json::Value& object, std::string_view key, json::Value value) {
  if (json::Value* at = object.Find(key)) {
    *at = std::move(value);
  } else {
    object.Add(std::string(key), std::move(value));
  }
}

// Removes all members with this key, including repeated ones, and does nothing when there is none.
// The remaining members may move, so do not hold a reference to one of them across this call.
inline void Remove(json::Value& object, std::string_view key) {
  std::erase_if(object.object(), [&](const json::Member& m) { return m.key == key; });
}

// The member or element at a path of keys and indices joined by "/"
// ("recipes/start/steps/0"); throws when the path does not lead anywhere.
inline json::Value& At(json::Value& v, std::string_view path) {
  // A pointer walks down the tree because a reference could not be moved to the next level. For
  // "recipes/start/steps/0" it goes from the document to recipes, start and steps, and then to the
  // first step.
  json::Value* at = &v;
  // An empty path skips the loop and yields v itself.
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    // The last step has no slash after it, and then the rest must become empty. Without the test,
    // npos + 1 would wrap to 0 and the same step would be looked up again one level further down.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (at->is_array()) {
      // Inside an array the step has to be a number: std::stoul throws its own exception for text
      // such as "first". The range is checked next, since indexing past the end would be
      // undefined.
      std::size_t i = std::stoul(std::string(step));
      if (i >= at->array().size()) throw std::runtime_error("test path index out of range");
      at = &at->array()[i];
    } else if (json::Value* next = at->Find(step)) {
      at = next;
    } else {
      // Names the step that failed and not the whole path, which shows how far the walk came.
      throw std::runtime_error("test path has no member " + std::string(step));
    }
  }
  // The result refers into v. It is good for changes in place, but must be fetched again after its
  // container has been resized or replaced.
  return *at;
}

// Sets or removes the last member of a path: Put(doc, "port_bundle/0/protocol", ...).
inline void Put(json::Value& v, std::string_view path, json::Value value) {
  // Splits at the last slash: "port_bundle/0/protocol" gives the parent "port_bundle/0" and the
  // last step "protocol". Without a slash the parent is the document itself, so "save_profiles" is
  // set at the top level.
  std::size_t slash = path.rfind('/');
  json::Value& parent = slash == std::string_view::npos ? v : At(v, path.substr(0, slash));
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // In an array the last step must be the index of an existing element, which is replaced; to
  // append, use Push on the array. In an object the member may be new. The parent has to exist in
  // both cases, because missing levels are not created.
  if (parent.is_array()) {
    At(parent, last) = std::move(value);
  } else {
    Set(parent, last, std::move(value));
  }
}
// Splits the path as Put does, but the parent must be an object, since removal goes by key. A
// missing last member is ignored, while a missing parent makes At throw.
inline void Drop(json::Value& v, std::string_view path) {
  std::size_t slash = path.rfind('/');
  json::Value& parent = slash == std::string_view::npos ? v : At(v, path.substr(0, slash));
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  Remove(parent, last);
}

// Removes the render mappings with the given destination key.
inline void RemoveMapping(json::Value& body, std::string_view key) {
  // Looks at the first render profile only, which is the single one in the fixture. A body without
  // it makes At throw.
  json::Value& mappings = At(body, "config_render_profiles/0/mappings");
  std::erase_if(mappings.array(), [&](const json::Value& m) {
    // A mapping without a destination_key, or with one that is not a string, is kept. The null
    // test has to come first, because k is dereferenced by the two tests after it.
    const json::Value* k = m.Find("destination_key");
    return k != nullptr && k->is_string() && k->string_value() == key;
  });
}

// The body at another protocol minor of 7 or above, without what that
// minor does not know yet (the icon comes with minor 19, versioned player
// counting with 16, literal render values with 14, paired arguments and
// game entrypoints with 9).
inline void ToMinor(json::Value& body, std::int64_t minor) {
  // The steps below add up, since each threshold is tested by itself. Minor 15 loses the icon and
  // the player count profiles but keeps the Rate mapping, while minor 8 goes through all four.
  // Nothing is added back, so start from a fresh body to get a higher minor.
  Put(body, "adapter_protocol_version/minor", json::Value::Int(minor));
  // At throws when the body has no display, so this has to run before anything removes that group.
  if (minor < 19) Remove(At(body, "display"), "icon_png_base64");
  // Both capability lists are emptied as a whole, which is right for the fixture because
  // player-count is the one capability it offers. Capabilities added before this call, by Declare
  // or WithModsAndPlayers, would be lost, and Declare cannot be used afterwards because it copies
  // the first declaration.
  if (minor < 16) {
    Remove(body, "player_count_profiles");
    Put(body, "capabilities", json::Value::ArrayOf());
    Put(body, "capability_declarations", json::Value::ArrayOf());
  }
  // Rate is the fixture's one mapping with a literal_value. The other two take their value from a
  // field and from a port.
  if (minor < 14) RemoveMapping(body, "Rate");
  if (minor < 9) {
    // Argument 1 is the server_name argument, which carries the preceding literal "-name". The
    // index relies on the order of argv in the fixture.
    Remove(At(body, "process_profiles/0/argv/1"), "preceding_literal");
    // Find is used here in place of At so that a body without installation profiles passes
    // through. The second fixture profile has no game_entrypoint, and Remove ignores that.
    if (json::Value* profiles = body.Find("installation_profiles")) {
      for (json::Value& p : profiles->array()) Remove(p, "game_entrypoint");
    }
  }
}

// The body in the form of a protocol minor below 7: one signed legacy
// artifact fetched and unpacked by DISTRIBUTION_V1 and ARCHIVE_V1 steps in
// place of installation profiles, and no stop profile; below minor 4 also
// without creation profile and display bindings.
inline void ToLegacyMinor(json::Value& body, std::int64_t minor) {
  // Must come first: ToMinor reaches into display, which is removed below for minors under 4. With
  // a minor under 7 its thresholds all apply, so the icon, the player counting, the Rate mapping
  // and the paired argument are already gone afterwards.
  ToMinor(body, minor);
  // The Port mapping draws on port_value_source. With Rate gone as well, server_name is the one
  // mapping left.
  RemoveMapping(body, "Port");
  Remove(body, "installation_profiles");
  Remove(body, "stop_profile");
  // Minors 4 to 6 keep both groups, so a body at minor 4 still has its display, only without the
  // icon.
  if (minor < 4) {
    Remove(body, "creation_profile");
    Remove(body, "display");
  }
  // Replaces the whole list: DISTRIBUTION_V2 gives way to DISTRIBUTION_V1, and ARCHIVE_V1 joins it
  // for the unpack step. The process, render and health capabilities stay because the recipes and
  // profiles that are left alone still use them.
  Put(body, "required_capabilities",
      Parse(R"(["process-v2", "config_render_v1", "DISTRIBUTION_V1", "ARCHIVE_V1", "health-query-v1"])"));
  // The fixture has no such member, so Put appends it. The artifact is called "server", like the
  // process profile, and the install and update steps below refer to it by that identifier.
  Put(body, "distribution_artifacts", Parse(R"([{"distribution_artifact_id": "server",
      "official_source_id": "valheim_official", "artifact_reference": "valheim-server:0.217.46",
      "platform_ids": ["windows-amd64", "ubuntu-amd64"],
      "integrity": {"size_bytes": 1048576,
                    "sha256": "5f0c3e1b2a4d6f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708",
                    "publisher_signature_policy": "REQUIRED", "publisher_key_reference": "valheim_release"}}])"));
  // Replaces both steps that named an installation profile, since those profiles were removed
  // above. FETCH and EXTRACT name the same artifact, and EXTRACT unpacks into "install", the
  // directory that the process profile runs from.
  Put(body, "recipes/install", Parse(R"({"required_capabilities": ["DISTRIBUTION_V1", "ARCHIVE_V1"],
      "steps": [
        {"step_id": "fetch", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V1",
         "operation": "FETCH", "distribution_artifact_id": "server"},
        {"step_id": "unpack", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "EXTRACT", "distribution_artifact_id": "server", "target_relative_path": "install"}],
      "rollback_steps": []})"));
  // The update recipe also pointed at an installation profile. Its replacement is a single VERIFY
  // step, and the GRACEFUL_STOP step goes away with the old recipe, so PROCESS_V2 is not listed
  // here. The verify, start, stop and health recipes name no distribution and stay as they are.
  Put(body, "recipes/update", Parse(R"({"required_capabilities": ["DISTRIBUTION_V1"],
      "steps": [{"step_id": "check", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V1",
                 "operation": "VERIFY", "distribution_artifact_id": "server"}],
      "rollback_steps": []})"));
}

// The body offering one more product capability, declared with a copy of
// the fixture's declaration (the form checks do not verify signatures).
inline void Declare(json::Value& body, std::string_view capability) {
  // Goes in with the spelling the caller passes. The same spelling is put into the declaration
  // below, so the two lists match.
  At(body, "capabilities").Push(json::Value::String(std::string(capability)));
  // Has to be a copy, not a reference: renaming through a reference would change the fixture's own
  // player-count declaration. At least one declaration must exist, so this throws on a body that
  // ToMinor took below 16. The signature is copied unchanged and does not cover the new name.
  json::Value declaration = At(body, "capability_declarations/0");
  Set(declaration, "capability", json::Value::String(std::string(capability)));
  At(body, "capability_declarations").Push(std::move(declaration));
}

// The body with a save and a player profile, for checks of their shape
// only: a valid manifest carries them only with their product capabilities.
inline void WithShapeProfiles(json::Value& body) {
  // Put replaces the fixture's empty arrays, so calling this twice has the same result as calling
  // it once. Capabilities and required_capabilities are not touched, which is why the outcome
  // suits reading tests and not checks of the whole manifest.
  Put(body, "save_profiles", Parse(R"([{"save_profile_id": "worlds",
      "save_set": [{"relative_path": "install/worlds", "kind": "DIRECTORY", "recursive": true}],
      "consistency_profile": "PROCESS_STOPPED",
      "validation": {"archive_format": "ZIP", "max_entries": 10000, "max_total_uncompressed_bytes": 10737418240,
                     "forbid_links_and_devices": true, "exclude_configuration": true, "exclude_secrets": true},
      "restore_scope": "SAME_INSTANCE"}])"));
  // LIST has no command_template because its command stands in list_query, whereas KICK brings its
  // own template with a placeholder for the player.
  Put(body, "player_profiles", Parse(R"([{"player_profile_id": "rcon", "protocol_profile": "SOURCE_RCON_PLAYER_ADMIN_V1",
      "actions": [{"action": "LIST", "risk_level": "LOW"},
                  {"action": "KICK", "risk_level": "MEDIUM", "command_template": "kick {player_id}"}],
      "rcon": {"port_purpose": "RCON", "credential_field": "admin_password"},
      "list_query": {"command": "ListPlayers", "response_format": "ORDINAL_NAME_ID_LINES_V1",
                     "platform_id_format": "DECIMAL_1_32", "empty_response": "No Players Connected"}}])"));
}

// The body offering mods and player actions: a Workshop mod profile whose
// load list the launch reads, and an RCON player profile that lists and
// kicks, with the capabilities, primitives, port and secret field they need
// (the declarations are the caller's to add).
inline void WithModsAndPlayers(json::Value& body) {
  // The load_binding names the configuration field "mods", which does not exist yet. It is added
  // further down, together with the launch argument that passes its value on, and all three have
  // to use the same name.
  Put(body, "mod_profiles", Parse(R"([{"mod_profile_id": "workshop", "official_source_id": "steam_workshop",
      "source_profile": "STEAM_WORKSHOP_V1", "mod_id_kind": "UNSIGNED_INTEGER", "install_relative_path": "install/mods",
      "operations": ["INSTALL"], "publisher_signature_policy": "REQUIRED", "allow_install_scripts": false,
      "rollback_required": true, "load_binding": {"config_field": "mods", "encoding": "DECIMAL_IDS_CSV"}}])"));
  // This profile refers to a port by its purpose, RCON, and to a field by its name,
  // admin_password. Both are added below, and leaving out either would leave a reference without a
  // target.
  Put(body, "player_profiles", Parse(R"([{"player_profile_id": "rcon", "protocol_profile": "SOURCE_RCON_PLAYER_ADMIN_V1",
      "actions": [{"action": "LIST", "risk_level": "LOW"},
                  {"action": "KICK", "risk_level": "MEDIUM", "command_template": "kick {player_id}"}],
      "rcon": {"port_purpose": "RCON", "credential_field": "admin_password"},
      "list_query": {"command": "ListPlayers", "response_format": "ORDINAL_NAME_ID_LINES_V1",
                     "platform_id_format": "DECIMAL_1_32", "empty_response": "No Players Connected"}}])"));
  // These are appended, so the fixture's player-count stays in the list. Unlike the Put calls
  // above, a second call to this function would enter each capability, port and field twice.
  // Declarations for the three new names have to come from the caller, for example through
  // SignedDeclaration.
  for (const char* c : {"MODS", "PLAYER_LIST", "PLAYER_KICK"}) At(body, "capabilities").Push(json::Value::String(c));
  for (const char* c : {"MOD_V1", "PLAYER_ACTION_V1"}) At(body, "required_capabilities").Push(json::Value::String(c));
  // Its purpose is what connects it to the rcon block of the player profile. Port 2458 differs
  // from the game port 2456, so the two do not share a number.
  At(body, "port_bundle").Push(Parse(R"({"port_id": "rcon", "purpose": "RCON", "protocol": "TCP",
      "default_listen_port": 2458, "default_join_port": 2458, "exposure": "INSTANCE_LOCAL", "required": false})"));
  // Reuses the existing label key "port.game", so the locale entries and the entries_sha256 stored
  // beside them can stay as they are. The two fields below borrow "field.rate" for the same
  // effect.
  Put(body, "display/port_purpose_label_keys/RCON", json::Value::String("port.game"));
  // The reference stays usable across both pushes, because they grow the array it refers to and do
  // not move the array itself.
  json::Value& fields = At(body, "configuration_schema/fields");
  // The field that load_binding names. It is optional and may be empty, which fits the launch
  // argument being omitted when it is unset.
  fields.Push(Parse(R"({"field_id": "mods", "group_id": "general", "label_key": "field.rate", "value_kind": "STRING",
      "required": false, "string_constraints": {"min_length": 0, "max_length": 4096, "format": "PLAIN"},
      "depends_on": [], "secret": false, "restart_required": true, "ui_hint": "MULTILINE", "order": 5})"));
  // The field that credential_field names. It is marked as secret and, unlike mods, is not passed
  // on the command line.
  fields.Push(Parse(R"({"field_id": "admin_password", "group_id": "general", "label_key": "field.rate",
      "value_kind": "STRING", "required": false, "string_constraints": {"min_length": 0, "max_length": 64, "format": "PLAIN"},
      "depends_on": [], "secret": true, "restart_required": false, "ui_hint": "SINGLE_LINE", "order": 7})"));
  // The value is joined to its prefix in one argument, beginning with "-mods=", where server_name
  // puts its literal "-name" in an argument of its own.
  At(body, "process_profiles/0/argv").Push(Parse(R"({"kind": "FIELD_VALUE", "field_id": "mods", "prefix": "-mods=",
      "suffix": "", "omit_if_unset": true})"));
}

// Produces the text that the decoder is given. It is deliberately not canonical: it is indented,
// keeps the key order of the tree and keeps number spellings such as 1.50, so a reader has to do
// the canonical work itself.
inline std::string Pretty(const json::Value& v) {
  json::WriteOptions opts;
  opts.indent = true;
  opts.strings = json::StringStyle::kRFC8785;
  auto text = json::Write(v, opts);
  if (!text) throw std::runtime_error("test fixture does not write: " + text.error().Message());
  return *text;
}

struct Canonical {
  std::string text;    // the canonical text, by python3
  std::string sha256;  // its digest, by sha256sum
};

// The canonical form of a payload without adapter_revision,
// canonical_sha256 and signature, made by python3 and hashed by sha256sum.
// A number with a fraction is written in the ECMAScript form, which python
// shares for the plain decimals of these fixtures once a whole value (1.0)
// is written as an integer.
inline Canonical IndependentCanonical(std::string_view payload) {
  // The directory holds the input and output of the two tools and lives until this function
  // returns, so the text has to be read back before then.
  test::TempDir dir;
  dir.Write("payload.json", payload);
  std::string in = dir.File("payload.json"), out = dir.File("canonical.json");
  // The script stands in single quotes for the shell, so the Python code may use double quotes
  // only. The two paths follow unquoted and must not contain spaces. The num function is called
  // for numbers with a fraction or exponent: "1.50" becomes 1.5, "1.0" becomes the integer 1, and
  // from 1e21 on a value stays a float. Keys are sorted, there is no white space or final newline,
  // and non-ASCII text stays as UTF-8.
  auto [rc, msg] = test::RunCommand(
      "/usr/bin/python3 -c 'import json,sys\n"
      "def num(t):\n"
      "  f=float(t)\n"
      "  return int(f) if f.is_integer() and abs(f)<1e21 else f\n"
      "d=json.load(open(sys.argv[1],encoding=\"utf-8\"),parse_float=num)\n"
      "[d.pop(k,None) for k in (\"adapter_revision\",\"canonical_sha256\",\"signature\")]\n"
      "open(sys.argv[2],\"wb\").write(json.dumps(d,sort_keys=True,separators=(\",\",\":\"),"
      "ensure_ascii=False).encode())' " +
      in + " " + out);
  // A missing or failing python3 ends the test with the tool's output and does not continue with
  // an empty file.
  if (rc != 0) throw std::runtime_error("python3 canonical form failed: " + msg);
  // The tool prints the digest first and the file name after it, so the first 64 characters are
  // the hex form of 32 bytes. The length test keeps a shorter answer from passing as a digest.
  auto [rc2, sum] = test::RunCommand("sha256sum " + out);
  if (rc2 != 0 || sum.size() < 64) throw std::runtime_error("sha256sum failed: " + sum);
  Canonical c;
  c.sha256 = sum.substr(0, 64);
  // Read from the very file that was hashed, so the text and the digest belong together byte for
  // byte.
  c.text = test::ReadFile(out);
  return c;
}

// Copies by length and not up to a terminator, so the zero byte inside a declaration message is
// kept.
inline std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The payload is the finished document with digest and signature in it. The canonical text lacks
// those members, so hashing the payload does not give the revision.
struct SignedManifest {
  std::string payload;
  std::string revision;   // the hex digest
  std::string canonical;  // the canonical text it was taken over
};

// Fills adapter_revision and canonical_sha256 with the independent digest
// and signs its 32 raw bytes with key.
inline SignedManifest Sign(json::Value body, const test::CliEd25519Key& key) {
  // The body is the caller's copy, so signing leaves the caller's tree unchanged. Removing the
  // three members first lets an already signed body be altered and signed again, with the new ones
  // going to the end.
  Remove(body, "adapter_revision");
  Remove(body, "canonical_sha256");
  Remove(body, "signature");
  Canonical c = IndependentCanonical(Pretty(body));
  // The signature covers the 32 decoded bytes. Signing the 64 hex characters would give a
  // different signature.
  auto digest = encoding::HexDecode(c.sha256);
  if (!digest) throw std::runtime_error("bad sha256sum output");
  std::vector<std::uint8_t> sig = key.Sign(*digest);
  // Set after hashing, because the digest cannot cover itself. Both members hold the same hex
  // text.
  Set(body, "adapter_revision", json::Value::String(c.sha256));
  Set(body, "canonical_sha256", json::Value::String(c.sha256));
  // Base64 in the URL alphabet without padding: the 64 bytes of an Ed25519 signature become 86
  // characters.
  Set(body, "signature", json::Value::String(encoding::RawURLEncoding.Encode(sig)));
  // The document is printed again, since the text that was hashed did not have the three new
  // members yet.
  return {Pretty(body), c.sha256, c.text};
}

// A capability declaration of capability (as the document spells it) signed
// over the domain tag, a zero byte and the three-member canonical object with
// the token signedAs, spelled out here by hand.
inline json::Value SignedDeclaration(std::string_view capability, std::string_view signedAs,
                                     std::int64_t registryRevision,
                                     std::string_view status, const test::CliEd25519Key& key,
                                     std::string_view keyID = kSigningKeyID) {
  std::string message = "quillbrook/game-adapter-capability/v1";
  // Appended as a single character. Written inside the string literal above it would be lost, as
  // the literal is read only up to its first zero byte.
  message += '\0';
  // The keys stand in sorted order and without white space, because the signature is over exact
  // bytes. The token comes from signedAs, so a document may say "player-count" while
  // "PLAYER_COUNT" is signed, and a test can also pass two names that do not belong together.
  message += "{\"capability\":\"" + std::string(signedAs) + "\",\"evidence_content_sha256\":\"" +
             std::string(kCapabilityContentSHA256) +
             "\",\"revocation_registry_revision\":" + std::to_string(registryRevision) + "}";
  std::vector<std::uint8_t> sig = key.Sign(Bytes(message));
  // Checks the new signature with the public key at once, so a fault in the key or the tool shows
  // up here and not as a refusal by the code under test.
  if (!test::CliEd25519Verify(key.PublicKey(), Bytes(message), sig)) throw std::runtime_error("openssl signature");
  // A template in which the empty strings and the zero are filled in below. Since those members
  // exist already, Set replaces them in place and the key order stays as written here.
  json::Value d = Parse(R"({"capability": "", "official_evidence": {"evidence_id": "", "official_source_id": "valve_a2s",
      "content_sha256": "", "observed_at": "2026-11-02T08:00:00Z"},
      "signature": {"algorithm": "ED25519", "signing_key_id": "", "signature": ""},
      "revocation": {"status": "", "registry_revision": 0, "checked_at": "2026-11-03T08:00:00Z"}})");
  // Takes the spelling meant for the document, which may differ from the one that was signed.
  Set(d, "capability", json::Value::String(std::string(capability)));
  json::Value& official = *d.Find("official_evidence");
  Set(official, "evidence_id", json::Value::String(std::string(kCapabilityEvidenceID)));
  Set(official, "content_sha256", json::Value::String(std::string(kCapabilityContentSHA256)));
  json::Value& signature = *d.Find("signature");
  // The key name is not part of the signed message, so a test can name another key while the
  // signature itself stays the same.
  Set(signature, "signing_key_id", json::Value::String(std::string(keyID)));
  Set(signature, "signature", json::Value::String(encoding::RawURLEncoding.Encode(sig)));
  json::Value& revocation = *d.Find("revocation");
  Set(revocation, "status", json::Value::String(std::string(status)));
  // The same number as in the signed message. Changing it in the finished declaration separates
  // the document from what was signed.
  Set(revocation, "registry_revision", json::Value::Int(registryRevision));
  // The revocation time exists for a REVOKED status alone, and lies one hour before checked_at.
  // The status is not in the signed message, so an active and a revoked declaration with the same
  // revision are signed over the same bytes.
  if (status == "REVOKED") Set(revocation, "revoked_at", json::Value::String("2026-11-03T07:00:00Z"));
  return d;
}

}  // namespace qb::gamehost::adapter::testutil
