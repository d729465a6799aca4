// DELETE_INSTANCE through the real dispatcher and assembly: the direct
// path removes the instance root without following links, ends the instance
// in the actual state, resumes after an interruption, and never races a
// holder of the instance's data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/executor.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"

namespace qb::gamehost::execution::testutil {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kHostID = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
constexpr std::string_view kOwner = "0190f5a2-4c1d-7b3e-8a9f-000000000001";
constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-0000000000aa";

// The mod manager's journal as the deletion sees it: nothing of the
// instance on record, and every purge noted (or refused, when told).
class PurgeRecorder final : public ModLifecycleJournal {
 public:
  Result<ModSet> Actual(const Context&, const std::string&) override { return Fail(modmanager::journal::ErrNotFound); }
  Result<modmanager::journal::NativeApplication> CurrentNativeApplication(const Context&, const std::string&) override {
    return Fail(modmanager::journal::ErrNotFound);
  }
  Result<std::string> GateOwner(const Context&, const std::string&) override { return std::string(); }
  Result<bool> HasLifecycleRecovery(const Context&) override { return false; }
  Result<bool> HasRelocationProtection(const Context&, const std::string&) override { return false; }
  Result<bool> LocalProtectionRequired(const Context&, const std::string&) override { return false; }
  Result<modmanager::journal::NativeHead> NativeHead(const Context&, const std::string&) override {
    return Fail(modmanager::journal::ErrNotFound);
  }
  Error PurgeDeletedInstance(const Context&, const std::string& instance) override {
    if (refuse) return refuse;
    purged.push_back(instance);
    return {};
  }
  ModLocalProtectionStore* LocalProtection() override { return nullptr; }
  std::vector<std::string> purged;
  Error refuse;
};

class DeleteInstanceTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    if (HasFatalFailure()) return;
    installPair(kHostID, kOwner);
    ASSERT_NO_FATAL_FAILURE(reassembleWith(options()));
    auto dirs = env_.layout->Instance(Background(), kInstance);
    ASSERT_TRUE(dirs) << dirs.error().Message();
    root_ = dirs->Root;
  }

  // The assembly of o and a dispatcher over it, once the ones before have
  // gone.
  void reassembleWith(const Options& o) {
    dispatcher_.reset();
    assembly_.reset();
    Assembled assembled = assembleWithDispatcher(o);
    ASSERT_TRUE(assembled.dispatcher);
    assembly_ = std::move(assembled.assembly);
    dispatcher_ = std::move(assembled.dispatcher);
  }

  // Desired state at revision 5 with the deletion fence of revision `fence`
  // for the instance; actual state at 4 listing it stopped.
  void saveDeletionState(std::uint64_t fence = 1) {
    DesiredSnapshot d = MakeDesired(std::string(kHostID), 5);
    d.Instances.push_back({.InstanceID = std::string(kInstance), .Revision = 5, .State = DesiredDeleted,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    d.Fences.push_back({.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = std::string(kInstance),
                        .Revision = fence, .Disposition = "DESTROY"});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    ActualSnapshot a = MakeActual(std::string(kHostID), 4);
    a.Instances.push_back({.InstanceID = std::string(kInstance), .Revision = 4, .State = ActualStopped});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }

  Command deletion(std::uint32_t scope, std::uint64_t sequence = 1, std::string_view owner = kOwner) {
    InstanceDeletionIntent intent = gamehost::deletion::testutil::DeletionIntent(scope, kHostID, owner, kInstance);
    if (scope == 0) {
      intent.DeleteConfig = intent.DeleteLiveSave = false;
      intent.RetainedDatasetID = "0190f5a2-4c1d-7b3e-8a9f-0000000000dd";
    }
    const std::string id = "0190f5a2-4c1d-7b3e-8a9f-1000000000" + std::to_string(10 + sequence);
    return gamehost::deletion::testutil::DeletionCommand(intent, id, sequence);
  }

  void write(const fsys::path& p, std::string_view content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // An instance tree across more than one page of entries, with a link to
  // a folder outside it that must survive.
  void makeTree() {
    for (int i = 0; i < 1100; ++i) write(fsys::path(root_) / "save" / "chunks" / ("c" + std::to_string(i)), "x");
    write(fsys::path(root_) / "config" / "server.ini", "port=1");
    write(fsys::path(root_) / "install" / "bin" / "game", "binary");
    write(outside_ / "keep.txt", "must stay");
    fsys::create_directory_symlink(outside_, fsys::path(root_) / "save" / "link-out");
  }

  Result<std::int64_t> attempts(std::string_view command_id) {
    return journal_->With(Background(), [&](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>("SELECT attempt FROM instance_direct_deletions WHERE command_id=?", command_id);
    });
  }

  // A custom storage record of the instance, BOUND to this host.
  void bindCustomStorage(std::string_view instance = kInstance) {
    InstanceStorageRecord r;
    r.Binding = {std::string(instance), "0190f5a2-4c1d-7b3e-8a9f-0000000000c1", 1, std::string(64, 'd'), false};
    r.HostID = std::string(kHostID);
    r.OwnerID = std::string(kOwner);
    r.Parent = (dir_.path() / "custom").string();
    r.Path = instanceStoragePath(r.Parent, instance);
    r.State = std::string(InstanceStorageBound);
    r.Sequence = 1;
    ASSERT_FALSE(StoreInstanceStorage(*journal_, Background(), 0, r));
  }

  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::string root_;
  fsys::path outside_ = dir_.path() / "outside";
};

TEST_F(DeleteInstanceTest, TheDirectPathRemovesTheRootWithoutFollowingLinksAndEndsTheInstance) {
  saveDeletionState();
  makeTree();
  const Command c = deletion(2);
  auto got = dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  const CommandResult& r = *got.Outcome.Result;
  EXPECT_EQ(r.State, 1u) << (r.Failure ? r.Failure->Code : "");
  ASSERT_TRUE(r.InstanceDeletionResult && r.InstanceDeletionResult->DirectOutcome);
  EXPECT_EQ(r.InstanceDeletionResult->DirectOutcome->CleanupState, "CLEANED");
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_TRUE(fsys::exists(fsys::path(root_).parent_path())) << "only the instance root goes";
  std::ifstream kept(outside_ / "keep.txt");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "must stay") << "the link was removed, never followed";
  // The terminal digest is SHA-256 of the deletion result's JSON form.
  std::string evidence = R"({"direct_outcome":{"version":1,"cleanup_state":"CLEANED"},"instance_id":")" +
                         std::string(kInstance) + R"(","host_id":")" + std::string(kHostID) +
                         R"(","deletion_revision":1,"intent_sha256":[)";
  const Digest intent = *std::get<DeleteResourcePayload>(*c.Payload).InstanceDeletionIntent->SHA256();
  for (std::size_t i = 0; i < intent.size(); ++i) evidence += (i ? "," : "") + std::to_string(intent[i]);
  evidence += R"(],"retained_manifest":{"datasets":[]}})";
  EXPECT_EQ(r.TerminalStateSHA256, crypto::Sha256Sum(evidence));

  // The actual state no longer lists the instance and records the fence.
  auto snapshots = CurrentSnapshots(*journal_, Background(), kHostID);
  ASSERT_TRUE(snapshots && snapshots->second);
  EXPECT_EQ(snapshots->second->Revision, 5u);
  EXPECT_EQ(r.ActualRevision, 5u);
  EXPECT_TRUE(snapshots->second->Instances.empty());
  ASSERT_EQ(snapshots->second->AppliedFences.size(), 1u);
  EXPECT_EQ(snapshots->second->AppliedFences[0].Kind, FenceInstanceDeletion);
  // The last checkpoint is the finalising sample of attempt 1, with every
  // entry counted: 1100 chunks, two folders, the link, the configuration,
  // the binary and the folders above them.
  auto record = Record(*journal_, Background(), c.ID);
  ASSERT_TRUE(record && record->Checkpoint && record->Checkpoint->DeletionProgress);
  EXPECT_EQ(record->Checkpoint->DeletionProgress->Phase, "FINALIZING");
  EXPECT_EQ(record->Checkpoint->DeletionProgress->Attempt, 1u);
  EXPECT_EQ(record->Checkpoint->DeletionProgress->CompletedEntries, 1100u + 9u);
  EXPECT_EQ(*attempts(c.ID), 1);

  // A second delivery returns the stored result and starts nothing again.
  auto again = dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(again.Err) << again.Err.Message();
  ASSERT_TRUE(again.Outcome.Result);
  EXPECT_EQ(*again.Outcome.Result, r);
  EXPECT_EQ(*attempts(c.ID), 1);
  // Re-applying the acknowledged deletion changes nothing.
  EXPECT_FALSE(deletion::ReconcileCompletedDeletionActual(*journal_, Background(), c.ID));
  auto after = CurrentSnapshots(*journal_, Background(), kHostID);
  EXPECT_EQ(after->second->Revision, 5u);
}

