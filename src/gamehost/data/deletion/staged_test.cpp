// The staged path on real files: what the intent keeps is copied into the
// retained dataset and verified there before its source goes, nothing is
// removed that changed since it was planned, every interrupted state of an
// action is finished by the next run (a source already in quarantine
// included), and the journal rows refuse tampering and regressions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/value.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/journal/deletion_record.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "support/log_capture.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion {
namespace {

using fixtures::MakeCommand;
namespace fsys = std::filesystem;

using namespace testutil;

// Runs the staged executor against a small instance tree and judges it by what is left on disk and
// in the journal. StagedDeletionTest builds the tree, and StagedController stands in for the
// runtime with an inventory each test can edit. A command has to be accepted into the journal
// before it is executed. freezeOnly() stops a run between storing the plan and the first file
// operation, so a test can disturb the disk or the record and then run the same command again.
// Digests are cross-checked with the sha256sum tool, and the last test calls the removal
// primitives directly.
std::string sha256sum(const fsys::path& p) {
  auto [status, out] = test::RunCommand("sha256sum '" + p.string() + "'");
  EXPECT_EQ(status, 0);
  return out.substr(0, 64);
}

// The runtime side: a fixed inventory, and the path check the execution
// layer's controller makes.
class StagedController final : public DeletionController, public StagedDeletionController {
 public:
  StagedDeletionController* StagedDeletion() override { return this; }
  Result<DeletionInventory> Inventory(const Context&, const InstanceDeletionIntent&) override {
    // Counts how often planning asked for an inventory. A count that stays at 1 over several runs
    // shows that the frozen plan was reused.
    ++inventories;
    return inventory;
  }
  Error StopAndRevoke(const Context&, const InstanceDeletionIntent&) override {
    ++stops;
    return {};
  }
  Error FinishStagedDeletion(const Context&, const InstanceDeletionIntent&) override { return {}; }
  Error VerifyPath(const Context& ctx, const std::string& path) override {
    // Runs ahead of the real checks, so a test can make any path check fail at a moment it
    // chooses. Both planning and the file operations come through here.
    if (before_verify) QB_CHECK(before_verify());
    QB_CHECK(layout->VerifyManagedPath(ctx, path));
    return verifyLocalDeletionPath(ctx, *layout, path, layout->RootIdentity().first);
  }
  std::shared_ptr<const DirectoryLayout> layout;
  // Returned as it stands, so it has to agree with the intent under test. Planning refuses a
  // different root or a different set of backup ids.
  DeletionInventory inventory;
  std::function<Error()> before_verify;
  int inventories = 0;
  int stops = 0;
};

class StagedDeletionTest : public DeletionPathTest<StagedController> {
 protected:
  void SetUp() override {
    DeletionPathTest::SetUp();
    // Assertions in the base SetUp return only from the base; going on would use members it may
    // not have set.
    if (HasFatalFailure()) return;
    retained_ = managed_ / "retained" / std::string(kDataset);
    controller_->inventory.InstanceRoot = root_.string();

    // The three save files add up to 3000 + 70000 + 2 = 73002 bytes. The size expected of the
    // retained dataset is built from these numbers and the 4096-byte archive.
    write(root_ / "save" / "world" / "level.dat", std::string(3000, 'L'));
    write(root_ / "save" / "world" / "region" / "r.0.0.mca", std::string(70000, 'r'));
    write(root_ / "save" / "players.json", "[]");
    write(root_ / "install" / "server.bin", std::string(5000, 'b'));
    write(root_ / "log" / "latest.log", "started");
    write(managed_ / "backups" / std::string(kInstance) / "b1.zip", std::string(4096, 'z'));
    // A neighbouring instance that no intent names. It must come through untouched, and the
    // refusal cases also use it as the far end of their links.
    write(managed_ / "instances" / "other" / "save" / "world.db", "other");
  }

  InstanceDeletionIntent intent() const {
    // The baseline keeps the live save, deletes the configuration and names no backups.
    // DeleteBackups is false, yet with an empty list there is nothing to keep and no BACKUPS flag.
    return InstanceDeletionIntent{.DeletionScope = 0,
                                  .InstanceID = std::string(kInstance),
                                  .HostID = std::string(kHost),
                                  .OwnerID = std::string(kOwner),
                                  .DeletionRevision = 1,
                                  .DeleteConfig = true,
                                  .DeleteLiveSave = false,
                                  .DeleteBackups = false,
                                  .DeleteRetained = false,
                                  .RetainedDatasetID = std::string(kDataset),
                                  .BackupIDs = std::vector<std::string>{},
                                  .RetainedDatasetIDs = std::vector<std::string>{}};
  }

