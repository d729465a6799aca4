// Valid documents of each kind for the tests of this package, and a helper
// that changes one piece of one.
#pragma once

#include <string>

namespace qb::modmanager::integration::testdocs {

// A driver that edits a structured file: file, format and fields are filled, and the loader,
// assembly, tool and app properties are present but null. kDoorstopDriver below is the opposite
// case. The two fields cover a single BOOLEAN and a STRING_LIST.
inline constexpr const char* kDriver = R"({"driver": "STRUCTURED_FILE_V1",
  "file": {"root": "CONFIG", "relative": "BepInEx/config/mods.json"}, "format": "JSON",
  "fields": [{"field_ref": "enabled", "value_type": "BOOLEAN"}, {"field_ref": "names", "value_type": "STRING_LIST"}],
  "loader_library": null, "target_assembly": null, "trusted_tool_id": null, "consumer_app_id": null})";

// Here the loader library and target assembly are filled while file and format are null and fields
// is empty. It also carries linux_doorstop_abi, which the DOORSTOP_MONO_V1 driver inside
// kIntegration leaves out, so the two texts cover the driver with and without that property.
inline constexpr const char* kDoorstopDriver = R"({"driver": "DOORSTOP_MONO_V1", "linux_doorstop_abi": "UNIX_1_5",
  "file": null, "format": null, "fields": [],
  "loader_library": {"root": "INSTALL", "relative": "doorstop/libdoorstop.so"},
  "target_assembly": {"root": "INSTALL", "relative": "BepInEx/core/BepInEx.Preloader.dll"},
  "trusted_tool_id": null, "consumer_app_id": null})";

// With strip_prefix "package" and the mapping of "plugins", a file package/plugins/A.dll lands in
// INSTALL as BepInEx/plugins/A.dll. README.md is listed under exact_files because its extension is
// not among the allowed ones. The families inside kIntegration have no exact_files at all, so this
// text covers the property.
inline constexpr const char* kFamily = R"({"family": "DIRECTORY_PACKAGE_V1", "strip_prefix": "package",
  "mappings": [{"source": "plugins", "target": {"root": "INSTALL", "relative": "BepInEx/plugins"}}],
  "allowed_extensions": [".dll", ".cfg"], "runtime_variant": null, "loader": null, "driver": null,
  "exact_files": ["README.md"]})";

// ID and revision "3" are what kIntegration pins, both in its sources and in its catalog
// qualification, so they must change together. Authentication NONE with AUTHORIZED gives a policy
// that is authorised and needs no credentials; redistribution is the one capability withheld.
// Sizes, counts and revisions are decimal texts, since Validate accepts JSON numbers of at most
// four digits: 104857600 bytes (100 MiB) could not be written as a number, while schema_version 1
// can.
inline constexpr const char* kSource = R"({"schema_version": 1, "source_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61",
  "revision": "3", "provider_id": "THUNDERSTORE", "ecosystem_id": "valheim", "provider_game_id": "valheim",
  "origins": ["https://thunderstore.io"], "repositories": [],
  "capabilities": {"catalog": true, "download": true, "update": true, "dependencies": true, "redistribution": false},
  "authentication": "NONE", "authorization": "AUTHORIZED", "license_evidence": ["https://thunderstore.io/terms"],
  "limits": {"max_download_bytes": "104857600", "max_expanded_bytes": "524288000", "max_files": "10000"}})";

