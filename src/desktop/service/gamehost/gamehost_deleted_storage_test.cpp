// Custom instance storage around a deletion, on real folders and a real
// journal: the creation clean-up's layout (the published root, or the
// staging folder the root never left, and nothing else), and the
// finalisation once the server acknowledged a deletion that the real
// executor carried out: the root removed only while it is still exactly the
// directory its record names and holds nothing but its own marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/service/gamehost/gamehost_instance_storage.h"
#include "desktop/service/gamehost/gamehost_instance_storage_test_util.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/deletion_test_util.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/node/local_directory_platform.h"

namespace qb::desktop::service {
namespace {

using namespace storagetest;
namespace del = gamehost::deletion;

constexpr std::string_view kAbsenceCommand = "0190f5b2-7c3d-7a4e-8f00-1000000000a1";
constexpr std::string_view kDirectCommand = "0190f5b2-7c3d-7a4e-8f00-1000000000a2";

class CreationCleanupLayoutTest : public CustomInstanceStorageTest {
 protected:
  // The instance's root published on the parent with its marker, its record
  // BOUND, and the desired state (revision 3) deleting it.
  gamehost::InstanceStorageRecord published() {
    auto r = prepared();
    store(r);
    desire(r.Binding);
    auto made = resolve();
    EXPECT_TRUE(made) << made.error().Message();
    desire(r.Binding, 3, gamehost::DesiredDeleted);
    return record();
  }

  Result<std::shared_ptr<const gamehost::DirectoryLayout>> cleanup() {
    return creationCleanupLayout(ctx_, journal(), node_, kInstance);
  }

  std::string cleanupRootOf(const Result<std::shared_ptr<const gamehost::DirectoryLayout>>& got) {
    EXPECT_TRUE(got) << got.error().Message();
    if (!got || *got == nullptr) return "";
    EXPECT_EQ((*got)->cleanupFinalRoot(), root()) << "the final root is always the published root's path";
    return (*got)->cleanupRoot();
  }

  std::string codeOf(const Result<std::shared_ptr<const gamehost::DirectoryLayout>>& got) {
    return got ? std::string("no error") : std::string(is::CodeOf(got.error()));
  }
};

TEST_F(CreationCleanupLayoutTest, AnInstanceWithoutCustomStorageIsCleanedUnderTheManagedRoot) {
  desire(std::nullopt, 2, gamehost::DesiredDeleted);
  auto got = cleanup();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, nullptr);
  // Still wanted by the desired state: no clean-up at all.
  desire(std::nullopt, 3, gamehost::DesiredStopped);
  EXPECT_EQ(codeOf(cleanup()), "INSTANCE_STORAGE_BINDING_MISSING");
  // Marked for deletion with a binding, but no record of it here.
  desire(prepared().Binding, 4, gamehost::DesiredDeleted);
  EXPECT_EQ(codeOf(cleanup()), "INSTANCE_STORAGE_BINDING_MISSING");
}

TEST_F(CreationCleanupLayoutTest, APublishedRootIsCleanedInPlaceAndNothingIsWritten) {
  const auto bound = published();
  EXPECT_EQ(cleanupRootOf(cleanup()), root());
  EXPECT_EQ(record().Sequence, bound.Sequence) << "the record is not written";
  EXPECT_TRUE(stdfs::exists(stdfs::path(root()) / ".quillbrook-instance.json")) << "nothing on disk changes";

  // The desired state wants the instance again, or deletes it with another
  // binding: the record is not this deletion's.
  desire(bound.Binding, 4, gamehost::DesiredStopped);
  EXPECT_EQ(codeOf(cleanup()), "INSTANCE_STORAGE_BINDING_MISSING");
  auto other = bound.Binding;
  other.CandidateRevision = 2;
  desire(other, 5, gamehost::DesiredDeleted);
  EXPECT_EQ(codeOf(cleanup()), "INSTANCE_STORAGE_BINDING_MISSING");
  desire(bound.Binding, 6, gamehost::DesiredDeleted);
  EXPECT_EQ(cleanupRootOf(cleanup()), root());
}

// The final root that is not there yet is absence, not a failure to
// inspect it.
TEST_F(CreationCleanupLayoutTest, AStagingFolderThatWasNeverPublishedIsTheCleanUpRoot) {
  auto bound = published();
  // Stopped after the staging folder was recorded, before it was published.
  const std::string staging = parent_ + "/.quillbrook-instance-test";
  stdfs::rename(root(), staging);
  bound.StagingPath = staging;
  bound.Sequence++;
  ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, bound.Sequence - 1, bound));
  EXPECT_EQ(cleanupRootOf(cleanup()), staging);

  // Both the staging folder and a root at the final path: neither is known
  // to be the instance's alone.
  stdfs::create_directory(root());
  EXPECT_EQ(codeOf(cleanup()), "INSTANCE_STORAGE_UNSAFE");
  stdfs::remove(root());

  // Neither exists: the final path stands for both.
  stdfs::remove_all(staging);
  EXPECT_EQ(cleanupRootOf(cleanup()), root());
}

