// Custom instance storage around a deletion: the layout a creation clean-up
// removes from (the instance's own root, or the staging folder it never
// left, on the chosen parent), and the finalisation once the control
// server acknowledged the deletion: the root proved to be still exactly
// the directory its record names, its marker and the emptied root removed,
// the parent made durable, and the record retired. A root that holds
// anything but its marker is left as it is and only recorded as deleted.
#include <filesystem>

#include "desktop/service/gamehost/gamehost_instance_storage.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/directory_chain.h"
#include "platform/instance_root.h"

namespace qb::desktop::service {
namespace {

namespace is = gamehost::instancestorage;
namespace fsys = std::filesystem;

constexpr std::uint64_t kMarkerReadLimit = 2049;

Error unsafe(std::string_view what) { return Errorf("%w: %s", gamehost::ErrUnsafeStorageRoot, what); }

bool notFound(const Error& err) {
  if (Is(err, fs::ErrNotFound)) return true;
  const fs::PathError* p = As<fs::PathError>(err);
  return p != nullptr && p->code == ENOENT;
}

// The directory name in the held parent, opened without following a link,
// and its identity read from that handle: what is judged is what is used.
struct HeldChild {
  fs::Dir dir;
  std::string identity;
};
Result<HeldChild> openHeldChild(const platform::DirectoryChain& tree, std::string_view name) {
  fs::Dir dir = QB_TRY(platform::OpenInstanceDirectory(tree, name));
  std::string identity = QB_TRY(gamehost::DirectoryIdentityOf(dir));
  return HeldChild{std::move(dir), std::move(identity)};
}

std::string leafName(const std::string& path) { return fsys::path(path).filename().string(); }

}  // namespace

// Re-creates the marker exclusively, written and flushed; every step runs
// and their errors are joined.
Error restoreDeletedInstanceMarker(const fs::Dir& root, std::string_view content) {
  Result<fs::File> created = root.CreateFile(fs::RelPath::MustParse(kInstanceMarkerName), 0600);
  if (!created) return created.error();
  Error written = created->Write(content);
  Error synced = created->Sync();
  Error closed = created->Close();
  return Join(Join(written, synced), closed);
}

// The removal made durable: on Linux, the flush of the parent directory
// whose entry changed.
Error flushLocalInstanceDeletion(const fs::Dir& parent) { return parent.Sync(); }

Result<std::shared_ptr<const gamehost::DirectoryLayout>> creationCleanupLayout(const Context& ctx,
                                                                                gamehost::Journal& journal,
                                                                                const gamehost::NodeIdentity& node,
                                                                                std::string_view instance_id) {
  using Layout = std::shared_ptr<const gamehost::DirectoryLayout>;
  auto stored = QB_TRY(gamehost::InstanceStorage(journal, ctx, instance_id));
  auto snapshots = QB_TRY(gamehost::guardSnapshots(journal, ctx, node.HostID));
  const gamehost::DesiredInstance* marked = nullptr;
  for (const auto& in : snapshots.first.Instances) {
    if (in.InstanceID != instance_id || in.State != gamehost::DesiredDeleted) continue;
    if (!stored && !in.StorageBinding) return Layout();
    if (stored && in.StorageBinding && *in.StorageBinding == stored->Binding) marked = &in;
  }
  if (!stored || marked == nullptr) return Fail(is::NewError(is::CodeBindingMissing));
  const gamehost::InstanceStorageRecord& r = *stored;
  if (r.HostID != node.HostID || r.OwnerID != node.OwnerAccountID ||
      r.Path != gamehost::instanceStoragePath(r.Parent, instance_id)) {
    return Fail(is::NewError(is::CodeUnsafe));
  }
  // The parent belongs to the user, who can rename what is in it at any
  // moment: it is held from the file system root down, the roots in it are
  // judged on the handles they were opened as, and the layout works below
  // the held parent, never through its path again.
  auto tree = platform::OpenDirectoryChain(r.Parent, platform::ChainAccess::Readable);
  if (!tree) return Fail(is::NewError(is::CodeUnsafe));
  auto parent = inspectHeldInstanceParent(*tree);
  if (!parent || parent->Identity != r.ParentIdentity ||
      is::VolumeDigest(node.HostID, parent->Volume) != r.Binding.VolumeDigest) {
    return Fail(is::NewError(is::CodeUnsafe));
  }
  std::string cleanup = r.Path;
  auto root_present = platform::ChildExists(*tree, leafName(r.Path));
  if (!root_present) return Fail(is::NewError(is::CodeUnsafe));
  const bool root_exists = *root_present;
  if (root_exists) {
    auto root = openHeldChild(*tree, leafName(r.Path));
    if (!root || r.RootIdentity.empty() || root->identity != r.RootIdentity) return Fail(is::NewError(is::CodeUnsafe));
  }
  if (!r.StagingPath.empty()) {
    if (fsys::path(r.StagingPath).parent_path().string() != r.Parent) return Fail(is::NewError(is::CodeUnsafe));
    auto staged = platform::ChildExists(*tree, leafName(r.StagingPath));
    if (!staged) return Fail(is::NewError(is::CodeUnsafe));
    if (*staged) {
      auto root = openHeldChild(*tree, leafName(r.StagingPath));
      if (!root || root->identity != r.RootIdentity || root_exists) return Fail(is::NewError(is::CodeUnsafe));
      cleanup = r.StagingPath;
    }
  }
  fs::Dir held = QB_TRY(tree->OpenDir());
  auto platform = QB_TRY(gamehost::newHeldDirectoryPlatform(r.Parent, std::move(held)));
  gamehost::DirectoryLayout layout = QB_TRY(gamehost::OpenDirectoryLayout(
      ctx, gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), 1}, platform));
  gamehost::DirectoryLayout narrowed = QB_TRY(layout.WithCreationCleanupRoot(ctx, cleanup, r.Path));
  return std::make_shared<const gamehost::DirectoryLayout>(std::move(narrowed));
}