// The workshop_check block ties several fixtures together. Its game, variant, platform, build and
// Steam apps are those of kWorkshopIntegration, its tool ID is the trusted_tool_id of that
// integration's driver, and its ruleset ID and revision "2" are those of kRuleset. As written the
// source is UNVERIFIED and without licence evidence, so a check through it is refused until a test
// edits both. Its download and file limits are larger than the integration's, which lets a test
// see that the smaller value wins.
inline constexpr const char* kWorkshopSource = R"({"schema_version": 1, "source_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62",
  "revision": "7", "provider_id": "STEAM_WORKSHOP", "ecosystem_id": "palworld-workshop", "provider_game_id": "1623730",
  "origins": ["https://api.steampowered.com"], "repositories": [],
  "capabilities": {"catalog": true, "download": false, "update": false, "dependencies": true, "redistribution": false},
  "authentication": "USER", "authorization": "UNVERIFIED", "license_evidence": [],
  "limits": {"max_download_bytes": "2147483648", "max_expanded_bytes": "8589934592", "max_files": "100000"},
  "workshop_check": {"mode": "STEAM_WORKSHOP_ON_DEMAND_V1", "game_id": "palworld", "runtime_variant": "dedicated",
    "consumer_app_id": "1623730", "server_app_id": "2394010", "platform": {"os": "windows", "arch": "amd64"},
    "host_mode": "LOCAL_SERVICE", "ownership": "NEW",
    "builds": {"kind": "EXACT", "identities": ["25247047"], "minimum": null, "maximum": null},
    "steamcmd": {"trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63", "package_sha256": "1111111111111111111111111111111111111111111111111111111111111111"},
    "ruleset": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", "revision": "2", "sha256": "2222222222222222222222222222222222222222222222222222222222222222"}}})";

// A Steam Workshop source whose reviewed (pinned) items may be downloaded
// anonymously by the Workshop tool: no on-demand check, no credential.
inline constexpr const char* kPinnedWorkshopSource = R"({"schema_version": 1, "source_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62",
  "revision": "7", "provider_id": "STEAM_WORKSHOP", "ecosystem_id": "palworld-workshop", "provider_game_id": "1623730",
  "origins": ["https://api.steampowered.com"], "repositories": [],
  "capabilities": {"catalog": true, "download": true, "update": true, "dependencies": true, "redistribution": false},
  "authentication": "NONE", "authorization": "AUTHORIZED", "license_evidence": ["https://steamcommunity.com/workshop"],
  "limits": {"max_download_bytes": "1048576", "max_expanded_bytes": "2097152", "max_files": "1000"}})";

// kGuided pins this ID at revision "1". The range 1449 to 1449 holds a single build, narrower than
// the 1440 to 1449 of kGuided, so the unedited text serves as the refused case and a test lowers
// the minimum to get the accepted one. The two images have different paths, and their digests
// differ in the last digit, so a mix-up of the two shows in the map that AssetDigests builds.
inline constexpr const char* kTutorial = R"({"schema_version": 1, "tutorial_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a65",
  "revision": "1", "game_id": "terraria", "runtime_variant": "vanilla", "platform": {"os": "linux", "arch": "amd64"},
  "builds": {"kind": "DECIMAL_RANGE", "identities": [], "minimum": "1449", "maximum": "1449"}, "locale": "en-GB",
  "title": "Configure the world", "verification": "VERIFIED", "synthetic": false, "native_update_behavior": "MANUAL",
  "steps": [{"step_id": "open", "title": "Open the settings", "body": "Choose the world size.", "field_refs": ["world_size"],
    "image_state": "AVAILABLE", "image_assets": [{"asset_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a66",
      "path": "steps/Open.png", "sha256": "3333333333333333333333333333333333333333333333333333333333333333",
      "mime": "image/png", "width": 1280, "height": 720, "alt": "The settings page", "provenance": "CAPTURED",
      "source_url": "https://docs.example.org/terraria", "observed_at": "2026-11-30T08:00:00Z"}]},
    {"step_id": "save", "title": "Save", "body": "Save the world.", "field_refs": [], "image_state": "AVAILABLE",
     "image_assets": [{"asset_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a69",
      "path": "steps/Save.png", "sha256": "3333333333333333333333333333333333333333333333333333333333333334",
      "mime": "image/webp", "width": 640, "height": 480, "alt": "The save button", "provenance": "CAPTURED",
      "source_url": "https://docs.example.org/terraria/save", "observed_at": "2026-11-30T08:00:00Z"}]}]})";

// The one fixture here with schema_version 2, and its builds object has no minimum or maximum,
// which the other documents write out as null. JSON() of a validated ruleset returns its canonical
// bytes, not the bytes received, so a comparison with this literal is not the way to check it.
// kWorkshopSource refers to it by ID and revision "2".
inline constexpr const char* kRuleset = R"({"schema_version": 2, "ruleset_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64",
  "revision": "2", "game_id": "palworld", "runtime_variant": "dedicated", "ecosystem_id": "palworld-official-workshop",
  "test_only": false, "builds": {"kind": "EXACT", "identities": ["25247047"]},
  "evidence_sha256": "4444444444444444444444444444444444444444444444444444444444444444",
  "limits": {"max_output_bytes": "268435456", "max_output_files": "500", "max_mutable_bytes": "0"},
  "allowed_rules": [{"type": "Paks"}, {"type": "Lua"}]})";

