/*
 * Drives the resolution of one instance's storage folder against a real directory tree and a real
 * journal, then changes one of the two and resolves again. The fixture cases share one sequence:
 * prepared() builds a record, store() writes it, desire() saves a snapshot that lists the
 * instance, and resolve() then creates and binds the root. The snapshot's binding, the stored
 * record and the folder on disk must agree, so a case that changes one of them expects an error
 * code or a repair. The last two cases use no journal: one judges commands against a layout in a
 * temporary directory, the other compares plain path strings.
 */
#include "desktop/service/gamehost/gamehost_instance_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/random.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "desktop/service/gamehost/gamehost_instance_storage_test_util.h"
#include "support/creation_racer.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;
namespace is = gamehost::instancestorage;
using storagetest::CustomInstanceStorageTest;
using storagetest::kInstance;
using storagetest::kStorageHost;
using storagetest::slurp;

// A successful result that holds a null layout means that the managed root applies. That differs
// from a failed resolution, so the result is asserted before the pointer is read.
TEST_F(CustomInstanceStorageTest, AnInstanceWithoutBindingUsesTheManagedRoot) {
  desire(std::nullopt);
  auto layout = resolve();
  ASSERT_TRUE(layout) << layout.error().Message();
  EXPECT_EQ(*layout, nullptr);
  // Without a desired snapshot only the capacity probe resolves.
  node_.HostID = "0190f5b2-7c3d-7a4e-8f00-0000000000ff";
  // desire() saved its snapshot for kStorageHost, so changing the node's host ID puts that
  // snapshot out of reach without touching the journal.
  EXPECT_FALSE(resolve());
  EXPECT_EQ(resolveCustomInstanceLayout(ctx_, journal(), node_, random_, kHostCapacityProbe).value(), nullptr);
}

TEST_F(CustomInstanceStorageTest, TheFirstUseMakesTheRootAndLaterUsesOnlyVerify) {
  auto r = prepared();
  store(r);
  desire(r.Binding);
  auto layout = resolve();
  ASSERT_TRUE(layout) << layout.error().Message();
  ASSERT_NE(*layout, nullptr);
  EXPECT_EQ(slurp(stdfs::path(root()) / ".quillbrook-instance.json"), is::MarkerJSON(r.Binding));
  auto bound = record();
  EXPECT_EQ(bound.State, "BOUND");
  EXPECT_TRUE(bound.StagingPath.empty());
  // store() wrote the record with sequence 1, so the first resolution advanced it by two before it
  // ended BOUND with no staging path.
  EXPECT_EQ(bound.Sequence, 3u);
  // The recorded identity is what lets a later use tell this folder from another one at the same
  // path, even one with the same marker text.
  EXPECT_EQ(bound.RootIdentity, localGameHostRootIdentity(root()).value());
  auto dirs = (*layout)->Instance(ctx_, kInstance);
  ASSERT_TRUE(dirs) << dirs.error().Message();
  // The marker lies directly in root(), one level above the folder that the layout hands out for
  // the instance.
  EXPECT_EQ(dirs->Root, root() + "/instance");
  // Nothing is left of the staging directory.
  for (const auto& e : stdfs::directory_iterator(parent_)) EXPECT_EQ(e.path().filename(), kInstance);

  ASSERT_TRUE(resolve());
  EXPECT_EQ(record().Sequence, 3u) << "a second use writes nothing";
}

