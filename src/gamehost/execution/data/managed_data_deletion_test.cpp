// DELETE_MANAGED_DATA through the dispatcher and the assembly: retained
// datasets, an instance's configuration and live save, and backups, each
// checked against its own evidence before the irreversible point, and the
// root-empty evidence of every success.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto/sha256.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/data/managed_data_deletion.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "support/link_race.h"
#include "support/run_command.h"

namespace qb::gamehost::execution::testutil {
namespace {

namespace fsys = std::filesystem;

// Tests drive the deletion in two ways: through dispatcher_, which records checkpoints in the
// journal, and through direct, which calls the handler with no execution. saveState stores the
// desired and actual state, and item builds a command with the revisions saveState uses by
// default.
class ManagedDataTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    // A failed ASSERT in the base returns only from the base's SetUp, so this one has to stop
    // itself.
    if (HasFatalFailure()) return;
    // deleteManagedData loads the credential pair and takes host and owner from it, so it must be
    // in the journal before a command runs.
    installPair();
    Assembled assembled = assembleWithDispatcher(options());
    ASSERT_TRUE(assembled.dispatcher);
    assembly_ = std::move(assembled.assembly);
    dispatcher_ = std::move(assembled.dispatcher);
    root_ = fsys::path(env_.layout->RootIdentity().first);
  }

  // Desired state at 5 with inst-1 and one managed-data fence per item;
  // actual state at 4 with inst-1 in the given state.
  void saveState(ActualProcessState state, const std::vector<std::pair<std::string, std::string>>& items,
                 std::uint64_t actual = 4) {
    DesiredSnapshot d = MakeDesired(std::string(kHost), 5);
    d.Instances.push_back({.InstanceID = "inst-1", .Revision = 5, .State = DesiredStopped,
                           .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
    for (const auto& [kind, target] : items) {
      d.Fences.push_back({.Kind = FenceManagedDataDeletion, .ResourceKind = kind, .TargetID = target, .Revision = 1,
                          .Disposition = "DESTROY"});
    }
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    // Saving the same snapshot again may succeed or report it as stale; another error fails the
    // test.
    if (Error err = SaveDesired(*journal_, Background(), d); err && !Is(err, ErrStaleRevision)) FAIL() << err.Message();
    ActualSnapshot a = MakeActual(std::string(kHost), actual);
    a.Instances.push_back({.InstanceID = "inst-1", .Revision = 4, .State = state});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }

  // The handler itself: the dispatcher's guard judges only instance and
  // host targets, and a dataset or backup is neither.
  Dispatched direct(const Command& c) {
    Dispatched d;
    // The null execution means that no checkpoint is saved and none is found, so a dataset without
    // an index cannot pass as a resumed removal here.
    auto r = deleteManagedData(Background(), AssemblyForTests::Data(*assembly_), nullptr, c);
    if (!r) {
      d.Err = r.error();
    } else {
      d.Outcome.Result = *r;
    }
    return d;
  }

  Command item(std::string kind, std::string target, std::uint64_t sequence) {
    Command c = MakeCommand(CommandType::DeleteManagedData, std::string(kHost), sequence, "", std::move(target));
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.Payload = DeleteResourcePayload{.ResourceKind = std::move(kind), .Disposition = "DESTROY", .DeletionRevision = 1};
    return c;
  }

  static void write(const fsys::path& p, std::string_view content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // The extra index block is there to be ignored by the lenient decoding. Host and dataset match
  // what the handler expects, so the owner argument decides whether the dataset may be removed.
  void retain(const std::string& id, const std::string& owner) {
    write(root_ / "retained" / id / ".quillbrook-index.json",
          R"({"owner":{"owner_id":")" + owner + R"(","host_id":"host-a","former_instance_id":"inst-0","dataset_id":")" +
              id + R"("},"index":{"files":3}})");
    write(root_ / "retained" / id / "save" / "world.db", "world");
  }

  // Returns the failure code, or an empty string for success, so a test can compare one value. A
  // handler error is reported by the EXPECT but does not stop the test.
  std::string code(const Dispatched& got) {
    EXPECT_FALSE(got.Err) << got.Err.Message();
    if (!got.Outcome.Result) return "no result";
    return got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code : "";
  }

  // Members are destroyed in reverse order, so dispatcher_ goes before the assembly_ it was built
  // with.
  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
  fsys::path root_;
};

