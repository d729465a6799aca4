// The desktop copy of a managed data export: the item is packaged (or an
// intact earlier artifact reused), then its bytes are streamed into the
// desktop's target under the source's mutation lease and hashed on the way.
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/data/managed_data_road.h"
#include "gamehost/execution/data/managed_data_export.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost::execution::data {
namespace {

namespace fsys = std::filesystem;

// 131072 bytes is 128 KiB, the most that one read takes and one call of the target is given. With
// full reads an artifact of 300000 bytes goes out as 131072, 131072 and 37856.
constexpr std::size_t kCopyBuffer = 131072;

// Stopped: desired stopped, actually stopped and no recorded process; an
// ID listed twice counts by its last entry.
Error requireStoppedForCopy(const Context& ctx, Journal& journal, std::string_view host_id,
                            std::string_view instance_id) {
  auto [desired, actual] = QB_TRY(Snapshots(journal, ctx, host_id));
  std::optional<DesiredProcessState> wanted;
  for (const DesiredInstance& in : desired.Instances) {
    if (in.InstanceID == instance_id) wanted = in.State;
  }
  std::optional<ActualProcessState> is;
  for (const ActualInstance& in : actual.Instances) {
    if (in.InstanceID == instance_id) is = in.State;
  }
  // An instance that a snapshot does not list leaves its optional empty, and an empty optional
  // differs from either state. Unknown therefore counts as not stopped and is refused as busy.
  if (wanted != DesiredStopped || is != ActualStopped) return ErrRepositoryBusy;
  auto process = RecordedProcess(ctx, journal, instance_id);
  // A lookup that fails is refused like a recorded process. The caller sees ErrRepositoryBusy in
  // both cases and not the lookup's own error.
  if (!process || *process) return ErrRepositoryBusy;
  return {};
}

// The artifact of a READY backup in the authorised repository, opened
// through the repository root so that no name leads out of it.
Result<fs::File> openBackupSource(const Context& ctx, ManagedDataRoad road, const ManagedDataExportPayload& payload) {
  backup::RepositoryAuthorization repository = QB_TRY(road.AuthorizedRepository(ctx));
  std::vector<backup::Record> records = QB_TRY(road.BackupRecords(ctx));
  auto it = std::find_if(records.begin(), records.end(), [&](const backup::Record& r) {
    // The ID alone is not enough: a record still on its way to READY, or one that belongs to
    // another repository, is passed over and ends as source unavailable.
    return r.Metadata.BackupID == payload.SourceID && r.State == "READY" && r.RepositoryID == repository.RepositoryID;
  });
  if (it == records.end()) return Fail(ErrManagedExportSourceUnavailable);
  std::shared_ptr<const DirectoryLayout> layout = road.SharedHost().layout();
  // The repository lies below the storage root: opened from its held root.
  fs::Dir root = QB_TRY(layout->OpenManagedDirectory(ctx, repository.Root));
  // And it is the authorised folder, not one put in its place since.
  QB_CHECK(backup::CheckAuthorizedRepository(root, repository));
  // This works on the text of the two paths and does not touch the disk. Below a root /r/b, the
  // path /r/b/x/a.zip gives "x/a.zip", while /r/c/a.zip gives "../c/a.zip" and is refused below as
  // an escape.
  const std::string relative = fsys::path(it->FinalPath).lexically_relative(repository.Root).generic_string();
  Result<fs::File> file = [&]() -> Result<fs::File> {
    if (relative.empty() || relative == "." || relative.starts_with("..")) return Fail(ErrPathEscape);
    fs::RelPath rel = QB_TRY(fs::RelPath::Parse(relative));
    return root.OpenFile(rel);
  }();
  // The root handle goes here; the opened file keeps its own.
  fs::Dir closing = std::move(root);
  return file;
}

// The file is found through the pointer and not through the artifact's ExportID. A reused artifact
// is reported under the new command's export ID while its file keeps the name of the export that
// wrote it, so a name built from the result could point at nothing.
Result<fs::File> openPublishedSource(const Context& ctx, ManagedDataRoad road, const ManagedDataExportPayload& payload,
                                     const ManagedDataExportArtifactResult& artifact) {
  std::shared_ptr<const DirectoryLayout> layout = road.SharedHost().layout();
  const std::string directory = QB_TRY(managedDataExportDirectory(ctx, *layout, payload));
  fs::Dir root = QB_TRY(holdManagedDataExportDirectory(ctx, *layout, directory, false));
  auto bytes = readExportReusePointer(root, "current.json");
  if (!bytes) return Fail(ErrManagedExportPointerChanged);
  auto pointer = json::Unmarshal<managedDataExportPointer>(*bytes);
  // The pointer is read again after packaging, so it must still describe the same item and size.
  // The digest is not compared here; the caller checks it against the bytes it has streamed.
  if (!pointer || pointer->Artifact.SourceID != payload.SourceID ||
      pointer->Artifact.SourceKind != payload.SourceKind || pointer->Artifact.SizeBytes != artifact.SizeBytes) {
    return Fail(ErrManagedExportPointerChanged);
  }
  const std::string name = pointer->Artifact.ExportID + (payload.SourceKind == "CONFIG" ? ".json" : ".zip");
  // The ID comes out of a file on disk, so the name must be one plain segment. An ID "a/b" would
  // make "a/b.json", whose filename is "b.json", and the two differ.
  if (fsys::path(name).filename().string() != name || name.find('/') != std::string::npos) return Fail(ErrPathEscape);
  auto rel = fs::RelPath::Parse(name);
  if (!rel || !rel->IsSingleSegment()) return Fail(ErrPathEscape);
  return root.OpenFile(*rel);
}

}  // namespace

