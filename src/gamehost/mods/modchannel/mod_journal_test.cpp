/*
 * Tests load order changes, update batch rows and the encoding of actual mod fields. The first two
 * use the ModLoadOrder fixture, which opens a journal in a temporary directory; its put writes
 * states directly and its order reads them back, so a test can start from states that
 * MutateModLoad would not produce. Steps within a test build on the rows left by earlier ones.
 */
#include "gamehost/mods/modchannel/mod_journal.h"

#include <gtest/gtest.h>

#include "gamehost/mods/modchannel/actual_fields.h"
#include "gamehost/mods/modchannel/modchannel_test_util.h"
#include "gamehost/running/primitive/executor.h"
#include "support/gamehost/journal_fixture.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::modchannel {
namespace {

// By default a disabled mod that belongs to the profile used in these tests. Another source puts
// it outside that profile.
ModState state(std::string mod, bool enabled = false, std::uint32_t order = 0, std::string source = "curseforge-asa") {
  return ModState{.InstanceID = "inst-1",
                  .ModID = std::move(mod),
                  .SourceID = std::move(source),
                  .FileID = "1",
                  .SHA256 = std::string(64, 'b'),
                  .SizeBytes = 5,
                  .InstallRelativePath = "install/mods",
                  .Enabled = enabled,
                  .LoadOrder = order,
                  .Warning = std::string(kModHashIdentityWarning)};
}

adapter::ModProfile profile() { return modtest::CurseForgeProfile(); }

adapter::ModAction action(std::string op, std::vector<std::string> mods) {
  return modtest::ModActionOf(std::move(op), std::move(mods));
}

class ModLoadOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = fixtures::OpenTestJournal(dir_);
    ASSERT_NE(journal_, nullptr);
  }
  void put(const ModState& s) {
    EncodedModRecord e = *encodeModRecord(s);
    // An Error is true when something failed, so ASSERT_FALSE expects success here, while a Result
    // is true when it holds a value.
    ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
      return db.Exec("INSERT INTO instance_mod_states VALUES(?,?,?,?) ON CONFLICT DO UPDATE SET "
                     "state_json=excluded.state_json,state_sha256=excluded.state_sha256",
                     s.InstanceID, s.ModID, encoding::AsBytes(e.JSON), e.SHA256);
    }));
  }
  // The enabled mods in load order.
  std::vector<std::string> order() {
    // Each mod is placed at the index of its LoadOrder and the list is then cut to the number
    // enabled. A gap shows up as an empty string: orders 0 and 2 give the first mod followed by
    // "". Orders must stay below 100.
    std::vector<std::string> out(100);
    std::size_t n = 0;
    std::vector<ModState> states = *ModStates(*journal_, Background(), "inst-1");
    for (const ModState& s : states) {
      if (s.Enabled) out[s.LoadOrder] = s.ModID, ++n;
    }
    out.resize(n);
    return out;
  }
  Command command(std::string id) {
    Command c = fixtures::MakeCommand(CommandType::MutateMods, "host-1", 1, std::move(id));
    return c;
  }
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(ModLoadOrder, EnableDisableReorder) {
  put(state("1"));
  put(state("2"));
  // Mod 3 already holds position 0, so the two enabled next must line up behind it in the order
  // requested, not in the order of their IDs.
  put(state("3", true, 0));
  auto enabled = MutateModLoad(*journal_, Background(), command("c1"), action("ENABLE", {"2", "1"}));
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_EQ(order(), (std::vector<std::string>{"3", "2", "1"}));
  ASSERT_EQ(enabled->size(), 2u);
  EXPECT_EQ((*enabled)[0].ItemID, "2");
  EXPECT_NE((*enabled)[0].PreviousState, (*enabled)[0].ResultingState);

  // Enabling an enabled mod succeeds, and the equal digests show that nothing changed.
  auto again = MutateModLoad(*journal_, Background(), command("c2"), action("ENABLE", {"3"}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].PreviousState, (*again)[0].ResultingState);

  // Taking out the middle mod closes the gap: mod 1 moves from position 2 to 1.
  ASSERT_TRUE(MutateModLoad(*journal_, Background(), command("c3"), action("DISABLE", {"2"})));
  EXPECT_EQ(order(), (std::vector<std::string>{"3", "1"}));
  ASSERT_TRUE(MutateModLoad(*journal_, Background(), command("c4"), action("REORDER", {"1", "3"})));
  EXPECT_EQ(order(), (std::vector<std::string>{"1", "3"}));

  // A repeated command gets its stored answer even though the states moved.
  auto replay = MutateModLoad(*journal_, Background(), command("c1"), action("ENABLE", {"2", "1"}));
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *enabled);
  // The ID of c1 with a different mod list has another fingerprint and must not receive the stored
  // answer.
  EXPECT_TRUE(Is(MutateModLoad(*journal_, Background(), command("c1"), action("ENABLE", {"2"})).error(),
                 ErrJournalCorrupt));

  std::map<std::string, json::Value> known;
  adapter::Manifest manifest;
  manifest.ModProfiles = {profile()};
  ASSERT_FALSE(ApplyModLoadValues(manifest, *ModStates(*journal_, Background(), "inst-1"), &known));
  EXPECT_EQ(known["ActiveMods"], json::Value::String("1,3"));
  // The profile is load-bound, so there has to be a map to write its value to.
  EXPECT_TRUE(Is(ApplyModLoadValues(manifest, *ModStates(*journal_, Background(), "inst-1"), nullptr),
                 ErrInvalidSnapshot));
}

