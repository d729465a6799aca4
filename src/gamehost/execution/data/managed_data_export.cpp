/*
 * Carries out a managed data export command by dispatching on the payload's source kind. Config,
 * live save and retained exports each supply a write callback to one shared publishing routine,
 * which first looks for an earlier artifact it can reuse, then writes a ".part" file, publishes it
 * under its final name and last replaces the "current.json" pointer. A backup export writes
 * nothing and answers from the backup's own record. All steps on the export folder go through one
 * held directory handle, and the size and digest counted while writing feed the publish call, the
 * pointer and the command result. Many refusals become a command result with a stable code, while
 * the rest return to the caller as plain errors.
 */
#include "gamehost/execution/data/managed_data_export.h"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <vector>

#include "base/archive/archive.h"
#include "base/crypto/file_digest.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/writer.h"
#include "base/time/format.h"
#include "base/uuid/uuid.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/data/managed_data_road.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/execution/data/managed_data_deletion.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost::execution::data {
namespace {

namespace fsys = std::filesystem;

// Size of the one buffer the tree archive reuses for every file, so memory use does not grow with
// file size.
constexpr std::size_t kArchiveChunk = 65536;

std::string joinPath(const std::string& dir, std::string_view leaf) {
  return (fsys::path(dir) / std::string(leaf)).string();
}

// Folder handles below are given bare file names, so a name that parses but has more than one
// segment, such as "a/b", is refused here.
Result<fs::RelPath> leafOf(std::string_view name) {
  fs::RelPath rel = QB_TRY(fs::RelPath::Parse(name));
  if (!rel.IsSingleSegment()) return Fail(ErrPathEscape);
  return rel;
}

// The path relative to root with "/" separators, or ErrPathEscape when it
// does not lie below root.
Result<std::string> relativeBelow(const std::string& root, const std::string& path) {
  std::error_code ec;
  // The comparison is purely textual and does not touch the disk, so links are not resolved. With
  // root "/srv/q", the path "/srv/q/a/b" gives "a/b" and "/srv/x" gives "../x".
  const fsys::path rel = fsys::path(path).lexically_relative(fsys::path(root));
  (void)ec;
  const std::string text = rel.generic_string();
  // An empty text means no relative path exists, and "." is the root itself. The test looks for
  // "../" with its slash, so a name below the root that merely starts with two dots, such as
  // "..old/x", still passes.
  if (text.empty() || text == "." || text == ".." || text.starts_with("../")) return Fail(ErrPathEscape);
  return text;
}

std::string formatUTC(Time t) { return FormatRFC3339Nano(t); }

// Hashes every byte it passes on and counts the bytes the file accepted.
class countingWriter {
 public:
  // Only references are kept, so the file, hash and counter must outlive the writer.
  countingWriter(fs::File& file, crypto::Sha256& hash, std::int64_t& count) : file_(file), hash_(hash), count_(count) {}
  Error operator()(std::span<const std::byte> data) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // The write comes first: when it fails, neither hash nor count moves, so both describe the
    // same accepted bytes.
    QB_CHECK(file_.Write(text));
    hash_.Update(text);
    count_ += static_cast<std::int64_t>(data.size());
    return {};
  }

 private:
  fs::File& file_;
  crypto::Sha256& hash_;
  std::int64_t& count_;
};

// Turns a refusal into a completed command result. The returned Result holds a value, not an
// error, so the caller sees a command that was answered with a failure code.
Result<CommandResult> denied(ManagedDataRoad road, const Command& command, const Error& cause) {
  return managedDataExportDeniedResult(road.SharedHost().clock(), command, cause);
}

