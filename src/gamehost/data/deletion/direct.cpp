// The direct deletion: the instance root removed in place, no staging, no
// per-entry journal, no retained data. One journal row remembers the root
// and how often its removal was started; a progress checkpoint every second
// shows the count of removed entries. The command ends CLEANED (succeeded)
// or INCOMPLETE (failed, with the root to clean up by hand); both end the
// instance.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "base/sync/worker_pool.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/data_references.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/tree_access.h"

namespace qb::gamehost::deletion {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kDirectDeletionPageSize = 1024;
// With the visiting thread, which takes part in each page, four removals
// run at once.
constexpr std::size_t kDirectDeletionWorkers = 3;
constexpr std::uint32_t kMaximumAttempt = std::numeric_limits<std::uint32_t>::max();

// Zero when err carries no PathError; zero matches none of the errno cases in
// directDeletionFailureReason, so such an error falls to its default branch.
int errnoOf(const Error& err) {
  const fs::PathError* path = As<fs::PathError>(err);
  return path ? path->code : 0;
}


// A filesystem root is its own parent ("/" gives "/"), so the second test refuses it although it
// is a canonical absolute path.
bool unsafeTarget(const std::string& target) {
  return !runtime::CanonicalAbsolute(target) || std::filesystem::path(target).parent_path() == target;
}

// The first failure of one removal, which also stops the others.
class FirstFailure {
 public:
  explicit FirstFailure(CancelCauseFunc cancel) : cancel_(std::move(cancel)) {}
  // Later errors are dropped. The cancel runs after mu_ is released, so nothing it sets off runs
  // under the lock.
  void Report(Error err) {
    {
      sync::MutexLock lock(mu_);
      if (err_) return;
      err_ = err;
    }
    cancel_(err);
  }
  Error Get() {
    sync::MutexLock lock(mu_);
    return err_;
  }

