/*
 * Checks how manifest documents and two of their union records are read from JSON and written
 * back. Reading goes through canonicaljson::decodeStrict, wrapped by decodeError so that a case
 * can compare error texts, and writing goes through json::Marshal. The two codec suites spell
 * their records out by hand. The document suites start from testutil::kManifestBody, change the
 * parsed tree and turn it back into text before decoding it. Where a written record is read again,
 * the texts are compared, which ignores record fields that the writer leaves out.
 */
#include "gamehost/adapter/manifest.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {
namespace {

// Turns the decoder's result into a string so that one table can hold both accepted and refused
// payloads: an empty string means the payload was read. The auto parameter makes this a template,
// so it serves HealthProfile, PrimitiveReference and Manifest alike.
std::string decodeError(std::string_view payload, auto& record) {
  Error err = canonicaljson::decodeStrict(payload, record);
  return err ? err.Message() : "";
}

// The kind decides which other keys must be present and which are refused. TCP_CONNECT, for
// example, needs port_id and timeout_milliseconds but refuses process_profile_id. A missing kind
// is reported like an unknown one, with an empty name in the message.
TEST(HealthProfileCodec, ReadsExactKeySetsByKind) {
  struct Case {
    std::string json, message;  // message empty: reads
  } cases[] = {
      {R"({"health_profile_id":"h","kind":"TCP_CONNECT","port_id":"game","timeout_milliseconds":500,
           "result_fields":[]})", ""},
      {R"({"health_profile_id":"h","kind":"SOURCE_RCON_READINESS_V1","port_id":"rcon","credential_field":"pw",
           "timeout_milliseconds":500,"result_fields":[{"field":"HEALTHY","value_kind":"BOOLEAN"}]})", ""},
      // A key of another kind is refused even when empty.
      {R"({"health_profile_id":"h","kind":"TCP_CONNECT","port_id":"game","timeout_milliseconds":500,
           "result_fields":[],"process_profile_id":""})", R"(unknown union field "process_profile_id")"},
      {R"({"health_profile_id":"h","kind":"PROCESS_ALIVE","process_profile_id":"server"})",
       R"(required union field "result_fields" is missing)"},
      {R"({"health_profile_id":"h","kind":"HTTP_GET","result_fields":[]})", R"(unknown health profile kind "HTTP_GET")"},
      {R"({"health_profile_id":"h","result_fields":[]})", R"(unknown health profile kind "")"},
      // Keys of the union compare exactly, though the ordinary reader folds case.
      {R"({"health_profile_id":"h","kind":"PROCESS_ALIVE","Process_Profile_ID":"server","result_fields":[]})",
       R"(unknown union field "Process_Profile_ID")"},
  };
  // A fresh record for each case keeps fields read by one case from showing up in the next.
  // Messages are compared whole here, so rewording an error in the codec breaks these cases.
  for (const Case& c : cases) {
    HealthProfile p;
    EXPECT_EQ(decodeError(c.json, p), c.message) << c.json;
  }
  HealthProfile p;
  // Index 1 is the SOURCE_RCON_READINESS_V1 case, so a case inserted above it in the table would
  // change what is checked here.
  ASSERT_EQ(decodeError(cases[1].json, p), "");
  EXPECT_EQ(p.Kind, "SOURCE_RCON_READINESS_V1");
  EXPECT_EQ(p.CredentialField, "pw");
  EXPECT_EQ(p.TimeoutMilliseconds, 500);
  // The size is asserted, not just expected, because the next line indexes the first element.
  ASSERT_EQ(p.ResultFields.size(), 1u);
  EXPECT_EQ(p.ResultFields[0].Field, "HEALTHY");
}

