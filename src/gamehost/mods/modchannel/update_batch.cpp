// Mod update batches: the install of several mods of one instance between
// the caller's lifecycle hooks, journaled as one row that moves from
// APPLYING to SUCCEEDED, or through ROLLING_BACK to ROLLED_BACK; and the
// clean-up of what a final batch left in the instance's temporary folder.
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/mods/modchannel/install_batch.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost::modchannel {

namespace {

constexpr std::size_t kMaximumBindingBytes = 65536;

ModUpdateOutcome failed(Error err) { return ModUpdateOutcome{{}, false, std::move(err)}; }

encoding::ByteView bytesOf(std::string_view s) { return encoding::AsBytes(s); }

}  // namespace

ModUpdateOutcome ModInstallRuntime::UpdateBatchWithLifecycle(const Context& ctx, const Command& command,
                                                             const adapter::ModAction& action,
                                                             const BeforeModMutation& beforeMutation,
                                                             const ModUpdateLifecycle& hooks) {
  // Prepare may be left out, since updateBatch tests it before calling it. The other three hooks
  // are called without a test, so an empty one must be refused here, before anything is journaled.
  // A binding of exactly 65536 bytes still passes.
  if (hooks.Binding.empty() || hooks.Binding.size() > kMaximumBindingBytes || !hooks.Validate ||
      !hooks.StopBeforeRollback || !hooks.RestoreAfterRollback) {
    return failed(ErrInvalidCommand);
  }
  return updateBatch(ctx, command, action, beforeMutation, hooks);
}

// Only a command without a stored row goes on to install; one with a row gets its stored outcome
// or a rollback. The row is written before the first hook or file change, so an interruption from
// then on leaves a phase that the next call with the same command can act on.
ModUpdateOutcome ModInstallRuntime::updateBatch(const Context& ctx, const Command& command,
                                                const adapter::ModAction& action,
                                                const BeforeModMutation& beforeMutation,
                                                const ModUpdateLifecycle& hooks) {
  if (action.Operation != "UPDATE" || validateIdentifier("command", command.ID) ||
      validateIdentifier("instance", command.TargetID)) {
    return failed(ErrInvalidCommand);
  }
  ModUpdateBatch batch{command.ID, command.TargetID, std::string(kBatchApplying), action, {}, hooks.Binding};
  // cleanModUpdate works the fingerprint out again from a batch whose phase and items have changed
  // since, and looks up the same row with it. The fingerprint must therefore depend on neither.
  Result<Digest32> fingerprint = modUpdateFingerprint(batch);
  if (!fingerprint) return failed(fingerprint.error());
  Result<FoundModUpdateBatch> stored = modUpdateBatch(*journal_, ctx, command.ID, *fingerprint);
  if (!stored) return failed(stored.error());
  // A final row answers from the journal and only tries the clean-up again, so a clean-up that
  // failed earlier gets another chance. A row in APPLYING or ROLLING_BACK is taken back; the
  // install is not resumed midway.
  if (stored->Found) {
    const ModUpdateBatch& b = stored->Batch;
    if (b.Phase == kBatchSucceeded) return ModUpdateOutcome{b.Items, false, cleanModUpdate(ctx, b)};
    if (b.Phase == kBatchRolledBack) return ModUpdateOutcome{{}, true, cleanModUpdate(ctx, b)};
    logger_.Warn("rolling back an interrupted mod update", {{"command_id", command.ID}, {"phase", b.Phase}});
    return rollbackModUpdate(ctx, b, *fingerprint, hooks);
  }
  Result<bool> pending = HasPendingModMutation(*journal_, ctx, command.TargetID);
  if (!pending) return failed(Join(ErrJournalCorrupt, pending.error()));
  if (*pending) return failed(ErrJournalCorrupt);
  if (Error e = preflightModBatch(ctx, command, action)) return failed(e);
  if (Error e = putModUpdateBatch(*journal_, ctx, batch, *fingerprint)) return failed(e);

  Error installErr;
  std::vector<ItemResult> items;
  if (hooks.Prepare) installErr = hooks.Prepare(ctx);
  if (!installErr) {
    Result<std::vector<ItemResult>> installed = installBatch(ctx, command, action, beforeMutation);
    if (installed) {
      items = std::move(*installed);
    } else {
      installErr = installed.error();
    }
  }
  // The batch counts as a whole: with three mods, two results or one result in a state other than
  // SUCCEEDED fails it. installErr can be empty in that case.
  bool batchFailed = static_cast<bool>(installErr) || items.size() != action.ModIDs.size();
  for (const ItemResult& r : items) batchFailed = batchFailed || r.State != "SUCCEEDED";
  if (!batchFailed) {
    if (Error e = hooks.Validate(ctx)) {
      installErr = e;
      batchFailed = true;
    }
  }
  if (!batchFailed) {
    // Success is stored before the clean-up because the clean-up deletes the previous copies a
    // rollback would need, and because it refuses a batch whose stored phase differs from the one
    // passed in.
    batch.Phase = std::string(kBatchSucceeded);
    batch.Items = items;
    if (Error e = putModUpdateBatch(*journal_, ctx, batch, *fingerprint)) return failed(e);
    return ModUpdateOutcome{items, false, cleanModUpdate(ctx, batch)};
  }
  // A cancelled command still rolls back: the files must not stay half
  // updated.
  ModUpdateOutcome rolled = rollbackModUpdate(WithoutCancel(ctx), batch, *fingerprint, hooks);
  // If the rollback is stored but its clean-up fails, the caller gets the joined errors without
  // the flag. Repeating the command then finds the ROLLED_BACK row and tries the clean-up again.
  if (rolled.RolledBack && !rolled.Err) return ModUpdateOutcome{{}, true, {}};
  return failed(Join(installErr, rolled.Err));
}

// Puts the files back first, then lets the caller restore its side, and last moves the journal in
// one transaction. A failure before that transaction leaves the row in ROLLING_BACK and the next
// call starts again from the top, so the steps here, hooks included, must bear being repeated.
ModUpdateOutcome ModInstallRuntime::rollbackModUpdate(const Context& ctx, ModUpdateBatch batch,
                                                      const Digest32& fingerprint, const ModUpdateLifecycle& hooks) {
  batch.Phase = std::string(kBatchRollingBack);
  batch.Items.clear();
  if (Error e = putModUpdateBatch(*journal_, ctx, batch, fingerprint)) return failed(e);
  const adapter::ModProfile& profile = batch.Action.Profile;
  bool touched = false;
  // A first pass only looks, because the stop hook must run before the second pass restores any
  // file. One item with a recorded digest for its next version is enough; if none has one, neither
  // hook is called.
  for (const std::string& mod : batch.Action.ModIDs) {
    Result<FoundModItem> item = modItem(*journal_, ctx, batch.CommandID, mod);
    if (!item) return failed(item.error());
    touched = touched || (item->Found && !item->Record.Next.SHA256.empty());
  }
  if (touched) {
    if (Error e = hooks.StopBeforeRollback(ctx)) return failed(e);
  }
  std::vector<ModItemRecord> found;
  for (const std::string& mod : batch.Action.ModIDs) {
    Result<FoundModItem> item = modItem(*journal_, ctx, batch.CommandID, mod);
    if (!item) return failed(item.error());
    if (!item->Found) continue;
    const ModItemRecord& r = item->Record;
    // Previous must exist because the state written back later is taken from it, and a record of
    // another instance or profile must not steer the restore.
    if (r.InstanceID != batch.InstanceID || r.Operation != "UPDATE" || !r.Previous ||
        r.Next.InstallRelativePath != profile.InstallRelativePath || r.Previous->SourceID != profile.OfficialSourceID) {
      return failed(ErrJournalCorrupt);
    }
    // An item already in FAILED has its files left alone, but it still joins found, so its state
    // row is rewritten from Previous with the others.
    if (r.Phase != kModPhaseFailed) {
      Result<ModItemPaths> p = itemPaths(batch.CommandID, mod, profile.InstallRelativePath);
      if (!p) return failed(p.error());
      if (Error e = restorePrepared(r, p->Target, p->Old)) return failed(e);
    }
    found.push_back(r);
  }
  if (touched) {
    Result<std::vector<ModState>> states = ModStates(*journal_, ctx, batch.InstanceID);
    if (!states) return failed(states.error());
    // The state rows are not changed until the transaction below, so the list read here can still
    // show the new versions. Laying Previous over it gives the hook the states as they will stand
    // after the commit.
    for (ModState& s : *states) {
      for (const ModItemRecord& r : found) {
        if (r.ModID == s.ModID) s = *r.Previous;
      }
    }
    if (Error e = hooks.RestoreAfterRollback(ctx, *states)) return failed(e);
  }
  ModUpdateBatch rolled = batch;
  rolled.Phase = std::string(kBatchRolledBack);
  Result<std::string> rolledText = encodeModUpdateBatch(rolled);
  if (!rolledText) return failed(rolledText.error());
  // Mod states, item records and the batch row change together, so the journal cannot show
  // ROLLED_BACK beside an item that is still open.
  Error written = InTx(*journal_, ctx, "begin mod update rollback: %w", "commit mod update rollback: %w",
                               [&](sqlite::Tx& tx) -> Error {
    for (ModItemRecord r : found) {
      EncodedModRecord state = QB_TRY(encodeModRecord(*r.Previous));
      QB_CHECK(tx.Exec("UPDATE instance_mod_states SET state_json=?,state_sha256=? WHERE instance_id=? AND mod_id=?",
                       bytesOf(state.JSON), state.SHA256, r.InstanceID, r.ModID));
      r.Phase = std::string(kModPhaseFailed);
      EncodedModRecord record = QB_TRY(encodeModRecord(r));
      QB_CHECK(tx.Exec(
          "UPDATE mod_item_operations SET phase='FAILED',record_json=?,record_sha256=? WHERE command_id=? AND mod_id=?",
          bytesOf(record.JSON), record.SHA256, r.CommandID, r.ModID));
    }
    QB_CHECK(tx.Exec(
        "UPDATE mod_update_batches SET phase='ROLLED_BACK',record_json=?,record_sha256=? "
        "WHERE command_id=? AND fingerprint=? AND phase='ROLLING_BACK'",
        bytesOf(*rolledText), encodeModDigest(*rolledText), rolled.CommandID, encoding::ByteView(fingerprint)));
    return tx.Conn().Changes() == 1 ? Error{} : ErrJournalCorrupt;
  });
  if (written) return failed(written);
  logger_.Info("mod update rolled back", {{"command_id", batch.CommandID}, {"instance_id", batch.InstanceID}});
  return ModUpdateOutcome{{}, true, cleanModUpdate(ctx, rolled)};
}

// Collects the paths of every mod first and removes nothing until all records and paths have
// passed. Two committed mods give six paths, the old copy, extraction folder and staged archive of
// each; two rolled-back mods give four, as their old copies must already be gone.
Error ModInstallRuntime::cleanModUpdate(const Context& ctx, const ModUpdateBatch& batch) {
  if (batch.Phase != kBatchSucceeded && batch.Phase != kBatchRolledBack) return ErrJournalCorrupt;
  Digest32 fingerprint = QB_TRY(modUpdateFingerprint(batch));
  Result<FoundModUpdateBatch> stored = modUpdateBatch(*journal_, ctx, batch.CommandID, fingerprint);
  if (!stored) return Join(ErrJournalCorrupt, stored.error());
  if (!stored->Found || stored->Batch.Phase != batch.Phase) return ErrJournalCorrupt;
  QB_CHECK(runtime::ValidateManagedPath(paths_.Root, paths_.Temporary));
  const adapter::ModProfile& profile = batch.Action.Profile;
  auto archives = QB_TRY(ArchiveRuntime::New(paths_, heldRoot()));
  std::vector<std::string> removals;
  for (const std::string& mod : batch.Action.ModIDs) {
    ModItemPaths p = QB_TRY(itemPaths(batch.CommandID, mod, profile.InstallRelativePath));
    FoundModItem item = QB_TRY(modItem(*journal_, ctx, batch.CommandID, mod));
    if (item.Found) {
      const ModItemRecord& r = item.Record;
      if (r.InstanceID != batch.InstanceID || r.Operation != "UPDATE" || !r.Previous ||
          r.Previous->SourceID != profile.OfficialSourceID || r.Next.InstallRelativePath != profile.InstallRelativePath) {
        return ErrJournalCorrupt;
      }
    }
    if (batch.Phase == kBatchSucceeded) {
      if (!item.Found || item.Record.Phase != kModPhaseCommitted ||
          item.Record.Next.SourceID != profile.OfficialSourceID) {
        return ErrJournalCorrupt;
      }
      removals.push_back(p.Old);
    } else {
      if (item.Found && item.Record.Phase != kModPhaseFailed) return ErrJournalCorrupt;
      const Kind old = inspect(p.Old);
      if (old == Kind::Error) return Join(ErrJournalCorrupt, Error::New("inspect mod rollback directory"));
      if (old != Kind::Missing) return ErrJournalCorrupt;  // the rollback copy should be back in place
    }
    removals.push_back(QB_TRY(archives->extractionRoot(p.Key)));
    removals.push_back(QB_TRY(archives->stagedArchiveFile(p.Key)));
  }
  for (const std::string& path : removals) QB_CHECK(checkModCleanupPath(ctx, path));
  // Each path is checked again right before its removal, because the tree may have changed since
  // the first pass. A repeat after a stop partway can go on, as paths already gone pass the check
  // as missing.
  for (const std::string& path : removals) {
    QB_CHECK(checkModCleanupPath(ctx, path));
    QB_CHECK(removeTree(path));
    QB_CHECK(syncModParent(path));
  }
  return {};
}

// Accepts a missing path, a regular file, or a folder holding nothing but folders and regular
// files, strictly below the temporary folder. The temporary folder itself is refused, since
// removing it would take everything else in it too.
Error ModInstallRuntime::checkModCleanupPath(const Context& ctx, const std::string& path) const {
  QB_CHECK(ctx.Err());
  if (path == paths_.Temporary || runtime::ValidateManagedPath(paths_.Temporary, path) ||
      rejectSymlinkSegments(root_, paths_.Root, path)) {
    return ErrArchiveUnsafe;
  }
  // Judged from the held root by handle: a link anywhere in or on the way
  // to the tree refuses the clean-up.
  const Kind kind = inspect(path);
  if (kind == Kind::Missing || kind == Kind::Other) {
    if (kind == Kind::Other) {
      fs::FileInfo info = QB_TRY(root_.Lstat(QB_TRY(belowRoot(path))));
      if (info.type != fs::FileType::Regular) return ErrArchiveUnsafe;
    }
    return {};
  }
  if (kind == Kind::Error) return Error::New("inspect mod clean-up path " + path);
  if (kind != Kind::Directory) return ErrArchiveUnsafe;
  fs::Dir dir = QB_TRY(root_.OpenDir(QB_TRY(belowRoot(path))));
  return dir.Walk([&](const fs::WalkEntry& entry) -> Error {
    QB_CHECK(ctx.Err());
    if (entry.type != fs::FileType::Directory && entry.type != fs::FileType::Regular) return ErrArchiveUnsafe;
    return {};
  });
}

}  // namespace qb::gamehost::modchannel
