// The proof that an instance root never came to exist. With nothing to
// enumerate, the deletion freezes the absence in the journal, stops and
// cleans the instance's runtime, checks below an unchanged parent that
// neither the root nor the creation's final root exists, makes the parent
// durable and completes the command with absence evidence. Nothing is
// removed here: a root that appears meanwhile blocks the command.
#include <chrono>
#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/directory_files.h"
#include "gamehost/data/deletion/directory_observer.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/journal/directory_deletion.h"

namespace qb::gamehost::deletion {
namespace {

// For "/srv/a" this gives "/srv". A bare name such as "a" has an empty parent path, which becomes
// "/", so callers always get a non-empty string.
std::string parentOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "/" : parent;
}

// The target below the parent as a relative path that does not leave it.
Result<fs::RelPath> localBelow(const std::string& parent, const std::string& target) {
  // The comparison is purely lexical and does not touch the disk. Against "/srv", the target
  // "/srv/x/y" gives "x/y", "/srv" itself gives "." and "/etc/x" gives "../etc/x"; the last two
  // are refused. The result is empty when no relative form exists, for example when only one of
  // the paths is absolute.
  const std::filesystem::path rel = std::filesystem::path(target).lexically_relative(parent);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return Fail(Errorf("%w: %s is not below %s", ErrUnsafeStorageRoot, target, parent));
  }
  Result<fs::RelPath> parsed = fs::RelPath::Parse(rel.string());
  if (!parsed) return Fail(Errorf("%w: %s is not below %s", ErrUnsafeStorageRoot, target, parent));
  return parsed;
}

}  // namespace