  Command command(const InstanceDeletionIntent& i) {
    Command c = MakeCommand(CommandType::DeleteInstance, std::string(kHost), 1, "0190f5a2-4c1d-7b3e-8a9f-100000000011",
                            std::string(kInstance));
    // With no execution passed in, this revision comes back as the result's actual revision.
    c.DesiredRevision = 5;
    c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1,
                                      .InstanceDeletionIntent = i};
    return c;
  }

  Command accepted(const InstanceDeletionIntent& i) {
    Command c = command(i);
    // EXPECT is used because a fatal assertion needs a function returning void, and this one
    // returns the command.
    EXPECT_TRUE(Accept(journal(), Background(), c));
    return c;
  }

  Result<DeletionRecord> stored(const Command& c) {
    return journal().With(Background(), [&](RuntimeStatement& db) { return loadDeletionRecord(db, c.ID); });
  }

  // Runs the command until its plan is frozen: the path check of the first
  // action fails, and the next run resumes at action 0.
  void freezeOnly(const Command& c) {
    // Planning makes path checks too, but the stored row has no manifest until the plan is saved,
    // so those pass. The first check after that belongs to action 0 and fails, leaving a complete
    // plan with nothing carried out.
    controller_->before_verify = [this, c]() -> Error {
      auto record = stored(c);
      if (record && record->Manifest) return Error::New("interrupted");
      return {};
    };
    auto r = executor_->Execute(Background(), nullptr, c);
    // A fatal failure here returns only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "interrupted");
    // Left in place, the hook would interrupt every later run as well, since the manifest is now
    // stored.
    controller_->before_verify = nullptr;
  }

  fsys::path retained_;
};