// The user owns the parent and puts a folder of their own in place of the
// staging directory as soon as it appears. The root that the resolution
// publishes and records is always the service's own directory with the
// marker, or the resolution fails as unsafe; the user's folder never
// becomes the instance root and never gets the marker.
TEST_F(CustomInstanceStorageTest, TheParentsOwnerCannotPutTheirFolderInPlaceOfTheNewRoot) {
  ASSERT_EQ(::chmod(parentDir_.path().c_str(), 0755), 0);
  // The outer folder was opened for searching just above, since account 60001 could not otherwise
  // reach the parent it now owns. Giving a folder to another account needs root privileges, so the
  // case stops here without them.
  ASSERT_EQ(::chown(parent_.c_str(), 60001, 60001), 0);
  auto r = prepared();
  store(r);
  desire(r.Binding);
  // The racer starts before the first round, so it is already at work when the first staging
  // folder appears.
  auto racer = test::CreationRacer::Start(
      {.folder = parent_, .prefix = std::string(kInstanceStagingPrefix), .max_swaps = 300});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::size_t refused = 0;
  // Timing decides who wins a round, so both outcomes are accepted and each is checked for what
  // must hold in it.
  for (int round = 0; round < 100; ++round) {
    auto layout = resolve();
    if (!layout) {
      EXPECT_EQ(is::CodeOf(layout.error()), "INSTANCE_STORAGE_UNSAFE") << layout.error().Message();
      ++refused;
    } else {
      struct stat st {};
      // lstat does not follow a link, so a symbolic link put at the root's path would fail the
      // directory check below instead of passing as its target.
      ASSERT_EQ(::lstat(root().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u) << "round " << round << ": the user's folder became the instance root";
      EXPECT_EQ(record().RootIdentity, localGameHostRootIdentity(root()).value());
    }
    // Folders left under other names are looked at too, after refused rounds as well as successful
    // ones.
    for (const auto& e : stdfs::directory_iterator(parent_)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (st.st_uid == 60001) {
        EXPECT_FALSE(stdfs::exists(e.path() / std::string(kInstanceMarkerName))) << "round " << round;
      }
    }
    // The next round starts from a prepared binding and an empty parent.
    for (const auto& e : stdfs::directory_iterator(parent_)) stdfs::remove_all(e.path());
    // How far the sequence moved depends on where the round ended, so the record is read back
    // rather than built anew. If the round left 3, the store below names 3 as the expected
    // sequence and writes 4.
    auto next = record();
    const std::uint64_t expected = next.Sequence;
    next.State = std::string(gamehost::InstanceStoragePrepared);
    // The identity and the staging path describe folders that were just deleted, so a prepared
    // record must not keep them.
    next.RootIdentity.clear();
    next.StagingPath.clear();
    next.Sequence = expected + 1;
    ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, expected, next));
  }
  const std::size_t swaps = racer->Stop();
  // Without a single swap the rounds above would have proved nothing about the race.
  EXPECT_GT(swaps, 0u) << "the user never acted";
  // Each refusal has to be explained by a swap. With 5 refusals and 4 swaps, at least one round
  // would have failed without any interference.
  EXPECT_LE(refused, swaps);
}

// A complete resolution runs first, so the marker, the identity and the record are real ones. The
// case then sets disk and journal back to two points at which a stop could have left them.
TEST_F(CustomInstanceStorageTest, AStopBetweenStagingRenameAndRecordIsRepaired) {
  auto r = prepared();
  store(r);
  desire(r.Binding);
  ASSERT_TRUE(resolve());
  auto bound = record();
  // Stopped after the staging directory was recorded, before the rename.
  const std::string staging = parent_ + "/.quillbrook-instance-test";
  stdfs::rename(root(), staging);
  bound.StagingPath = staging;
  // The lambda raises the sequence on a copy, so bound.Sequence still names the stored value as
  // the expected one, whichever argument is evaluated first.
  ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, bound.Sequence, [&] {
    auto next = bound;
    next.Sequence++;
    return next;
  }()));
  ASSERT_TRUE(resolve());
  // The resolution has to finish the interrupted rename: the folder is moved to the root's path
  // rather than left behind beside a new one.
  EXPECT_TRUE(stdfs::exists(root()));
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_TRUE(record().StagingPath.empty());

  // Stopped after the rename, before the record was written.
  bound = record();
  // This time nothing exists at the recorded staging path and the root is already in place, so
  // only the record is out of date.
  bound.StagingPath = staging;
  bound.Sequence++;
  ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, bound.Sequence - 1, bound));
  ASSERT_TRUE(resolve());
  EXPECT_TRUE(record().StagingPath.empty());
}