// Errors are returned in out.Err. Artifact is filled in as soon as the export has succeeded, so a
// failure while opening or streaming comes back together with the export's result.
DesktopManagedExportCopy CopyDesktopManagedExport(const Context& ctx, DataRoad* road, std::string_view host_id,
                                                  const ManagedDataExportPayload& payload,
                                                  const ManagedExportTarget& target) {
  DesktopManagedExportCopy out;
  if (road == nullptr) {
    out.Err = ErrInvalidSnapshot;
    return out;
  }
  Host* host = &ManagedDataRoad(*road).SharedHost();
  Journal& journal = host->journal();
  // The lease is taken on the source's ID before the stopped check and held through packaging and
  // streaming. The work after it runs on the context derived from the lease, and the loop below
  // checks that context before each read.
  auto lease = AcquireMutation(journal, ctx, payload.SourceID, kManagedDataExportLease);
  if (!lease) {
    out.Err = lease.error();
    return out;
  }
  const Context leased = (*lease)->MutationContext(ctx);
  if (payload.SourceKind == "LIVE_SAVE") {
    if (Error err = requireStoppedForCopy(leased, journal, host_id, payload.SourceID); err) {
      out.Err = err;
      return out;
    }
  }
  Command command;
  command.HostID = std::string(host_id);
  command.Type = CommandType::ExportManagedData;
  command.TargetID = std::string(host_id);
  command.Payload = payload;
  auto exported = exportManagedData(leased, *road, nullptr, command);
  if (!exported) {
    out.Err = exported.error();
    return out;
  }
  // A denied export is a result without an artifact, not an error, so it has to be caught here.
  // Its failure code is dropped.
  if (!exported->ManagedDataExportArtifactResult) {
    out.Err = ErrManagedExportPackaging;
    return out;
  }
  out.Artifact = *exported->ManagedDataExportArtifactResult;
  const ManagedDataExportArtifactResult& artifact = *out.Artifact;

  auto source = payload.SourceKind == "BACKUP" ? openBackupSource(leased, *road, payload)
                                               : openPublishedSource(leased, *road, payload, artifact);
  if (!source) {
    out.Err = source.error();
    return out;
  }
  fs::File file = std::move(*source);
  auto info = file.Info();
  // The size is compared before the first byte goes to the target. The negative check comes ahead
  // of the cast, which would turn -1 into a huge unsigned number.
  if (!info || info->type != fs::FileType::Regular || artifact.SizeBytes < 0 ||
      info->size != static_cast<std::uint64_t>(artifact.SizeBytes)) {
    out.Err = ErrManagedExportSourceChanged;
    return out;
  }

  std::array<char, kCopyBuffer> buffer;
  crypto::Sha256 hash;
  const std::uint64_t size = static_cast<std::uint64_t>(artifact.SizeBytes);
  std::uint64_t copied = 0;
  out.Err = [&]() -> Error {
    while (copied < size) {
      QB_CHECK(leased.Err());
      // Capped at what is left of the described size, so bytes appended to the file after the
      // check above are neither read nor hashed.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - copied, buffer.size()));
      auto n = file.Read(std::span<char>(buffer.data(), want));
      if (!n) return n.error();
      if (*n == 0) return Errorf("read managed export artifact: %s", "unexpected end of file");
      const auto bytes = std::as_bytes(std::span<const char>(buffer.data(), *n));
      // The target receives the bytes before the digest can be known. On a mismatch it already
      // holds the whole stream, so its content counts only when Err is empty.
      std::size_t taken = QB_TRY(target(bytes));
      if (taken < *n) return ErrShortWrite;
      hash.Update(std::string_view(buffer.data(), *n));
      copied += *n;
    }
    const Digest digest = hash.Final();
    if (digest != artifact.ArtifactSHA256) return ErrManagedExportDigestMismatch;
    return {};
  }();
  // Reached on success and on every error of the loop, because the loop's returns leave only the
  // lambda. The buffer may still hold configuration or save data.
  crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
  (void)file.Close();
  return out;
}

}  // namespace qb::gamehost::execution::data