TEST_F(StagedDeletionTest, KeepsTheSaveAndBackupsAsARetainedDatasetWithItsIndex) {
  InstanceDeletionIntent i = intent();
  i.BackupIDs = std::vector<std::string>{std::string(kBackup)};
  const fsys::path archive = managed_ / "backups" / std::string(kInstance) / "b1.zip";
  // The key has to equal the id in the intent, or planning refuses the inventory as not matching.
  controller_->inventory.BackupPaths = {{std::string(kBackup), archive.string()}};
  // Taken before the run, because the sources are gone afterwards and only the copies can be
  // measured.
  const std::string level = sha256sum(root_ / "save" / "world" / "level.dat");
  const std::string region = sha256sum(root_ / "save" / "world" / "region" / "r.0.0.mca");
  const std::string zip = sha256sum(archive);
  const Command c = accepted(i);

  auto r = executor_->Execute(Background(), nullptr, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->State, 1u);
  EXPECT_EQ(r->ActualRevision, 5u) << "without an execution, the desired revision";
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_FALSE(fsys::exists(archive));
  EXPECT_EQ(read(managed_ / "instances" / "other" / "save" / "world.db"), "other");
  EXPECT_EQ(sha256sum(retained_ / "save" / "world" / "level.dat"), level);
  EXPECT_EQ(sha256sum(retained_ / "save" / "world" / "region" / "r.0.0.mca"), region);
  EXPECT_EQ(read(retained_ / "save" / "players.json"), "[]");
  EXPECT_EQ(sha256sum(retained_ / "backups" / (std::string(kBackup) + ".zip")), zip);
  EXPECT_FALSE(fsys::exists(retained_ / "install")) << "only what the intent keeps";
  EXPECT_FALSE(fsys::exists(retained_ / "config.json"));

  ASSERT_TRUE(r->InstanceDeletionResult && r->InstanceDeletionResult->RetainedManifest);
  const auto& datasets = r->InstanceDeletionResult->RetainedManifest->Datasets;
  ASSERT_EQ(datasets.size(), 1u);
  const RetainedDatasetEvidence& d = datasets[0];
  EXPECT_EQ(d.DatasetID, kDataset);
  EXPECT_EQ(d.FormerInstanceID, kInstance);
  EXPECT_EQ(d.ContentFlags, (std::vector<std::string>{"BACKUPS", "SAVE"}));
  // 3000 + 70000 + 2 + 4096 = 77098. Folders count as 0, and install and log have no target, so
  // they add nothing.
  EXPECT_EQ(d.SizeBytes, 3000 + 70000 + 2 + 4096) << "the kept files, not the index";
  // NodeReference holds the raw digest bytes, so it is converted to hex before comparing it with
  // the tool's output.
  EXPECT_EQ(encoding::HexEncode(encoding::ByteView(d.NodeReference)), sha256sum(retained_ / ".quillbrook-index.json"));

  // The index: every kept entry without content, and the owner, keys sorted.
  auto index = json::Parse(read(retained_ / ".quillbrook-index.json"));
  ASSERT_TRUE(index) << index.error().Message();
  ASSERT_TRUE(index->is_object());
  ASSERT_EQ(index->object().size(), 2u);
  EXPECT_EQ(index->object()[0].key, "index");
  EXPECT_EQ(index->object()[1].key, "owner");
  const std::string text = read(retained_ / ".quillbrook-index.json");
  EXPECT_NE(text.find("\"owner\":{\"dataset_id\":\"" + std::string(kDataset) + "\",\"former_instance_id\":\"" +
                      std::string(kInstance) + "\",\"host_id\":\"" + std::string(kHost) + "\",\"owner_id\":\"" +
                      std::string(kOwner) + "\"}"),
            std::string::npos)
      << text;
  // Clearing an entry's content must drop the field from the JSON altogether; even an empty
  // "content" key would fail here.
  EXPECT_EQ(text.find("content"), std::string::npos);
  EXPECT_EQ(text.find(root_.string() + "/install"), std::string::npos) << "deleted files are not indexed";

  // Every action done and bound to the frozen plan; a second run replays the
  // evidence without touching anything.
  auto record = stored(c);
  ASSERT_TRUE(record) << record.error().Message();
  // Next is the position of the next action to run, so being equal to the number of actions means
  // that all are done.
  EXPECT_EQ(static_cast<std::size_t>(record->Next), record->Actions.size());
  EXPECT_EQ(record->Actions.back().Target, (retained_ / ".quillbrook-index.json").string());
  // The index takes the last position, so the instance root stands just before it.
  EXPECT_EQ(record->Actions[record->Actions.size() - 2].Source, root_.string()) << "the root goes last";
  auto again = executor_->Execute(Background(), nullptr, c);
  ASSERT_TRUE(again) << again.error().Message();
  // The source tree no longer exists at this point, so equal evidence can only come from what the
  // first run stored.
  EXPECT_EQ(again->InstanceDeletionResult, r->InstanceDeletionResult);
  EXPECT_EQ(controller_->inventories, 1) << "a frozen plan is not made again";
}

TEST_F(StagedDeletionTest, RetainsNothingWhenTheIntentKeepsNothingOrTheSaveIsMissing) {
  struct Case {
    const char* name;
    bool delete_save;
    bool remove_save_first;
  } cases[] = {{"everything deleted", true, false}, {"a kept save that does not exist", false, true}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The first case moved the tree away and deleted it, so later cases start from a small new
    // one.
    if (n++ > 0) {
      write(root_ / "save" / "world" / "level.dat", "x");
      write(root_ / "log" / "latest.log", "y");
    }
    // The instance root and its log remain. Only the save the intent wants to keep is missing,
    // which planning passes over without setting a flag.
    if (k.remove_save_first) fsys::remove_all(root_ / "save");
    InstanceDeletionIntent i = intent();
    i.DeleteLiveSave = k.delete_save;
    Command c = command(i);
    // The cases share one journal, so each needs its own command ID and sequence: n = 1 gives an
    // ID ending in 21, n = 2 one ending in 22.
    c.ID = "0190f5a2-4c1d-7b3e-8a9f-10000000002" + std::to_string(n);
    c.Sequence = static_cast<std::uint64_t>(n);
    // One staged deletion per instance, ever: each case deletes its own.
    c.TargetID = "0190f5a2-4c1d-7b3e-8a9f-0000000000a" + std::to_string(n);
    i.InstanceID = c.TargetID;
    const fsys::path root = managed_ / "instances" / c.TargetID;
    fsys::rename(root_, root);
    // command() copied the intent before its instance ID was changed, so the payload has to be
    // given the updated one.
    std::get<DeleteResourcePayload>(*c.Payload).InstanceDeletionIntent = i;
    controller_->inventory.InstanceRoot = root.string();
    ASSERT_TRUE(Accept(journal(), Background(), c));
    auto r = executor_->Execute(Background(), nullptr, c);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(root)));
    EXPECT_FALSE(fsys::exists(retained_)) << "no retained root is made";
    ASSERT_TRUE(r->InstanceDeletionResult && r->InstanceDeletionResult->RetainedManifest);
    EXPECT_TRUE(r->InstanceDeletionResult->RetainedManifest->Datasets.empty());
    auto record = stored(c);
    ASSERT_TRUE(record);
    // Without a target each action is a plain removal, so neither an index nor a generated file
    // was planned.
    for (const DeletionAction& a : record->Actions) EXPECT_TRUE(a.Target.empty()) << a.Source;
    fsys::create_directories(root_);
  }
}

