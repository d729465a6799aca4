// The staged deletion: the instance stopped and revoked, its whole plan
// digested and frozen in the journal, then carried out one action at a time
// with the journaled counter advanced after each. What the intent keeps
// (live save, backups, configuration) is copied into the retained dataset
// and verified there before its source goes; every source is quarantined
// and re-digested before it is removed. A run that stops anywhere is
// resumed by the next dispatch of the same command.
#include <chrono>
#include <filesystem>
#include <map>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/journal/acceptance.h"

namespace qb::gamehost::deletion {
namespace {

namespace fsys = std::filesystem;

Result<fs::RelPath> leaf(const std::string& path) { return fs::RelPath::Parse(fsys::path(path).filename().string()); }

// The components of path below root; ErrUnsafeStorageRoot when path is not
// inside it.
Result<std::vector<std::string>> belowRoot(const std::string& root, const std::string& path) {
  // The comparison is textual and touches no file. With root /data, the path /data/kept/a yields
  // "kept" and "a", /other yields "../other" and is refused, and /data itself yields ".", which
  // the loop drops, leaving an empty list.
  const fsys::path rel = fsys::path(path).lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") {
    return Fail(Errorf("%w: %s is outside the storage root", ErrUnsafeStorageRoot, path));
  }
  std::vector<std::string> parts;
  for (const fsys::path& part : rel) {
    if (part != ".") parts.push_back(part.string());
  }
  return parts;
}

// What each stage of one run of the staged path cost, logged on every way
// out of the run (a replay and a failure included) when the dispatcher has
// a logger.
class deletionTiming {
 public:
  // The command and the clock are kept by reference and read again in the destructor, so both must
  // outlive this object.
  deletionTiming(Execution* execution, const Command& command, const Clock& clock)
      : execution_(execution), command_(command), clock_(clock), started_(clock.Now()) {}
  // A copy would log the summary a second time from its own destructor.
  deletionTiming(const deletionTiming&) = delete;
  deletionTiming& operator=(const deletionTiming&) = delete;
  ~deletionTiming() { finish(); }

  // Runs one step and adds its duration to the stage, whatever it returns.
  template <typename F>
  auto step(std::string_view stage, F&& fn) {
    const Time begin = clock_.Now();
    // The destructor adds the time after fn has produced its value, so a step that returns an
    // error is counted as well. Repeated steps add up under one stage name: FILE_OPERATIONS is the
    // sum over the actions of this run.
    struct Count {
      deletionTiming& timing;
      std::string_view stage;
      Time begin;
      ~Count() { timing.elapsed_[std::string(stage)] += timing.clock_.Now() - begin; }
    } count{*this, stage, begin};
    return fn();
  }

 private:
  void finish() const {
    const SafeLogger* logger = execution_ != nullptr ? execution_->Logger() : nullptr;
    if (logger == nullptr) return;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    std::vector<std::pair<std::string, std::int64_t>> counts;
    counts.emplace_back("total_ms", duration_cast<milliseconds>(clock_.Now() - started_).count());
    // A stage the run never reached is logged as 0, which keeps the set of counts the same for
    // every run. The stages need not add up to total_ms, since checkpoints, authority checks and
    // the final completion are not wrapped in a step.
    for (std::string_view stage : {"STOP_AND_CLEAN_RUNTIME", "INVENTORY", "PLAN_AND_HASH", "FILE_OPERATIONS", "JOURNAL"}) {
      auto it = elapsed_.find(std::string(stage));
      const Duration spent = it == elapsed_.end() ? Duration{} : it->second;
      counts.emplace_back(std::string(stage) + "_ms", duration_cast<milliseconds>(spent).count());
    }
    logger->Summary("游戏实例旧删除执行汇总", "LEGACY_INSTANCE_DELETION_EXECUTION", command_.HostID, command_.TargetID,
                    counts);
  }

  Execution* execution_;
  const Command& command_;
  const Clock& clock_;
  Time started_;
  std::map<std::string, Duration> elapsed_;
};

Checkpoint stagedCheckpoint(std::string_view stage, std::uint8_t progress, bool irreversible, std::string_view state,
                            Time at) {
  Checkpoint c;
  c.StageKey = std::string(stage);
  c.Progress = progress;
  c.Irreversible = irreversible;
  // The digest covers the short text passed in as state, not the files or the deletion record.
  c.StateSHA256 = crypto::Sha256Sum(state);
  c.ReachedAt = at;
  return c;
}

}  // namespace

