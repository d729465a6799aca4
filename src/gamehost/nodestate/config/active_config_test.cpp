/*
 * Exercises apply, load and delete against the journal of the shared fixture. makeConfig and
 * makeSecret build input that is accepted as it stands, so a refusal case alters one property and
 * the refusal can be traced to it. Damaged rows are made by a normal apply followed by SQL through
 * Tamper, because ApplyActiveConfig checks its input before writing.
 */
#include "gamehost/nodestate/config/active_config.h"

#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/config/config_test_util.h"

namespace qb::gamehost {
namespace {

using fixtures::JournalFixture;
using fixtures::T0;

// Revision 3 leaves room for accepted source revisions 1 to 3 and a refused 4. The digest is a
// fill pattern and not the hash of the documents, which works because neither apply nor load
// recomputes it.
ActiveConfig makeConfig(std::uint64_t revision = 3) {
  ActiveConfig c;
  c.InstanceID = "inst-1";
  c.ConfigRevision = revision;
  c.AdapterRevision = "adapter-7";
  c.SchemaRevision = std::string(64, 'a');
  c.KnownValuesJSON = encoding::ToBytes(R"({"port":7777})");
  c.AdvancedValuesJSON = encoding::ToBytes("{}");
  c.ContentSHA256.fill(0x5a);
  c.AppliedAt = T0() + std::chrono::microseconds(1234567);  // sub-millisecond digits on purpose
  return c;
}

// Enc and AADHash have the same length, so their different fill bytes, 1 and 3, are what would
// reveal swapped columns in a comparison.
ActiveSecret makeSecret(std::string field, std::uint64_t source = 1, std::size_t ciphertext = 40) {
  return ActiveSecret{"inst-1", std::move(field), source, 1, encoding::Bytes(32, 1), encoding::Bytes(ciphertext, 2),
                      encoding::Bytes(32, 3)};
}

using ActiveConfigTest = JournalFixture;

TEST_F(ActiveConfigTest, AppliesLoadsReplacesAndDeletes) {
  ActiveConfig c = makeConfig();
  // An Error is true when it is set, so ASSERT_FALSE here means success. The "admin" secret has
  // source revision 3, equal to the config revision, which is the highest one allowed.
  ASSERT_FALSE(ApplyActiveConfig(journal(), Background(), c, {makeSecret("rcon"), makeSecret("admin", 3)}));
  auto loaded = LoadActiveConfig(journal(), Background(), "inst-1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_TRUE(loaded->Found);
  ActiveConfig want = c;
  // Storage keeps whole milliseconds: 1234567 microseconds come back as 1234 milliseconds and the
  // remaining 567 microseconds are lost. The other fields must return unchanged.
  want.AppliedAt = T0() + std::chrono::milliseconds(1234);
  EXPECT_EQ(loaded->Config, want);
  EXPECT_EQ(loaded->Secrets.size(), 2u);

  // A second apply updates the row in place and replaces the secrets.
  ActiveConfig next = makeConfig(4);
  // Source revision 4 is accepted only because the configuration moves to 4 in the same call.
  // "rcon" and "admin" are not in the new list and must disappear.
  ASSERT_FALSE(ApplyActiveConfig(journal(), Background(), next, {makeSecret("motd", 4)}));
  loaded = LoadActiveConfig(journal(), Background(), "inst-1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Config.ConfigRevision, 4u);
  ASSERT_EQ(loaded->Secrets.size(), 1u);
  EXPECT_EQ(loaded->Secrets[0], makeSecret("motd", 4));
  // Counted in the table itself, because LoadActiveConfig steps to one configuration row and would
  // not show a second.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_active_config"), 1);

  // An empty list removes every stored secret.
  ASSERT_FALSE(ApplyActiveConfig(journal(), Background(), next, {}));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_active_secrets"), 0);

  ASSERT_FALSE(DeleteInstanceActiveConfig(journal(), Background(), "inst-1"));
  loaded = LoadActiveConfig(journal(), Background(), "inst-1");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->Found);
  // The rows are already gone, and a repeated delete must still succeed.
  EXPECT_FALSE(DeleteInstanceActiveConfig(journal(), Background(), "inst-1"));
}

// Every case expects ErrInvalidCommand, so the exact message is compared too; it tells which of
// the checks refused the input.
TEST_F(ActiveConfigTest, RefusesInvalidInputWithoutWriting) {
  struct Case {
    std::string name;
    ActiveConfig config;
    std::vector<ActiveSecret> secrets;
    std::string message;
  };
  const std::string header = "game host command is invalid: active config header is invalid";
  const std::string envelope = "game host command is invalid: active secret envelope is invalid";
  ActiveSecret other_instance = makeSecret("a");
  // "inst-2" has the same form as the valid ID, so what is refused is the mismatch with the
  // configuration, not the spelling.
  other_instance.InstanceID = "inst-2";
  ActiveSecret zero_version = makeSecret("a");
  zero_version.HostKeyVersion = 0;
  ActiveSecret short_enc = makeSecret("a");
  // One byte below the required 32.
  short_enc.Enc.resize(31);
  ActiveConfig no_time = makeConfig();
  no_time.AppliedAt = Time{};
  ActiveConfig no_docs = makeConfig();
  no_docs.AdvancedValuesJSON.clear();
  ActiveConfig bad_instance = makeConfig();
  bad_instance.InstanceID = "a b";
  ActiveConfig zero_revision = makeConfig();
  zero_revision.ConfigRevision = 0;
  // The numeric cases sit just outside their limits: source 4 against config revision 3, 16
  // ciphertext bytes against a minimum of 17, and 16385 against a maximum of 16384.
  Case cases[] = {
      {"zero revision", zero_revision, {}, header},
      {"instance with a blank", bad_instance, {}, header},
      {"empty document", no_docs, {}, header},
      {"zero time", no_time, {}, header},
      {"source above the config revision", makeConfig(), {makeSecret("a", 4)}, envelope},
      {"ciphertext of 16 bytes", makeConfig(), {makeSecret("a", 1, 16)}, envelope},
      {"ciphertext of 16385 bytes", makeConfig(), {makeSecret("a", 1, 16385)}, envelope},
      {"other instance", makeConfig(), {other_instance}, envelope},
      {"key version 0", makeConfig(), {zero_version}, envelope},
      {"short enc", makeConfig(), {short_enc}, envelope},
      {"field a/b", makeConfig(), {makeSecret("a/b")}, envelope},
      {"duplicate field", makeConfig(), {makeSecret("a"), makeSecret("a")},
       "game host command is invalid: duplicate active secret field"},
  };
  for (const Case& c : cases) {
    Error err = ApplyActiveConfig(journal(), Background(), c.config, c.secrets);
    EXPECT_TRUE(Is(err, ErrInvalidCommand)) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  // One count after the loop covers all the cases, since no earlier apply in this test succeeds.
  // It has to come before the boundary apply below, which does write a row.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_active_config"), 0);
  // The boundaries themselves pass.
  EXPECT_FALSE(ApplyActiveConfig(journal(), Background(), makeConfig(),
                                 {makeSecret("a", 3, 17), makeSecret("b", 1, 16384)}));
}

TEST_F(ActiveConfigTest, LoadChecksTheInstanceAndStoredRows) {
  auto invalid = LoadActiveConfig(journal(), Background(), "a b");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(), "game host command is invalid: instance ID is invalid");
  // A well-formed ID without a row is an ordinary answer, unlike the malformed ID above, which is
  // an error.
  auto none = LoadActiveConfig(journal(), Background(), "inst-1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);

  ASSERT_FALSE(ApplyActiveConfig(journal(), Background(), makeConfig(), {makeSecret("a")}));
  // A ciphertext longer than the inbound limit still loads.
  Tamper("UPDATE instance_active_secrets SET ciphertext = zeroblob(20000)");
  auto big = LoadActiveConfig(journal(), Background(), "inst-1");
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->Secrets[0].Ciphertext.size(), 20000u);

  // The statements have no WHERE clause because the journal holds just one configuration and one
  // secret at this point. Source revision 9 lies above config revision 3, and the 31-byte hash is
  // one byte short.
  struct Corruption {
    std::string name, sql;
  } corruptions[] = {
      {"source revision above the config", "UPDATE instance_active_secrets SET source_config_revision = 9"},
      {"short aad hash", "UPDATE instance_active_secrets SET aad_hash = zeroblob(31)"},
      {"bad field", "UPDATE instance_active_secrets SET field_id = 'a b'"},
      {"config revision 0", "UPDATE instance_active_config SET config_revision = 0"},
      {"short digest", "UPDATE instance_active_config SET content_sha256 = zeroblob(8)"},
      {"applied at 0", "UPDATE instance_active_config SET applied_at_unix_ms = 0"},
      {"empty adapter revision", "UPDATE instance_active_config SET adapter_revision = ''"},
      {"text in a number column", "UPDATE instance_active_config SET config_revision = 'x'"},
  };
  for (const Corruption& c : corruptions) {
    // Applying again repairs the previous round's damage: the upsert overwrites the configuration
    // row and the delete clears the altered secret. This works because none of the statements
    // changes instance_id, and it leaves each round with a single corruption.
    ASSERT_FALSE(ApplyActiveConfig(journal(), Background(), makeConfig(), {makeSecret("a")}));
    Tamper(c.sql);
    auto loaded = LoadActiveConfig(journal(), Background(), "inst-1");
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_TRUE(Is(loaded.error(), ErrJournalCorrupt)) << c.name << ": " << loaded.error().Message();
  }
}

}  // namespace
}  // namespace qb::gamehost