TEST_F(StagedDeletionTest, PlanningRefusalsLeaveEverythingInPlace) {
  struct Case {
    const char* name;
    std::function<void(InstanceDeletionIntent&)> setup;
    Error want;
  } cases[] = {
      {"an existing retained root", [&](InstanceDeletionIntent&) { fsys::create_directories(retained_); },
       ErrInvalidCommand},
      {"a configuration to keep without values",
       [&](InstanceDeletionIntent& i) {
         i.DeleteConfig = false;
         write(root_ / "config" / "server.ini", "port=1");
       },
       ErrInvalidCommand},
      {"a file with a second link",
       [&](InstanceDeletionIntent&) {
         // The second name lies in another instance's tree, so the same file is reachable from
         // outside the one being deleted.
         fsys::create_hard_link(root_ / "install" / "server.bin", managed_ / "instances" / "other" / "bin");
       },
       ErrUnsafeStorageRoot},
      {"a link in the tree",
       [&](InstanceDeletionIntent&) { fsys::create_directory_symlink(managed_ / "instances" / "other", root_ / "ln"); },
       ErrUnsafeStorageRoot},
      {"a backup inside the instance root",
       [&](InstanceDeletionIntent& i) {
         i.BackupIDs = std::vector<std::string>{std::string(kBackup)};
         // The log file is collected first as a backup and then again by the walk over the
         // instance root; the duplicate check on sources turns that into a refusal.
         controller_->inventory.BackupPaths = {{std::string(kBackup), (root_ / "log" / "latest.log").string()}};
       },
       ErrInvalidCommand},
      {"a backup outside the storage root",
       [&](InstanceDeletionIntent& i) {
         write(dir_.path() / "elsewhere.zip", "zip");
         i.BackupIDs = std::vector<std::string>{std::string(kBackup)};
         // The file exists and the ids match, so the refusal comes from the path lying outside the
         // storage root, not from the inventory comparison.
         controller_->inventory.BackupPaths = {{std::string(kBackup), (dir_.path() / "elsewhere.zip").string()}};
       },
       ErrPathEscape},
      {"an inventory without the intent's backup",
       [&](InstanceDeletionIntent& i) { i.BackupIDs = std::vector<std::string>{std::string(kBackup)}; },
       ErrInvalidCommand},
  };
  std::uint64_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++n;
    InstanceDeletionIntent i = intent();
    // Entries set by the previous case would fail the inventory comparison and hide the refusal
    // this case is about.
    controller_->inventory.BackupPaths.clear();
    k.setup(i);
    Command c = command(i);
    c.ID = "0190f5a2-4c1d-7b3e-8a9f-10000000003" + std::to_string(n);
    // One journal serves all cases, so sequence and command ID both advance with n.
    c.Sequence = n;
    ASSERT_TRUE(Accept(journal(), Background(), c));
    auto r = executor_->Execute(Background(), nullptr, c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), k.want)) << r.error().Message();
    EXPECT_EQ(read(root_ / "install" / "server.bin"), std::string(5000, 'b'));
    EXPECT_EQ(read(root_ / "save" / "players.json"), "[]");
    auto record = stored(c);
    ASSERT_TRUE(record) << record.error().Message();
    // The row is written before planning starts, so a refused plan leaves a row that has an intent
    // but no manifest.
    EXPECT_FALSE(record->Manifest) << "the row stays without a plan";
    // Undo the case for the next; the journal row stays with its command.
    fsys::remove_all(retained_);
    fsys::remove_all(root_ / "config");
    fsys::remove(root_ / "ln");
    fsys::remove(managed_ / "instances" / "other" / "bin");
    // The cases all target the same instance, so the row of the refused deletion has to go before
    // the next command can begin its own.
    ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
      return db.Exec("DELETE FROM instance_deletion_journal WHERE command_id=?", c.ID);
    }));
  }
}