 private:
  sync::Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  const CancelCauseFunc cancel_;
};

// Borrowed state of one removal, passed down the recursion. It lives on the stack of
// removeDirectDirectory, while completed belongs to the caller, whose progress thread reads it
// during the removal.
struct Removal {
  const Context& ctx;
  std::atomic<std::uint64_t>& completed;
  FirstFailure& failure;
  sync::WorkerPool& pool;
};

// A file, a link itself, or an empty directory, through its parent's handle.
Error removeDirectLeaf(const fs::Dir& parent, const std::string& name) {
  fs::RelPath rel = QB_TRY(fs::RelPath::Parse(name));
  return parent.Remove(rel);
}

// Tries a plain removal first, which settles files, links and empty folders in one call. Only when
// that fails is the entry's type looked up, and only a real folder is descended into. An entry
// that is already gone counts as success but not in completed, so a run that resumes a
// half-removed tree does not fail on it.
Error visitEntry(Removal& r, const fs::Dir& parent, const std::string& name) {
  if (r.ctx.Err()) return Cause(r.ctx);
  Error removed = removeDirectLeaf(parent, name);
  if (!removed) {
    r.completed.fetch_add(1);
    return {};
  }
  if (deletionNotFound(removed)) return {};
  fs::RelPath rel = QB_TRY(fs::RelPath::Parse(name));
  Result<fs::FileInfo> info = parent.Lstat(rel);
  if (!info) return deletionNotFound(info.error()) ? Error() : info.error();
  // For anything but a folder the first error is the real one, and it is what the failure reason
  // is later derived from.
  if (info->type != fs::FileType::Directory) return removed;
  {
    Result<fs::Dir> opened = parent.OpenDir(rel);
    if (!opened) return deletionNotFound(opened.error()) ? Error() : opened.error();
    fs::Dir dir = std::move(*opened);
    for (;;) {
      std::vector<fs::DirEntry> entries = QB_TRY(dir.ReadDir());
      if (entries.empty()) break;
      // A folder of 2500 entries goes in pages of 1024, 1024 and 452. In each page the leaves go
      // first, in parallel, then the folders one after another.
      for (std::size_t first = 0; first < entries.size(); first += kDirectDeletionPageSize) {
        const std::size_t last = std::min(entries.size(), first + kDirectDeletionPageSize);
        std::vector<const fs::DirEntry*> leaves;
        std::vector<const fs::DirEntry*> directories;
        for (std::size_t i = first; i < last; ++i) {
          (entries[i].type == fs::FileType::Directory ? directories : leaves).push_back(&entries[i]);
        }
        // The tasks have no return value, so a failure goes to FirstFailure, which cancels r.ctx.
        // Tasks not yet begun then return at once, and the check after the page hands the cause up
        // the recursion.
        r.pool.ParallelFor(leaves.size(), [&](std::size_t i) {
          if (r.ctx.Err()) return;
          Error err = removeDirectLeaf(dir, leaves[i]->name);
          if (!err) {
            r.completed.fetch_add(1);
          } else if (!deletionNotFound(err)) {
            r.failure.Report(err);
          }
        });
        if (r.ctx.Err()) return Cause(r.ctx);
        // Folders are visited on the calling thread, so only leaves of a single folder are ever
        // removed in parallel. Each level of nesting keeps its handle and its list of entries
        // until the levels below are done.
        for (const fs::DirEntry* sub : directories) QB_CHECK(visitEntry(r, dir, sub->name));
      }
    }
  }
  // The folder's own handle is closed by the end of the block above, and its entries are gone, so
  // it can now go like a leaf. It counts as one entry itself: a folder with three files adds 4 to
  // completed.
  Error err = removeDirectLeaf(parent, name);
  if (!err) {
    r.completed.fetch_add(1);
    return {};
  }
  return deletionNotFound(err) ? Error() : err;
}

// ReachedAt repeats the sample's ObservedAt because the next run of the command takes it as the
// floor for its own times. The count of removed entries is only in DeletionProgress; Progress
// stays 1 throughout.
Checkpoint progressCheckpoint(const deletionwire::Progress& sample, const std::string& document) {
  Checkpoint c;
  c.DeletionProgress = sample;
  c.StageKey = "DELETING";
  c.Progress = 1;
  c.Irreversible = true;
  c.StateSHA256 = crypto::Sha256Sum(document);
  c.ReachedAt = sample.ObservedAt;
  return c;
}

// The form of a direct deletion's evidence its terminal digest is taken
// over: the result's JSON, its manifest always written as a list.
struct directManifestForm {
  std::vector<RetainedDatasetEvidence> Datasets;
};
struct directEvidenceForm {
  std::optional<deletionwire::DirectOutcome> DirectOutcome;
  std::string InstanceID;
  std::string HostID;
  std::int64_t DeletionRevision = 0;
  Digest IntentSHA256{};
  directManifestForm RetainedManifest;
};
QB_JSON_FIELDS(directManifestForm, field("datasets", &directManifestForm::Datasets));
// These names and their order are part of the bytes that are hashed, so changing either gives
// another terminal digest for the same result.
QB_JSON_FIELDS(directEvidenceForm, field("direct_outcome", &directEvidenceForm::DirectOutcome, omitempty),
               field("instance_id", &directEvidenceForm::InstanceID), field("host_id", &directEvidenceForm::HostID),
               field("deletion_revision", &directEvidenceForm::DeletionRevision),
               field("intent_sha256", &directEvidenceForm::IntentSHA256),
               field("retained_manifest", &directEvidenceForm::RetainedManifest));

// The refusal before anything was claimed or removed: ActualRevision stays at the revision the
// command expected. The digest covers only the command's ID and the code, so a repeated refusal
// has the same one.
CommandResult notStoppedResult(const Command& command, Time floor, Time now) {
  CommandResult r;
  r.State = 3;
  r.ActualRevision = command.ExpectedActualRevision;
  r.Failure = Failure{.Category = 3, .Code = "INSTANCE_NOT_STOPPED", .Retryable = false};
  r.TerminalStateSHA256 = crypto::Sha256Sum(command.ID + ":INSTANCE_NOT_STOPPED");
  r.FinishedAt = directDeletionTime(floor, now, command);
  return r;
}

}  // namespace

