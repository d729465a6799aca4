#include "gamehost/adapter/plan.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/load.h"
#include "gamehost/adapter/manifest_test_util.h"

namespace qb::gamehost::adapter {
namespace {

std::string message(const auto& r) { return r ? "" : r.error().Message(); }

// The fixture, signed once, loaded for each purpose on the Windows platform.
class PlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new test::CliEd25519Key();
    json::Value body = testutil::Parse(testutil::kManifestBody);
    json::Value declarations = json::Value::ArrayOf();
    declarations.Push(testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", *key_));
    testutil::Set(body, "capability_declarations", std::move(declarations));
    signed_ = new testutil::SignedManifest(testutil::Sign(std::move(body), *key_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete signed_;
  }

  Loaded load(LoadPurpose purpose) {
    keyring_.keys[std::string(testutil::kSigningKeyID)] = {key_->PublicKey().begin(), key_->PublicKey().end()};
    evidence_.entries[std::string(testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
    capabilityEvidence_.entries[std::string(testutil::kCapabilityEvidenceID)] = {
        "valheim", "PLAYER_COUNT", "valve_a2s", std::string(testutil::kCapabilityContentSHA256), "2026-11-02T08:00:00Z"};
    LoadOptions o;
    o.Purpose = purpose;
    o.Node.NodeVersion = "0.2.0";
    o.Node.OSFamily = "WINDOWS_DESKTOP";
    o.Node.OSRelease = "10.0.19045";
    o.Node.Architecture = "AMD64";
    o.Node.PrimitiveCapabilities = {"CONFIG_RENDER_V1", "CONFIG_RENDER_V2", "DISTRIBUTION_V2", "HEALTH_QUERY_V1",
                                    "PROCESS_V2", "MOD_V1"};
    o.Keyring = &keyring_;
    o.Evidence = &evidence_;
    o.CapabilityEvidence = &capabilityEvidence_;
    Result<Loaded> r = Load(signed_->payload, o);
    if (!r) throw std::runtime_error("fixture does not load: " + r.error().Message());
    return std::move(*r);
  }

  static ValidatedConfig config(const Loaded& l) {
    ConfigInput in;
    in.KnownValues["server_name"] = json::Value::String("North");
    Result<ValidatedConfig> v = l.ValidateConfig(in);
    if (!v) throw std::runtime_error(v.error().Message());
    return *v;
  }

  static inline test::CliEd25519Key* key_ = nullptr;
  static inline testutil::SignedManifest* signed_ = nullptr;
  testutil::FakeKeyring keyring_;
  testutil::FakeEvidence evidence_;
  testutil::FakeCapabilityEvidence capabilityEvidence_;
};

TEST_F(PlanTest, StartPlanRendersBoundFilesFirstAndResolvesTheCommandLine) {
  Loaded l = load(PurposeStart);
  PlanInput in{.Recipe = RecipeStart, .Config = config(l), .Ports = {{"game", {2456, 2457}}}};
  Result<Plan> plan = l.BuildPlan(in);
  ASSERT_TRUE(plan) << message(plan);
  ASSERT_EQ(plan->Actions.size(), 3u);
  // The selected profile binds the server configuration, which no step renders.
  const auto* bound = plan->Actions[0].As<ConfigRenderAction>();
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->ID, "bound_config_0");
  EXPECT_EQ(bound->Profile.RenderProfileID, "server_config");
  EXPECT_EQ(std::get<std::string>(bound->Values.at("server_name")), "North");
  EXPECT_EQ(std::get<std::int64_t>(bound->SourceValues.at("Port")), 2456);
  EXPECT_EQ(std::get<double>(bound->SourceValues.at("Rate")), 1.5);

  const auto* launch = plan->Actions[1].As<ProcessAction>();
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(plan->Actions[1].StepID(), "launch");
  EXPECT_EQ(launch->ExecutableRelativePath, "install/valheim_server.exe");
  EXPECT_EQ(launch->WorkingDirectoryRelativePath, "install");
  EXPECT_EQ(launch->Argv, (std::vector<std::string>{"-nographics", "-name", "North"}));
  EXPECT_EQ(launch->GracefulStopTimeoutSeconds, 60);

  const auto* probe = plan->Actions[2].As<HealthQueryAction>();
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(probe->Port);
  EXPECT_EQ(probe->Port->JoinPort, 2457);
  ASSERT_EQ(plan->RollbackActions.size(), 1u);
  EXPECT_EQ(plan->RollbackActions[0].As<ProcessAction>()->Operation, "FORCE_TERMINATE");

  // A health query whose port has no valid assignment fails its step.
  in.Ports["game"] = {0, 2457};
  EXPECT_EQ(message(l.BuildPlan(in)),
            "game adapter recipe cannot be interpreted: step \"probe\": port assignment \"game\" is missing or invalid");
  // A configuration changed after its check is refused.
  in.Ports["game"] = {2456, 2457};
  in.Config.KnownValues["server_name"] = std::int64_t{7};
  Result<Plan> changed = l.BuildPlan(in);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrRecipeInvalid));
  EXPECT_NE(message(changed).find("configuration was modified after validation"), std::string::npos);
}

TEST_F(PlanTest, InstallNamesTheSelectedProfileAndPurposesBoundTheRecipes) {
  Loaded create = load(PurposeCreate);
  Result<Plan> install =
      create.BuildPlan({.Recipe = RecipeInstall, .Config = config(create), .Ports = {{"game", {2456, 2456}}}});
  ASSERT_TRUE(install) << message(install);
  ASSERT_EQ(install->Actions.size(), 3u);
  EXPECT_NE(install->Actions[0].As<ConfigRenderAction>(), nullptr);
  const auto* acquire = install->Actions[1].As<InstallationAction>();
  ASSERT_NE(acquire, nullptr);
  EXPECT_EQ(acquire->Operation, "ACQUIRE");
  EXPECT_EQ(acquire->InstallationProfileID, "steam_windows");

  const std::string boundary = "game adapter recipe cannot be interpreted: recipe is outside the load purpose or "
                               "revocation boundary";
  Loaded configure = load(PurposeConfigure);
  EXPECT_EQ(message(configure.BuildPlan({.Recipe = RecipeUpdate})), boundary);
  EXPECT_EQ(message(load(PurposeInspect).BuildPlan({.Recipe = RecipeVerify})), boundary);
  // The fixture declares no game update.
  EXPECT_EQ(message(load(PurposeStart).BuildPlan({.Recipe = RecipeUpdate})),
            "game adapter recipe cannot be interpreted: adapter does not declare game update capability");
  Result<Plan> stop = load(PurposeStop).BuildPlan({.Recipe = RecipeStop});
  ASSERT_TRUE(stop) << message(stop);
  ASSERT_EQ(stop->Actions.size(), 1u);
  EXPECT_TRUE(stop->Actions[0].As<ProcessAction>()->Argv.empty());
}

TEST_F(PlanTest, ModAndPlayerBuildersCheckTheirHeaders) {
  Loaded l = load(PurposeStart);
  // The fixture offers no mods: the header refuses whatever the identifier.
  EXPECT_EQ(message(l.BuildModAction("mod_install", "workshop", "INSTALL", {"1"})),
            "game adapter recipe cannot be interpreted: mod action header is invalid");
  EXPECT_EQ(message(l.BuildModAction("mod-install", "workshop", "INSTALL", {"1"})),
            "game adapter recipe cannot be interpreted: mod action header is invalid");
  EXPECT_EQ(message(l.BuildPlayerAction("kick", "rcon", "KICK", "7656")),
            "game adapter recipe cannot be interpreted: player action header is invalid");
}

TEST_F(PlanTest, ConfigurationCheckNormalisesAndRefuses) {
  Loaded l = load(PurposeConfigure);
  ConfigInput in;
  Result<ValidatedConfig> v = l.ValidateConfig(in);
  ASSERT_TRUE(v) << message(v);
  // Both defaults apply; the rate depends on the name being set.
  EXPECT_EQ(std::get<std::string>(v->KnownValues.at("server_name")), "Valheim");
  EXPECT_EQ(std::get<double>(v->KnownValues.at("rate")), 1.0);

  struct Case {
    std::string name;
    ConfigInput input;
    std::string message;
  } cases[] = {
      {"unknown field", {.KnownValues = {{"port", json::Value::Int(1)}}},
       "game adapter configuration is invalid: unknown or secret known field \"port\""},
      {"secret for a plain field", {.SecretValues = {{"server_name", "x"}}},
       "game adapter configuration is invalid: unknown or non-secret secret field \"server_name\""},
      {"off the step", {.KnownValues = {{"rate", json::Value::Number("0.6")}}},
       "game adapter configuration is invalid: field \"rate\": value does not satisfy the configured step"},
      {"too long", {.KnownValues = {{"server_name", json::Value::String(std::string(65, 'n'))}}},
       "game adapter configuration is invalid: field \"server_name\": value length is outside the allowed range"},
      {"advanced while disabled", {.AdvancedValues = {{"Extra", json::Value::Boolean(true)}}},
       "game adapter configuration is invalid: advanced values are disabled or exceed the entry limit"},
  };
  for (const Case& c : cases) {
    Result<ValidatedConfig> r = l.ValidateConfig(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrConfigInvalid)) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  Result<RetainedConfig> retained = l.RetentionConfig({});
  ASSERT_TRUE(retained);
  EXPECT_TRUE(retained->SecretMarkers.empty());
}

}  // namespace
}  // namespace qb::gamehost::adapter
