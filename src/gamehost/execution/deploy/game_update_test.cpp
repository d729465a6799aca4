// The journaled side of the adapter-recipe game update on a real journal
// and layout: what a stored operation row makes a dispatch of the update
// do before any adapter is loaded, and the start path's refusal while an
// update owns the game files. The update's own road (stop, backup,
// move-aside, recipe, start, rollback) runs end to end in the update road.
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "support/link_race.h"

namespace qb::gamehost::execution::deploy {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;
using testutil::StoppedInstanceFixture;
namespace fsys = std::filesystem;

class GameUpdateJournalTest : public StoppedInstanceFixture {
 protected:
  static UpdateInstancePayload payload() {
    return UpdateInstancePayload{.Component = "GAME", .AllowStop = true, .SafetyBackupID = "safety-1"};
  }
  Command command(std::string id, UpdateInstancePayload p = payload()) {
    Command c = MakeCommand(CommandType::UpdateInstance, std::string(kHost), 3, "", "inst-1");
    c.ID = std::move(id);
    c.DesiredRevision = 2;
    c.ExpectedActualRevision = 1;
    c.Payload = p;
    return c;
  }

  // The checkpoint row an update of command_id leaves at phase, for the
  // instance and payload given.
  void storeRow(const std::string& command_id, std::string phase, std::string state = "RUNNING",
                std::string instance = "inst-1", UpdateInstancePayload p = payload(),
                const std::string& recovery_identity = "") {
    DesiredInstance desired{.InstanceID = instance, .Revision = 2, .State = DesiredRunning,
                            .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1};
    std::string record = R"({"HostID":")" + std::string(kHost) + R"(","Instance":)" +
                         MarshalDesiredInstance(desired).value() +
                         R"(,"Previous":{"InstanceID":")" + instance + R"(","InstalledAdapterRevision":")" +
                         std::string(64, 'a') +
                         R"(","PreviousAdapterRevision":"","SafetyBackupID":"","UpdatedAt":"2026-11-01T00:00:00Z"},)" +
                         R"("Payload":)" + marshalUpdateInstancePayload(p).value() +
                         R"(,"Save":{"ID":"save","Operation":"VALIDATE","ExcludedRelativePaths":null,"SaveRoots":null},)" +
                         R"("Phase":")" + phase + R"(","RecoveryIdentity":")" + recovery_identity + R"("})";
    NodeOperationRecord row{.Component = std::string(kNodeOperationMaintenance),
                            .OperationID = gameUpdateOperationID(command_id),
                            .RequestSHA256 = crypto::Sha256Sum(record),
                            .State = "RUNNING",
                            .Payload = encoding::Bytes(record.begin(), record.end()),
                            .UpdatedAt = T0(),
                            .RowRevision = 1};
    ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, row));
    if (state != "RUNNING") {
      row.State = state;
      row.RowRevision = 2;
      ASSERT_FALSE(SaveNodeOperation(journal_.get(), Background(), nullptr, row));
    }
  }

  Result<CommandResult> update(const Command& c) {
    Execution e(nullptr, c, std::nullopt, ExecutionMode{});
    return AssemblyForTests::RunGameUpdate(AssemblyForTests::Deploy(*assembly_), Background(), &e, nullptr, c);
  }
  static std::string codeOf(const Result<CommandResult>& r) {
    if (!r) return r.error().Message();
    return r->Failure ? r->Failure->Code : "";
  }

};