TEST_F(CreationCleanupLayoutTest, ARecordThatNoLongerDescribesTheDiskIsUnsafe) {
  const auto bound = published();
  struct tc {
    std::string name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const std::vector<tc> cases = {
      {"record of another owner", [&] { node_.OwnerAccountID = "0190f5b2-7c3d-7a4e-8f00-0000000000ee"; },
       [&] { node_.OwnerAccountID = std::string(kOwner); }},
      {"root replaced by another folder",
       [&] {
         stdfs::rename(root(), parent_ + "/kept");
         stdfs::create_directory(root());
       },
       [&] {
         stdfs::remove(root());
         stdfs::rename(parent_ + "/kept", root());
       }},
      {"parent replaced at its path", [&] { replaceParent(); }, [&] { restoreParent(); }},
      {"staging folder outside the parent",
       [&] {
         auto r = record();
         r.StagingPath = parentDir_.path().string() + "/.quillbrook-instance-elsewhere";
         r.Sequence++;
         ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, r.Sequence - 1, r));
       },
       [&] {
         auto r = record();
         r.StagingPath.clear();
         r.Sequence++;
         ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, r.Sequence - 1, r));
       }},
  };
  for (const auto& c : cases) {
    c.spoil();
    EXPECT_EQ(codeOf(cleanup()), "INSTANCE_STORAGE_UNSAFE") << c.name;
    c.mend();
    EXPECT_EQ(cleanupRootOf(cleanup()), root()) << c.name;
  }
  EXPECT_EQ(record().RootIdentity, bound.RootIdentity);
}

// The executor's way to the instance: stopped at once, every path inside
// the managed layout.
class PassingController final : public del::DeletionController,
                                public del::DirectDeletionController,
                                public del::DirectoryDeletionController {
 public:
  DirectDeletionController* DirectDeletion() override { return this; }
  DirectoryDeletionController* DirectoryDeletion() override { return this; }
  Error PrepareDirectDeletion(const Context&, const gamehost::InstanceDeletionIntent&) override { return {}; }
  Error FinishDirectDeletion(const Context&, const gamehost::InstanceDeletionIntent&) override { return {}; }
  Error StopAndRevoke(const Context&, const gamehost::InstanceDeletionIntent&,
                      const std::function<Error(std::string_view)>& phase) override {
    return phase ? phase("CLEANING_RUNTIME") : Error{};
  }
  Error VerifyPath(const Context& ctx, const std::string& path) override {
    QB_CHECK(layout->VerifyManagedPath(ctx, path));
    return del::verifyLocalDeletionPath(ctx, *layout, path, layout->RootIdentity().first);
  }
  Error FinishDirectoryDeletion(const Context&, const gamehost::InstanceDeletionIntent&) override { return {}; }
  std::shared_ptr<const gamehost::DirectoryLayout> layout;
};

