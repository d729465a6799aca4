// Custom instance storage of the local game host: the instance resolver
// that creates, publishes and re-verifies an instance's own root on the
// parent folder its user chose, and the pre-command check that ends a
// command whose instance files vanished.
//
// A root is made in a staging directory next to its final place (born
// with its access, the marker flushed inside), its identity recorded in the
// journal, and only then renamed into place without replacing anything;
// whatever step a stop interrupts, the next resolution finds the journal
// and the disk in one of these states and goes on from there.
#include "desktop/service/gamehost/gamehost_instance_storage.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/uuid/uuid.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/directory_chain.h"
#include "platform/instance_root.h"
#include "platform/protected_folder.h"
#include "platform/tree_access.h"

namespace qb::desktop::service {

namespace is = gamehost::instancestorage;
namespace gamekind = gamehost::adapter::gamekind;

namespace {

constexpr std::size_t kMarkerReadLimit = 2049;

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error coded(std::string_view code) { return is::NewError(code); }

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string dirName(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

Error writeInstanceStorageRecord(gamehost::Journal& journal, const Context& ctx,
                                 gamehost::InstanceStorageRecord& record) {
  const std::uint64_t expected = record.Sequence;
  record.Sequence = expected + 1;
  if (Error err = gamehost::StoreInstanceStorage(journal, ctx, expected, record); err) {
    record.Sequence = expected;
    return err;
  }
  return {};
}

std::string storageDigest(std::string_view text) { return encoding::HexEncode(crypto::Sha256Sum(text)); }

bool pathContains(std::string_view root, std::string_view target) {
  const std::filesystem::path r(lowerASCII(root));
  const std::filesystem::path t(lowerASCII(target));
  if (r.is_absolute() != t.is_absolute()) return false;
  const std::filesystem::path rel = t.lexically_normal().lexically_relative(r.lexically_normal());
  if (rel.empty()) return false;
  const std::string text = rel.string();
  if (text == ".." || text.starts_with("../")) return false;
  return !rel.is_absolute();
}

bool pathsOverlap(std::string_view a, std::string_view b) { return pathContains(a, b) || pathContains(b, a); }

namespace {

// The games whose native mods the service deploys into their instances.
constexpr std::string_view kManagedModGames[] = {gamekind::kPalworld};

}  // namespace

bool managesInstanceModFiles(std::string_view game_id) {
  return std::find(std::begin(kManagedModGames), std::end(kManagedModGames), game_id) != std::end(kManagedModGames);
}

Result<std::shared_ptr<const gamehost::DirectoryLayout>> openCustomInstanceLayout(const Context& ctx,
                                                                                   const std::string& root,
                                                                                   fs::Dir held, bool unrestricted) {
  auto platform = QB_TRY(gamehost::newHeldDirectoryPlatform(root, std::move(held)));
  gamehost::DirectoryLayout layout = QB_TRY(gamehost::OpenDirectoryLayout(
      ctx, gamehost::StorageRootCandidate{std::string(kLocalGameHostRootID), 1}, platform));
  // The local users may write in the root of an instance whose files are
  // theirs: the service gives their group that entry itself.
  const std::optional<gid_t> users = unrestricted ? platform::LocalUsersGroup() : std::nullopt;
  return std::make_shared<const gamehost::DirectoryLayout>(layout.WithDirectInstance(true)
                                                               .WithInstanceResolver(gamehost::InstanceLayoutResolver())
                                                               .WithInstanceRootOpenTo(users));
}

Result<std::shared_ptr<const gamehost::DirectoryLayout>> LocalGameHostRuntime::resolveInstanceLayout(
    const Context& ctx, std::string_view instance_id) const {
  sync::MutexLock storage(instanceStorageMu_);
  return resolveCustomInstanceLayout(ctx, *journal_, Identity(), random_, instance_id);
}

Result<gamehost::BeforeExecuteAnswer> LocalGameHostRuntime::ControlFace::CheckLocalInstanceFiles(
    const Context& ctx, const std::function<Result<gamehost::CommandResult>(const Context&)>& completeMissing,
    const std::function<gamehost::CommandResult(const gamehost::Command&)>& refuseUnsafe,
    const gamehost::Command& command) const {
  return core_->CheckLocalInstanceFiles(ctx, completeMissing, refuseUnsafe, command);
}

Result<gamehost::BeforeExecuteAnswer> LocalGameHostRuntime::CheckLocalInstanceFiles(
    const Context& ctx, const std::function<Result<gamehost::CommandResult>(const Context&)>& completeMissing,
    const std::function<gamehost::CommandResult(const gamehost::Command&)>& refuseUnsafe,
    const gamehost::Command& command) const {
  // The check takes no storage lock: it only reads, under the tree lock.
  gamehost::BeforeExecuteAnswer missing = QB_TRY(checkCustomInstanceFiles(ctx, *journal_, completeMissing, command));
  if (missing.Handled) return missing;
  return judgeInstanceFoldersBefore(ctx, ManagedLayout(), Logger(), refuseUnsafe, command);
}

Result<std::shared_ptr<const gamehost::DirectoryLayout>> resolveCustomInstanceLayout(
    const Context& ctx, gamehost::Journal& journal, const gamehost::NodeIdentity& node, crypto::RandomSource& random,
    std::string_view instance_id) {
  using Layout = std::shared_ptr<const gamehost::DirectoryLayout>;
  if (node.HostID.empty()) return Layout();
  auto snapshots = gamehost::guardSnapshots(journal, ctx, node.HostID);
  if (!snapshots) {
    if (instance_id == kHostCapacityProbe) return Layout();
    return Fail(snapshots.error());
  }
  const gamehost::DesiredInstance* desired = nullptr;
  for (const auto& instance : snapshots->first.Instances) {
    if (instance.InstanceID == instance_id) {
      desired = &instance;
      break;
    }
  }
  const bool listed = desired != nullptr;
  const bool deleting = listed && desired->State == gamehost::DesiredDeleted;

  auto stored = QB_TRY(gamehost::InstanceStorage(journal, ctx, instance_id));
  if (stored && stored->InstanceRemoved && listed) return Fail(coded(is::CodeBindingMissing));
  is::Binding expected;
  if (!listed || !desired->StorageBinding) {
    if (!stored || stored->State != gamehost::InstanceStorageBound) return Layout();
    if (listed) return Fail(coded(is::CodeBindingMissing));
    expected = stored->Binding;
  } else {
    if (!stored) return Fail(coded(is::CodeBindingMissing));
    expected = *desired->StorageBinding;
  }
  gamehost::InstanceStorageRecord record = std::move(*stored);
  if (record.Binding != expected || record.HostID != node.HostID || record.OwnerID != node.OwnerAccountID) {
    return Fail(coded(is::CodeBindingMissing));
  }
  if (record.Binding.ManagedModFiles && (record.UserFilesUnrestricted || !managesInstanceModFiles(record.GameID))) {
    return Fail(coded(is::CodeBindingMissing));
  }

  // Held until the end: nothing from the parent up to the file system root
  // may be replaced unnoticed while the root is made and checked (every
  // step under it checks the held chain again).
  auto tree = platform::OpenDirectoryChain(record.Parent, platform::ChainAccess::Readable);
  if (!tree) return Fail(coded(is::CodeUnsafe));
  auto parent = inspectHeldInstanceParent(*tree);
  if (!parent || parent->Identity != record.ParentIdentity ||
      is::VolumeDigest(node.HostID, parent->Volume) != record.Binding.VolumeDigest) {
    return Fail(coded(is::CodeUnsafe));
  }
  if (deleting && (record.RootIdentity.empty() || !record.StagingPath.empty())) {
    return Fail(coded(is::CodeBindingMissing));
  }
  const std::string rootName(instance_id);
  if (record.Path != gamehost::instanceStoragePath(record.Parent, instance_id)) return Fail(coded(is::CodeUnsafe));

  // The parent belongs to the user, who can rename what is in it at any
  // moment: a child is judged by the handle it was opened as, never looked
  // up again by its path.
  auto openChild = [&](const std::string& name) -> Result<std::pair<fs::Dir, std::string>> {
    fs::Dir dir = QB_TRY(platform::OpenInstanceDirectory(*tree, name));
    std::string identity = QB_TRY(gamehost::DirectoryIdentityOf(dir));
    return std::pair{std::move(dir), std::move(identity)};
  };

  if (record.RootIdentity.empty()) {
    auto present = platform::ChildExists(*tree, rootName);
    if (!present || *present) return Fail(coded(is::CodeTargetExists));
    auto suffix = uuid::NewV4(random);
    if (!suffix) return Fail(suffix.error());
    const std::string stagingName = std::string(kInstanceStagingPrefix) + suffix->String();
    const auto access = record.UserFilesUnrestricted ? platform::InstanceRootAccess::Unrestricted
                                                     : platform::InstanceRootAccess::ManagedMods;
    auto made = platform::CreateInstanceDirectory(*tree, stagingName, access);
    if (!made) {
      return Fail(coded(Is(made.error(), platform::ErrInstanceRootSubstituted) ? is::CodeUnsafe
                                                                                : is::CodeNotWritable));
    }
    const std::string stagingPath = (std::filesystem::path(record.Parent) / stagingName).string();
    const std::string identity = QB_TRY(gamehost::DirectoryIdentityOf(*made));
    if (Error err = platform::CreateDurableFile(*made, kInstanceMarkerName, is::MarkerJSON(record.Binding)); err) {
      return Fail(coded(is::CodeUnsafe));
    }
    record.StagingPath = stagingPath;
    record.State = std::string(gamehost::InstanceStorageBound);
    record.RootIdentity = identity;
    QB_CHECK(writeInstanceStorageRecord(journal, ctx, record));
  }

  if (!record.StagingPath.empty()) {
    if (dirName(record.StagingPath) != record.Parent) return Fail(coded(is::CodeUnsafe));
    auto present = platform::ChildExists(*tree, rootName);
    if (present && !*present) {
      auto staged = openChild(baseName(record.StagingPath));
      if (!staged || staged->second != record.RootIdentity) return Fail(coded(is::CodeUnsafe));
      if (platform::RenameNoReplace(*tree, baseName(record.StagingPath), rootName)) {
        return Fail(coded(is::CodeTargetExists));
      }
    }
    // What now stands at the root's name must be the directory made, not
    // one put in place of the staging directory before the rename.
    auto published = openChild(rootName);
    if (!published || published->second != record.RootIdentity) return Fail(coded(is::CodeUnsafe));
    record.StagingPath.clear();
    QB_CHECK(writeInstanceStorageRecord(journal, ctx, record));
  }

  auto root = openChild(rootName);
  if (!root || root->second != record.RootIdentity) return Fail(coded(is::CodeUnsafe));
  auto marker = platform::ReadSmallFile(root->first, kInstanceMarkerName, kMarkerReadLimit);
  if (!marker || *marker != is::MarkerJSON(record.Binding)) return Fail(coded(is::CodeUnsafe));
  // The layout works below the root held and proved here: the user who
  // owns the parent may swap the root's name for another folder at any
  // moment after this check.
  auto layout = openCustomInstanceLayout(ctx, record.Path, std::move(root->first), record.UserFilesUnrestricted);
  if (!layout) return Fail(coded(is::CodeUnsafe));
  return std::move(*layout);
}

Result<gamehost::BeforeExecuteAnswer> judgeInstanceFoldersBefore(
    const Context& ctx, const gamehost::DirectoryLayout& layout, const log::Logger& logger,
    const std::function<gamehost::CommandResult(const gamehost::Command&)>& refuse, const gamehost::Command& command) {
  using Type = gamehost::CommandType;
  // The roads that act on an instance's folders or on what runs from them.
  static constexpr Type kActing[] = {Type::StartInstance, Type::StopInstance,   Type::RestartInstance,
                                     Type::ApplyConfig,   Type::ApplyResourcePolicy, Type::UpdateInstance,
                                     Type::MutateMods,    Type::CreateBackup,   Type::RestoreBackup,
                                     Type::DeleteInstance, Type::Install,       Type::Rollback};
  const gamehost::BeforeExecuteAnswer notHandled;
  if (std::find(std::begin(kActing), std::end(kActing), command.Type) == std::end(kActing)) return notHandled;
  if (gamehost::validateManagedPathIdentifier("instance ID", command.TargetID)) return notHandled;
  // The service itself lets the game's account and the local users write
  // in the folders it hands to the game.
  const std::optional<std::uint32_t> game = QB_TRY(gamehost::hostplatform::InstanceAccountUID(command.TargetID));
  const Error refused = layout.JudgeInstanceFolders(ctx, command.TargetID, game, platform::LocalUsersGroup());
  if (!Is(refused, platform::ErrNotOwnFolder)) return notHandled;
  logger.Error("instance folder another account may change: the command is refused until it is closed",
               {{"component", "desktop_service"},
                {"event_name", "local_gamehost_instance_folder_refused"},
                {"command_id", command.ID},
                {"command_type", std::string(gamehost::String(command.Type))},
                {"instance_id", command.TargetID},
                {"error", refused}});
  return gamehost::BeforeExecuteAnswer{refuse(command), true};
}

Result<gamehost::BeforeExecuteAnswer> checkCustomInstanceFiles(
    const Context& ctx, gamehost::Journal& journal,
    const std::function<Result<gamehost::CommandResult>(const Context&)>& completeMissing,
    const gamehost::Command& command) {
  const gamehost::BeforeExecuteAnswer notHandled;
  if (command.Type == gamehost::CommandType::DeleteInstance) return notHandled;
  auto stored = QB_TRY(gamehost::InstanceStorage(journal, ctx, command.TargetID));
  if (!stored || !stored->UserFilesUnrestricted || stored->State != gamehost::InstanceStorageBound ||
      stored->HostID != command.HostID || !stored->StagingPath.empty()) {
    return notHandled;
  }
  // A root that cannot be verified is left to the command itself.
  auto tree = platform::OpenDirectoryChain(stored->Parent, platform::ChainAccess::Readable);
  if (!tree) return notHandled;
  auto parent = inspectHeldInstanceParent(*tree);
  if (!parent || parent->Identity != stored->ParentIdentity ||
      is::VolumeDigest(command.HostID, parent->Volume) != stored->Binding.VolumeDigest) {
    return notHandled;
  }
  auto present = platform::ChildExists(*tree, baseName(stored->Path));
  if (!present || *present || dirName(stored->Path) != stored->Parent) return notHandled;
  // The root is gone while its parent is intact.
  gamehost::CommandResult result = QB_TRY(completeMissing(ctx));
  return gamehost::BeforeExecuteAnswer{std::move(result), true};
}

}  // namespace qb::desktop::service