// The whole document is built in memory before publishing starts, so an instance without an active
// config is denied before any export folder is made.
Result<CommandResult> exportInstanceConfig(const Context& ctx, ManagedDataRoad road, const Command& command,
                                           const ManagedDataExportPayload& payload) {
  auto document =
      managedDataConfigDocument(ctx, road, payload.SourceID, payload.ExportID, road.SharedHost().clock().Now());
  if (!document) return denied(road, command, document.error());
  // The callback below captures this string by reference. That holds because publishing runs the
  // callback before it returns, if it runs it at all: a reused artifact skips it.
  const std::string bytes = std::move(*document);
  return publishManagedDataExport(ctx, road, command, payload, "json", [&](const backup::ArchiveSink& sink) {
    return sink(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
  });
}

Result<CommandResult> exportInstanceLiveSave(const Context& ctx, ManagedDataRoad road, const Command& command,
                                             const ManagedDataExportPayload& payload) {
  auto inputs = SaveActionForInstance(road.SharedHost().adapters(), ctx, command.HostID, payload.SourceID);
  if (!inputs) return denied(road, command, inputs.error());
  const runtime::InstancePaths paths = instancePaths(ctx, *road.SharedHost().layout(), payload.SourceID);
  // The save set is found and archived beneath one handle on the instance
  // root, held from the layout's anchor from the check to the last byte.
  auto held = road.SharedHost().layout()->OpenInstanceRoot(ctx, payload.SourceID);
  if (!held) return denied(road, command, held.error());
  const backup::InstanceTree tree(paths.Root, std::move(*held));
  // The same refusals a backup applies, before anything is written.
  if (auto checked = backup::collectArchiveSources(ctx, tree, paths, inputs->Save); !checked) {
    return denied(road, command, checked.error());
  }
  const backup::SaveAction action = inputs->Save;
  // The callback borrows tree, paths and action from this frame, so publishing must stay
  // synchronous. It archives through the same tree object that was just checked.
  return publishManagedDataExport(ctx, road, command, payload, "zip", [&](const backup::ArchiveSink& sink) {
    return backup::WriteSaveSetArchive(ctx, sink, tree, paths, action);
  });
}

// No copy of the archive is made. The result repeats the size and digest from the backup's record
// once the file on disk agrees with that record in type and size.
Result<CommandResult> exportBackupArchive(const Context& ctx, ManagedDataRoad road, const Command& command,
                                          const ManagedDataExportPayload& payload) {
  auto repository = road.AuthorizedRepository(ctx);
  if (!repository) return denied(road, command, repository.error());
  auto records = road.BackupRecords(ctx);
  if (!records) return denied(road, command, records.error());
  // Only the first creation of the backup ID counts; later records of the
  // same ID are not looked at.
  auto it = std::find_if(records->begin(), records->end(), [&](const backup::Record& r) {
    return r.OperationKind == "CREATE" && r.Metadata.BackupID == payload.SourceID;
  });
  // A backup that is unknown, belongs to another repository, is not READY or has no final path
  // gets the same answer, so the code does not tell these cases apart.
  if (it == records->end() || it->RepositoryID != repository->RepositoryID || it->State != "READY" ||
      it->FinalPath.empty()) {
    return denied(road, command, ErrManagedDataExportIndex);
  }
  const fsys::path final_path(it->FinalPath);
  // The parent folder is opened through the layout and the file is then examined by its bare name.
  // Lstat does not follow a link in that last step, so a link fails the regular file test below.
  Result<fs::Dir> parent = road.SharedHost().layout()->OpenManagedDirectory(ctx, final_path.parent_path().string());
  Result<fs::FileInfo> info = parent ? parent->Lstat(QB_TRY(leafOf(final_path.filename().string())))
                                     : Result<fs::FileInfo>(Fail(parent.error()));
  auto digest = encoding::HexDecodeLower(it->Metadata.SHA256);
  // A failed lookup is folded into this check and reported as an invalid artifact. The negative
  // test must precede the cast, since a recorded size of -1 would turn into 18446744073709551615.
  // The length test on the digest makes the 32 byte copy below fit.
  if (!info || info->type != fs::FileType::Regular || it->Metadata.SizeBytes < 0 ||
      info->size != static_cast<std::uint64_t>(it->Metadata.SizeBytes) || !digest || digest->size() != 32) {
    return denied(road, command, ErrManagedDataExportSizing);
  }
  ManagedDataExportArtifactResult artifact{.ExportID = payload.ExportID,
                                           .SourceKind = payload.SourceKind,
                                           .SourceID = payload.SourceID,
                                           .SizeBytes = it->Metadata.SizeBytes,
                                           .ReadyAt = road.SharedHost().clock().Now()};
  std::copy(digest->begin(), digest->end(), artifact.ArtifactSHA256.begin());
  return managedDataExportSucceeded(road.SharedHost().clock(), command, artifact);
}

Result<CommandResult> exportRetainedDataset(const Context& ctx, ManagedDataRoad road, const Command& command,
                                            const ManagedDataExportPayload& payload) {
  // A retained dataset is reached through a layout looked up by its ID, which need not be the
  // host's own layout. The artifact is still published in the host's layout.
  std::shared_ptr<const DirectoryLayout> layout = QB_TRY(retainedLayout(ctx, road, payload.SourceID));
  const std::string root = joinPath(joinPath(layout->RootIdentity().first, "retained"), payload.SourceID);
  QB_CHECK(layout->VerifyManagedPath(ctx, root));
  auto identity = readManagedDataIdentity(ctx, *layout, root);
  // Joining puts the index error beside the real cause, so the failure table reports a missing
  // source. The index row stands before the identity row there and wins even if the cause is an
  // identity error.
  if (!identity) return denied(road, command, Join(ErrManagedDataExportIndex, identity.error()));
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(road.SharedHost().journal(), ctx));
  // The identity stored with the dataset must name both the requested ID and this host. A tree
  // that sits under the right folder name but carries another identity is refused.
  if (identity->DatasetID != payload.SourceID || identity->HostID != pair.HostID) {
    return denied(road, command, ErrManagedDataIdentity);
  }
  // The full tree is walked before publishing, so an unsuitable entry is refused before a ".part"
  // file exists. The archive step tests entry types again, because the tree can change in between.
  if (Error err = validateManagedDataExportTree(ctx, *layout, root); err) return denied(road, command, err);
  return publishManagedDataExport(ctx, road, command, payload, "zip", [&](const backup::ArchiveSink& sink) {
    return writeManagedDataTreeArchive(ctx, *layout, sink, root);
  });
}

