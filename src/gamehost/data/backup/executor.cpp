/*
 * Carries the checks and the failure write that backup operations share, working on folder handles
 * instead of reopening paths. A repository is first matched against its stored authorisation and
 * then against the identity read from the opened folder, and the handle that comes out is what
 * admission measures. Admission scales the byte count by a fixed ratio, adds the policy's reserve
 * and compares the sum with the free space. Publishing renames a staged file between two held
 * folders. Errors keep their sentinel under any wrapping, so that one can later be turned into the
 * stable code a failed record stores.
 */
#include "gamehost/data/backup/executor.h"

#include <limits>

#include "base/fs/fs.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/nodestate/journal/data_references.h"

namespace qb::gamehost::backup {

namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

// a * n / d rounded up; nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> scaleUp(std::uint64_t a, std::uint64_t n, std::uint64_t d) {
  // The product of two 64-bit values needs up to 128 bits. Adding d - 1 before dividing rounds up:
  // 1 * 18 / 5 gives 22 / 5 = 4, where plain division would give 3. d must not be zero.
  unsigned __int128 product = static_cast<unsigned __int128>(a) * n;
  unsigned __int128 q = (product + d - 1) / d;
  if (q > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(q);
}

}  // namespace

Result<std::uint64_t> NormalizeReserve(const ReservePolicy& policy, std::uint64_t total) {
  // Zero is replaced before the range check, so an unset field passes while an explicit 4 percent
  // is refused.
  const std::uint64_t percent = policy.Percent == 0 ? 10 : policy.Percent;
  const std::uint64_t bytes = policy.Bytes == 0 ? 10 * kGiB : policy.Bytes;
  if (bytes < 5 * kGiB || percent < 5 || percent > 100) {
    return Fail(Errorf("%w: reserve is below the safety floor", ErrInvalidRequest));
  }
  // Splitting total into hundreds and a remainder keeps the product within 64 bits, since percent
  // is at most 100. For 250 bytes at 7 percent: 2 * 7 = 14, plus (50 * 7 + 99) / 100 = 4, gives
  // 18, which is 17.5 rounded up.
  const std::uint64_t share = (total / 100) * percent + ((total % 100) * percent + 99) / 100;
  return std::max(bytes, share);
}

// The order decides when an error joins several sentinels: integrity joined with disk reserve
// yields the disk reserve code. ErrInvalidRequest has no case and falls through to the general
// code.
std::string stableFailureCode(const Error& err) {
  if (Is(err, ErrRepositoryAuthorization)) return "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED";
  if (Is(err, ErrDiskMeasurementUnavailable)) return "DISK_MEASUREMENT_UNAVAILABLE";
  if (Is(err, ErrDiskReserve)) return "BACKUP_DISK_RESERVE_INSUFFICIENT";
  if (Is(err, ErrConsistencyRequiresStop)) return "CONSISTENCY_REQUIRES_STOP";
  if (Is(err, ErrUnsafeSaveSet)) return "UNSAFE_SAVE_SET";
  if (Is(err, ErrRestoreTargetMismatch)) return "RESTORE_TARGET_MISMATCH";
  if (Is(err, ErrBackupIntegrity)) return "BACKUP_INTEGRITY_FAILED";
  return "BACKUP_EXECUTION_FAILED";
}

Error publishArchiveBeneath(const ArchivePublication& p) {
  // A negative size has to be refused here, because the comparison below casts it to unsigned.
  if (p.StagingDir == nullptr || p.TargetDir == nullptr || p.ExpectedBytes < 0) return ErrRepositoryAuthorization;
  const fs::RelPath staging = QB_TRY(fs::RelPath::Parse(p.StagingLeaf));
  const fs::RelPath target = QB_TRY(fs::RelPath::Parse(p.TargetLeaf));
  // One segment each keeps both names directly inside the held folders, with no subfolder in
  // between to resolve.
  if (!staging.IsSingleSegment() || !target.IsSingleSegment()) return ErrRepositoryAuthorization;
  // Lstat describes the entry itself, so a symbolic link under the staging name fails the regular
  // file test instead of being followed.
  auto info = p.StagingDir->Lstat(staging);
  if (!info) return Wrap(info.error(), "inspect staged backup: %w");
  if (info->type != fs::FileType::Regular || info->size != static_cast<std::uint64_t>(p.ExpectedBytes)) {
    return Errorf("%w: staged backup %s is not the archived file", ErrBackupIntegrity, p.StagingPath);
  }
  const fs::RenameMode mode = p.ReplaceExisting ? fs::RenameMode::Replace : fs::RenameMode::NoReplace;
  if (Error err = p.StagingDir->Rename(staging, *p.TargetDir, target, mode); err) {
    return Wrap(err, "publish backup " + p.TargetPath + ": %w");
  }
  // The target folder is flushed first, so the new name is on disk before the old one's removal is
  // flushed. An error from either flush comes after the rename: the file already bears its final
  // name.
  QB_CHECK(p.TargetDir->Sync());
  return p.StagingDir->Sync();
}

