/*
 * Builds a manifest that passes validateRawShape, breaks it in one place and compares the refusal
 * with the exact message expected. Most changes are made on the parsed tree, which is then written
 * out as text, so the tests run the text overload from parsing to the last nested check. Faults a
 * tree writer cannot produce, such as a repeated key or trailing bytes, are made in the text
 * itself. Messages are compared without their common prefix, because many rules return the same
 * error kind and only the wording tells which one fired.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/adapter/manifest_validation.h"

namespace qb::gamehost::adapter {
namespace {

using testutil::Drop;
using testutil::Parse;
using testutil::Put;
using json::Value;

// The fixture body with the three members signing fills in.
Value shaped() {
  Value b = Parse(testutil::kManifestBody);
  testutil::WithShapeProfiles(b);
  // An artifact binding, whose shape is checked though STEAMCMD takes none.
  Put(b, "installation_profiles/0/artifact_bindings", Parse(R"([{"artifact_id": "server", "install_target": "install"}])"));
  // The three members are on the list of required top-level keys, so without them every case would
  // stop there. The shape check looks only for their presence and does not verify the values.
  testutil::Set(b, "adapter_revision", Value::String(std::string(64, 'a')));
  testutil::Set(b, "canonical_sha256", Value::String(std::string(64, 'a')));
  testutil::Set(b, "signature", Value::String(std::string(86, 'A')));
  return b;
}

// Brings the minor 7 fixture into the form that minors below 7 use, so that rules on
// distribution_artifacts and executable_relative_path have something to act on.
void toMinorSix(Value& b) { testutil::ToLegacyMinor(b, 6); }

// Removes the leading manifest error prefix so that the tables can list the bare reason. Only the
// first occurrence goes: a duplicate key message contains the prefix a second time, and the tables
// spell that one out.
std::string detail(const Error& err) {
  std::string prefix = std::string(ErrManifestInvalid.Message()) + ": ";
  std::string m = err.Message();
  // An error of another kind comes back with a marker in front, so it cannot equal an expected
  // text and shows up plainly in the test output.
  return m.starts_with(prefix) ? m.substr(prefix.size()) : "(not a validation failure) " + m;
}

TEST(RawShape, FixtureAndItsMinorSixFormPass) {
  // The steps change the same tree and build on each other. The later forms are valid only because
  // the earlier steps were made, so their order matters. An Error tests true when it holds a
  // failure.
  Value b = shaped();
  EXPECT_FALSE(validateRawShape(testutil::Pretty(b)));
  toMinorSix(b);
  EXPECT_FALSE(validateRawShape(testutil::Pretty(b)));
  // The key must be present below minor 7, but an empty list satisfies it, since the element check
  // has nothing to refuse.
  Put(b, "distribution_artifacts", Value::ArrayOf());
  EXPECT_FALSE(validateRawShape(testutil::Pretty(b)));
  // The minor goes to 0 before the declarations are dropped; at any higher minor their absence is
  // refused.
  Put(b, "adapter_protocol_version/minor", Value::Int(0));
  Drop(b, "capability_declarations");
  EXPECT_FALSE(validateRawShape(testutil::Pretty(b))) << "minor 0 needs no declarations";
  // Two more arrays that may be empty: one is a top-level section, the other is nested inside a
  // configuration field.
  Put(b, "port_bundle", Value::ArrayOf());
  Put(b, "configuration_schema/fields/1/depends_on", Value::ArrayOf());
  EXPECT_FALSE(validateRawShape(testutil::Pretty(b)));
}

// Refusals that depend on the text or on repeated keys, plus one payload that must get past the
// duplicate check. Two rows are completed after the table, by position.
TEST(RawShape, TextLevelRefusals) {
  std::string body = testutil::Pretty(shaped());
  // An empty detail means that only the start of the message is compared, because the rest is the
  // JSON reader's own wording.
  struct Case {
    std::string payload;
    std::string detail;
  } cases[] = {
      {R"({"a": {"b": 1, "b": 2}})",
       "manifest JSON shape is invalid: game adapter manifest is invalid: manifest contains a duplicate object key"},
      {R"({"a": [{"k": 1}, {"k": 2}], "k": 3})", "manifest cannot contain JSON null"},
      {body + " {}", "manifest contains multiple JSON values"},
      {body + " ]", "manifest JSON cannot be inspected"},
      {R"({"a": 1,})", ""},
      // Keys in ascending order, and out of it with the repeat far apart.
      {R"({"a": {"k1": 1, "k2": 2, "k3": 3, "k3": 4, "k4": 5}})",
       "manifest JSON shape is invalid: game adapter manifest is invalid: manifest contains a duplicate object key"},
      {R"({"a": {"k9": 1, "k2": 2, "k7": 3, "k1": 4, "k5": 5, "k3": 6, "k4": 7, "k8": 8, "k6": 9, "k2": 10}})",
       "manifest JSON shape is invalid: game adapter manifest is invalid: manifest contains a duplicate object key"},
      {"", "manifest JSON shape is invalid: game adapter manifest is invalid: manifest contains a duplicate object key"},
  };
  // A large object's repeat, far from its first use.
  std::string large = R"({"a": {)";
  // 7 and 40 share no factor, so (i * 7) % 40 yields each of k0 to k39 once, in the order 0, 7, 14
  // and so on. No key repeats inside the loop, and k3 is written at i = 29, since 203 % 40 is 3.
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string((i * 7) % 40) + "\": 1, ";
  // The 41st member repeats k3. With more than 16 members the object takes the hash set branch of
  // duplicateKeyIn, while the five and ten member rows above take the pairwise one. Both have to
  // give the same message.
  large += R"("k3": 2}})";
  // The large payload belongs to the last row, so a new row has to go in before it. The row at
  // index 1 is also addressed by position and must stay second.
  cases[std::size(cases) - 1].payload = large;
  // The same key in different objects is no duplicate: that payload gets to
  // the null test only because it lacks every required member.
  cases[1].detail = "manifest is missing a required top-level field";
  for (const Case& c : cases) {
    Error err = validateRawShape(c.payload);
    // Ends the test at once if a payload is accepted, since there would be no message to compare
    // below.
    ASSERT_TRUE(err) << c.payload;
    EXPECT_TRUE(Is(err, ErrManifestInvalid));
    // Used for the trailing comma, which the reader itself refuses. The shape prefix shows that
    // the failure went through rejectDuplicateObjectKeys.
    if (c.detail.empty()) {
      EXPECT_TRUE(detail(err).starts_with("manifest JSON shape is invalid: ")) << detail(err);
    } else {
      EXPECT_EQ(detail(err), c.detail) << c.payload;
    }
  }
}

// Each mutation of the fixture breaks exactly one rule.
TEST(RawShape, SingleMutations) {
  using Change = std::function<void(Value&)>;
  // The path is captured by value, because the change runs long after this call has returned and
  // its parameter is gone.
  auto drop = [](std::string path) -> Change { return [path](Value& b) { Drop(b, path); }; };
  // The JSON text is parsed only when the change is applied. "null" is a usable value here and is
  // how the null rows plant one in the tree.
  auto put = [](std::string path, std::string json) -> Change {
    return [path, json](Value& b) { Put(b, path, Parse(json)); };
  };
  // Converts first and applies the change afterwards. In the other order the conversion could undo
  // the change or miss its target: the installation_profiles row, for example, must add the key to
  // a manifest already in its minor 6 form. An empty change leaves just the conversion.
  auto minorSix = [](Change then) -> Change {
    return [then](Value& b) {
      toMinorSix(b);
      if (then) then(b);
    };
  };
  // A null change marks the one row whose fault is made in the text. detail is the whole message
  // after the prefix, so rewording an error in the validator means changing its rows here too.
  struct Case {
    std::string name;
    Change change;
    std::string detail;
  } cases[] = {
      {"duplicate deep key", nullptr,
       "manifest JSON shape is invalid: game adapter manifest is invalid: manifest contains a duplicate object key"},
      {"null revoked_at", put("capability_declarations", R"([{"capability": "x", "official_evidence": {
           "evidence_id": "", "official_source_id": "", "content_sha256": "", "observed_at": ""},
           "signature": {"algorithm": "", "signing_key_id": "", "signature": ""},
           "revocation": {"status": "", "registry_revision": 1, "checked_at": "", "revoked_at": null}}])"),
       "manifest cannot contain JSON null"},
      {"null icon", put("display/icon_png_base64", "null"), "manifest cannot contain JSON null"},
      {"null element", put("capabilities/0", "null"), "manifest cannot contain JSON null"},
      {"no locales", drop("locales"), "manifest is missing a required top-level field"},
      {"no signature", drop("signature"), "manifest is missing a required top-level field"},
      {"no minor", drop("adapter_protocol_version/minor"), "version object is missing a required field"},
      {"no maximum", drop("node_version_range/maximum_exclusive"), "version object is missing a required field"},
      {"minor 1 without declarations",
       [](Value& b) {
         // The legacy layout comes first, so that at minor 1 the missing declarations are the only
         // thing wrong. Setting the minor alone would leave a minor 7 body under an older version
         // number.
         toMinorSix(b);
         Put(b, "adapter_protocol_version/minor", Value::Int(1));
         // Minor 1 is the lowest at which the declarations are required, so this row and the minor
         // 0 step of the first test cover both sides of that limit.
         Drop(b, "capability_declarations");
       },
       "protocol minor one requires capability declarations"},
      {"minor 6 without artifacts", minorSix(drop("distribution_artifacts")),
       "manifest is missing a required top-level field"},
      {"minor 6 with installation profiles", minorSix(put("installation_profiles", "[]")),
       "installation profiles require protocol minor seven"},
      {"minor 6 with stop profile", minorSix(put("stop_profile", R"({"mechanism": "X", "timeout_seconds": 1})")),
       "stop profile requires protocol minor seven"},
      {"minor 7 without installation profiles", drop("installation_profiles"),
       "protocol minor seven requires installation profiles"},
      {"minor 7 with empty artifacts", put("distribution_artifacts", "[]"),
       "minor seven manifests must not carry legacy distribution artifacts"},
      {"probe without checks", put("public_probe_profile", "{}"), "public probe profile shape is incomplete"},
      {"probe check without protocol", put("public_probe_profile", R"({"checks": [{"port_id": "game"}]})"),
       "public probe check shape is incomplete"},
      {"creation without display", drop("display"), "creation profile shape is incomplete"},
      {"display without port labels", drop("display/port_purpose_label_keys"), "creation profile shape is incomplete"},
      {"creation without backup policy", drop("creation_profile/backup_policy"), "creation profile shape is incomplete"},
      {"resource policy incomplete", drop("creation_profile/resource_policy/estimate_revision"),
       "creation policy shape is incomplete"},
      {"workload incomplete", drop("creation_profile/workload_estimate/save_bytes"),
       "creation policy shape is incomplete"},
      {"backup policy incomplete", drop("creation_profile/backup_policy/capacity_bytes"),
       "creation policy shape is incomplete"},
      {"declaration without revocation", put("capability_declarations", R"([{"capability": "x",
           "official_evidence": {}, "signature": {}}])"),
       "capability declaration is missing a required field"},
      {"declaration gate incomplete", put("capability_declarations", R"([{"capability": "x", "official_evidence": {
           "evidence_id": "", "official_source_id": "", "content_sha256": "", "observed_at": ""},
           "signature": {"algorithm": "", "signing_key_id": ""},
           "revocation": {"status": "", "registry_revision": 1, "checked_at": ""}}])"),
       "capability declaration contains an incomplete security gate"},
      {"platform without availability", drop("supported_platforms/1/availability"),
       "supported_platforms contains an object missing a required field"},
      {"port bundle of a string", put("port_bundle", R"(["game"])"),
       "port_bundle contains an object missing a required field"},
      {"render profile without mappings", drop("config_render_profiles/0/mappings"),
       "config_render_profiles contains an object missing a required field"},
      {"save profile without scope", drop("save_profiles/0/restore_scope"),
       "save_profiles contains an object missing a required field"},
      {"mod profile incomplete", put("mod_profiles", R"([{"mod_profile_id": "m"}])"),
       "mod_profiles contains an object missing a required field"},
      {"player profile without actions", drop("player_profiles/0/actions"),
       "player_profiles contains an object missing a required field"},
      {"artifact without integrity", minorSix(drop("distribution_artifacts/0/integrity")),
       "distribution_artifacts contains an object missing a required field"},
      {"minor 6 process without executable", minorSix(drop("process_profiles/0/executable_relative_path")),
       "process_profiles contains an object missing a required field"},
      {"process without argv", drop("process_profiles/0/argv"),
       "process_profiles contains an object missing a required field"},
      {"installation profile without layout", drop("installation_profiles/1/layout"),
       "installation_profiles contains an object missing a required field"},
      {"artifact binding incomplete", drop("installation_profiles/0/artifact_bindings/0/install_target"),
       "installation artifact bindings contain an object missing a required field"},
      {"file copy incomplete", put("installation_profiles/0/file_copies", R"([{"source_relative_path": "a"}])"),
       "installation file copies contain an object missing a required field"},
      {"environment incomplete", put("installation_profiles/0/entrypoint_environment", R"([{"name": "A"}])"),
       "installation entrypoint environment contains an object missing a required field"},
      {"native installer incomplete", put("installation_profiles/0/native_mod_installer", R"({"kind": "K"})"),
       "native mod installer is missing a required field"},
      {"dependency bindings of an object", put("installation_profiles/0/dependency_bindings", "{}"),
       "installation dependency bindings must be an array"},
      {"dependency binding incomplete", put("installation_profiles/0/dependency_bindings", R"([{"java_majors": [17]}])"),
       "installation dependency bindings contain an object missing a required field"},
      {"layout without log roots", drop("installation_profiles/0/layout/log_roots"),
       "installation layout is missing a required field"},
      {"mutable root without purpose", drop("installation_profiles/0/layout/mutable_roots/0/purpose"),
       "installation layout contains an object missing a required field"},
      {"artifact integrity incomplete", minorSix(drop("distribution_artifacts/0/integrity/sha256")),
       "artifact integrity is missing a required field"},
      {"mapping without source", drop("config_render_profiles/0/mappings/0/field_id"),
       "config render mapping is missing a value source"},
      {"managed path without path", put("config_render_profiles/0/mappings/2/managed_path_source", "{}"),
       "managed path value source is missing its signed path"},
      {"mapping without encoding", drop("config_render_profiles/0/mappings/1/value_encoding"),
       "config render mapping is missing a required field"},
      {"result field incomplete", drop("health_profiles/1/result_fields/0/value_kind"),
       "health result field is missing a required field"},
      {"save set entry incomplete", drop("save_profiles/0/save_set/0/recursive"),
       "save profile is missing a required nested field"},
      {"save validation incomplete", drop("save_profiles/0/validation/exclude_secrets"),
       "save profile is missing a required nested field"},
      {"list query incomplete", drop("player_profiles/0/list_query/empty_response"),
       "player list query is missing a required field"},
      {"permission incomplete", drop("player_profiles/0/actions/1/risk_level"),
       "player permission is missing a required field"},
      {"recipe set without health", drop("recipes/health"), "recipe set is missing a required recipe"},
      {"recipe without rollback steps", drop("recipes/verify/rollback_steps"), "recipe is missing a required field"},
      {"locales of an array", put("locales", "[]"), "locales must be an object"},
      {"locale resource incomplete", drop("locales/zh-CN/entries_sha256"), "locale resource is missing a required field"},
      {"schema without revision", drop("configuration_schema/schema_revision"),
       "configuration schema is missing a required field"},
      {"group incomplete", drop("configuration_schema/groups/0/default_expanded"),
       "configuration schema contains an object missing a required field"},
      {"field incomplete", drop("configuration_schema/fields/0/ui_hint"),
       "configuration schema contains an object missing a required field"},
      {"grammar incomplete", drop("configuration_schema/advanced_grammar/case_sensitive"),
       "configuration schema contains an object missing a required field"},
      {"number constraint incomplete", drop("configuration_schema/fields/1/number_constraints/step"),
       "number constraint is missing a required field"},
      {"string constraint incomplete", drop("configuration_schema/fields/0/string_constraints/format"),
       "string constraint is missing a required field"},
      {"enum option incomplete", put("configuration_schema/fields/0/enum_options", R"([{"value": "a"}])"),
       "enum option is missing a required field"},
      {"field without depends_on", drop("configuration_schema/fields/0/depends_on"),
       "configuration schema contains an object missing a required field"},
      {"dependency incomplete", drop("configuration_schema/fields/1/depends_on/0/values"),
       "dependency is missing a required field"},
  };
  for (const Case& c : cases) {
    std::string payload;
    if (c.change) {
      // Built anew for every row, so no change carries over into the next one.
      Value b = shaped();
      // A path that does not fit the fixture can make a change throw. Catching it here names the
      // row, which the bare exception would not, and FAIL then ends the test.
      try {
        c.change(b);
      } catch (const std::exception& e) {
        FAIL() << c.name << ": " << e.what();
      }
      payload = testutil::Pretty(b);
    } else {
      // The writer cannot repeat a key, so the text is edited.
      payload = testutil::Pretty(shaped());
      // Has to match the writer's output to the character, including the space after the colon.
      // The assertion below catches a change in that format, which would otherwise leave the
      // payload without its repeated key.
      std::string from = "\"purpose\": \"GAME\"";
      std::size_t at = payload.find(from);
      ASSERT_NE(at, std::string::npos);
      // Puts a second copy in front of the first match, giving "purpose": "GAME", "purpose":
      // "GAME" in one object. Both values are equal, which shows that the key alone is enough for
      // a refusal.
      payload.insert(at, from + ", ");
    }
    Error err = validateRawShape(payload);
    // Stops at the first row that is accepted and names it; the expectations below let the
    // remaining rows run.
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, ErrManifestInvalid)) << c.name;
    // Comparing the full text matters here. A mutation caught by an earlier rule than the intended
    // one would still give an error of the right kind and go unnoticed otherwise.
    EXPECT_EQ(detail(err), c.detail) << c.name;
  }
}

}  // namespace
}  // namespace qb::gamehost::adapter