// Whether the pointer's export ID is the canonical text of a version-7 UUID.
bool canonicalV7(std::string_view text) { return uuid::ValidCanonicalV7(text); }

}  // namespace

Result<CommandResult> exportManagedData(const Context& ctx, ManagedDataRoad road, Execution* /*execution*/,
                                        const Command& command) {
  const auto* payload =
      command.Payload ? std::get_if<ManagedDataExportPayload>(&*command.Payload) : nullptr;
  // A missing payload, a payload of another type or an empty ID is an invalid command and returns
  // as an error, not as a denied result.
  if (payload == nullptr || payload->ExportID.empty() || payload->SourceID.empty()) return Fail(ErrInvalidCommand);
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(road.SharedHost().journal(), ctx));
  // The host check precedes the dispatch, so no source is looked up for a command meant for
  // another host.
  if (pair.HostID != command.HostID) return Fail(Errorf("%w: managed data of another host", ErrControlFenced));
  const std::string& kind = payload->SourceKind;
  if (kind == "BACKUP") return exportBackupArchive(ctx, road, command, *payload);
  if (kind == "CONFIG") return exportInstanceConfig(ctx, road, command, *payload);
  if (kind == "RETAINED") return exportRetainedDataset(ctx, road, command, *payload);
  if (kind == "LIVE_SAVE") return exportInstanceLiveSave(ctx, road, command, *payload);
  // A kind outside the four above is answered with a denied result, since the command itself is
  // well formed.
  return denied(road, command, ErrManagedDataExportUnsupported);
}

