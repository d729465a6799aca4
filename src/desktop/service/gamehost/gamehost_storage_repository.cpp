// The backup repository selection as the desktop application manages it.
// Every accepted change is one journal transaction (ChangeDesktopRepository)
// that raises the selection's revision by one and remembers the request's
// operation ID and digest, so a repeated request replays its answer and a
// lost race answers stale. Folder checks only read the folder.
#include "desktop/service/gamehost/gamehost_storage_repository.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "base/sqlite/sqlite.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_ipc.h"
#include "desktop/service/gamehost/gamehost_owner.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/backup/repository_platform.h"

namespace qb::desktop::service {

namespace {

constexpr std::string_view kAuthorized = "AUTHORIZED";
constexpr std::string_view kNotConfigured = "NOT_CONFIGURED";

ipc::Envelope internalError() {
  return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
}

ipc::Envelope succeeded(std::string_view operationID) {
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  response.PayloadField = ipc::JobResponsePayloadField;
  response.Payload = ipc::MarshalJobResponse(operationID, "SUCCEEDED");
  return response;
}

// An absolute path in its clean form ("/a/b", no "." or "..", no doubled or
// trailing "/") that is neither "/" nor the mount point of its volume (read
// on the folder held).
bool acceptableRepositoryRoot(const fs::Dir& held, const std::string& root) {
  if (root.size() < 2 || root.front() != '/' || root.back() == '/') return false;
  if (std::filesystem::path(root).lexically_normal().string() != root) return false;
  return volumeMountAt(held, root).MountPoint != root;
}

// The folder as the platform sees it now, with an otherwise empty
// authorization.
Result<gamehost::backup::RepositoryIdentity> observeRepository(LocalGameHostRuntime& runtime, const Context& ctx,
                                                               const std::string& root) {
  gamehost::backup::LinuxRepositoryPlatform platform(&runtime.Native(), runtime.clock());
  gamehost::backup::RepositoryAuthorization probe;
  probe.Root = root;
  return platform.VerifyRepository(ctx, probe);
}

struct requestGate {
  gamehost::DesktopRepositorySelection current;
  std::string accountID;
};

}  // namespace

bool repositoryOwnerMatches(const gamehost::backup::RepositoryIdentity& seen, std::string_view callerSID) {
  return seen.LinkFree && seen.ACLRestricted && encoding::EqualFoldASCII(seen.OwnerIdentity, callerSID);
}

Result<std::vector<fs::DirEntry>> boundedRepositoryEntries(const std::string& root, std::size_t limit) {
  // The folder is a user's: reached from "/" one folder at a time without
  // following a link (a link anywhere on the way is refused, not followed),
  // then read by a descriptor of its own so at most `limit` names are read.
  fs::Dir opened = QB_TRY(gamehost::OpenPlainDirectory(root));
  const int fd = ::dup(opened.fd());
  if (fd < 0) return Fail(Errorf("read %s: %s", root, std::strerror(errno)));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    Error err = Errorf("read %s: %s", root, std::strerror(errno));
    ::close(fd);
    return Fail(err);
  }
  std::vector<fs::DirEntry> out;
  Error readErr;
  while (out.size() < limit) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) readErr = Errorf("read %s: %s", root, std::strerror(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::DirEntry entry{std::string(name), fs::FileType::Other};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) entry.type = fs::FileType::Directory;
    if (type == DT_REG) entry.type = fs::FileType::Regular;
    if (type == DT_LNK) entry.type = fs::FileType::Symlink;
    out.push_back(std::move(entry));
  }
  Error closeErr;
  if (::closedir(dir) != 0) closeErr = Errorf("close %s: %s", root, std::strerror(errno));
  if (Error joined = Join(readErr, closeErr); joined) return Fail(joined);
  return out;
}

Error emptyRepositoryDirectory(const std::string& root) {
  // The executor's three data folders may all be present, so one entry more
  // than that tells whether anything else is there.
  auto entries = QB_TRY(boundedRepositoryEntries(root, 4));
  for (const fs::DirEntry& e : entries) {
    // A backup that ends leaves its staging folder behind, empty: no data.
    const bool known = e.name == "backups" || e.name == "quarantine" || e.name == ".staging";
    if (!known || e.type != fs::FileType::Directory) return gamehost::ErrRepositoryBusy;
    auto inside = QB_TRY(boundedRepositoryEntries(root + "/" + e.name, 1));
    if (!inside.empty()) return gamehost::ErrRepositoryBusy;
  }
  return {};
}

std::string repositoryDisplayPath(std::string_view root) {
  std::string_view last = root;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  // Cut to 150 code points, never inside one.
  std::size_t points = 0, end = 0;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if ((static_cast<unsigned char>(last[i]) & 0xC0) == 0x80) continue;
    if (points == 150) break;
    ++points;
    end = i + 1;
    while (end < last.size() && (static_cast<unsigned char>(last[end]) & 0xC0) == 0x80) ++end;
  }
  return "\u2026/" + std::string(last.substr(0, end));
}

