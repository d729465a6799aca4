/*
 * Installs or updates a batch of mods for one instance so that an interrupted folder swap can be
 * undone. The batch is checked against journal and disk, then the items without a journal record
 * are downloaded, unpacked and flushed into staging, and only after that are folders swapped one
 * by one. Each swap journals a prepared record before the renames and a committed one after the
 * directories are flushed; a record still at prepared makes the next run put the old folder back.
 * If staging fails for one item, no new swap starts and the unjournaled items are recorded as
 * failed.
 */
#include "gamehost/mods/modchannel/install_batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/running/primitive/executor.h"

namespace qb::gamehost::modchannel {

namespace {

namespace stdfs = std::filesystem;

std::string parentOf(const std::string& path) { return stdfs::path(path).parent_path().string(); }

std::string leafOf(const std::string& path) { return stdfs::path(path).filename().string(); }

// Absence can arrive as the library's sentinel or as a path error carrying ENOENT; both count.
bool missing(const Error& err) {
  if (Is(err, fs::ErrNotFound)) return true;
  const fs::PathError* p = As<fs::PathError>(err);
  return p != nullptr && p->code == ENOENT;
}

// EXDEV counts beside ELOOP because Linux openat2 reports it when a confined path would leave its
// directory, as a link can cause.
bool linked(const Error& err) {
  if (Is(err, fs::ErrIsLink)) return true;
  const fs::PathError* p = As<fs::PathError>(err);
  return p != nullptr && (p->code == ELOOP || p->code == EXDEV);
}

// Carries no details, so failed items report alike whichever step broke.
Failure itemFailure() { return Failure{.Details = {}, .Category = 5, .Code = "MOD_ITEM_FAILED", .Retryable = true}; }

// Accepts only a path already in the form CleanPath yields, refusing other spellings instead of
// rewriting them. A NUL would cut the path short in system calls, so it is refused up front.
bool cleanInstallFolder(std::string_view r) {
  if (!r.starts_with("install/") || r.find('\\') != std::string_view::npos ||
      r.find('\0') != std::string_view::npos) {
    return false;
  }
  return runtime::CleanPath(r) == r;
}

}  // namespace

// Any phase but committed reads as failed with the previous state still in force. A failed first
// install thus reports NOT_INSTALLED before and after, while a failed update reports the old
// SHA-256 twice. Callers must therefore undo a prepared swap before asking for its result.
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

// The journal, sources and channels are borrowed and must outlive the runtime; the root handle is
// moved in. An empty credential opener is accepted here and matters only once a source has a
// sealed credential.
Result<std::unique_ptr<ModInstallRuntime>> NewModInstallRuntime(Journal* journal, const runtime::InstancePaths& paths,
                                                                fs::Dir root, ModSourceResolver* sources,
                                                                const ModChannelClient* channels,
                                                                ModCredentialOpener credential, log::Logger logger) {
  if (journal == nullptr || sources == nullptr || channels == nullptr || !root.valid()) return Fail(ErrInvalidCommand);
  // Both folders must lie strictly below the root, since belowRoot refuses the root itself.
  if (paths.Temporary == paths.Root || paths.Install == paths.Root ||
      runtime::ValidateManagedPath(paths.Root, paths.Temporary) ||
      runtime::ValidateManagedPath(paths.Root, paths.Install)) {
    return Fail(ErrInvalidCommand);
  }
  std::unique_ptr<ModInstallRuntime> rt(new ModInstallRuntime());
  rt->journal_ = journal;
  rt->paths_ = paths;
  rt->root_ = std::move(root);
  rt->sources_ = sources;
  rt->channels_ = channels;
  rt->credential_ = std::move(credential);
  rt->logger_ = std::move(logger);
  return rt;
}

// Derives an item's places from the command and mod alone, so a later run of the same command
// finds the rollback folder and staging left by an interrupted one.
Result<ModItemPaths> ModInstallRuntime::itemPaths(std::string_view commandID, std::string_view modID,
                                                  std::string_view installRelative) const {
  if (!cleanInstallFolder(installRelative) || !decimalModID(modID)) return Fail(ErrArchiveUnsafe);
  std::string keyInput(commandID);
  // The separator keeps pairs apart: command "a1" with mod "2" and command "a" with mod "12" would
  // otherwise both hash "a12".
  keyInput.push_back('\0');
  keyInput += modID;
  std::string key = encoding::HexEncode(crypto::Sha256Sum(keyInput));
  ModItemPaths p;
  p.Target = paths_.Root + "/" + std::string(installRelative) + "/" + std::string(modID);
  // The prefix check on the relative path does not tie it to the configured install folder, so the
  // finished target is checked against that too.
  if (runtime::ValidateManagedPath(paths_.Install, p.Target)) return Fail(ErrArchiveUnsafe);
  p.Old = paths_.Temporary + "/mod-rollback/" + key;
  p.Key = key;
  return p;
}

// Best effort: errors are dropped, since a leftover in staging does not change the item's outcome.
void ModInstallRuntime::removeItemTemporaries(const std::string& key) const {
  Result<std::unique_ptr<ArchiveRuntime>> archives = ArchiveRuntime::New(paths_, heldRoot());
  if (!archives) return;
  if (auto root = (*archives)->extractionRoot(key)) (void)removeTree(*root);
  if (auto file = (*archives)->stagedArchiveFile(key)) (void)removeTree(*file);
}

// Turns an absolute path into one relative to the held root handle. The character after the prefix
// must be a slash: with root /srv/a, /srv/a/x gives x, but /srv/ab/x is refused. The length test
// comes first, which keeps the index in range and the remainder non-empty.
Result<fs::RelPath> ModInstallRuntime::belowRoot(const std::string& path) const {
  if (path == paths_.Root || runtime::ValidateManagedPath(paths_.Root, path) ||
      path.size() <= paths_.Root.size() + 1 || path.compare(0, paths_.Root.size(), paths_.Root) != 0 ||
      path[paths_.Root.size()] != '/') {
    return Fail(ErrArchiveUnsafe);
  }
  Result<fs::RelPath> rel = fs::RelPath::Parse(path.substr(paths_.Root.size() + 1));
  if (!rel) return Fail(Join(ErrArchiveUnsafe, rel.error()));
  return rel;
}

// Looks without following a final link, and folds failures into Kind::Error. Callers compare with
// the one kind they need, so a link or an unreadable path never passes for a missing one.
ModInstallRuntime::Kind ModInstallRuntime::inspect(const std::string& path) const {
  Result<fs::RelPath> rel = belowRoot(path);
  if (!rel) return Kind::Error;
  Result<fs::FileInfo> info = root_.Lstat(*rel);
  if (!info) {
    if (missing(info.error())) return Kind::Missing;
    return linked(info.error()) ? Kind::Link : Kind::Error;
  }
  switch (info->type) {
    case fs::FileType::Directory: return Kind::Directory;
    case fs::FileType::Symlink: return Kind::Link;
    default: return Kind::Other;
  }
}

Error ModInstallRuntime::makeDir(const std::string& path) const {
  fs::RelPath rel = QB_TRY(belowRoot(path));
  fs::Dir dir = QB_TRY(root_.MkdirAll(rel, 0700));
  // The mode given at creation is cut by the umask and does not alter an existing directory, so
  // the exact mode is set on the opened handle.
  if (::fchmod(dir.fd(), 0700) != 0) return Errorf("restrict mod directory %s: %s", path, std::strerror(errno));
  return {};
}

// NoReplace makes an existing destination an error, so neither a swap nor a restore can overwrite
// a folder that was not expected there.
Error ModInstallRuntime::renamePath(const std::string& from, const std::string& to) const {
  return root_.Rename(QB_TRY(belowRoot(from)), QB_TRY(belowRoot(to)), fs::RenameMode::NoReplace);
}

// Opens a regular file for writing, flushes it and closes it.
Error ModInstallRuntime::syncFile(const std::string& path) const {
  fs::File file = QB_TRY(root_.OpenFile(QB_TRY(belowRoot(path)), fs::Access::ReadWrite));
  // The file is closed even when the flush failed, and either error reaches the caller.
  Error synced = file.Sync();
  return Join(synced, file.Close());
}

Error ModInstallRuntime::syncDir(const std::string& path) const {
  // The root has no relative path of its own, so its held handle is flushed directly.
  if (path == paths_.Root) return root_.Sync();
  fs::Dir dir = QB_TRY(root_.OpenDir(QB_TRY(belowRoot(path))));
  return dir.Sync();
}

Error ModInstallRuntime::removeTree(const std::string& path) const {
  fs::RelPath rel = QB_TRY(belowRoot(path));
  // Links are removed as links, never followed, and a link on the way
  // refuses the removal.
  return root_.RemoveAll(rel);
}

// Checks the whole batch before anything is downloaded or moved, and writes nothing itself, so a
// refusal leaves journal and disk as they were.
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
  // A repeated ID is refused: both entries would share one key, and with it the same staging and
  // rollback places.
  std::set<std::string> seen;
  for (const std::string& mod : action.ModIDs) {
    if (!decimalModID(mod) || !seen.insert(mod).second) return ErrInvalidCommand;
    ModItemPaths p = QB_TRY(itemPaths(command.ID, mod, profile.InstallRelativePath));
    FoundModItem found = QB_TRY(modItem(*journal_, ctx, command.ID, mod));
    // A record from an earlier run of this command must describe the same request. The disk checks
    // below are skipped for it, because an interrupted swap may have left the target moved away.
    if (found.Found) {
      const ModItemRecord& r = found.Record;
      if (r.InstanceID != command.TargetID || r.Operation != action.Operation ||
          r.Next.InstallRelativePath != profile.InstallRelativePath) {
        return ErrJournalCorrupt;
      }
      continue;
    }
    auto state = states.find(mod);
    // A mod the journal knows must still have its folder and come from the same source and install
    // path. This holds for INSTALL as well, which may replace an installed mod.
    if (state != states.end()) {
      if (state->second.InstallRelativePath != profile.InstallRelativePath ||
          state->second.SourceID != profile.OfficialSourceID || inspect(p.Target) != Kind::Directory) {
        return ErrJournalCorrupt;
      }
    } else {
      // A folder without a recorded state is not taken over, and the swap's rename would refuse to
      // replace it anyway.
      if (inspect(p.Target) != Kind::Missing) return ErrArchiveUnsafe;
      if (action.Operation == "UPDATE") return ErrInvalidCommand;
    }
  }
  return {};
}