// Gives a time in whole milliseconds that is never before floor or the command's issue time, even
// if the clock went back. The last step rounds up, as rounding down could land before floor:
// observed 10.0057 s with floor 10.0062 s is cut to 10.005, raised to 10.0062 and returned as
// 10.007.
Time directDeletionTime(Time floor, Time observed, const Command& command) {
  using std::chrono::milliseconds;
  Time t = std::chrono::floor<milliseconds>(observed);
  if (t < command.IssuedAt) t = command.IssuedAt;
  if (t < floor) t = floor;
  return std::chrono::ceil<milliseconds>(t);
}

std::string directDeletionFailureReason(const Error& err) {
  switch (errnoOf(err)) {
    case EBUSY:
    case ETXTBSY:
      return "FILE_IN_USE";
    case EACCES:
    case EPERM:
    case EROFS:
      return "PERMISSION_DENIED";
    default:
      return Is(err, fs::ErrPermission) ? "PERMISSION_DENIED" : "FILESYSTEM_ERROR";
  }
}

// Succeeds when the target or its parent is already gone, which lets a run after a crash finish.
// The target is checked again here because it may come from a row stored by an earlier run.
Error removeDirectDirectory(const Context& ctx, const DirectoryLayout& layout, const std::string& target,
                            std::atomic<std::uint64_t>& completed) {
  if (target.empty() || unsafeTarget(target)) {
    return Errorf("%w: deletion root %s", ErrUnsafeStorageRoot, target);
  }
  const std::filesystem::path path(target);
  // From the layout's held root, never following a link: a folder on the
  // way swapped for a link refuses the removal instead of leading it into
  // the link's target.
  Result<fs::Dir> parent = layout.OpenManagedDirectory(ctx, path.parent_path().string());
  if (!parent) return deletionNotFound(parent.error()) ? Error() : parent.error();
  // The instance root is the service's own no longer once it goes: a
  // folder made later at its inode is a stranger's.
  if (Result<fs::RelPath> leaf = fs::RelPath::Parse(path.filename().string())) {
    if (Result<fs::Dir> root = parent->OpenDir(*leaf)) platform::ForgetServiceFolder(root->fd());
  }
  // A failure cancels only this derived context; the caller's ctx stays usable for recording the
  // outcome.
  auto [work, cancel] = WithCancelCause(ctx);
  FirstFailure failure(cancel);
  sync::WorkerPool pool(kDirectDeletionWorkers);
  Removal removal{work, completed, failure, pool};
  // After a worker's failure visitEntry returns that same cause, and Report then ignores it. An
  // error met on this thread is recorded here for the first time.
  if (Error err = visitEntry(removal, *parent, path.filename().string()); err) failure.Report(err);
  cancel();
  // The caller's cancellation goes before any recorded failure, so a removal that was cut short is
  // not taken for a filesystem error.
  if (ctx.Err()) return Cause(ctx);
  return failure.Get();
}