// The layout matters as well as the content, because DirectoryIntegration below cuts this text by
// position: families must come directly before the top-level client_requirement, and
// catalog_qualifications must stay the last key. The single qualification names version 5.4.2202,
// the same as the loader of the LOADER_PLUGIN_V1 family, and has no content_sha256; a test that
// needs one adds it after install_family. The evidence is for linux/amd64, the document's own
// platform, as VERIFIED requires.
inline constexpr const char* kIntegration = R"({"schema_version": 1, "integration_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a67",
  "revision": "12", "game_id": "valheim", "runtime_variant": "vanilla", "platform": {"os": "linux", "arch": "amd64"},
  "builds": {"kind": "EXACT", "identities": ["0.218.21"], "minimum": null, "maximum": null},
  "ecosystem_id": "valheim", "locale": "en-GB", "mode": "MANAGED_INSTALL", "verification": "VERIFIED", "synthetic": false,
  "tutorial_ref": null,
  "sources": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"}, "provider_id": "THUNDERSTORE",
    "provider_game_id": "valheim", "server_app_id": "896660", "consumer_app_id": null}],
  "families": [
    {"family": "DIRECTORY_PACKAGE_V1", "strip_prefix": null,
     "mappings": [{"source": "plugins", "target": {"root": "INSTALL", "relative": "BepInEx/plugins"}}],
     "allowed_extensions": [".dll"], "runtime_variant": null, "loader": null, "driver": null},
    {"family": "LOADER_PLUGIN_V1", "strip_prefix": "BepInExPack",
     "mappings": [{"source": "BepInEx", "target": {"root": "INSTALL", "relative": "BepInEx/core"}}],
     "allowed_extensions": [".dll"], "runtime_variant": null,
     "loader": {"family": "bepinex", "version": "5.4.2202", "sha256": "5555555555555555555555555555555555555555555555555555555555555555",
                "artifact_ref": "bepinex-5.4.2202", "engine": "MONO"},
     "driver": {"driver": "DOORSTOP_MONO_V1", "file": null, "format": null, "fields": [],
                "loader_library": {"root": "INSTALL", "relative": "doorstop_libs/libdoorstop.so"},
                "target_assembly": {"root": "INSTALL", "relative": "BepInEx/core/BepInEx.Preloader.dll"},
                "trusted_tool_id": null, "consumer_app_id": null}}],
  "client_requirement": "REQUIRED", "available_actions": ["INSTALL", "UPDATE", "UNINSTALL", "CHANGE_LOADER"],
  "limits": {"max_download_bytes": "104857600", "max_expanded_bytes": "524288000", "max_files": "10000"},
  "stop_required": true, "auto_restart": false, "recovery": "FILE_JOURNAL_V1",
  "evidence": [{"platform": {"os": "linux", "arch": "amd64"}, "drivers": ["DOORSTOP_MONO_V1"],
    "evidence_refs": ["https://evidence.example.org/valheim/2026-11"], "observed_at": "2026-11-30T08:00:00Z"}],
  "catalog_qualifications": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"},
    "package_id": "denikson-BepInExPack_Valheim", "version_id": "5.4.2202", "server_support": "SERVER",
    "runtime": "VERIFIED", "client_requirement": "REQUIRED", "evidence_refs": ["https://evidence.example.org/bepinex"],
    "install_family": "LOADER_PLUGIN_V1"}]})";

// The guided case: sources, families and actions are empty, so Requirements returns empty lists
// for them, and what the document offers is the tutorial pinned in tutorial_ref. It is UNVERIFIED
// and not synthetic, which makes it eligible in production but not in test scope. Its evidence may
// stay empty as long as it is UNVERIFIED; an edit to VERIFIED has to supply evidence too. Revision
// "0" shows that zero is a valid revision.
inline constexpr const char* kGuided = R"({"schema_version": 1, "integration_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a68",
  "revision": "0", "game_id": "terraria", "runtime_variant": "vanilla", "platform": {"os": "linux", "arch": "amd64"},
  "builds": {"kind": "DECIMAL_RANGE", "identities": [], "minimum": "1440", "maximum": "1449"},
  "ecosystem_id": "terraria", "locale": "en-GB", "mode": "GUIDED_CONFIG", "verification": "UNVERIFIED", "synthetic": false,
  "tutorial_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a65", "revision": "1"},
  "sources": [], "families": [], "client_requirement": "NONE", "available_actions": [],
  "limits": {"max_download_bytes": "1", "max_expanded_bytes": "1", "max_files": "1"},
  "stop_required": true, "auto_restart": false, "recovery": "FILE_JOURNAL_V1", "evidence": []})";