// Three refusals and one removal: ds-2 has another owner, ds-3 has no index, and ds-4 is a link to
// ds-1. The refusals run first, so that ds-1 is still there to show that the link was not
// followed.
TEST_F(ManagedDataTest, ARetainedDatasetIsRemovedOnlyWhenItsIndexNamesThisNodeAndOwner) {
  saveState(ActualStopped, {{"RETAINED", "ds-1"}, {"RETAINED", "ds-2"}, {"RETAINED", "ds-3"}, {"RETAINED", "ds-4"}});
  retain("ds-1", "acct-1");
  retain("ds-2", "acct-other");
  write(root_ / "retained" / "ds-3" / "save" / "world.db", "no index");
  fsys::create_directory_symlink(root_ / "retained" / "ds-1", root_ / "retained" / "ds-4");

  EXPECT_EQ(code(direct(item("RETAINED", "ds-2", 1))), "MANAGED_DATA_IDENTITY_MISMATCH");
  EXPECT_EQ(code(direct(item("RETAINED", "ds-3", 2))), "MANAGED_DATA_IDENTITY_MISMATCH");
  EXPECT_EQ(code(direct(item("RETAINED", "ds-4", 3))), "MANAGED_DATA_IDENTITY_MISMATCH");
  EXPECT_TRUE(fsys::exists(root_ / "retained" / "ds-1" / "save" / "world.db")) << "a link is never followed";
  EXPECT_TRUE(fsys::exists(root_ / "retained" / "ds-3" / "save" / "world.db"));

  const Command removal = item("RETAINED", "ds-1", 4);
  auto got = direct(removal);
  EXPECT_EQ(code(got), "");
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->RootEmptyEvidenceResult);
  EXPECT_FALSE(got.Outcome.Result->RootEmptyEvidenceResult->Empty) << "ds-2 is still retained";
  EXPECT_FALSE(fsys::exists(root_ / "retained" / "ds-1"));
  // Another command for the dataset already gone succeeds the same way.
  EXPECT_EQ(code(direct(item("RETAINED", "ds-1", 5))), "");
}

// The folder looks like ds-3 in the test above, which was refused; here the earlier irreversible
// checkpoint makes the difference.
TEST_F(ManagedDataTest, AResumedRemovalFinishesAfterItsIndexWentAlready) {
  saveState(ActualStopped, {{"RETAINED", "ds-1"}});
  write(root_ / "retained" / "ds-1" / "save" / "world.db", "half removed");
  const Command c = item("RETAINED", "ds-1", 1);
  ASSERT_TRUE(Accept(*journal_, Background(), c));
  Checkpoint irreversible{.StageKey = "DELETING_MANAGED_DATA", .Progress = 50, .Irreversible = true,
                          .StateSHA256 = managedDataCheckpointDigest(c), .ReachedAt = T0() + std::chrono::seconds(1)};
  ASSERT_FALSE(SaveCheckpointWithState(*journal_, Background(), c.ID, nullptr, irreversible));
  // The execution starts with the checkpoint a previous run left, which deleteRetained reads
  // through PriorCheckpoint.
  Execution resumed(dispatcher_.get(), c, irreversible, ExecutionNormal);
  auto got = deleteManagedData(Background(), AssemblyForTests::Data(*assembly_), &resumed, c);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, 1u);
  EXPECT_FALSE(fsys::exists(root_ / "retained" / "ds-1"));
}

// Goes through the dispatcher, so that the saved checkpoint can be read back from the journal. The
// first command meets a stopping instance, which counts as running, and must leave the save
// untouched.
TEST_F(ManagedDataTest, InstanceDataIsEmptiedOnlyWhileTheInstanceIsStoppedAndListed) {
  auto dirs = env_.layout->Instance(Background(), "inst-1");
  ASSERT_TRUE(dirs);
  write(fsys::path(dirs->Save) / "world" / "level.dat", "level");
  write(fsys::path(dirs->Config) / "server.ini", "port=1");
  saveState(ActualStopping, {{"LIVE_SAVE", "inst-1"}});
  EXPECT_EQ(code(dispatcher_->Dispatch(Background(), item("LIVE_SAVE", "inst-1", 1))), "MANAGED_DATA_INSTANCE_RUNNING");
  EXPECT_TRUE(fsys::exists(fsys::path(dirs->Save) / "world" / "level.dat"));

  saveState(ActualStopped, {{"LIVE_SAVE", "inst-1"}}, 5);
  const Command emptied = item("LIVE_SAVE", "inst-1", 2);
  auto got = dispatcher_->Dispatch(Background(), emptied);
  EXPECT_EQ(code(got), "");
  auto record = Record(*journal_, Background(), emptied.ID);
  ASSERT_TRUE(record && record->Checkpoint);
  EXPECT_EQ(record->Checkpoint->StageKey, "DELETING_MANAGED_DATA");
  EXPECT_TRUE(record->Checkpoint->Irreversible);
  EXPECT_EQ(record->Checkpoint->StateSHA256, managedDataCheckpointDigest(emptied));
  EXPECT_TRUE(fsys::is_directory(dirs->Save)) << "the directory is kept";
  EXPECT_TRUE(fsys::is_empty(dirs->Save));
  EXPECT_TRUE(fsys::exists(fsys::path(dirs->Config) / "server.ini")) << "only the named item goes";
}

