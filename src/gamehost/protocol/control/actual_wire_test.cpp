/*
 * Runs the payload builder against a real journal in a temporary directory and compares the
 * decoded text of the result. Tests store a snapshot through saveActual or plain SQL, call build
 * with a chosen time, minor and sources, and then look at the payload or at the tables it writes.
 * Times are passed in, so the expected milliseconds are fixed numbers.
 */
#include "gamehost/protocol/control/actual_wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/crypto/sha256.h"
#include "support/gamehost/journal_fixture.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/protoc_raw.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::MakeActual;
using fixtures::T0;

// Gives each test its own directory and journal, so rows and sequences from one test do not reach
// another.
class ActualWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = fixtures::OpenTestJournal(dir_);
    // A fatal failure here keeps the test body from running, so tests can use journal_ without a
    // null check.
    ASSERT_TRUE(journal_);
  }

  // inst-b stays at revision 1 with an empty health state, so it shows both the UNKNOWN fallback
  // and a time that must not move when inst-a changes.
  void saveActual(std::uint64_t revision, std::uint64_t instanceRevision) {
    ActualSnapshot s = MakeActual("host-1", revision);
    s.Instances = {ActualInstance{"inst-a", instanceRevision, ActualRunning, "HEALTHY"},
                   ActualInstance{"inst-b", 1, ActualFailed, ""}};
    ASSERT_FALSE(SaveActual(*journal_, Background(), s));
  }

  // Minor 31 opens all the minor gates, but without sources or measurements the optional instance
  // fields still stay out.
  Result<ControlBytes> build(Time now, std::uint32_t minor = 31, const ActualObservationSources& sources = {}) {
    return MarshalActualObservation(*journal_, Background(), "host-1", now, minor, sources);
  }

  std::int64_t count(std::string_view table) {
    auto n = journal_->With(Background(), [&](RuntimeStatement& db) -> Result<std::int64_t> {
      return db.QueryOne<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + std::string(table));
    });
    // A failed query gives -1, so a test expecting 0 rows cannot pass by accident.
    return n ? *n : -1;
  }

  Error exec(std::string_view sql) {
    return journal_->With(Background(), [&](RuntimeStatement& db) { return db.Exec(sql); });
  }

  // Declared before journal_ and so destroyed after it: the journal goes first, while its
  // directory object still exists.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(ActualWireTest, NothingStoredIsNothingToReport) {
  auto got = build(T0());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(ActualWireTest, PayloadAndStableObservationSequence) {
  saveActual(4, 2);
  auto first = build(T0());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(test::ProtocDecodeRaw(*first),
            "1: 4\n"
            "2 {\n  1: \"inst-a\"\n  2: 2\n  3: \"RUNNING\"\n  4: \"HEALTHY\"\n  5: 1704067200000\n}\n"
            "2 {\n  1: \"inst-b\"\n  2: 1\n  3: \"FAILED\"\n  4: \"UNKNOWN\"\n  5: 1704067200000\n}\n"
            "11: 2\n12: 1\n");

  // Unchanged content: the same bytes, observation times and sequence.
  auto again = build(T0() + 1min);
  // Built a minute later, yet equal byte for byte: neither the reported times nor the sequence may
  // follow the clock when revisions stand still.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A new instance revision takes the new time and the next sequence.
  saveActual(5, 3);
  // Two minutes add 120000 ms, so inst-a moves from 1704067200000 to 1704067320000, while inst-b
  // keeps its first time. The changed bytes raise the sequence to 2.
  auto changed = build(T0() + 2min);
  ASSERT_TRUE(changed);
  std::string text = test::ProtocDecodeRaw(*changed);
  EXPECT_NE(text.find("  1: \"inst-a\"\n  2: 3\n  3: \"RUNNING\"\n  4: \"HEALTHY\"\n  5: 1704067320000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  1: \"inst-b\"\n  2: 1\n  3: \"FAILED\"\n  4: \"UNKNOWN\"\n  5: 1704067200000\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("11: 2\n12: 2\n")) << text;

  // Without observation content there is no sequence and nothing is written.
  auto plain = MarshalActualSnapshotV2(*journal_, Background(), "host-1", T0() + 3min);
  // The ending shows field 11 directly after the last instance, with no occurrence facts before it
  // and no field 12 behind it.
  ASSERT_TRUE(plain);
  EXPECT_TRUE(test::ProtocDecodeRaw(*plain).ends_with("}\n11: 2\n"));
}

TEST_F(ActualWireTest, BusyJournalWritesNothing) {
  saveActual(4, 2);
  // If the row exists, DO NOTHING keeps its snapshot, so the empty payload below comes from the
  // pending command and not from a missing snapshot.
  ASSERT_FALSE(exec("INSERT INTO host_watermarks(host_id) VALUES('host-1') ON CONFLICT(host_id) DO NOTHING"));
  // result_json is not set, which is what makes ActualStateBusy count the command as pending.
  ASSERT_FALSE(exec("INSERT INTO command_journal(command_id, host_id, sequence, command_type, priority, target_id, "
                    "fence_revision, safety_critical, command_json, command_sha256) "
                    "VALUES('cmd-1', 'host-1', 1, 1, 3, 'inst-a', 0, 0, x'7b7d', zeroblob(32))"));
  auto got = build(T0());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(count("actual_wire_observations"), 0);
  EXPECT_EQ(count("actual_observation_sequences"), 0);
}

TEST_F(ActualWireTest, MinorGatesAndSources) {
  saveActual(4, 2);
  ASSERT_FALSE(exec("INSERT INTO instance_save_measurements(instance_id, host_id, save_set_bytes, measured_at) "
                    "VALUES('inst-a', 'host-1', 4096, 1)"));
  ActualObservationSources sources;
  // Different bytes for each instance: 0x11 prints as \021, so the search below matches only the
  // run of inst-a, the RUNNING one.
  sources.PopulationRun = [](RuntimeStatement&, std::string_view id) -> Result<ControlBytes> {
    return ControlBytes(32, id == "inst-a" ? 0x11 : 0x22);
  };
  // Says yes for any instance, leaving the minor and the FAILED state to decide whether field 9
  // appears.
  sources.ProcessTreeExited = [](RuntimeStatement&, std::string_view) -> Result<bool> { return true; };
  struct tc {
    std::uint32_t minor;
    bool saveSize, exited, run;
  };
  // The minors sit on both sides of the gates: 9 and 10 for the save size, 28 and 29 for the
  // exited process tree, 30 and 31 for the run.
  for (tc c : {tc{9, false, false, false}, tc{10, true, false, false}, tc{28, true, false, false},
               tc{29, true, true, false}, tc{30, true, true, false}, tc{31, true, true, true}}) {
    auto got = build(T0(), c.minor, sources);
    ASSERT_TRUE(got) << c.minor << ": " << got.error().Message();
    std::string text = test::ProtocDecodeRaw(*got);
    EXPECT_EQ(text.find("  7: 4096\n") != std::string::npos, c.saveSize) << c.minor << "\n" << text;
    EXPECT_EQ(text.find("  9: 1\n") != std::string::npos, c.exited) << c.minor << "\n" << text;
    EXPECT_EQ(text.find("  10: \"\\021") != std::string::npos, c.run) << c.minor << "\n" << text;
  }
}

TEST_F(ActualWireTest, FinishedOccurrences) {
  saveActual(4, 2);
  // The extra member checks that unknown keys in a record are tolerated. The two times end up as
  // 1704067201000 and 1704067202000.
  std::string record = R"({"state":"FAILED","started_at":"2024-01-01T00:00:01Z","finished_at":"2024-01-01T00:00:02Z","failure_code":"INSTANCE_BUSY","extra":1})";
  auto digest = crypto::Sha256Sum(record);
  // terminal_at is set so that the query picks the row, and the state column agrees with the
  // record, as occurrenceFacts demands.
  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.Exec(
        "INSERT INTO occurrence_journal(occurrence_id, schedule_id, schedule_revision, instance_id, action_sha256, "
        "state, record_json, record_sha256, terminal_at, updated_at, row_revision) "
        "VALUES('occ-1', 'sched-1', 1, 'inst-a', zeroblob(32), 'FAILED', ?, ?, 5, 5, 1)",
        encoding::AsBytes(record), ByteView(digest));
  }));
  auto got = build(T0());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(test::ProtocDecodeRaw(*got).find("7 {\n  1: \"occ-1\"\n  2: \"FAILED\"\n  3: 1704067201000\n  4: "
                                             "1704067202000\n  5 {\n    1: 5\n    2: \"INSTANCE_BUSY\"\n  }\n}\n"),
            std::string::npos);

  // A record whose digest does not match is corrupt, and the build leaves
  // nothing behind.
  ASSERT_FALSE(exec("UPDATE occurrence_journal SET record_sha256 = zeroblob(32)"));
  // Removes the rows left by the successful build above. The next build writes observation times
  // before it reaches the bad record, so a count of 0 afterwards shows that the transaction was
  // rolled back.
  ASSERT_FALSE(exec("DELETE FROM actual_wire_observations"));
  auto corrupt = build(T0());
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(Is(corrupt.error(), ErrJournalCorrupt));
  EXPECT_EQ(count("actual_wire_observations"), 0);
}

TEST_F(ActualWireTest, ElevenInstancesAreCorrupt) {
  ActualSnapshot s = MakeActual("host-1", 4);
  for (int i = 0; i < 11; ++i) {
    s.Instances.push_back(ActualInstance{"inst-" + std::to_string(i), 1, ActualStopped, ""});
  }
  auto json = MarshalActualSnapshot(s);
  ASSERT_TRUE(json);
  auto digest = crypto::Sha256Sum(*json);
  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    // Written with plain SQL and a matching digest, so the refusal comes from the checks on the
    // content and not from the digest comparison.
    return db.Exec("INSERT INTO host_watermarks(host_id, actual_revision, actual_json, actual_sha256) VALUES(?, 4, ?, ?)",
                   "host-1", encoding::AsBytes(*json), ByteView(digest));
  }));
  auto got = build(T0());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrJournalCorrupt));
  // The corrupt row is still there, yet the error differs: the time is checked before the journal
  // is read.
  EXPECT_TRUE(Is(build(Time{}).error(), ErrInvalidSnapshot));
}

}  // namespace
}  // namespace qb::gamehost
