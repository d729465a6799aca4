// Restore of a READY backup over an instance's live save. A safety snapshot
// of the current save is taken first; the old save is then kept at a
// rollback checkpoint until the restored one is accepted (and the game
// started, when asked), and every interrupted restore is first brought back
// to the old save before it runs again. No save is ever lost: the two
// renames of the swap happen only after the rollback path is durable in the
// record, so a crash between them (the one moment the live save directory is
// absent) leaves the whole old save at that recorded path, and recovery puts
// it back.
#include <algorithm>

#include "base/fs/fs.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/path_parts.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/instance_tree.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::backup {

using detail::leafOf;
using detail::limitsOf;
using detail::parentOf;

namespace {

// What the path names, links not followed; nullopt when nothing is there.
// Every path here lies below the instance root and is reached through the
// held root only.
Result<std::optional<fs::FileInfo>> inspect(const InstanceTree& tree, const std::string& path) {
  auto [parent, leaf] = QB_TRY(tree.OpenParent(path));
  auto info = parent.Lstat(leaf);
  if (!info) {
    if (Is(info.error(), fs::ErrNotFound)) return std::optional<fs::FileInfo>();
    return Fail(info.error());
  }
  return std::optional<fs::FileInfo>(*info);
}

// Moves one directory entry to a free name; never replaces what is there.
Error movePath(const InstanceTree& tree, const std::string& from, const std::string& to) {
  auto [from_dir, from_leaf] = QB_TRY(tree.OpenParent(from));
  auto [to_dir, to_leaf] = QB_TRY(tree.OpenParent(to));
  QB_CHECK(from_dir.Rename(from_leaf, to_dir, to_leaf, fs::RenameMode::NoReplace));
  QB_CHECK(to_dir.Sync());
  return from_dir.Sync();
}

Error removeAll(const InstanceTree& tree, const std::string& path) {
  auto [parent, leaf] = QB_TRY(tree.OpenParent(path));
  QB_CHECK(parent.RemoveAll(leaf));
  return parent.Sync();
}

Error syncIn(const InstanceTree& tree, const std::string& path) {
  fs::Dir dir = QB_TRY(tree.OpenDir(path));
  return dir.Sync();
}

}  // namespace

Error removeTree(const InstanceTree& tree, const std::string& root, const std::string& target) {
  if (target.empty()) return {};
  if (runtime::ValidateManagedPath(root, target) || runtime::CleanPath(root) == runtime::CleanPath(target) ||
      runtime::ValidateManagedPath(tree.root(), root)) {
    return Errorf("%w: cleanup target is outside its managed root", ErrRepositoryAuthorization);
  }
  auto info = inspect(tree, target);
  if (!info) return Errorf("%w: cleanup target is unsafe", ErrRepositoryAuthorization);
  if (!*info) return {};
  if ((*info)->type == fs::FileType::Symlink) return Errorf("%w: cleanup target is unsafe", ErrRepositoryAuthorization);
  return removeAll(tree, target);
}

Error replaceSaveTree(const InstanceTree& tree, const std::string& extracted, const std::string& rollback,
                      const runtime::InstancePaths& paths) {
  QB_CHECK(runtime::ValidateManagedPath(paths.Temporary, extracted));
  QB_CHECK(runtime::ValidateManagedPath(paths.Temporary, rollback));
  QB_CHECK(removeTree(tree, paths.Temporary, rollback));
  if (Error err = movePath(tree, paths.Save, rollback); err) {
    return Wrap(err, "move live save to rollback checkpoint: %w");
  }
  if (Error err = movePath(tree, extracted, paths.Save); err) {
    Error published = Wrap(err, "publish restored save: %w");
    if (Error back = movePath(tree, rollback, paths.Save); back) {
      return Join(published, Wrap(back, "restore live save after publish failure: %w"));
    }
    return published;
  }
  return syncIn(tree, parentOf(paths.Save));
}

