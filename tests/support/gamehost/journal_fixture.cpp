/*
 * Opens real journals for tests, stages a write race on one, and fills in commands, checkpoints,
 * results and snapshots with fixed values. The makers agree on small defaults, such as revision 1
 * and credential epoch 1, so their objects can be combined in one test. A test changes single
 * fields on the returned value when it needs something else.
 */
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::fixtures {

std::unique_ptr<Journal> OpenTestJournal(const test::TempDir& dir, const Clock* clock,
                                         WorkshopEventDecoders workshop_events) {
  // An existing folder is no error here, so a test can open the journal of the same directory
  // again.
  std::filesystem::create_directories(dir.path() / "state");
  auto j = OpenJournal(Background(), JournalLocation{JournalPath(dir)},
                       JournalOptions{.clock = clock != nullptr ? clock : &SystemClockInstance(),
                                      .workshop_events = std::move(workshop_events)});
  // ADD_FAILURE records the failure and carries on, since a fatal ASSERT cannot be used in a
  // function that returns a value. The caller has to check for null.
  if (!j) ADD_FAILURE() << "open journal: " << j.error().Message();
  return j ? std::move(*j) : nullptr;
}

// Assertions that may return early stand either before the writer's thread starts or after it is
// joined, because destroying a joinable std::thread ends the process. Keep that order when adding
// checks.
void RaceBehindHeldWriteLock(Journal& journal, const test::TempDir& dir,
                             const std::function<Error(sqlite::Connection&)>& other,
                             const std::function<void()>& writer) {
  auto conn = sqlite::Connection::Open(JournalPath(dir));
  ASSERT_TRUE(conn) << conn.error().Message();
  // Immediate takes SQLite's write lock at once, so the lock is held even if other writes nothing.
  auto held = conn->Begin(sqlite::TxMode::Immediate);
  ASSERT_TRUE(held) << held.error().Message();
  Error wrote = other(*conn);
  ASSERT_FALSE(wrote) << wrote.Message();
  std::thread racing(writer);
  bool waiting = false;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Each round asks for the journal's connection with an empty operation. If the writer is not
  // holding it, the operation succeeds and the loop tries again after 1 ms. If the writer sits on
  // it waiting for the lock, the probe is cancelled after 200 ms and the resulting error sets
  // waiting. After 60 s the loop gives up.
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
    // The canceller sleeps its full 200 ms even when the probe returned at once, so each round
    // lasts at least that long.
    canceller.join();
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  // The commit must come before the join: the writer is waiting for this very lock, and joining
  // first would leave both sides waiting. Its result is checked only once the thread is gone.
  Error committed = held->Commit();
  racing.join();
  ASSERT_TRUE(waiting) << "the writer never waited for the write lock";
  ASSERT_FALSE(committed) << committed.Message();
}

Command MakeCommand(CommandType type, std::string host, std::uint64_t sequence, std::string id,
                    std::string target) {
  Command c;
  // With no id given, sequence 7 becomes "cmd-7", so commands with different sequences get
  // different ids.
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
    // Counted from T0() and not from IssuedAt, so the command lives 59.876544 s after its issue.
    // Safety commands leave ExpiresAt unset.
    c.ExpiresAt = T0() + 60s;
  }
  // The payload's alternative has to fit the type. A new type that carries data needs a case here,
  // or it falls to the default and gets NoPayload.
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
      // A fixed fill, not a digest computed from the two JSON texts above.
      cfg.ContentSHA256.fill(3);
      c.Payload = cfg;
      break;
    }
    default:
      c.Payload = NoPayload{};  // resource policy, rollback
  }
  return c;
}

Command MakeCreationStopDeletion(std::string host, std::uint64_t sequence, std::string id,
                                 std::string instance, std::string install, std::string job) {
  // The host is copied here and moved only into the intent below, so the command and its intent
  // name the same host; the instance is likewise both target and intent.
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
  // Replaces the plain payload MakeCommand chose for this type, which has no intent. Both deletion
  // revisions are 1 and should be changed together.
  c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1,
                                    .InstanceDeletionIntent = std::move(intent)};
  return c;
}

Checkpoint MakeCheckpoint(std::string stage, std::uint8_t progress, Time at, bool irreversible) {
  return Checkpoint{.StageKey = std::move(stage),
                    .Progress = progress,
                    .Irreversible = irreversible,
                    .StateSHA256 = DigestOf(progress + 1),
                    .ReachedAt = at};
}

CommandResult Succeeded(Time at, std::uint64_t actual_revision) {
  return CommandResult{.State = 1, .ActualRevision = actual_revision, .TerminalStateSHA256 = DigestOf(7), .FinishedAt = at};
}

// The fill byte differs from the one in Succeeded, so the two results never share a terminal
// digest. ActualRevision stays at 1, the revision MakeCommand expects.
CommandResult Failed(Time at, std::string code) {
  CommandResult r{.State = 3, .ActualRevision = 1, .TerminalStateSHA256 = DigestOf(9), .FinishedAt = at};
  r.Failure = Failure{.Category = 7, .Code = std::move(code)};
  return r;
}

DesiredSnapshot MakeDesired(std::string host, std::uint64_t revision, std::uint64_t permission_epoch) {
  DesiredSnapshot s{.HostID = std::move(host), .Revision = revision, .CredentialEpoch = 1,
                    .PermissionEpoch = permission_epoch};
  return s;
}

ActualSnapshot MakeActual(std::string host, std::uint64_t revision) {
  return ActualSnapshot{.HostID = std::move(host), .Revision = revision, .CredentialEpoch = 1, .PermissionEpoch = 1};
}
}  // namespace qb::gamehost::fixtures