// A native (Palworld) integration; its runtime profile pins the server
// executable digest kNativeServerSHA256.
inline constexpr const char* kNativeServerSHA256 = "9999999999999999999999999999999999999999999999999999999999999999";
// The parts refer to each other by name, so renames must be made in pairs: native_deployment names
// the profiles palworld-25247047, verify-1 and betterchat-1, and the package names betterchat-1
// again. The info_sha256 of the package equals the digest of the MANAGED_INFO_EXACT control, and
// build_id equals the one build identity. The executable digest is spelled out because a raw
// string cannot take in the constant above; keep both equal. A build with an empty
// PalworldServerSHA256 refuses this document as unchecked.
inline constexpr const char* kNative = R"({"schema_version": 1, "integration_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a70",
  "revision": "4", "game_id": "palworld", "runtime_variant": "dedicated", "platform": {"os": "windows", "arch": "amd64"},
  "builds": {"kind": "EXACT", "identities": ["25247047"], "minimum": null, "maximum": null},
  "ecosystem_id": "palworld-ue4ss", "locale": "en-GB", "mode": "MANAGED_INSTALL", "verification": "UNVERIFIED",
  "synthetic": false, "tutorial_ref": null,
  "sources": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71", "revision": "1"}, "provider_id": "GITHUB_RELEASES",
    "provider_game_id": "palworld", "server_app_id": "2394010", "consumer_app_id": null}],
  "families": [
    {"family": "DIRECTORY_PACKAGE_V1", "strip_prefix": null,
     "mappings": [{"source": "mod", "target": {"root": "INSTALL", "relative": "game/Mods/Workshop/packages"}}],
     "allowed_extensions": [".lua"], "runtime_variant": null, "loader": null, "driver": null},
    {"family": "STRUCTURED_ACTIVATION_V1", "strip_prefix": null, "mappings": [], "allowed_extensions": [],
     "runtime_variant": null, "loader": null,
     "driver": {"driver": "INI_REPEAT_V1", "file": {"root": "INSTALL", "relative": "game/Mods/PalModSettings.ini"},
       "format": "INI_REPEAT_V1",
       "fields": [{"field_ref": "ConfigVersion", "value_type": "FIXED_STRING", "fixed_value": "1.0"},
                  {"field_ref": "bGlobalEnableMod", "value_type": "BOOLEAN"},
                  {"field_ref": "ActiveModList", "value_type": "STRING_LIST"},
                  {"field_ref": "WorkshopRootDir", "value_type": "MANAGED_DIRECTORY",
                   "managed_directory": {"root": "INSTALL", "relative": "game/Mods/Workshop"}}],
       "loader_library": null, "target_assembly": null, "trusted_tool_id": null, "consumer_app_id": null}}],
  "client_requirement": "NONE", "available_actions": ["INSTALL", "UPDATE", "ENABLE", "DISABLE", "UNINSTALL"],
  "limits": {"max_download_bytes": "2147483648", "max_expanded_bytes": "8589934592", "max_files": "100000"},
  "stop_required": true, "auto_restart": false, "recovery": "FILE_JOURNAL_V1", "evidence": [],
  "catalog_qualifications": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71", "revision": "1"},
    "package_id": "owner/BetterChat", "version_id": "v1.2.0", "server_support": "SERVER", "runtime": "VERIFIED",
    "client_requirement": "NONE", "evidence_refs": ["https://evidence.example.org/betterchat"],
    "install_family": "DIRECTORY_PACKAGE_V1", "content_sha256": "6666666666666666666666666666666666666666666666666666666666666666",
    "package_ref": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a72", "content_revision": "abc123", "size_bytes": "4096",
    "native_package": {"package_origin": "AUTHOR_NATIVE", "adapter_version": null, "source_directory_id": "1",
      "upstream_artifacts": [], "info_sha256": "7777777777777777777777777777777777777777777777777777777777777777",
      "package_tree_sha256": "8888888888888888888888888888888888888888888888888888888888888888",
      "package_name": "BetterChat", "package_version": "1.2.0", "min_revision": "0", "server_rule_types": ["Lua"],
      "dependency_bindings": [], "output_profile_ref": "betterchat-1", "shared_enablement_bindings": []}}],
  "native_deployment": {"driver": "PALWORLD_WORKSHOP_V1", "mode": "ON_USER_START", "runtime_profile_ref": "palworld-25247047",
    "verification_profile_ref": "verify-1", "output_profile_refs": ["betterchat-1"]},
  "runtime_profiles": [{"ref": "palworld-25247047", "os": "windows", "architecture": "amd64", "host_mode": "LOCAL_SERVICE",
    "ownership": "NEW", "game_id": "palworld", "server_kind": "dedicated", "build_id": "25247047",
    "executable": {"root": "INSTALL", "relative_path": "game/Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe",
                   "sha256": "9999999999999999999999999999999999999999999999999999999999999999"},
    "working_directory": {"root": "INSTALL", "relative_path": "game"},
    "source_root": {"root": "INSTALL", "relative_path": "game/Mods/Workshop"},
    "activation_file": {"root": "INSTALL", "relative_path": "game/Mods/PalModSettings.ini"},
    "managed_records_root": {"root": "INSTALL", "relative_path": "game/Mods/ManagedMods"}, "stop_profile_ref": "stop-1"}],
  "output_profiles": [{"ref": "betterchat-1", "package_name": "BetterChat",
    "rules": [{"type": "Lua", "source_target": "./Scripts", "destination_prefix": "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts"}],
    "immutable_files": [{"relative_path": "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/main.lua", "size_bytes": "2048",
                         "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],
    "generated_controls": [{"kind": "MANAGED_INFO_EXACT", "relative_path": "game/Mods/ManagedMods/BetterChat/Info.json",
                            "sha256": "7777777777777777777777777777777777777777777777777777777777777777"},
                           {"kind": "INSTALL_MANIFEST_SIX_FIELDS", "relative_path": "game/Mods/ManagedMods/BetterChat/InstallManifest.json",
                            "sha256": null}],
    "mutable_paths": ["game/Mods/NativeMods/UE4SS/Mods/BetterChat/settings.json"],
    "limits": {"max_output_bytes": "4096", "max_output_files": "3", "max_mutable_bytes": "1048576", "max_mutable_files": "0",
               "max_snapshot_bytes": "1048576"}}],
  "verification_profiles": [{"ref": "verify-1", "required_server_types": ["Lua"],
    "installed_manifest_format": "PALWORLD_INSTALL_MANIFEST_SIX_FIELDS_V1", "info_bytes": "EXACT",
    "backups_policy": "EMPTY_ONLY", "unknown_output_policy": "BLOCK",
    "load_evidence": [{"kind": "PWP_READY", "relative_log_path": "game/Pal/Saved/Logs/Pal.log", "token": "PalWorkshop ready",
                       "version": "1"}]}]})";