namespace {

// Undoes the exchange of one save entry, a directory or a file: what stands
// at the live path goes, the rollback checkpoint comes back.
Error recoverSaveEntry(const InstanceTree& tree, const std::string& live, const std::string& rollback,
                       fs::FileType type) {
  if (rollback.empty()) return {};
  auto checkpoint = inspect(tree, rollback);
  if (checkpoint && !*checkpoint) return {};
  if (!checkpoint || (*checkpoint)->type != type) {
    return Errorf("%w: restore rollback checkpoint is unsafe", ErrBackupIntegrity);
  }
  auto current = inspect(tree, live);
  if (!current) return Wrap(current.error(), "inspect live save during rollback: %w");
  if (*current) {
    if ((*current)->type != type) {
      return Errorf("%w: live save is unsafe during rollback", ErrBackupIntegrity);
    }
    if (Error err = removeAll(tree, live); err) return Wrap(err, "remove failed restored save: %w");
  }
  if (Error err = movePath(tree, rollback, live); err) return Wrap(err, "restore rollback checkpoint: %w");
  return syncIn(tree, parentOf(live));
}

// A declared save entry outside the instance's save directory (a layout may
// keep saves elsewhere under the instance root). Such an entry is exchanged
// on its own, beside the save directory, and not its whole layout root: a
// layout root can also hold configuration that no backup contains.
struct extraSaveEntry {
  std::string relative;  // below the instance root, "/" separators
  fs::FileType type = fs::FileType::Directory;
};

// In path order, entries inside another one left out. An entry inside the
// save directory goes with it; one that holds the save directory cannot be
// exchanged beside it and is left as it is.
Result<std::vector<extraSaveEntry>> extraSaveEntries(const runtime::InstancePaths& paths, const SaveAction& action) {
  const std::string save_rel = QB_TRY(runtime::ManagedRelative(paths.Root, paths.Save));
  std::vector<extraSaveEntry> candidates;
  for (const auto& e : action.Profile.SaveSet) {
    std::string rel = runtime::CleanPath(e.RelativePath);
    if (!safeRelative(rel)) return Fail(ErrUnsafeSaveSet);
    if (isWithinRelative(save_rel, rel) || isWithinRelative(rel, save_rel)) continue;
    candidates.push_back({std::move(rel), e.Kind == "FILE" ? fs::FileType::Regular : fs::FileType::Directory});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const extraSaveEntry& a, const extraSaveEntry& b) { return a.relative < b.relative; });
  std::vector<extraSaveEntry> out;
  for (auto& c : candidates) {
    if (std::none_of(out.begin(), out.end(), [&](const extraSaveEntry& o) {
          return isWithinRelative(o.relative, c.relative);
        })) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// The rollback checkpoint of the i-th extra entry, beside the save
// directory's own, so that recovery finds it from the recorded path.
std::string extraRollback(const std::string& rollback, std::size_t i) {
  return rollback + "-" + std::to_string(i + 1);
}

// Moves the live entry (when there is one) to its rollback checkpoint and the
// extracted one into its place. A missing live directory is created empty
// first, so that an undo leaves the instance as it was.
Error exchangeSaveEntry(const InstanceTree& tree, const runtime::InstancePaths& paths, const extraSaveEntry& entry,
                        const std::string& extracted, const std::string& rollback) {
  const std::string live = paths.Root + "/" + entry.relative;
  QB_CHECK(runtime::ValidateManagedPath(paths.Temporary, extracted));
  QB_CHECK(runtime::ValidateManagedPath(paths.Temporary, rollback));
  QB_CHECK(removeTree(tree, paths.Temporary, rollback));
  // Made and opened beneath the held root, which refuses a link anywhere on
  // the way; a link at the entry itself has another type than the entry.
  QB_CHECK(ensureDirectory(tree, parentOf(live)));
  auto current = QB_TRY(inspect(tree, live));
  if (!current && entry.type == fs::FileType::Directory) {
    auto [parent, leaf] = QB_TRY(tree.OpenParent(live));
    QB_CHECK(parent.Mkdir(leaf, 0700));
    current = QB_TRY(inspect(tree, live));
  }
  if (current) {
    if (current->type != entry.type) return Errorf("%w: live save entry has another type", ErrUnsafeSaveSet);
    if (Error err = movePath(tree, live, rollback); err) return Wrap(err, "move live save to rollback checkpoint: %w");
  }
  if (Error err = movePath(tree, extracted, live); err) return Wrap(err, "publish restored save: %w");
  return syncIn(tree, parentOf(live));
}

// Puts back the save directory and every extra entry from their rollback
// checkpoints; one that was never moved has nothing to undo.
Error undoSaveSwap(const InstanceTree& tree, const runtime::InstancePaths& paths,
                   const std::vector<extraSaveEntry>& extras, const std::string& rollback) {
  Error err = recoverSaveEntry(tree, paths.Save, rollback, fs::FileType::Directory);
  for (std::size_t i = 0; i < extras.size(); ++i) {
    const extraSaveEntry& e = extras[i];
    if (Error undo = recoverSaveEntry(tree, paths.Root + "/" + e.relative, extraRollback(rollback, i), e.type); undo) {
      err = err ? Join(err, undo) : undo;
    }
  }
  return err;
}

}  // namespace

Error recoverRestoreSwap(const InstanceTree& tree, const std::string& live, const std::string& rollback) {
  return recoverSaveEntry(tree, live, rollback, fs::FileType::Directory);
}

Error RequireSettledRestores(const Context& ctx, const Journal& journal, std::string_view instance_id) {
  auto records = journal.List(ctx);
  if (!records) return runtime::NewFailure(runtime::kRuntimeStateConflict, "check_interrupted_restore", records.error());
  for (const Record& r : *records) {
    if (r.OperationKind == kOperationRestore && r.Metadata.InstanceID == instance_id && r.State == kStateRestoring) {
      return runtime::NewFailure(
          runtime::kRuntimeStateConflict, "check_interrupted_restore",
          Error::New("restore " + r.OperationID + " of the instance is interrupted; it must run again before the game starts"));
    }
  }
  return {};
}

Error Executor::rollBackInterrupted(const Context& ctx, const InstanceTree& tree, std::string_view instance_id,
                                   const runtime::InstancePaths& paths, const SaveAction& action, Record& record) {
  auto fail = [&](const Error& cause) { return failRecord(ctx, record, stableFailureCode(cause), cause); };
  auto failWith = [&](std::string_view code, const Error& cause) { return failRecord(ctx, record, code, cause); };
  auto extras = extraSaveEntries(paths, action);
  if (!extras) return fail(extras.error());
  QB_CHECK(instances_->StopForMaintenance(ctx, instance_id));
  const std::string& cp = record.Checkpoint;
  if (cp == "SAVE_SWAPPED" || cp == "ARCHIVE_EXTRACTED" || cp == "RESTORE_VALIDATED") {
    if (record.RollbackPath.empty()) return failWith("RESTORE_RECOVERY_CONFLICT", ErrBackupIntegrity);
    // A failed undo leaves the record RESTORING: a FAILED record is never
    // recovered, and the old save may still wait at the rollback path.
    // A refusal before anything moved (an unsafe checkpoint) fails it.
    if (Error err = undoSaveSwap(tree, paths, *extras, record.RollbackPath); err) {
      return Is(err, ErrBackupIntegrity) ? fail(err) : err;
    }
  } else if (cp != "SAFETY_SNAPSHOT_READY") {
    return failWith("RESTORE_RECOVERY_CONFLICT", ErrBackupIntegrity);
  }
  if (!record.StagingPath.empty()) (void)removeTree(tree, paths.Temporary, record.StagingPath);
  Record next = record;
  next.Checkpoint = "SAFETY_SNAPSHOT_READY";
  next.StagingPath.clear();
  next.RollbackPath.clear();
  next.UpdatedAt = now();
  QB_CHECK(journal_.Put(ctx, &next));
  record = std::move(next);
  return {};
}

Error Executor::RecoverInterruptedRestores(
    const Context& ctx,
    const std::function<Result<BackupSubject>(const Context&, std::string_view instance_id)>& subject,
    const RestoreRecovered& recovered) {
  auto records = journal_.List(ctx);
  if (!records) return Wrap(records.error(), "list interrupted restores: %w");
  std::vector<Error> errs;
  for (const Record& found : *records) {
    if (found.OperationKind != kOperationRestore || found.State != kStateRestoring) continue;
    if (ctx.Err()) return Join(Join(errs), Cause(ctx));
    const std::string& instance = found.Metadata.InstanceID;
    bool putBack = false;
    auto settle = [&](const Context& inner) -> Error {
      // Read again under the reference: a restore of this operation that
      // ran meanwhile may have settled it.
      auto current = journal_.Get(inner, found.OperationID);
      if (!current) return current.error();
      if (!*current || (*current)->State != kStateRestoring) return {};
      Record record = std::move(**current);
      BackupSubject inputs = QB_TRY(subject(inner, instance));
      QB_CHECK(runtime::ValidateInstancePaths(inputs.Paths));
      auto opened = instances_->OpenInstanceRoot(inner, instance, inputs.Paths.Root);
      if (!opened) return UnopenedInstanceRoot(opened.error());
      const InstanceTree tree(inputs.Paths.Root, std::move(*opened));
      QB_CHECK(rollBackInterrupted(inner, tree, instance, inputs.Paths, inputs.SaveAction, record));
      putBack = true;
      return {};
    };
    if (Error err = withDataReference(ctx, instance, "RESTORE:" + found.OperationID, settle); err) {
      errs.push_back(Errorf("recover interrupted restore %s of instance %s: %w", found.OperationID, instance, err));
    } else if (putBack && recovered) {
      recovered(found.OperationID, instance);
    }
  }
  return Join(errs);
}

Result<Record> Executor::findReadyBackup(const Context& ctx, std::string_view backup_id) {
  if (!StableIdentifier(backup_id)) return Fail(Errorf("%w: backup ID is invalid", ErrInvalidRequest));
  auto records = QB_TRY(journal_.List(ctx));
  for (auto& r : records) {
    if (r.State == kStateReady && r.Metadata.BackupID == backup_id) return std::move(r);
  }
  return Fail(Errorf("%w: READY backup does not exist", ErrBackupIntegrity));
}

CreateResult Executor::Restore(const Context& ctx, const RestoreRequest& request) {
  if (!StableIdentifier(request.OperationID) || !StableIdentifier(request.TargetBackupID) ||
      !StableIdentifier(request.SafetyBackupID) || !StableIdentifier(request.InstanceID) ||
      request.TargetBackupID == request.SafetyBackupID || !StableIdentifier(request.GameVersion) ||
      !StableIdentifier(request.AdapterRevision) || !StableIdentifier(request.ConfigRevision)) {
    return {std::nullopt, ErrInvalidRequest};
  }
  if (Error err = runtime::ValidateInstancePaths(request.Paths); err) return {std::nullopt, err};
  auto fingerprint = restoreFingerprint(request);
  if (!fingerprint) return {std::nullopt, fingerprint.error()};
  auto target = findReadyBackup(ctx, request.TargetBackupID);
  if (!target) return {std::nullopt, target.error()};
  if (target->Metadata.InstanceID != request.InstanceID) return {std::nullopt, ErrRestoreTargetMismatch};
  const std::string& root = request.Repository.Root;
  if (target->RepositoryID != request.Repository.RepositoryID || target->FinalPath != root + "/" + target->RelativePath ||
      runtime::ValidateManagedPath(root, target->FinalPath)) {
    return {std::nullopt, Errorf("%w: target backup belongs to another repository", ErrRepositoryAuthorization)};
  }
  CreateResult result;
  Error err = withDataReference(ctx, request.InstanceID, "RESTORE:" + request.OperationID, [&](const Context& inner) {
    // The data reference holds the instance's journal lease.
    result = restore(JournalLease::Carried(inner), request, *fingerprint, *target);
    return result.Err;
  });
  result.Err = err;
  if (err) result.Metadata.reset();
  return result;
}

CreateResult Executor::restore(const JournalLease& lease, const RestoreRequest& request, const std::string& fingerprint,
                               const Record& target) {
  const Context& ctx = lease.Ctx();
  auto prior = priorRecord(ctx, request.OperationID, fingerprint, "restore operation ID was reused");
  if (!prior) return {std::nullopt, prior.error()};
  Record record;
  if (*prior) {
    record = **prior;
    if (record.State == kStateRestored) return {target.Metadata, {}};
    if (record.State == kStateFailed) return {std::nullopt, Error::New(record.FailureCode)};
  } else {
    record.OperationID = request.OperationID;
    record.RequestSHA256 = fingerprint;
    record.OperationKind = std::string(kOperationRestore);
    record.RepositoryID = request.Repository.RepositoryID;
    record.State = std::string(kStatePreflighting);
    record.Metadata = target.Metadata;
    record.FinalPath = target.FinalPath;
    record.RelativePath = target.RelativePath;
    record.UpdatedAt = now();
    if (Error err = journal_.Put(ctx, &record); err) return {std::nullopt, err};
  }
  if (Error err = restoreSteps(ctx, request, target, record); err) return {std::nullopt, err};
  return {target.Metadata, {}};
}

// One restore's steps over what they share: the request and its record,
// and what is held from the instance root's opening to the restore's end
// (the root, the repository and the archive), released together when the
// restore returns.
struct Executor::restoreRun {
  Executor& self;
  const Context& ctx;
  const RestoreRequest& request;
  const Record& target;
  Record& record;
  const runtime::InstancePaths& paths;
  std::optional<InstanceTree> tree;
  std::vector<extraSaveEntry> extras;
  std::optional<fs::Dir> repository;
  std::string token;
  std::optional<fs::File> archive;
  std::string staging;
  std::string rollback;
  std::string extractedSave;
  // The extra entries the archive holds, by their index in extras.
  std::vector<std::size_t> held;

