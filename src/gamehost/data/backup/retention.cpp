// Looking after backups once they exist: repository authorisation, explicit
// deletion, retention and the readiness check of safety backups.
#include <algorithm>
#include <limits>
#include <set>

#include "base/fs/fs.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/path_parts.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::backup {

using detail::leafOf;
using detail::limitsOf;
using detail::parentOf;

namespace {

}  // namespace

// Removes one file beneath the held root and then flushes its folder. A file or parent folder that
// is already gone counts as success, so a prune that ended after the removal but before its
// journal write can be run again.
Error removeRegularWithin(const fs::Dir& repository, const std::string& root, const std::string& path) {
  // The second test refuses the repository root itself, compared in cleaned form.
  if (runtime::ValidateManagedPath(root, path) || runtime::CleanPath(root) == runtime::CleanPath(path)) {
    return Errorf("%w: retained backup path escaped repository", ErrRepositoryAuthorization);
  }
  const std::string rel_text = QB_TRY(runtime::ManagedRelative(root, path));
  // The folder that holds the file, beneath the held root: the removal and
  // the flush act on the folder whose entry was looked at.
  const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(rel_text));
  const std::optional<fs::RelPath> parent_rel = rel.Parent();
  // A file directly in the root has no parent part, so a clone of the root handle serves as its
  // folder. For "backups/a.zip" the folder opened is "backups" and the leaf is "a.zip".
  auto parent = parent_rel ? repository.OpenDir(*parent_rel) : repository.Clone();
  if (!parent) {
    if (Is(parent.error(), fs::ErrNotFound)) return {};
    return Errorf("%w: retained backup folder is unsafe: %v", ErrRepositoryAuthorization, parent.error().Message());
  }
  const fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(leafOf(rel_text)));
  auto info = parent->Lstat(leaf);
  if (!info && Is(info.error(), fs::ErrNotFound)) return {};
  // Lstat describes the entry itself, so a symbolic link is refused here and its target is left
  // alone. A lookup that failed for another reason than absence ends here too.
  if (!info || info->type != fs::FileType::Regular) {
    return Errorf("%w: retained backup is not a regular file", ErrRepositoryAuthorization);
  }
  if (Error err = parent->Remove(leaf); err) return Wrap(err, "remove retained backup: %w");
  // A failed flush is returned as well, and pruneRecord then leaves the record as it was.
  return parent->Sync();
}

// Cleanup's way to a claim. Without a callback the work is not run, so no file is removed
// unclaimed.
Error Executor::withDataReference(const Context& ctx, std::string_view instance_id, const std::string& reference,
                                  const DataReferenceWork& work) {
  if (!data_reference_) return ErrDataReferenceUnavailable;
  return data_reference_(ctx, instance_id, reference, work);
}

// Delete's way to a claim: it also hands over the backup ID and the journal's shared state, with
// the same callback.
Error Executor::withBackupDataReference(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                                        const std::string& reference, const DataReferenceWork& work) {
  if (!data_reference_) return ErrDataReferenceUnavailable;
  return WithBackupDataReference(*journal_.Shared(), ctx, instance_id, backup_id, reference, work, data_reference_);
}

// Saves an authorization after the platform's own findings have matched it field by field. Every
// refusal carries ErrRepositoryAuthorization, and the message tells which step refused.
Error Executor::AuthorizeRepository(const Context& ctx, const RepositoryAuthorization& a) {
  // The header is checked before the platform is asked. Empty identities are refused here because
  // two empty strings would pass as equal in the comparison below.
  if (!StableIdentifier(a.RepositoryID) || a.Revision == 0 || !runtime::CanonicalAbsolute(a.Root) ||
      a.OwnerIdentity.empty() || a.VolumeIdentity.empty() || a.DirectoryIdentity.empty() || a.ACLIdentity.empty()) {
    return Errorf("%w: authorization header is invalid", ErrRepositoryAuthorization);
  }
  auto identity = platform_->VerifyRepository(ctx, a);
  if (!identity) {
    return Errorf("%w: repository verification failed: %v", ErrRepositoryAuthorization, identity.error().Message());
  }
  // ACLRestricted and LinkFree are findings of the platform with no counterpart in the
  // authorization, so both simply have to be true.
  if (identity->Root != a.Root || identity->OwnerIdentity != a.OwnerIdentity ||
      identity->VolumeIdentity != a.VolumeIdentity || identity->DirectoryIdentity != a.DirectoryIdentity ||
      identity->ACLIdentity != a.ACLIdentity || !identity->ACLRestricted || !identity->LinkFree) {
    return Errorf("%w: repository identity drifted", ErrRepositoryAuthorization);
  }
  // A matching identity is not the last word: the journal can still refuse, for example when the
  // revision is stale.
  if (Error err = journal_.SaveAuthorization(ctx, a, now()); err) {
    return Errorf("%w: save repository authorization: %v", ErrRepositoryAuthorization, err.Message());
  }
  return {};
}

