// The directory deletion: the instance root frozen as a manifest of every
// entry below it, then removed in journaled batches whose content digests
// are durable before the first entry of the batch is touched, each batch
// committed only after its removals are flushed; at the end the root's
// absence is proved below an unchanged parent and the evidence binds the
// manifest, the chain of committed batches and both identities. A run that
// stops anywhere resumes at the first uncommitted batch with the same
// batch contents. A root that never came to exist is proved absent instead
// (absence.cpp).
#include <chrono>
#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/directory_files.h"
#include "gamehost/data/deletion/directory_observer.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/directory_deletion.h"

namespace qb::gamehost::deletion {
namespace {

using namespace std::chrono_literals;

// A batch stops before the entry that would push it over 64 MiB: after a 40 MiB file, a 30 MiB
// file waits for the next batch. The limit is not applied to a batch's first entry, so one larger
// file still goes through, alone.
constexpr std::uint64_t kBatchMaxBytes = 67108864;
// Measured after each entry is hashed, so it ends a batch but never cuts a digest short. An entry
// that takes 900 ms by itself is kept, and the batch closes behind it.
constexpr Duration kBatchHashingTime = 250ms;
constexpr Duration kRecoveringBudget = 2s;

// Never empty, so callers can pass the answer straight to an open call: "/i1" and a bare "i1" both
// give "/".
std::string parentOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

// The blocked reason a failed run reports.
std::string blockedReason(const Error& err) {
  // A reason attached to the error wins over the general kinds below. proveDirectoryRootGone joins
  // ROOT_IDENTITY_MISMATCH with ErrUnsafeStorageRoot; were UNSAFE_PATH tested first, the more
  // exact reason would be lost.
  if (std::optional<std::string> reason = directoryFailureReason(err); reason) return *reason;
  if (Is(err, ErrUnsafeStorageRoot)) return "UNSAFE_PATH";
  if (Is(err, ErrJournalCorrupt)) return "JOURNAL_FAILED";
  if (directoryFileInUse(err)) return "FILE_IN_USE";
  return "";
}

// Where a first start of a directory deletion stands: the record it
// begins with, or the root that never came to exist (proved absent
// instead).
struct directoryDeletionStart {
  directoryDeletionRecord record;
  // When set, the record is left unfilled and must not be begun; executeDirectory passes this path
  // to completeAbsentCreation instead.
  std::optional<std::string> absentRoot;
};

// The first start: the instance root is looked for below its parent, held
// from the instance layout's root, and its and the parent's identities
// taken from their handles.
Result<directoryDeletionStart> firstDirectoryDeletionStart(const Context& ctx, Journal& journal,
                                                           const DirectoryLayout& current,
                                                           const DirectoryLayout& instance_layout,
                                                           DirectoryDeletionController& controller,
                                                           const Command& command,
                                                           const InstanceDeletionIntent& intent) {
  InstanceDirectories dirs = QB_TRY(current.Instance(ctx, intent.InstanceID));
  const bool frozen = QB_TRY(creationAbsenceFrozen(journal, ctx, command.ID));
  // Kept as a Result because a missing parent is a valid answer here: it means that the root is
  // missing too.
  Result<fs::Dir> opened_parent = instance_layout.OpenManagedDirectory(ctx, parentOf(dirs.Root));
  bool root_exists = false;
  if (opened_parent) {
    Result<fs::FileInfo> stated =
        opened_parent->Lstat(QB_TRY(fs::RelPath::Parse(std::filesystem::path(dirs.Root).filename().string())));
    if (stated) {
      // Lstat looks at the name itself, so a link in the root's place, even a dangling one, counts
      // as an existing root and is not reported absent.
      root_exists = true;
    } else if (!deletionNotFound(stated.error())) {
      // Only "not found" is proof of absence. Any other failure, such as denied access, must end
      // the run, or a root that is still there could be reported as never created.
      return Fail(stated.error());
    }
  } else if (!deletionNotFound(opened_parent.error())) {
    return Fail(opened_parent.error());
  }
  directoryDeletionStart out;
  // An absence already frozen for this command outranks what is on disk now, so a root that turns
  // up later is not removed under the same command.
  if (!root_exists || frozen) {
    out.absentRoot = dirs.Root;
    return out;
  }
  // The controller has to accept the path before identities are taken and before the caller begins
  // a journal record for it.
  QB_CHECK(controller.VerifyPath(ctx, dirs.Root));
  out.record.Root = dirs.Root;
  out.record.RootIdentity = QB_TRY(directoryRootIdentity(ctx, instance_layout, dirs.Root));
  // Kept so that proveDirectoryRootGone can later tell that the folder it searches is the one the
  // root was removed from.
  out.record.ParentIdentity = QB_TRY(directoryRootIdentity(ctx, instance_layout, parentOf(dirs.Root)));
  return out;
}

// The manifest of every entry below the root: the one frozen in the
// journal, or enumerated now and frozen before anything is removed.
Result<std::vector<directoryDeletionEntry>> frozenDirectoryEntries(const Context& operation, Journal& journal,
                                                                   const Command& command,
                                                                   const DirectoryLayout& instance_layout,
                                                                   DirectoryDeletionController& controller,
                                                                   directoryDeletionRecord& record,
                                                                   directoryDeletionObserver& observer) {
  // A resumed run must read the manifest back from the journal. Part of the tree may already be
  // gone, and a new enumeration would give the remaining entries other ordinals than the committed
  // batches used.
  if (record.TotalEntries > 0) return directoryEntries(journal, operation, command.ID, record);
  QB_CHECK(observer.update(operation, "ENUMERATING", true));
  std::vector<directoryDeletionEntry> entries =
      QB_TRY(enumerateDirectoryEntries(operation, instance_layout, controller, record, observer));
  if (Error err = freezeDirectoryEntries(journal, operation, command.ID, record, entries); err) {
    return Fail(directoryFailure("JOURNAL_FAILED", err));
  }
  // Rounds up to whole chunks and adds two further commits: two full chunks plus one entry count
  // as 3 + 2 = 5. This feeds the metrics only.
  observer.metrics().journalCommits.fetch_add((entries.size() + kDirectoryFreezeChunk - 1) / kDirectoryFreezeChunk +
                                              2);
  return entries;
}

// The root is gone: proved below the parent that was enumerated, which is
// still the one recorded, and the parent flushed.
Error proveDirectoryRootGone(const Context& operation, const DirectoryLayout& instance_layout,
                             const directoryDeletionRecord& record, directoryDeletionObserver& observer) {
  QB_CHECK(observer.update(operation, "VERIFYING_ROOT", true));
  Result<fs::Dir> parent = openDirectoryDeletionRoot(operation, instance_layout, parentOf(record.Root));
  // Unlike at the first start, a missing parent is a failure here: without it there is no recorded
  // folder below which the root's absence can be proved.
  if (!parent) return directoryFailure("ROOT_IDENTITY_MISMATCH", Join(parent.error(), ErrUnsafeStorageRoot));
  Result<fs::FileInfo> held = parent->Info();
  // The identity comes from the open handle, and the lookup below uses the same handle, so the
  // name is searched in the very folder that was compared, even if its path is exchanged in
  // between.
  if (!held || directoryObjectIdentity(*held) != record.ParentIdentity) {
    return directoryFailure("ROOT_IDENTITY_MISMATCH",
                            Errorf("%w: the instance's parent directory changed", ErrUnsafeStorageRoot));
  }
  Result<fs::FileInfo> root =
      parent->Lstat(QB_TRY(fs::RelPath::Parse(std::filesystem::path(record.Root).filename().string())));
  // Success is the bad case: a root that can be stated still exists. An error other than "not
  // found" proves nothing and fails as well.
  if (root || !deletionNotFound(root.error())) {
    return directoryFailure("ROOT_IDENTITY_MISMATCH", Errorf("%w: the instance root is still there", ErrUnsafeStorageRoot));
  }
  // Flushed after the absence is seen and before the evidence is stored, because the evidence
  // claims DurabilityVerified.
  if (Error err = parent->Sync(); err) return directoryFailure("DURABILITY_FAILED", err);
  observer.metrics().fsSyncs.fetch_add(1);
  return Error();
}

// The creation's final root, where it is another than the one removed,
// must not be there either.
Error proveFinalRootAbsent(const Context& ctx, const DirectoryLayout& instance_layout, const std::string& final_root,
                           const std::string& removed_root) {
  // With no final root there is nothing to check, and one equal to the removed root was already
  // proved gone by proveDirectoryRootGone.
  if (final_root.empty() || final_root == removed_root) return Error();
  Result<fs::Dir> final_parent = instance_layout.OpenManagedDirectory(ctx, parentOf(final_root));
  // A parent that does not exist passes too, since nothing can then exist below it.
  if (final_parent) {
    Result<fs::FileInfo> present =
        final_parent->Lstat(QB_TRY(fs::RelPath::Parse(std::filesystem::path(final_root).filename().string())));
    if (present || !deletionNotFound(present.error())) {
      return Errorf("%w: the creation's final root %s exists", ErrUnsafeStorageRoot, final_root);
    }
  } else if (!deletionNotFound(final_parent.error())) {
    return Errorf("%w: %v", ErrUnsafeStorageRoot, final_parent.error());
  }
  return Error();
}

// The evidence binding the manifest, the chain of committed batches and
// both identities, stored with the record.
Error storeDirectoryDeletionEvidence(const Context& operation, Journal& journal, const Command& command,
                                     directoryDeletionRecord& record) {
  // RootAbsent and DurabilityVerified are written as constants, not measured here, so this may run
  // only after proveDirectoryRootGone has succeeded.
  deletionwire::Evidence evidence{.Version = 2,
                                  .RootIdentitySHA256 = crypto::Sha256Sum(record.RootIdentity),
                                  .ParentIdentitySHA256 = crypto::Sha256Sum(record.ParentIdentity),
                                  .ManifestSHA256 = record.ManifestSHA256,
                                  .CommittedBatchesSHA256 = record.BatchesSHA256,
                                  .TotalEntries = record.TotalEntries,
                                  .CompletedEntries = record.Next,
                                  .TotalBytes = record.TotalBytes,
                                  .CompletedBytes = record.CompletedBytes,
                                  .RootAbsent = true,
                                  .DurabilityVerified = true,
                                  .RuntimeCleanupVerified = true};
  if (evidence.Validate()) return deletionwire::ErrInvalid;
  record.Evidence = evidence;
  return storeDirectoryEvidence(journal, operation, command.ID, record);
}

}  // namespace

// Answers from the journal if the command already has a result; otherwise loads or begins the
// deletion record, stops the instance, freezes the manifest, removes it batch by batch, proves the
// root gone and stores the evidence before completing. Each step reads its progress from the
// record, which is what lets a later call continue.
Result<CommandResult> DeletionExecutor::executeDirectory(const Context& ctx, Execution* execution,
                                                         const Command& command,
                                                         const InstanceDeletionIntent& intent) {
  DirectoryDeletionController* controller = controller_ ? controller_->DirectoryDeletion() : nullptr;
  if (controller == nullptr) {
    return Fail(Errorf("%w: the deletion controller has no directory role", ErrInvalidCommand));
  }
  const Clock& clock = journal_->Clock();
  JournalRecord journaled = QB_TRY(Record(*journal_, ctx, command.ID));
  // A repeated command gets its recorded result back, with no second look at the disk.
  if (journaled.Result) return *journaled.Result;
  const auto current = layout();
  // The instance's own layout (its custom storage where it has one): every
  // folder of the deletion, the root's parent included, is opened from its
  // held root.
  const std::shared_ptr<const DirectoryLayout> instance_layout = QB_TRY(current->ForInstance(ctx, intent.InstanceID));

  // Not unwrapped at once: ErrRecordNotFound selects the first start, while any other error must
  // not be mistaken for one and begin the deletion afresh.
  Result<directoryDeletionRecord> loaded =
      journal_->With(ctx, [&](RuntimeStatement& db) { return loadDirectoryDeletion(db, command.ID); });
  directoryDeletionRecord start;
  if (!loaded && Is(loaded.error(), ErrRecordNotFound)) {
    directoryDeletionStart first =
        QB_TRY(firstDirectoryDeletionStart(ctx, *journal_, *current, *instance_layout, *controller, command, intent));
    if (first.absentRoot) return completeAbsentCreation(ctx, execution, command, *first.absentRoot);
    start = std::move(first.record);
  } else if (!loaded) {
    return Fail(loaded.error());
  } else {
    start = std::move(*loaded);
  }
  // firstDirectoryDeletionStart leaves the intent unset, and completeDirectoryDeletion later
  // hashes it from the record.
  start.Intent = intent;
  directoryDeletionRecord record = QB_TRY(beginDirectoryDeletion(*journal_, ctx, command, start));

  directoryDeletionObserver observer(execution, command, record, clock);
  observer.metrics().journalCommits.fetch_add(1);
  const Context operation = observer.monitor(ctx);
  // Declared outside the lambda so that its handles can still be closed after a step inside has
  // failed.
  std::optional<directoryBatchFiles> files;

  // A lambda, so that every early return from QB_CHECK or QB_TRY lands in one result and the
  // closing, the RECOVERING report and the monitor's stop below still happen.
  auto run = [&]() -> Result<CommandResult> {
    // Stored evidence means that removal and proofs were finished by an earlier run, so only the
    // completion is left.
    if (record.Evidence) {
      QB_CHECK(observer.stopMonitor());
      return completeDirectoryDeletion(ctx, execution, command, record, observer);
    }
    QB_CHECK(observer.stopAndObserve(operation, *controller, intent));
    if (Error err = observer.requireAuthority(operation); err) return Fail(directoryFailure("AUTHORITY_CHANGED", err));

    std::vector<directoryDeletionEntry> entries = QB_TRY(
        frozenDirectoryEntries(operation, *journal_, command, *instance_layout, *controller, record, observer));
    QB_CHECK(validateDirectoryEntries(entries, record));
    QB_CHECK(observer.update(operation, "HASHING_BATCH", true, [&](deletionwire::Progress& p) {
      p.TotalEntries = record.TotalEntries;
      p.TotalBytes = record.TotalBytes;
      // Set to the total because a resumed run reads the manifest from the journal and scans
      // nothing itself.
      p.ScannedEntries = record.TotalEntries;
    }));
    // Built only now, since the ordinals used by the batches index this entry list. The loop below
    // ends because each committed batch moves record.Next on, and prepareDirectoryFiles refuses an
    // empty batch.
    files.emplace(instance_layout, record, std::move(entries));
    while (record.Next < record.TotalEntries) QB_CHECK(removeDirectoryBatch(operation, command, record, *files, observer));

    QB_CHECK(proveDirectoryRootGone(operation, *instance_layout, record, observer));
    QB_CHECK(proveFinalRootAbsent(ctx, *instance_layout, current->cleanupFinalRoot(), record.Root));
    QB_CHECK(storeDirectoryDeletionEvidence(operation, *journal_, command, record));
    observer.metrics().journalCommits.fetch_add(1);
    QB_CHECK(observer.stopMonitor());
    return completeDirectoryDeletion(ctx, execution, command, record, observer);
  };

  Result<CommandResult> result = run();
  Error err = result ? Error() : result.error();
  // Joined even after a successful run: a failed close turns the answer into an error.
  if (files) err = Join(err, files->close());
  if (err) {
    const std::string reason = blockedReason(err);
    // The operation may have failed because it was cancelled, and a report sent under it would
    // fail too. The cancellation is therefore dropped and the two-second budget bounds the wait
    // instead.
    auto [recovering, cancel] = WithTimeout(WithoutCancel(operation), kRecoveringBudget, clock);
    Error published = observer.update(recovering, "RECOVERING", true,
                                      [&](deletionwire::Progress& p) { p.BlockedReason = reason; });
    cancel();
    err = Join(err, published);
  }
  observer.logSummary(ctx, err);
  // A successful run has already stopped the monitor, so a second call has to be harmless. On
  // failure this is the stop, made after the RECOVERING report.
  err = Join(err, observer.stopMonitor());
  if (err) return Fail(err);
  return result;
}

// Takes one batch from prepared to committed. A stop at any point before the commit leaves
// record.Next where it was, so the next run applies the same batch again, including entries that
// are already gone.
Error DeletionExecutor::removeDirectoryBatch(const Context& operation, const Command& command,
                                             directoryDeletionRecord& record, directoryBatchFiles& files,
                                             directoryDeletionObserver& observer) {
  if (operation.Err()) return Cause(operation);
  if (Error err = observer.requireAuthority(operation); err) return directoryFailure("AUTHORITY_CHANGED", err);
  // A batch prepared by an interrupted run is reused with its stored digests. Hashing it again
  // could fail, as some of its files may have been removed already.
  std::optional<directoryDeletionBatch> batch = QB_TRY(directoryPreparedBatch(*journal_, operation, command.ID, record));
  if (!batch) batch = QB_TRY(prepareDirectoryFiles(operation, command, record, files, observer));
  files.setBatch(*batch);
  // The irreversible point: the batch and the digest of every entry it
  // removes are durable, and nothing of it has been touched yet.
  QB_CHECK(observer.markIrreversible(operation));
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < batch->Digests.size(); ++i) {
    if (operation.Err()) return Cause(operation);
    // Asked before every entry, so a host that loses its authority removes nothing beyond the
    // entry in hand.
    if (Error err = observer.requireAuthority(operation); err) return directoryFailure("AUTHORITY_CHANGED", err);
    // Digests are matched by position: in a batch with First = 40, Digests[2] belongs to entry 42.
    const std::uint64_t ordinal = batch->First + i;
    bytes += static_cast<std::uint64_t>(files.entries()[ordinal].Size);
    QB_CHECK(files.applyDirectoryEntry(operation, command, ordinal, batch->Digests[i], observer));
  }
  // Compared before the commit, so a batch that does not match the manifest is never recorded as
  // done.
  if (bytes != batch->Bytes) return Errorf("%w: a batch's bytes differ from its entries", ErrJournalCorrupt);
  QB_CHECK(observer.update(operation, "COMMITTING_BATCH", true));
  std::uint64_t flushed = 0;
  // The flush must come before the commit. The other way round, a crash could leave a batch
  // committed whose removals never reached the disk, and no later run would repeat them.
  Error synced = files.syncBatch(flushed);
  observer.metrics().fsSyncs.fetch_add(flushed);
  if (synced) return directoryFailure("DURABILITY_FAILED", synced);
  if (Error err = commitDirectoryBatch(*journal_, operation, command.ID, record, *batch); err) {
    return directoryFailure("JOURNAL_FAILED", err);
  }
  observer.metrics().journalCommits.fetch_add(1);
  QB_CHECK(files.close());
  return observer.update(operation, "", false, [&](deletionwire::Progress& p) {
    p.CompletedEntries = record.Next;
    p.CompletedBytes = record.CompletedBytes;
    p.DurableBatchSequence = record.Sequence;
    p.CurrentItemVerifiedBytes = 0;
    p.CurrentItemTotalBytes = 0;
  });
}