  Error fail(const Error& cause) { return self.failRecord(ctx, record, stableFailureCode(cause), cause); }
  Error failWith(std::string_view code, const Error& cause) { return self.failRecord(ctx, record, code, cause); }
  template <typename Edit>
  Error write(Edit&& edit) {
    Record next = record;
    edit(next);
    next.UpdatedAt = self.now();
    QB_CHECK(self.journal_.Put(ctx, &next));
    record = std::move(next);
    return {};
  }
  // Puts back the save directory and every extra entry from their rollback
  // checkpoints; one that was never moved has nothing to undo.
  Error undoSwap() { return undoSaveSwap(*tree, paths, extras, rollback); }

  Error prepare();
  Error takeSafetySnapshot();
  Error extractArchive();
  Error checkExtractedSaveSet();
  Error swapSave();
  Error acceptRestoredSave();
  Error finalize();
};

Error Executor::restoreSteps(const Context& ctx, const RestoreRequest& request, const Record& target, Record& record) {
  restoreRun run{.self = *this, .ctx = ctx, .request = request, .target = target, .record = record,
                 .paths = request.Paths};
  QB_CHECK(run.prepare());
  QB_CHECK(run.takeSafetySnapshot());
  QB_CHECK(run.extractArchive());
  QB_CHECK(run.checkExtractedSaveSet());
  QB_CHECK(run.swapSave());
  QB_CHECK(run.acceptRestoredSave());
  return run.finalize();
}

// Holds the instance root, rolls an interrupted swap back, holds the
// repository and records whether the instance ran.
Error Executor::restoreRun::prepare() {
  // Every step below reaches the instance's files through this one handle,
  // held to the end: the safety snapshot archives the tree it holds and the
  // swap writes into it, whatever the root's path names meanwhile. A root
  // that cannot be opened as the instance's own leaves an interrupted
  // restore RESTORING, so that it is recovered once the root is back.
  auto opened = self.instances_->OpenInstanceRoot(ctx, request.InstanceID, paths.Root);
  if (!opened) {
    Error err = UnopenedInstanceRoot(opened.error());
    return record.State == kStateRestoring ? err : fail(err);
  }
  tree.emplace(paths.Root, std::move(*opened));

  auto found = extraSaveEntries(paths, request.SaveAction);
  if (!found) return fail(found.error());
  extras = std::move(*found);

  if (record.State == kStateRestoring) {
    QB_CHECK(self.rollBackInterrupted(ctx, *tree, request.InstanceID, paths, request.SaveAction, record));
  }

  // The repository is held from its check to the extraction: the target
  // archive is opened once beneath it, and what is validated is what is
  // extracted. It is checked only after an interrupted swap was undone: a
  // repository that is gone fails the record, and a failed record is never
  // recovered, so the old save must be back in place by then.
  auto held_repository = self.holdRepository(ctx, request.Repository);
  if (!held_repository) return fail(held_repository.error());
  repository.emplace(std::move(*held_repository));

  if (record.Checkpoint.empty()) {
    auto running = self.instances_->IsRunning(ctx, request.InstanceID);
    if (!running) return fail(running.error());
    QB_CHECK(write([&](Record& r) {
      r.Checkpoint = "ORIGINAL_STATE_CAPTURED";
      r.WasRunning = *running;
    }));
  }
  return {};
}

// The safety snapshot of the current save, over the tree held; then the
// instance is stopped when it ran.
Error Executor::restoreRun::takeSafetySnapshot() {
  token = operationPathToken(request.OperationID);
  CreateRequest snapshot{.OperationID = "safety-" + token,
                         .BackupID = request.SafetyBackupID,
                         .InstanceID = request.InstanceID,
                         .Kind = std::string(kKindSafety),
                         .Paths = paths,
                         .SaveAction = request.SaveAction,
                         .Repository = request.Repository,
                         .Reserve = request.Reserve,
                         .Retention = request.Retention,
                         .ReferencedBackupIDs = request.ReferencedBackupIDs,
                         .AllowStop = true,
                         .RestartAfter = false,
                         .GameVersion = request.GameVersion,
                         .AdapterRevision = request.AdapterRevision,
                         .ConfigRevision = request.ConfigRevision};
  snapshot.ReferencedBackupIDs.push_back(request.TargetBackupID);
  CreateResult safety = self.createHeld(ctx, snapshot, &*tree);
  if (safety.Err) return failWith("SAFETY_SNAPSHOT_NOT_READY", safety.Err);
  if (!safety.Metadata || safety.Metadata->SHA256.empty()) {
    return failWith("SAFETY_SNAPSHOT_NOT_READY", ErrBackupIntegrity);
  }
  QB_CHECK(write([&](Record& r) {
    r.State = std::string(kStateRestoring);
    r.Checkpoint = "SAFETY_SNAPSHOT_READY";
    r.SafetyBackupID = request.SafetyBackupID;
  }));

  if (record.WasRunning) {
    if (Error err = self.instances_->StopForMaintenance(ctx, request.InstanceID); err) return fail(err);
  }
  return {};
}

// Opens and checks the target archive beneath the repository held and
// extracts it into the staging folder, its digest checked before anything
// else reads it.
Error Executor::restoreRun::extractArchive() {
  const auto limits = limitsOf(request.SaveAction);
  auto target_rel = fs::RelPath::Parse(target.RelativePath);
  if (!target_rel) return fail(Errorf("%w: target backup path is unsafe", ErrRepositoryAuthorization));
  auto opened = repository->OpenFile(*target_rel);
  if (!opened) return fail(Wrap(opened.error(), "open restore ZIP: %w"));
  archive.emplace(std::move(*opened));
  // The digest before anything else: the archive lies in a folder its owner
  // may write, and one changed since its backup is refused before any byte
  // of it is parsed or extracted. What a writer of the file could change
  // after the digest was read meets the structure's and the extraction's
  // checks, which hold on any bytes.
  auto valid = validateArchiveFile(*archive, target.Metadata.SHA256, limits);
  if (!valid) return fail(valid.error());
  if (valid->manifest.Entries != target.Metadata.EntryCount ||
      valid->manifest.ExpandedBytes != target.Metadata.ExpandedBytes) {
    return fail(ErrBackupIntegrity);
  }
  if (Error err = validateArchiveSaveSet(*archive, valid->size, paths, request.SaveAction); err) {
    return fail(err);
  }
  if (Error err = self.admitRestore(ctx, request.Reserve, target.Metadata.ExpandedBytes, *repository); err) {
    return fail(err);
  }

  staging = paths.Temporary + "/restore-" + token;
  rollback = paths.Temporary + "/rollback-" + token;
  if (Error err = removeTree(*tree, paths.Temporary, staging); err) return fail(err);
  {
    auto temp = tree->OpenDir(paths.Temporary);
    if (!temp) return fail(temp.error());
    const fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(leafOf(staging)));
    if (Error err = temp->Mkdir(leaf, 0700); err) return fail(err);
    auto into = temp->OpenDir(leaf);
    if (!into) return fail(into.error());
    if (auto extracted = runtime::ExtractZIPToStaging(*archive, limits, *into, staging); !extracted) {
      return fail(extracted.error());
    }
  }
  return {};
}