ipc::Envelope repositoryProjection(const Context& ctx, LocalGameHostRuntime& runtime,
                                   const gamehost::DesktopRepositorySelection& selection) {
  ipc::RepositoryAuthorization out;
  out.RepositoryID = selection.RepositoryID;
  out.Revision = selection.Revision;
  out.State = std::string(kNotConfigured);
  if (selection.State == kAuthorized) {
    auto record = gamehost::RepositoryAuthorization(&runtime.Journal(), ctx, selection.RepositoryID);
    if (!record) return internalError();
    out.DisplayPath = repositoryDisplayPath(record->CanonicalRoot);
    out.State = "REAUTHORIZATION_REQUIRED";
    auto seen = observeRepository(runtime, ctx, record->CanonicalRoot);
    if (seen && seen->LinkFree && seen->ACLRestricted && seen->OwnerIdentity == record->OwnerIdentityDigest &&
        seen->VolumeIdentity == record->VolumeIdentity && seen->DirectoryIdentity == record->DirectoryIdentity &&
        seen->ACLIdentity == record->ACLDigest) {
      out.State = std::string(kAuthorized);
    }
  }
  return okEnvelope(ipc::OperationGetBackupRepository, ipc::MarshalRepositoryAuthorization(out));
}

namespace {

ipc::Envelope authorize(const Context& ctx, LocalGameHostRuntime& runtime, const std::string& callerSID,
                        const std::string& root, const gamehost::DesktopRepositorySelection& current,
                        gamehost::DesktopRepositorySelection next) {
  // The folder is a user's, held from "/" without a link, and takes the
  // check of every folder a desktop user names: its mount and volume are
  // read from this handle, never by the path again.
  auto held = openCallerFolder(root, callerSID);
  if (!held || !acceptableRepositoryRoot(*held, root)) {
    return repositoryIPCError(gamehost::backup::ErrRepositoryAuthorization);
  }
  auto seen = observeRepository(runtime, ctx, root);
  if (!seen || !repositoryOwnerMatches(*seen, callerSID)) {
    return repositoryIPCError(gamehost::backup::ErrRepositoryAuthorization);
  }
  // The checks by path above must have seen the held folder.
  auto heldIdentity = gamehost::DirectoryIdentityOf(*held);
  auto again = gamehost::OpenPlainDirectory(root);
  auto seenIdentity = again ? gamehost::DirectoryIdentityOf(*again) : Result<std::string>(Fail(again.error()));
  if (!heldIdentity || !seenIdentity || *heldIdentity != *seenIdentity) {
    return repositoryIPCError(gamehost::backup::ErrRepositoryAuthorization);
  }

  bool sameDirectory = false;
  if (!current.RepositoryID.empty()) {
    auto record = gamehost::RepositoryAuthorization(&runtime.Journal(), ctx, current.RepositoryID);
    if (!record && !Is(record.error(), gamehost::ErrRecordNotFound)) return repositoryIPCError(record.error());
    sameDirectory = record && record->CanonicalRoot == seen->Root && record->VolumeIdentity == seen->VolumeIdentity &&
                    record->DirectoryIdentity == seen->DirectoryIdentity;
  }
  if (!sameDirectory) {
    if (Error err = emptyRepositoryDirectory(root); err) return repositoryIPCError(err);
    // Another folder is another repository: records of the old one name
    // paths below the old folder and must never be resolved in this one.
    next.RepositoryID = next.OperationID;
  }

  gamehost::backup::RepositoryAuthorization authorization;
  authorization.RepositoryID = next.RepositoryID;
  authorization.Root = seen->Root;
  authorization.OwnerIdentity = seen->OwnerIdentity;
  authorization.VolumeIdentity = seen->VolumeIdentity;
  authorization.DirectoryIdentity = seen->DirectoryIdentity;
  authorization.ACLIdentity = seen->ACLIdentity;
  authorization.Revision = next.Revision;
  auto record = gamehost::backup::AuthorizationRecord(authorization, runtime.clock().Now());
  if (!record) return internalError();
  next.State = std::string(kAuthorized);
  if (Error err = gamehost::ChangeDesktopRepository(runtime.Journal(), ctx, current.Revision, &*record, next); err) {
    return repositoryIPCError(err);
  }
  return repositoryProjection(ctx, runtime, next);
}

ipc::Envelope revoke(const Context& ctx, LocalGameHostRuntime& runtime,
                     const ipc::RevokeBackupRepositoryRequest& request,
                     const gamehost::DesktopRepositorySelection& current, gamehost::DesktopRepositorySelection next) {
  if (!request.Confirmed) {
    return errorEnvelope(ipc::ErrorValidation, "CONFIRMATION_REQUIRED", "error.validation_failed", false);
  }
  if (current.State != kAuthorized || current.Revision != request.ExpectedRevision) {
    return repositoryIPCError(gamehost::ErrStaleRevision);
  }
  ipc::Envelope projected = repositoryProjection(ctx, runtime, current);
  if (projected.Status != ipc::StatusOK) return projected;
  auto shown = ipc::UnmarshalRepositoryAuthorization(projected.Payload);
  if (!shown || shown->State != kAuthorized) return repositoryIPCError(gamehost::backup::ErrRepositoryAuthorization);
  auto record = gamehost::RepositoryAuthorization(&runtime.Journal(), ctx, current.RepositoryID);
  if (!record) return repositoryIPCError(record.error());
  if (Error err = emptyRepositoryDirectory(record->CanonicalRoot); err) return repositoryIPCError(err);
  next.State = std::string(kNotConfigured);
  if (Error err = gamehost::ChangeDesktopRepository(runtime.Journal(), ctx, current.Revision, nullptr, next); err) {
    return repositoryIPCError(err);
  }
  return succeeded(next.OperationID);
}

ipc::Envelope repositoryRequestInvalid() { return requestInvalid("REPOSITORY_REQUEST_INVALID"); }

// The three requests after their decoding, for the host named: an
// authorization or a revocation when one is given, else a read.
ipc::Envelope backupRepositoryRequest(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                      IPCIdentities& identities, const std::string& callerSID,
                                      const ipc::Envelope& request, const std::string& host,
                                      const ipc::AuthorizeBackupRepositoryRequest* authorizeRequest,
                                      const ipc::RevokeBackupRepositoryRequest* revokeRequest) {
  // Held to the answer: a change of the foreground user or the control
  // profile waits until the request is decided.
  const StateActorReadLock lock(state);
  const auto notAuthorized = [] { return repositoryIPCError(ErrIdentityAuthorization); };
  auto owner = CheckGameHostOwner(ctx, lock, identities, runtime, callerSID, host);
  if (!owner) return notAuthorized();
  const DeviceIdentity& profile = owner->profile;
  if (authorizeRequest && authorizeRequest->OwnerAccountID != profile.AccountID) return notAuthorized();

  const std::string& ownerSID = callerSID;
  gamehost::DesktopRepositorySelection current;
  if (auto stored = gamehost::DesktopRepository(runtime.Journal(), ctx); stored) {
    current = std::move(*stored);
    if (current.OwnerSID != ownerSID || current.OwnerAccountID != profile.AccountID || current.HostID != host) {
      return notAuthorized();
    }
  } else if (!Is(stored.error(), gamehost::ErrRecordNotFound)) {
    return internalError();
  }
  if (authorizeRequest == nullptr && revokeRequest == nullptr) return repositoryProjection(ctx, runtime, current);

  auto operationID = uuidFromBytes(request.ClientOperationID);
  if (!operationID) return repositoryRequestInvalid();
  encoding::Bytes digested;
  digested.push_back(static_cast<std::uint8_t>(request.Operation));
  digested.insert(digested.end(), request.Payload.begin(), request.Payload.end());
  const gamehost::Digest digest = crypto::Sha256Sum(digested);
  if (*operationID == current.OperationID) {
    if (digest != current.RequestSHA256) return repositoryIPCError(gamehost::ErrSequenceConflict);
    return revokeRequest ? succeeded(*operationID) : repositoryProjection(ctx, runtime, current);
  }

  gamehost::DesktopRepositorySelection next = current;
  next.OwnerSID = ownerSID;
  next.OwnerAccountID = profile.AccountID;
  next.HostID = host;
  next.Revision = current.Revision + 1;
  next.OperationID = *operationID;
  next.RequestSHA256 = digest;
  if (next.RepositoryID.empty()) next.RepositoryID = *operationID;
  if (authorizeRequest) return authorize(ctx, runtime, callerSID, authorizeRequest->NativeDirectory, current, next);
  return revoke(ctx, runtime, *revokeRequest, current, std::move(next));
}

}  // namespace

