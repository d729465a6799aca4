/*
 * Checks the rules for a mod's stored state and the path of a journal record from PREPARED to
 * COMMITTED. The builders validState and record supply a baseline that passes validation, and the
 * tests depart from it by a field, a phase or an ID. The ModItemStore fixture opens a journal for
 * each test; its tests write through saveModItem and read back through the query functions or
 * plain SQL. Mind the polarity of the assertions: an Error is true when it holds a failure, while
 * a Result is true when it holds a value.
 */
#include "gamehost/nodestate/journal/mod_items.h"

#include <gtest/gtest.h>

#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

ModState validState(std::string mod = "42") {
  return ModState{.InstanceID = "inst-1",
                  .ModID = std::move(mod),
                  .SourceID = "curseforge-asa",
                  .FileID = "5001",
                  .SHA256 = std::string(64, 'a'),
                  .SizeBytes = 10,
                  .InstallRelativePath = "install/mods",
                  .Enabled = false,
                  .LoadOrder = 0,
                  .Warning = std::string(kModHashIdentityWarning)};
}

// The mod ID goes both into the record and into its Next state, so the two agree whatever ID a
// test picks.
ModItemRecord record(std::string phase, std::string command = "cmd-1", std::string mod = "42") {
  ModItemRecord r;
  r.CommandID = std::move(command);
  r.InstanceID = "inst-1";
  r.ModID = mod;
  r.Operation = "INSTALL";
  r.Phase = std::move(phase);
  r.Next = validState(mod);
  return r;
}

TEST(ModItemJournal, StateRules) {
  struct Case {
    const char* name;
    void (*edit)(ModState&);
    bool valid;
  };
  // Every case edits a fresh validState(), so the verdict comes from that edit alone. The cases
  // for load orders 99 and 100 also enable the mod, because a disabled mod with a nonzero load
  // order is already refused and would hide the upper limit.
  const Case cases[] = {
      {"valid", [](ModState&) {}, true},
      {"disabled with load order", [](ModState& s) { s.LoadOrder = 3; }, false},
      {"load order 100", [](ModState& s) { s.Enabled = true, s.LoadOrder = 100; }, false},
      {"enabled load order 99", [](ModState& s) { s.Enabled = true, s.LoadOrder = 99; }, true},
      {"empty warning", [](ModState& s) { s.Warning.clear(); }, false},
      {"upper-case digest", [](ModState& s) { s.SHA256 = std::string(64, 'A'); }, false},
      {"63-character digest", [](ModState& s) { s.SHA256 = std::string(63, 'a'); }, false},
      {"size 0", [](ModState& s) { s.SizeBytes = 0; }, false},
      {"size 2^35", [](ModState& s) { s.SizeBytes = std::int64_t{1} << 35; }, true},
      {"size 2^35+1", [](ModState& s) { s.SizeBytes = (std::int64_t{1} << 35) + 1; }, false},
      {"upper-case source", [](ModState& s) { s.SourceID = "CurseForge"; }, false},
      {"underscore source", [](ModState& s) { s.SourceID = "curse_forge"; }, false},
  };
  for (const Case& c : cases) {
    ModState s = validState();
    c.edit(s);
    EXPECT_EQ(!s.validate(), c.valid) << c.name;
  }
  // A leading zero, a lone zero, an empty string and a non-digit are refused. Length is limited
  // too: 20 digits pass and 21 fail. The 20-digit ID that passes is larger than a signed 64-bit
  // integer can hold, so mod IDs must not be narrowed to one.
  for (auto [id, ok] : {std::pair{"0", false}, {"042", false}, {"", false}, {"123456789012345678901", false},
                        {"7", true}, {"12345678901234567890", true}, {"12a", false}}) {
    EXPECT_EQ(decimalModID(id), ok) << id;
  }
}

// A failed item may lack source, file, digest, size and warning, since it can fail before the
// content is known. The same state under PREPARED is corrupt.
TEST(ModItemJournal, FailedRecordWithoutContent) {
  ModItemRecord r = record("FAILED");
  r.Next = ModState{.InstanceID = "inst-1", .ModID = "42", .InstallRelativePath = "install/mods"};
  EXPECT_FALSE(r.validate());
  r.Phase = "PREPARED";
  EXPECT_TRUE(Is(r.validate(), ErrJournalCorrupt));
}

class ModItemStore : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = fixtures::OpenTestJournal(dir_, &clock_);
    ASSERT_NE(journal_, nullptr);
  }
  std::int64_t count(std::string_view sql) {
    return *journal_->With(Background(),
                           [&](RuntimeStatement& db) { return db.QueryOne<std::int64_t>(sql); });
  }
  // The journal is given the clock's address, so the clock and directory are declared before
  // journal_ and are destroyed after it.
  test::TempDir dir_;
  ManualClock clock_{fixtures::T0()};
  std::unique_ptr<Journal> journal_;
};