TEST_F(CustomInstanceStorageTest, ChangedRootMarkerOrParentIsUnsafe) {
  auto r = prepared();
  store(r);
  desire(r.Binding);
  ASSERT_TRUE(resolve());
  const std::string marker = root() + "/.quillbrook-instance.json";
  const std::string good = slurp(marker);
  // mend must undo exactly what spoil did, because the next case starts from the same root, marker
  // and parent.
  struct tc {
    std::string name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  // The long marker is the good text followed by 3000 spaces, which leaves its JSON value
  // unchanged. It is still refused, so an equal value is not enough.
  const std::vector<tc> cases = {
      {"marker edited by one byte",
       [&] {
         std::string bad = good;
         // Flipping the lowest bit of one byte keeps the length the same, so a check of the size
         // alone would miss it.
         bad[5] ^= 1;
         std::ofstream(marker, std::ios::binary | std::ios::trunc) << bad;
       },
       [&] { std::ofstream(marker, std::ios::binary | std::ios::trunc) << good; }},
      {"marker 3000 bytes long",
       [&] { std::ofstream(marker, std::ios::binary | std::ios::trunc) << good << std::string(3000, ' '); },
       [&] { std::ofstream(marker, std::ios::binary | std::ios::trunc) << good; }},
      {"root replaced by another folder",
       [&] {
         // The new folder has the right path and the right marker text, so only its identity gives
         // it away. The original is moved aside rather than deleted, since a rename keeps its
         // identity and a folder made afresh would not have it.
         stdfs::rename(root(), parent_ + "/kept");
         stdfs::create_directory(root());
         std::ofstream(marker, std::ios::binary) << good;
       },
       [&] {
         stdfs::remove_all(root());
         stdfs::rename(parent_ + "/kept", root());
       }},
      {"parent replaced at its path", [&] { replaceParent(); }, [&] { restoreParent(); }},
  };
  for (const auto& c : cases) {
    c.spoil();
    auto got = resolve();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(is::CodeOf(got.error()), "INSTANCE_STORAGE_UNSAFE") << c.name;
    c.mend();
    // Success after mending shows that a refusal leaves no lasting mark in the journal or on disk.
    ASSERT_TRUE(resolve()) << c.name;
  }
}

TEST_F(CustomInstanceStorageTest, BindingsThatDoNotMatchTheRecordAreMissing) {
  auto r = prepared();
  // Listed with a binding but no record.
  desire(r.Binding);
  EXPECT_EQ(is::CodeOf(resolve().error()), "INSTANCE_STORAGE_BINDING_MISSING");
  store(r);
  auto other = r.Binding;
  // Only the candidate revision differs, 2 in the snapshot against 1 in the record; one unequal
  // field is enough to count as missing.
  other.CandidateRevision = 2;
  desire(other, 3);
  EXPECT_EQ(is::CodeOf(resolve().error()), "INSTANCE_STORAGE_BINDING_MISSING");
  desire(r.Binding, 4);
  // This resolution makes and binds the root, which the next step needs: there the record is bound
  // and only the snapshot lacks the binding.
  ASSERT_TRUE(resolve());
  // A bound instance listed without its binding.
  desire(std::nullopt, 5);
  EXPECT_EQ(is::CodeOf(resolve().error()), "INSTANCE_STORAGE_BINDING_MISSING");
  // Something at the root's path before the root was made.
  auto second = prepared();
  second.Binding.InstanceID = "0190f5b2-7c3d-7a4e-8f00-0123456789ee";
  // The path is derived from the instance ID, so it has to be worked out again after the ID
  // changes, or the record would still name the first instance's root.
  second.Path = gamehost::instanceStoragePath(parent_, second.Binding.InstanceID);
  // The folder exists before any resolution for this ID, so it must be reported rather than taken
  // over as the root.
  stdfs::create_directory(second.Path);
  store(second);
  // desire() and resolve() are tied to kInstance, so the snapshot and the call for the second
  // instance are written out here.
  auto snap = gamehost::fixtures::MakeDesired(std::string(kStorageHost), 6);
  snap.Instances.push_back(gamehost::DesiredInstance{.StorageBinding = second.Binding,
                                                     .InstanceID = second.Binding.InstanceID,
                                                     .Revision = 1,
                                                     .State = gamehost::DesiredStopped});
  ASSERT_FALSE(gamehost::SaveDesired(journal(), ctx_, snap));
  auto exists = resolveCustomInstanceLayout(ctx_, journal(), node_, random_, second.Binding.InstanceID);
  ASSERT_FALSE(exists);
  EXPECT_EQ(is::CodeOf(exists.error()), "INSTANCE_STORAGE_TARGET_EXISTS");
}

TEST_F(CustomInstanceStorageTest, ThePreCommandCheckCompletesOnlyAVanishedUnrestrictedRoot) {
  auto r = prepared();
  store(r);
  desire(r.Binding);
  ASSERT_TRUE(resolve());
  // The counter shows whether the check finished a command itself or left it to run.
  int completed = 0;
  auto complete = [&](const Context&) -> Result<gamehost::CommandResult> {
    ++completed;
    gamehost::CommandResult result;
    // The same state is expected in gone->Result, which proves that the check passes on the
    // callback's result.
    result.State = 3;
    return result;
  };
  gamehost::Command start;
  start.HostID = std::string(kStorageHost);
  start.TargetID = std::string(kInstance);
  start.Type = gamehost::CommandType::StartInstance;
  auto intact = checkCustomInstanceFiles(ctx_, journal(), complete, start);
  ASSERT_TRUE(intact);
  // Not handled means that the command goes on to run as usual.
  EXPECT_FALSE(intact->Handled);

  // Only the root goes; the parent stays the folder that was recorded. prepared() made the record
  // unrestricted by default, the other condition for completing the command here.
  stdfs::remove_all(root());
  auto gone = checkCustomInstanceFiles(ctx_, journal(), complete, start);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->Handled);
  ASSERT_TRUE(gone->Result);
  EXPECT_EQ(gone->Result->State, 3);
  EXPECT_EQ(completed, 1);

  gamehost::Command deletion = start;
  deletion.Type = gamehost::CommandType::DeleteInstance;
  // The root is still missing at this point, yet a deletion is left to run.
  EXPECT_FALSE(checkCustomInstanceFiles(ctx_, journal(), complete, deletion).value().Handled);
  // A parent that moved away: the command meets the problem itself.
  stdfs::rename(parent_, parent_ + "-moved");
  // The folder now at the parent's path is a different one, so the root's absence from it does not
  // show that the root was deleted.
  stdfs::create_directory(parent_);
  EXPECT_FALSE(checkCustomInstanceFiles(ctx_, journal(), complete, start).value().Handled);
  // The count covers both calls since the first completion: neither the deletion nor the moved
  // parent reached the callback.
  EXPECT_EQ(completed, 1);
}

