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
  unsigned __int128 product = static_cast<unsigned __int128>(a) * n;
  unsigned __int128 q = (product + d - 1) / d;
  if (q > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(q);
}

}  // namespace

Result<std::uint64_t> NormalizeReserve(const ReservePolicy& policy, std::uint64_t total) {
  const std::uint64_t percent = policy.Percent == 0 ? 10 : policy.Percent;
  const std::uint64_t bytes = policy.Bytes == 0 ? 10 * kGiB : policy.Bytes;
  if (bytes < 5 * kGiB || percent < 5 || percent > 100) {
    return Fail(Errorf("%w: reserve is below the safety floor", ErrInvalidRequest));
  }
  const std::uint64_t share = (total / 100) * percent + ((total % 100) * percent + 99) / 100;
  return std::max(bytes, share);
}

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

Error syncDirectory(const std::string& path) {
  fs::Dir dir = QB_TRY(fs::Dir::Open(path));
  return dir.Sync();
}

Result<std::unique_ptr<Executor>> Executor::New(Journal journal, RepositoryPlatform* platform,
                                                InstanceController* instances, const Clock* clock) {
  if (journal.Shared() == nullptr || platform == nullptr || instances == nullptr) {
    return Fail(Error::New("game host backup executor requires journal, repository platform, and instance controller"));
  }
  if (clock == nullptr) clock = &SystemClockInstance();
  std::unique_ptr<Executor> executor(new Executor(journal, platform, instances, clock));
  ::qb::gamehost::Journal* shared = journal.Shared();
  executor->data_reference_ = [shared](const Context& ctx, std::string_view instance, std::string_view reference,
                                       const DataReferenceWork& work) {
    return WithDataReference(*shared, ctx, instance, reference, work);
  };
  return executor;
}

Error Executor::verifyRepository(const Context& ctx, const RepositoryAuthorization& authorization) {
  auto stored = journal_.Authorization(ctx, authorization.RepositoryID);
  if (!stored || *stored != authorization) {
    return Errorf("%w: repository has no matching persisted authorization", ErrRepositoryAuthorization);
  }
  auto identity = platform_->VerifyRepository(ctx, authorization);
  if (!identity) {
    return Errorf("%w: repository verification failed: %v", ErrRepositoryAuthorization, identity.error().Message());
  }
  if (identity->Root != authorization.Root || identity->OwnerIdentity != authorization.OwnerIdentity ||
      identity->VolumeIdentity != authorization.VolumeIdentity ||
      identity->DirectoryIdentity != authorization.DirectoryIdentity ||
      identity->ACLIdentity != authorization.ACLIdentity || !identity->ACLRestricted || !identity->LinkFree) {
    return Errorf("%w: repository identity drifted", ErrRepositoryAuthorization);
  }
  return {};
}

Error Executor::admitWith(const Context& ctx, const ReservePolicy& policy, std::uint64_t needed_bytes,
                          const RepositoryAuthorization& authorization, std::uint64_t numerator,
                          std::uint64_t denominator) {
  auto m = platform_->MeasureRepository(ctx, authorization.Root);
  if (!m || m->TotalBytes == 0 || m->AvailableBytes > m->TotalBytes || m->MeasuredAt == Time{}) {
    return ErrDiskMeasurementUnavailable;
  }
  const std::uint64_t reserve = QB_TRY(NormalizeReserve(policy, m->TotalBytes));
  auto needed = scaleUp(needed_bytes, numerator, denominator);
  if (!needed || *needed > std::numeric_limits<std::uint64_t>::max() - reserve ||
      m->AvailableBytes < *needed + reserve) {
    return ErrDiskReserve;
  }
  return {};
}

Error Executor::admit(const Context& ctx, const ReservePolicy& policy, std::uint64_t needed_bytes,
                      const RepositoryAuthorization& authorization) {
  return admitWith(ctx, policy, needed_bytes, authorization, 18, 5);
}

Error Executor::admitRestore(const Context& ctx, const ReservePolicy& policy, std::uint64_t expanded_bytes,
                             const RepositoryAuthorization& authorization) {
  return admitWith(ctx, policy, expanded_bytes, authorization, 12, 5);
}

Error Executor::failRecord(const Context& ctx, Record& record, std::string_view code, const Error& cause) {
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