TEST_F(DeleteInstanceTest, AnInterruptedDirectDeletionResumesWithTheNextAttemptOnItsStoredRoot) {
  saveDeletionState();
  makeTree();
  const Command c = deletion(2);
  ASSERT_TRUE(Accept(*journal_, Background(), c));
  // A first run that died after fixing its root and removing part of the tree.
  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_direct_deletions(command_id,root,attempt) VALUES(?,?,1)", c.ID, root_);
  }));
  fsys::remove_all(fsys::path(root_) / "install");
  auto got = dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->State, 1u);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_EQ(*attempts(c.ID), 2);
  auto record = Record(*journal_, Background(), c.ID);
  ASSERT_TRUE(record && record->Checkpoint && record->Checkpoint->DeletionProgress);
  EXPECT_EQ(record->Checkpoint->DeletionProgress->Attempt, 2u);
}

TEST_F(DeleteInstanceTest, AMissingRootIsCleanedWithNothingCounted) {
  saveDeletionState();
  auto got = dispatcher_->Dispatch(Background(), deletion(2));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->InstanceDeletionResult);
  EXPECT_EQ(got.Outcome.Result->InstanceDeletionResult->DirectOutcome->CleanupState, "CLEANED");
}

// The deletion's journal row is its claim on the instance's data: it does
// not start while a backup, restore or retention step holds a reference,
// and once it started no reference is granted. A reference row that no
// holder of this process holds was left by a process that died: it is let
// go instead of holding the deletion off for ever.
TEST_F(DeleteInstanceTest, ADirectDeletionAndADataReferenceExcludeEachOther) {
  saveDeletionState();
  makeTree();
  const Command c = deletion(2);
  Error held = WithDataReference(*journal_, Background(), kInstance, "BACKUP:b1", [&](const Context&) -> Error {
    auto busy = dispatcher_->Dispatch(Background(), c);
    EXPECT_TRUE(Is(busy.Err, ErrDeletionBusy)) << busy.Err.Message();
    EXPECT_FALSE(busy.Outcome.Result);
    return Error();
  });
  ASSERT_FALSE(held) << held.Message();
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "config" / "server.ini")) << "nothing removed while data is in use";
  EXPECT_TRUE(Is(attempts(c.ID).error(), sqlite::ErrNoRows));

  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("INSERT INTO instance_data_references(reference_id,instance_id) VALUES('COMMAND:dead',?)", kInstance);
  }));
  auto done = dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  ASSERT_TRUE(done.Outcome.Result);
  EXPECT_EQ(done.Outcome.Result->State, 1u);
  bool ran = false;
  Error refused = WithDataReference(*journal_, Background(), kInstance, "BACKUP:b2", [&](const Context&) {
    ran = true;
    return Error();
  });
  EXPECT_TRUE(Is(refused, ErrDeletionBusy)) << refused.Message();
  EXPECT_FALSE(ran);
}

