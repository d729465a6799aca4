/*
 * Drives the node update record through SaveNodeUpdateState and LoadNodeUpdateState on a test
 * journal, and checks which phase steps, field values and repeats are accepted. planned() builds a
 * valid first record, inPhase() moves a record on with the fields its new phase needs, and walk()
 * saves a chain of phases in order. Tamper() runs raw SQL on the tables, either to empty them
 * between cases or to plant damage that a save would refuse.
 */
#include "gamehost/nodestate/node/node_update_journal.h"

#include <gtest/gtest.h>

#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::T0;

NodeUpdateState planned(std::string release = "release-1") {
  NodeUpdateState s;
  s.ReleaseID = std::move(release);
  s.ReleaseHash.fill(7);
  s.Classification = "MINOR";
  s.Phase = "PLANNED";
  s.TargetVersion = "2.1.0";
  s.PreviousVersion = "2.0.3";
  s.ArtifactSHA256.fill(9);
  s.PackageIdentity = "pkg-2.1.0";
  s.PackageSizeBytes = 1 << 20;
  s.OldSchemaVersion = 42;
  s.NewSchemaVersion = 43;
  s.WatermarkLastAccepted = 10;
  // One below the accepted watermark. A record that acknowledges more than it accepted is refused,
  // so a value above 10 here would make the base record of these tests invalid.
  s.WatermarkLastAcknowledged = 9;
  // The 250us here and the 999us below are finer than the milliseconds the journal stores. A load
  // gives T0 + 1h and T0 + 1s, which shows that the rest is cut off and not rounded up.
  s.DirectiveDeadline = T0() + 1h + 250us;
  s.UpdatedAt = T0() + 1s + 999us;
  return s;
}

// The state moved to phase, with the fields that phase requires.
NodeUpdateState inPhase(NodeUpdateState s, std::string phase) {
  s.Phase = phase;
  // Everything tied to a phase is cleared first, because s still carries the fields of its former
  // phase. Going from OBSERVING to SUCCEEDED would otherwise keep both deadlines and break the
  // record's rules.
  s.SelfTestDeadline = s.ObserveDeadline = s.TerminalAt = Time{};
  s.TerminalCode.clear();
  s.TerminalReason.clear();
  if (phase == "SWITCHED" || phase == "OBSERVING") s.SelfTestDeadline = T0() + 2h;
  // One hour after the self-test deadline, since the observe deadline must be the later of the
  // two.
  if (phase == "OBSERVING") s.ObserveDeadline = T0() + 3h;
  if (phase == "SUCCEEDED" || phase == "ROLLED_BACK" || phase == "FAILED") s.TerminalAt = T0() + 4h;
  if (phase == "ROLLED_BACK" || phase == "FAILED") s.TerminalCode = "SELF_TEST_FAILED";
  s.UpdatedAt += 1min;
  return s;
}

class NodeUpdateTest : public JournalFixture {
 protected:
  // An Error counts as true when it holds a failure, so ASSERT_FALSE(save(...)) means that the
  // save went through.
  Error save(const NodeUpdateState& s) { return SaveNodeUpdateState(journal(), Background(), s); }
  // Saves s as it is, then one record per phase, each built from the one before. It returns void
  // because the ASSERT macros need that; a failed one leaves walk() but not the test that called
  // it.
  void walk(std::initializer_list<const char*> phases, NodeUpdateState s = planned()) {
    ASSERT_FALSE(save(s));
    for (const char* phase : phases) {
      s = inPhase(s, phase);
      Error err = save(s);
      ASSERT_FALSE(err) << phase << ": " << err.Message();
    }
  }
};

TEST_F(NodeUpdateTest, FirstSaveMustBePlannedAndLoadsBackAtMilliseconds) {
  auto none = LoadNodeUpdateState(journal(), Background());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);

  // With no row stored, even a valid record is refused unless it is PLANNED. The refusal writes
  // nothing, so the save below is still the first one.
  EXPECT_EQ(save(inPhase(planned(), "DOWNLOADED")), ErrNodeUpdateTransition);
  ASSERT_FALSE(save(planned()));
  auto loaded = LoadNodeUpdateState(journal(), Background());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_TRUE(loaded->Found);
  auto want = planned();
  want.DirectiveDeadline = T0() + 1h;
  want.UpdatedAt = T0() + 1s;
  EXPECT_EQ(loaded->State, want);
  EXPECT_FALSE(loaded->State.IsTerminal());
}