TEST_F(ModItemStore, PhasesAndFinalRecords) {
  Journal& j = *journal_;
  ASSERT_FALSE(saveModItem(j, Background(), record("PREPARED")));
  // An empty instance asks about all instances, and a named one only about itself.
  EXPECT_TRUE(*HasPendingModMutation(j, Background(), "inst-1"));
  EXPECT_TRUE(*HasPendingModMutation(j, Background(), ""));
  EXPECT_FALSE(*HasPendingModMutation(j, Background(), "inst-2"));
  // Saving the same prepared record again succeeds, and preparing alone writes no row to
  // instance_mod_states.
  ASSERT_FALSE(saveModItem(j, Background(), record("PREPARED")));
  EXPECT_EQ(count("SELECT count(*) FROM instance_mod_states"), 0);

  // Only the command and mod that prepared the pending item pass as its owner. An instance with
  // nothing pending accepts any command, as inst-2 shows.
  EXPECT_FALSE(checkModRecoveryOwner(j, Background(), "inst-1", "cmd-1", {"42"}));
  EXPECT_TRUE(Is(checkModRecoveryOwner(j, Background(), "inst-1", "cmd-2", {"42"}), ErrJournalCorrupt));
  EXPECT_TRUE(Is(checkModRecoveryOwner(j, Background(), "inst-1", "cmd-1", {"43"}), ErrJournalCorrupt));
  EXPECT_FALSE(checkModRecoveryOwner(j, Background(), "inst-2", "anything", {}));
  // The unique index keeps a second prepared item of the instance out.
  EXPECT_TRUE(saveModItem(j, Background(), record("PREPARED", "cmd-2", "43")));

  // Committing ends the pending mutation and writes the audit row and the instance's mod state.
  ASSERT_FALSE(saveModItem(j, Background(), record("COMMITTED")));
  EXPECT_FALSE(*HasPendingModMutation(j, Background(), ""));
  EXPECT_EQ(count("SELECT count(*) FROM mod_content_audit"), 1);
  auto stored = *journal_->With(Background(), [](RuntimeStatement& db) {
    return db.QueryOne<std::string>("SELECT CAST(state_json AS TEXT) FROM instance_mod_states");
  });
  // The stored text is pinned byte for byte. Enabled is false and LoadOrder is 0 here, and neither
  // appears in the JSON.
  EXPECT_EQ(stored,
            R"({"instance_id":"inst-1","mod_id":"42","source_id":"curseforge-asa","file_id":"5001","sha256":")" +
                std::string(64, 'a') +
                R"(","size_bytes":10,"install_relative_path":"install/mods","warning":"HASH_IDENTITY_WITHOUT_PUBLISHER_SIGNATURE"})");
  // Once committed, the record is final: even an identical COMMITTED save is refused, unlike the
  // repeated PREPARED save above.
  EXPECT_TRUE(Is(saveModItem(j, Background(), record("COMMITTED")), ErrCommandTerminal));
  EXPECT_TRUE(Is(saveModItem(j, Background(), record("FAILED")), ErrCommandTerminal));

  auto found = modItem(j, Background(), "cmd-1", "42");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Found);
  EXPECT_EQ(found->Record, record("COMMITTED"));
  // An unknown command is not an error; the lookup succeeds with Found false.
  EXPECT_FALSE(modItem(j, Background(), "cmd-9", "42")->Found);
  auto states = ModStates(j, Background(), "");
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, std::vector<ModState>{validState()});
}

TEST_F(ModItemStore, TamperedRowsAreCorrupt) {
  Journal& j = *journal_;
  ASSERT_FALSE(saveModItem(j, Background(), record("COMMITTED", "cmd-1", "10")));
  ASSERT_FALSE(saveModItem(j, Background(), record("COMMITTED", "cmd-1", "9")));
  auto states = ModStates(j, Background(), "inst-1");
  ASSERT_TRUE(states);
  ASSERT_EQ(states->size(), 2u);
  EXPECT_EQ((*states)[0].ModID, "10");  // ordered as text
  // The edit keeps the JSON well formed and the file ID numeric, but leaves state_sha256 as it
  // was, so the row no longer agrees with itself and the whole listing fails.
  ASSERT_FALSE(j.With(Background(), [](RuntimeStatement& db) {
    return db.Exec("UPDATE instance_mod_states SET state_json=CAST(replace(CAST(state_json AS TEXT),'5001','5002') "
                   "AS BLOB) WHERE mod_id='9'");
  }));
  EXPECT_TRUE(Is(ModStates(j, Background(), "").error(), ErrJournalCorrupt));
  // Here the UPDATE itself must fail: a 31-byte digest cannot be put into the column.
  EXPECT_TRUE(j.With(Background(), [](RuntimeStatement& db) {
    return db.Exec("UPDATE instance_mod_states SET state_sha256=zeroblob(31)");
  }));
}

}  // namespace
}  // namespace qb::gamehost