// Brings one item to a flushed staging tree without touching the instance's mod folders or writing
// to the journal. The source revision goes along so that installItem can notice a change before
// the swap.
Result<PreparedModItem> ModInstallRuntime::prepareModItem(const Context& ctx, const Command& command,
                                                          const adapter::ModAction& action, std::string_view modID) {
  const adapter::ModProfile& profile = action.Profile;
  ModItemPaths p = QB_TRY(itemPaths(command.ID, modID, profile.InstallRelativePath));
  Result<trust::ModSource> source = sources_->ResolveModSource(ctx, profile.OfficialSourceID);
  if (!source || source->SourceID != profile.OfficialSourceID || source->ChannelType != profile.SourceProfile) {
    return Fail(ErrPrimitiveUnavailable);
  }
  // Stays empty for a source without a sealed credential.
  crypto::SecretBytes key;
  if (source->SealedCredential) {
    if (!credential_) return Fail(ErrPrimitiveUnavailable);
    Result<crypto::SecretBytes> opened = credential_(*source);
    if (!opened) return Fail(ErrPrimitiveUnavailable);
    key = std::move(*opened);
  }
  Result<ModArtifact> artifact = channels_->Resolve(ctx, *source, modID, key.span());
  // Wiped before the result is examined, so this buffer is cleared on failure as well as success;
  // the download below does not take the key.
  crypto::Wipe(key.span());
  if (!artifact) return Fail(ErrPrimitiveUnavailable);

  auto archives = QB_TRY(ArchiveRuntime::New(paths_, heldRoot()));
  std::string file = QB_TRY(archives->stagedArchiveFile(p.Key));
  QB_CHECK(rejectSymlinkSegments(root_, paths_.Root, file));
  // Deletes the downloaded archive when the block ends, after extraction or on an early return. It
  // refers to dir, so it must be declared after it and is destroyed first.
  struct RemoveFile {
    const fs::Dir& dir;
    fs::RelPath leaf;
    ~RemoveFile() { (void)dir.Remove(leaf); }
  };
  std::string hex;
  {
    if (makeDir(parentOf(file))) return Fail(ErrPrimitiveUnavailable);
    Result<fs::RelPath> parent = belowRoot(parentOf(file));
    if (!parent) return Fail(ErrPrimitiveUnavailable);
    Result<fs::Dir> dir = root_.OpenDir(*parent);
    if (!dir) return Fail(ErrPrimitiveUnavailable);
    Result<fs::RelPath> leaf = fs::RelPath::Parse(leafOf(file));
    if (!leaf) return Fail(ErrPrimitiveUnavailable);
    // An interrupted run of the same command leaves its archive under this very name; having none
    // is the normal case.
    if (Error e = dir->Remove(*leaf); e && !missing(e)) return Fail(ErrPrimitiveUnavailable);
    Result<fs::File> out = dir->CreateFile(*leaf, 0600);
    if (!out) return Fail(ErrPrimitiveUnavailable);
    RemoveFile cleanup{*dir, *leaf};
    Result<std::string> digest =
        channels_->Download(ctx, *source, *artifact, [&](std::string_view chunk) { return out->Write(chunk); });
    // Only a complete download is worth flushing, but the file is closed either way before
    // extraction reads it.
    Error synced = digest ? out->Sync() : Error{};
    Error closed = out->Close();
    if (!digest) {
      // Cancellation is passed on as itself, so the batch can stop instead of recording a channel
      // failure.
      if (Error e = ctx.Err()) return Fail(e);
      return Fail(ErrPrimitiveUnavailable);
    }
    if (synced || closed) return Fail(ErrPrimitiveUnavailable);
    hex = *digest;
    adapter::DistributionArtifact staged;
    // Extraction finds its input and output by this ID, so it must be the key used for the staged
    // file above and the extraction root below.
    staged.DistributionArtifactID = p.Key;
    if (Error e = archives->extractArchive(ctx, staged)) {
      // Drops whatever was unpacked before the failure; the item is not yet in the batch's
      // clean-up list.
      if (auto root = archives->extractionRoot(p.Key)) (void)removeTree(*root);
      return Fail(e);
    }
  }
  std::string root = QB_TRY(archives->extractionRoot(p.Key));
  // The content has to be on disk before the folder is moved and committed, or a power loss could
  // leave a committed mod with missing data.
  if (Error e = syncModTree(ctx, root)) {
    (void)removeTree(root);
    return Fail(e);
  }
  PreparedModItem prepared;
  prepared.Staged = root;
  prepared.SourceRevision = source->Revision;
  // Enabled and LoadOrder are the values for a first install; installItem replaces them with the
  // previous ones on an update.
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

// Records a failure for the batch's unjournaled items, including those staged without trouble. If
// mod 2 of 1, 2 and 3 cannot be prepared, all three end as failed and no folder moves; a rerun of
// the command then answers from these records.
Result<std::vector<ItemResult>> ModInstallRuntime::failModPreflight(const Context& ctx, const Command& command,
                                                                    const adapter::ModAction& action,
                                                                    const std::map<std::string, ModState>& states) {
  std::vector<ItemResult> results;
  for (const std::string& mod : action.ModIDs) {
    std::optional<ModState> previous;
    if (auto s = states.find(mod); s != states.end()) previous = s->second;
    FoundModItem found = QB_TRY(modItem(*journal_, ctx, command.ID, mod));
    if (found.Found) {
      // The empty item and missing guard are never used: installItem returns from its journaled
      // branch before it reaches them.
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
    // Next carries identity and path only, as no artifact was installed.
    record.Next.InstanceID = command.TargetID;
    record.Next.ModID = mod;
    record.Next.InstallRelativePath = action.Profile.InstallRelativePath;
    QB_CHECK(saveModItem(*journal_, ctx, record));
    results.push_back(modItemResult(record));
  }
  return results;
}

// Settles one item. A returned result, even a failed one, lets the batch go on with the next mod;
// a returned error stops the batch.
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
      // The folders are put back before the phase changes. If that fails, the record stays
      // prepared and the next run tries again.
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
  // Used only before the prepared record is written, when there is nothing to undo. A cancelled
  // context is returned without a record, so a later run can still attempt the item.
  auto failItem = [&]() -> Result<ItemResult> {
    if (Error e = ctx.Err()) return Fail(e);
    record.Phase = std::string(kModPhaseFailed);
    QB_CHECK(saveModItem(*journal_, ctx, record));
    return modItemResult(record);
  };
  if (prepared.Staged.empty() || prepared.Next.ModID != modID || prepared.Next.InstanceID != command.TargetID) {
    return Fail(ErrJournalCorrupt);
  }
  // Staging the batch takes time, so the source is looked up again: an item staged under revision
  // 3 fails if the source now stands at 4.
  Result<trust::ModSource> source = sources_->ResolveModSource(ctx, prepared.Next.SourceID);
  if (!source || source->SourceID != prepared.Next.SourceID || source->Revision != prepared.SourceRevision ||
      source->ChannelType != profile.SourceProfile) {
    return failItem();
  }
  // Called before the first change for this item. Its error ends the batch and leaves this item
  // without a record.
  if (guard) QB_CHECK(guard());
  if (makeDir(parentOf(p.Old))) return failItem();
  // Must be free, because restorePrepared reads a folder here as proof that the previous mod was
  // set aside.
  if (inspect(p.Old) != Kind::Missing) return Fail(ErrJournalCorrupt);
  record.Next = prepared.Next;
  // An update keeps the mod's enabled flag and load order.
  if (previous) {
    record.Next.Enabled = previous->Enabled;
    record.Next.LoadOrder = previous->LoadOrder;
  }
  record.Phase = std::string(kModPhasePrepared);
  // Written before any rename, so a crash from here on leaves a record that tells the next run to
  // restore.
  QB_CHECK(saveModItem(*journal_, ctx, record));
  auto logged = [&](std::string_view what) {
    logger_.Info(what, {{"command_id", command.ID}, {"instance_id", command.TargetID}, {"mod_id", std::string(modID)}});
  };
  logged("mod item prepared");

  // From here the first error in step skips the remaining steps and leads to the restore below.
  Error step = makeDir(parentOf(p.Target));
  if (!step && previous) {
    step = renamePath(p.Target, p.Old);
    if (!step) logged("previous mod folder set aside");
  }
  if (!step) {
    step = renamePath(prepared.Staged, p.Target);
    if (!step) logged("new mod folder moved in");
  }
  // The renames touch both parent directories. Flushing them before the commit keeps the journal
  // from claiming a swap that a power loss could take back.
  if (!step) step = syncDir(parentOf(p.Target));
  if (!step) step = syncDir(parentOf(p.Old));
  if (!step) {
    // Works on a copy, so that record still says prepared if the save fails.
    ModItemRecord committed = record;
    committed.Phase = std::string(kModPhaseCommitted);
    step = saveModItem(*journal_, ctx, committed);
    if (!step) record = committed;
  }
  if (step) {
    logger_.Warn("mod swap failed; restoring the previous folder",
                 {{"command_id", command.ID}, {"mod_id", std::string(modID)}, {"error", step}});
    record.Phase = std::string(kModPhasePrepared);
    // A failed restore returns both errors and leaves the journal at prepared, so the next run
    // repeats the undo.
    if (Error restored = restorePrepared(record, p.Target, p.Old)) return Fail(Join(step, restored));
    record.Phase = std::string(kModPhaseFailed);
    // Cancellation may be what broke the commit; with the folders already back, the failure still
    // has to be recorded.
    QB_CHECK(saveModItem(*journal_, WithoutCancel(ctx), record));
    return modItemResult(record);
  }
  logged("mod item committed");
  // An update batch keeps the previous folder for its rollback until its
  // clean-up; a plain install has no further use for it.
  if (!QB_TRY(modBatchRetainsFiles(*journal_, ctx, command.ID))) (void)removeTree(p.Old);
  return modItemResult(record);
}

// Refuses a command whose files the journal says to retain, or whose state cannot be read.
// installBatch makes no such check itself.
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
  // Read once before the first swap. The IDs are known to be distinct by now, so no swap outdates
  // another item's entry.
  std::map<std::string, ModState> states;
  for (ModState& s : QB_TRY(ModStates(*journal_, ctx, command.TargetID))) states.emplace(s.ModID, std::move(s));
  std::map<std::string, PreparedModItem> prepared;
  // Staged trees never outlive the batch; one already moved into the
  // instance is no longer at its staged place.
  struct Cleanup {
    const ModInstallRuntime& rt;
    // Held by reference, so items staged later in this function are covered too; the map is
    // declared earlier and outlives this object.
    std::map<std::string, PreparedModItem>& items;
    ~Cleanup() {
      for (const auto& [mod, item] : items) (void)rt.removeTree(item.Staged);
    }
  } cleanup{*this, prepared};
  for (const std::string& mod : action.ModIDs) {
    // An item with a record is not downloaded again; installItem answers from the journal.
    if (QB_TRY(modItem(*journal_, ctx, command.ID, mod)).Found) continue;
    Result<PreparedModItem> item = prepareModItem(ctx, command, action, mod);
    if (!item) {
      // A cancelled batch records nothing for the items still waiting, which leaves them open to a
      // later run.
      if (Error e = ctx.Err()) return Fail(e);
      return failModPreflight(ctx, command, action, states);
    }
    prepared.emplace(mod, std::move(*item));
  }
  std::vector<ItemResult> results;
  for (std::size_t i = 0; i < action.ModIDs.size(); ++i) {
    // Stops between items only; those already settled keep their records and folders.
    QB_CHECK(ctx.Err());
    const std::string& mod = action.ModIDs[i];
    std::optional<ModState> previous;
    if (auto s = states.find(mod); s != states.end()) previous = s->second;
    // Stays empty for a mod journaled by an earlier run.
    PreparedModItem item;
    if (auto it = prepared.find(mod); it != prepared.end()) item = it->second;
    std::function<Error()> guard;
    // The index is copied and gives the mod's position in ModIDs. The other captures are
    // references, which hold because the guard is used only within this iteration.
    if (beforeMutation) guard = [&, i] { return beforeMutation(ctx, i); };
    results.push_back(QB_TRY(installItem(ctx, command, action, mod, previous, item, guard)));
  }
  return results;
}