// Walks down from the storage root one component at a time, holding the folder reached so far and
// resolving the next name inside it. When target is the root itself the loop does not run and the
// root is returned.
Result<fs::Dir> DeletionExecutor::ensureTargetDirectory(const Context& ctx, const std::string& target) {
  const auto current = layout();
  QB_CHECK(current->VerifyManagedPath(ctx, target));
  const std::string root = current->RootIdentity().first;
  const std::vector<std::string> parts = QB_TRY(belowRoot(root, target));
  fs::Dir dir = QB_TRY(current->OpenManagedDirectory(ctx, root));
  std::string path = root;
  for (const std::string& part : parts) {
    path = (fsys::path(path) / part).string();
    QB_CHECK(current->VerifyManagedPath(ctx, path));
    const fs::RelPath name = QB_TRY(fs::RelPath::Parse(part));
    if (Error err = dir.Mkdir(name, 0700); !err) {
      // Flushes the parent so that the new folder's entry is durable before anything is put below
      // it.
      QB_CHECK(dir.Sync());
    } else if (!Is(err, fs::ErrExists)) {
      return Fail(err);
    }
    // An existing name is accepted on resume, but ErrExists does not tell what holds it, so a link
    // or a file in that place is refused here before it is opened.
    fs::FileInfo info = QB_TRY(dir.Lstat(name));
    if (info.type != fs::FileType::Directory) {
      return Fail(Errorf("%w: %s is not a real directory", ErrUnsafeStorageRoot, path));
    }
    dir = QB_TRY(dir.OpenDir(name));
  }
  return dir;
}

// Proves that what must be kept is in place. For a directory action it is enough that the folder
// exists, and it is made if missing; a file must match the planned digest and size.
Error DeletionExecutor::verifyTarget(const Context& ctx, const DeletionAction& action) {
  if (action.Directory) {
    QB_CHECK(ensureTargetDirectory(ctx, action.Target));
    return {};
  }
  const auto current = layout();
  QB_CHECK(current->VerifyManagedPath(ctx, action.Target));
  fs::Dir parent = QB_TRY(current->OpenManagedDirectory(ctx, fsys::path(action.Target).parent_path().string()));
  DeletionDigest d = QB_TRY(digestDeletionLeaf(parent, QB_TRY(leaf(action.Target)).str()));
  if (d.SHA256 != action.Digest || d.Size != action.Size) {
    return Errorf("%w: %s differs from the plan", ErrJournalCorrupt, action.Target);
  }
  // An earlier run may have stopped just after its rename, so the folder is flushed before the
  // caller goes on to remove the source.
  return parent.Sync();
}

// Puts one kept file at its target by way of a temporary file in the same folder, so the final
// name appears only with complete, checked content. A target that already exists is verified and
// never overwritten.
Error DeletionExecutor::publish(const Context& ctx, StagedDeletionController& controller,
                                const DeletionAction& action) {
  const auto current = layout();
  QB_CHECK(current->VerifyManagedPath(ctx, action.Target));
  const fsys::path target(action.Target);
  const std::string parent_path = target.parent_path().string();
  {
    Result<fs::Dir> parent = current->OpenManagedDirectory(ctx, parent_path);
    if (parent) {
      const fs::RelPath name = QB_TRY(leaf(action.Target));
      Result<fs::FileInfo> existing = parent->Lstat(name);
      // Published by an earlier run: it must be exactly what was planned.
      if (existing) return verifyTarget(ctx, action);
      // Only "not found" means there is still something to publish; another lookup error says
      // nothing about the target and ends the action.
      if (!deletionNotFound(existing.error())) return existing.error();
    } else if (!deletionNotFound(parent.error())) {
      return parent.error();
    }
  }
  // The parent made or found from the held root is the one written to, to
  // the rename that publishes the copy.
  fs::Dir parent = QB_TRY(ensureTargetDirectory(ctx, parent_path));

  // The name is fixed by the plan: the target, the first 8 digest bytes as 16 hex digits, and
  // ".pending". A resumed run therefore finds the leftover of an interrupted copy under the same
  // name.
  const std::string temp = action.Target + "." + encoding::HexEncode(encoding::ByteView(action.Digest.data(), 8)) +
                           ".pending";
  QB_CHECK(current->VerifyManagedPath(ctx, temp));
  const fs::RelPath temp_name = QB_TRY(leaf(temp));
  // A leftover may be cut short, so it is dropped and the copy starts from the beginning.
  if (Error err = parent.Remove(temp_name); err && !deletionNotFound(err)) return err;
  fs::File out = QB_TRY(parent.CreateFile(temp_name, 0600));
  // An action without a source carries its bytes in the plan itself, and they are written as they
  // stand in the else branch.
  if (!action.Source.empty()) {
    fs::Dir source_parent = QB_TRY(verifiedDeletionParent(ctx, *current, controller, action.Source));
    fs::File in = QB_TRY(source_parent.OpenFile(QB_TRY(leaf(action.Source))));
    std::vector<char> buffer(1 << 20);
    std::int64_t left = action.Size;
    Error copied;
    // Reads at most the planned size: 2.5 MiB takes reads of up to 1 MiB until nothing is left,
    // and a size of 0 leaves an empty file. An early end of the source is an error, as the loop
    // could otherwise never finish.
    while (left > 0 && !copied) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
      Result<std::size_t> n = in.Read(std::span<char>(buffer.data(), want));
      if (!n) {
        copied = n.error();
      } else if (*n == 0) {
        copied = Errorf("%w: %s is shorter than planned", ErrJournalCorrupt, action.Source);
      } else {
        copied = out.Write(std::string_view(buffer.data(), *n));
        left -= static_cast<std::int64_t>(*n);
      }
    }
    // The source is closed even when the copy failed, and both errors are reported together.
    QB_CHECK(Join(copied, in.Close()));
  } else {
    QB_CHECK(out.Write(encoding::AsText(action.Content)));
  }
  // The content is flushed before the rename, so that after a crash the target's name cannot stand
  // for data that never reached the disk.
  QB_CHECK(out.Sync());
  QB_CHECK(out.Close());
  // Digests the temporary file itself, which also catches a source that changed while it was being
  // copied.
  DeletionDigest d = QB_TRY(digestDeletionLeaf(parent, temp_name.str()));
  if (d.SHA256 != action.Digest || d.Size != action.Size) {
    return Errorf("%w: the copy of %s differs from the plan", ErrJournalCorrupt, action.Target);
  }
  return renameDeletionFile(parent, temp, parent, action.Target);
}

