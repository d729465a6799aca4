// The game host journal as tests see it: a real journal in a temporary
// directory (state/gamehost.db, as the directory layout places it), a
// fixture that opens one on a manual clock, and small makers of valid
// commands, checkpoints, results and snapshots. Shared by the tests of the
// journal operations, the node state, the configuration and the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "support/temp_dir.h"

namespace qb::gamehost::fixtures {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z, where the manual clocks of these tests start.
inline Time T0() { return Time(std::chrono::seconds(1704067200)); }

// Where the tests keep the journal of dir. The state folder is not made.
inline std::string JournalPath(const test::TempDir& dir) { return (dir.path() / "state" / "gamehost.db").string(); }

// Opens (creating and migrating on first use) the journal of dir on clock
// (none: the system clock), which reads Workshop events with workshop_events
// (none: it refuses them); null, with the test failed, when that fails.
std::unique_ptr<Journal> OpenTestJournal(const test::TempDir& dir, const Clock* clock = nullptr,
                                         WorkshopEventDecoders workshop_events = {});

// Runs writer on a thread of its own while a second connection to the
// journal file of dir holds the write lock, having written what other writes
// in its open transaction, as another writer of the service would. The lock
// is let go only once writer is seen waiting for it (it holds the journal's
// connection for longer than any read needs), so writer always comes
// second. The test fails when it never waited.
void RaceBehindHeldWriteLock(Journal& journal, const test::TempDir& dir,
                             const std::function<Error(sqlite::Connection&)>& other,
                             const std::function<void()>& writer);

// A valid command of the given type: safety types with priority 5 and fence
// revision 1, the others with priority 3 and a 60 s expiry.
Command MakeCommand(CommandType type, std::string host, std::uint64_t sequence, std::string id = "",
                    std::string target = "inst-1");

// A DELETE_INSTANCE by the direct path that stops the creation of the job by
// the INSTALL named, for an instance, host and owner given as version-7
// UUIDs (a deletion intent names nothing else).
Command MakeCreationStopDeletion(std::string host, std::uint64_t sequence, std::string id,
                                 std::string instance, std::string install, std::string job);

inline Digest DigestOf(std::uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

Checkpoint MakeCheckpoint(std::string stage, std::uint8_t progress, Time at, bool irreversible = false);

CommandResult Succeeded(Time at, std::uint64_t actual_revision = 1);

CommandResult Failed(Time at, std::string code = "START_FAILED");

DesiredSnapshot MakeDesired(std::string host, std::uint64_t revision, std::uint64_t permission_epoch = 1);

ActualSnapshot MakeActual(std::string host, std::uint64_t revision);

// A test with an open journal on a manual clock that starts at T0().
class JournalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_NE(journal_, nullptr);
  }

  Journal& journal() { return *journal_; }

  // Runs a script on the journal's connection with CHECK constraints off,
  // so that a test can store rows the schema would refuse.
  void Tamper(const std::string& sql) {
    Error err = journal_->With(Background(), [&](RuntimeStatement& db) -> Error {
      QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = ON;"));
      Error e = db.ExecScript(sql);
      QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = OFF;"));
      return e;
    });
    ASSERT_FALSE(err) << err.Message();
  }

  // The single value sql selects; a default value, with the test failed,
  // when the query fails.
  template <typename T>
  T Scalar(const std::string& sql) {
    auto v = journal_->With(Background(), [&](RuntimeStatement& db) { return db.QueryOne<T>(sql); });
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().Message();
    return v ? *v : T{};
  }

  test::TempDir dir_;
  ManualClock clock_{T0()};
  std::unique_ptr<Journal> journal_;
};

}  // namespace qb::gamehost::fixtures