TEST_F(NodeUpdateTest, TransitionsFollowThePhaseMachine) {
  struct Case {
    std::initializer_list<const char*> path;  // after PLANNED
    const char* next;
    bool allowed;
  };
  // The two unhappy ends divide at the switch: DOWNLOADED may go to FAILED, STAGED may not go to
  // ROLLED_BACK, and SWITCHED may go to ROLLED_BACK but not to FAILED. A terminal phase does not
  // lead back to PLANNED for the same release.
  const Case cases[] = {
      {{}, "STAGED", false},
      {{"DOWNLOADED", "STAGED"}, "ROLLED_BACK", false},
      {{"DOWNLOADED", "STAGED", "SWITCHED"}, "FAILED", false},
      {{"DOWNLOADED", "STAGED", "SWITCHED"}, "ROLLED_BACK", true},
      {{"DOWNLOADED", "STAGED", "SWITCHED", "OBSERVING"}, "SUCCEEDED", true},
      {{"DOWNLOADED"}, "FAILED", true},
      {{"DOWNLOADED", "FAILED"}, "PLANNED", false},
      {{"DOWNLOADED", "STAGED", "SWITCHED", "OBSERVING", "SUCCEEDED"}, "ROLLED_BACK", false},
  };
  for (const auto& c : cases) {
    // walk() begins by saving PLANNED, which a row left by the case before, such as a FAILED one
    // of the same release, would refuse.
    Tamper("DELETE FROM node_update_state");
    walk(c.path);
    // The next record is built from the stored one, so release and content agree with the row and
    // the phase alone decides the result.
    auto s = LoadNodeUpdateState(journal(), Background())->State;
    Error err = save(inPhase(s, c.next));
    if (c.allowed) {
      EXPECT_FALSE(err) << c.next << ": " << err.Message();
    } else {
      EXPECT_EQ(err, ErrNodeUpdateTransition) << c.next;
    }
  }
}

TEST_F(NodeUpdateTest, ValidityRules) {
  struct Case {
    const char* name;
    std::string phase;
    void (*mutate)(NodeUpdateState&);
  };
  // Each case breaks one rule of an otherwise valid record. The 500us case matters because
  // deadlines are compared as stored: both fall in the same millisecond and so count as equal.
  const Case cases[] = {
      {"switched without self-test deadline", "SWITCHED", [](NodeUpdateState& s) { s.SelfTestDeadline = Time{}; }},
      {"observe deadline equal to self-test", "OBSERVING",
       [](NodeUpdateState& s) { s.ObserveDeadline = s.SelfTestDeadline; }},
      {"observe deadline within the self-test millisecond", "OBSERVING",
       [](NodeUpdateState& s) { s.ObserveDeadline = s.SelfTestDeadline + 500us; }},
      {"failed without code", "FAILED", [](NodeUpdateState& s) { s.TerminalCode.clear(); }},
      {"succeeded with code", "SUCCEEDED", [](NodeUpdateState& s) { s.TerminalCode = "X"; }},
      {"reason of 129 bytes", "FAILED", [](NodeUpdateState& s) { s.TerminalReason.assign(129, 'r'); }},
      {"reason outside a terminal phase", "STAGED", [](NodeUpdateState& s) { s.TerminalReason = "why"; }},
      {"acknowledged above accepted", "PLANNED",
       [](NodeUpdateState& s) { s.WatermarkLastAcknowledged = s.WatermarkLastAccepted + 1; }},
      {"unknown classification", "PLANNED", [](NodeUpdateState& s) { s.Classification = "patch"; }},
      {"no package size", "PLANNED", [](NodeUpdateState& s) { s.PackageSizeBytes = 0; }},
      {"schema version 0", "PLANNED", [](NodeUpdateState& s) { s.OldSchemaVersion = 0; }},
      {"terminal time outside a terminal phase", "PLANNED", [](NodeUpdateState& s) { s.TerminalAt = T0(); }},
  };
  // The table is empty here, where a valid SWITCHED record would give ErrNodeUpdateTransition.
  // Getting ErrInvalidCommand shows that the record's own rules are checked before the phase step.
  for (const auto& c : cases) {
    auto s = c.phase == "PLANNED" ? planned() : inPhase(planned(), c.phase);
    c.mutate(s);
    EXPECT_EQ(save(s), ErrInvalidCommand) << c.name;
  }
  EXPECT_EQ(Scalar<std::int64_t>("SELECT COUNT(*) FROM node_update_state"), 0);

  // FAILED with an empty reason is stored with a NULL reason; a reason of
  // 128 bytes is kept.
  ASSERT_FALSE(save(planned()));
  ASSERT_FALSE(save(inPhase(planned(), "FAILED")));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT terminal_reason IS NULL FROM node_update_state"), 1);
  auto next = planned("release-2");
  // The row of release-1 is FAILED and therefore terminal, so a PLANNED record of another release
  // may take its place.
  ASSERT_FALSE(save(next));
  auto failed = inPhase(next, "FAILED");
  failed.TerminalReason.assign(128, 'r');
  ASSERT_FALSE(save(failed));
  EXPECT_TRUE(LoadNodeUpdateState(journal(), Background())->State.IsTerminal());
}

