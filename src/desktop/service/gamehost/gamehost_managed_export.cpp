// The desktop's copy of one managed data item into a folder the user chose
// (IPC operation 32): the control plane's export authority says whether the
// job is active and what it names, the execution layer packages the item
// and streams it into a temporary file in the folder, the file is read back
// against the artifact's size and digest, and only then linked under the
// requested name. The authority is told the terminal state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstring>
#include <thread>

#include "base/crypto/file_digest.h"
#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/http/http.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_control_wss.h"
#include "desktop/service/gamehost/gamehost_foreign_unbind.h"
#include "desktop/service/gamehost/gamehost_ipc.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_storage_volumes.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "desktop/ipc/messages_room.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "platform/directory_chain.h"
#include "platform/tree_access.h"

namespace qb::desktop::service {

QB_JSON_FIELDS(LocalExportAuthorization, field("export_id", &LocalExportAuthorization::ExportID),
               field("job_id", &LocalExportAuthorization::JobID), field("host_id", &LocalExportAuthorization::HostID),
               field("owner_id", &LocalExportAuthorization::OwnerID),
               field("device_id", &LocalExportAuthorization::DeviceID),
               field("source_kind", &LocalExportAuthorization::SourceKind),
               field("source_id", &LocalExportAuthorization::SourceID),
               field("item_id", &LocalExportAuthorization::ItemID),
               field("item_revision", &LocalExportAuthorization::ItemRevision),
               field("state", &LocalExportAuthorization::State),
               field("expires_at", &LocalExportAuthorization::ExpiresAt));

namespace {

constexpr std::string_view kExportAuthorityPath = "/game-host/v1/managed-data-exports/";
constexpr std::size_t kAuthorityBodyLimit = 8193;
constexpr auto kExportLimit = std::chrono::seconds(300);

struct completionWire {
  std::string DeviceID;
  std::string State;
};
QB_JSON_FIELDS(completionWire, field("device_id", &completionWire::DeviceID), field("state", &completionWire::State));

// The folder must be the caller's own restricted, link-free folder on a
// local volume that keeps owners.
Result<observedTarget> verifyFolder(gamehost::runtime::NativeAdapter& native, const Clock& clock,
                                    const std::string& folder, const std::string& caller_sid) {
  // The volume is judged on the folder checkTarget holds.
  return checkTarget(native, clock, folder, caller_sid, true);
}

bool sameAuthorization(const LocalExportAuthorization& a, const LocalExportAuthorization& b) {
  return a.ExportID == b.ExportID && a.JobID == b.JobID && a.HostID == b.HostID && a.OwnerID == b.OwnerID &&
         a.DeviceID == b.DeviceID && a.SourceKind == b.SourceKind && a.SourceID == b.SourceID &&
         a.ItemID == b.ItemID && a.ItemRevision == b.ItemRevision && a.State == b.State && a.ExpiresAt == b.ExpiresAt;
}

}  // namespace

Result<LocalExportAuthorization> LocalGameHostControl::localExportAuthority(const Context& ctx, std::string_view job_id,
                                                                            std::string_view device_id,
                                                                            std::string_view state) {
  LocalGameHostRuntime& core = *core_;
  gamehost::InstalledCredentialPair pair = QB_TRY(gamehost::LoadInstalledCredentialPair(core.Journal(), ctx));
  // The key is wiped when this call returns, on every way out.
  auto key = core.Secrets().Load(ctx, pair.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose);
  if (!key || key->size() != 64) return Fail(ErrIdentityAuthorization);
  LocalGameHostHTTPClient client = QB_TRY(newLocalGameHostHTTPClient(key->view(), pair, core.clock()));
  // The endpoint's scheme, path and query give way to the authority's.
  std::string url = QB_TRY(foreignControlEndpoint(std::string(kExportAuthorityPath) + std::string(job_id), pair));
  http::Request request;
  if (state.empty()) {
    // A device ID is canonical UUID text, which form encoding keeps as it is.
    request.method = "GET";
    url += "?device_id=" + std::string(device_id);
  } else {
    request.method = "POST";
    url += "/completion";
    request.body = QB_TRY(json::Marshal(completionWire{std::string(device_id), std::string(state)}));
  }
  request.url = url;
  request.headers.Set("Content-Type", "application/json");
  request.max_body_bytes = kAuthorityBodyLimit;
  auto [call, stop] = WithTimeout(ctx, std::chrono::seconds(15), core.clock());
  auto response = client.Client.Do(call, request);
  stop();
  if (!response) {
    if (Is(response.error(), http::ErrBodyTooLarge)) return Fail(ErrIdentityAuthorization);
    return Fail(response.error());
  }
  if (response->status != 200) return Fail(ErrIdentityAuthorization);
  // One JSON value and nothing after it; keys not listed are ignored.
  auto decoded = json::Unmarshal<LocalExportAuthorization>(response->body);
  if (!decoded) {
    if (Is(decoded.error(), json::ErrTrailingData)) return Fail(ErrIdentityAuthorization);
    return Fail(decoded.error());
  }
  if (decoded->JobID != job_id || decoded->HostID != pair.HostID || decoded->DeviceID != device_id) {
    return Fail(ErrIdentityAuthorization);
  }
  return std::move(*decoded);
}

ipc::ManagedDataExportResult LocalGameHostControl::ManagedDataExport(
    const Context& ctx, const std::string& caller_sid, const std::string& account_id,
    const ipc::ExportManagedDataItemRequest& request, std::function<Error(const Context&)> owner,
    bool& registered) {
  LocalGameHostRuntime& core = *core_;
  ipc::ManagedDataExportResult result{.State = "FAILED", .ErrorCode = "MANAGED_DATA_EXPORT_FAILED"};
  auto terminal = std::make_shared<std::string>("FAILED");
  auto [exportCtx, cancel] = WithTimeout(ctx, kExportLimit, core.clock());
  sync::Signal done;
  Context run;
  {
    sync::MutexLock lock(face_.Mutex());
    registered = face_.Started() && !face_.Drained() && !exportDone_;
    if (!registered) {
      cancel();
      return result;
    }
    exportCancel_ = cancel;
    exportDone_ = done;
    exportJobID_ = request.JobID;
    exportSID_ = caller_sid;
    exportTerminal_ = terminal;
    run = face_.RunContext();
  }
  struct unregister {
    LocalGameHostControl& self;
    sync::Signal done;
    ~unregister() {
      {
        sync::MutexLock lock(self.face_.Mutex());
        self.exportCancel_.reset();
        self.exportDone_.reset();
        self.exportJobID_.clear();
        self.exportSID_.clear();
        self.exportTerminal_.reset();
      }
      done.Close();
    }
  } cleanup{*this, done};
  // The runtime's stop cancels the export for as long as it runs.
  std::jthread watch([run, exportCtx = exportCtx, cancel = cancel] {
    chan::Select(DoneCase(run), DoneCase(exportCtx));
    cancel();
  });

  Error worked = WithHostMaintenance(exportCtx, request.HostID, [&](const Context& c) -> Error {
    LocalExportAuthorization first = QB_TRY(localExportAuthority(c, request.JobID, request.DeviceID, ""));
    if (first.State != "ACTIVE" || first.ItemID != request.ItemID || first.ItemRevision < 0 ||
        static_cast<std::uint64_t>(first.ItemRevision) != request.ExpectedItemRevision || first.OwnerID != account_id ||
        !(first.ExpiresAt > core.clock().Now())) {
      return ErrIdentityAuthorization;
    }
    // The copy must end before the authorisation expires.
    auto [d, stopD] = WithDeadline(c, first.ExpiresAt, core.clock());
    struct stopOnExit {
      CancelFunc f;
      ~stopOnExit() { f(); }
    } stopDeadline{stopD};
    // The folder is held from the file system root without following a
    // link, then checked, and must be the folder the check saw: the user
    // can rename folders above it, so it is never looked up by its path
    // again. Everything below goes through the held handle.
    platform::DirectoryChain chain =
        QB_TRY(platform::OpenDirectoryChain(request.NativeDirectory, platform::ChainAccess::Readable));
    fs::Dir folder = QB_TRY(chain.OpenDir());
    observedTarget seen = QB_TRY(verifyFolder(core.Native(), core.clock(), request.NativeDirectory, caller_sid));
    if (QB_TRY(gamehost::DirectoryIdentityOf(folder)) != seen.identity) return gamehost::ErrUnsafeStorageRoot;
    const fs::RelPath marker = QB_TRY(fs::RelPath::Parse(".quillbrook-save-" + request.SelectionHandle + ".part"));
    const fs::RelPath temporary = QB_TRY(fs::RelPath::Parse(".quillbrook-export-" + request.SelectionHandle + ".part"));
    const fs::RelPath published = QB_TRY(fs::RelPath::Parse(request.NativeFileName));
    auto markerSeen = folder.Lstat(marker);
    if (!markerSeen || markerSeen->type != fs::FileType::Regular || markerSeen->size != 0) {
      return ErrIdentityAuthorization;
    }
    if (auto present = folder.Lstat(published); present || !Is(present.error(), fs::ErrNotFound)) {
      return gamehost::ErrUnsafeStorageRoot;
    }
    fs::File file = QB_TRY(folder.CreateFile(temporary, 0600));
    struct removeTemporary {
      fs::Dir& folder;
      const fs::RelPath& name;
      fs::File& file;
      ipc::ManagedDataExportResult& result;
      ~removeTemporary() {
        Error closed = file.valid() ? file.Close() : Error{};
        Error removed = folder.Remove(name);
        if (closed || removed) result.ErrorCode = "NATIVE_SAVE_CLEANUP_FAILED";
      }
    } cleanupTemporary{folder, temporary, file, result};

    const gamehost::ManagedDataExportPayload payload{.SourceKind = first.SourceKind,
                                                     .SourceID = first.SourceID,
                                                     .ExportID = first.ExportID,
                                                     .ItemRevision = static_cast<std::uint64_t>(first.ItemRevision)};
    auto copied = data_.CopyManagedExport(
        d, request.HostID, payload, [&](std::span<const std::byte> bytes) -> Result<std::size_t> {
          QB_CHECK(file.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
          return bytes.size();
        });
    QB_CHECK(copied.Err);
    if (!copied.Artifact) return Error::New("managed export packaging failed");
    const gamehost::ManagedDataExportArtifactResult& artifact = *copied.Artifact;

    // Read back what reached the disk: exactly the artifact's bytes.
    QB_CHECK(file.Sync());
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) return gamehost::ErrUnsafeStorageRoot;
    const auto size = static_cast<std::uint64_t>(artifact.SizeBytes);
    Result<crypto::FileDigest> back = crypto::Sha256File(Background(), file, {.max = size});
    if (!back && !Is(back.error(), fs::ErrTooLarge)) return back.error();
    if (!back || back->size != size || back->sha256 != artifact.ArtifactSHA256) return gamehost::ErrUnsafeStorageRoot;
    fs::FileInfo held = QB_TRY(file.Info());
    auto named = folder.Lstat(temporary);
    if (!named || !fs::SameFile(*named, held)) return gamehost::ErrUnsafeStorageRoot;

    QB_CHECK(owner(d));
    LocalExportAuthorization second = QB_TRY(localExportAuthority(d, request.JobID, request.DeviceID, ""));
    if (!sameAuthorization(first, second)) return ErrIdentityAuthorization;
    auto again = verifyFolder(core.Native(), core.clock(), request.NativeDirectory, caller_sid);
    if (!again || again->directory != seen.directory || again->volume != seen.volume) {
      return gamehost::ErrUnsafeStorageRoot;
    }
    QB_CHECK(d.Err());
    // Still the folder the path names: success is answered only with the
    // export where the user asked for it.
    if (chain.Recheck() || QB_TRY(gamehost::DirectoryIdentityOf(folder)) != again->identity) {
      return gamehost::ErrUnsafeStorageRoot;
    }
    auto markerNow = folder.Lstat(marker);
    if (!markerNow || !fs::SameFile(*markerNow, *markerSeen)) return ErrIdentityAuthorization;
    // The export is the caller's, in the caller's folder: the folder's
    // owner (the caller, as checked) gets it before it is published.
    const fs::FileInfo holder = QB_TRY(folder.Info());
    QB_CHECK(platform::GiveFileToOwner(file.fd(), request.NativeFileName, holder.uid, holder.gid));
    // A hard link never replaces a name that appeared meanwhile.
    if (::linkat(folder.fd(), temporary.str().c_str(), folder.fd(), published.str().c_str(), 0) != 0) {
      return Errorf("publish managed export: %s", std::strerror(errno));
    }
    result = ipc::ManagedDataExportResult{.State = "SAVED",
                                          .SizeBytes = size,
                                          .SHA256 = encoding::HexEncode(encoding::ByteView(
                                              artifact.ArtifactSHA256.data(), artifact.ArtifactSHA256.size())),
                                          .ErrorCode = ""};
    *terminal = "SAVED";
    auto finished = localExportAuthority(d, request.JobID, request.DeviceID, "FINISHED");
    if (!finished || finished->State != "FINISHED") result.ErrorCode = "TRANSFER_TERMINAL_UNCONFIRMED";
    return {};
  });
  const bool ended = static_cast<bool>(exportCtx.Err());
  cancel();
  if (worked) {
    std::string reported = "FAILED";
    if (ended) {
      result.State = "CANCELED";
      reported = "CANCELED";
    }
    *terminal = result.State;
    auto [report, stopReport] = WithTimeout(Background(), std::chrono::seconds(5), core.clock());
    auto confirmed = localExportAuthority(report, request.JobID, request.DeviceID, reported);
    stopReport();
    if (!confirmed || confirmed->State != reported) result.ErrorCode = "TRANSFER_TERMINAL_UNCONFIRMED";
  }
  return result;
}

std::optional<ipc::Envelope> LocalGameHostControl::CancelLocalManagedExport(const Context& ctx,
                                                                             const std::string& caller_sid,
                                                                             std::string_view job_id) {
  std::optional<CancelFunc> cancel;
  std::optional<sync::Signal> done;
  std::shared_ptr<std::string> terminal;
  {
    sync::MutexLock lock(face_.Mutex());
    if (!exportDone_ || exportJobID_ != job_id) return std::nullopt;
    if (exportSID_ != caller_sid) return repositoryIPCError(ErrIdentityAuthorization);
    cancel = exportCancel_;
    done = exportDone_;
    terminal = exportTerminal_;
  }
  if (cancel) (*cancel)();
  bool ended = false;
  chan::Select(sync::SignalCase(*done, [&] { ended = true; }), DoneCase(ctx));
  if (!ended) return operationNotReady();
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  response.PayloadField = ipc::JobResponsePayloadField;
  const std::string state = *terminal == "SAVED" ? "SUCCEEDED" : *terminal;
  response.Payload = ipc::MarshalJobResponse(job_id, state);
  return response;
}

}  // namespace qb::desktop::service