// The roads that act on an instance are held back, before they run, while
// a folder of the instance is one another account may change; a force stop
// and the commands that act on no folder of it run.
TEST(InstanceFolderJudgement, EveryRoadThatActsOnTheInstanceIsRefusedButAForceStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account is made as root";
  test::TempDir dir;
  const std::string storage = stdfs::canonical(dir.path()).string() + "/root";
  auto platform = gamehost::newLocalDirectoryPlatform(storage).value();
  const gamehost::DirectoryLayout layout =
      gamehost::OpenDirectoryLayout(Background(), {"local-default", 1}, platform).value();
  const std::string instance = "00003f57-5a7d-78a8-82b3-000000057a27";
  const std::string root = storage + "/instances/" + instance;
  // The save folder must exist before the first pass, so that the only change between the two
  // passes is the access entry set on it.
  stdfs::create_directories(root + "/save");
  int refusals = 0;
  const auto refuse = [&](const gamehost::Command&) {
    ++refusals;
    return gamehost::CommandResult{};
  };
  using Type = gamehost::CommandType;
  struct row {
    Type type;
    // The outcome expected once another account can write to the save folder. In the first pass no
    // row is refused, whatever this says.
    bool refused;
  } rows[] = {
      {Type::StartInstance, true},   {Type::StopInstance, true},   {Type::RestartInstance, true},
      {Type::ApplyConfig, true},     {Type::UpdateInstance, true}, {Type::MutateMods, true},
      {Type::CreateBackup, true},    {Type::RestoreBackup, true},  {Type::DeleteInstance, true},
      {Type::Install, true},         {Type::Rollback, true},       {Type::ForceStopInstance, false},
      {Type::PlayerAction, false},   {Type::DeleteBackup, false},
  };
  // Handled is true when the command was held back, in which case refuse supplies the result in
  // its place.
  auto judged = [&](Type type) {
    gamehost::Command command;
    command.ID = "cmd-1";
    command.Type = type;
    command.TargetID = instance;
    return judgeInstanceFoldersBefore(Background(), layout, log::Logger(), refuse, command).value().Handled;
  };
  // The service's own tree: nothing is held back.
  for (const row& r : rows) EXPECT_FALSE(judged(r.type)) << gamehost::String(r.type);
  EXPECT_EQ(refusals, 0);
  // Another account's write on the folder handed to the game for its saves.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60013:rwx '" + root + "/save'").first, 0);
  for (const row& r : rows) EXPECT_EQ(judged(r.type), r.refused) << gamehost::String(r.type);
  // The expected count comes from the table: 11 of its 14 rows are refused, so refuse must have
  // run 11 times, once for each.
  int expected = 0;
  for (const row& r : rows) expected += r.refused ? 1 : 0;
  EXPECT_EQ(refusals, expected);
}

TEST(InstanceStoragePaths, OverlapIgnoresCaseAndNeedsAComponentBoundary) {
  EXPECT_TRUE(pathsOverlap("/srv/games", "/srv/games"));
  EXPECT_TRUE(pathsOverlap("/srv/games", "/srv/games/a/b"));
  EXPECT_TRUE(pathsOverlap("/srv/Games/a", "/SRV/games"));
  // "/srv/games" is a plain string prefix of "/srv/games2", but the next character is "2" and not
  // a separator, so the two are different folders.
  EXPECT_FALSE(pathsOverlap("/srv/games", "/srv/games2"));
  EXPECT_FALSE(pathsOverlap("/srv/games/a", "/srv/games/b"));
  EXPECT_EQ(storageDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qb::desktop::service