TEST(HealthProfileCodec, WritesEveryKeyOfItsKindInOrder) {
  HealthProfile tcp;
  tcp.HealthProfileID = "h";
  tcp.Kind = "TCP_CONNECT";
  tcp.ProcessProfileID = "ignored";  // not a key of TCP_CONNECT
  // port_id and timeout_milliseconds were never set, yet they appear as "" and 0. The reader
  // insists on every key of a kind, so leaving out empty values would produce text that it
  // refuses.
  EXPECT_EQ(json::Marshal(tcp).value(),
            R"({"health_profile_id":"h","kind":"TCP_CONNECT","port_id":"","timeout_milliseconds":0,"result_fields":[]})");

  // HealthProfileID stays unset here, so the expected text also shows that an empty identifier is
  // written and not dropped.
  HealthProfile udp;
  udp.Kind = "UDP_QUERY_PROFILE";
  udp.QueryProfile = "SOURCE_A2S_INFO_V1";
  std::string text = json::Marshal(udp).value();
  EXPECT_EQ(text, R"({"health_profile_id":"","kind":"UDP_QUERY_PROFILE","port_id":"","query_profile":)"
                  R"("SOURCE_A2S_INFO_V1","timeout_milliseconds":0,"result_fields":[]})");
  // The text has to pass the strict reader too: a key missing from the writer's list for this kind
  // would be reported here as a missing union field.
  HealthProfile back;
  ASSERT_EQ(decodeError(text, back), "");
  EXPECT_EQ(back.QueryProfile, "SOURCE_A2S_INFO_V1");

  // Writing fails for a kind without a key list, with the same message as reading gives. The
  // result is asserted to be a failure before error() is used.
  HealthProfile unknown;
  unknown.Kind = "HTTP_GET";
  auto refused = json::Marshal(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(unknown health profile kind "HTTP_GET")");
}

// The key set depends on the primitive, and for DISTRIBUTION also on the capability:
// DISTRIBUTION_V2 takes installation_profile_id, while DISTRIBUTION_V1 takes
// distribution_artifact_id and refuses the other. Capability tokens are normalised first, so
// "distribution-v2" selects the V2 set, but primitive names are not, so "distribution" is unknown.
// A null capability reads as an empty token and fails on its length.
TEST(PrimitiveReferenceCodec, ReadsExactKeySetsByPrimitive) {
  struct Case {
    std::string json, message;
  } cases[] = {
      {R"({"step_id":"s","primitive":"DISTRIBUTION","required_capability":"distribution-v2","operation":"INSTALL",
           "installation_profile_id":"p"})", ""},
      {R"({"step_id":"s","primitive":"DISTRIBUTION","required_capability":"DISTRIBUTION_V1","operation":"INSTALL",
           "installation_profile_id":"p"})", R"(unknown union field "installation_profile_id")"},
      {R"({"step_id":"s","primitive":"DISTRIBUTION","required_capability":"DISTRIBUTION_V1","operation":"INSTALL",
           "distribution_artifact_id":"a"})", ""},
      {R"({"step_id":"s","primitive":"distribution","required_capability":"DISTRIBUTION_V1","operation":"INSTALL",
           "distribution_artifact_id":"a"})", R"(unknown adapter primitive "distribution")"},
      {R"({"step_id":"s","primitive":"ARCHIVE","required_capability":"ARCHIVE_V1","operation":"EXTRACT",
           "distribution_artifact_id":"a"})", R"(required union field "target_relative_path" is missing)"},
      {R"({"step_id":"s","primitive":"PLAYER_ACTION","required_capability":"PLAYER_ACTION_V1","action":"KICK",
           "player_profile_id":"p"})", ""},
      {R"({"step_id":"s","primitive":"PLAYER_ACTION","required_capability":"PLAYER_ACTION_V1","action":"KICK",
           "player_profile_id":"p","operation":""})", R"(unknown union field "operation")"},
      {R"({"step_id":"s","primitive":"MOD","operation":"INSTALL","mod_profile_id":"m"})",
       R"(required union field "required_capability" is missing)"},
      // The capability is read (and refused) before the key set is looked at.
      {R"({"step_id":"s","primitive":"MOD","required_capability":"mod v1","operation":"INSTALL","mod_profile_id":"m"})",
       R"(capability token "mod v1" is not a valid token: capability token "mod v1" contains characters outside )"
       R"(the allowed set)"},
      {R"({"step_id":"s","primitive":"SAVE","required_capability":null,"operation":"BACKUP","save_profile_id":"w"})",
       R"(capability token "" is not a valid token: capability token length is outside the allowed range)"},
  };
  for (const Case& c : cases) {
    PrimitiveReference s;
    EXPECT_EQ(decodeError(c.json, s), c.message) << c.json;
  }
  PrimitiveReference s;
  // Index 0 is the case that spells its capability "distribution-v2". The record holds the
  // normalised token, not the spelling of the document.
  ASSERT_EQ(decodeError(cases[0].json, s), "");
  EXPECT_EQ(s.RequiredCapability.Token, "DISTRIBUTION_V2");
  EXPECT_EQ(s.InstallationProfileID, "p");
}