TEST_F(DeleteInstanceTest, ADeletionForAnotherOwnerIsFencedAndTouchesNothing) {
  saveDeletionState();
  makeTree();
  auto got = dispatcher_->Dispatch(Background(), deletion(2, 1, "0190f5a2-4c1d-7b3e-8a9f-000000000002"));
  EXPECT_TRUE(Is(got.Err, ErrControlFenced)) << got.Err.Message();
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "config" / "server.ini"));
}

// The directory scope runs through the creation clean-up: a tree it cannot
// prove (a link leading out) blocks it with nothing removed and a
// checkpoint that says why; without the link the whole root goes, proved.
TEST_F(DeleteInstanceTest, TheDirectoryPathRunsThroughTheCreationCleanUpAndSaysWhyItIsBlocked) {
  saveDeletionState();
  makeTree();
  const Command c = deletion(1);
  auto blocked = dispatcher_->Dispatch(Background(), c);
  ASSERT_TRUE(blocked.Err);
  EXPECT_TRUE(Is(blocked.Err, ErrCreationCleanupBlocked)) << blocked.Err.Message();
  EXPECT_TRUE(Is(blocked.Err, ErrUnsafeStorageRoot)) << blocked.Err.Message();
  EXPECT_FALSE(blocked.Outcome.Result);
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "config" / "server.ini")) << "nothing is removed";
  auto record = Record(*journal_, Background(), c.ID);
  ASSERT_TRUE(record && record->Checkpoint && record->Checkpoint->DeletionProgress);
  EXPECT_EQ(record->Checkpoint->DeletionProgress->Phase, "RECOVERING");
  EXPECT_EQ(record->Checkpoint->DeletionProgress->BlockedReason, "UNSAFE_PATH");

  fsys::remove(fsys::path(root_) / "save" / "link-out");
  auto done = dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  ASSERT_TRUE(done.Outcome.Result && done.Outcome.Result->InstanceDeletionResult);
  EXPECT_EQ(done.Outcome.Result->State, 1u);
  EXPECT_TRUE(done.Outcome.Result->InstanceDeletionResult->DirectoryEvidence);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root_)));
  EXPECT_TRUE(fsys::exists(outside_ / "keep.txt")) << "a folder a link led to is not followed";
}