// Carries out one planned action so that it can be run again after a stop at any point. An action
// with no source only publishes, one with no target only removes, and one with both publishes
// first. A source that no longer matches its plan in kind, digest or size stops the action before
// anything is copied or removed.
Error DeletionExecutor::apply(const Context& ctx, StagedDeletionController& controller, const DeletionAction& action) {
  const auto current = layout();
  if (!action.Source.empty()) {
    // A missing source is the sign of a resumed action and is handled below; any other refusal of
    // the path ends the action.
    Error checked = controller.VerifyPath(ctx, action.Source);
    if (checked && !deletionNotFound(checked)) return checked;
    if (checked) {
      // Gone: an earlier run kept what had to be kept and moved the source
      // into quarantine (or removed it). Finish that from the quarantined
      // copy, which must still match the plan.
      if (!action.Target.empty()) QB_CHECK(verifyTarget(ctx, action));
      return removeVerifiedSource(ctx, *current, controller, action);
    }
    const fsys::path p(action.Source);
    fs::Dir parent = QB_TRY(current->OpenManagedDirectory(ctx, p.parent_path().string()));
    fs::FileInfo info = QB_TRY(parent.Lstat(QB_TRY(leaf(action.Source))));
    if (info.type == fs::FileType::Directory) {
      if (!action.Directory) return Errorf("%w: %s became a directory", ErrJournalCorrupt, action.Source);
      // The folder in the dataset is made before the source folder goes, so an empty folder that
      // is to be kept is not lost.
      if (!action.Target.empty()) QB_CHECK(ensureTargetDirectory(ctx, action.Target));
      return removeVerifiedDirectory(ctx, *current, controller, action.Source);
    }
    if (action.Directory) return Errorf("%w: %s is no longer a directory", ErrJournalCorrupt, action.Source);
    DeletionDigest d = QB_TRY(sourceDigest(ctx, *current, controller, action.Source));
    if (d.SHA256 != action.Digest || d.Size != action.Size) {
      return Errorf("%w: %s changed since it was planned", ErrJournalCorrupt, action.Source);
    }
  }
  // This order must hold: were the source removed first, a stop between the two calls would leave
  // no published copy.
  if (!action.Target.empty()) QB_CHECK(publish(ctx, controller, action));
  if (!action.Source.empty()) QB_CHECK(removeVerifiedSource(ctx, *current, controller, action));
  return {};
}