Result<std::pair<std::string, std::uint32_t>> DeletionExecutor::beginDirectDeletion(const Context& ctx,
                                                                                   const Command& command) {
  // The root is resolved before the transaction: the layout may consult
  // the journal itself.
  std::optional<std::string> fresh_root;
  auto stored = journal_->With(ctx, [&](RuntimeStatement& db) {
    return db.QueryOne<std::string, std::int64_t>("SELECT root,attempt FROM instance_direct_deletions WHERE command_id=?",
                                                  command.ID);
  });
  if (!stored && !Is(stored.error(), ErrRecordNotFound)) return Fail(stored.error());
  if (!stored) {
    // The layout is asked only when the command has no row yet. Later runs use the stored root,
    // even if the layout would now answer differently.
    InstanceDirectories dirs = QB_TRY(layout()->Instance(ctx, command.TargetID));
    if (unsafeTarget(dirs.Root)) return Fail(Errorf("%w: instance root %s", ErrUnsafeStorageRoot, dirs.Root));
    fresh_root = dirs.Root;
  }
  return journal_->Transact(ctx, [&](sqlite::Tx& tx) -> Result<std::pair<std::string, std::uint32_t>> {
    // The deletion's row is its claim on the instance's data: a backup,
    // restore or retention step that holds a reference keeps it from
    // starting, and once the row exists no new reference is granted.
    bool referenced = QB_TRY(instanceDataReferenced(*journal_, tx.Conn(), command.TargetID));
    if (referenced) return Fail(Errorf("%w: instance data is in use", ErrDeletionBusy));
    // Read again, since the first read was outside this transaction; this one decides between
    // insert and update.
    auto row = tx.Conn().QueryOne<std::string, std::int64_t>(
        "SELECT root,attempt FROM instance_direct_deletions WHERE command_id=?", command.ID);
    if (!row && !Is(row.error(), ErrRecordNotFound)) return Fail(row.error());
    if (!row) {
      if (!fresh_root) return Fail(Errorf("%w: direct deletion row vanished", ErrJournalCorrupt));
      QB_CHECK(tx.Exec("INSERT INTO instance_direct_deletions(command_id,root,attempt) VALUES(?,?,1)", command.ID,
                       *fresh_root));
      return std::pair<std::string, std::uint32_t>(*fresh_root, 1);
    }
    auto [root, attempt] = *row;
    // The attempt must still fit 32 bits after the increment: a stored 4294967294 becomes
    // 4294967295, and the run after that is refused.
    if (attempt < 1 || attempt >= kMaximumAttempt) return Fail(Errorf("%w: direct deletion attempt", ErrJournalCorrupt));
    // The old attempt in the WHERE clause and the check for exactly one changed row make sure each
    // run gets a number of its own.
    QB_CHECK(tx.Exec("UPDATE instance_direct_deletions SET attempt=attempt+1 WHERE command_id=? AND attempt=?",
                     command.ID, attempt));
    if (tx.Conn().Changes() != 1) return Fail(Errorf("%w: direct deletion attempt moved", ErrJournalCorrupt));
    return std::pair<std::string, std::uint32_t>(root, static_cast<std::uint32_t>(attempt + 1));
  });
}