Result<fs::Dir> holdAuthorizedRepository(const Context& ctx, const Journal& journal, RepositoryPlatform& platform,
                                         const RepositoryAuthorization& authorization) {
  auto stored = journal.Authorization(ctx, authorization.RepositoryID);
  // A failed journal read and a differing authorisation end in the same refusal. The whole value
  // is compared, so a changed Revision alone is enough.
  if (!stored || *stored != authorization) {
    return Fail(Errorf("%w: repository has no matching persisted authorization", ErrRepositoryAuthorization));
  }
  auto held = platform.OpenRepository(ctx, authorization);
  if (!held) {
    // The platform's error is added as text only; Is finds the authorization sentinel, not the
    // cause.
    return Fail(
        Errorf("%w: repository verification failed: %v", ErrRepositoryAuthorization, held.error().Message()));
  }
  const RepositoryIdentity& identity = held->Identity;
  if (identity.Root != authorization.Root || identity.OwnerIdentity != authorization.OwnerIdentity ||
      identity.VolumeIdentity != authorization.VolumeIdentity ||
      identity.DirectoryIdentity != authorization.DirectoryIdentity ||
      identity.ACLIdentity != authorization.ACLIdentity || !identity.ACLRestricted || !identity.LinkFree ||
      !held->Root.valid()) {
    return Fail(Errorf("%w: repository identity drifted", ErrRepositoryAuthorization));
  }
  return std::move(held->Root);
}

Result<std::unique_ptr<Executor>> Executor::New(Journal journal, RepositoryPlatform* platform,
                                                InstanceController* instances, const Clock* clock) {
  ::qb::gamehost::Journal* shared = journal.Shared();
  // Stays empty without a shared journal; the overload called below tests the journal first, so
  // the caller gets the collaborator error. The lambda keeps a raw pointer, so the shared journal
  // must outlive the executor.
  InstanceDataReference own;
  if (shared != nullptr) {
    own = [shared](const Context& ctx, std::string_view instance, std::string_view reference,
                   const DataReferenceWork& work) {
      return WithDataReference(*shared, ctx, instance, reference, work);
    };
  }
  return New(journal, platform, instances, clock, std::move(own));
}

Result<std::unique_ptr<Executor>> Executor::New(Journal journal, RepositoryPlatform* platform,
                                                InstanceController* instances, const Clock* clock,
                                                InstanceDataReference reference) {
  if (journal.Shared() == nullptr || platform == nullptr || instances == nullptr || clock == nullptr) {
    return Fail(Error::New(
        "game host backup executor requires journal, repository platform, instance controller, and clock"));
  }
  if (!reference) return Fail(Error::New("game host backup executor requires an instance data reference"));
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Executor> executor(new Executor(journal, platform, instances, clock));
  executor->data_reference_ = std::move(reference);
  return executor;
}

Result<fs::Dir> Executor::holdRepository(const Context& ctx, const RepositoryAuthorization& authorization) {
  return holdAuthorizedRepository(ctx, journal_, *platform_, authorization);
}

Error Executor::verifyRepository(const Context& ctx, const RepositoryAuthorization& authorization) {
  // The handle is dropped on return; work that goes on in the folder needs holdRepository, or the
  // path could name another folder by then.
  auto held = holdRepository(ctx, authorization);
  if (!held) return held.error();
  return {};
}

Error Executor::admitWith(const Context& ctx, const ReservePolicy& policy, std::uint64_t needed_bytes,
                          const fs::Dir& repository, std::uint64_t numerator, std::uint64_t denominator) {
  auto m = platform_->MeasureRepository(ctx, repository);
  // Implausible figures count as no measurement at all: a zero total, more free than total, or an
  // unset time.
  if (!m || m->TotalBytes == 0 || m->AvailableBytes > m->TotalBytes || m->MeasuredAt == Time{}) {
    return ErrDiskMeasurementUnavailable;
  }
  const std::uint64_t reserve = QB_TRY(NormalizeReserve(policy, m->TotalBytes));
  auto needed = scaleUp(needed_bytes, numerator, denominator);
  // The subtraction comes first so that needed + reserve cannot wrap round and pass. Free space
  // equal to the sum is enough: with a 5 GiB reserve, 1,000 bytes at 18/5 need 5 GiB + 3,600.
  if (!needed || *needed > std::numeric_limits<std::uint64_t>::max() - reserve ||
      m->AvailableBytes < *needed + reserve) {
    return ErrDiskReserve;
  }
  return {};
}

Error Executor::admit(const Context& ctx, const ReservePolicy& policy, std::uint64_t needed_bytes,
                      const fs::Dir& repository) {
  // 18/5 asks for 3.6 times the given bytes.
  return admitWith(ctx, policy, needed_bytes, repository, 18, 5);
}

Error Executor::admitRestore(const Context& ctx, const ReservePolicy& policy, std::uint64_t expanded_bytes,
                             const fs::Dir& repository) {
  // 12/5 asks for 2.4 times the expanded size: 1,000 bytes need 2,400 above the reserve.
  return admitWith(ctx, policy, expanded_bytes, repository, 12, 5);
}

Error Executor::failRecord(const Context& ctx, Record& record, std::string_view code, const Error& cause) {
  // The changes go to a copy, so the caller's record keeps its old state when the write fails, for
  // instance on a stale revision.
  Record failed = record;
  failed.State = std::string(kStateFailed);
  failed.FailureCode = std::string(code);
  failed.UpdatedAt = now();
  Error write = journal_.Put(WithoutCancel(ctx), &failed);
  if (write) return Join(cause, write);
  record = std::move(failed);
  return cause;
}

}  // namespace qb::gamehost::backup