// Drives a staged deletion from its journaled record, which holds the plan and the index of the
// next action. A new run and a resumed one take the same route; the manifest and the index decide
// what is left to do.
Result<CommandResult> DeletionExecutor::executeStaged(const Context& ctx, Execution* execution,
                                                      const Command& command, const InstanceDeletionIntent& intent) {
  StagedDeletionController* controller = controller_ ? controller_->StagedDeletion() : nullptr;
  if (controller == nullptr) return Fail(Errorf("%w: the deletion controller has no staged role", ErrInvalidCommand));
  const Clock& clock = journal_->Clock();
  deletionTiming timing(execution, command, clock);
  JournalRecord journaled = QB_TRY(Record(*journal_, ctx, command.ID));
  // A finished command returns its stored result before the runtime is touched again.
  if (journaled.Result) return *journaled.Result;
  // Times continue from the last checkpoint, and each call of now raises the floor. If the clock
  // steps back by a second between two checkpoints, the later one still gets a time no earlier
  // than the first.
  Time floor = journaled.Checkpoint ? journaled.Checkpoint->ReachedAt : Time{};
  auto now = [&] {
    floor = directDeletionTime(floor, clock.Now(), command);
    return floor;
  };

  DeletionRecord record = QB_TRY(beginDeletion(*journal_, ctx, command, DeletionRecord{.Intent = intent}));
  // With a prior checkpoint this one is skipped, as it would set a resumed command back to
  // progress 1.
  if (execution != nullptr && !execution->PriorCheckpoint()) {
    QB_CHECK(execution->SaveCheckpoint(ctx, stagedCheckpoint("DELETING", 1, false, command.ID + ":DELETING", now())));
  }
  QB_CHECK(timing.step("STOP_AND_CLEAN_RUNTIME", [&] { return controller->StopAndRevoke(ctx, intent); }));
  if (execution != nullptr) QB_CHECK(execution->RequireCurrentAuthority(ctx));
  // The plan is made once. After some actions have run, the tree no longer holds everything to be
  // deleted or kept, so a resumed run must follow the stored plan.
  if (!record.Manifest) {
    DeletionInventory inventory =
        QB_TRY(timing.step("INVENTORY", [&] { return controller->Inventory(ctx, intent); }));
    record = QB_TRY(timing.step("PLAN_AND_HASH", [&] { return plan(ctx, *controller, intent, inventory); }));
    // The plan has to be in the journal before the first action changes a file; otherwise a
    // resumed run would have nothing to compare the remaining files with.
    QB_CHECK(timing.step("JOURNAL", [&] { return saveDeletionCheckpoint(*journal_, ctx, command.ID, record); }));
  }
  const std::int64_t total = static_cast<std::int64_t>(record.Actions.size());
  // A plan without actions skips the loop, which also keeps the division by total away from zero.
  while (record.Next < total) {
    if (ctx.Err()) return Fail(Cause(ctx));
    if (execution != nullptr) {
      QB_CHECK(execution->RequireCurrentAuthority(ctx));
      // Progress runs from 10 to below 90: with 4 actions the checkpoints show 10, 30, 50 and 70.
      // The value always fits the 8-bit field.
      const auto progress = static_cast<std::uint8_t>(10 + (80 * record.Next) / total);
      // Marked irreversible before the action starts, because the action may already have removed
      // files when the run stops.
      QB_CHECK(execution->SaveCheckpoint(ctx, stagedCheckpoint("DELETION_FILES", progress, true, command.ID, now())));
    }
    const DeletionAction& action = record.Actions[static_cast<std::size_t>(record.Next)];
    QB_CHECK(timing.step("FILE_OPERATIONS", [&] { return apply(ctx, *controller, action); }));
    ++record.Next;
    // Saved after the action, never before. A stop between the two repeats the action, which apply
    // can handle; a counter saved early would skip work that was never done.
    QB_CHECK(timing.step("JOURNAL", [&] { return saveDeletionCheckpoint(*journal_, ctx, command.ID, record); }));
  }

  // A run that stops after this call but before its result is journaled comes here again with no
  // actions left, so the controller must accept a repeated call.
  QB_CHECK(controller->FinishStagedDeletion(ctx, intent));

  InstanceDeletionResult evidence;
  evidence.InstanceID = intent.InstanceID;
  evidence.HostID = intent.HostID;
  evidence.DeletionRevision = intent.DeletionRevision;
  evidence.IntentSHA256 = QB_TRY(intent.SHA256());
  evidence.RetainedManifest = record.Manifest;
  CommandResult result;
  result.State = 1;
  // The finishing time is not part of the hashed evidence, so a resumed run that ends later does
  // not change the digest on that account.
  result.TerminalStateSHA256 = crypto::Sha256Sum(QB_TRY(json::Marshal(evidence)));
  result.InstanceDeletionResult = std::move(evidence);
  result.FinishedAt = now();
  result.ActualRevision = command.DesiredRevision;
  // Without an execution the deletion record and its index have still been journaled; it is the
  // result that is not.
  if (execution == nullptr) return result;

  // Authority is checked once more, since it may have been lost during the last action, and a
  // terminal result must not be written without it.
  QB_CHECK(execution->RequireCurrentAuthority(ctx));
  QB_CHECK(completeDeletion(*journal_, ctx, *execution, command, result));
  return result;
}

}  // namespace qb::gamehost::deletion