// The mod manager forgets a deleted instance once its deletion is done:
// never while the deletion is blocked, and a purge that fails keeps the
// command open (no result) until a later delivery purges it.
TEST_F(DeleteInstanceTest, AFinishedDeletionPurgesTheInstancesModStateOnce) {
  auto mods = std::make_shared<PurgeRecorder>();
  ASSERT_NO_FATAL_FAILURE(reassembleWith(withModManagement({.Journal = mods})));
  saveDeletionState();
  makeTree();
  const Command c = deletion(1);
  ASSERT_TRUE(dispatcher_->Dispatch(Background(), c).Err) << "the link out blocks it";
  EXPECT_TRUE(mods->purged.empty()) << "a blocked deletion purges nothing";

  fsys::remove(fsys::path(root_) / "save" / "link-out");
  mods->refuse = Error::New("mod journal is unavailable");
  auto refused = dispatcher_->Dispatch(Background(), c);
  EXPECT_TRUE(Is(refused.Err, mods->refuse)) << refused.Err.Message();
  EXPECT_FALSE(refused.Outcome.Result) << "the purge failure is the handler's answer";
  auto open = Record(*journal_, Background(), c.ID);
  ASSERT_TRUE(open) << open.error().Message();
  EXPECT_FALSE(open->Result);

  mods->refuse = Error();
  auto done = dispatcher_->Dispatch(Background(), c);
  ASSERT_FALSE(done.Err) << done.Err.Message();
  ASSERT_TRUE(done.Outcome.Result && done.Outcome.Result->InstanceDeletionResult);
  EXPECT_EQ(done.Outcome.Result->State, 1u);
  EXPECT_EQ(mods->purged, std::vector<std::string>{std::string(kInstance)});
}