Result<CommandResult> DeletionExecutor::executeDirectDirectory(const Context& ctx, Execution* execution,
                                                               const Command& command,
                                                               const InstanceDeletionIntent& intent) {
  const Clock& clock = journal_->Clock();
  JournalRecord record = QB_TRY(Record(*journal_, ctx, command.ID));
  // A stored result is replayed as it is: the controller is not called and no attempt is counted.
  if (record.Result) return *record.Result;
  // The last checkpoint's time is the floor for this run, so times do not go backwards from one
  // run to the next.
  const Time floor = record.Checkpoint ? record.Checkpoint->ReachedAt : Time{};
  DirectDeletionController* direct = controller_ ? controller_->DirectDeletion() : nullptr;
  if (direct == nullptr) return Fail(Errorf("%w: the deletion controller has no direct role", ErrInvalidCommand));

  // Comes before the claim, so a refusal leaves no row behind. Only ErrInstanceMustBeStopped
  // becomes a failed result; other errors are returned without one.
  if (Error err = direct->PrepareDirectDeletion(ctx, intent); err) {
    if (Is(err, ErrInstanceMustBeStopped)) return notStoppedResult(command, floor, clock.Now());
    return Fail(err);
  }
  auto [root, attempt] = QB_TRY(beginDirectDeletion(ctx, command));
  const std::shared_ptr<const DirectoryLayout> instance_layout = QB_TRY(layout()->ForInstance(ctx, command.TargetID));

  std::atomic<std::uint64_t> completed{0};
  // The executor's thread writes checkpoints before the progress thread
  // starts and after it ended, so the two never write at once; the times
  // are guarded for the hand-over.
  sync::Mutex times_mu;
  Time phase_started = directDeletionTime(floor, clock.Now(), command);
  Time last_observed = phase_started;
  // Does nothing without an execution. Otherwise authority is checked before each save, so losing
  // it during the removal makes the next tick fail and stops the work.
  auto saveProgress = [&](const Context& c, std::string_view phase) -> Error {
    if (execution == nullptr) return {};
    QB_CHECK(execution->RequireCurrentAuthority(c));
    deletionwire::Progress sample{.Version = 3, .Phase = std::string(phase), .Attempt = attempt};
    {
      sync::MutexLock lock(times_mu);
      Time observed = directDeletionTime(last_observed, clock.Now(), command);
      // After the change to FINALIZING phase_started can be later than last_observed. If the clock
      // then goes back, this keeps the observation from preceding its own phase.
      if (observed < phase_started) observed = phase_started;
      last_observed = observed;
      sample.PhaseStartedAt = phase_started;
      sample.ObservedAt = observed;
    }
    sample.CompletedEntries = completed.load();
    const std::string document = QB_TRY(deletionwire::MarshalJSON(sample));
    return execution->SaveCheckpoint(c, progressCheckpoint(sample, document));
  };
  // Saved before the first entry is removed: if this fails, the files are untouched.
  QB_CHECK(saveProgress(ctx, "DELETING_FILES"));

  auto [work, cancel_work] = WithCancelCause(ctx);
  // Needs no lock: the progress thread writes it, and it is read only after the join.
  Error progress_err;
  {
    sync::Mutex tick_mu;
    sync::CondVar tick;
    bool stop = false;
    // Fires on every end of work, be it the caller's cancellation, a failed checkpoint or the
    // normal cancel_work below, so the progress thread does not sit out its second.
    auto wake = AfterFunc(work, [&] {
      { sync::MutexLock lock(tick_mu); stop = true; }
      tick.NotifyAll();
    });
    std::jthread progress([&] {
      sync::UniqueLock lock(tick_mu);
      while (!tick.WaitFor(lock, 1s, [&] { return stop; })) {
        // The journal write runs without tick_mu, so the wake callback can set stop meanwhile.
        lock.Unlock();
        Error err = saveProgress(work, "DELETING_FILES");
        lock.Lock();
        if (err) {
          progress_err = err;
          // Cancelling work triggers the wake callback, which takes tick_mu, so the lock is given
          // up first.
          lock.Unlock();
          cancel_work(err);
          return;
        }
      }
    });
    Error removal = removeDirectDirectory(work, *instance_layout, root, completed);
    // Must be read before cancel_work, which would itself leave work cancelled and make a finished
    // removal look aborted.
    Error cause = work.Err() ? Cause(work) : Error();
    cancel_work();
    progress.join();
    if (cause) return Fail(cause);
    // A checkpoint can fail after cause was read, just as the removal ended, and would otherwise
    // be lost.
    if (progress_err) return Fail(progress_err);
    if (ctx.Err()) return Fail(Cause(ctx));

    deletionwire::DirectOutcome outcome{.Version = 1, .CleanupState = "CLEANED"};
    CommandResult result;
    result.State = 1;
    // A filesystem error does not fail the call: it ends the command with a failed result that
    // names the root and a reason. Only the aborts above leave the command open for another run.
    if (removal) {
      outcome.CleanupState = "INCOMPLETE";
      outcome.ManualCleanupPath = root;
      outcome.ReasonCode = directDeletionFailureReason(removal);
      result.State = 3;
      result.Failure = Failure{.Category = 7, .Code = "INSTANCE_FILES_CLEANUP_INCOMPLETE", .Retryable = false};
    }
    // Called for both outcomes, before any result is stored. If it fails or the process dies here,
    // the next run prepares again, finds the root already removed and gets back to this point.
    QB_CHECK(direct->FinishDirectDeletion(ctx, intent));
    {
      sync::MutexLock lock(times_mu);
      // The new phase starts no earlier than the last checkpoint of the old one.
      phase_started = directDeletionTime(last_observed, clock.Now(), command);
    }
    QB_CHECK(saveProgress(ctx, "FINALIZING"));

    InstanceDeletionResult evidence;
    evidence.DirectOutcome = outcome;
    evidence.InstanceID = intent.InstanceID;
    evidence.HostID = intent.HostID;
    evidence.DeletionRevision = intent.DeletionRevision;
    evidence.IntentSHA256 = QB_TRY(intent.SHA256());
    evidence.RetainedManifest = RetainedManifest{};
    // The empty last member stands for the manifest and matches the empty RetainedManifest in
    // evidence; a direct deletion keeps no datasets.
    const std::string evidence_json = QB_TRY(json::Marshal(directEvidenceForm{
        evidence.DirectOutcome, evidence.InstanceID, evidence.HostID, evidence.DeletionRevision, evidence.IntentSHA256, {}}));
    result.InstanceDeletionResult = std::move(evidence);
    result.TerminalStateSHA256 = crypto::Sha256Sum(evidence_json);
    {
      sync::MutexLock lock(times_mu);
      result.FinishedAt = directDeletionTime(last_observed, clock.Now(), command);
    }
    // The desired revision is reached even with files left over, since INCOMPLETE ends the
    // instance too.
    result.ActualRevision = command.DesiredRevision;
    if (execution == nullptr) return result;

    QB_CHECK(completeDeletion(*journal_, ctx, *execution, command, result));
    return result;
  }
}

