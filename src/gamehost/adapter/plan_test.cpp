#include "gamehost/adapter/plan.h"

#include <gtest/gtest.h>

#include <array>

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
    signed_ = new testutil::SignedManifest(testutil::Sign(body, *key_));
    testutil::WithModsAndPlayers(body);
    json::Value& signedDeclarations = testutil::At(body, "capability_declarations");
    for (std::size_t i = 1; i < kExtraCapabilities.size(); ++i) {
      json::Value d = testutil::SignedDeclaration(kExtraCapabilities[i], kExtraCapabilities[i], 5, "ACTIVE", *key_);
      testutil::Put(d, "official_evidence/evidence_id", json::Value::String(evidenceID(i)));
      signedDeclarations.Push(std::move(d));
    }
    withModsAndPlayers_ = new testutil::SignedManifest(testutil::Sign(std::move(body), *key_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete signed_;
    delete withModsAndPlayers_;
  }

  // The capabilities the second fixture adds after PLAYER_COUNT, each
  // backed by evidence of its own.
  static constexpr std::array<std::string_view, 4> kExtraCapabilities = {"PLAYER_COUNT", "MODS", "PLAYER_LIST",
                                                                         "PLAYER_KICK"};
  static std::string evidenceID(std::size_t i) {
    std::string id(testutil::kCapabilityEvidenceID);
    id.back() = static_cast<char>('0' + i);
    return id;
  }

  Loaded load(LoadPurpose purpose, bool modsAndPlayers = false) {
    keyring_.keys[std::string(testutil::kSigningKeyID)] = {key_->PublicKey().begin(), key_->PublicKey().end()};
    evidence_.entries[std::string(testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
    capabilityEvidence_.entries[std::string(testutil::kCapabilityEvidenceID)] = {
        "valheim", "PLAYER_COUNT", "valve_a2s", std::string(testutil::kCapabilityContentSHA256), "2026-11-02T08:00:00Z"};
    for (std::size_t i = 1; i < kExtraCapabilities.size(); ++i) {
      capabilityEvidence_.entries[evidenceID(i)] = {"valheim", std::string(kExtraCapabilities[i]), "valve_a2s",
                                                    std::string(testutil::kCapabilityContentSHA256),
                                                    "2026-11-02T08:00:00Z"};
    }
    LoadOptions o;
    o.Purpose = purpose;
    o.Node.NodeVersion = "0.2.0";
    o.Node.OSFamily = "WINDOWS_DESKTOP";
    o.Node.OSRelease = "10.0.19045";
    o.Node.Architecture = "AMD64";
    o.Node.PrimitiveCapabilities = nodeCapabilities_;
    o.Keyring = &keyring_;
    o.Evidence = &evidence_;
    o.CapabilityEvidence = &capabilityEvidence_;
    Result<Loaded> r = Load((modsAndPlayers ? withModsAndPlayers_ : signed_)->payload, o);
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
  static inline testutil::SignedManifest* withModsAndPlayers_ = nullptr;
  std::set<std::string> nodeCapabilities_ = {"CONFIG_RENDER_V1", "CONFIG_RENDER_V2", "DISTRIBUTION_V2", "HEALTH_QUERY_V1",
                                             "PROCESS_V2", "MOD_V1", "PLAYER_ACTION_V1"};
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
  EXPECT_EQ(message(l.BuildPlayerAction("kick", "rcon", "KICK", "7656")),
            "game adapter recipe cannot be interpreted: player profile or operation is not declared");
  // A node without the player primitive refuses at the header.
  nodeCapabilities_.erase("PLAYER_ACTION_V1");
  EXPECT_EQ(message(load(PurposeStart).BuildPlayerAction("kick", "rcon", "KICK", "7656")),
            "game adapter recipe cannot be interpreted: player action header is invalid");
}

TEST_F(PlanTest, ModActionsOfADeclaredProfile) {
  Loaded l = load(PurposeStart, true);
  Result<ModAction> built = l.BuildModAction("mod_install", "workshop", "INSTALL", {"0", "18446744073709551615"});
  ASSERT_TRUE(built) << message(built);
  EXPECT_EQ(built->ID, "mod_install");
  EXPECT_EQ(built->Operation, "INSTALL");
  EXPECT_EQ(built->Profile.ModProfileID, "workshop");
  EXPECT_EQ(built->Profile.Operations, (std::vector<std::string>{"INSTALL"}));
  EXPECT_EQ(built->ModIDs, (std::vector<std::string>{"0", "18446744073709551615"}));

  std::vector<std::string> hundred, hundredAndOne;
  for (int i = 1; i <= 101; ++i) (i <= 100 ? hundred : hundredAndOne).push_back(std::to_string(i));
  hundredAndOne.insert(hundredAndOne.begin(), hundred.begin(), hundred.end());
  const std::string header = "game adapter recipe cannot be interpreted: mod action header is invalid";
  const std::string undeclared = "game adapter recipe cannot be interpreted: mod profile or operation is not declared";
  const std::string badID = "game adapter recipe cannot be interpreted: mod ID is invalid or duplicated";
  struct Case {
    std::string name, step, profile, operation;
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {"100 identifiers", "mod_install", "workshop", "INSTALL", hundred, ""},
      {"101 identifiers", "mod_install", "workshop", "INSTALL", hundredAndOne, header},
      {"no identifier", "mod_install", "workshop", "INSTALL", {}, header},
      {"step id with a hyphen", "mod-install", "workshop", "INSTALL", {"1"}, header},
      {"step id beginning with a digit", "1install", "workshop", "INSTALL", {"1"}, header},
      {"unknown profile", "mod_install", "github", "INSTALL", {"1"}, undeclared},
      {"undeclared operation", "mod_install", "workshop", "UPDATE", {"1"}, undeclared},
      {"operation in another case", "mod_install", "workshop", "install", {"1"}, undeclared},
      {"leading zero", "mod_install", "workshop", "INSTALL", {"007"}, badID},
      {"sign", "mod_install", "workshop", "INSTALL", {"+7"}, badID},
      {"above 64 bits", "mod_install", "workshop", "INSTALL", {"18446744073709551616"}, badID},
      {"empty identifier", "mod_install", "workshop", "INSTALL", {""}, badID},
      {"identifier twice", "mod_install", "workshop", "INSTALL", {"7", "8", "7"}, badID},
  };
  for (const Case& c : cases) {
    Result<ModAction> r = l.BuildModAction(c.step, c.profile, c.operation, c.ids);
    EXPECT_EQ(message(r), c.message) << c.name;
    if (!r) EXPECT_TRUE(Is(r.error(), ErrRecipeInvalid)) << c.name;
  }
  EXPECT_TRUE(load(PurposeCreate, true).BuildModAction("mod_install", "workshop", "INSTALL", {"1"}));
  EXPECT_TRUE(load(PurposeConfigure, true).BuildModAction("mod_install", "workshop", "INSTALL", {"1"}));
  EXPECT_EQ(message(load(PurposeStop, true).BuildModAction("mod_install", "workshop", "INSTALL", {"1"})), header);
}

TEST_F(PlanTest, PlayerActionsOfADeclaredProfile) {
  Loaded l = load(PurposeStart, true);
  Result<PlayerAction> kick = l.BuildPlayerAction("kick", "rcon", "KICK", "76561198000000000");
  ASSERT_TRUE(kick) << message(kick);
  EXPECT_EQ(kick->ID, "kick");
  EXPECT_EQ(kick->Operation, "KICK");
  EXPECT_EQ(kick->Profile.PlayerProfileID, "rcon");
  ASSERT_EQ(kick->Profile.Actions.size(), 2u);
  EXPECT_EQ(kick->Profile.Actions[1].CommandTemplate, "kick {player_id}");
  EXPECT_EQ(kick->PlayerReference, "76561198000000000");

  const std::string prefix = "game adapter recipe cannot be interpreted: ";
  struct Case {
    std::string name, step, profile, operation, reference, message;
  } cases[] = {
      {"list without a reference", "list", "rcon", "LIST", "", ""},
      {"reference of 128 bytes", "kick", "rcon", "KICK", std::string(128, 'a'), ""},
      {"token reference", "kick", "rcon", "KICK", "Player_1.x:y+z-w", ""},
      {"step id with a hyphen", "kick-1", "rcon", "KICK", "7656", "player action header is invalid"},
      {"unknown profile", "kick", "telnet", "KICK", "7656", "player profile or operation is not declared"},
      {"action not offered", "ban", "rcon", "BAN", "7656", "player profile or operation is not declared"},
      {"list of one player", "list", "rcon", "LIST", "7656", "LIST cannot carry a player reference"},
      {"kick of nobody", "kick", "rcon", "KICK", "", "player reference is invalid"},
      {"reference of 129 bytes", "kick", "rcon", "KICK", std::string(129, 'a'), "player reference is invalid"},
      {"reference beginning with a dot", "kick", "rcon", "KICK", ".7656", "player reference is invalid"},
      {"reference with a blank", "kick", "rcon", "KICK", "76 56", "player reference is invalid"},
      {"reference with a semicolon", "kick", "rcon", "KICK", "7656;quit", "player reference is invalid"},
  };
  for (const Case& c : cases) {
    Result<PlayerAction> r = l.BuildPlayerAction(c.step, c.profile, c.operation, c.reference);
    EXPECT_EQ(message(r), c.message.empty() ? "" : prefix + c.message) << c.name;
  }
  EXPECT_EQ(message(load(PurposeConfigure, true).BuildPlayerAction("kick", "rcon", "KICK", "7656")),
            prefix + "player action header is invalid");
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
