// What the deletion tests share: the instance they delete, files written
// and read on real disk, the sha256sum of every file below some folders, the
// snapshots and the command a DELETE_INSTANCE needs to run through the
// dispatcher, and the child side of the crash tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/crash_harness.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/local_layout.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deletion::testutil {

// The host, the owner of the instance and the instance the deletion tests
// delete, and the retained dataset and the backup a staged deletion keeps.
inline constexpr std::string_view kHost = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
inline constexpr std::string_view kOwner = "0190f5a2-4c1d-7b3e-8a9f-000000000001";
inline constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-0000000000aa";
inline constexpr std::string_view kDataset = "0190f5a2-4c1d-7b3e-8a9f-0000000000d1";
inline constexpr std::string_view kBackup = "0190f5a2-4c1d-7b3e-8a9f-0000000000b1";

inline void write(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// sha256sum of every regular file below the folders that exist (links not
// followed), by absolute path.
inline std::map<std::string, std::string> digests(const std::vector<std::filesystem::path>& folders) {
  std::string args;
  for (const auto& f : folders) {
    if (std::filesystem::exists(std::filesystem::symlink_status(f))) args += " '" + f.string() + "'";
  }
  std::map<std::string, std::string> m;
  if (args.empty()) return m;
  auto [status, output] = test::RunCommand("find" + args + " -type f -print0 | sort -z | xargs -0r sha256sum");
  EXPECT_EQ(status, 0) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) m[line.substr(66)] = line.substr(0, 64);
  return m;
}

