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

namespace {

constexpr std::size_t kMaximumPreparedBindings = 64;
constexpr auto kPreparationLifetime = std::chrono::seconds(600);

Error coded(std::string_view code) { return is::NewError(code); }

bool noRows(const Error& err) { return Is(err, gamehost::ErrRecordNotFound); }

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
  if (!uuid::ValidCanonicalV7AnyVariant(request.CreateOperation)) return coded(is::CodeUnsafe);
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

// One instance storage request as its stages see it.
struct storageRequest {
  const Context& ctx;
  gamehost::Journal& journal;
  const ipc::InstanceStorageRequest& request;
  std::string_view callerSID;
  const gamehost::NodeIdentity& node;
  // The data root's game host folder, and the folder beside it that holds
  // instances where the user chose no other.
  std::string serviceRoot;
  std::string defaultParent;
};

// 1-2: a pending draft of the same user and game answers a PREPARE,
// DESCRIBE or CHECK_DRAFT at once; none when there is none.
Result<std::optional<ipc::InstanceStorageResponse>> pendingDraft(const storageRequest& r) {
  const std::string& action = r.request.Action;
  if ((action != "PREPARE" && action != "DESCRIBE" && action != "CHECK_DRAFT") || r.request.GameID.empty()) {
    return std::optional<ipc::InstanceStorageResponse>();
  }
  for (const auto& record : QB_TRY(gamehost::InstanceStorageRecords(r.journal, r.ctx, r.request.HostID))) {
    if (record.OwnerSID == r.callerSID && record.OwnerID == r.node.OwnerAccountID &&
        record.GameID == r.request.GameID && !record.CreateBody.empty()) {
      ipc::InstanceStorageResponse out = projection(record);
      if (action == "DESCRIBE") out.Draft = ipc::InstanceStorageDescription{r.defaultParent};
      return std::optional<ipc::InstanceStorageResponse>(std::move(out));
    }
  }
  return std::optional<ipc::InstanceStorageResponse>();
}

// REQUEST: the create request the desktop is about to send is recorded on
// the binding, which is then submitting; a v3 recommendation's proof must
// still hold and its parent still be the one it was signed for.
Result<ipc::InstanceStorageResponse> recordCreateRequest(const storageRequest& r, gamehost::InstanceStorageRecord record,
                                                         Time now) {
  QB_CHECK(checkCreateBody(record, r.request));
  if (!record.CreateBody.empty()) {
    if (record.CreateBody.text != r.request.CreateBody.text || record.CreateOperation != r.request.CreateOperation) {
      return Fail(coded(is::CodeUnsafe));
    }
  } else if (recommendationRevision(r.request).starts_with("v3.")) {
    auto proof = is::Inspect(record.LastProof);
    if (!proof || proof->ExpiresAt <= now || proof->binding.reference() != record.Binding.reference()) {
      return Fail(coded(is::CodeSelectionStale));
    }
    // The parent is held while it is judged.
    auto tree = platform::OpenDirectoryChain(record.Parent, platform::ChainAccess::Readable);
    if (!tree) return Fail(coded(is::CodeUnsafe));
    auto parent = inspectHeldInstanceParent(*tree);
    if (!parent || parent->Identity != record.ParentIdentity ||
        is::VolumeDigest(r.request.HostID, parent->Volume) != record.Binding.VolumeDigest) {
      return Fail(coded(is::CodeSelectionStale));
    }
    auto present = platform::ChildExists(*tree, r.request.InstanceID);
    if (!present || *present) return Fail(coded(is::CodeTargetExists));
  }
  record.CreateBody = r.request.CreateBody;
  record.CreateOperation = r.request.CreateOperation;
  record.State = std::string(gamehost::InstanceStorageSubmitting);
  QB_CHECK(writeInstanceStorageRecord(r.journal, r.ctx, record));
  return ipc::InstanceStorageResponse{};
}

// COMPLETE and REJECT: the recorded create request is dropped; a rejected
// submission is prepared again.
Result<ipc::InstanceStorageResponse> closeCreateRequest(const storageRequest& r, gamehost::InstanceStorageRecord record) {
  record.CreateBody = {};
  record.CreateOperation.clear();
  if (r.request.Action == "REJECT" && record.State == gamehost::InstanceStorageSubmitting) {
    record.State = std::string(gamehost::InstanceStoragePrepared);
  }
  QB_CHECK(writeInstanceStorageRecord(r.journal, r.ctx, record));
  return ipc::InstanceStorageResponse{};
}

// 10-11: the parent a CHECK_DRAFT, PREPARE, SELECT, REFRESH or SUBMIT
// prepares in (the default one made when it is the one).
Result<std::string> chosenParent(const storageRequest& r, const std::optional<gamehost::InstanceStorageRecord>& stored) {
  const std::string& action = r.request.Action;
  auto makeDefault = [&]() -> Error {
    if (platform::MakeFolders(r.defaultParent, 0755)) return coded(is::CodeNotWritable);
    return {};
  };
  std::string chosen;
  if (action == "CHECK_DRAFT") {
    chosen = r.request.Parent.empty() ? r.defaultParent : r.request.Parent;
    if (chosen == r.defaultParent) QB_CHECK(makeDefault());
  } else if (stored && action != "PREPARE") {
    chosen = stored->Parent;
  } else {
    chosen = r.defaultParent;
    QB_CHECK(makeDefault());
  }
  if (action == "SELECT") chosen = r.request.Parent;
  if (!stored && action != "PREPARE" && action != "CHECK_DRAFT") return Fail(coded(is::CodeSelectionStale));
  if (stored && stored->State != gamehost::InstanceStoragePrepared && chosen != stored->Parent) {
    return Fail(coded(is::CodeSelectionStale));
  }
  return chosen;
}

// Where the instance's root would go: its clean parent, the root itself,
// and the storage root it must stay clear of.
struct storagePlacement {
  std::string parent;
  std::string target;
  gamehost::StorageRootState storageRoot;
};

// 12-17: the root may go where it overlaps neither the storage root, the
// data root, the backup repository nor another binding's root, and while
// fewer than the most prepared bindings are live (expired ones released).
Result<storagePlacement> placeRoot(const storageRequest& r, const std::optional<gamehost::InstanceStorageRecord>& stored,
                                   const std::string& chosen, Time now) {
  std::string cleaned = std::filesystem::path(chosen).lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  const std::string target = gamehost::instanceStoragePath(cleaned, r.request.InstanceID);
  auto root = gamehost::LoadStorageRootState(r.journal, r.ctx);
  if (!root || root->State != gamehost::StorageRootReady) return Fail(coded(is::CodeUnavailable));
  if (!std::filesystem::path(cleaned).is_absolute() || pathsOverlap(target, root->Path) ||
      pathsOverlap(target, r.serviceRoot)) {
    return Fail(coded(is::CodeUnsafe));
  }
  auto selection = gamehost::DesktopRepository(r.journal, r.ctx);
  if (!selection && !noRows(selection.error())) return Fail(selection.error());
  if (selection && !selection->RepositoryID.empty()) {
    auto authorization = gamehost::RepositoryAuthorization(&r.journal, r.ctx, selection->RepositoryID);
    if (!authorization && !noRows(authorization.error())) return Fail(authorization.error());
    if (authorization && pathsOverlap(target, authorization->CanonicalRoot)) return Fail(coded(is::CodeUnsafe));
  }
  const auto listed = QB_TRY(gamehost::InstanceStorageRecords(r.journal, r.ctx, r.request.HostID));
  std::size_t live = 0;
  for (const auto& record : listed) {
    if (record.State != gamehost::InstanceStoragePrepared) continue;
    if (record.ExpiresAt < now) {
      QB_CHECK(gamehost::ReleaseInstanceStorage(r.journal, r.ctx, r.request.HostID, record.Binding.InstanceID));
    } else {
      ++live;
    }
  }
  if (!stored && live >= kMaximumPreparedBindings) return Fail(coded(is::CodeUnavailable));
  for (const auto& record : listed) {
    if (record.Binding.InstanceID != r.request.InstanceID && pathsOverlap(target, record.Path)) {
      return Fail(coded(is::CodeUnsafe));
    }
  }
  return storagePlacement{std::move(cleaned), target, std::move(*root)};
}

// 18-19: the parent held (from here to the last write), with the identity
// and volume of the folder held, not of whatever its path names after the
// user renamed it. A parent the user named is the caller's own folder, as
// every folder a desktop user names: the service makes the instance's root
// there and gives the game's account passage through it, which it must never
// do in another account's folder (or /root, /etc) on a caller's word. The
// default parent is the service's.
Result<std::pair<platform::DirectoryChain, InstanceParent>> holdParent(const storageRequest& r,
                                                                       const std::string& parent) {
  auto tree = platform::OpenDirectoryChain(parent, platform::ChainAccess::Readable);
  if (!tree) return Fail(coded(is::CodeUnsafe));
  auto inspected = inspectHeldInstanceParent(*tree);
  if (!inspected) return Fail(coded(is::CodeUnsafe));
  if (parent != std::filesystem::path(r.defaultParent).lexically_normal().string()) {
    auto held = tree->OpenDir();
    Error refused = held ? checkCallerFolderAt(*held, parent, r.callerSID) : held.error();
    if (refused) return Fail(Errorf("%w: %v", coded(is::CodeUnsafe), refused));
  }
  return std::pair<platform::DirectoryChain, InstanceParent>(std::move(*tree), std::move(*inspected));
}

// 20: a new binding for a new parent; the stored one, still on the parent
// and volume it was made on, otherwise.
Result<gamehost::InstanceStorageRecord> bindingRecord(const storageRequest& r,
                                                      const std::optional<gamehost::InstanceStorageRecord>& stored,
                                                      const storagePlacement& place, const InstanceParent& parent) {
  const std::string volumeDigest = is::VolumeDigest(r.request.HostID, parent.Volume);
  if (stored && place.parent == stored->Parent) {
    if (stored->ParentIdentity != parent.Identity || stored->Binding.VolumeDigest != volumeDigest) {
      return Fail(coded(is::CodeSelectionStale));
    }
    return *stored;
  }
  auto candidate = QB_TRY(uuid::NewV7());
  gamehost::InstanceStorageRecord record;
  record.Binding = {r.request.InstanceID, candidate.String(), 1, volumeDigest, managesInstanceModFiles(r.request.GameID)};
  record.GameID = r.request.GameID;
  record.HostID = r.request.HostID;
  record.OwnerID = r.node.OwnerAccountID;
  record.OwnerSID = std::string(r.callerSID);
  record.Parent = place.parent;
  record.ParentIdentity = parent.Identity;
  record.Path = place.target;
  record.UserFilesUnrestricted = !record.Binding.ManagedModFiles;
  record.State = std::string(gamehost::InstanceStoragePrepared);
  record.Sequence = stored ? stored->Sequence : 0;
  return record;
}

// 26-28: the proof of the binding, signed with the host key (wiped on every
// way out).
Result<encoding::Bytes> signStorageProof(const storageRequest& r, SecretStore& secrets, crypto::RandomSource& random,
                                     const gamehost::InstanceStorageRecord& record, const InstanceParent& parent,
                                     const InstanceParent& legacy, const gamehost::runtime::CapacityMeasurement& capacity,
                                     std::string_view deviceID, Time now) {
  const gamehost::InstalledCredentialPair pair = QB_TRY(gamehost::LoadInstalledCredentialPair(r.journal, r.ctx));
  crypto::SecretBytes key = QB_TRY(secrets.Load(r.ctx, r.node.SigningSecretRef, kGameHostHostSigningPurpose));
  encoding::Bytes nonce(16);
  QB_CHECK(random.Fill(nonce));
  is::Proof proof;
  proof.binding = record.Binding;
  proof.HostID = r.request.HostID;
  proof.OwnerID = r.node.OwnerAccountID;
  proof.DeviceID = std::string(deviceID);
  proof.CredentialEpoch = pair.CredentialEpoch;
  proof.HostKeyVersion = r.request.HostKeyVersion;
  proof.DirectoryDigest = storageDigest(parent.Identity);
  proof.Sequence = record.Sequence;
  proof.TotalBytes = capacity.DiskTotalBytes;
  proof.AvailableBytes = capacity.DiskFreeBytes;
  proof.ReserveBytes = reserveFor(capacity.DiskTotalBytes);
  proof.ObservedAt = FromUnixMilli(UnixMilli(now));
  proof.ExpiresAt = proof.ObservedAt + is::Lifetime;
  proof.Nonce = encoding::HexEncode(nonce);
  proof.LegacyVolumeDigest = is::VolumeDigest(r.request.HostID, legacy.Volume);
  return is::Sign(proof, key.view());
}

}  // namespace