TEST_F(GameUpdateJournalTest, AStoredOperationDecidesTheDispatchBeforeAnyAdapterIsLoaded) {
  // Another update of the instance is still running: a new one is refused.
  storeRow("cmd-first", "MOVING");
  EXPECT_EQ(codeOf(update(command("cmd-second"))), "GAME_UPDATE_RECOVERY_REQUIRED");

  // The same command dispatched again is not refused by that check, but a
  // stored record that does not match it is the journal's corruption.
  auto other = payload();
  other.AllowStop = false;
  auto mismatch = update(command("cmd-first", other));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), ErrJournalCorrupt)) << mismatch.error().Message();

  // Interrupted while preparing, before anything moved: the update ends
  // FAILED, and a dispatch after that finds it finished.
  storeRow("cmd-prepared", "PREPARING", "RUNNING", "inst-2");
  Command prepared = command("cmd-prepared");
  prepared.TargetID = "inst-2";
  for (int dispatch = 0; dispatch < 2; ++dispatch) {
    SCOPED_TRACE(dispatch);
    Execution e(nullptr, prepared, std::nullopt, ExecutionMode{});
    auto got =
        AssemblyForTests::RunGameUpdate(AssemblyForTests::Deploy(*assembly_), Background(), &e, nullptr, prepared);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, 3);
    EXPECT_EQ(codeOf(got), "GAME_UPDATE_PREPARATION_FAILED");
  }
  auto row = NodeOperation(journal_.get(), Background(), kNodeOperationMaintenance,
                           gameUpdateOperationID("cmd-prepared"));
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->State, "FAILED");

  // A component other than the game never reaches the update.
  auto mods = payload();
  mods.Component = "MODS";
  auto refused = update(command("cmd-mods", mods));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidCommand));
}

TEST_F(GameUpdateJournalTest, AStartWaitsUntilARunningUpdateHasSettled) {
  class neverLoaded final : public ConfigAdapterLoader {
   public:
    Result<AdapterSource::Loaded> LoadForInstance(const Context&, std::string_view, std::string_view) override {
      ADD_FAILURE() << "the start loaded its adapter while an update owns the files";
      return Fail(ErrAdapterUnavailable);
    }
    const AdapterSource* NativeModSource() const override { return nullptr; }
  } loader;
  storeRow("cmd-first", "MOVING");
  auto in = ResolveStartInputsForDeployment(Background(), *journal_, loader, nullptr, "inst-1", true, "");
  ASSERT_FALSE(in);
  EXPECT_TRUE(Is(in.error(), lifecycle::ErrModRecoveryRequired)) << in.error().Message();
}

// The storage root may lie in a user's folder: its owner can exchange it
// with a link to another tree of the same shape at any moment. An
// interrupted update's rollback and clean-up remove and move only beneath
// the instance root held from the layout's anchor, never through the link.
TEST_F(GameUpdateJournalTest, ARollbackNeverFollowsTheStorageRootSwappedForALink) {
  const InstanceDirectories dirs = *env_.layout->Instance(Background(), "inst-1");
  const fsys::path root = dir_.path() / "root";
  const std::string rel_recovery =
      fsys::relative(fsys::path(dirs.Temporary), root).string() + "/" + gameUpdateOperationID("cmd-raced");
  const std::string rel_install = fsys::relative(fsys::path(dirs.Install), root).string();
  const std::string rel_config = fsys::relative(fsys::path(dirs.Config), root).string();
  auto write = [](const fsys::path& p, std::string_view body) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  };
  auto plant = [&](const fsys::path& at, std::string_view live, std::string_view aside) {
    write(at / rel_install / "game" / "server", live);
    write(at / rel_config / "server.ini", live);
    write(at / rel_recovery / "install" / "game" / "server", aside);
    write(at / rel_recovery / "config" / "server.ini", aside);
    // The local backup repository, as its first authorization makes it.
    fsys::create_directories(at / "repository");
    fsys::permissions(at / "repository", fsys::perms::owner_all);
  };
  plant(root, "new", "old");
  const fsys::path victim = dir_.path() / "victim";
  plant(victim, "victim", "victim-aside");
  const test::TreeState before = test::SnapshotTree(victim.string());
  const std::string identity = *gameUpdateDirectoryIdentity(*fs::Dir::Open((root / rel_recovery).string()));
  storeRow("cmd-raced", "MOVING", "RUNNING", "inst-1", payload(), identity);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 60001, 60001), 0);

  auto racer = test::LinkRacer::Start({.folder = root.string(), .decoy = victim.string(), .max_swaps = 3000,
                                       .after_opens = 0, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  Result<CommandResult> rolled = update(command("cmd-raced"));
  const size_t swaps = racer->Stop();
  SCOPED_TRACE(rolled ? (rolled->Failure ? rolled->Failure->Code : std::string("rolled back"))
                      : rolled.error().Message());
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " exchanges";
  std::ifstream live(root / rel_install / "game" / "server");
  std::string body((std::istreambuf_iterator<char>(live)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(body == "new" || body == "old") << "the install holds " << body;
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