// Looks a backup up by its create record. The operation kind has to match because a restore record
// carries a backup ID too. No match is an empty optional, not an error, and judging the state is
// left to the callers.
Result<std::optional<Record>> Executor::findCreated(const Context& ctx, std::string_view instance_id,
                                                    std::string_view backup_id, std::string_view repository_id) {
  auto records = QB_TRY(journal_.List(ctx));
  for (auto& r : records) {
    if (r.OperationKind == kOperationCreate && r.Metadata.InstanceID == instance_id &&
        r.Metadata.BackupID == backup_id && r.RepositoryID == repository_id) {
      return std::optional<Record>(std::move(r));
    }
  }
  return std::optional<Record>();
}

// The file goes first and the record second. If the removal fails the record stays READY, and if
// the journal write fails a repeat finds the file gone and finishes. The other order could leave a
// file behind a PRUNED record, which Delete treats as done.
Error Executor::pruneRecord(const Context& ctx, Record record, const fs::Dir& repository, const std::string& root,
                           std::string_view checkpoint) {
  QB_CHECK(removeRegularWithin(repository, root, record.FinalPath));
  record.State = std::string(kStatePruned);
  record.Checkpoint = std::string(checkpoint);
  record.StagingPath.clear();
  record.UpdatedAt = now();
  return journal_.Put(ctx, &record);
}

Error Executor::Delete(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                       const RepositoryAuthorization& authorization) {
  if (!StableIdentifier(instance_id) || !StableIdentifier(backup_id)) {
    return Errorf("%w: delete target identifiers are invalid", ErrInvalidRequest);
  }
  const fs::Dir repository = QB_TRY(holdRepository(ctx, authorization));
  auto found = QB_TRY(findCreated(ctx, instance_id, backup_id, authorization.RepositoryID));
  if (!found) return Errorf("%w: READY backup does not exist", ErrBackupIntegrity);
  // Deleting twice succeeds without a claim or a journal write. This test has to precede the READY
  // test, which would refuse a PRUNED record.
  if (found->State == kStatePruned) return {};
  if (found->State != kStateReady) return Errorf("%w: backup is not READY", ErrInvalidRequest);
  const std::string reference = "DELETE-BACKUP:" + std::string(backup_id);
  return withBackupDataReference(ctx, instance_id, backup_id, reference, [&](const Context& inner) {
    return pruneRecord(inner, *found, repository, authorization.Root, "EXPLICITLY_PRUNED");
  });
}

CleanupResult Executor::Cleanup(const Context& ctx, const RepositoryAuthorization& authorization,
                                const RetentionPolicy& policy, const std::vector<std::string>& referenced) {
  auto repository = holdRepository(ctx, authorization);
  if (!repository) return {{}, repository.error()};
  return cleanupHeld(ctx, *repository, authorization, policy, referenced);
}

