#include "gamehost/mods/modchannel/install_batch.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/deploy/primitive/archive.h"
#include "gamehost/deploy/primitive/executor.h"

namespace qb::gamehost::modchannel {

namespace {

namespace stdfs = std::filesystem;

std::string parentOf(const std::string& path) { return stdfs::path(path).parent_path().string(); }

std::string leafOf(const std::string& path) { return stdfs::path(path).filename().string(); }

// The kind of a path without following a link at its end.
enum class Kind { Missing, Directory, Link, Other, Error };
Kind inspect(const std::string& path) {
  std::error_code ec;
  stdfs::file_status st = stdfs::symlink_status(path, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Kind::Missing : Kind::Error;
  switch (st.type()) {
    case stdfs::file_type::not_found: return Kind::Missing;
    case stdfs::file_type::directory: return Kind::Directory;
    case stdfs::file_type::symlink: return Kind::Link;
    default: return Kind::Other;
  }
}

Error osError(std::string_view what, const std::error_code& ec) {
  return Error::New(std::string(what) + ": " + ec.message());
}

Error makeDir(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return osError("create mod directory", ec);
  stdfs::permissions(path, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) return osError("restrict mod directory", ec);
  return {};
}

Error renamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  stdfs::rename(from, to, ec);
  if (ec) return osError("rename mod directory", ec);
  return {};
}

// Opens a regular file for writing, flushes it and closes it.
Error syncFile(const std::string& path) {
  fs::Dir dir = QB_TRY(fs::Dir::Open(parentOf(path)));
  fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(leafOf(path)));
  fs::File file = QB_TRY(dir.OpenFile(leaf, fs::Access::ReadWrite));
  Error synced = file.Sync();
  return Join(synced, file.Close());
}

Failure itemFailure() { return Failure{.Details = {}, .Category = 5, .Code = "MOD_ITEM_FAILED", .Retryable = true}; }

bool cleanInstallFolder(std::string_view r) {
  if (!r.starts_with("install/") || r.find('\\') != std::string_view::npos ||
      r.find('\0') != std::string_view::npos) {
    return false;
  }
  return runtime::CleanPath(r) == r;
}

}  // namespace

ItemResult modItemResult(const ModItemRecord& record) {
  ItemResult r;
  r.ItemID = record.ModID;
  r.Operation = record.Operation;
  r.PreviousState = record.Previous ? record.Previous->SHA256 : "NOT_INSTALLED";
  if (record.Phase == kModPhaseCommitted) {
    r.State = "SUCCEEDED";
    r.ResultingState = record.Next.SHA256;
    r.Retryable = false;
  } else {
    r.State = "FAILED";
    r.ResultingState = r.PreviousState;
    r.Failure = itemFailure();
    r.Retryable = true;
  }
  return r;
}

Result<std::unique_ptr<ModInstallRuntime>> NewModInstallRuntime(Journal* journal, const runtime::InstancePaths& paths,
                                                                ModSourceResolver* sources,
                                                                const ModChannelClient* channels,
                                                                ModCredentialOpener credential) {
  if (journal == nullptr || sources == nullptr || channels == nullptr) return Fail(ErrInvalidCommand);
  if (paths.Temporary == paths.Root || paths.Install == paths.Root ||
      runtime::ValidateManagedPath(paths.Root, paths.Temporary) ||
      runtime::ValidateManagedPath(paths.Root, paths.Install)) {
    return Fail(ErrInvalidCommand);
  }
  std::unique_ptr<ModInstallRuntime> rt(new ModInstallRuntime());
  rt->journal_ = journal;
  rt->paths_ = paths;
  rt->sources_ = sources;
  rt->channels_ = channels;
  rt->credential_ = std::move(credential);
  return rt;
}

Result<ModItemPaths> ModInstallRuntime::itemPaths(std::string_view commandID, std::string_view modID,
                                                  std::string_view installRelative) const {
  if (!cleanInstallFolder(installRelative) || !decimalModID(modID)) return Fail(ErrArchiveUnsafe);
  std::string keyInput(commandID);
  keyInput.push_back('\0');
  keyInput += modID;
  std::string key = encoding::HexEncode(crypto::Sha256Sum(keyInput));
  ModItemPaths p;
  p.Target = paths_.Root + "/" + std::string(installRelative) + "/" + std::string(modID);
  if (runtime::ValidateManagedPath(paths_.Install, p.Target)) return Fail(ErrArchiveUnsafe);
  p.Old = paths_.Temporary + "/mod-rollback/" + key;
  p.Key = key;
  return p;
}