// Hashes entries from record.Next on until the count, byte or time limit is met, then makes the
// batch durable. It removes nothing, so a failure here leaves the files as they were.
Result<directoryDeletionBatch> DeletionExecutor::prepareDirectoryFiles(const Context& ctx, const Command& command,
                                                                       const directoryDeletionRecord& record,
                                                                       directoryBatchFiles& files,
                                                                       directoryDeletionObserver& observer) {
  const Clock& clock = journal_->Clock();
  QB_CHECK(observer.update(ctx, "HASHING_BATCH", true));
  // With Sequence 3 and Next 120 in the record, this is batch 4, starting at entry 120.
  directoryDeletionBatch batch{.Sequence = record.Sequence + 1, .First = record.Next, .Bytes = 0,
                               .PreparedAt = clock.Now()};
  batch.Digests.reserve(kDirectoryBatchMaxEntries);
  files.setBatch(batch);
  const Time began = clock.Now();
  for (std::uint64_t ordinal = record.Next;
       ordinal < record.TotalEntries && batch.Digests.size() < kDirectoryBatchMaxEntries; ++ordinal) {
    const directoryDeletionEntry& entry = files.entries()[ordinal];
    const auto size = static_cast<std::uint64_t>(entry.Size);
    // Ends the batch instead of skipping to a smaller entry: ordinals must stay contiguous for the
    // digests to match by position.
    if (!batch.Digests.empty() && batch.Bytes + size > kBatchMaxBytes) break;
    Result<const fs::Dir*> parent = files.parent(ctx, entry);
    if (!parent || *parent == nullptr) {
      return Fail(directoryFailure("FILE_CHANGED", Join(parent ? Error() : parent.error(), ErrJournalCorrupt)));
    }
    openedDirectoryEntry opened = QB_TRY(openDirectoryEntry(**parent, files.nameOf(entry), entry));
    // A directory has no content to hash, but still takes an empty digest so that the positions
    // after it do not shift.
    Result<Digest> digest = entry.Directory ? Result<Digest>(Digest{})
                                            : digestDirectoryEntry(ctx, opened, entry, observer);
    // Closed before the digest is examined, so the handle is released on the failure path as well.
    Error closed = opened.Close();
    if (!digest || closed) return Fail(Join(digest ? Error() : digest.error(), closed));
    batch.Digests.push_back(*digest);
    batch.Bytes += size;
    if (clock.Now() - began >= kBatchHashingTime) break;
  }
  if (batch.Digests.empty()) return Fail(Errorf("%w: an empty directory batch", ErrJournalCorrupt));
  if (Error err = prepareDirectoryBatch(*journal_, ctx, command.ID, batch); err) {
    return Fail(directoryFailure("JOURNAL_FAILED", err));
  }
  observer.metrics().journalCommits.fetch_add(1);
  return batch;
}