// Prunes READY backups of this repository from the oldest on while a limit is exceeded, passing
// over protected ones. A failure ends the run, and the IDs pruned until then are returned with the
// error.
CleanupResult Executor::cleanupHeld(const Context& ctx, const fs::Dir& repository,
                                    const RepositoryAuthorization& authorization, const RetentionPolicy& policy,
                                    const std::vector<std::string>& referenced) {
  // Zero switches a limit off, so negative values are what is refused.
  if (policy.MaximumReady < 0 || policy.MaximumAge < Duration::zero()) {
    return {{}, Errorf("%w: retention policy is invalid", ErrInvalidRequest)};
  }
  std::set<std::string> referenced_set;
  for (const auto& id : referenced) {
    // A malformed ID fails the whole run before anything is pruned, as skipping it could leave the
    // backup it meant unprotected.
    if (!StableIdentifier(id)) return {{}, Errorf("%w: referenced backup ID is invalid", ErrInvalidRequest)};
    referenced_set.insert(id);
  }
  auto listed = journal_.List(ctx);
  if (!listed) return {{}, listed.error()};
  auto& records = *listed;
  std::vector<Record> ready;
  std::map<std::string, std::size_t> newest;  // instance -> index into ready
  for (auto& r : records) {
    if (r.RepositoryID != authorization.RepositoryID || r.State != kStateReady) continue;
    ready.push_back(std::move(r));
    const Record& added = ready.back();
    auto it = newest.find(added.Metadata.InstanceID);
    // Indexes are kept because ready may reallocate while it grows. On equal creation times the
    // record listed first stays the newest.
    if (it == newest.end()) {
      newest[added.Metadata.InstanceID] = ready.size() - 1;
    } else if (added.Metadata.CreatedAt > ready[it->second].Metadata.CreatedAt) {
      it->second = ready.size() - 1;
    }
  }
  // The sort below invalidates the indexes, so the newest records are remembered by operation ID
  // first.
  std::set<std::string> newest_ops;
  for (const auto& [instance, index] : newest) newest_ops.insert(ready[index].OperationID);
  std::stable_sort(ready.begin(), ready.end(),
                   [](const Record& a, const Record& b) { return a.Metadata.CreatedAt < b.Metadata.CreatedAt; });

  // Protected backups count towards the limits as well. With four READY, three of them protected,
  // and a limit of one, the fourth is pruned and three remain.
  std::uint64_t remaining_count = ready.size();
  std::uint64_t remaining_bytes = 0;
  for (const auto& r : ready) {
    if (r.Metadata.SizeBytes <= 0) continue;
    const auto size = static_cast<std::uint64_t>(r.Metadata.SizeBytes);
    // Tested by subtraction, because the sum itself could wrap round to a small total.
    if (size <= std::numeric_limits<std::uint64_t>::max() - remaining_bytes) remaining_bytes += size;
  }

  std::vector<std::string> pruned;
  // Read once, so that all ages are judged against the same moment.
  const Time current = now();
  for (const auto& r : ready) {
    const bool is_protected = r.Metadata.Kind == kKindSafety || referenced_set.contains(r.Metadata.BackupID) ||
                              newest_ops.contains(r.OperationID);
    // The boundary counts as expired: created at 10:00 with a maximum age of ten minutes, a backup
    // is due at 10:10 exactly.
    const bool expired = policy.MaximumAge > Duration::zero() && !(r.Metadata.CreatedAt + policy.MaximumAge > current);
    const bool due = expired ||
                     (policy.MaximumReady > 0 && remaining_count > static_cast<std::uint64_t>(policy.MaximumReady)) ||
                     (policy.MaximumBytes > 0 && remaining_bytes > policy.MaximumBytes);
    // A protected backup leaves the totals unchanged, so the pressure passes on to the next
    // older-first candidate.
    if (!due || is_protected) continue;
    const std::string reference = "RETENTION:" + r.Metadata.BackupID;
    // The claim is taken for one backup at a time, under the instance that backup belongs to.
    Error err = withDataReference(ctx, r.Metadata.InstanceID, reference, [&](const Context& inner) {
      return pruneRecord(inner, r, repository, authorization.Root, "RETENTION_PRUNED");
    });
    if (err) return {std::move(pruned), err};
    remaining_count--;
    if (r.Metadata.SizeBytes > 0) {
      // The minimum keeps the unsigned total from wrapping below zero, which would make later
      // backups look over the byte limit.
      remaining_bytes -= std::min(remaining_bytes, static_cast<std::uint64_t>(r.Metadata.SizeBytes));
    }
    pruned.push_back(r.Metadata.BackupID);
  }
  return {std::move(pruned), {}};
}

// Answers from the journal record once the repository is verified; the archive itself is not
// opened here. A PRUNED backup is refused, whereas Delete accepts one.
Error Executor::RequireReadyBackup(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                                   const RepositoryAuthorization& authorization) {
  if (!StableIdentifier(instance_id) || !StableIdentifier(backup_id)) {
    return Errorf("%w: safety backup identifiers are invalid", ErrInvalidRequest);
  }
  QB_CHECK(verifyRepository(ctx, authorization));
  auto found = QB_TRY(findCreated(ctx, instance_id, backup_id, authorization.RepositoryID));
  if (!found) return Errorf("%w: safety backup does not exist", ErrBackupIntegrity);
  if (found->State != kStateReady) return Errorf("%w: safety backup is not READY", ErrInvalidRequest);
  return {};
}

}  // namespace qb::gamehost::backup