// The extracted save directory (made when the archive held none) and the
// extra entries the archive holds, each of its declared type; recorded as
// extracted.
Error Executor::restoreRun::checkExtractedSaveSet() {
  const std::string save_rel = QB_TRY(runtime::ManagedRelative(paths.Root, paths.Save));
  extractedSave = staging + "/" + save_rel;
  {
    auto info = inspect(*tree, extractedSave);
    if (!info) return fail(info.error());
    if (!*info) {
      auto dir = tree->OpenDir(staging);
      if (!dir) return fail(dir.error());
      auto made = dir->MkdirAll(QB_TRY(fs::RelPath::Parse(save_rel)), 0700);
      if (!made) return fail(made.error());
    } else if ((*info)->type != fs::FileType::Directory) {
      return fail(Errorf("%w: restored save is not a directory", ErrUnsafeSaveSet));
    }
  }
  // The extra entries this archive holds; one it does not hold stays as it is.
  for (std::size_t i = 0; i < extras.size(); ++i) {
    auto info = inspect(*tree, staging + "/" + extras[i].relative);
    if (!info) return fail(info.error());
    if (!*info) continue;
    if ((*info)->type != extras[i].type) {
      return fail(Errorf("%w: restored save entry has another type", ErrUnsafeSaveSet));
    }
    held.push_back(i);
  }
  return write([&](Record& r) {
    r.Checkpoint = "ARCHIVE_EXTRACTED";
    r.StagingPath = staging;
    r.RollbackPath = rollback;
  });
}