ipc::Envelope authorizeBackupRepository(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                        IPCIdentities& identities, const std::string& callerSID,
                                        const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalAuthorizeBackupRepositoryRequest(request.Payload);
  if (!decoded) return repositoryRequestInvalid();
  return backupRepositoryRequest(ctx, runtime, state, identities, callerSID, request, decoded->HostID, &*decoded,
                                 nullptr);
}

ipc::Envelope getBackupRepository(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                  IPCIdentities& identities, const std::string& callerSID,
                                  const ipc::Envelope& request) {
  auto host = ipc::UnmarshalGetBackupRepositoryRequest(request.Payload);
  if (!host) return repositoryRequestInvalid();
  return backupRepositoryRequest(ctx, runtime, state, identities, callerSID, request, *host, nullptr, nullptr);
}

ipc::Envelope revokeBackupRepository(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                     IPCIdentities& identities, const std::string& callerSID,
                                     const ipc::Envelope& request) {
  auto decoded = ipc::UnmarshalRevokeBackupRepositoryRequest(request.Payload);
  if (!decoded) return repositoryRequestInvalid();
  return backupRepositoryRequest(ctx, runtime, state, identities, callerSID, request, decoded->HostID, nullptr,
                                 &*decoded);
}

}  // namespace qb::desktop::service
