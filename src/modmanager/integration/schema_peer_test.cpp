// The embedded schemas' verdicts, ours against Debian's python3-jsonschema,
// on valid documents of every kind and on documents that break one rule of
// a schema each (and some that keep to the schema but not to a semantic
// rule, which both must admit).
#include <gtest/gtest.h>

#include "modmanager/integration/internal.h"
#include "modmanager/integration/integration_test_documents.h"
#include "support/jsonschema_peer.h"

namespace qb::modmanager::integration {
namespace {

using testdocs::Edit;

// One document to judge. It carries no expected verdict, since the peer supplies that, so a new
// case needs only its kind and its text.
struct Case {
  // Names the schema to judge the document by. It must be a key of materialSchemaJSON(), because
  // the test looks it up in the compiled table with at() and builds the schema's URL from it.
  const char* kind;
  // The whole document after its edits, not a patch. It is empty when an edit found nothing to
  // replace, which the test treats as a broken case.
  std::string doc;
};

// Starts from complete documents and changes one piece of text in each. The text to replace must
// equal the sample byte for byte, line breaks and indentation included, as in the two edits of
// kNative that span lines. A change to the layout of a sample document can therefore break cases
// here, and the test reports that before it compares anything.
std::vector<Case> cases() {
  using testdocs::kDoorstopDriver;
  using testdocs::kDriver;
  using testdocs::kFamily;
  using testdocs::kGuided;
  using testdocs::kIntegration;
  using testdocs::kNative;
  using testdocs::kRuleset;
  using testdocs::kSource;
  using testdocs::kTutorial;
  using testdocs::kWorkshopSource;
  // Several edits of one field probe the two sides of a rule: an image width of 0, 4097 or the
  // string "1280", a directory ID of 0, 64 or 65, a revision with a leading zero or with too many
  // digits. The timestamps vary the form (an offset in place of Z, lower-case letters with a
  // fraction) and the value (31 November, hour 24), which tests how each validator asserts formats
  // and not just patterns.
  return {
      {"driver", kDriver},
      {"driver", kDoorstopDriver},
      {"driver", Edit(kDriver, R"("format": "JSON")", R"("format": "INI_REPEAT_V1")")},
      {"driver", Edit(kDriver, R"("format": "JSON")", R"("format": null)")},
      {"driver", Edit(kDriver, R"("value_type": "BOOLEAN")", R"("value_type": "FIXED_STRING")")},
      {"driver", Edit(kDriver, R"("trusted_tool_id": null)", R"("trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63")")},
      {"driver", Edit(kDriver, R"("consumer_app_id": null})", R"("consumer_app_id": null, "script": "x"})")},
      {"driver", Edit(kDriver, R"("driver": "STRUCTURED_FILE_V1",)", R"("driver": "STRUCTURED_FILE_V1", "linux_doorstop_abi": "UNIX_1_5",)")},
      {"driver", Edit(kDoorstopDriver, R"("linux_doorstop_abi": "UNIX_1_5",)", R"("linux_doorstop_abi": "UNIX_1_5", "windows_doorstop_abi": "UNIFIED_4",)")},
      {"driver", Edit(kDoorstopDriver, R"("fields": [])", R"("fields": [{"field_ref": "a", "value_type": "STRING"}])")},
      {"driver", Edit(kDoorstopDriver, R"("doorstop/libdoorstop.so")", R"("/doorstop/libdoorstop.so")")},
      {"driver", Edit(kDoorstopDriver, R"("doorstop/libdoorstop.so")", R"("doorstop/../libdoorstop.so")")},
      {"family", kFamily},
      {"family", Edit(kFamily, R"("allowed_extensions": [".dll", ".cfg"])", R"("allowed_extensions": [])")},
      {"family", Edit(Edit(kFamily, R"("allowed_extensions": [".dll", ".cfg"])", R"("allowed_extensions": [])"),
                      R"("exact_files": ["README.md"])", R"("exact_files": [])")},
      {"family", Edit(kFamily, R"([".dll", ".cfg"])", R"([".DLL"])")},
      {"family", Edit(kFamily, R"("root": "INSTALL")", R"("root": "CONFIG")")},
      {"family", Edit(kFamily, R"("DIRECTORY_PACKAGE_V1")", R"("NATIVE_SYNC_V1")")},
      {"family", Edit(kFamily, R"(["README.md"])", R"(["README.md", "README.md"])")},
      {"family", Edit(kFamily, R"("loader": null)", R"("loader": {"family": "bepinex", "version": "5", "sha256": "5555555555555555555555555555555555555555555555555555555555555555", "artifact_ref": "a", "engine": "MONO"})")},
      {"source", kSource},
      {"source", kWorkshopSource},
      {"source", Edit(kSource, R"("schema_version": 1)", R"("schema_version": 2)")},
      {"source", Edit(kSource, R"("revision": "3")", R"("revision": "03")")},
      {"source", Edit(kSource, R"("revision": "3")", R"("revision": "9223372036854775807")")},
      {"source", Edit(kSource, R"("revision": "3")", R"("revision": "12345678901234567890")")},
      {"source", Edit(kSource, R"(7e8f-9a0b-1c2d3e4f5a61)", R"(4e8f-9a0b-1c2d3e4f5a61)")},
      {"source", Edit(kSource, R"(["https://thunderstore.io"])", R"([])")},
      {"source", Edit(kSource, R"(["https://thunderstore.io"])", R"(["http://thunderstore.io"])")},
      {"source", Edit(kSource, R"(["https://thunderstore.io"])", R"(["https://thunder store.io"])")},
      {"source", Edit(kSource, R"(["https://thunderstore.io"])", R"(["https://thunderstore.io?x=1"])")},
      {"source", Edit(kSource, R"("redistribution": false})", R"("redistribution": false, "mirror": true})")},
      {"source", Edit(kSource, R"("redistribution": false})", R"("redistribution": 0})")},
      {"source", Edit(kSource, R"("max_files": "10000"})", R"("max_files": "10000", "max_bytes": "1"})")},
      {"source", Edit(kWorkshopSource, R"("authentication": "USER")", R"("authentication": "APPLICATION")")},
      {"source", Edit(kWorkshopSource, R"("download": false)", R"("download": true)")},
      {"source", Edit(kWorkshopSource, R"(["https://api.steampowered.com"])", R"(["https://api.steampowered.com", "https://example.org"])")},
      {"source", Edit(kWorkshopSource, R"("provider_game_id": "1623730")", R"("provider_game_id": "palworld")")},
      {"source", Edit(kWorkshopSource, R"(["25247047"])", R"(["0"])")},
      {"source", Edit(kWorkshopSource, R"("identities": ["25247047"], "minimum": null)", R"("identities": [], "minimum": null)")},
      {"source", Edit(kWorkshopSource, R"({"os": "windows", "arch": "amd64"})", R"({"os": "linux", "arch": "amd64"})")},
      {"source", Edit(kWorkshopSource, R"("revision": "2", "sha256")", R"("revision": "0", "sha256")")},
      {"tutorial", kTutorial},
      {"tutorial", Edit(kTutorial, R"("width": 1280)", R"("width": 4097)")},
      {"tutorial", Edit(kTutorial, R"("width": 1280)", R"("width": 0)")},
      {"tutorial", Edit(kTutorial, R"("width": 1280)", R"("width": "1280")")},
      {"tutorial", Edit(kTutorial, R"("locale": "en-GB")", R"("locale": "en-gb")")},
      {"tutorial", Edit(kTutorial, R"("2026-11-30T08:00:00Z")", R"("2026-11-30T08:00:00+00:00")")},
      {"tutorial", Edit(kTutorial, R"("2026-11-30T08:00:00Z")", R"("2026-11-31T08:00:00Z")")},
      {"tutorial", Edit(kTutorial, R"("2026-11-30T08:00:00Z")", R"("2026-11-30T24:00:00Z")")},
      {"tutorial", Edit(kTutorial, R"("2026-11-30T08:00:00Z")", R"("2026-11-30t08:00:00.5z")")},
      {"tutorial", Edit(kTutorial, R"("minimum": "1449", "maximum": "1449")", R"("minimum": null, "maximum": "1449")")},
      {"tutorial", Edit(kTutorial, R"("identities": [], "minimum")", R"("identities": ["1449"], "minimum")")},
      {"tutorial", Edit(kTutorial, R"("mime": "image/png")", R"("mime": "image/gif")")},
      {"tutorial", Edit(kTutorial, R"("title": "Save")", R"("title": "")")},
      {"tutorial", Edit(kTutorial, R"("title": "Save")", R"("title": "Säve ☃")")},
      {"tutorial", Edit(kTutorial, R"("step_id": "save")", R"("step_id": "open")")},  // semantic only
      {"ruleset", kRuleset},
      {"ruleset", Edit(kRuleset, R"("schema_version": 2)", R"("schema_version": 1)")},
      {"ruleset", Edit(kRuleset, R"("revision": "2")", R"("revision": "0")")},
      {"ruleset", Edit(kRuleset, R"(["25247047"])", R"(["25247047", "25247047"])")},
      {"ruleset", Edit(kRuleset, R"(["25247047"])", R"([])")},
      {"ruleset", Edit(kRuleset, R"({"type": "Lua"})", R"({"type": "9Lua"})")},
      {"ruleset", Edit(kRuleset, R"({"type": "Lua"})", R"({"type": "Lua", "path": "x"})")},
      {"ruleset", Edit(kRuleset, R"("max_mutable_bytes": "0")", R"("max_mutable_bytes": "0", "max_mutable_files": "01")")},
      {"ruleset", Edit(kRuleset, R"("test_only": false)", R"("test_only": null)")},
      {"integration", kIntegration},
      {"integration", kGuided},
      {"integration", Edit(kGuided, R"("sources": [])", R"("sources": [{"source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"}, "provider_id": "THUNDERSTORE", "provider_game_id": "terraria", "server_app_id": null, "consumer_app_id": null}])")},
      {"integration", Edit(kGuided, R"("tutorial_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a65", "revision": "1"})", R"("tutorial_ref": null)")},
      {"integration", Edit(kIntegration, R"(["INSTALL", "UPDATE", "UNINSTALL", "CHANGE_LOADER"])", R"([])")},
      {"integration", Edit(kIntegration, R"(["INSTALL", "UPDATE", "UNINSTALL", "CHANGE_LOADER"])", R"(["INSTALL", "RESTART"])")},
      {"integration", Edit(kIntegration, R"("stop_required": true)", R"("stop_required": false)")},
      {"integration", Edit(kIntegration, R"("install_family": "LOADER_PLUGIN_V1")", R"("install_family": "LOADER_PLUGIN_V1", "size_bytes": "10")")},
      {"integration", Edit(kIntegration, R"("install_family": "LOADER_PLUGIN_V1")", R"("install_family": "STRUCTURED_ACTIVATION_V1")")},
      {"integration", Edit(kIntegration, R"("evidence_refs": ["https://evidence.example.org/bepinex"])", R"("evidence_refs": ["https://evidence.example.org/bepinex", "https://evidence.example.org/bepinex"])")},
      {"integration", Edit(kIntegration, R"("recovery": "FILE_JOURNAL_V1")", R"("recovery": "FILE_JOURNAL_V1", "runtime_profiles": [])")},
      {"integration", Edit(kIntegration, R"("recovery": "FILE_JOURNAL_V1")", R"("recovery": "FILE_JOURNAL_V1", "workshop_check_source_ref": {"id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61", "revision": "3"})")},
      {"integration", Edit(kIntegration, R"("engine": "MONO")", R"("engine": "IL2CPP")")},
      {"integration", Edit(kIntegration, R"("DOORSTOP_MONO_V1", "file")", R"("STEAM_WORKSHOP_V1", "file")")},
      {"integration", Edit(kIntegration, R"("drivers": ["DOORSTOP_MONO_V1"])", R"("drivers": [])")},  // semantic only
      {"integration", kNative},
      {"integration", Edit(kNative, R"("kind": "INSTALL_MANIFEST_SIX_FIELDS", "relative_path": "game/Mods/ManagedMods/BetterChat/InstallManifest.json",
                            "sha256": null)", R"("kind": "UE4SS_MODS_TXT_V1", "relative_path": "game/Mods/ManagedMods/BetterChat/InstallManifest.json",
                            "sha256": "7777777777777777777777777777777777777777777777777777777777777777")")},
      {"integration", Edit(kNative, R"("relative_path": "game/Mods/ManagedMods/BetterChat/Info.json",
                            "sha256": "7777777777777777777777777777777777777777777777777777777777777777")",
                           R"("relative_path": "game/Mods/ManagedMods/BetterChat/Info.json", "sha256": null)")},
      {"integration", Edit(kNative, R"("source_directory_id": "1")", R"("source_directory_id": "65")")},
      {"integration", Edit(kNative, R"("source_directory_id": "1")", R"("source_directory_id": "0")")},
      {"integration", Edit(kNative, R"("source_directory_id": "1")", R"("source_directory_id": "64")")},
      {"integration", Edit(kNative, R"("max_mutable_bytes": "1048576")", R"("max_mutable_bytes": "0")")},
      {"integration", Edit(kNative, R"("adapter_version": null)", R"("adapter_version": "1.0.0")")},
      {"integration", Edit(kNative, R"("package_origin": "AUTHOR_NATIVE")", R"("package_origin": "QUILLBROOK_ADAPTER")")},
      {"integration", Edit(kNative, R"("size_bytes": "4096",)", "")},
      {"integration", Edit(kNative, R"("platform": {"os": "windows", "arch": "amd64"})", R"("platform": {"os": "linux", "arch": "amd64"})")},
      {"integration", Edit(kNative, R"("mode": "MANAGED_INSTALL")", R"("mode": "GUIDED_CONFIG")")},
      {"integration", Edit(kNative, R"("build_id": "25247047")", R"("build_id": "25247048")")},
  };
}

// Both validators get the same schema texts under the same URLs and the same documents, and then
// the verdicts are compared one by one. Where they differ, one of the two reads the schema wrongly
// or the schema uses something they interpret differently.
TEST(MaterialSchemas, VerdictsMatchDebiansPython3JSONSchema) {
  // The texts are those after the placeholder for the Steam origin has been filled in, so both
  // sides see the schema that is used at run time.
  Result<SchemaTable> table = compileSchemas(materialSchemaJSON());
  ASSERT_TRUE(table) << table.error().Message();
  std::vector<test::PeerSchema> schemas;
  // Every schema is handed over, not just the one a check names, because they refer to each other
  // by relative references. With the URLs from schemaURL() those references resolve to the same
  // names on both sides.
  for (const auto& [kind, text] : materialSchemaJSON()) schemas.push_back({schemaURL(kind), text});

  // The order of this map matters. It is walked once to build the checks and once to read the
  // results, and std::map gives the same key order both times, so the nth result belongs to the
  // nth kind. Within a kind the documents keep the order of cases().
  std::map<std::string, std::vector<std::string>> by_kind;
  for (const Case& c : cases()) {
    // Stops the test before the peer is called. An empty text would otherwise be judged as a
    // document and say nothing about the rule its case was written for.
    ASSERT_FALSE(c.doc.empty()) << "an edit of a " << c.kind << " case does not apply";
    by_kind[c.kind].push_back(c.doc);
  }
  std::vector<test::PeerCheck> checks;
  // One check for each kind carries all documents of that kind, so that a single call to the peer
  // covers the whole list.
  for (const auto& [kind, docs] : by_kind) checks.push_back({schemaURL(kind), docs});
  const std::vector<test::PeerResult> peers = test::PeerValidateEach(schemas, checks);
  // The first two count documents by the peer's verdict, and n walks the peer's results in step
  // with the map.
  size_t valid = 0, invalid = 0, n = 0;
  for (const auto& [kind, docs] : by_kind) {
    // The increment must happen once for every kind, whatever becomes of its documents. Skipping
    // it would compare the next kind with the wrong verdicts.
    const test::PeerResult& peer = peers[n++];
    // Tells a failure of the peer itself, with its own message, from a refused document. The
    // verdicts are not read in that case.
    ASSERT_TRUE(peer.ok) << kind << ": " << peer.error;
    for (size_t i = 0; i < docs.size(); ++i) {
      // Each case must still be well-formed JSON for our reader, even the ones that break a rule.
      // A syntax error ends the test here, since it would test the reader and not the schema.
      Result<json::Value> body = readJSON(docs[i]);
      ASSERT_TRUE(body) << docs[i];
      // Only the schema is applied here, not validateSemantics(). That is why a tutorial with two
      // steps named "open" is expected to pass on both sides although validateTutorial() refuses
      // it.
      const Error err = table->at(kind).Validate(*body);
      // An Error is true when something failed, so its negation is our verdict of valid. The
      // number in the message counts within the kind, not within the whole list, and our own error
      // text is added only when we are the side that refused.
      EXPECT_EQ(!err, peer.valid[i]) << kind << " #" << i << ": " << docs[i] << (err ? "\n" + err.Message() : "");
      (peer.valid[i] ? valid : invalid) += 1;
    }
  }
  // Agreement alone would prove little if nearly all documents fell on one side, for instance if a
  // schema refused everything on both. These floors keep a good number of each verdict in the
  // list.
  EXPECT_GE(valid, 12u);
  // The count includes whole-document failures of any kind, so removing or relaxing cases can
  // bring it below the floor.
  EXPECT_GE(invalid, 50u);
}

}  // namespace
}  // namespace qb::modmanager::integration
