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
#include "gamehost/command/command.h"
#include "gamehost/command/result.h"
#include "gamehost/journal/journal.h"
#include "gamehost/journal/snapshot.h"
#include "support/temp_dir.h"

namespace qb::gamehost::testing {

using namespace std::chrono_literals;

// 2024-01-01T00:00:00Z, where the manual clocks of these tests start.
inline Time T0() { return Time(std::chrono::seconds(1704067200)); }

// Where the tests keep the journal of dir. The state folder is not made.
inline std::string JournalPath(const test::TempDir& dir) { return (dir.path() / "state" / "gamehost.db").string(); }

// Opens (creating and migrating on first use) the journal of dir; null, with
// the test failed, when that fails.
inline std::unique_ptr<Journal> OpenTestJournal(const test::TempDir& dir, const Clock* clock = nullptr) {
  std::filesystem::create_directories(dir.path() / "state");
  auto j = OpenJournal(Background(), JournalLocation{JournalPath(dir)}, JournalOptions{.clock = clock});
  if (!j) ADD_FAILURE() << "open journal: " << j.error().Message();
  return j ? std::move(*j) : nullptr;
}

// Runs writer on a thread of its own while a second connection to the
// journal file of dir holds the write lock, having written what other writes
// in its open transaction, as another writer of the service would. The lock
// is let go only once writer is seen waiting for it (it holds the journal's
// connection for longer than any read needs), so writer always comes
// second. The test fails when it never waited.
inline void RaceBehindHeldWriteLock(Journal& journal, const test::TempDir& dir,
                                    const std::function<Error(sqlite::Connection&)>& other,
                                    const std::function<void()>& writer) {
  auto conn = sqlite::Connection::Open(JournalPath(dir));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto held = conn->Begin(sqlite::TxMode::Immediate);
  ASSERT_TRUE(held) << held.error().Message();
  Error wrote = other(*conn);
  ASSERT_FALSE(wrote) << wrote.Message();
  std::thread racing(writer);
  bool waiting = false;
  const auto give_up = std::chrono::steady_clock::now() + 4s;
  while (!waiting && std::chrono::steady_clock::now() < give_up) {
    // Cancelled by a thread of the probe's own rather than by a deadline:
    // the system clock's timer thread would outlive the test, and a later
    // test of the same binary that forks and starts threads cannot run
    // under ThreadSanitizer once the process has a second thread.
    auto [probe, cancel] = WithCancel(Background());
    std::thread canceller([cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    waiting = static_cast<bool>(journal.With(probe, [](RuntimeStatement&) { return Error(); }));
    canceller.join();
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  Error committed = held->Commit();
  racing.join();
  ASSERT_TRUE(waiting) << "the writer never waited for the write lock";
  ASSERT_FALSE(committed) << committed.Message();
}

// A valid command of the given type: safety types with priority 5 and fence
// revision 1, the others with priority 3 and a 60 s expiry.
inline Command MakeCommand(CommandType type, std::string host, std::uint64_t sequence, std::string id = "",
                           std::string target = "inst-1") {
  Command c;
  c.ID = id.empty() ? "cmd-" + std::to_string(sequence) : id;
  c.HostID = std::move(host);
  c.Sequence = sequence;
  c.Type = type;
  c.TargetID = std::move(target);
  c.DesiredRevision = 1;
  c.ExpectedActualRevision = 1;
  c.CredentialEpoch = 1;
  c.PermissionEpoch = 1;
  c.IssuedAt = T0() + 123456us;  // sub-millisecond digits on purpose
  if (IsSafetyCritical(type)) {
    c.Priority = Priority::Safety;
    c.FenceRevision = 1;
  } else {
    c.Priority = Priority::ManualAction;
    c.ExpiresAt = T0() + 60s;
  }
  switch (type) {
    case CommandType::StartInstance:
    case CommandType::StopInstance:
    case CommandType::RestartInstance:
      c.Payload = LifecyclePayload{};
      break;
    case CommandType::ForceStopInstance:
      c.Payload = LifecyclePayload{.PriorStopJobID = "job-stop"};
      break;
    case CommandType::DeleteManagedData:
      c.Payload = DeleteResourcePayload{.ResourceKind = "CONFIG", .Disposition = "DESTROY", .DeletionRevision = 1};
      break;
    case CommandType::DeleteInstance:
      c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1};
      break;
    case CommandType::RevokeNetworkAttachment:
      c.Payload = DeleteResourcePayload{
          .ResourceKind = "NETWORK_ATTACHMENT", .Disposition = "REVOKE", .DeletionRevision = 1};
      break;
    case CommandType::PlayerAction:
      c.Payload = PlayerActionPayload{.Action = "KICK", .PlatformPlayerID = "player-1"};
      break;
    case CommandType::ApplyModPlanV1:
    case CommandType::CancelModOperationV1:
    case CommandType::ResumeModRecoveryV1:
    case CommandType::SyncModStateV1:
    case CommandType::RecoverModNativeApplication:
    case CommandType::AcquireWorkshopContentV1:
      c.Payload = ModManagementPayload{.Encoded = {1, 2, 3}};
      break;
    case CommandType::Install:
    case CommandType::ApplyConfig: {
      ApplyConfigPayload cfg;
      cfg.ConfigRevision = "1";
      cfg.AdapterSchemaRevision = std::string(64, 'a');
      cfg.CanonicalKnownValuesJSON = encoding::ToBytes("{}");
      cfg.CanonicalAdvancedValuesJSON = encoding::ToBytes("{}");
      cfg.ContentSHA256.fill(3);
      c.Payload = cfg;
      break;
    }
    default:
      c.Payload = NoPayload{};  // resource policy, rollback
  }
  return c;
}

// A DELETE_INSTANCE by the direct path that stops the creation of the job by
// the INSTALL named, for an instance, host and owner given as version-7
// UUIDs (a deletion intent names nothing else).
inline Command MakeCreationStopDeletion(std::string host, std::uint64_t sequence, std::string id,
                                        std::string instance, std::string install, std::string job) {
  Command c = MakeCommand(CommandType::DeleteInstance, host, sequence, std::move(id), instance);
  InstanceDeletionIntent intent{.StopCreationJobID = std::move(job),
                                .StopInstallCommandID = std::move(install),
                                .DeletionScope = 2,
                                .InstanceID = instance,
                                .HostID = std::move(host),
                                .OwnerID = "0190f5a2-4c1d-7b3e-8a9f-000000000001",
                                .DeletionRevision = 1,
                                .DeleteConfig = true,
                                .DeleteLiveSave = true,
                                .BackupIDs = std::vector<std::string>{},
                                .RetainedDatasetIDs = std::vector<std::string>{}};
  c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1,
                                    .InstanceDeletionIntent = std::move(intent)};
  return c;
}

inline Digest DigestOf(std::uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

inline Checkpoint MakeCheckpoint(std::string stage, std::uint8_t progress, Time at, bool irreversible = false) {
  return Checkpoint{.StageKey = std::move(stage),
                    .Progress = progress,
                    .Irreversible = irreversible,
                    .StateSHA256 = DigestOf(progress + 1),
                    .ReachedAt = at};
}

inline CommandResult Succeeded(Time at, std::uint64_t actual_revision = 1) {
  return CommandResult{.State = 1, .ActualRevision = actual_revision, .TerminalStateSHA256 = DigestOf(7), .FinishedAt = at};
}

inline CommandResult Failed(Time at, std::string code = "START_FAILED") {
  CommandResult r{.State = 3, .ActualRevision = 1, .TerminalStateSHA256 = DigestOf(9), .FinishedAt = at};
  r.Failure = Failure{.Category = 7, .Code = std::move(code)};
  return r;
}

inline DesiredSnapshot MakeDesired(std::string host, std::uint64_t revision, std::uint64_t permission_epoch = 1) {
  DesiredSnapshot s{.HostID = std::move(host), .Revision = revision, .CredentialEpoch = 1,
                    .PermissionEpoch = permission_epoch};
  return s;
}

inline ActualSnapshot MakeActual(std::string host, std::uint64_t revision) {
  return ActualSnapshot{.HostID = std::move(host), .Revision = revision, .CredentialEpoch = 1, .PermissionEpoch = 1};
}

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

}  // namespace qb::gamehost::testing