void ModInstallRuntime::removeItemTemporaries(const std::string& key) const {
  Result<std::unique_ptr<ArchiveRuntime>> archives = ArchiveRuntime::New(paths_);
  if (!archives) return;
  if (auto root = (*archives)->extractionRoot(key)) (void)removeTree(*root);
  if (auto file = (*archives)->stagedArchiveFile(key)) (void)removeTree(*file);
}

Error ModInstallRuntime::removeTree(const std::string& path) const {
  if (runtime::ValidateManagedPath(paths_.Root, path) || path == paths_.Root) return ErrArchiveUnsafe;
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) return osError("remove mod tree", ec);
  return {};
}

Error ModInstallRuntime::preflightModBatch(const Context& ctx, const Command& command,
                                           const adapter::ModAction& action) {
  const adapter::ModProfile& profile = action.Profile;
  if (command.ID.empty() || command.TargetID.empty() ||
      (action.Operation != "INSTALL" && action.Operation != "UPDATE") || profile.AllowInstallScripts ||
      !profile.RollbackRequired || profile.PublisherSignaturePolicy != "ALLOW_HASH_IDENTITY_WITH_WARNING" ||
      action.ModIDs.empty() || action.ModIDs.size() > 100) {
    return ErrPrimitiveUnavailable;
  }
  QB_CHECK(checkModBatchOwner(*journal_, ctx, command.TargetID, command.ID));
  QB_CHECK(checkModRecoveryOwner(*journal_, ctx, command.TargetID, command.ID, action.ModIDs));
  std::map<std::string, ModState> states;
  for (ModState& s : QB_TRY(ModStates(*journal_, ctx, command.TargetID))) states.emplace(s.ModID, std::move(s));
  std::set<std::string> seen;
  for (const std::string& mod : action.ModIDs) {
    if (!decimalModID(mod) || !seen.insert(mod).second) return ErrInvalidCommand;
    ModItemPaths p = QB_TRY(itemPaths(command.ID, mod, profile.InstallRelativePath));
    FoundModItem found = QB_TRY(modItem(*journal_, ctx, command.ID, mod));
    if (found.Found) {
      const ModItemRecord& r = found.Record;
      if (r.InstanceID != command.TargetID || r.Operation != action.Operation ||
          r.Next.InstallRelativePath != profile.InstallRelativePath) {
        return ErrJournalCorrupt;
      }
      continue;
    }
    auto state = states.find(mod);
    if (state != states.end()) {
      if (state->second.InstallRelativePath != profile.InstallRelativePath ||
          state->second.SourceID != profile.OfficialSourceID || inspect(p.Target) != Kind::Directory) {
        return ErrJournalCorrupt;
      }
    } else {
      if (inspect(p.Target) != Kind::Missing) return ErrArchiveUnsafe;
      if (action.Operation == "UPDATE") return ErrInvalidCommand;
    }
  }
  return {};
}