// Drops or marks the instance's storage binding once its direct deletion has a result and that
// result was acknowledged; before that it fails and changes nothing.
Error RetireDirectDeletedInstanceStorage(Journal& journal, const Context& ctx, std::string_view command_id) {
  JournalRecord record = QB_TRY(Record(journal, ctx, command_id));
  if (record.Command.Type != CommandType::DeleteInstance || !record.Result ||
      !record.Result->InstanceDeletionResult || !record.Result->InstanceDeletionResult->DirectOutcome) {
    return Errorf("%w: not a finished direct deletion", ErrInvalidCommand);
  }
  const bool cleaned = record.Result->InstanceDeletionResult->DirectOutcome->CleanupState == "CLEANED";
  const Command& command = record.Command;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    bool acknowledged =
        QB_TRY(tx.QueryOne<bool>("SELECT acknowledged_at IS NOT NULL FROM command_journal WHERE command_id=?", command_id));
    if (!acknowledged) return Errorf("%w: direct deletion is not acknowledged yet", ErrCommandTerminal);
    bool retained = QB_TRY(tx.QueryOne<bool>(
        "SELECT EXISTS(SELECT 1 FROM instance_storage_retained WHERE instance_id=?)", command.TargetID));
    if (retained) {
      // With retained storage the binding row stays and is only marked. directory_deleted is set
      // to 1 for CLEANED alone, so an INCOMPLETE root remains visible here.
      return tx.Exec("UPDATE instance_storage_bindings SET instance_removed=1,directory_deleted=? "
                     "WHERE instance_id=? AND host_id=?",
                     cleaned, command.TargetID, command.HostID);
    }
    // Without retained storage the row goes for either outcome; after INCOMPLETE the path left to
    // clean up is still in the command's result. A repeated call matches no row and succeeds.
    return tx.Exec("DELETE FROM instance_storage_bindings WHERE instance_id=? AND host_id=?", command.TargetID,
                   command.HostID);
  });
}

}  // namespace qb::gamehost::deletion