Result<ipc::InstanceStorageResponse> LocalGameHostRuntime::PrepareInstanceStorage(
    const Context& ctx, std::string_view callerSID, std::string_view deviceID,
    const ipc::InstanceStorageRequest& request) {
  sync::MutexLock storage(instanceStorageMu_);
  const gamehost::NodeIdentity node = Identity();
  const std::string serviceRoot = serviceLayout_.RootIdentity().first;
  const storageRequest r{ctx,  *journal_,  request, callerSID, node, serviceRoot,
                         (std::filesystem::path(serviceRoot).parent_path() / "game-instances").string()};
  const std::string& action = request.Action;

  if (auto draft = QB_TRY(pendingDraft(r))) return std::move(*draft);
  if (action == "DESCRIBE") {
    ipc::InstanceStorageResponse out;
    out.Draft = ipc::InstanceStorageDescription{r.defaultParent};
    return out;
  }
  // 3-6.
  auto stored = QB_TRY(gamehost::InstanceStorage(r.journal, ctx, request.InstanceID));
  if (stored && (stored->HostID != request.HostID || stored->OwnerID != node.OwnerAccountID ||
                 stored->OwnerSID != callerSID)) {
    return Fail(coded(is::CodeUnsafe));
  }
  if (action == "RELEASE") {
    QB_CHECK(gamehost::ReleaseInstanceStorage(r.journal, ctx, request.HostID, request.InstanceID));
    return ipc::InstanceStorageResponse{};
  }
  if ((action == "REQUEST" || action == "COMPLETE" || action == "REJECT") && !stored) {
    return Fail(coded(is::CodeSelectionStale));
  }
  if (action == "REQUEST") return recordCreateRequest(r, *stored, clock_.Now());
  if (action == "COMPLETE" || action == "REJECT") return closeCreateRequest(r, *stored);

  const std::string chosen = QB_TRY(chosenParent(r, stored));
  const Time now = clock_.Now();
  const storagePlacement place = QB_TRY(placeRoot(r, stored, chosen, now));
  auto [tree, parent] = QB_TRY(holdParent(r, place.parent));
  auto legacy = inspectInstanceParent(place.storageRoot.Path);
  if (!legacy) return Fail(coded(is::CodeUnavailable));
  gamehost::InstanceStorageRecord record = QB_TRY(bindingRecord(r, stored, place, parent));

  // 21-23: the root's name is free, the parent writable, its volume measured.
  if (record.State == gamehost::InstanceStoragePrepared) {
    auto present = platform::ChildExists(tree, request.InstanceID);
    if (!present) return Fail(coded(is::CodeNotWritable));
    if (*present) return Fail(coded(is::CodeTargetExists));
  }
  auto probe = uuid::NewV4(random_);
  if (!probe) return Fail(probe.error());
  if (platform::ProbeWritable(tree, ".quillbrook-probe-" + probe->String())) return Fail(coded(is::CodeNotWritable));
  const std::filesystem::path base(place.target);
  auto capacity = native_->MeasureCapacity(
      ctx, gamehost::runtime::InstancePaths{place.target, (base / "install").string(), (base / "config").string(),
                                            (base / "save").string(), (base / "log").string(),
                                            (base / "tmp").string()});
  if (!capacity || !capacity->Complete) return Fail(coded(is::CodeUnavailable));

  // 24-25: the first write.
  if (action == "SUBMIT") record.State = std::string(gamehost::InstanceStorageSubmitting);
  record.ExpiresAt = now + kPreparationLifetime;
  QB_CHECK(writeInstanceStorageRecord(r.journal, ctx, record));
  record.LastProof = QB_TRY(signStorageProof(r, *secrets_, random_, record, parent, *legacy, *capacity, deviceID, now));
  QB_CHECK(writeInstanceStorageRecord(r.journal, ctx, record));
  return projection(record);
}

std::string LocalGameHostRuntime::InstanceConsoleProcessState(const Context& ctx, std::string_view instance_id) {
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