// An integration that allows on-demand Workshop checks through
// kWorkshopSource (authorised in kAuthorizedWorkshopSource).
inline constexpr const char* kWorkshopIntegration = R"({"schema_version": 1, "integration_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a73",
  "revision": "1", "game_id": "palworld", "runtime_variant": "dedicated", "platform": {"os": "windows", "arch": "amd64"},
  "builds": {"kind": "EXACT", "identities": ["25247047"], "minimum": null, "maximum": null},
  "ecosystem_id": "palworld-workshop", "locale": "en-GB", "mode": "MANAGED_INSTALL", "verification": "UNVERIFIED",
  "synthetic": false, "tutorial_ref": null,
  "sources": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62", "revision": "7"}, "provider_id": "STEAM_WORKSHOP",
    "provider_game_id": "1623730", "server_app_id": "2394010", "consumer_app_id": "1623730"}],
  "families": [{"family": "NATIVE_SYNC_V1", "strip_prefix": null, "mappings": [], "allowed_extensions": [],
    "runtime_variant": null, "loader": null,
    "driver": {"driver": "STEAM_WORKSHOP_V1", "file": null, "format": null, "fields": [], "loader_library": null,
               "target_assembly": null, "trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63", "consumer_app_id": "1623730"}}],
  "client_requirement": "NONE", "available_actions": ["INSTALL"],
  "limits": {"max_download_bytes": "1073741824", "max_expanded_bytes": "8589934592", "max_files": "5000"},
  "stop_required": true, "auto_restart": false, "recovery": "FILE_JOURNAL_V1", "evidence": [],
  "workshop_check_source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62", "revision": "7"}})";

