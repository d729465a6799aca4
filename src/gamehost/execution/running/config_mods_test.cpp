// APPLY_CONFIG over an adapter whose Workshop profile binds the enabled mods
// to a configuration field: the values are checked with the mod states the
// instance has, as a start checks them.
#include <gtest/gtest.h>

#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/mod_items.h"

namespace qb::gamehost::execution::running {
namespace {

using fixtures::MakeCommand;
using testutil::AssemblyFixture;
using adapter::testutil::FixtureAdapterLoader;
namespace tu = adapter::testutil;

constexpr std::string_view kSchema = "4b1d0e6c8a2f3b5d7e9f1a3c5e7b9d1f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b";
constexpr std::string_view kModsEvidence = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b71";

class ApplyConfigModsTest : public AssemblyFixture, public ConfigAdapterLoader {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    saveState(1, DesiredStopped, 1, ActualStopped);
    json::Value body = tu::Parse(tu::kManifestBody);
    adapters_.AddCapabilityEvidence(std::string(kModsEvidence), "MODS");
    json::Value declaration = tu::SignedDeclaration("mods", "MODS", 5, "ACTIVE", key_);
    tu::Set(*declaration.Find("official_evidence"), "evidence_id", json::Value::String(std::string(kModsEvidence)));
    json::Value declarations = json::Value::ArrayOf();
    declarations.Push(tu::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key_));
    declarations.Push(std::move(declaration));
    tu::Set(body, "capability_declarations", std::move(declarations));
    tu::At(body, "capabilities").Push(json::Value::String("mods"));
    tu::At(body, "required_capabilities").Push(json::Value::String("MOD_V1"));
    tu::Put(body, "mod_profiles", tu::Parse(R"([{"mod_profile_id": "workshop",
        "official_source_id": "steam-workshop", "source_profile": "STEAM_WORKSHOP_V1",
        "mod_id_kind": "UNSIGNED_INTEGER", "install_relative_path": "install/mods",
        "operations": ["INSTALL"], "publisher_signature_policy": "ALLOW_HASH_IDENTITY_WITH_WARNING",
        "allow_install_scripts": false, "rollback_required": true,
        "load_binding": {"config_field": "mods", "encoding": "DECIMAL_IDS_CSV"}}])"));
    // The enabled mods reach the game as its start option.
    tu::At(body, "configuration_schema/fields").Push(tu::Parse(R"({"field_id": "mods",
        "group_id": "general", "label_key": "field.rate", "value_kind": "STRING", "required": false,
        "string_constraints": {"min_length": 0, "max_length": 4096, "format": "PLAIN"}, "depends_on": [],
        "secret": false, "restart_required": true, "ui_hint": "MULTILINE", "order": 5})"));
    tu::At(body, "process_profiles/0/argv").Push(tu::Parse(R"({"kind": "FIELD_VALUE",
        "field_id": "mods", "prefix": "--mod-ids=", "suffix": "", "omit_if_unset": true})"));
    signed_ = tu::Sign(std::move(body), key_);
    auto loaded = adapters_.Load(signed_.payload, key_,
                                 {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2", "MOD_V1"});
    ASSERT_TRUE(loaded) << loaded.error().Message();
    loaded_ = std::move(*loaded);
  }

  Result<AdapterSource::Loaded> LoadForInstance(const Context&, std::string_view, std::string_view) override {
    DesiredInstance desired{.InstanceID = "inst-1", .Revision = 1, .State = DesiredStopped,
                            .AdapterRevision = signed_.revision, .ConfigRevision = 1};
    return AdapterSource::Loaded{*loaded_, desired};
  }
  const AdapterSource* NativeModSource() const override { return nullptr; }

  // A committed install of the mod, enabled at its place in the load order.
  void installMod(std::string id, std::uint32_t order, std::string source = "steam-workshop") {
    ModItemRecord r{.CommandID = "cmd-mods-" + id, .InstanceID = "inst-1", .ModID = id, .Operation = "INSTALL",
                    .Phase = "COMMITTED"};
    r.Next = ModState{.InstanceID = "inst-1", .ModID = id, .SourceID = std::move(source), .FileID = "5001",
                      .SHA256 = std::string(64, 'a'), .SizeBytes = 10, .InstallRelativePath = "install/mods",
                      .Enabled = true, .LoadOrder = order, .Warning = std::string(kModHashIdentityWarning)};
    ASSERT_FALSE(saveModItem(*journal_, Background(), r));
  }

  // The apply of known values; the failure code, or "" on success, and the
  // values the check was handed.
  std::string apply(std::string_view known) {
    ApplyConfigPayload p{.ConfigRevision = "1", .AdapterSchemaRevision = std::string(kSchema)};
    p.CanonicalKnownValuesJSON = encoding::Bytes(known.begin(), known.end());
    p.CanonicalAdvancedValuesJSON = {'{', '}'};
    Command c = MakeCommand(CommandType::ApplyConfig, std::string(kHost), ++sequence_, "", "inst-1");
    c.Payload = p;
    auto validate = [this](const adapter::Loaded& loaded, const ConfigValues& values) -> Error {
      checked_ = values.Known;
      adapter::ConfigInput in{.KnownValues = values.Known, .AdvancedValues = values.Advanced, .SecretValues = {}};
      Result<adapter::ValidatedConfig> validated = loaded.ValidateConfig(in);
      return validated ? Error{} : validated.error();
    };
    auto open = [](const ConfigSecretEnvelope&) -> Result<crypto::SecretBytes> {
      return Fail(Error::New("no secrets in this test"));
    };
    Result<CommandResult> r = ExecuteApplyConfig(Background(), clock_, *journal_, *this, open, validate, c, p);
    if (!r) return "error: " + r.error().Message();
    return r->Failure ? r->Failure->Code : "";
  }

  const test::CliEd25519Key& key_ = test::SharedCliEd25519Key();
  FixtureAdapterLoader adapters_;
  tu::SignedManifest signed_;
  std::optional<adapter::Loaded> loaded_;
  std::map<std::string, json::Value> checked_;
  std::uint64_t sequence_ = 0;
};

TEST_F(ApplyConfigModsTest, TheEnabledModsTakeTheirFieldAsAtEveryStart) {
  // The payload's own value of the field, too long for it, is never what a
  // start would check: the check sees the enabled mods there (none yet).
  // Only the payload's own bytes are stored.
  const std::string overlong = R"({"mods":")" + std::string(4100, '9') + R"(","server_name":"North"})";
  EXPECT_EQ(apply(overlong), "");
  EXPECT_EQ(checked_.at("mods").string_value(), "");
  auto stored = LoadActiveConfig(*journal_, Background(), "inst-1");
  ASSERT_TRUE(stored && stored->Found);
  EXPECT_EQ(std::string(stored->Config.KnownValuesJSON.begin(), stored->Config.KnownValuesJSON.end()), overlong);

  ASSERT_NO_FATAL_FAILURE(installMod("1002", 1));
  ASSERT_NO_FATAL_FAILURE(installMod("1001", 0));
  EXPECT_EQ(apply(R"({"server_name":"North"})"), "");
  EXPECT_EQ(checked_.at("mods").string_value(), "1001,1002") << "in load order";
  // The rest of the values are still checked: a required field missing.
  EXPECT_EQ(apply(R"({"server_name":""})"), "CONFIG_VALIDATION_FAILED");
}

TEST_F(ApplyConfigModsTest, ModStatesThatCannotBeProjectedRefuseTheApply) {
  // An enabled mod of a source no load-bound profile names: the snapshot of
  // the instance's mods is invalid.
  ASSERT_NO_FATAL_FAILURE(installMod("1001", 0, "curseforge-asa"));
  EXPECT_EQ(apply(R"({"server_name":"North"})"), "CONFIG_APPLY_FAILED");
  auto stored = LoadActiveConfig(*journal_, Background(), "inst-1");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Found) << "nothing was stored";
}

}  // namespace
}  // namespace qb::gamehost::execution::running