// Each failing step returns before completeDeletion, so the command is left uncompleted and a
// later call can run the whole proof again, taking its attempt number from the prior checkpoint.
Result<CommandResult> DeletionExecutor::completeAbsentCreation(const Context& ctx, Execution* execution,
                                                               const Command& command, const std::string& root) {
  const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
  if (payload == nullptr || !payload->InstanceDeletionIntent ||
      payload->InstanceDeletionIntent->DeletionScope != deletionwire::DirectoryScope || execution == nullptr) {
    return Fail(Errorf("%w: an absence is proved only for a dispatched directory deletion", ErrInvalidCommand));
  }
  const InstanceDeletionIntent& intent = *payload->InstanceDeletionIntent;
  DirectoryDeletionController* controller = controller_ ? controller_->DirectoryDeletion() : nullptr;
  if (controller == nullptr) {
    return Fail(Errorf("%w: the deletion controller has no directory role", ErrInvalidCommand));
  }
  const auto current = layout();
  QB_CHECK(current->VerifyManagedPath(ctx, root));

  std::uint32_t attempt = 1;
  if (std::optional<Checkpoint> prior = execution->PriorCheckpoint(); prior) {
    // An irreversible checkpoint or a recorded entry total means that an earlier run found a root
    // to work on. That contradicts a root that never existed, so the journal is reported as
    // corrupt instead of absence being claimed.
    if (prior->Irreversible || (prior->DeletionProgress && prior->DeletionProgress->TotalEntries)) {
      return Fail(Errorf("%w: files of this deletion were being removed", ErrJournalCorrupt));
    }
    // A resumed run keeps the recorded attempt number: a prior attempt of 3 stays 3, while 0, 1 or
    // no progress at all gives 1.
    if (prior->DeletionProgress && prior->DeletionProgress->Attempt >= 2) attempt = prior->DeletionProgress->Attempt;
  }

  // The parent opened from the held root, never following a link; its
  // identity is read from that handle and the absence proved through it.
  // The parent is the instance's own storage's where it has one.
  const std::shared_ptr<const DirectoryLayout> instance_layout = QB_TRY(current->ForInstance(ctx, intent.InstanceID));
  std::string parent_path = parentOf(root);
  const DirectoryLayout* parent_layout = instance_layout.get();
  Result<fs::Dir> opened = openDirectoryDeletionRoot(ctx, *parent_layout, parent_path);
  // Only a missing parent leads to the fallback; any other error ends the run. Path and layout are
  // switched together because the identity check further down needs the matching pair. With root
  // "/srv/s/i", a missing "/srv/s" and a layout root of "/srv", the target is then looked up as
  // "s/i".
  if (!opened && deletionNotFound(opened.error())) {
    parent_path = current->RootIdentity().first;
    parent_layout = current.get();
    opened = openDirectoryDeletionRoot(ctx, *parent_layout, parent_path);
  }
  if (!opened) return Fail(opened.error());
  fs::Dir parent = std::move(*opened);
  const std::string parent_identity_text = directoryObjectIdentity(QB_TRY(parent.Info()));
  const std::string* parent_identity = &parent_identity_text;
  QB_CHECK(execution->RequireCurrentAuthority(ctx));
  QB_CHECK(beginCreationAbsence(*journal_, ctx, command, intent));

  directoryDeletionRecord only_attempt;
  only_attempt.Attempt = attempt;
  directoryDeletionObserver observer(execution, command, only_attempt, journal_->Clock());
  // The runtime is stopped before the targets are looked up, so that a process of the instance
  // still running cannot create the root after it was found absent.
  QB_CHECK(observer.stopAndObserve(ctx, *controller, intent));

  std::vector<std::string> targets{root};
  const std::string& final_root = current->cleanupFinalRoot();
  if (!final_root.empty() && final_root != root) targets.push_back(final_root);
  for (const std::string& target : targets) {
    QB_CHECK(current->VerifyManagedPath(ctx, target));
    const fs::RelPath rel = QB_TRY(localBelow(parent_path, target));
    // Lstat does not follow a link in the last component, so even a dangling link at the target
    // counts as present and blocks the command.
    Result<fs::FileInfo> present = parent.Lstat(rel);
    if (present) return Fail(Errorf("%w: %s exists", ErrUnsafeStorageRoot, target));
    // Only a not-found error proves absence. A permission or I/O error says nothing about the
    // target and is passed on.
    if (!deletionNotFound(present.error())) return Fail(present.error());
  }
  QB_CHECK(parent.Sync());
  // The open handle keeps pointing at the same directory even if that is renamed or replaced.
  // Resolving the path again and comparing identities shows that the directory checked through the
  // handle is still the one at that path.
  Result<std::string> again = directoryRootIdentity(ctx, *parent_layout, parent_path);
  if (!again || *again != *parent_identity) {
    return Fail(Errorf("%w: the parent of the instance root changed", ErrUnsafeStorageRoot));
  }
  // Authority was last checked directly here before the journal was written and the runtime
  // stopped, so it is confirmed again before the final phase is recorded.
  QB_CHECK(execution->RequireCurrentAuthority(ctx));
  QB_CHECK(observer.update(ctx, "FINALIZING", true));

  // The true values are literals, reached only because the earlier steps return on failure; a new
  // early step must do the same. The binding hash ties the evidence to one host, instance and
  // parent: host "h1" and target "i7" hash "quillbrook/creation-root/h1/i7/" followed by the
  // parent identity.
  deletionwire::AbsenceEvidence evidence{.Version = 1,
                                         .ParentIdentitySHA256 = crypto::Sha256Sum(*parent_identity),
                                         .TargetBindingSHA256 = crypto::Sha256Sum(
                                             "quillbrook/creation-root/" + command.HostID + "/" + command.TargetID +
                                             "/" + *parent_identity),
                                         .RootAbsent = true,
                                         .PreparedStagingAbsent = true,
                                         .RuntimeCleanupVerified = true,
                                         .DurabilityVerified = true};
  QB_CHECK(controller->FinishDirectoryDeletion(ctx, intent));
  InstanceDeletionResult deletion;
  deletion.InstanceID = command.TargetID;
  deletion.HostID = command.HostID;
  deletion.DeletionRevision = intent.DeletionRevision;
  deletion.IntentSHA256 = QB_TRY(intent.SHA256());
  deletion.RootAbsenceEvidence = evidence;
  deletion.RetainedManifest = RetainedManifest{};
  // Marshalled once, before deletion is moved into the result. The same text is stored as evidence
  // and hashed as the terminal state, so the two agree.
  const std::string document = QB_TRY(json::Marshal(deletion));
  QB_CHECK(storeCreationAbsenceEvidence(*journal_, ctx, command.ID, deletion.IntentSHA256, document));

  CommandResult result;
  result.State = 1;
  result.InstanceDeletionResult = std::move(deletion);
  result.TerminalStateSHA256 = crypto::Sha256Sum(document);
  result.FinishedAt = directDeletionTime(Time{}, journal_->Clock().Now(), command);
  // Takes the result by reference and fills in its ActualRevision, so the result returned below
  // carries it. The terminal hash covers only the deletion document and is not affected.
  QB_CHECK(completeDeletion(*journal_, ctx, *execution, command, result));
  return result;
}

}  // namespace qb::gamehost::deletion