// The document with the first occurrence of from replaced by to (from must
// occur; an empty result tells the caller it did not).
inline std::string Edit(std::string doc, const std::string& from, const std::string& to) {
  // The search takes the first match in the whole text, nested objects included. In kTutorial the
  // text for revision "1" is the document's own, but in kIntegration revision "3" first occurs in
  // the source reference and then again in the qualification, which stays as it was. Give from
  // enough surrounding text to hit the intended place.
  const size_t at = doc.find(from);
  // In nested calls a miss carries through: the outer Edit finds nothing in the empty text and
  // returns empty as well. An empty text is not JSON, so Validate refuses it. A test that expects
  // a refusal should therefore make sure that its piece was found.
  if (at == std::string::npos) return "";
  // doc is a by-value copy, so the shared constant is never touched. The new text may be longer or
  // shorter than the old, and an empty one deletes the piece.
  doc.replace(at, from.size(), to);
  return doc;
}

// The one family of the release runtime's tests, in the canonical form a
// plan's file intents carry byte for byte: a directory package whose
// "package/plugins" folder lands in INSTALL "mods/pkg-1".
inline constexpr const char* kDirectoryFamily =
    R"({"allowed_extensions":[".dll"],"driver":null,"family":"DIRECTORY_PACKAGE_V1","loader":null,)"
    R"("mappings":[{"source":"plugins","target":{"relative":"mods/pkg-1","root":"INSTALL"}}],)"
    R"("runtime_variant":null,"strip_prefix":"package"})";

// kIntegration with kDirectoryFamily as its one family: no catalog
// qualifications, no loader action or driver evidence.
inline std::string DirectoryIntegration() {
  // The edits work on a copy and rely on three keys of kIntegration: families, client_requirement
  // and catalog_qualifications. The positions are not tested for npos; if one of the keys is gone,
  // a replace below throws std::out_of_range, so renaming a key there shows up at once in the
  // tests that use this function.
  std::string doc = kIntegration;
  const std::size_t from = doc.find(R"("families": [)");
  // client_requirement occurs twice, at the top level and inside the qualification. The first is
  // the top-level one, directly after the families array, so the range from the first position to
  // this one is exactly the array with its key, comma and line break.
  const std::size_t to = doc.find(R"("client_requirement")");
  // The range starts at the key and ends just before client_requirement, so the key is written
  // again, and the closing bracket, comma and indent are put back after the one family.
  doc.replace(from, to - from, std::string(R"("families": [)") + kDirectoryFamily + "],\n  ");
  // Searched for after the first replacement, not before: the new family is much shorter than the
  // two it replaces, so the rest of the text has moved and an earlier position would be wrong.
  const std::size_t quals = doc.find(R"("catalog_qualifications")");
  // Cuts everything from this key to the end of the text, including the brace that closes the
  // document. The replacement therefore ends in "]}": one character closes the empty array and the
  // other the document. A key added after catalog_qualifications would be cut off with it.
  doc.replace(quals, doc.size() - quals, R"("catalog_qualifications": []})");
  // The pattern takes in the comma before the action and the bracket after it, so the list ends
  // cleanly as INSTALL, UPDATE, UNINSTALL. With the loader family gone there is no loader left to
  // change.
  doc = Edit(doc, R"(, "CHANGE_LOADER"])", "]");
  // Empties the driver list of the evidence, since the family that used DOORSTOP_MONO_V1 is gone,
  // but keeps the entry itself: the document is still VERIFIED and needs evidence of its platform.
  // If this edit or the one before finds nothing, the function returns an empty text.
  return Edit(doc, R"("drivers": ["DOORSTOP_MONO_V1"])", R"("drivers": [])");
}

}  // namespace qb::modmanager::integration::testdocs