// Keys are written in byte order, which is why "export_authorized" precedes "exported_at"; keep a
// new key in its sorted place. The export ID and time are part of the text, so two exports of an
// unchanged config still differ in digest.
Result<std::string> managedDataConfigDocument(const Context& ctx, ManagedDataRoad road, std::string_view instance_id,
                                              std::string_view export_id, Time exported_at) {
  LoadedActiveConfig loaded = QB_TRY(LoadActiveConfig(road.SharedHost().journal(), ctx, instance_id));
  if (!loaded.Found) return Fail(ErrManagedDataExportIndex);
  const ActiveConfig& c = loaded.Config;
  std::vector<std::string> markers;
  // Only the field IDs of secrets are taken, so the document tells which secrets are set without
  // holding their values. Sorting makes the order independent of how they were loaded.
  for (const ActiveSecret& s : loaded.Secrets) markers.push_back(s.FieldID);
  std::sort(markers.begin(), markers.end());
  auto embedded = [](json::Writer& w, const encoding::Bytes& bytes) {
    if (bytes.empty()) {
      w.Null();
    } else {
      // The stored bytes are spliced in without quoting or escaping, so they must already be one
      // complete JSON value. Empty bytes take the null branch, because a key with nothing after it
      // would break the document.
      w.Raw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  };
  json::Writer w;
  w.BeginObject();
  w.Key("adapter_revision");
  w.String(c.AdapterRevision);
  w.Key("advanced_values");
  embedded(w, c.AdvancedValuesJSON);
  w.Key("applied_at");
  w.String(formatUTC(c.AppliedAt));
  w.Key("config_revision");
  w.Uint(c.ConfigRevision);
  w.Key("content_sha256");
  w.String(encoding::HexEncode(encoding::ByteView(c.ContentSHA256.data(), c.ContentSHA256.size())));
  w.Key("export_authorized");
  w.String(export_id);
  w.Key("exported_at");
  w.String(formatUTC(exported_at));
  w.Key("instance_id");
  w.String(c.InstanceID);
  w.Key("known_values");
  embedded(w, c.KnownValuesJSON);
  w.Key("schema");
  w.String(kManagedDataExportSchema);
  w.Key("schema_revision");
  w.String(c.SchemaRevision);
  w.Key("secret_markers");
  w.BeginArray();
  for (const std::string& field : markers) {
    w.BeginObject();
    w.Key("field_id");
    w.String(field);
    w.Key("is_set");
    // Constant, because only secrets found in the active config reach this list; an unset one has
    // no entry at all.
    w.Bool(true);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish();
}

Result<std::string> managedDataExportDirectory(const Context& ctx, const DirectoryLayout& layout,
                                               const ManagedDataExportPayload& payload) {
  const std::string staging = QB_TRY(layout.Staging(ctx, kManagedDataExportJob));
  // The folder depends on kind and source, not on the export ID: kind "CONFIG" with source "abc"
  // gives "CONFIG-abc". Successive exports of one source therefore share a folder and its pointer,
  // which is what makes reuse possible.
  return joinPath(staging, payload.SourceKind + "-" + payload.SourceID);
}

Result<CommandResult> publishManagedDataExport(const Context& ctx, ManagedDataRoad road, const Command& command,
                                               const ManagedDataExportPayload& payload, std::string_view extension,
                                               const ManagedDataExportWrite& write) {
  std::shared_ptr<const DirectoryLayout> layout = road.SharedHost().layout();
  const std::string root = layout->RootIdentity().first;
  auto directory = managedDataExportDirectory(ctx, *layout, payload);
  if (!directory) return denied(road, command, directory.error());
  // The export folder is made and held from the layout's held root; every
  // step below goes through it, whatever its path names meanwhile.
  auto held = holdManagedDataExportDirectory(ctx, *layout, *directory, true);
  if (!held) return denied(road, command, held.error());
  const fs::Dir& folder = *held;
  QB_CHECK(layout->VerifyManagedPath(ctx, *directory));

  // An error here ends the command, while an empty optional only means that no earlier artifact
  // fits and a new one must be written.
  auto reused = reuseManagedDataExport(ctx, *layout, payload, folder, *directory, extension);
  if (!reused) return denied(road, command, reused.error());
  if (*reused) return managedDataExportSucceeded(road.SharedHost().clock(), command, **reused);

  // For export ID E and extension "zip" the data is written to "E.part" and published as "E.zip"
  // in the same folder. The final name is therefore not used for a file still being written.
  const std::string target = joinPath(*directory, payload.ExportID + "." + std::string(extension));
  const std::string staging = joinPath(*directory, payload.ExportID + ".part");
  // Removal is best effort and its result is dropped, so the publish error remains the one
  // reported.
  auto removeStaging = [&] {
    if (auto leaf = leafOf(payload.ExportID + ".part"); leaf) (void)folder.Remove(*leaf);
  };
  // No cleanup is needed on this failure path, as the guard inside the call removes a ".part" that
  // was cut short.
  auto written = writeManagedDataExportArtifact(ctx, folder, staging, write);
  if (!written) return denied(road, command, written.error());
  backup::RepositoryPlatform* platform = road.Repositories();
  // Without a platform the publish counts as failed, so it takes the same cleanup path as a real
  // publish error. The expected size is the count taken while writing. Replacing is allowed
  // because a repeated command with the same export ID targets the same name.
  Error published = platform == nullptr
                        ? backup::ErrRepositoryAuthorization
                        : platform->PublishArchive(ctx, {.StagingDir = &folder,
                                                         .StagingLeaf = payload.ExportID + ".part",
                                                         .TargetDir = &folder,
                                                         .TargetLeaf = payload.ExportID + "." + std::string(extension),
                                                         .ExpectedBytes = written->SizeBytes,
                                                         .ReplaceExisting = true,
                                                         .StagingPath = staging,
                                                         .TargetPath = target});
  if (published) {
    removeStaging();
    return denied(road, command, published);
  }
  // The pointer stores this path relative to the layout root. Reuse later computes it afresh and
  // accepts the pointer only if both texts are equal.
  const std::string relative = QB_TRY(relativeBelow(root, target));

  managedDataExportArtifact pointer{
      .ExportID = payload.ExportID,
      .SourceKind = payload.SourceKind,
      .SourceID = payload.SourceID,
      .ItemRevision = payload.ItemRevision,
      .SizeBytes = written->SizeBytes,
      .ArtifactSHA256 = encoding::HexEncode(encoding::ByteView(written->SHA256.data(), written->SHA256.size())),
      .ArtifactRelativePath = relative,
      .ReadyAt = road.SharedHost().clock().Now()};
  // The pointer is replaced only after the artifact it names is complete:
  // a crash in between leaves an artifact no pointer names, never a
  // pointer to a missing or partial one.
  Error pointed = [&]() -> Error {
    std::string bytes = QB_TRY(json::Marshal(managedDataExportPointer{std::string(kManagedDataExportSchema), pointer}));
    QB_CHECK(ctx.Err());
    const std::string part = joinPath(*directory, "current.json.part");
    // The steps run in their own lambda so that each early return still reaches the removal of
    // "current.json.part" below.
    Error err = [&]() -> Error {
      const fs::Dir& dir = folder;
      const fs::RelPath leaf = QB_TRY(leafOf("current.json.part"));
      // An interrupted run may have left this file behind. Finding none is the normal case and not
      // an error.
      if (Error removed = dir.Remove(leaf); removed && !Is(removed, fs::ErrNotFound)) return removed;
      fs::File file = QB_TRY(dir.CreateFile(leaf, 0600));
      QB_CHECK(file.Write(bytes));
      // The pointer's bytes are flushed and the file closed before it is published, so
      // "current.json" is not switched to content still waiting to be written.
      QB_CHECK(file.Sync());
      QB_CHECK(file.Close());
      if (platform == nullptr) return backup::ErrRepositoryAuthorization;
      return platform->PublishArchive(ctx, {.StagingDir = &folder,
                                            .StagingLeaf = "current.json.part",
                                            .TargetDir = &folder,
                                            .TargetLeaf = "current.json",
                                            .ExpectedBytes = static_cast<std::int64_t>(bytes.size()),
                                            .ReplaceExisting = true,
                                            .StagingPath = part,
                                            .TargetPath = joinPath(*directory, "current.json")});
    }();
    if (err) {
      (void)folder.Remove(fs::RelPath::MustParse("current.json.part"));
    }
    return err;
  }();
  if (pointed) return denied(road, command, pointed);
  // The ready time is copied from the pointer instead of reading the clock again, so a later reuse
  // reports the same time as this result.
  ManagedDataExportArtifactResult artifact{.ExportID = payload.ExportID,
                                           .SourceKind = payload.SourceKind,
                                           .SourceID = payload.SourceID,
                                           .SizeBytes = written->SizeBytes,
                                           .ArtifactSHA256 = written->SHA256,
                                           .ReadyAt = pointer.ReadyAt};
  return managedDataExportSucceeded(road.SharedHost().clock(), command, artifact);
}

// Opens the folder in two steps, first the layout root and then the relative path from that
// handle. With create set, missing folders on the way are made with mode 0700; otherwise the
// folder must already exist.
Result<fs::Dir> holdManagedDataExportDirectory(const Context& ctx, const DirectoryLayout& layout,
                                               const std::string& directory, bool create) {
  const std::string root = layout.RootIdentity().first;
  const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(QB_TRY(relativeBelow(root, directory))));
  fs::Dir held = QB_TRY(layout.OpenManagedDirectory(ctx, root));
  if (create) return held.MkdirAll(rel, 0700);
  return held.OpenDir(rel);
}

Result<writtenManagedDataExport> writeManagedDataExportArtifact(const Context& ctx, const fs::Dir& dir,
                                                                const std::string& staging_path,
                                                                const ManagedDataExportWrite& write) {
  const fsys::path p(staging_path);
  const fs::RelPath leaf = QB_TRY(leafOf(p.filename().string()));
  // What an interrupted export of the same ID left is written again.
  if (Error err = dir.Remove(leaf); err && !Is(err, fs::ErrNotFound)) return Fail(err);
  fs::File file = QB_TRY(dir.CreateFile(leaf, 0600));
  // Stays false until the file has been flushed, measured and closed, and tells the guard below
  // whether to remove it.
  bool committed = false;
  // Cleans up on every early return, including those hidden in the macros. It is declared after
  // the file and leaf it refers to, so it is destroyed before them. A file already closed is not
  // closed again.
  struct cleanup {
    const fs::Dir& dir;
    const fs::RelPath& leaf;
    fs::File& file;
    bool& committed;
    ~cleanup() {
      if (file.valid()) (void)file.Close();
      if (!committed) (void)dir.Remove(leaf);
    }
  } guard{dir, leaf, file, committed};

  crypto::Sha256 hash;
  std::int64_t count = 0;
  countingWriter counter(file, hash, count);
  QB_CHECK(write([&](std::span<const std::byte> data) { return counter(data); }));
  QB_CHECK(ctx.Err());
  QB_CHECK(file.Sync());
  fs::FileInfo info = QB_TRY(file.Info());
  // The size is read from the open handle and compared with the bytes counted on the way in. If
  // 1000 bytes were passed on and the file reports 996, the export ends with the sizing error.
  if (info.type != fs::FileType::Regular || info.size != static_cast<std::uint64_t>(count)) {
    return Fail(Errorf("%w: managed data export artifact size drifted", ErrManagedDataExportSizing));
  }
  QB_CHECK(file.Close());
  // From here the ".part" file outlives this call, because the publisher needs it.
  committed = true;
  writtenManagedDataExport out{.SizeBytes = count, .SHA256 = hash.Final()};
  if (std::all_of(out.SHA256.begin(), out.SHA256.end(), [](std::uint8_t b) { return b == 0; })) {
    return Fail(Errorf("%w: managed data export artifact digest is empty", ErrManagedDataExportSizing));
  }
  return out;
}

Result<std::string> readExportReusePointer(const fs::Dir& dir, std::string_view name) {
  const fs::RelPath leaf = QB_TRY(leafOf(std::string(name)));
  fs::FileInfo info = QB_TRY(dir.Lstat(leaf));
  // The size is limited twice: here before opening, and again in the read, since the file may grow
  // between the two steps.
  if (info.type != fs::FileType::Regular || info.size > kManagedDataExportPointerLimit) {
    return Fail(ErrManagedDataExportSizing);
  }
  fs::File file = QB_TRY(dir.OpenFile(leaf));
  auto bytes = file.ReadAll(kManagedDataExportPointerLimit);
  // Closing before the read result is examined covers both outcomes with one call; a read error
  // takes precedence over a close error.
  Error closed = file.Close();
  if (!bytes) {
    return Fail(Is(bytes.error(), fs::ErrTooLarge) ? ErrManagedDataExportSizing : bytes.error());
  }
  if (closed) return Fail(closed);
  return std::move(*bytes);
}

// Has three outcomes: a result when the stored artifact fits, an empty optional when it is absent
// or in doubt, and an error that denies the command. Doubt costs only a new export, so most
// mismatches end in the empty optional.
Result<std::optional<ManagedDataExportArtifactResult>> reuseManagedDataExport(
    const Context& ctx, const DirectoryLayout& layout, const ManagedDataExportPayload& payload, const fs::Dir& folder,
    const std::string& directory, std::string_view extension) {
  using Reuse = std::optional<ManagedDataExportArtifactResult>;
  QB_CHECK(ctx.Err());
  // Revision zero cannot show that the source is unchanged, so it always leads to a fresh export.
  if (payload.ItemRevision == 0) return Reuse{};
  const std::string pointer_path = joinPath(directory, "current.json");
  QB_CHECK(layout.VerifyManagedPath(ctx, pointer_path));
  auto first = readExportReusePointer(folder, "current.json");
  if (!first) return Reuse{};
  auto pointer = json::Unmarshal<managedDataExportPointer>(*first);
  if (!pointer) return Reuse{};
  const managedDataExportArtifact& a = pointer->Artifact;
  // The pointer is only a claim and must match the requested kind, source and revision. The export
  // ID must be a canonical UUID before it is used in a file name, and the size must be positive
  // before it is cast to unsigned below.
  if (pointer->Schema != kManagedDataExportSchema || a.SourceKind != payload.SourceKind ||
      a.SourceID != payload.SourceID || a.ItemRevision != payload.ItemRevision || !canonicalV7(a.ExportID) ||
      a.SizeBytes <= 0 || a.ReadyAt == Time{}) {
    return Reuse{};
  }
  auto leaf = leafOf(a.ExportID + "." + std::string(extension));
  if (!leaf) return Reuse{};
  const std::string candidate = joinPath(directory, leaf->str());
  auto relative = relativeBelow(layout.RootIdentity().first, candidate);
  if (!relative || *relative != a.ArtifactRelativePath) return Reuse{};
  auto digest = encoding::HexDecodeLower(a.ArtifactSHA256);
  if (!digest || digest->size() != 32 || encoding::HexEncode(*digest) != a.ArtifactSHA256) return Reuse{};
  QB_CHECK(layout.VerifyManagedPath(ctx, candidate));

  const fs::Dir* dir = &folder;
  // From here the order matters: look at the name, open it, confirm the handle is the same file,
  // hash it, then look at the name again. A file swapped or changed along the way is caught by one
  // of the comparisons.
  auto seen = dir->Lstat(*leaf);
  if (!seen || seen->type != fs::FileType::Regular || seen->size != static_cast<std::uint64_t>(a.SizeBytes)) {
    return Reuse{};
  }
  auto opened = dir->OpenFile(*leaf);
  if (!opened) return Reuse{};
  fs::File file = std::move(*opened);
  auto held = file.Info();
  if (!held || !fs::SameFile(*held, *seen)) {
    QB_CHECK(file.Close());
    return Reuse{};
  }
  // Reading is capped at the recorded size, so a file that has grown since the first look is not
  // hashed to its end.
  Result<crypto::FileDigest> hashed = crypto::Sha256File(ctx, file, {.max = static_cast<std::uint64_t>(a.SizeBytes)});
  if (!hashed) {
    // Cancellation must surface as an error. An empty optional would make the caller start a full
    // export for a command that has been cancelled.
    if (Error err = ctx.Err(); err) {
      (void)file.Close();
      return Fail(err);
    }
    // A file longer than its record is not reused, but must close cleanly; a
    // read that failed already says the artifact cannot be reused.
    if (Is(hashed.error(), fs::ErrTooLarge)) {
      QB_CHECK(file.Close());
    } else {
      (void)file.Close();
    }
    return Reuse{};
  }
  const std::uint64_t read = hashed->size;
  if (file.Close()) return Reuse{};
  auto again = dir->Lstat(*leaf);
  // The name must still lead to the same file, with the hashed length and an unchanged
  // modification time; otherwise the digest may not describe what is there now.
  if (!again || !fs::SameFile(*again, *seen) || again->type != fs::FileType::Regular || again->size != read ||
      read != static_cast<std::uint64_t>(a.SizeBytes) || again->mtime != seen->mtime) {
    return Reuse{};
  }
  const Digest computed = hashed->sha256;
  if (!std::equal(computed.begin(), computed.end(), digest->begin())) return Reuse{};
  // Another export may have replaced the pointer during hashing, so it is read again and must be
  // identical byte for byte.
  auto second = readExportReusePointer(folder, "current.json");
  if (!second || *second != *first) return Reuse{};
  // The answer carries this command's export ID, while size, digest and ready time belong to the
  // stored artifact. Its file keeps the name of the export that wrote it.
  ManagedDataExportArtifactResult out{.ExportID = payload.ExportID,
                                      .SourceKind = payload.SourceKind,
                                      .SourceID = payload.SourceID,
                                      .SizeBytes = a.SizeBytes,
                                      .ArtifactSHA256 = computed,
                                      .ReadyAt = a.ReadyAt};
  return Reuse{out};
}

// Rows are tried from the top and the first match wins, so order matters for joined errors: one
// holding both the index and the identity error yields category 4, not 3.
std::pair<std::string_view, ErrorCategory> managedDataExportFailureCode(const Error& cause) {
  struct Row {
    const Error* cause;
    std::string_view code;
    ErrorCategory category;
  };
  static const Row rows[] = {
      {&ErrManagedDataExportUnsupported, "ACTION_COMPOSITION_UNAVAILABLE", 5},
      {&ErrManagedDataExportIndex, "MANAGED_DATA_EXPORT_SOURCE_MISSING", 4},
      {&ErrManagedDataExportSizing, "MANAGED_DATA_EXPORT_ARTIFACT_INVALID", 7},
      {&backup::ErrUnsafeSaveSet, "MANAGED_DATA_EXPORT_SOURCE_UNSAFE", 3},
      {&ErrManagedDataIdentity, "MANAGED_DATA_IDENTITY_MISMATCH", 3},
      {&ErrManagedDataStoreUnavailable, "MANAGED_DATA_STORE_UNAVAILABLE", 7},
  };
  for (const Row& row : rows) {
    if (Is(cause, *row.cause)) return {row.code, row.category};
  }
  // Causes without a row, such as a plain file system error, share this general code.
  return {"MANAGED_DATA_EXPORT_FAILED", 7};
}

CommandResult managedDataExportDeniedResult(const Clock& clock, const Command& command, const Error& cause) {
  const auto [code, category] = managedDataExportFailureCode(cause);
  // Only the code and category go into the result; the text of the cause is not passed on.
  return stableResult(clock, command, 3, category, code, false);
}

CommandResult managedDataExportSucceeded(const Clock& clock, const Command& command,
                                         const ManagedDataExportArtifactResult& artifact) {
  CommandResult r = stableResult(clock, command, 1, 0, "", false);
  r.ManagedDataExportArtifactResult = artifact;
  return r;
}

Error validateManagedDataExportTree(const Context& ctx, const DirectoryLayout& layout, const std::string& root) {
  // Wrapping each message in the unsafe save set error makes the failure table report these
  // refusals as an unsafe source.
  auto unsafe = [](std::string_view what) { return Errorf("%w: managed data tree %s", backup::ErrUnsafeSaveSet, what); };
  fs::Dir dir = QB_TRY(layout.OpenManagedDirectory(ctx, root));
  fs::FileInfo self = QB_TRY(dir.Info());
  if (self.type != fs::FileType::Directory) return unsafe("root is not a directory");
  QB_CHECK(layout.VerifyManagedPath(ctx, root));
  return dir.Walk([&](const fs::WalkEntry& entry) -> Error {
    QB_CHECK(ctx.Err());
    // Lstat describes a link itself and not its target, so a link fails the type test below
    // wherever it points.
    fs::FileInfo info = QB_TRY(dir.Lstat(entry.path));
    if (info.type != fs::FileType::Directory && info.type != fs::FileType::Regular) {
      return unsafe("holds an entry that is neither a directory nor a regular file");
    }
    if (Error err = layout.VerifyManagedPath(ctx, joinPath(root, entry.path.str())); err) {
      // The join adds the unsafe marker to a path error, which might otherwise fall through to the
      // general failure code.
      return Join(backup::ErrUnsafeSaveSet, err);
    }
    return {};
  });
}

Error writeManagedDataTreeArchive(const Context& ctx, const DirectoryLayout& layout, const backup::ArchiveSink& sink,
                                  const std::string& root) {
  archive::ZipWriter zip(sink);
  // Finishes the zip writer on failure too, but drops that outcome so the first error is the one
  // returned. The incomplete output stays in the ".part" file, which the artifact writer then
  // removes.
  auto fail = [&](Error err) {
    (void)zip.Finish();
    return err;
  };
  auto opened = layout.OpenManagedDirectory(ctx, root);
  if (!opened) {
    if (Is(opened.error(), fs::ErrNotFound)) {
      return fail(Errorf("%w: managed data tree is missing", ErrManagedDataExportIndex));
    }
    return fail(opened.error());
  }
  const fs::Dir base = std::move(*opened);
  // Breadth first: the regular files of a directory before those below it.
  std::deque<std::optional<fs::RelPath>> queue{std::nullopt};
  std::vector<char> buf(kArchiveChunk);
  while (!queue.empty()) {
    const std::optional<fs::RelPath> at = std::move(queue.front());
    queue.pop_front();
    if (Error err = ctx.Err(); err) return fail(err);
    auto here = at ? base.OpenDir(*at) : base.Clone();
    if (!here) return fail(here.error());
    auto entries = here->ReadDir();
    if (!entries) return fail(entries.error());
    for (const fs::DirEntry& entry : *entries) {
      auto leaf = fs::RelPath::Parse(entry.name);
      if (!leaf) return fail(leaf.error());
      // The joined path names the entry inside the archive, while the bare leaf is used to open
      // the file through its own directory handle.
      const fs::RelPath rel = at ? at->Join(*leaf) : *leaf;
      auto info = here->Lstat(*leaf);
      if (!info) return fail(info.error());
      if (info->type == fs::FileType::Symlink) {
        return fail(Errorf("%w: managed data tree contains a symbolic link", backup::ErrUnsafeSaveSet));
      }
      if (info->type == fs::FileType::Directory) {
        // Directories are only queued and get no archive entry of their own, so an empty one
        // leaves no trace in the zip.
        queue.push_back(rel);
        continue;
      }
      if (info->type != fs::FileType::Regular) {
        return fail(Errorf("%w: managed data tree contains an unsupported entry", backup::ErrUnsafeSaveSet));
      }
      if (Error err = ctx.Err(); err) return fail(err);
      auto file = here->OpenFile(*leaf);
      if (!file) return fail(file.error());
      // The copy runs in a lambda so that a failed read or write still reaches the close below,
      // and both errors can be reported together.
      Error copied = [&]() -> Error {
        // Every entry gets mode 0600, whatever mode the source file has.
        QB_CHECK(zip.BeginFile(archive::FileHeader{.name = rel.str(), .mode = 0600, .method = archive::Method::kDeflate}));
        while (true) {
          auto n = file->Read(std::span<char>(buf.data(), buf.size()));
          if (!n) return n.error();
          if (*n == 0) return {};
          QB_CHECK(zip.Write(std::string_view(buf.data(), *n)));
        }
      }();
      Error closed = file->Close();
      if (copied || closed) return fail(Join(copied, closed));
    }
  }
  if (Error err = ctx.Err(); err) return fail(err);
  // Finishing writes the zip's closing directory, without which the archive is unreadable, so its
  // error is the result of the whole call.
  return zip.Finish();
}

}  // namespace qb::gamehost::execution::data
