// The custom instance storage tests' fixture: a real journal, a chosen
// parent folder on real disk, the node that owns it, and makers of a
// prepared storage record and of the desired state that lists it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/random.h"
#include "desktop/service/gamehost/gamehost_instance_storage.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::desktop::service::storagetest {

namespace stdfs = std::filesystem;
namespace is = gamehost::instancestorage;

constexpr std::string_view kStorageHost = "0190f5b2-7c3d-7a4e-8f00-00000000000a";
constexpr std::string_view kOwner = "0190f5b2-7c3d-7a4e-8f00-00000000000b";
constexpr std::string_view kInstance = "0190f5b2-7c3d-7a4e-8f00-0123456789ab";
constexpr std::string_view kCandidate = "0190f5b2-7c3d-7a4e-8f00-0123456789ac";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened
// yields an empty string, not an error.
inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The helpers are tied to kInstance. prepared() only builds a value and nothing reaches the
// journal before store(), so a case may alter the record in between.
class CustomInstanceStorageTest : public gamehost::fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    // Links in the temporary path are resolved first, so the parent's recorded path contains none.
    // The parent lies one level down, which leaves room to move it aside within the temporary
    // directory.
    parent_ = stdfs::canonical(parentDir_.path()).string() + "/games";
    stdfs::create_directory(parent_);
    node_.HostID = std::string(kStorageHost);
    node_.OwnerAccountID = std::string(kOwner);
    node_.BindingState = "BOUND";
  }

  // Reads the volume and identity of the parent as it is now, so the parent must exist, and a
  // folder swapped in later no longer matches the record.
  gamehost::InstanceStorageRecord prepared(bool unrestricted = true) {
    auto parent = inspectInstanceParent(parent_);
    EXPECT_TRUE(parent) << parent.error().Message();
    gamehost::InstanceStorageRecord r;
    // The binding's last field is the opposite of UserFilesUnrestricted below; both come from the
    // one argument and so cannot disagree.
    r.Binding = {std::string(kInstance), std::string(kCandidate), 1, is::VolumeDigest(kStorageHost, parent->Volume),
                 !unrestricted};
    r.GameID = unrestricted ? "valheim" : "palworld";
    r.HostID = std::string(kStorageHost);
    r.OwnerID = std::string(kOwner);
    r.OwnerSID = "S-1-22-1-1000";
    r.Parent = parent_;
    r.ParentIdentity = parent->Identity;
    r.Path = gamehost::instanceStoragePath(parent_, kInstance);
    r.UserFilesUnrestricted = unrestricted;
    r.State = std::string(gamehost::InstanceStoragePrepared);
    r.Sequence = 1;
    // The expiry counts from the fixture's clock, not from the system's time.
    r.ExpiresAt = clock_.Now() + std::chrono::minutes(10);
    return r;
  }

  void store(const gamehost::InstanceStorageRecord& r) {
    // The expected sequence is one below the record's own: a prepared record with sequence 1
    // expects 0, that is, nothing stored yet. An Error that tests false means success.
    ASSERT_FALSE(gamehost::StoreInstanceStorage(journal(), ctx_, r.Sequence - 1, r));
  }

  // Saves a whole snapshot with this instance as the one it adds. Without a binding the instance
  // is listed as having no custom storage.
  void desire(std::optional<is::Binding> binding, std::uint64_t revision = 2,
              gamehost::DesiredProcessState state = gamehost::DesiredStopped) {
    auto snap = gamehost::fixtures::MakeDesired(std::string(kStorageHost), revision);
    snap.Instances.push_back(gamehost::DesiredInstance{.StorageBinding = std::move(binding),
                                                       .InstanceID = std::string(kInstance),
                                                       .Revision = 1,
                                                       .State = state});
    // A deleted instance is always fenced for its deletion.
    if (state == gamehost::DesiredDeleted) {
      snap.Fences.push_back({.Kind = gamehost::FenceInstanceDeletion, .ResourceKind = "INSTANCE",
                             .TargetID = std::string(kInstance), .Revision = 1, .Disposition = "DESTROY"});
    }
    Error saved = gamehost::SaveDesired(journal(), ctx_, snap);
    ASSERT_FALSE(saved) << saved.Message();
  }

  Result<std::shared_ptr<const gamehost::DirectoryLayout>> resolve() {
    return resolveCustomInstanceLayout(ctx_, journal(), node_, random_, kInstance);
  }

  gamehost::InstanceStorageRecord record() {
    // The first value() unwraps the read and the second the record itself, so a record must have
    // been stored before this is called.
    return gamehost::InstanceStorage(journal(), ctx_, kInstance).value().value();
  }

  // Spelled out here instead of asking instanceStoragePath(), so a change in where the record puts
  // the root makes cases fail.
  std::string root() const { return parent_ + "/" + std::string(kInstance); }

  // The parent swapped for another, empty folder at its path, and back.
  void replaceParent() {
    // The new folder has the old path but another identity, and the root inside the old parent
    // moves away with it.
    stdfs::rename(parent_, parent_ + "-moved");
    stdfs::create_directory(parent_);
  }
  void restoreParent() {
    // The substitute must go first, because a rename cannot replace a directory that has entries.
    stdfs::remove_all(parent_);
    stdfs::rename(parent_ + "-moved", parent_);
  }

  Context ctx_ = Background();
  test::TempDir parentDir_;
  std::string parent_;
  gamehost::NodeIdentity node_;
  crypto::RandomSource& random_ = crypto::SystemRandom();
};

}  // namespace qb::desktop::service::storagetest