// A deletion of the instance carried out by the real executor through the
// dispatcher (under the managed root, where the instance never was), and
// acknowledged; the custom root the record names waits on the parent.
class FinalizeDeletedStorageTest : public CreationCleanupLayoutTest {
 protected:
  void SetUp() override {
    CreationCleanupLayoutTest::SetUp();
    if (HasFatalFailure()) return;
    bound_ = published();
    auto platform = gamehost::newLocalDirectoryPlatform((dir_.path() / "managed").string());
    ASSERT_TRUE(platform) << platform.error().Message();
    auto layout = gamehost::OpenDirectoryLayout(ctx_, gamehost::StorageRootCandidate{"local-default", 1}, *platform);
    ASSERT_TRUE(layout) << layout.error().Message();
    controller_->layout = std::make_shared<const gamehost::DirectoryLayout>(std::move(*layout));
    stdfs::remove_all(controller_->layout->RootIdentity().first + "/instances");
    auto executor = del::DeletionExecutor::New(&journal(), controller_->layout, controller_);
    ASSERT_TRUE(executor) << executor.error().Message();
    executor_ = std::move(*executor);
    ASSERT_FALSE(del::testutil::saveDeletionSnapshots(journal(), kStorageHost, kInstance));
    guard_ = std::make_unique<gamehost::JournalGuard>(journal());
    gamehost::HandlerSet handlers;
    handlers.DeleteInstance = std::make_shared<gamehost::CommandHandlerFunc>(
        [this](const Context& ctx, gamehost::Execution& e, const gamehost::Command& c) {
          return executor_->Execute(ctx, &e, c);
        });
    auto dispatcher = gamehost::Dispatcher::New(&journal(), guard_.get(), handlers, nullptr);
    ASSERT_TRUE(dispatcher) << dispatcher.error().Message();
    dispatcher_ = std::move(*dispatcher);
  }

  // Runs and acknowledges a deletion of the given scope.
  void deleteBy(std::uint32_t scope, std::string_view id) {
    gamehost::Command c = del::testutil::directoryDeletionCommand(kStorageHost, kOwner, kInstance, id);
    std::get<gamehost::DeleteResourcePayload>(*c.Payload).InstanceDeletionIntent->DeletionScope = scope;
    auto got = dispatcher_->Dispatch(ctx_, c);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->InstanceDeletionResult);
    ASSERT_EQ(got.Outcome.Result->State, 1u);
    ASSERT_FALSE(gamehost::MarkAcknowledged(journal(), ctx_, id, gamehost::fixtures::T0() + std::chrono::hours(1)));
  }

  // A fresh root holding only its marker, and the BOUND record naming it.
  void freshRoot() {
    stdfs::remove_all(root());
    stdfs::create_directory(root());
    std::ofstream(marker(), std::ios::binary) << is::MarkerJSON(bound_.Binding);
    auto r = bound_;
    r.RootIdentity = localGameHostRootIdentity(root()).value();
    Tamper("DELETE FROM instance_storage_bindings");
    ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, r.Sequence - 1, r));
  }

  std::string marker() const { return root() + "/.quillbrook-instance.json"; }
  std::int64_t records() { return Scalar<std::int64_t>("SELECT count(*) FROM instance_storage_bindings"); }
  std::int64_t markedDeleted() {
    return Scalar<std::int64_t>("SELECT count(*) FROM instance_storage_bindings WHERE directory_deleted=1");
  }

  gamehost::InstanceStorageRecord bound_;
  std::shared_ptr<PassingController> controller_ = std::make_shared<PassingController>();
  std::unique_ptr<del::DeletionExecutor> executor_;
  std::unique_ptr<gamehost::JournalGuard> guard_;
  std::unique_ptr<gamehost::Dispatcher> dispatcher_;
};