// Works out from the disk how far a prepared swap got, and undoes it. It can be repeated: if it
// stops after removing the target, the old folder is still set aside and the next call moves it
// back; if it stops after that move, the next call finds the old place empty and the target in
// position.
Error ModInstallRuntime::restorePrepared(const ModItemRecord& record, const std::string& target,
                                         const std::string& old) const {
  if (rejectSymlinkSegments(root_, paths_.Root, target) || rejectSymlinkSegments(root_, paths_.Root, old)) {
    return ErrArchiveUnsafe;
  }
  Kind oldKind = inspect(old);
  if (oldKind == Kind::Error) return Error::New("inspect mod rollback directory");
  if (oldKind == Kind::Missing) {
    if (record.Previous) {
      // Nothing was set aside, so the target must still be the previous folder and is left alone.
      if (inspect(target) != Kind::Directory) return ErrJournalCorrupt;
    } else {
      // A first install has nothing to put back; whatever reached the target is the new folder.
      QB_CHECK(removeTree(target));
    }
  } else {
    if (!record.Previous || oldKind != Kind::Directory) return ErrJournalCorrupt;
    // The target is cleared first because the rename does not replace an existing folder.
    QB_CHECK(removeTree(target));
    QB_CHECK(renamePath(old, target));
  }
  // Uses syncModParent because a swap that stopped early may not have created the target's parent
  // yet.
  return Join(syncModParent(target), syncModParent(old));
}

