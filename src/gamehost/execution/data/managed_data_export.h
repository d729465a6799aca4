// EXPORT_MANAGED_DATA and the desktop copy of its artifact. The control
// server asks the node to package one item of managed data (an instance's
// active configuration, its live save set, a finished backup archive or a
// retained dataset) so that the desktop application can later copy it out.
// Configuration, live save and retained datasets are written crash-safely
// into a per-source directory under the managed root's staging folder, with
// the pointer "current.json" naming the newest complete artifact; an intact
// artifact of the same item revision is reused rather than packaged again. A
// backup archive is its own artifact and is never copied.
//
//   auto result = exportManagedData(ctx, road, &execution, command);      // road: the DataRoad
//   auto copied = CopyDesktopManagedExport(ctx, &road, host_id, payload, target);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/execution/core/export_values.h"
#include "gamehost/data/backup/save_set.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost::execution::data {

class DataRoad;
class ManagedDataRoad;

inline const Error ErrManagedDataExportUnsupported = Error::New("managed data export kind is not composed on this node");
inline const Error ErrManagedDataExportIndex = Error::New("managed data export source index is unavailable");
inline const Error ErrManagedDataExportSizing = Error::New("managed data export artifact cannot be measured");

// The desktop copy's own failures.
inline const Error ErrManagedExportPackaging = Error::New("managed export packaging failed");
inline const Error ErrManagedExportSourceUnavailable = Error::New("managed export source unavailable");
inline const Error ErrManagedExportPointerChanged = Error::New("managed export pointer changed");
inline const Error ErrManagedExportSourceChanged = Error::New("managed export source changed");
inline const Error ErrManagedExportDigestMismatch = Error::New("managed export digest mismatch");

inline constexpr std::string_view kManagedDataExportSchema = "quillbrook/gamehost/managed-data-export/v1";
inline constexpr std::string_view kManagedDataExportJob = "managed-data-export";
inline constexpr std::string_view kManagedDataExportLease = "MANAGED_DATA_EXPORT";
inline constexpr std::uint64_t kManagedDataExportPointerLimit = 65536;

// What "current.json" records of the newest published artifact.
struct managedDataExportArtifact {
  std::string ExportID;
  std::string SourceKind;
  std::string SourceID;
  std::uint64_t ItemRevision = 0;
  std::int64_t SizeBytes = 0;
  std::string ArtifactSHA256;        // 64 lower-case hex digits
  std::string ArtifactRelativePath;  // below the managed root, "/" separators
  Time ReadyAt{};
};
struct managedDataExportPointer {
  std::string Schema;
  managedDataExportArtifact Artifact;
};
QB_JSON_FIELDS(managedDataExportArtifact, json::field("export_id", &managedDataExportArtifact::ExportID),
               json::field("source_kind", &managedDataExportArtifact::SourceKind),
               json::field("source_id", &managedDataExportArtifact::SourceID),
               json::field("item_revision", &managedDataExportArtifact::ItemRevision, json::omitempty),
               json::field("size_bytes", &managedDataExportArtifact::SizeBytes),
               json::field("artifact_sha256", &managedDataExportArtifact::ArtifactSHA256),
               json::field("artifact_relative_path", &managedDataExportArtifact::ArtifactRelativePath),
               json::field("ready_at", &managedDataExportArtifact::ReadyAt));
QB_JSON_FIELDS(managedDataExportPointer, json::field("schema", &managedDataExportPointer::Schema),
               json::field("artifact", &managedDataExportPointer::Artifact));

// Writes a whole artifact into the sink it is given.
using ManagedDataExportWrite = std::function<Error(const backup::ArchiveSink&)>;

// The command handler: the terminal result, or a plain error for a
// malformed payload, a fenced host or an unverifiable path. The execution
// is not used (the desktop copy passes none).
Result<CommandResult> exportManagedData(const Context& ctx, ManagedDataRoad road, Execution* execution,
                                        const Command& command);

// The common publishing path of every export that writes a file.
Result<CommandResult> publishManagedDataExport(const Context& ctx, ManagedDataRoad road, const Command& command,
                                               const ManagedDataExportPayload& payload, std::string_view extension,
                                               const ManagedDataExportWrite& write);

// {root}/staging/managed-data-export/{kind}-{source ID}; nothing is created.
Result<std::string> managedDataExportDirectory(const Context& ctx, const DirectoryLayout& layout,
                                               const ManagedDataExportPayload& payload);

struct writtenManagedDataExport {
  std::int64_t SizeBytes = 0;
  Digest SHA256{};
};
// The export folder at directory (below the layout's root), opened (with
// create, made 0700 where missing) from the layout's held root without
// following a link.
Result<fs::Dir> holdManagedDataExportDirectory(const Context& ctx, const DirectoryLayout& layout,
                                               const std::string& directory, bool create);

// Writes the artifact to a new staging file (0600) in dir, the held folder
// of staging_path, hashing and counting on the way, and flushes it; the
// staging file is gone on every failure.
Result<writtenManagedDataExport> writeManagedDataExportArtifact(const Context& ctx, const fs::Dir& dir,
                                                                const std::string& staging_path,
                                                                const ManagedDataExportWrite& write);

// The bytes of the pointer file name in dir: a regular file of at most
// 65,536 bytes, read without following a link; ErrManagedDataExportSizing
// otherwise.
Result<std::string> readExportReusePointer(const fs::Dir& dir, std::string_view name);

// The earlier artifact of the payload's item revision when it is still
// intact; nothing (and no error) when it is not to be reused.
Result<std::optional<ManagedDataExportArtifactResult>> reuseManagedDataExport(
    const Context& ctx, const DirectoryLayout& layout, const ManagedDataExportPayload& payload, const fs::Dir& folder,
    const std::string& directory, std::string_view extension);

// The code and category of a failed export, by the first matching cause.
std::pair<std::string_view, ErrorCategory> managedDataExportFailureCode(const Error& cause);
CommandResult managedDataExportDeniedResult(const Clock& clock, const Command& command, const Error& cause);
CommandResult managedDataExportSucceeded(const Clock& clock, const Command& command,
                                         const ManagedDataExportArtifactResult& artifact);

// The CONFIG document: twelve keys in byte order, compact, secrets only
// as the IDs of the fields that hold one.
Result<std::string> managedDataConfigDocument(const Context& ctx, ManagedDataRoad road, std::string_view instance_id,
                                              std::string_view export_id, Time exported_at);

// Every entry of a retained dataset is a directory or a regular file that
// the layout confirms inside its root; ErrUnsafeSaveSet otherwise.
Error validateManagedDataExportTree(const Context& ctx, const DirectoryLayout& layout, const std::string& root);
// The ZIP of a tree's regular files: breadth first, each directory's files
// sorted by name, Deflate, mode 0600, no times and no directory entries.
Error writeManagedDataTreeArchive(const Context& ctx, const DirectoryLayout& layout, const backup::ArchiveSink& sink,
                                  const std::string& root);

// Packages the item when needed and streams its artifact into the target
// under the source's mutation lease, checking that the bytes are the ones
// the export described. A live save set is copied only from a stopped
// instance (ErrRepositoryBusy otherwise).
DesktopManagedExportCopy CopyDesktopManagedExport(const Context& ctx, DataRoad* road, std::string_view host_id,
                                                  const ManagedDataExportPayload& payload,
                                                  const ManagedExportTarget& target);

}  // namespace qb::gamehost::execution::data