Result<std::shared_ptr<const gamehost::DirectoryLayout>> LocalGameHostRuntime::resolveCreationCleanupLayout(
    const Context& ctx, std::string_view instance_id) const {
  sync::MutexLock storage(instanceStorageMu_);
  return creationCleanupLayout(ctx, *journal_, Identity(), instance_id);
}

Error finalizeDeletedStorage(const Context& ctx, gamehost::Journal& journal, std::string_view command_id) {
  gamehost::JournalRecord record = QB_TRY(gamehost::Record(journal, ctx, command_id));
  if (record.Command.Type != gamehost::CommandType::DeleteInstance || !record.Result ||
      !record.Result->InstanceDeletionResult) {
    return {};
  }
  const gamehost::InstanceDeletionResult& deletion = *record.Result->InstanceDeletionResult;
  if (record.Result->State != 1 && !deletion.DirectOutcome) return {};
  if (deletion.DirectOutcome) return finalizeDirectInstanceStorage(ctx, journal, record);

  const gamehost::Command& command = record.Command;
  auto stored = QB_TRY(gamehost::InstanceStorage(journal, ctx, command.TargetID));
  if (!stored) return {};
  const gamehost::InstanceStorageRecord& r = *stored;
  const bool verified = deletion.DirectoryEvidence || deletion.RootAbsenceEvidence;
  if (!(r.State == gamehost::InstanceStorageBound || verified) || r.HostID != command.HostID ||
      r.Path != gamehost::instanceStoragePath(r.Parent, command.TargetID)) {
    return unsafe("the storage record does not name this deletion's root");
  }
  // Held until the journal step: nothing between the parent and the file
  // system root may be replaced unnoticed.
  auto tree = platform::OpenDirectoryChain(r.Parent, platform::ChainAccess::Readable);
  if (!tree) return tree.error();
  auto inspected = inspectHeldInstanceParent(*tree);
  if (!inspected || inspected->Identity != r.ParentIdentity) return unsafe("the parent changed");
  fs::Dir parent = QB_TRY(tree->OpenDir());
  const fs::RelPath root_name = QB_TRY(fs::RelPath::Parse(std::string(command.TargetID)));
  const fs::RelPath marker_name = fs::RelPath::MustParse(kInstanceMarkerName);

  auto finish = [&]() -> Error {
    QB_CHECK(tree->Recheck());
    QB_CHECK(flushLocalInstanceDeletion(parent));
    return gamehost::deletion::ReleaseVerifiedDeletedInstanceStorage(journal, ctx, command_id);
  };
  Result<fs::FileInfo> root_info = parent.Lstat(root_name);
  if (!root_info) {
    if (notFound(root_info.error())) return finish();
    return unsafe("the root cannot be inspected");
  }
  if (root_info->type != fs::FileType::Directory) return unsafe("the root is not a real directory");
  Result<fs::Dir> opened = parent.OpenDir(root_name);
  if (!opened) return unsafe("the root cannot be opened");
  fs::Dir root = std::move(*opened);
  Result<std::string> root_identity = gamehost::DirectoryIdentityOf(root);
  if (!root_identity || *root_identity != r.RootIdentity) return unsafe("the root was replaced");
  if (!fs::SameFile(QB_TRY(root.Info()), *root_info)) return unsafe("the root was replaced");
  std::vector<fs::DirEntry> entries = QB_TRY(root.ReadDir());
  if (entries.empty()) {
    QB_CHECK(parent.Remove(root_name));
    return finish();
  }
  if (entries.size() != 1 || entries[0].name != kInstanceMarkerName) {
    // Something besides the marker: the folder is no longer the instance's
    // alone, so nothing of it is removed.
    return gamehost::deletion::MarkInstanceDirectoryDeleted(journal, ctx, command_id);
  }
  fs::FileInfo marker = QB_TRY(root.Lstat(marker_name));
  if (marker.type != fs::FileType::Regular) return unsafe("the marker is not a regular file");
  const std::string expected = is::MarkerJSON(r.Binding);
  {
    fs::File opened = QB_TRY(root.OpenFile(marker_name));
    Result<fs::FileInfo> info = opened.Info();
    Result<std::string> content = opened.ReadAll(kMarkerReadLimit);
    Error closed = opened.Close();
    if (!info || !content || closed || !fs::SameFile(*info, marker) || *content != expected) {
      return unsafe("the marker is not this instance's");
    }
  }
  QB_CHECK(root.Remove(marker_name));
  Error removed = parent.Remove(root_name);
  if (!removed) return finish();
  // Not removed (something appeared in it): the marker goes back into the
  // directory held, whatever now stands at its name.
  if (Error restored = restoreDeletedInstanceMarker(root, expected); restored) return Join(removed, restored);
  Result<std::vector<fs::DirEntry>> listed = root.ReadDir();
  if (!listed) return Join(removed, listed.error());
  if (listed->size() < 2) return removed;
  return gamehost::deletion::MarkInstanceDirectoryDeleted(journal, ctx, command_id);
}