TEST_F(NodeUpdateTest, OneReleaseAtATimeAndIdenticalRepeats) {
  walk({"DOWNLOADED", "STAGED", "SWITCHED", "OBSERVING"});
  const auto stored = LoadNodeUpdateState(journal(), Background())->State;

  // OBSERVING is not terminal, so the running update blocks any other release, even with a valid
  // PLANNED record.
  EXPECT_EQ(save(planned("release-2")), ErrNodeUpdateConflict);

  auto repeat = stored;
  // UpdatedAt does not count as content: the repeat an hour later succeeds, and the stored time
  // stays as it was.
  repeat.UpdatedAt += 1h;
  ASSERT_FALSE(save(repeat));
  EXPECT_EQ(LoadNodeUpdateState(journal(), Background())->State.UpdatedAt, stored.UpdatedAt);
  auto changed = stored;
  changed.WatermarkLastFence = 5;
  // The same phase with one changed watermark is a conflict, not a wrong transition.
  EXPECT_EQ(save(changed), ErrNodeUpdateConflict);

  ASSERT_FALSE(save(inPhase(stored, "ROLLED_BACK")));
  // The terminal row lets a new release in, but that release must still begin at PLANNED.
  EXPECT_EQ(save(inPhase(planned("release-2"), "DOWNLOADED")), ErrNodeUpdateTransition);
  EXPECT_FALSE(save(planned("release-2")));
}

TEST_F(NodeUpdateTest, DamagedRowAndSchemaVersion) {
  auto version = JournalSchemaVersion(journal(), Background());
  ASSERT_TRUE(version.has_value()) << version.error().Message();
  // The newest migration this build knows. When one is added, this number and the unknown 44
  // inserted below have to rise with it.
  EXPECT_EQ(*version, 43u);

  ASSERT_FALSE(save(planned()));
  // Two bytes cannot fill the 32-byte hash, so the row is reported as corrupt instead of being
  // padded.
  Tamper("UPDATE node_update_state SET release_hash = X'0102'");
  EXPECT_EQ(LoadNodeUpdateState(journal(), Background()).error(), ErrJournalCorrupt);
  // The hash gets its length of 32 back, and the row now carries an observe deadline while
  // PLANNED, which only OBSERVING may have.
  Tamper("UPDATE node_update_state SET release_hash = zeroblob(32), observe_deadline = 5");
  EXPECT_EQ(LoadNodeUpdateState(journal(), Background()).error(), ErrJournalCorrupt);

  Tamper("INSERT INTO gamehost_schema_migrations(version, checksum, applied_at) "
         "SELECT 44, checksum, applied_at FROM gamehost_schema_migrations WHERE version = 43");
  EXPECT_EQ(JournalSchemaVersion(journal(), Background()).error(), ErrJournalCorrupt);
  Tamper("DELETE FROM gamehost_schema_migrations");
  EXPECT_EQ(JournalSchemaVersion(journal(), Background()).error(), ErrJournalCorrupt);
}

}  // namespace
}  // namespace qb::gamehost
