// The service side of the desktop's instance storage request: it checks the
// parent folder the user chose for a new instance, records the instance's
// storage binding with a compare-and-set on its sequence, and signs the
// short-lived storage proof that the desktop application hands on to the
// control server. The binding becomes BOUND only later, when the desired
// state names it (the instance resolver).
#include <filesystem>

#include "base/encoding/hex.h"
#include "base/json/value.h"
#include "base/uuid/uuid.h"
#include "desktop/ipc/messages_directory.h"
#include "desktop/service/gamehost/gamehost_instance_storage.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/instancestorage/volume.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/resources.h"
#include "gamehost/running/runtime/supervisor.h"
#include "platform/directory_chain.h"
#include "platform/instance_root.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

namespace is = gamehost::instancestorage;
namespace gamekind = gamehost::adapter::gamekind;

namespace {

constexpr std::size_t kMaximumPreparedBindings = 64;
constexpr auto kPreparationLifetime = std::chrono::seconds(600);

Error coded(std::string_view code) { return is::NewError(code); }

bool noRows(const Error& err) { return Is(err, sqlite::ErrNoRows); }

// What the desktop sees of a record; the space and times come from its last
// proof, all zero when that does not decode.
ipc::InstanceStorageResponse projection(const gamehost::InstanceStorageRecord& record) {
  ipc::InstanceStorageResponse out;
  out.Reference = record.Binding.reference();
  out.DisplayPath = record.Path;
  out.VolumeLabel = instanceVolumeLabel(record.Parent);
  if (auto proof = is::Inspect(record.LastProof); proof) {
    out.TotalBytes = proof->TotalBytes;
    out.AvailableBytes = proof->AvailableBytes;
    out.ObservedAt = proof->ObservedAt;
    out.ExpiresAt = proof->ExpiresAt;
  }
  out.PendingBody = record.CreateBody;
  out.PendingOperation = record.CreateOperation;
  out.Proof = record.LastProof;
  return out;
}

// The create request the desktop will send: the fields that must name this
// binding, the rest ignored.
Error checkCreateBody(const gamehost::InstanceStorageRecord& record, const ipc::InstanceStorageRequest& request) {
  if (!is::ValidID(request.CreateOperation)) return coded(is::CodeUnsafe);
  auto body = json::Parse(request.CreateBody.text);
  if (!body || !body->is_object()) return coded(is::CodeUnsafe);
  auto text = [&](const json::Value& v, std::string_view key) -> std::optional<std::string> {
    const json::Value* m = v.Find(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->string_value();
  };
  const json::Value* storage = body->Find("instance_storage");
  if (storage == nullptr || !storage->is_object()) return coded(is::CodeUnsafe);
  const json::Value* revision = storage->Find("candidate_revision");
  auto revisionValue = revision != nullptr && revision->is_number() && revision->Uint64() ? std::optional<std::uint64_t>(*revision->Uint64()) : std::nullopt;
  if (text(*body, "instance_id") != record.Binding.InstanceID || text(*body, "host_id") != record.HostID ||
      text(*body, "game_id") != record.GameID || !text(*body, "recommendation_revision") ||
      text(*storage, "instance_id") != record.Binding.InstanceID ||
      text(*storage, "candidate_id") != record.Binding.CandidateID ||
      revisionValue != std::optional<std::uint64_t>(record.Binding.CandidateRevision)) {
    return coded(is::CodeUnsafe);
  }
  return {};
}

std::string recommendationRevision(const ipc::InstanceStorageRequest& request) {
  auto body = json::Parse(request.CreateBody.text);
  if (!body || !body->is_object()) return {};
  const json::Value* m = body->Find("recommendation_revision");
  return m != nullptr && m->is_string() ? m->string_value() : std::string();
}

// The proof keeps the 5 GiB floor even above a smaller volume's size, so
// that signing refuses a volume too small for an instance.
std::uint64_t reserveFor(std::uint64_t total) {
  return std::max<std::uint64_t>(gamehost::runtime::HostObservedStorageReserveBytes(total), 5ull << 30);
}

}  // namespace

Result<ipc::InstanceStorageResponse> LocalGameHostRuntime::prepareInstanceStorage(
    const Context& ctx, std::string_view callerSID, std::string_view deviceID,
    const ipc::InstanceStorageRequest& request) {
  std::lock_guard storage(instanceStorageMu_);
  gamehost::Journal& journal = *journal_;
  const std::string& action = request.Action;
  const std::string serviceRoot = serviceLayout_.RootIdentity().first;
  const std::string defaultParent =
      (std::filesystem::path(serviceRoot).parent_path() / "game-instances").string();
  const gamehost::NodeIdentity node = Identity();

  // 1-2: a pending draft of the same user and game answers at once.
  if ((action == "PREPARE" || action == "DESCRIBE" || action == "CHECK_DRAFT") && !request.GameID.empty()) {
    for (const auto& record : QB_TRY(gamehost::InstanceStorageRecords(journal, ctx, request.HostID))) {
      if (record.OwnerSID == callerSID && record.OwnerID == node.OwnerAccountID && record.GameID == request.GameID &&
          !record.CreateBody.empty()) {
        ipc::InstanceStorageResponse out = projection(record);
        if (action == "DESCRIBE") out.Draft = ipc::InstanceStorageDescription{defaultParent};
        return out;
      }
    }
  }
  if (action == "DESCRIBE") {
    ipc::InstanceStorageResponse out;
    out.Draft = ipc::InstanceStorageDescription{defaultParent};
    return out;
  }

  // 3-6.
  auto stored = QB_TRY(gamehost::InstanceStorage(journal, ctx, request.InstanceID));
  if (stored && (stored->HostID != request.HostID || stored->OwnerID != node.OwnerAccountID ||
                 stored->OwnerSID != callerSID)) {
    return Fail(coded(is::CodeUnsafe));
  }
  if (action == "RELEASE") {
    QB_CHECK(gamehost::ReleaseInstanceStorage(journal, ctx, request.HostID, request.InstanceID));
    return ipc::InstanceStorageResponse{};
  }
  if ((action == "REQUEST" || action == "COMPLETE" || action == "REJECT") && !stored) {
    return Fail(coded(is::CodeSelectionStale));
  }

  std::optional<platform::DirectoryChain> tree;
  if (action == "REQUEST") {
    gamehost::InstanceStorageRecord record = *stored;
    QB_CHECK(checkCreateBody(record, request));
    if (!record.CreateBody.empty()) {
      if (record.CreateBody.text != request.CreateBody.text || record.CreateOperation != request.CreateOperation) {
        return Fail(coded(is::CodeUnsafe));
      }
    } else if (recommendationRevision(request).starts_with("v3.")) {
      auto proof = is::Inspect(record.LastProof);
      if (!proof || proof->ExpiresAt <= clock_.Now() || proof->binding.reference() != record.Binding.reference()) {
        return Fail(coded(is::CodeSelectionStale));
      }
      auto locked = platform::OpenDirectoryChain(record.Parent, platform::ChainAccess::Readable);
      if (!locked) return Fail(coded(is::CodeUnsafe));
      tree = std::move(*locked);
      auto parent = inspectHeldInstanceParent(*tree);
      if (!parent || parent->Identity != record.ParentIdentity ||
          is::VolumeDigest(request.HostID, parent->Volume) != record.Binding.VolumeDigest) {
        return Fail(coded(is::CodeSelectionStale));
      }
      auto present = platform::ChildExists(*tree, request.InstanceID);
      if (!present || *present) return Fail(coded(is::CodeTargetExists));
    }
    record.CreateBody = request.CreateBody;
    record.CreateOperation = request.CreateOperation;
    record.State = std::string(gamehost::InstanceStorageSubmitting);
    QB_CHECK(writeInstanceStorageRecord(journal, ctx, record));
    return ipc::InstanceStorageResponse{};
  }
  if (action == "COMPLETE" || action == "REJECT") {
    gamehost::InstanceStorageRecord record = *stored;
    record.CreateBody = {};
    record.CreateOperation.clear();
    if (action == "REJECT" && record.State == gamehost::InstanceStorageSubmitting) {
      record.State = std::string(gamehost::InstanceStoragePrepared);
    }
    QB_CHECK(writeInstanceStorageRecord(journal, ctx, record));
    return ipc::InstanceStorageResponse{};
  }

  // 10-11: CHECK_DRAFT, PREPARE, SELECT, REFRESH and SUBMIT prepare.
  auto makeDefault = [&]() -> Error {
    if (platform::MakeFolders(defaultParent, 0755)) return coded(is::CodeNotWritable);
    return {};
  };
  std::string chosen;
  if (action == "CHECK_DRAFT") {
    chosen = request.Parent.empty() ? defaultParent : request.Parent;
    if (chosen == defaultParent) QB_CHECK(makeDefault());
  } else if (stored && action != "PREPARE") {
    chosen = stored->Parent;
  } else {
    chosen = defaultParent;
    QB_CHECK(makeDefault());
  }
  if (action == "SELECT") chosen = request.Parent;
  if (!stored && action != "PREPARE" && action != "CHECK_DRAFT") return Fail(coded(is::CodeSelectionStale));
  if (stored && stored->State != gamehost::InstanceStoragePrepared && chosen != stored->Parent) {
    return Fail(coded(is::CodeSelectionStale));
  }

  // 12-17: where the root may go.
  std::string cleaned = std::filesystem::path(chosen).lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  const std::string target = gamehost::instanceStoragePath(cleaned, request.InstanceID);
  auto root = gamehost::LoadStorageRootState(journal, ctx);
  if (!root || root->State != gamehost::StorageRootReady) return Fail(coded(is::CodeUnavailable));
  if (!std::filesystem::path(cleaned).is_absolute() || pathsOverlap(target, root->Path) ||
      pathsOverlap(target, serviceRoot)) {
    return Fail(coded(is::CodeUnsafe));
  }
  auto selection = gamehost::DesktopRepository(journal, ctx);
  if (!selection && !noRows(selection.error())) return Fail(selection.error());
  if (selection && !selection->RepositoryID.empty()) {
    auto authorization = gamehost::RepositoryAuthorization(&journal, ctx, selection->RepositoryID);
    if (!authorization && !noRows(authorization.error())) return Fail(authorization.error());
    if (authorization && pathsOverlap(target, authorization->CanonicalRoot)) return Fail(coded(is::CodeUnsafe));
  }
  const Time now = clock_.Now();
  const auto listed = QB_TRY(gamehost::InstanceStorageRecords(journal, ctx, request.HostID));
  std::size_t live = 0;
  for (const auto& record : listed) {
    if (record.State != gamehost::InstanceStoragePrepared) continue;
    if (record.ExpiresAt < now) {
      QB_CHECK(gamehost::ReleaseInstanceStorage(journal, ctx, request.HostID, record.Binding.InstanceID));
    } else {
      ++live;
    }
  }
  if (!stored && live >= kMaximumPreparedBindings) return Fail(coded(is::CodeUnavailable));
  for (const auto& record : listed) {
    if (record.Binding.InstanceID != request.InstanceID && pathsOverlap(target, record.Path)) {
      return Fail(coded(is::CodeUnsafe));
    }
  }

  // 18-19: the parent is held from here to the last write.
  auto locked = platform::OpenDirectoryChain(cleaned, platform::ChainAccess::Readable);
  if (!locked) return Fail(coded(is::CodeUnsafe));
  tree = std::move(*locked);
  // Identity and volume of the parent held, not of whatever its path names
  // after the user renamed it.
  auto parent = inspectHeldInstanceParent(*tree);
  if (!parent) return Fail(coded(is::CodeUnsafe));
  // A parent the user named is the caller's own folder, as every folder a
  // desktop user names: the service makes the instance's root there and
  // gives the game's account passage through it, which it must never do in
  // another account's folder (or /root, /etc) on a caller's word. The
  // default parent is the service's.
  if (cleaned != std::filesystem::path(defaultParent).lexically_normal().string()) {
    auto held = tree->OpenDir();
    Error refused = held ? checkCallerFolderAt(*held, cleaned, callerSID) : held.error();
    if (refused) return Fail(Errorf("%w: %v", coded(is::CodeUnsafe), refused));
  }
  auto legacy = inspectInstanceParent(root->Path);
  if (!legacy) return Fail(coded(is::CodeUnavailable));

  // 20.
  gamehost::InstanceStorageRecord record;
  const std::string volumeDigest = is::VolumeDigest(request.HostID, parent->Volume);
  if (!stored || cleaned != stored->Parent) {
    auto candidate = uuid::NewV7();
    if (!candidate) return Fail(candidate.error());
    record.Binding = {request.InstanceID, candidate->String(), 1, volumeDigest, request.GameID == gamekind::kPalworld};
    record.GameID = request.GameID;
    record.HostID = request.HostID;
    record.OwnerID = node.OwnerAccountID;
    record.OwnerSID = std::string(callerSID);
    record.Parent = cleaned;
    record.ParentIdentity = parent->Identity;
    record.Path = target;
    record.UserFilesUnrestricted = !record.Binding.ManagedModFiles;
    record.State = std::string(gamehost::InstanceStoragePrepared);
    record.Sequence = stored ? stored->Sequence : 0;
  } else {
    record = *stored;
    if (record.ParentIdentity != parent->Identity || record.Binding.VolumeDigest != volumeDigest) {
      return Fail(coded(is::CodeSelectionStale));
    }
  }

  // 21-23.
  if (record.State == gamehost::InstanceStoragePrepared) {
    auto present = platform::ChildExists(*tree, request.InstanceID);
    if (!present) return Fail(coded(is::CodeNotWritable));
    if (*present) return Fail(coded(is::CodeTargetExists));
  }
  auto probe = uuid::NewV4(random_);
  if (!probe) return Fail(probe.error());
  if (platform::ProbeWritable(*tree, ".quillbrook-probe-" + probe->String())) return Fail(coded(is::CodeNotWritable));
  const std::filesystem::path base(target);
  auto capacity = native_->MeasureCapacity(
      ctx, gamehost::runtime::InstancePaths{target, (base / "install").string(), (base / "config").string(),
                                            (base / "save").string(), (base / "log").string(),
                                            (base / "tmp").string()});
  if (!capacity || !capacity->Complete) return Fail(coded(is::CodeUnavailable));

  // 24-25: the first write.
  if (action == "SUBMIT") record.State = std::string(gamehost::InstanceStorageSubmitting);
  record.ExpiresAt = now + kPreparationLifetime;
  QB_CHECK(writeInstanceStorageRecord(journal, ctx, record));

  // 26-28: the proof, signed with the host key (wiped on every way out).
  const gamehost::InstalledCredentialPair pair = QB_TRY(gamehost::LoadInstalledCredentialPair(journal, ctx));
  crypto::SecretBytes key = QB_TRY(secrets_->Load(ctx, node.SigningSecretRef, kGameHostHostSigningPurpose));
  encoding::Bytes nonce(16);
  QB_CHECK(random_.Fill(nonce));
  is::Proof proof;
  proof.binding = record.Binding;
  proof.HostID = request.HostID;
  proof.OwnerID = node.OwnerAccountID;
  proof.DeviceID = std::string(deviceID);
  proof.CredentialEpoch = pair.CredentialEpoch;
  proof.HostKeyVersion = request.HostKeyVersion;
  proof.DirectoryDigest = storageDigest(parent->Identity);
  proof.Sequence = record.Sequence;
  proof.TotalBytes = capacity->DiskTotalBytes;
  proof.AvailableBytes = capacity->DiskFreeBytes;
  proof.ReserveBytes = reserveFor(capacity->DiskTotalBytes);
  proof.ObservedAt = FromUnixMilli(UnixMilli(now));
  proof.ExpiresAt = proof.ObservedAt + is::Lifetime;
  proof.Nonce = encoding::HexEncode(nonce);
  proof.LegacyVolumeDigest = is::VolumeDigest(request.HostID, legacy->Volume);
  auto signedProof = is::Sign(proof, key.view());
  if (!signedProof) return Fail(signedProof.error());
  record.LastProof = std::move(*signedProof);
  QB_CHECK(writeInstanceStorageRecord(journal, ctx, record));
  return projection(record);
}

std::string LocalGameHostRuntime::instanceConsoleProcessState(const Context& ctx, std::string_view instance_id) {
  auto before = stateStore_->LoadProcess(ctx, instance_id);
  if (!before) return "UNKNOWN";
  if (!*before) return "STOPPED";
  if (!supervisor_) return "UNKNOWN";
  auto alive = supervisor_->CheckMainProcessAlive(ctx, instance_id, (*before)->Process);
  if (!alive) return "UNKNOWN";
  // A process replaced while it was probed is not reported as this one.
  auto after = stateStore_->LoadProcess(ctx, instance_id);
  if (!after || !*after || (*after)->Process != (*before)->Process) return "UNKNOWN";
  return *alive ? "RUNNING" : "STOPPED";
}

}  // namespace qb::desktop::service