Error ModInstallRuntime::syncModTree(const Context& ctx, const std::string& root) const {
  // Walked by handle from the held root: every file flushed, then every
  // directory, deepest first; anything but a folder or a regular file
  // (a link above all) refuses the tree.
  std::function<Error(const fs::Dir&, const std::string&)> visit = [&](const fs::Dir& dir,
                                                                         const std::string& shown) -> Error {
    for (const fs::DirEntry& entry : QB_TRY(dir.ReadDir())) {
      QB_CHECK(ctx.Err());
      const fs::RelPath name = QB_TRY(fs::RelPath::Parse(entry.name));
      if (entry.type == fs::FileType::Directory) {
        fs::Dir sub = QB_TRY(dir.OpenDir(name));
        // Children are finished before this directory's own flush below, which gives the
        // deepest-first order.
        QB_CHECK(visit(sub, shown + "/" + entry.name));
      } else if (entry.type == fs::FileType::Regular) {
        fs::File file = QB_TRY(dir.OpenFile(name, fs::Access::ReadWrite));
        Error synced = file.Sync();
        QB_CHECK(Join(synced, file.Close()));
      } else {
        return ErrArchiveUnsafe;
      }
    }
    QB_CHECK(ctx.Err());
    return dir.Sync();
  };
  const Kind kind = inspect(root);
  // Kind::Other is neither directory nor link, so a staging result that is a single file is
  // flushed by itself.
  if (kind == Kind::Other) return syncFile(root);
  if (kind != Kind::Directory) return ErrArchiveUnsafe;
  fs::Dir top = QB_TRY(root_.OpenDir(QB_TRY(belowRoot(root))));
  return visit(top, root);
}

// Flushes the nearest existing directory above path. If the target is install/mods/12 and
// install/mods does not exist, install is flushed instead. Each step shortens the path and the
// root ends the climb; a link or a file on the way is refused.
Error ModInstallRuntime::syncModParent(const std::string& path) const {
  std::string dir = parentOf(path);
  for (;;) {
    if (dir == paths_.Root) return root_.Sync();
    if (runtime::ValidateManagedPath(paths_.Root, dir)) return ErrArchiveUnsafe;
    Kind kind = inspect(dir);
    if (kind == Kind::Directory) return syncDir(dir);
    if (kind == Kind::Missing && dir != paths_.Root) {
      dir = parentOf(dir);
      continue;
    }
    if (kind == Kind::Link || kind == Kind::Other) return ErrArchiveUnsafe;
    return Error::New("inspect mod parent directory");
  }
}

}  // namespace qb::gamehost::modchannel