TEST_F(StagedDeletionTest, AFileChangedAfterPlanningIsLeftInPlace) {
  const Command c = accepted(intent());
  ASSERT_NO_FATAL_FAILURE(freezeOnly(c));
  auto record = stored(c);
  ASSERT_TRUE(record && record->Manifest);
  // No action was carried out, so the file changed below is still at its source and has not been
  // copied.
  EXPECT_EQ(record->Next, 0);
  // The first action is the first kept save file; change it.
  ASSERT_EQ(record->Actions[0].Source, (root_ / "save" / "players.json").string());
  // The planned content "[]" has 2 bytes and this has 11, so size and digest both differ from the
  // plan.
  write(root_ / "save" / "players.json", "[\"mallory\"]");
  auto second = executor_->Execute(Background(), nullptr, c);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrJournalCorrupt)) << second.error().Message();
  EXPECT_EQ(read(root_ / "save" / "players.json"), "[\"mallory\"]");
  // Planning again would have hashed the changed file and accepted it. A count of 1 shows that the
  // old digest was the one compared.
  EXPECT_EQ(controller_->inventories, 1);
  EXPECT_EQ(controller_->stops, 2) << "every run stops the runtime again";
}

TEST_F(StagedDeletionTest, ASourceAlreadyInQuarantineIsVerifiedThereAndFinished) {
  const Command c = accepted(intent());
  ASSERT_NO_FATAL_FAILURE(freezeOnly(c));
  auto record = stored(c);
  ASSERT_TRUE(record && record->Manifest);
  // A reference into record, which must stay alive and unchanged while a is used.
  const DeletionAction& a = record->Actions[0];
  ASSERT_FALSE(a.Target.empty());
  // The state a kill leaves after the copy was published and the source
  // moved into its quarantine directory.
  write(a.Target, "[]");
  // The quarantine folder sits beside the source and takes its name from the planned digest, so a
  // later run can find it from the plan alone.
  const fsys::path quarantine = fsys::path(a.Source).parent_path() / deletionQuarantineName(a.Digest);
  fsys::create_directory(quarantine);
  fsys::rename(a.Source, quarantine / "body");

  // A quarantined copy that no longer matches stays where it is.
  write(quarantine / "body", "[1]");
  // The body now has 3 bytes where the plan says 2. The published copy is whole, but the
  // quarantined file still must not be removed unless it matches.
  auto refused = executor_->Execute(Background(), nullptr, c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrJournalCorrupt)) << refused.error().Message();
  EXPECT_EQ(read(quarantine / "body"), "[1]");

  // With the planned content back, the same command goes on from the same action; the earlier
  // refusal did not spoil the record.
  write(quarantine / "body", "[]");
  auto r = executor_->Execute(Background(), nullptr, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  // The copy that was already at the target is accepted as done instead of failing because it
  // exists.
  EXPECT_EQ(read(retained_ / "save" / "players.json"), "[]");
  EXPECT_EQ(read(retained_ / "save" / "world" / "level.dat"), std::string(3000, 'L'));
}

TEST_F(StagedDeletionTest, AParentSwappedForALinkAfterPlanningIsRefusedAndItsTargetUntouched) {
  const Command c = accepted(intent());
  ASSERT_NO_FATAL_FAILURE(freezeOnly(c));
  const fsys::path moved = dir_.path() / "moved-save";
  fsys::rename(root_ / "save", moved);
  // The old path still leads to the same files with the same digests, so comparing content would
  // notice nothing. The refusal has to come from the path checks.
  fsys::create_directory_symlink(moved, root_ / "save");
  auto r = executor_->Execute(Background(), nullptr, c);
  ASSERT_FALSE(r);
  // Either error will do, because the folder is both a link and a way out of the storage root, and
  // the test does not fix which check sees it first.
  EXPECT_TRUE(Is(r.error(), ErrUnsafeStorageRoot) || Is(r.error(), ErrPathEscape)) << r.error().Message();
  EXPECT_EQ(read(moved / "players.json"), "[]");
  EXPECT_EQ(read(moved / "world" / "level.dat"), std::string(3000, 'L'));
  // Reading through the link is refused too, so nothing was copied into the dataset.
  EXPECT_FALSE(fsys::exists(retained_ / "save" / "players.json"));
}