Result<PreparedModItem> ModInstallRuntime::prepareModItem(const Context& ctx, const Command& command,
                                                          const adapter::ModAction& action, std::string_view modID) {
  const adapter::ModProfile& profile = action.Profile;
  ModItemPaths p = QB_TRY(itemPaths(command.ID, modID, profile.InstallRelativePath));
  Result<trust::ModSource> source = sources_->ResolveModSource(ctx, profile.OfficialSourceID);
  if (!source || source->SourceID != profile.OfficialSourceID || source->ChannelType != profile.SourceProfile) {
    return Fail(ErrPrimitiveUnavailable);
  }
  crypto::SecretBytes key;
  if (source->SealedCredential) {
    if (!credential_) return Fail(ErrPrimitiveUnavailable);
    Result<crypto::SecretBytes> opened = credential_(*source);
    if (!opened) return Fail(ErrPrimitiveUnavailable);
    key = std::move(*opened);
  }
  Result<ModArtifact> artifact = channels_->Resolve(ctx, *source, modID, key.span());
  crypto::Wipe(key.span());
  if (!artifact) return Fail(ErrPrimitiveUnavailable);

  auto archives = QB_TRY(ArchiveRuntime::New(paths_));
  std::string file = QB_TRY(archives->stagedArchiveFile(p.Key));
  QB_CHECK(rejectSymlinkSegments(paths_.Root, file));
  struct RemoveFile {
    std::string path;
    ~RemoveFile() {
      std::error_code ec;
      stdfs::remove(path, ec);
    }
  };
  std::string hex;
  {
    if (makeDir(parentOf(file))) return Fail(ErrPrimitiveUnavailable);
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec) return Fail(ErrPrimitiveUnavailable);
    Result<fs::Dir> dir = fs::Dir::Open(parentOf(file));
    if (!dir) return Fail(ErrPrimitiveUnavailable);
    Result<fs::RelPath> leaf = fs::RelPath::Parse(leafOf(file));
    if (!leaf) return Fail(ErrPrimitiveUnavailable);
    Result<fs::File> out = dir->CreateFile(*leaf, 0600);
    if (!out) return Fail(ErrPrimitiveUnavailable);
    RemoveFile cleanup{file};
    Result<std::string> digest =
        channels_->Download(ctx, *source, *artifact, [&](std::string_view chunk) { return out->Write(chunk); });
    Error synced = digest ? out->Sync() : Error{};
    Error closed = out->Close();
    if (!digest) {
      if (Error e = ctx.Err()) return Fail(e);
      return Fail(ErrPrimitiveUnavailable);
    }
    if (synced || closed) return Fail(ErrPrimitiveUnavailable);
    hex = *digest;
    adapter::DistributionArtifact staged;
    staged.DistributionArtifactID = p.Key;
    if (Error e = archives->extractArchive(ctx, staged)) {
      if (auto root = archives->extractionRoot(p.Key)) (void)removeTree(*root);
      return Fail(e);
    }
  }
  std::string root = QB_TRY(archives->extractionRoot(p.Key));
  if (Error e = syncModTree(ctx, root)) {
    (void)removeTree(root);
    return Fail(e);
  }
  PreparedModItem prepared;
  prepared.Staged = root;
  prepared.SourceRevision = source->Revision;
  prepared.Next = ModState{.InstanceID = command.TargetID,
                           .ModID = std::string(modID),
                           .SourceID = source->SourceID,
                           .FileID = artifact->FileID,
                           .SHA256 = hex,
                           .SizeBytes = artifact->SizeBytes,
                           .InstallRelativePath = profile.InstallRelativePath,
                           .Enabled = false,
                           .LoadOrder = 0,
                           .Warning = std::string(kModHashIdentityWarning)};
  return prepared;
}

Result<std::vector<ItemResult>> ModInstallRuntime::failModPreflight(const Context& ctx, const Command& command,
                                                                    const adapter::ModAction& action,
                                                                    const std::map<std::string, ModState>& states) {
  std::vector<ItemResult> results;
  for (const std::string& mod : action.ModIDs) {
    std::optional<ModState> previous;
    if (auto s = states.find(mod); s != states.end()) previous = s->second;
    FoundModItem found = QB_TRY(modItem(*journal_, ctx, command.ID, mod));
    if (found.Found) {
      results.push_back(QB_TRY(installItem(ctx, command, action, mod, previous, PreparedModItem{}, nullptr)));
      continue;
    }
    ModItemRecord record;
    record.CommandID = command.ID;
    record.InstanceID = command.TargetID;
    record.ModID = mod;
    record.Operation = action.Operation;
    record.Phase = std::string(kModPhaseFailed);
    record.Previous = previous;
    record.Next.InstanceID = command.TargetID;
    record.Next.ModID = mod;
    record.Next.InstallRelativePath = action.Profile.InstallRelativePath;
    QB_CHECK(saveModItem(*journal_, ctx, record));
    results.push_back(modItemResult(record));
  }
  return results;
}