TEST_F(FinalizeDeletedStorageTest, AVerifiedDeletionRemovesOnlyARootThatIsStillTheInstancesAlone) {
  deleteBy(gamehost::deletionwire::DirectoryScope, kAbsenceCommand);
  auto record = gamehost::Record(journal(), ctx_, kAbsenceCommand);
  ASSERT_TRUE(record && record->Result->InstanceDeletionResult->RootAbsenceEvidence) << "the absence was proved";

  enum class Then { Released, Refused, MarkedDeleted };
  struct tc {
    std::string name;
    std::function<void()> arrange;
    Then then;
    bool rootStays;
  };
  const std::string good = is::MarkerJSON(bound_.Binding);
  const std::vector<tc> cases = {
      {"root already gone", [&] { stdfs::remove_all(root()); }, Then::Released, false},
      {"root empty", [&] { stdfs::remove(marker()); }, Then::Released, false},
      {"root with its marker only", [] {}, Then::Released, false},
      {"marker differs by one byte",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 1;
         std::ofstream(marker(), std::ios::binary | std::ios::trunc) << bad;
       },
       Then::Refused, true},
      {"marker is a directory",
       [&] {
         stdfs::remove(marker());
         stdfs::create_directory(marker());
       },
       Then::Refused, true},
      {"marker is a symbolic link",
       [&] {
         std::ofstream(parent_ + "/elsewhere.json", std::ios::binary) << good;
         stdfs::remove(marker());
         stdfs::create_symlink(parent_ + "/elsewhere.json", marker());
       },
       Then::Refused, true},
      {"marker and a file of the user's", [&] { std::ofstream(root() + "/notes.txt") << "mine"; },
       Then::MarkedDeleted, true},
      {"root is a symbolic link to a folder of the same content",
       [&] {
         stdfs::rename(root(), parent_ + "/real");
         stdfs::create_directory_symlink(parent_ + "/real", root());
       },
       Then::Refused, true},
      {"root replaced by another folder",
       [&] {
         stdfs::rename(root(), parent_ + "/real");
         stdfs::create_directory(root());
         std::ofstream(marker(), std::ios::binary) << good;
       },
       Then::Refused, true},
      {"parent replaced at its path",
       [&] {
         replaceParent();
         stdfs::rename(parent_ + "-moved/" + std::string(kInstance), root());
       },
       Then::Refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshRoot();
    c.arrange();
    Error got = finalizeDeletedStorage(ctx_, journal(), kAbsenceCommand);
    switch (c.then) {
      case Then::Released:
        EXPECT_FALSE(got) << got.Message();
        EXPECT_EQ(records(), 0) << "the record is released";
        break;
      case Then::Refused:
        EXPECT_TRUE(Is(got, gamehost::ErrUnsafeStorageRoot)) << got.Message();
        EXPECT_EQ(records(), 1);
        EXPECT_EQ(markedDeleted(), 0) << "the deletion stays pending";
        break;
      case Then::MarkedDeleted:
        EXPECT_FALSE(got) << got.Message();
        EXPECT_EQ(markedDeleted(), 1);
        EXPECT_TRUE(stdfs::exists(marker())) << "nothing of a shared folder is removed";
        break;
    }
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(root())), c.rootStays);
    // Put the parent back where a case moved it.
    if (stdfs::exists(parent_ + "-moved")) {
      stdfs::rename(root(), parent_ + "-moved/" + std::string(kInstance));
      restoreParent();
    }
    if (stdfs::is_symlink(root())) stdfs::remove(root());
    stdfs::remove_all(parent_ + "/real");
  }

  // Without a record, or for a command that deleted nothing, nothing is done.
  Tamper("DELETE FROM instance_storage_bindings");
  EXPECT_FALSE(finalizeDeletedStorage(ctx_, journal(), kAbsenceCommand));
  freshRoot();
  EXPECT_TRUE(finalizeDeletedStorage(ctx_, journal(), "0190f5b2-7c3d-7a4e-8f00-1000000000ff"))
      << "an unknown command is a journal error";
  EXPECT_EQ(records(), 1);
}

TEST_F(FinalizeDeletedStorageTest, ADirectDeletionRetiresTheRecordAndRemovesOnlyARootWithItsMarkerAlone) {
  deleteBy(gamehost::deletionwire::DirectScope, kDirectCommand);
  auto record = gamehost::Record(journal(), ctx_, kDirectCommand);
  ASSERT_TRUE(record && record->Result->InstanceDeletionResult->DirectOutcome);
  ASSERT_EQ(record->Result->InstanceDeletionResult->DirectOutcome->CleanupState, "CLEANED");

  freshRoot();
  ASSERT_FALSE(finalizeDeletedStorage(ctx_, journal(), kDirectCommand));
  EXPECT_FALSE(stdfs::exists(root())) << "marker and root are removed";
  EXPECT_EQ(records(), 0);

  // Something of the user's beside the marker: the root stays, the record
  // is retired all the same.
  freshRoot();
  std::ofstream(root() + "/notes.txt") << "mine";
  ASSERT_FALSE(finalizeDeletedStorage(ctx_, journal(), kDirectCommand));
  EXPECT_TRUE(stdfs::exists(marker()));
  EXPECT_TRUE(stdfs::exists(root() + "/notes.txt"));
  EXPECT_EQ(records(), 0);

  // A marker of another binding is not removed either.
  freshRoot();
  std::ofstream(marker(), std::ios::binary | std::ios::trunc) << "{}";
  ASSERT_FALSE(finalizeDeletedStorage(ctx_, journal(), kDirectCommand));
  EXPECT_TRUE(stdfs::exists(marker()));
  EXPECT_EQ(records(), 0);
}

}  // namespace
}  // namespace qb::desktop::service