// Neither instance is listed in the desired state. inst-9 has a file and is refused; inst-8 has no
// configuration, and the handler checks for absence before it checks the listing, so it succeeds.
TEST_F(ManagedDataTest, ConfigurationOfAnInstanceTheDesiredStateNoLongerListsIsRefused) {
  auto dirs = env_.layout->Instance(Background(), "inst-9");
  ASSERT_TRUE(dirs);
  write(fsys::path(dirs->Config) / "server.ini", "port=1");
  saveState(ActualStopped, {{"CONFIG", "inst-9"}, {"CONFIG", "inst-8"}});
  EXPECT_EQ(code(direct(item("CONFIG", "inst-9", 1))), "MANAGED_DATA_IDENTITY_MISMATCH");
  EXPECT_EQ(code(direct(item("CONFIG", "inst-8", 2))), "") << "already gone";
}

TEST_F(ManagedDataTest, OtherKindsAndUnknownBackupsAnswerFromTheTable) {
  saveState(ActualStopped, {{"MANAGED_DATA", "x-1"}, {"BACKUP", "b-unknown"}});
  auto other = direct(item("MANAGED_DATA", "x-1", 1));
  EXPECT_EQ(code(other), "ACTION_COMPOSITION_UNAVAILABLE");
  EXPECT_EQ(other.Outcome.Result->Failure->Category, 5u);
  EXPECT_EQ(code(direct(item("BACKUP", "b-unknown", 2))), "") << "nothing to delete";

  // The payload says revision 2 where the command's fence says 1: an invalid command, returned as
  // an error and not as a result.
  Command mismatched = item("CONFIG", "inst-1", 3);
  std::get<DeleteResourcePayload>(*mismatched.Payload).DeletionRevision = 2;
  EXPECT_TRUE(Is(deleteManagedData(Background(), AssemblyForTests::Data(*assembly_), nullptr, mismatched).error(),
                 ErrInvalidCommand));
}

TEST_F(ManagedDataTest, RootEvidenceCountsWhatItCannotJudgeAndFindsDeepData) {
  // Later counts are compared with this first reading, because the fixture's own root may already
  // hold items that are counted as unknown.
  const RootEmptyEvidenceResult before = enumerateRootEvidence(Background(), AssemblyForTests::Data(*assembly_));
  EXPECT_TRUE(before.Empty);
  write(root_ / "stray.txt", "?");
  fsys::create_directories(root_ / "staging");
  // The link's target is a directory, yet the link is counted as one unknown and not followed.
  fsys::create_directory_symlink(root_ / "state", root_ / "staging" / "link");
  const RootEmptyEvidenceResult strays = enumerateRootEvidence(Background(), AssemblyForTests::Data(*assembly_));
  EXPECT_TRUE(strays.Empty);
  EXPECT_EQ(strays.UnknownRootItemCount, before.UnknownRootItemCount + 2) << "a stray file and a link";
  // The walk starts at backups with depth 4 and reaches the folder named 4 at depth 0. The folder
  // named 5 inside it is counted, not opened.
  fsys::create_directories(root_ / "backups" / "1" / "2" / "3" / "4" / "5");
  const RootEmptyEvidenceResult deep_directory =
      enumerateRootEvidence(Background(), AssemblyForTests::Data(*assembly_));
  EXPECT_TRUE(deep_directory.Empty);
  EXPECT_EQ(deep_directory.UnknownRootItemCount, strays.UnknownRootItemCount + 1) << "the fifth level is not opened";
  // Files at that last level are still seen, so Empty turns false.
  write(root_ / "backups" / "1" / "2" / "3" / "4" / "file.zip", "zip");
  EXPECT_FALSE(enumerateRootEvidence(Background(), AssemblyForTests::Data(*assembly_)).Empty);

  Command c;
  c.ID = "c1";
  c.TargetID = "t1";
  c.FenceRevision = 7;
  // Pins the digest's input as command ID, target and fence revision joined by colons; checkpoints
  // saved in a journal carry this digest.
  EXPECT_EQ(managedDataCheckpointDigest(c), crypto::Sha256Sum("c1:t1:7"));
}