Result<ItemResult> ModInstallRuntime::installItem(const Context& ctx, const Command& command,
                                                  const adapter::ModAction& action, std::string_view modID,
                                                  const std::optional<ModState>& previous,
                                                  const PreparedModItem& prepared,
                                                  const std::function<Error()>& guard) {
  const adapter::ModProfile& profile = action.Profile;
  ModItemPaths p = QB_TRY(itemPaths(command.ID, modID, profile.InstallRelativePath));
  FoundModItem found = QB_TRY(modItem(*journal_, ctx, command.ID, modID));
  if (found.Found) {
    ModItemRecord record = found.Record;
    if (record.Phase == kModPhasePrepared) {
      logger_.Warn("undoing an interrupted mod swap", {{"command_id", command.ID}, {"mod_id", std::string(modID)}});
      QB_CHECK(restorePrepared(record, p.Target, p.Old));
      // The interrupted run's staged tree and download of this item are
      // never used again: the item is not retried within the command.
      removeItemTemporaries(p.Key);
      record.Phase = std::string(kModPhaseFailed);
      QB_CHECK(saveModItem(*journal_, ctx, record));
    }
    return modItemResult(record);
  }
  ModItemRecord record;
  record.CommandID = command.ID;
  record.InstanceID = command.TargetID;
  record.ModID = std::string(modID);
  record.Operation = action.Operation;
  record.Previous = previous;
  record.Next.InstanceID = command.TargetID;
  record.Next.ModID = std::string(modID);
  record.Next.InstallRelativePath = profile.InstallRelativePath;
  auto failItem = [&]() -> Result<ItemResult> {
    if (Error e = ctx.Err()) return Fail(e);
    record.Phase = std::string(kModPhaseFailed);
    QB_CHECK(saveModItem(*journal_, ctx, record));
    return modItemResult(record);
  };
  if (prepared.Staged.empty() || prepared.Next.ModID != modID || prepared.Next.InstanceID != command.TargetID) {
    return Fail(ErrJournalCorrupt);
  }
  Result<trust::ModSource> source = sources_->ResolveModSource(ctx, prepared.Next.SourceID);
  if (!source || source->SourceID != prepared.Next.SourceID || source->Revision != prepared.SourceRevision ||
      source->ChannelType != profile.SourceProfile) {
    return failItem();
  }
  if (guard) QB_CHECK(guard());
  if (makeDir(parentOf(p.Old))) return failItem();
  if (inspect(p.Old) != Kind::Missing) return Fail(ErrJournalCorrupt);
  record.Next = prepared.Next;
  if (previous) {
    record.Next.Enabled = previous->Enabled;
    record.Next.LoadOrder = previous->LoadOrder;
  }
  record.Phase = std::string(kModPhasePrepared);
  QB_CHECK(saveModItem(*journal_, ctx, record));
  auto logged = [&](std::string_view what) {
    logger_.Info(what, {{"command_id", command.ID}, {"instance_id", command.TargetID}, {"mod_id", std::string(modID)}});
  };
  logged("mod item prepared");

  Error step = makeDir(parentOf(p.Target));
  if (!step && previous) {
    step = renamePath(p.Target, p.Old);
    if (!step) logged("previous mod folder set aside");
  }
  if (!step) {
    step = renamePath(prepared.Staged, p.Target);
    if (!step) logged("new mod folder moved in");
  }
  if (!step) step = deletion::syncDeletionDirectory(parentOf(p.Target));
  if (!step) step = deletion::syncDeletionDirectory(parentOf(p.Old));
  if (!step) {
    ModItemRecord committed = record;
    committed.Phase = std::string(kModPhaseCommitted);
    step = saveModItem(*journal_, ctx, committed);
    if (!step) record = committed;
  }
  if (step) {
    logger_.Warn("mod swap failed; restoring the previous folder",
                 {{"command_id", command.ID}, {"mod_id", std::string(modID)}, {"error", step}});
    record.Phase = std::string(kModPhasePrepared);
    if (Error restored = restorePrepared(record, p.Target, p.Old)) return Fail(Join(step, restored));
    record.Phase = std::string(kModPhaseFailed);
    QB_CHECK(saveModItem(*journal_, WithoutCancel(ctx), record));
    return modItemResult(record);
  }
  logged("mod item committed");
  // An update batch keeps the previous folder for its rollback until its
  // clean-up; a plain install has no further use for it.
  if (!QB_TRY(modBatchRetainsFiles(*journal_, ctx, command.ID))) (void)removeTree(p.Old);
  return modItemResult(record);
}

Result<std::vector<ItemResult>> ModInstallRuntime::InstallBatch(const Context& ctx, const Command& command,
                                                                const adapter::ModAction& action,
                                                                const BeforeModMutation& beforeMutation) {
  Result<bool> retained = modBatchRetainsFiles(*journal_, ctx, command.ID);
  if (!retained) return Fail(Join(ErrJournalCorrupt, retained.error()));
  if (*retained) return Fail(ErrJournalCorrupt);
  return installBatch(ctx, command, action, beforeMutation);
}

