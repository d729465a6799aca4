/*
 * Exercises the backup commands from the handler table down to the archive on disk, over an
 * assembly built by the shared fixture. Commands end in one of two ways here: a malformed one
 * comes back as an error, while a failed one comes back as a result whose Failure carries a code.
 * The tests therefore check first whether a result exists and then which code it has. Later tests
 * go beneath the handlers, to the executor, the instance controller and the stored inventory, and
 * share the journal, layout and clock of the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/data/backup/backup_test_util.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/instance_tree.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/run_command.h"

namespace qb::gamehost::execution::data {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;
using testutil::AssemblyFixture;

// Builds a fresh assembly for each test. The instance pair is not installed by SetUp, so a test
// that needs it calls bind() itself before it runs a command.
class BackupCommandsTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    assembly_ = assemble();
    ASSERT_TRUE(assembly_);
  }
  void bind() { installPair(); }
  Command backupCommand(CommandType type, BackupPayload payload) {
    Command c = MakeCommand(type, std::string(kHost), 1);
    c.Payload = payload;
    return c;
  }
  Execution execution(const Command& c) { return Execution(nullptr, c, std::nullopt, ExecutionMode{}); }

  std::unique_ptr<Assembly> assembly_;
};

TEST_F(BackupCommandsTest, TheHandlerTableCarriesTheThreeBackupCommands) {
  auto set = assembly_->HandlerSet();
  Command c = backupCommand(CommandType::CreateBackup, {.BackupID = "bk-1", .SourceInstanceID = "inst-1"});
  Execution e = execution(c);
  // Bound to the handler, not to the "unavailable" refusal: a payload for
  // another instance is refused as malformed.
  c.Payload = BackupPayload{.BackupID = "bk-1", .SourceInstanceID = "inst-2"};
  // The same command goes to all three handlers. Each must return an error and no result, so
  // nothing is completed with a failure code for a malformed payload.
  for (auto& handler : {set.CreateBackup, set.DeleteBackup, set.RestoreBackup}) {
    ASSERT_TRUE(handler);
    auto got = handler->Execute(Background(), e, c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrInvalidCommand);
  }
  // The instance matches again and now the restart flag is set, which a delete does not accept: it
  // too is refused as malformed and not with a coded result.
  c.Payload = BackupPayload{.BackupID = "bk-1", .SourceInstanceID = "inst-1", .RestartAfter = true};
  EXPECT_EQ(AssemblyForTests::Data(*assembly_).DeleteBackup(Background(), e, c).error(), ErrInvalidCommand);
}

TEST_F(BackupCommandsTest, EveryCauseHasItsCodeAndCategory) {
  Command c = backupCommand(CommandType::CreateBackup, {.BackupID = "bk-1", .SourceInstanceID = "inst-1"});
  // Each row gives a cause and the code and category it must turn into. The first row wraps its
  // cause with %w, so the mapping has to search the error chain; a plain comparison would miss it
  // and end in the fallback. The "disk on fire" row is that fallback: an error nobody listed
  // becomes BACKUP_EXECUTION_FAILED with category 7.
  struct Case {
    Error cause;
    std::string code;
    int category;
  } cases[] = {
      {Errorf("%w: x", ErrAdapterUnavailable), "ADAPTER_UNAVAILABLE", 5},
      {backup::ErrRepositoryAuthorization, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED", 2},
      {backup::ErrDiskMeasurementUnavailable, "DISK_MEASUREMENT_UNAVAILABLE", 5},
      {backup::ErrDiskReserve, "BACKUP_DISK_RESERVE_INSUFFICIENT", 5},
      {backup::ErrConsistencyRequiresStop, "CONSISTENCY_REQUIRES_STOP", 1},
      {backup::ErrUnsafeSaveSet, "UNSAFE_SAVE_SET", 8},
      {backup::ErrRestoreTargetMismatch, "RESTORE_TARGET_MISMATCH", 3},
      {backup::ErrBackupIntegrity, "BACKUP_INTEGRITY_FAILED", 7},
      {backup::ErrInvalidRequest, "INVALID_BACKUP_REQUEST", 1},
      {Error::New("disk on fire"), "BACKUP_EXECUTION_FAILED", 7},
      // An instance folder another account may change, refused where the
      // root is opened, is refused as on every road of the instance; any
      // other root that cannot be opened is an unsafe save set.
      {backup::UnopenedInstanceRoot(Errorf("%w: %w", runtime::NewFailure(runtime::kUnsafeManagedPath, "judge"),
                                           ErrUnsafeStorageRoot)),
       "UNSAFE_MANAGED_PATH", 1},
      {backup::UnopenedInstanceRoot(ErrUnsafeStorageRoot), "UNSAFE_SAVE_SET", 8},
      {backup::UnopenedInstanceRoot(runtime::NewFailure(runtime::kUnsafeArchive, "x")), "UNSAFE_SAVE_SET", 8},
  };
  // The mapping is called directly, so no command has to be driven into each of these failures.
  for (const auto& k : cases)
    testutil::ExpectRefused(AssemblyForTests::BackupDeniedResult(AssemblyForTests::Data(*assembly_), c, k.cause),
                            k.code, k.category);
}

TEST_F(BackupCommandsTest, ArchiveEvidenceNeedsBothDigestsAndATime) {
  // Digests are hex text: 64 characters make 32 bytes, and a pair "aa" decodes to the byte 0xaa,
  // which is what the first byte of the evidence is compared with below.
  backup::Metadata m{.BackupID = "bk-1", .SHA256 = std::string(64, 'a'), .FileManifestSHA256 = std::string(64, 'b'),
                     .RepositoryID = "local-default", .RepositoryRevision = 1, .SizeBytes = 10,
                     .CreatedAt = T0()};
  auto ok = backupArchiveEvidence("bk-1", m);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ArchiveSHA256[0], 0xaa);
  EXPECT_EQ(ok->ReadyAt, T0());
  // Three ways for a digest to fail: empty, the right length but not hex, and valid hex that is
  // too short, as 62 characters give 31 bytes instead of 32. The manifest digest stays valid, so
  // the refusal comes from SHA256 alone.
  for (auto bad : {std::string(""), std::string(64, 'z'), std::string(62, 'a')}) {
    backup::Metadata b = m;
    b.SHA256 = bad;
    EXPECT_EQ(backupArchiveEvidence("bk-1", b).error(), backup::ErrBackupIntegrity) << bad;
  }
  // Both digests are good in m, so the zero time by itself must cause this refusal.
  m.CreatedAt = Time{};
  EXPECT_EQ(backupArchiveEvidence("bk-1", m).error(), backup::ErrBackupIntegrity);
}

TEST_F(BackupCommandsTest, TheSafetyBackupIsNamedByTheCommand) {
  const std::string a = restoreSafetyBackupID("cmd-1");
  // 32 hex characters are the first 16 bytes of the hash, which makes an ID of 47 characters with
  // the prefix. It depends on the command ID alone, so a command that runs again arrives at the
  // same safety backup instead of naming a second one.
  EXPECT_EQ(a, "restore-safety-" + encoding::HexEncode(crypto::Sha256Sum(std::string("cmd-1"))).substr(0, 32));
  EXPECT_EQ(a, restoreSafetyBackupID("cmd-1"));
  EXPECT_NE(a, restoreSafetyBackupID("cmd-2"));
}

TEST_F(BackupCommandsTest, CreateWithoutAnAdapterOrARestartIsACodedRefusal) {
  bind();
  Command c = backupCommand(CommandType::CreateBackup, {.BackupID = "bk-1", .SourceInstanceID = "inst-1"});
  Execution e = execution(c);
  auto got = AssemblyForTests::Data(*assembly_).CreateBackup(Background(), e, c);
  // The refusal is a completed result, so got must hold a value before Failure is read.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Failure->Code, "ADAPTER_UNAVAILABLE");
  // With RestartAfter the inputs of the restart are resolved before the backup's own, so the same
  // command now fails earlier and with another code than the missing adapter gave above.
  c.Payload = BackupPayload{.BackupID = "bk-1", .SourceInstanceID = "inst-1", .RestartAfter = true};
  got = AssemblyForTests::Data(*assembly_).CreateBackup(Background(), e, c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Failure->Code, "BACKUP_EXECUTION_FAILED");
  // A restore also ends coded; it never reached the executor.
  got = AssemblyForTests::Data(*assembly_).RestoreBackup(Background(), e, c);
  // The payload still asks for a restart, so the restore ends with the same code as the create
  // before it.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Failure->Code, "BACKUP_EXECUTION_FAILED");
}

TEST_F(BackupCommandsTest, TheLocalRepositoryIsCreatedRestrictedAndAuthorisedOnce) {
  // The first call creates the folder and stores its authorisation; the checks below rely on that.
  auto a = AssemblyForTests::Data(*assembly_).AuthorizedRepository(Background());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->RepositoryID, "local-default");
  EXPECT_EQ(a->Root, env_.layout->RootIdentity().first + "/repository");
  EXPECT_EQ(a->Revision, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(a->Root.c_str(), &st), 0);
  // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so the folder
  // must be open to its owner alone and carry none of those.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto again = AssemblyForTests::Data(*assembly_).AuthorizedRepository(Background());
  ASSERT_TRUE(again);
  // The second call finds the stored authorisation and must return it unchanged, revision 1
  // included, rather than issue a new one.
  EXPECT_EQ(*again, *a);

  // Once loosened, the stored authorisation no longer verifies and a delete
  // asks for re-authorisation.
  ::chmod(a->Root.c_str(), 0755);
  Command c = backupCommand(CommandType::DeleteBackup, {.BackupID = "bk-1", .SourceInstanceID = "inst-1"});
  Execution e = execution(c);
  auto denied = AssemblyForTests::Data(*assembly_).DeleteBackup(Background(), e, c);
  ASSERT_TRUE(denied) << denied.error().Message();
  // No backup bk-1 was ever made, so this code shows that the repository is what stopped the
  // delete, not the absent backup.
  EXPECT_EQ(denied->Failure->Code, "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED");
}

// The executor with the real repository platform and instance controller:
// a backup of a stopped instance is a whole archive that independent tools
// accept, and a restore whose save check cannot run keeps the live save.
TEST_F(BackupCommandsTest, ABackupThroughTheRealPlatformIsAWholeArchive) {
  bind();
  // Comes before the requests, since each of them carries this authorisation and the archive is
  // written to the repository it names.
  auto authorization = AssemblyForTests::Data(*assembly_).AuthorizedRepository(Background());
  ASSERT_TRUE(authorization) << authorization.error().Message();
  // The instance's folder as the layout names it: the controller hands the
  // executor only the layout's own instance root.
  backup::testutil::InstanceFixture instance(env_.layout->RootIdentity().first);
  backup::testutil::WriteFile(instance.Save("world.db"), std::string(100000, 'w'));
  backup::testutil::WriteFile(instance.Save("players/p1.json"), "{\"hp\":3}");
  runtime::JournalStateStore store(*journal_);
  // Saving an empty circuit state gives the instance a runtime row without a process. The
  // controller needs that row to see a stopped instance; without one it reports an error instead
  // of "not running".
  ASSERT_FALSE(store.SaveCircuit(Background(), "inst-1", runtime::CircuitState{}));

  // The reserve is 5 GiB, 5ULL << 30 = 5368709120 bytes, together with 5 percent. The ULL suffix
  // matters because that value does not fit a 32-bit int.
  backup::CreateRequest request{.OperationID = "command:cmd-1", .BackupID = "bk-1", .InstanceID = "inst-1",
                                .Kind = "MANUAL", .Paths = instance.paths, .SaveAction = instance.action,
                                .Repository = *authorization, .Reserve = {.Bytes = 5ULL << 30, .Percent = 5},
                                .GameVersion = "1", .AdapterRevision = "1", .ConfigRevision = "1"};
  // Folders the layout does not name for the instance are refused before
  // anything is read.
  backup::testutil::InstanceFixture elsewhere(dir_.path() / "game");
  // The copy gets its own operation and backup IDs, so the refused attempt does not occupy those
  // of the real backup that follows.
  backup::CreateRequest stray = request;
  stray.OperationID = "command:cmd-0";
  stray.BackupID = "bk-0";
  stray.Paths = elsewhere.paths;
  backup::CreateResult refused = AssemblyForTests::Backups(*assembly_).Create(Background(), stray);
  EXPECT_TRUE(Is(refused.Err, backup::ErrUnsafeSaveSet)) << refused.Err.Message();

  backup::CreateResult created = AssemblyForTests::Backups(*assembly_).Create(Background(), request);
  ASSERT_FALSE(created.Err) << created.Err.Message();
  ASSERT_TRUE(created.Metadata);
  auto records = AssemblyForTests::Backups(*assembly_).BackupJournal().List(Background());
  // The refused attempt leaves a record too, hence two. Their order is not assumed: the record is
  // picked by its operation ID.
  ASSERT_TRUE(records && records->size() == 2);
  const backup::Record& made = (*records)[0].OperationID == "command:cmd-1" ? (*records)[0] : (*records)[1];
  const std::string archive = made.FinalPath;
  EXPECT_EQ(test::RunCommand("unzip -t " + archive).first, 0);
  auto [code, sum] = test::RunCommand("sha256sum " + archive);
  ASSERT_EQ(code, 0);
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest.
  EXPECT_EQ(sum.substr(0, 64), created.Metadata->SHA256);
  EXPECT_TRUE(AssemblyForTests::Backups(*assembly_).RequireReadyBackup(Background(), "inst-1", "bk-1",
                                                                       *authorization) == Error{});

  // The live save must differ from the archived one, or the last check could not tell a kept save
  // from a restored one.
  backup::testutil::WriteFile(instance.Save("world.db"), "changed since");
  backup::RestoreRequest restore{.OperationID = "restore:cmd-2", .TargetBackupID = "bk-1",
                                 .SafetyBackupID = restoreSafetyBackupID("cmd-2"), .InstanceID = "inst-1",
                                 .Paths = instance.paths, .SaveAction = instance.action,
                                 .Repository = *authorization, .Reserve = {.Bytes = 5ULL << 30, .Percent = 5},
                                 .GameVersion = "1", .AdapterRevision = "1", .ConfigRevision = "1"};
  backup::CreateResult restored = AssemblyForTests::Backups(*assembly_).Restore(Background(), restore);
  // The restore has to fail here for want of an adapter to check the save, and the live file must
  // still hold the text written after the backup.
  EXPECT_TRUE(Is(restored.Err, ErrAdapterUnavailable)) << restored.Err.Message();
  EXPECT_EQ(backup::testutil::ReadFile(instance.Save("world.db")), "changed since");
}

TEST_F(BackupCommandsTest, TheControllerStopsNothingThatDoesNotRunAndNeverMakesALivePoint) {
  // The layout is passed as a function, so the controller asks for it when needed. The last
  // argument, the function that restarts an instance, is null here.
  BackupInstanceController controller(*journal_, *env_.supervisor,
                                      AssemblyForTests::SharedHost(*assembly_).adapters(),
                                      [this] { return env_.layout; }, nullptr);
  EXPECT_TRUE(Is(controller.CreateLiveConsistencyPoint(Background(), "inst-1", "RCON_SAVE"),
                 backup::ErrConsistencyRequiresStop));
  // IsRunning returns a Result, so this expects an error and not the answer false. Once the row
  // exists, the test checks for a value first and then for false.
  EXPECT_FALSE(controller.IsRunning(Background(), "inst-1"));  // no runtime row
  runtime::JournalStateStore store(*journal_);
  ASSERT_FALSE(store.SaveCircuit(Background(), "inst-1", runtime::CircuitState{}));
  auto running = controller.IsRunning(Background(), "inst-1");
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  // A false Error means success: stopping an instance that does not run has nothing to do.
  EXPECT_FALSE(controller.StopForMaintenance(Background(), "inst-1"));
  // The controller was given no restart function, so it reports that instead of claiming a start.
  EXPECT_EQ(controller.StartAfterMaintenance(Background(), "inst-1"), ErrRestartCompositionUnavailable);
  // The metadata names another instance than the one being restored, which is refused as a
  // mismatch.
  backup::Metadata other{.InstanceID = "inst-2"};
  EXPECT_EQ(controller.ValidateRestoredSave(Background(), "inst-1", other), backup::ErrRestoreTargetMismatch);
}

TEST_F(BackupCommandsTest, AStoredInventoryIsReusedForADayThenScannedAgain) {
  auto first = AssemblyForTests::LoadOrScanRepositoryInventory(AssemblyForTests::Data(*assembly_), Background());
  ASSERT_TRUE(first) << first.error().Message();
  const std::string root = env_.layout->RootIdentity().first + "/repository";
  // No backup record belongs to this file, so a scan will move it away; while it stays in place,
  // no scan has run.
  backup::testutil::WriteFile(root + "/backups/stray.zip", "stray");
  clock_.Advance(std::chrono::hours(23));
  auto reused = AssemblyForTests::LoadOrScanRepositoryInventory(AssemblyForTests::Data(*assembly_), Background());
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->ObservedAt, first->ObservedAt);
  EXPECT_TRUE(std::filesystem::exists(root + "/backups/stray.zip"));  // nothing was swept
  // 23 + 1 hours make exactly 24, and at that age the stored report already counts as stale.
  clock_.Advance(std::chrono::hours(1));
  auto scanned = AssemblyForTests::LoadOrScanRepositoryInventory(AssemblyForTests::Data(*assembly_), Background());
  ASSERT_TRUE(scanned);
  EXPECT_GT(scanned->ObservedAt, first->ObservedAt);
  EXPECT_EQ(scanned->QuarantinedTotal, 1u);
  EXPECT_FALSE(std::filesystem::exists(root + "/backups/stray.zip"));

  auto reporter = AssemblyForTests::Data(*assembly_).BackupInventoryReporter();
  // Minor 10 is below 11, the first that has this report, so the reporter answers at once with
  // empty bytes instead of waiting for a newer inventory.
  auto old_minor = reporter(Background(), 10);
  ASSERT_TRUE(old_minor);
  EXPECT_TRUE(old_minor->empty());
}

}  // namespace
}  // namespace qb::gamehost::execution::data