TEST_F(DeleteInstanceTest, TheDirectPathPurgesTheModStateAsItsLastStep) {
  auto mods = std::make_shared<PurgeRecorder>();
  ASSERT_NO_FATAL_FAILURE(reassembleWith(withModManagement({.Journal = mods})));
  saveDeletionState();
  auto got = dispatcher_->Dispatch(Background(), deletion(2));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->State, 1u);
  EXPECT_EQ(mods->purged, std::vector<std::string>{std::string(kInstance)}) << "purged once, by its last step";
}

// A staged deletion keeps the game's saves where its adapter says they are:
// while the adapter cannot be had, the deletion waits, open, and nothing is
// removed.
TEST_F(DeleteInstanceTest, AStagedDeletionWaitsForTheInstancesAdapterWithNothingTouched) {
  saveDeletionState();
  makeTree();
  auto got = dispatcher_->Dispatch(Background(), deletion(0, 1));
  EXPECT_TRUE(Is(got.Err, ErrAdapterUnavailable)) << got.Err.Message();
  EXPECT_FALSE(got.Outcome.Result);
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "config" / "server.ini"));
}

// An instance on custom storage bound to this host: a staged deletion ties
// its retained dataset to the storage record before anything else, so the
// record outlives the instance for as long as the dataset refers to it. A
// dataset already tied to another instance refuses the deletion with
// nothing touched; other scopes tie nothing.
TEST_F(DeleteInstanceTest, AStagedDeletionOfBoundStorageTiesItsRetainedDatasetToTheRecordFirst) {
  saveDeletionState();
  makeTree();
  ASSERT_NO_FATAL_FAILURE(bindCustomStorage());
  auto tiedTo = [&](std::string_view dataset) {
    return journal_->With(Background(), [&](RuntimeStatement& db) {
      return db.QueryOne<std::string>(
          "SELECT coalesce((SELECT instance_id FROM instance_storage_retained WHERE dataset_id=?), '')", dataset);
    });
  };
  const std::string dataset = "0190f5a2-4c1d-7b3e-8a9f-0000000000dd";

  // Tied to another instance already: refused before the deletion begins.
  ASSERT_NO_FATAL_FAILURE(bindCustomStorage("0190f5a2-4c1d-7b3e-8a9f-0000000000ee"));
  ASSERT_FALSE(deletion::BindRetainedInstance(*journal_, Background(), dataset, "0190f5a2-4c1d-7b3e-8a9f-0000000000ee"));
  auto refused = dispatcher_->Dispatch(Background(), deletion(0, 1));
  EXPECT_TRUE(Is(refused.Err, ErrInvalidCommand)) << refused.Err.Message();
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "config" / "server.ini"));
  EXPECT_EQ(tiedTo(dataset).value(), "0190f5a2-4c1d-7b3e-8a9f-0000000000ee");

  // Free: tied to this instance first, whatever the deletion does next
  // (here it waits for the instance's adapter, nothing removed).
  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("DELETE FROM instance_storage_retained");
  }));
  auto waiting = dispatcher_->Dispatch(Background(), deletion(0, 1));
  EXPECT_TRUE(Is(waiting.Err, ErrAdapterUnavailable)) << waiting.Err.Message();
  EXPECT_EQ(tiedTo(dataset).value(), kInstance);
  EXPECT_TRUE(fsys::exists(fsys::path(root_) / "config" / "server.ini"));
}

TEST_F(DeleteInstanceTest, ADirectDeletionOfBoundStorageTiesNoDataset) {
  saveDeletionState();
  makeTree();
  fsys::remove(fsys::path(root_) / "save" / "link-out");
  ASSERT_NO_FATAL_FAILURE(bindCustomStorage());
  auto done = dispatcher_->Dispatch(Background(), deletion(2, 1));
  ASSERT_FALSE(done.Err) << done.Err.Message();
  auto tied = journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT count(*) FROM instance_storage_retained");
  });
  EXPECT_EQ(tied.value(), 0);
}

}  // namespace
}  // namespace qb::gamehost::execution::testutil