Result<std::vector<ItemResult>> ModInstallRuntime::installBatch(const Context& ctx, const Command& command,
                                                                const adapter::ModAction& action,
                                                                const BeforeModMutation& beforeMutation) {
  QB_CHECK(preflightModBatch(ctx, command, action));
  std::map<std::string, ModState> states;
  for (ModState& s : QB_TRY(ModStates(*journal_, ctx, command.TargetID))) states.emplace(s.ModID, std::move(s));
  std::map<std::string, PreparedModItem> prepared;
  // Staged trees never outlive the batch; one already moved into the
  // instance is no longer at its staged place.
  struct Cleanup {
    const ModInstallRuntime& rt;
    std::map<std::string, PreparedModItem>& items;
    ~Cleanup() {
      for (const auto& [mod, item] : items) (void)rt.removeTree(item.Staged);
    }
  } cleanup{*this, prepared};
  for (const std::string& mod : action.ModIDs) {
    if (QB_TRY(modItem(*journal_, ctx, command.ID, mod)).Found) continue;
    Result<PreparedModItem> item = prepareModItem(ctx, command, action, mod);
    if (!item) {
      if (Error e = ctx.Err()) return Fail(e);
      return failModPreflight(ctx, command, action, states);
    }
    prepared.emplace(mod, std::move(*item));
  }
  std::vector<ItemResult> results;
  for (std::size_t i = 0; i < action.ModIDs.size(); ++i) {
    QB_CHECK(ctx.Err());
    const std::string& mod = action.ModIDs[i];
    std::optional<ModState> previous;
    if (auto s = states.find(mod); s != states.end()) previous = s->second;
    PreparedModItem item;
    if (auto it = prepared.find(mod); it != prepared.end()) item = it->second;
    std::function<Error()> guard;
    if (beforeMutation) guard = [&, i] { return beforeMutation(ctx, i); };
    results.push_back(QB_TRY(installItem(ctx, command, action, mod, previous, item, guard)));
  }
  return results;
}

Error ModInstallRuntime::restorePrepared(const ModItemRecord& record, const std::string& target,
                                         const std::string& old) const {
  if (rejectSymlinkSegments(paths_.Root, target) || rejectSymlinkSegments(paths_.Root, old)) return ErrArchiveUnsafe;
  Kind oldKind = inspect(old);
  if (oldKind == Kind::Error) return Error::New("inspect mod rollback directory");
  if (oldKind == Kind::Missing) {
    if (record.Previous) {
      if (inspect(target) != Kind::Directory) return ErrJournalCorrupt;
    } else {
      QB_CHECK(removeTree(target));
    }
  } else {
    if (!record.Previous || oldKind != Kind::Directory) return ErrJournalCorrupt;
    QB_CHECK(removeTree(target));
    QB_CHECK(renamePath(old, target));
  }
  return Join(syncModParent(target), syncModParent(old));
}

Error ModInstallRuntime::syncModTree(const Context& ctx, const std::string& root) const {
  std::vector<std::string> dirs;
  std::function<Error(const std::string&)> visit = [&](const std::string& path) -> Error {
    QB_CHECK(ctx.Err());
    QB_CHECK(rejectSymlinkSegments(paths_.Root, path));
    Kind kind = inspect(path);
    if (kind == Kind::Directory) {
      dirs.push_back(path);
      std::vector<std::string> children;
      std::error_code ec;
      for (const auto& entry : stdfs::directory_iterator(path, ec)) children.push_back(entry.path().string());
      if (ec) return osError("walk mod tree", ec);
      std::sort(children.begin(), children.end());
      for (const std::string& child : children) QB_CHECK(visit(child));
      return {};
    }
    std::error_code ec;
    if (kind != Kind::Other || !stdfs::is_regular_file(stdfs::symlink_status(path, ec))) return ErrArchiveUnsafe;
    return syncFile(path);
  };
  QB_CHECK(visit(root));
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    QB_CHECK(ctx.Err());
    QB_CHECK(deletion::syncDeletionDirectory(*it));
  }
  return {};
}

Error ModInstallRuntime::syncModParent(const std::string& path) const {
  std::string dir = parentOf(path);
  for (;;) {
    if (dir != paths_.Root && runtime::ValidateManagedPath(paths_.Root, dir)) return ErrArchiveUnsafe;
    Kind kind = inspect(dir);
    if (kind == Kind::Directory) return deletion::syncDeletionDirectory(dir);
    if (kind == Kind::Missing && dir != paths_.Root) {
      dir = parentOf(dir);
      continue;
    }
    if (kind == Kind::Link || kind == Kind::Other) return ErrArchiveUnsafe;
    return Error::New("inspect mod parent directory");
  }
}

}  // namespace qb::gamehost::modchannel