TEST_F(ModLoadOrder, Refusals) {
  put(state("1", true, 0));
  put(state("2"));
  // The mod exists for the instance but under another source, so its case below tests the profile
  // filter and not a missing row.
  put(state("7", false, 0, "other-source"));
  struct Case {
    const char* name;
    adapter::ModAction action;
    Error want;
  };
  adapter::ModAction badEncoding = action("ENABLE", {"2"});
  badEncoding.Profile.LoadBinding->Encoding = "JSON";
  std::vector<std::string> many;
  // One more than the 100 identifiers a command may name.
  for (int i = 1; i <= 101; ++i) many.push_back(std::to_string(i));
  const Case cases[] = {
      {"reorder naming a disabled mod", action("REORDER", {"2"}), ErrInvalidCommand},
      {"leading zero", action("ENABLE", {"02"}), ErrInvalidCommand},
      {"repeated", action("ENABLE", {"2", "2"}), ErrInvalidCommand},
      {"another profile's mod", action("ENABLE", {"7"}), ErrInvalidCommand},
      {"101 identifiers", action("ENABLE", many), ErrInvalidCommand},
      {"install", action("INSTALL", {"2"}), ErrPrimitiveUnavailable},
      {"binding encoding", badEncoding, ErrInvalidCommand},
  };
  // The cases share one command ID on purpose. If a refused command left a row behind, a later
  // case that reaches the lookup would end in ErrJournalCorrupt and not in its own error.
  for (const Case& c : cases) {
    auto got = MutateModLoad(*journal_, Background(), command("c-refused"), c.action);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
  EXPECT_EQ(order(), (std::vector<std::string>{"1"}));
  // A gap in the stored load order is never repaired.
  put(state("2", true, 2));
  // Orders are now 0 and 2, so the check fails at position 1 before DISABLE is worked out.
  EXPECT_TRUE(Is(MutateModLoad(*journal_, Background(), command("c5"), action("DISABLE", {"1"})).error(),
                 ErrJournalCorrupt));
}

TEST_F(ModLoadOrder, UpdateBatchRows) {
  ModUpdateBatch batch{"cmd-u", "inst-1", std::string(kBatchApplying), action("UPDATE", {"1"}), {}, "binding"};
  Digest32 fp = *modUpdateFingerprint(batch);
  // Before the first write, the lookup succeeds and reports that nothing was found.
  EXPECT_FALSE(modUpdateBatch(*journal_, Background(), "cmd-u", fp)->Found);
  ASSERT_FALSE(putModUpdateBatch(*journal_, Background(), batch, fp));
  // An APPLYING row counts as a pending mutation, which is what makes MutateModLoad refuse the
  // instance meanwhile.
  EXPECT_TRUE(*HasPendingModMutation(*journal_, Background(), "inst-1"));
  EXPECT_FALSE(checkModBatchOwner(*journal_, Background(), "inst-1", "cmd-u"));
  EXPECT_TRUE(Is(checkModBatchOwner(*journal_, Background(), "inst-1", "cmd-v"), ErrJournalCorrupt));
  auto found = modUpdateBatch(*journal_, Background(), "cmd-u", fp);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Batch.Binding, "binding");
  EXPECT_EQ(*encodeModAction(found->Batch.Action), *encodeModAction(batch.Action));

  batch.Phase = std::string(kBatchSucceeded);
  // The same fingerprint still fits because the phase is not part of it.
  ASSERT_FALSE(putModUpdateBatch(*journal_, Background(), batch, fp));
  EXPECT_TRUE(*modBatchRetainsFiles(*journal_, Background(), "cmd-u"));
  // The row is now final, so even writing identical content again is refused.
  EXPECT_TRUE(Is(putModUpdateBatch(*journal_, Background(), batch, fp), ErrJournalCorrupt));
  Digest32 other = fp;
  // One flipped bit is enough to make it the fingerprint of another request.
  other[0] ^= 1;
  EXPECT_TRUE(Is(modUpdateBatch(*journal_, Background(), "cmd-u", other).error(), ErrJournalCorrupt));
  // Only the column changes here. The record still matches its digest, so it is the comparison of
  // column and record that must notice.
  ASSERT_FALSE(journal_->With(Background(), [](RuntimeStatement& db) {
    return db.Exec("UPDATE mod_update_batches SET phase='ROLLED_BACK'");
  }));
  EXPECT_TRUE(Is(modUpdateBatch(*journal_, Background(), "cmd-u", fp).error(), ErrJournalCorrupt));
}