Error finalizeDirectInstanceStorage(const Context& ctx, gamehost::Journal& journal,
                                    const gamehost::JournalRecord& record) {
  const gamehost::Command& command = record.Command;
  auto stored = QB_TRY(gamehost::InstanceStorage(journal, ctx, command.TargetID));
  if (!stored) return {};
  const gamehost::InstanceStorageRecord& r = *stored;
  if (r.HostID != command.HostID || r.Path != gamehost::instanceStoragePath(r.Parent, command.TargetID)) {
    return unsafe("the storage record does not name this deletion's root");
  }
  if (record.Result->InstanceDeletionResult->DirectOutcome->CleanupState == "CLEANED") {
    // Whatever these removals do, the record is retired below; they work
    // only on the root this record made, held from the file system root
    // down and proved on its handle, never on what its path names later.
    auto tree = platform::OpenDirectoryChain(r.Parent, platform::ChainAccess::Readable);
    Result<HeldChild> root = tree ? openHeldChild(*tree, std::string(command.TargetID))
                                  : Result<HeldChild>(Fail(tree.error()));
    Result<std::vector<fs::DirEntry>> listed =
        root && !r.RootIdentity.empty() && root->identity == r.RootIdentity
            ? root->dir.ReadDir()
            : Result<std::vector<fs::DirEntry>>(Fail(gamehost::ErrUnsafeStorageRoot));
    if (listed) {
      bool empty = listed->empty();
      if (listed->size() == 1 && (*listed)[0].name == kInstanceMarkerName &&
          (*listed)[0].type == fs::FileType::Regular) {
        const fs::RelPath marker = fs::RelPath::MustParse(kInstanceMarkerName);
        Result<std::string> content = root->dir.ReadFile(marker, kMarkerReadLimit);
        if (content && *content == is::MarkerJSON(r.Binding) && !root->dir.Remove(marker)) empty = true;
      }
      if (empty) {
        Result<fs::Dir> parent = tree->OpenDir();
        Result<fs::RelPath> name = fs::RelPath::Parse(std::string(command.TargetID));
        if (parent && name) (void)parent->Remove(*name);
      }
    }
  }
  return gamehost::deletion::RetireDirectDeletedInstanceStorage(journal, ctx, command.ID);
}

Error LocalGameHostRuntime::FinalizeDeletedInstanceStorage(const Context& ctx, std::string_view command_id) {
  sync::MutexLock storage(instanceStorageMu_);
  return finalizeDeletedStorage(ctx, *journal_, command_id);
}

Error LocalGameHostRuntime::FinishAcknowledgedLocalDeletions(const Context& ctx, std::string_view host_id) {
  std::vector<std::string> ids = QB_TRY(gamehost::deletion::AcknowledgedLocalDeletions(*journal_, ctx, host_id));
  std::vector<Error> failures;
  for (const std::string& id : ids) {
    if (Error err = gamehost::deletion::ReconcileCompletedDeletionActual(*journal_, ctx, id); err) {
      failures.push_back(err);
      continue;
    }
    if (Error err = FinalizeDeletedInstanceStorage(ctx, id); err) failures.push_back(err);
  }
  if (failures.empty()) return {};
  return Join(failures);
}

}  // namespace qb::desktop::service