// Two orders are in use. MOD and CONFIG_RENDER steps have their keys sorted by byte value, so
// step_id comes last, while ARCHIVE and DISTRIBUTION steps begin with step_id and follow a fixed
// order. These texts are compared exactly, so a changed key order fails here.
TEST(PrimitiveReferenceCodec, WritesProfileStepsInByteOrderAndOthersInTableOrder) {
  PrimitiveReference mod;
  mod.StepID = "install_mods";
  mod.Primitive = "MOD";
  mod.RequiredCapability.Token = "MOD_V1";
  mod.Operation = "INSTALL";
  mod.ModProfileID = "workshop";
  // A field that does not belong to the MOD key set, set to show that the writer drops it without
  // an error.
  mod.SaveProfileID = "ignored";
  EXPECT_EQ(json::Marshal(mod).value(),
            R"({"mod_profile_id":"workshop","operation":"INSTALL","primitive":"MOD","required_capability":"MOD_V1",)"
            R"("step_id":"install_mods"})");

  // Operation, render profile and step identifier are left unset, and all three are still written
  // as empty strings.
  PrimitiveReference render;
  render.Primitive = "CONFIG_RENDER";
  render.RequiredCapability.Token = "CONFIG_RENDER_V1";
  EXPECT_EQ(json::Marshal(render).value(),
            R"({"operation":"","primitive":"CONFIG_RENDER","render_profile_id":"","required_capability":)"
            R"("CONFIG_RENDER_V1","step_id":""})");

  PrimitiveReference archive;
  archive.StepID = "unpack";
  archive.Primitive = "ARCHIVE";
  archive.RequiredCapability.Token = "ARCHIVE_V1";
  archive.TargetRelativePath = "install";
  EXPECT_EQ(json::Marshal(archive).value(),
            R"({"step_id":"unpack","primitive":"ARCHIVE","required_capability":"ARCHIVE_V1","operation":"",)"
            R"("distribution_artifact_id":"","target_relative_path":"install"})");

  // The capability must be set before writing, since it picks installation_profile_id over
  // distribution_artifact_id in the output.
  PrimitiveReference v2;
  v2.Primitive = "DISTRIBUTION";
  v2.RequiredCapability.Token = "DISTRIBUTION_V2";
  v2.InstallationProfileID = "steam";
  EXPECT_EQ(json::Marshal(v2).value(),
            R"({"step_id":"","primitive":"DISTRIBUTION","required_capability":"DISTRIBUTION_V2","operation":"",)"
            R"("installation_profile_id":"steam"})");

  PrimitiveReference unknown;
  unknown.Primitive = "SHELL";
  auto refused = json::Marshal(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(unknown adapter primitive "SHELL")");

  // What is written reads back to the same step.
  for (const PrimitiveReference& step : {mod, render, archive, v2}) {
    // Records are compared through their text because they need not be equal: mod carries
    // SaveProfileID "ignored", which is not written, so back has it empty although both produce
    // the same JSON.
    PrimitiveReference back;
    ASSERT_EQ(decodeError(json::Marshal(step).value(), back), "") << step.Primitive;
    EXPECT_EQ(json::Marshal(back).value(), json::Marshal(step).value());
  }
}

// Spot checks at least one value from most groups of the document, so a group that is mapped to
// the wrong key or skipped shows up as an empty or missing value.
TEST(ManifestDocument, ReadsEveryGroup) {
  Manifest m;
  json::Value withProfiles = testutil::Parse(testutil::kManifestBody);
  // The fixture's save_profiles and player_profiles are empty arrays. Without this step the .at(0)
  // lookups on those two groups further down would have nothing to find.
  testutil::WithShapeProfiles(withProfiles);
  ASSERT_EQ(decodeError(testutil::Pretty(withProfiles), m), "");
  EXPECT_EQ(m.ManifestVersion, 1);
  EXPECT_EQ(m.GameID, "valheim");
  EXPECT_EQ(m.AdapterProtocolVersion.Minor, 19);
  ASSERT_EQ(m.Capabilities.size(), 1u);
  EXPECT_EQ(m.Capabilities[0].Token, "PLAYER_COUNT");  // normalised from player-count
  ASSERT_EQ(m.RequiredCapabilities.size(), 4u);
  EXPECT_EQ(m.RequiredCapabilities[0].Token, "PROCESS_V2");
  ASSERT_EQ(m.SupportedPlatforms.size(), 2u);
  EXPECT_EQ(m.SupportedPlatforms[1].OSRelease, "22.04,24.04");
  ASSERT_EQ(m.InstallationProfiles.size(), 2u);
  EXPECT_EQ(m.InstallationProfiles[0].Layout.ConfigBindings.at(0).TargetRelativePath, "install/config/server.cfg");
  ASSERT_TRUE(m.StopProfile);
  EXPECT_EQ(m.StopProfile->Signal, "SIGTERM");
  EXPECT_EQ(m.StopProfile->TimeoutSeconds, 30);
  const ConfigRenderProfile& render = m.ConfigRenderProfiles.at(0);
  ASSERT_TRUE(render.Mappings.at(1).PortValueSource);
  EXPECT_EQ(render.Mappings[1].PortValueSource->PortValue, "LISTEN_PORT");
  // The literal keeps the digits of the document: 1.50 stays "1.50" through parsing, printing and
  // decoding, and does not become 1.5. A mapping without literal_value, such as the first, holds a
  // JSON null instead.
  EXPECT_EQ(render.Mappings[2].LiteralValue.number_text(), "1.50");
  EXPECT_TRUE(render.Mappings[0].LiteralValue.is_null());
  EXPECT_EQ(m.ProcessProfiles.at(0).Argv.at(1).PrecedingLiteral, "-name");
  EXPECT_EQ(m.HealthProfiles.at(1).QueryProfile, "SOURCE_A2S_INFO_V1");
  // 10737418240 is 10 times 2^30, more than 32 bits can hold, so this also guards the width of the
  // field.
  EXPECT_EQ(m.SaveProfiles.at(0).Validation.MaxTotalUncompressedBytes, 10737418240);
  ASSERT_TRUE(m.PlayerProfiles.at(0).ListQuery);
  EXPECT_EQ(m.PlayerProfiles[0].ListQuery->EmptyResponse, "No Players Connected");
  EXPECT_EQ(m.Recipes.Install.Steps.at(0).InstallationProfileID, "SELECTED_PLATFORM");
  EXPECT_EQ(m.Recipes.Start.Steps.at(0).ProcessProfileID, "server");
  const Field& rate = m.ConfigurationSchema.Fields.at(1);
  ASSERT_TRUE(rate.NumberConstraints);
  // The fixture writes 2.50. This field is a plain number, so the trailing zero is gone, and 2.5
  // is exact in binary, which allows an exact comparison.
  EXPECT_EQ(rate.NumberConstraints->Maximum, 2.5);
  EXPECT_EQ(rate.DependsOn.at(0).Operator, "IS_SET");
  EXPECT_EQ(m.Locales.at("zh-CN").Entries.at("field.server_name"), "服务器名称");
  ASSERT_TRUE(m.Display);
  EXPECT_EQ(m.Display->PortPurposeLabelKeys.at("GAME"), "port.game");
  ASSERT_TRUE(m.CreationProfile);
  EXPECT_EQ(m.CreationProfile->BackupPolicy.RetentionDays, 14);
  EXPECT_EQ(m.SigningKeyID, "adapter-key-1");
}

TEST(ManifestDocument, StrictReadingRefusals) {
  struct Case {
    std::string key, value, message;  // a top-level member added or replaced
  } cases[] = {
      {"unexpected", "1", R"(json: unknown field "unexpected")"},
      // An integer field takes no fraction or exponent; a number field takes any.
      {"manifest_version", "1.0", "json: cannot unmarshal"},
      {"manifest_version", "1e0", "json: cannot unmarshal"},
      {"required_capabilities", R"(["process v2"])", "is not a valid token"},
      {"health_profiles", R"([{"health_profile_id":"h","kind":"PROCESS_ALIVE","result_fields":[]}])",
       R"(required union field "process_profile_id" is missing)"},
  };
  // Each case starts from a newly parsed fixture, so one replaced member is the sole difference.
  // The value goes in as parsed JSON and keeps its spelling, which is how "1.0" and "1e0" reach
  // the decoder as written.
  for (const Case& c : cases) {
    json::Value body = testutil::Parse(testutil::kManifestBody);
    testutil::Set(body, c.key, testutil::Parse(c.value));
    Manifest m;
    // Only a part of the message is searched for. A payload that decodes without error yields an
    // empty string, which contains none of the expected texts, so wrongly accepting a case fails
    // too.
    EXPECT_NE(decodeError(testutil::Pretty(body), m).find(c.message), std::string::npos) << c.key << " " << c.value;
  }
  // Unknown keys are refused at every depth of records.
  json::Value body = testutil::Parse(testutil::kManifestBody);
  // The extra key sits two records below the top level, inside creation_profile and backup_policy.
  testutil::Set(*body.Find("creation_profile")->Find("backup_policy"), "mode", json::Value::String("x"));
  Manifest m;
  EXPECT_EQ(decodeError(testutil::Pretty(body), m), R"(json: unknown field "mode")");
  // A second value after the document is refused.
  EXPECT_TRUE(Is(canonicaljson::decodeStrict(std::string(testutil::kManifestBody) + " {}", m), canonicaljson::ErrMultipleJSONValues));
  // Fields typed as numbers take any JSON number.
  body = testutil::Parse(testutil::kManifestBody);
  // Element 1 of the fields is "rate", the one with number_constraints. Its step becomes 25e-2, a
  // spelling that the integer field manifest_version refuses above, and it reads as exactly 0.25.
  json::Value& constraints = *body.Find("configuration_schema")->Find("fields")->array()[1].Find("number_constraints");
  testutil::Set(constraints, "step", json::Value::Number("25e-2"));
  ASSERT_EQ(decodeError(testutil::Pretty(body), m), "");
  EXPECT_EQ(m.ConfigurationSchema.Fields[1].NumberConstraints->Step, 0.25);
}

TEST(ManifestDocument, WritesOmittedEmptiesAndReadsItsOwnText) {
  Manifest m;
  ASSERT_EQ(decodeError(testutil::kManifestBody, m), "");
  // Both members are filled in the fixture and are emptied here to show that the writer leaves
  // them out. The other two absent names, distribution_artifacts and public_probe_profile, do not
  // occur in the fixture at all.
  m.CapabilityDeclarations.clear();
  m.Display->IconPNGBase64.clear();
  std::string text = json::Marshal(m).value();
  // Tokens are written normalised; empty optional groups are left out.
  EXPECT_NE(text.find(R"("capabilities":["PLAYER_COUNT"])"), std::string::npos);
  EXPECT_EQ(text.find("distribution_artifacts"), std::string::npos);
  EXPECT_EQ(text.find("capability_declarations"), std::string::npos);
  EXPECT_EQ(text.find("public_probe_profile"), std::string::npos);
  EXPECT_EQ(text.find("icon_png_base64"), std::string::npos);
  // Writing must reach a fixed point after one pass. The first text may differ from the fixture,
  // for instance in token spelling, but reading and writing that text again has to give the same
  // bytes.
  Manifest back;
  ASSERT_EQ(decodeError(text, back), "");
  EXPECT_EQ(json::Marshal(back).value(), text);
}

}  // namespace
}  // namespace qb::gamehost::adapter