TEST(ModActualFields, EncodingAndLimits) {
  EXPECT_TRUE(MarshalModActualFields({})->empty());
  auto one = MarshalModActualFields({state("12", false, 0)});
  ASSERT_TRUE(one);
  // Read back by protoc, an independent decoder: field 9 holds the message,
  // with fields 8 and 9 written as 0.
  std::string decoded = test::ProtocDecodeRaw(*one);
  EXPECT_NE(decoded.find("8: 0"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("9: 0"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("2: \"12\""), std::string::npos) << decoded;

  std::vector<ModState> many;
  for (int i = 1; i <= 1001; ++i) many.push_back(state(std::to_string(i)));
  // 1001 entries are refused; with one removed, the remaining 1000 pass.
  EXPECT_TRUE(Is(MarshalModActualFields(many).error(), ErrInvalidSnapshot));
  many.pop_back();
  EXPECT_TRUE(MarshalModActualFields(many));
  // Two entries for the same mod are refused although they differ in Enabled.
  EXPECT_TRUE(Is(MarshalModActualFields({state("1"), state("1", true, 0)}).error(), ErrInvalidSnapshot));
  // The count stays at the accepted 1000, but two 128-byte strings per entry add 256,000 bytes.
  // The refusal is about size this time, hence the different error.
  ModState big = state("1");
  big.FileID = std::string(128, 'f');
  big.InstanceID = std::string(128, 'i');
  std::vector<ModState> large;
  for (int i = 1; i <= 1000; ++i) {
    big.ModID = std::to_string(i);
    large.push_back(big);
  }
  EXPECT_TRUE(Is(MarshalModActualFields(large).error(), ErrInvalidControlFrame));
}

}  // namespace
}  // namespace qb::gamehost::modchannel