// Desired revision 5 fencing the instance for deletion at revision 1, and
// actual revision 4 with the instance stopped.
inline Error saveDeletionSnapshots(Journal& journal, std::string_view host, std::string_view instance) {
  DesiredSnapshot d = gamehost::fixtures::MakeDesired(std::string(host), 5);
  d.Instances.push_back({.InstanceID = std::string(instance), .Revision = 5, .State = DesiredDeleted,
                         .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
  d.Fences.push_back({.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = std::string(instance),
                      .Revision = 1, .Disposition = "DESTROY"});
  QB_CHECK(SaveDesired(journal, Background(), d));
  ActualSnapshot a = gamehost::fixtures::MakeActual(std::string(host), 4);
  a.Instances.push_back({.InstanceID = std::string(instance), .Revision = 4, .State = ActualStopped});
  return SaveActual(journal, Background(), a);
}

// Deleting instance of host for owner in scope (0 staged, 1 directory, 2
// direct), its configuration and its live save with it.
inline InstanceDeletionIntent DeletionIntent(std::uint32_t scope, std::string_view host = kHost,
                                             std::string_view owner = kOwner, std::string_view instance = kInstance) {
  return InstanceDeletionIntent{.DeletionScope = scope,
                                .InstanceID = std::string(instance),
                                .HostID = std::string(host),
                                .OwnerID = std::string(owner),
                                .DeletionRevision = 1,
                                .DeleteConfig = true,
                                .DeleteLiveSave = true,
                                .BackupIDs = std::vector<std::string>{},
                                .RetainedDatasetIDs = std::vector<std::string>{}};
}

// The DELETE_INSTANCE id of intent at desired revision 5 over actual
// revision 4 (the snapshots saveDeletionSnapshots saves).
inline Command DeletionCommand(const InstanceDeletionIntent& intent, std::string_view id, std::uint64_t sequence = 1) {
  Command c = gamehost::fixtures::MakeCommand(CommandType::DeleteInstance, intent.HostID, sequence, std::string(id),
                                             intent.InstanceID);
  c.DesiredRevision = 5;
  c.ExpectedActualRevision = 4;
  c.Payload = DeleteResourcePayload{
      .ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1, .InstanceDeletionIntent = intent};
  return c;
}

// The DELETE_INSTANCE id of the directory scope of instance of host for
// owner.
inline Command directoryDeletionCommand(std::string_view host, std::string_view owner, std::string_view instance,
                                        std::string_view id) {
  return DeletionCommand(DeletionIntent(deletionwire::DirectoryScope, host, owner, instance), id);
}

// The journal under managed passes sqlite3's integrity check.
inline void ExpectJournalWhole(const std::filesystem::path& managed) {
  auto [status, output] =
      test::RunCommand("sqlite3 '" + (managed / "state" / "gamehost.db").string() + "' 'PRAGMA integrity_check;'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "ok\n");
}

// A test of one deletion path on the fixture's journal: an executor whose
// controller (a ControllerT, which checks paths in its layout) works on the
// managed storage root, and root_, where the instance's root is to be.
template <typename ControllerT>
class DeletionPathTest : public gamehost::fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    auto layout = gamehost::fixtures::OpenLocalLayout(dir_.path() / "managed");
    ASSERT_TRUE(layout) << layout.error().Message();
    layout_ = *layout;
    managed_ = layout_->RootIdentity().first;
    controller_->layout = layout_;
    auto executor = DeletionExecutor::New(&journal(), layout_, controller_);
    ASSERT_TRUE(executor) << executor.error().Message();
    executor_ = std::move(*executor);
    root_ = managed_ / "instances" / std::string(kInstance);
  }

  std::shared_ptr<ControllerT> controller_ = std::make_shared<ControllerT>();
  std::shared_ptr<const DirectoryLayout> layout_;
  std::unique_ptr<DeletionExecutor> executor_;
  std::filesystem::path managed_;
  std::filesystem::path root_;
};

// The parent of a deletion crash test: the journal under managed_ with the
// snapshots of saveDeletionSnapshots, closed for the child to open, and
// root_, where the instance's root is to be.
class DeletionCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    managed_ = dir_.path() / "managed";
    std::filesystem::create_directories(managed_ / "state");
    auto journal = OpenJournal(Background(), {(managed_ / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
    ASSERT_TRUE(journal) << journal.error().Message();
    ASSERT_FALSE(saveDeletionSnapshots(**journal, kHost, kInstance));
    ASSERT_FALSE((*journal)->Close());
    managed_ = std::filesystem::canonical(managed_);
    root_ = managed_ / "instances" / std::string(kInstance);
  }

  // Runs the child test to its end, unkilled; what it reported.
  std::vector<std::int64_t> runChildToEnd(const std::string& child_test) {
    auto child = test::CrashChild::Start(child_test, dir_.path().string());
    EXPECT_TRUE(child.Started());
    std::vector<std::int64_t> reports;
    for (std::int64_t code = 0; child.Read(code);) reports.push_back(code);
    return reports;
  }

  test::TempDir dir_;
  std::filesystem::path managed_;
  std::filesystem::path root_;
};

// The child of a deletion crash test: dispatches command once through the
// real dispatcher to a deletion executor on the journal and the storage
// root under setup.path/managed, reports completed and exits 0. The
// controller is made for the layout, the guard (none without guard) for the
// journal. A step that fails ends the child with a status that names it.
[[noreturn]] inline void RunDeletionChild(
    const test::CrashChildSetup& setup, const Command& command, std::int64_t completed,
    const std::function<std::shared_ptr<DeletionController>(const std::shared_ptr<const DirectoryLayout>&)>& controller,
    const std::function<std::unique_ptr<DispatchGuard>(Journal&)>& guard = {}) {
  const std::filesystem::path managed = std::filesystem::path(setup.path) / "managed";
  auto journal = OpenJournal(Background(), {(managed / "state" / "gamehost.db").string()}, {.clock = &SystemClockInstance()});
  if (!journal) _exit(3);
  auto layout = gamehost::fixtures::OpenLocalLayout(managed);
  if (!layout) _exit(4);
  auto executor = DeletionExecutor::New(journal->get(), *layout, controller(*layout));
  if (!executor) _exit(6);
  HandlerSet handlers;
  handlers.DeleteInstance = std::make_shared<CommandHandlerFunc>(
      [&](const Context& ctx, Execution& e, const Command& c) { return (*executor)->Execute(ctx, &e, c); });
  std::unique_ptr<DispatchGuard> held = guard ? guard(**journal) : nullptr;
  auto dispatcher = Dispatcher::New(journal->get(), held.get(), handlers, nullptr);
  if (!dispatcher) _exit(7);
  auto got = (*dispatcher)->Dispatch(Background(), command);
  if (got.Err || !got.Outcome.Result) _exit(8);
  test::Report(setup.reports, completed);
  _exit(0);
}

}  // namespace qb::gamehost::deletion::testutil