TEST_F(StagedDeletionTest, ADataReferenceKeepsTheDeletionFromBeginning) {
  const Command c = accepted(intent());
  // The callback runs while the reference is held, which places the execution attempt inside the
  // claim.
  Error err = WithDataReference(journal(), Background(), std::string(kInstance), "BACKUP:r1",
                                [&](const Context&) -> Error {
                                  auto r = executor_->Execute(Background(), nullptr, c);
                                  EXPECT_FALSE(r);
                                  if (!r) EXPECT_TRUE(Is(r.error(), ErrDeletionBusy)) << r.error().Message();
                                  return {};
                                });
  ASSERT_FALSE(err) << err.Message();
  // The claim is found before the runtime is stopped, so a refused deletion does not interrupt the
  // instance.
  EXPECT_EQ(controller_->stops, 0);
  // No row at all, unlike a refused plan. The deletion never began, so the same command can start
  // normally once the reference is released.
  EXPECT_TRUE(Is(stored(c).error(), sqlite::ErrNoRows));
  ASSERT_TRUE(executor_->Execute(Background(), nullptr, c));
  // Once the deletion is journaled, no new claim is granted.
  EXPECT_TRUE(Is(WithDataReference(journal(), Background(), std::string(kInstance), "BACKUP:r2",
                                   [](const Context&) -> Error { return {}; }),
                 ErrDeletionBusy));
}

TEST_F(StagedDeletionTest, TheJournalRowsRefuseJumpsRegressionsAndTampering) {
  const Command c = accepted(intent());
  ASSERT_NO_FATAL_FAILURE(freezeOnly(c));
  DeletionRecord record = *stored(c);
  // The steps below move Next to 2 and then try 4, so the plan must be long enough that it is the
  // order of the steps that gets tested.
  ASSERT_GE(record.Actions.size(), 3u);
  record.Next = 1;
  // saveDeletionCheckpoint returns an Error that is true on failure, so ASSERT_FALSE means the
  // step was stored. Progress moves one action at a time: 0 to 1, then 1 to 2.
  ASSERT_FALSE(saveDeletionCheckpoint(journal(), Background(), c.ID, record));
  record.Next = 2;
  ASSERT_FALSE(saveDeletionCheckpoint(journal(), Background(), c.ID, record));
  ASSERT_FALSE(saveDeletionCheckpoint(journal(), Background(), c.ID, record)) << "the same value again";
  record.Next = 1;
  // Going back from 2 to 1 would run action 1 a second time.
  EXPECT_TRUE(Is(saveDeletionCheckpoint(journal(), Background(), c.ID, record), ErrCheckpointRegression));
  record.Next = 4;
  // Going from 2 to 4 would pass over actions 2 and 3 as if they had been done.
  EXPECT_TRUE(Is(saveDeletionCheckpoint(journal(), Background(), c.ID, record), ErrCheckpointRegression));
  // Refused checkpoints leave the stored position as it was.
  EXPECT_EQ(stored(c)->Next, 2);

  // Another intent for the same command is stale.
  InstanceDeletionIntent other = intent();
  other.DeleteBackups = true;
  // The command ID is the same and only the intent differs, so the stored record decides and the
  // new intent does not replace it.
  EXPECT_TRUE(Is(beginDeletion(journal(), Background(), c, DeletionRecord{.Intent = other}).error(), ErrStaleRevision));

  // One changed byte of the record, or a progress row of another record,
  // makes every load fail.
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("UPDATE instance_deletion_progress SET next_action=3 WHERE command_id=?", c.ID);
  }));
  EXPECT_TRUE(Is(stored(c).error(), ErrJournalCorrupt));
  ASSERT_FALSE(journal().With(Background(), [&](RuntimeStatement& db) {
    // The record is stored as bytes, so it is cast to text for replace() and back to a blob, which
    // leaves the type as it was and changes only the content.
    return db.Exec("UPDATE instance_deletion_journal SET record_json=CAST(replace(CAST(record_json AS TEXT),"
                   "'\"next\":0','\"next\":1') AS BLOB) WHERE command_id=?",
                   c.ID);
  }));
  EXPECT_TRUE(Is(stored(c).error(), ErrJournalCorrupt));
  // Execution loads the same rows and fails in the same way, so it does not fall back to making a
  // new plan.
  EXPECT_TRUE(Is(executor_->Execute(Background(), nullptr, c).error(), ErrJournalCorrupt));
}