// Exchanges the extra entries held and the save directory with the
// extracted ones, each old one kept at its rollback checkpoint.
Error Executor::restoreRun::swapSave() {
  Error swapped;
  for (std::size_t i : held) {
    const extraSaveEntry& e = extras[i];
    swapped = exchangeSaveEntry(*tree, paths, e, staging + "/" + e.relative, extraRollback(rollback, i));
    if (swapped) break;
  }
  if (!swapped) swapped = replaceSaveTree(*tree, extractedSave, rollback, paths);
  if (swapped) {
    // Only a save known to be back in place lets the record fail; otherwise
    // the next call recovers it from the rollback checkpoint.
    if (Error undo = undoSwap(); undo) return Join(swapped, undo);
    return fail(swapped);
  }
  return write([](Record& r) { r.Checkpoint = "SAVE_SWAPPED"; });
}

// The instance's check of the restored save, then its start when asked; a
// refusal puts the old save back.
Error Executor::restoreRun::acceptRestoredSave() {
  if (Error err = self.instances_->ValidateRestoredSave(ctx, request.InstanceID, target.Metadata); err) {
    if (Error undo = undoSwap(); undo) return Join(err, undo);
    return failWith("RESTORE_VALIDATION_FAILED", err);
  }
  QB_CHECK(write([](Record& r) { r.Checkpoint = "RESTORE_VALIDATED"; }));

  if (request.RestartAfter && record.WasRunning) {
    if (Error err = self.instances_->StartAfterMaintenance(ctx, request.InstanceID); err) {
      (void)self.instances_->StopForMaintenance(WithoutCancel(ctx), request.InstanceID);
      if (Error undo = undoSwap(); undo) return Join(err, undo);
      return failWith("RESTORE_RESTART_FAILED", err);
    }
  }
  return {};
}

// Removes the rollback checkpoints and the staging folder and records the
// restore as done.
Error Executor::restoreRun::finalize() {
  if (Error err = removeTree(*tree, paths.Temporary, rollback); err) return fail(err);
  for (std::size_t i = 0; i < extras.size(); ++i) {
    if (Error err = removeTree(*tree, paths.Temporary, extraRollback(rollback, i)); err) return fail(err);
  }
  (void)removeTree(*tree, paths.Temporary, staging);
  return write([](Record& r) {
    r.State = std::string(kStateRestored);
    r.Checkpoint = "FINALIZED";
    r.StagingPath.clear();
    r.RollbackPath.clear();
  });
}

}  // namespace qb::gamehost::backup