// The storage root sits in a folder its user owns (a root moved into their
// home), and that user exchanges the root with a link to another account's
// tree of the same shape (a copy of the root they keep) right after the
// n-th open of the root, for each n a deletion makes, and leaves it so for
// a moment. The user times this by counting the opens of their own folder,
// which every lookup of the root from "/" opens first; here the root is made
// readable so that the racer can watch it directly. The other tree never
// changes, and a deletion answers success only with the node's own dataset
// gone and its own live save emptied.
TEST_F(ManagedDataTest, AStorageRootExchangedForALinkNeverLetsADeletionIntoAnotherTree) {
  if (geteuid() != 0) GTEST_SKIP() << "the racing account is a real second uid (setpriv, root)";
  auto dirs = env_.layout->Instance(Background(), "inst-1");
  ASSERT_TRUE(dirs);
  const fsys::path victim = dir_.path() / "victim";
  std::vector<std::pair<std::string, std::string>> fences{{"LIVE_SAVE", "inst-1"}};
  for (int round = 0; round < 30; ++round) fences.emplace_back("RETAINED", "ds-" + std::to_string(round));
  saveState(ActualStopped, fences);
  for (int round = 0; round < 30; ++round) {
    const std::string id = "ds-" + std::to_string(round);
    retain(id, "acct-1");
    fsys::create_directories(victim / "retained");
    // The copy carries the same index, so its identity would pass the handler's comparison; only
    // the way the path is opened keeps the deletion out of this tree.
    fsys::copy(root_ / "retained" / id, victim / "retained" / id, fsys::copy_options::recursive);
  }
  write(victim / "instances" / "inst-1" / "save" / "world" / "level.dat", "level victim");
  write(victim / "instances" / "inst-1" / "save" / "players.json", "players victim");
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Renaming an entry needs write access to the directory that holds it, so uid 60001 gets the
  // folder above the root; mode 0755 still lets other accounts pass through.
  ASSERT_EQ(::chown(dir_.path().c_str(), 60001, 60001), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Taken after the ownership change, so that the comparison in each round shows only what
  // happened during the deletions.
  const test::TreeState before = test::SnapshotTree(victim.string());

  std::size_t swaps = 0, succeeded = 0;
  std::uint64_t sequence = 0;
  // One raced deletion. The other tree is compared after every outcome, while done is asked only
  // after success, because a refusal or an error is an acceptable answer to an exchanged root.
  auto run = [&](const std::string& round, const Command& c, int after_opens, const std::function<bool()>& done) {
    // One exchange at most per round, triggered by the given count of opens and held for 200,000
    // microseconds, which is 0.2 seconds.
    auto racer = test::LinkRacer::Start({.folder = root_.string(), .decoy = victim.string(), .max_swaps = 1,
                                         .after_opens = after_opens, .pause_us = 200'000});
    ASSERT_TRUE(racer) << racer.error().Message();
    auto got = direct(c);
    swaps += racer->Stop();
    const std::string said = got.Err                     ? got.Err.Message()
                             : !got.Outcome.Result         ? "no result"
                             : got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code
                                                           : "succeeded";
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << round << ": " << said;
    if (said == "succeeded") {
      ++succeeded;
      EXPECT_TRUE(done()) << round << ": success with the data still there";
    }
  };
  for (int round = 0; round < 30; ++round) {
    const std::string id = "ds-" + std::to_string(round);
    // Round 0 waits for 1 open and round 29 for 30, so the exchange is aimed at a different point
    // of the deletion each time. symlink_status keeps a link from being judged by its target.
    run("retained round " + std::to_string(round), item("RETAINED", id, ++sequence), 1 + round,
        [&] { return !fsys::exists(fsys::symlink_status(root_ / "retained" / id)); });
  }
  // The live save's rounds repeat while no round was raced yet (under load
  // the racer can wake after the deletion is over).
  for (test::RaceRounds raced(20); raced.More(swaps > 0);) {
    // A successful attempt empties the save, so it is filled again before each one.
    write(fsys::path(dirs->Save) / "world" / "level.dat", "level");
    write(fsys::path(dirs->Save) / "players.json", "players");
    run("live save attempt " + std::to_string(raced.Attempt()), item("LIVE_SAVE", "inst-1", ++sequence),
        1 + raced.Round(),
        [&] { return fsys::is_directory(dirs->Save) && fsys::is_empty(dirs->Save); });
  }
  // Without an exchange the rounds prove nothing, so at least one must have happened. The number
  // of successes is only recorded, as it depends on timing.
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

}  // namespace
}  // namespace qb::gamehost::execution::testutil