// The instance's adapter names the game's save roots and decides what of
// the configuration is kept: its values, never a secret.
TEST_F(StagedDeletionTest, TheAdapterNamesTheSaveRootsAndTheConfigurationIsKeptAsValues) {
  test::CliEd25519Key key;
  json::Value body = adapter::testutil::Parse(adapter::testutil::kManifestBody);
  json::Value declarations = json::Value::ArrayOf();
  declarations.Push(adapter::testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key));
  // Added before signing, because the signature is made over the finished body.
  adapter::testutil::Set(body, "capability_declarations", std::move(declarations));
  adapter::testutil::SignedManifest manifest = adapter::testutil::Sign(std::move(body), key);
  adapter::testutil::FakeKeyring keyring;
  keyring.keys[std::string(adapter::testutil::kSigningKeyID)] = {key.PublicKey().begin(), key.PublicKey().end()};
  adapter::testutil::FakeEvidence evidence;
  evidence.entries[std::string(adapter::testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
  adapter::LoadOptions o;
  o.Purpose = adapter::PurposeDelete;
  o.Node.NodeVersion = "0.2.0";
  o.Node.OSFamily = "WINDOWS_DESKTOP";
  o.Node.OSRelease = "10.0.19045";
  o.Node.Architecture = "AMD64";
  o.Node.PrimitiveCapabilities = {"CONFIG_RENDER_V1", "CONFIG_RENDER_V2", "DISTRIBUTION_V2", "HEALTH_QUERY_V1",
                                  "PROCESS_V2", "MOD_V1"};
  adapter::testutil::FakeCapabilityEvidence capabilities;
  capabilities.entries[std::string(adapter::testutil::kCapabilityEvidenceID)] = {
      "valheim", "PLAYER_COUNT", "valve_a2s", std::string(adapter::testutil::kCapabilityContentSHA256),
      "2026-11-02T08:00:00Z"};
  // The options hold plain pointers to the three fakes, so these have to live at least until Load
  // returns.
  o.Keyring = &keyring;
  o.Evidence = &evidence;
  o.CapabilityEvidence = &capabilities;
  auto loaded = adapter::Load(manifest.payload, o);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  controller_->inventory.Adapter = std::make_shared<const adapter::Loaded>(std::move(*loaded));
  // One known value and nothing else, which is why the advanced values and the secret markers come
  // out as empty objects below.
  controller_->inventory.Config = adapter::ConfigInput{.KnownValues = {{"server_name", json::Value::String("North")}}};
  // The profile of this platform keeps "install/worlds".
  write(root_ / "install" / "worlds" / "north.db", std::string(900, 'n'));
  // The rendered file is not what gets kept: it goes with the instance root, and config.json is
  // generated from the values above.
  write(root_ / "config" / "rendered.cfg", "Name=North");
  InstanceDeletionIntent i = intent();
  i.DeleteConfig = false;
  const Command c = accepted(i);
  auto r = executor_->Execute(Background(), nullptr, c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  // The profile gives a single save root, so its files land directly under "save" with no numbered
  // folder between.
  EXPECT_EQ(read(retained_ / "save" / "north.db"), std::string(900, 'n'));
  EXPECT_FALSE(fsys::exists(retained_ / "save" / "players.json")) << "the save folder is not this game's save root";
  const std::string config = read(retained_ / "config.json");
  // rfind with position 0 matches only at the start, so this checks that the text begins with
  // known_values.
  EXPECT_EQ(config.rfind("{\"known_values\":{", 0), 0u) << config;
  EXPECT_NE(config.find("\"server_name\":\"North\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"advanced_values\":{}"), std::string::npos) << config;
  EXPECT_NE(config.find("\"secret_markers\":{}"), std::string::npos) << config;
  const auto& flags = r->InstanceDeletionResult->RetainedManifest->Datasets.at(0).ContentFlags;
  // Planning sets SAVE before CONFIG and then sorts the flags, so the expected order is
  // alphabetical.
  EXPECT_EQ(flags, (std::vector<std::string>{"CONFIG", "SAVE"}));
}

// Through the dispatcher, the run ends with its summary: digests of host
// and instance, never the identifiers, and the time of every stage.
TEST_F(StagedDeletionTest, ARunThroughTheDispatcherLogsItsStagesWithoutIdentifiers) {
  ASSERT_FALSE(testutil::saveDeletionSnapshots(journal(), kHost, kInstance));
  Command c = command(intent());
  c.ExpectedActualRevision = 4;

  auto capture = std::make_shared<test::LogCapture>();
  auto logger = SafeLogger::New(log::Logger(capture), encoding::AsBytes(std::string(32, 'k')));
  HandlerSet handlers;
  // Unlike the other tests, the handler passes on the dispatcher's execution instead of a null
  // one.
  handlers.DeleteInstance = std::make_shared<CommandHandlerFunc>(
      [&](const Context& ctx, Execution& e, const Command& cmd) { return executor_->Execute(ctx, &e, cmd); });
  auto dispatcher = Dispatcher::New(&journal(), nullptr, handlers, logger.get());
  ASSERT_TRUE(dispatcher) << dispatcher.error().Message();
  auto got = (*dispatcher)->Dispatch(Background(), c);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->State, 1u);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));

  std::vector<test::CapturedRecord> summaries;
  for (const auto& r : capture->Records()) {
    if (r.message == "游戏实例旧删除执行汇总") summaries.push_back(r);
    // The attributes of every captured record are searched, not just those of the summary, so an
    // identifier logged at any stage fails the test.
    for (const auto& [key, value] : r.attrs) {
      EXPECT_EQ(value.find(kInstance), std::string::npos) << key;
      EXPECT_EQ(value.find(kHost), std::string::npos) << key;
    }
  }
  ASSERT_EQ(summaries.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : summaries[0].attrs) keys.push_back(key);
  // Compares the whole list, so an added, missing or reordered stage fails as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "host_digest", "resource_digest", "total_ms",
                                            "STOP_AND_CLEAN_RUNTIME_ms", "INVENTORY_ms", "PLAN_AND_HASH_ms",
                                            "FILE_OPERATIONS_ms", "JOURNAL_ms"}));
  EXPECT_EQ(summaries[0].attrs[0].second, "LEGACY_INSTANCE_DELETION_EXECUTION");
  EXPECT_EQ(summaries[0].attrs[1].second.size(), 32u);
}