// Reached after a full run and again on a resume with stored evidence. The controller's finish can
// therefore be called more than once for one deletion and must accept that.
Result<CommandResult> DeletionExecutor::completeDirectoryDeletion(const Context& ctx, Execution* execution,
                                                                  const Command& command,
                                                                  const directoryDeletionRecord& record,
                                                                  directoryDeletionObserver& observer) {
  QB_CHECK(observer.update(ctx, "FINALIZING", true));
  DirectoryDeletionController* controller = controller_ ? controller_->DirectoryDeletion() : nullptr;
  if (controller == nullptr) return Fail(Errorf("%w: the deletion controller has no directory role", ErrInvalidCommand));
  QB_CHECK(controller->FinishDirectoryDeletion(ctx, record.Intent));
  InstanceDeletionResult evidence;
  evidence.InstanceID = command.TargetID;
  evidence.HostID = command.HostID;
  evidence.DeletionRevision = record.Intent.DeletionRevision;
  evidence.IntentSHA256 = QB_TRY(record.Intent.SHA256());
  evidence.DirectoryEvidence = record.Evidence;
  evidence.RetainedManifest = RetainedManifest{};
  CommandResult result;
  result.State = 1;
  // Hashed before the move below, which would leave the evidence emptied.
  result.TerminalStateSHA256 = crypto::Sha256Sum(QB_TRY(json::Marshal(evidence)));
  result.InstanceDeletionResult = std::move(evidence);
  // Whole milliseconds, never before the issue: a command issued at 123.456 ms with the clock
  // behind it finishes at 124 ms, while a clock at 500.4 ms gives 500 ms.
  result.FinishedAt = directDeletionTime(Time{}, journal_->Clock().Now(), command);
  result.ActualRevision = command.DesiredRevision;
  // Without an execution the result is only returned: the authority check and completeDeletion
  // below are both skipped.
  if (execution == nullptr) return result;

  QB_CHECK(observer.requireAuthority(ctx));
  QB_CHECK(completeDeletion(*journal_, ctx, *execution, command, result));
  observer.metrics().journalCommits.fetch_add(1);
  return result;
}

}  // namespace qb::gamehost::deletion