TEST(VerifiedRemovalPrimitives, RenamesNeverReplaceAndDigestsRefuseRelativePathsAndLinks) {
  test::TempDir dir;
  const fsys::path managed = dir.path() / "managed";
  auto layout = fixtures::OpenLocalLayout(managed);
  ASSERT_TRUE(layout) << layout.error().Message();
  write(managed / "a", "a");
  write(managed / "b", "b");
  auto held = (*layout)->OpenManagedDirectory(Background(), managed.string());
  ASSERT_TRUE(held) << held.error().Message();
  // Both names are in the same held folder and the target exists, so the rename must fail with
  // ErrExists. An ordinary POSIX rename would silently replace b.
  EXPECT_TRUE(Is(renameDeletionFile(*held, (managed / "a").string(), *held, (managed / "b").string()), fs::ErrExists));
  EXPECT_EQ(read(managed / "a"), "a");
  EXPECT_EQ(read(managed / "b"), "b");
  EXPECT_TRUE(Is(deletionFileDigest(Background(), **layout, "relative/a").error(), ErrUnsafeStorageRoot));
  // The path is refused for its "..", even though the text begins with the managed root.
  EXPECT_TRUE(Is(deletionFileDigest(Background(), **layout, (managed / ".." / "a").string()).error(),
                 ErrUnsafeStorageRoot));
  auto d = deletionFileDigest(Background(), **layout, (managed / "a").string());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Size, 1);
  EXPECT_EQ(d->SHA256, crypto::Sha256Sum("a"));
  fsys::create_symlink(managed / "a", managed / "l");
  EXPECT_FALSE(deletionFileDigest(Background(), **layout, (managed / "l").string())) << "a link is not digested";
  // Outside the layout's root nothing is reached, and a folder on the way
  // that is a link is refused, not followed.
  write(dir.path() / "outside" / "x", "x");
  // A clean absolute path to a real file, so only its place outside the root can be the cause, and
  // the error differs from that for a malformed path.
  EXPECT_TRUE(Is(deletionFileDigest(Background(), **layout, (dir.path() / "outside" / "x").string()).error(),
                 ErrPathEscape));
  fsys::create_directory_symlink(dir.path() / "outside", managed / "via");
  auto through = deletionFileDigest(Background(), **layout, (managed / "via" / "x").string());
  ASSERT_FALSE(through);
  // By its text the path lies inside the root, so this is reported as an unsafe link on the way
  // and not as an escape.
  EXPECT_TRUE(Is(through.error(), ErrUnsafeStorageRoot)) << through.error().Message();
}

}  // namespace
}  // namespace qb::gamehost::deletion
