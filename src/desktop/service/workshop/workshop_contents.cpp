/*
 * Stores copies of Workshop content in private folders named by random references, and finds,
 * reads and removes them by the seal recorded in the journal. A copy reserves space, fills and
 * syncs a new folder, runs the caller's check and only then commits the seal; a folder no seal
 * names is removed again. Folders live in an instance's own container when storage resolves one,
 * otherwise in the shared root, so lookups and removals consider both. References read for a plan
 * are remembered per instance until they are taken.
 */
#include "desktop/service/workshop/workshop_contents.h"

#include <algorithm>
#include <limits>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "platform/handle_path.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace executor = mm::executor;
namespace managedpaths = mm::managedpaths;

constexpr std::string_view contentDirectory = "workshop-content";
constexpr std::uint64_t minimumClusterSize = 512;
constexpr std::uint64_t maximumClusterSize = 2097152;
constexpr std::uint64_t perFileSlack = 1024;
constexpr std::uint64_t copySlack = 34603008;  // 33 MiB
constexpr std::uint64_t maximumCopyBytes = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t referenceBytes = 32;

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }

// An absent or unparsable number counts as 0. In workshopLimits that makes the limit 0, which
// copyInto refuses, so a missing limit never means unlimited.
std::uint64_t decimalValue(const domain::Decimal& d) { return d.Present() ? d.Uint64().value_or(0) : 0; }

// Saturating, so that a limit near 2^63 cannot wrap the reservation.
std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above b, because testing a + b afterwards would already have
  // wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Adds a cluster and some slack for each file, with two entries more than the file count, and then
// a fixed margin. For 1,000,000 bytes in 10 files on 4096-byte clusters: 12 * 5120 = 61,440,
// giving 1,061,440, and with the margin 35,664,448. Only the sums saturate; the product relies on
// the caller bounding the file count, as copyInto does.
std::uint64_t workshopCopyReservation(std::uint64_t bytes, std::uint64_t files, std::uint64_t clusterSize) {
  return addCapped(addCapped(bytes, (files + 2) * (clusterSize + perFileSlack)), copySlack);
}

// The strictest limit wins. With a binding of 500 bytes and policy limits of 300 and 900, the
// result is 300. A zero from any source gives zero.
std::pair<std::uint64_t, std::uint64_t> workshopLimits(const mm::signing::AcquisitionBinding& binding,
                                                       const mm::integration::WorkshopCheckPolicy& policy) {
  const std::uint64_t bytes =
      std::min({decimalValue(binding.MaximumBytes), policy.MaxDownloadBytes, policy.MaxExpandedBytes});
  const std::uint64_t files = std::min(decimalValue(binding.MaximumFiles), policy.MaxFiles);
  return {bytes, files};
}

Result<std::uint64_t> workshopClusterSize(const fs::Dir& dir) {
  const std::uint64_t unit = QB_TRY(platform::AllocationUnit(dir.fd()));
  // The cluster size multiplies the reservation per file, so an implausible value is refused here
  // rather than used. Both bounds are themselves accepted.
  if (unit < minimumClusterSize || unit > maximumClusterSize) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  return unit;
}

// Clears folders the journal no longer needs. The journal decides for each one, and if it cannot
// answer the sweep stops without removing that folder.
Error sweepWorkshopCandidates(const Context& ctx, const fs::Dir& dir, workshopContentJournal& journal) {
  std::vector<fs::DirEntry> entries = QB_TRY(dir.ReadDir());
  for (const fs::DirEntry& entry : entries) {
    QB_CHECK(ctx.Err());
    // Every entry must be a directory with a digest for its name, the form copyInto creates.
    // Anything else ends the sweep untouched; folders removed earlier in the loop stay removed.
    if (domain::Digest(entry.name).Validate() || entry.type != fs::FileType::Directory) {
      return domain::CodeRecoveryRequired.AsError();
    }
    const bool reclaimable = QB_TRY(journal.WorkshopContentReclaimable(ctx, domain::Digest(entry.name)));
    if (reclaimable) QB_CHECK(dir.RemoveAll(fs::RelPath::MustParse(entry.name)));
  }
  return {};
}

Result<std::unique_ptr<localWorkshopContents>> newWorkshopContentsWithStorage(const Context& ctx,
                                                                             const fs::Dir& parent,
                                                                             workshopContentJournal* journal,
                                                                             workshopReserve reserve,
                                                                             workshopContentStorage storage) {
  if (journal == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  fs::Dir root = QB_TRY(executor::ensureModPrivateDirectoryAt(ctx, parent, contentDirectory, false));
  // The sweep runs before the store exists, so no copy made through this store can be among the
  // folders it looks at. If it fails, no store is returned.
  QB_CHECK(sweepWorkshopCandidates(ctx, root, *journal));
  const std::uint64_t cluster = QB_TRY(workshopClusterSize(root));
  std::unique_ptr<localWorkshopContents> store(new localWorkshopContents());
  store->store_ = journal;
  store->rootDir_ = std::move(root);
  store->rootClusterSize_ = cluster;
  store->reserve_ = std::move(reserve);
  store->storage_ = std::move(storage);
  return store;
}

Error localWorkshopContents::removeFrom(const fs::Dir& container, const std::string& reference) const {
  // An invalid container holds nothing to remove, which counts as success.
  if (!container.valid()) return {};
  return container.RemoveAll(fs::RelPath::MustParse(reference));
}

Error localWorkshopContents::copy(const Context& ctx, const mm::domain::ID& instance, const fs::Dir& source,
                                  const mm::modwire::WorkshopTarget& target, std::uint64_t bytes, std::uint64_t files,
                                  const Check& check, const Commit& commit) {
  // The source is already an open directory, so copyInto only needs a callback that fills the new
  // folder from it.
  return copyInto(ctx, instance, target, bytes, files, check, commit, [&](const fs::Dir& directory) {
    return executor::CopyHeldWorkshopContentAt(ctx, source, directory, bytes, files, target);
  });
}

// Carries out a copy from reservation to commit, with the filling left to the callback. Either the
// seal is recorded, or may be, and the folder stays, or the folder is removed again.
Error localWorkshopContents::copyInto(const Context& ctx, const mm::domain::ID& instance,
                                      const mm::modwire::WorkshopTarget& target, std::uint64_t bytes,
                                      std::uint64_t files, const Check& check, const Commit& commit,
                                      const std::function<Result<executor::WorkshopContent>(const fs::Dir&)>& into) {
  // Limits below 1 are refused, as are byte limits above the signed 64-bit maximum. This comes
  // before any arithmetic on them, which keeps the reservation's inputs bounded.
  if (instance.Validate() || !check || !commit || target.Validate() || bytes < 1 || bytes > maximumCopyBytes ||
      files < 1 || files > executor::kMaxWorkshopFiles) {
    return invalidInput();
  }
  fs::Dir instanceContainer;
  // Points at the shared root until an instance container is resolved. That container is declared
  // in this scope so that the pointer stays valid through the cleanup at the end.
  const fs::Dir* held = &rootDir_;
  std::uint64_t cluster = rootClusterSize_;
  std::function<Result<workshopRelease>(std::uint64_t)> reserve;
  if (storage_.resolveDir) {
    workshopContentStorage::placement placed = QB_TRY(storage_.resolveDir(ctx, instance, true));
    if (!placed.held.valid()) return domain::CodeWriteFailed.AsError();
    instanceContainer = std::move(placed.held);
    held = &instanceContainer;
    cluster = QB_TRY(workshopClusterSize(*held));
    if (storage_.reservePath) {
      // The volume is captured by value because the placement it comes from ends with the
      // enclosing block, while the reservation is made after it.
      reserve = [&, volume = placed.volumeRoot](std::uint64_t n) { return storage_.reservePath(ctx, volume, n); };
    }
  }
  // Used when there is no instance storage, and also when that storage resolves a container but
  // offers no reservation of its own.
  if (!reserve && reserve_) reserve = [&](std::uint64_t n) { return reserve_(ctx, instance, n); };
  if (!reserve) return invalidInput();

  workshopRelease release = QB_TRY(reserve(workshopCopyReservation(bytes, files, cluster)));
  if (!release) return domain::CodeWriteFailed.AsError();
  // Gives the reservation back on every way out. It is set up before the folder is made, so the
  // space stays reserved during the copy and also while a failed copy is being removed.
  struct releaseOnReturn {
    workshopRelease& release;
    ~releaseOnReturn() { release(); }
  } released{release};

  // 32 random bytes become 64 hex characters, which is the form of a digest. The sweep and the
  // lookups depend on that form.
  encoding::Bytes random = QB_TRY(crypto::RandomBytes(referenceBytes));
  const std::string reference = encoding::HexEncode(random);
  // Made beneath the container held and held from its creation: on an
  // instance's own storage the folders above the container are a user's.
  const fs::Dir directory = QB_TRY(executor::ensureModPrivateDirectoryAt(ctx, *held, reference, true));

  bool committed = false;
  // Runs in a lambda so that the early returns of the checking macros end only this step and still
  // reach the cleanup below.
  Error err = [&]() -> Error {
    executor::WorkshopContent copied =
        QB_TRY(into(directory));
    const WorkshopSeal seal{.Reference = domain::Digest(reference),
                            .Manifest = copied.Manifest,
                            .ObservationVersion = target.ObservationVersion,
                            .SHA256 = copied.SHA256,
                            .FileCount = copied.Files.size(),
                            .TotalBytes = copied.TotalBytes};
    // The content is synced before the commit, so that the journal does not name a copy whose data
    // may not have reached the disk.
    QB_CHECK(executor::SyncWorkshopContentAt(ctx, directory));
    // Asked after the copy, since conditions may have changed while it ran, and as close to the
    // commit as possible.
    QB_CHECK(check());
    QB_CHECK(ctx.Err());
    Error failed = commit(seal);
    if (!failed) {
      committed = true;
      return {};
    }
    // The journal may hold the seal even though the commit reported an
    // error: then the copy is what it names, and must stay.
    Result<bool> recorded = store_->HasWorkshopContentReference(WithoutCancel(ctx), seal.Reference);
    // Only a clear "not recorded" lets the folder go. If the journal names the reference, the
    // folder stays and the commit error is returned; if the journal cannot be asked, it also stays
    // and both errors are returned. The question is asked without cancellation, because a
    // cancelled context may be why the commit failed.
    committed = !recorded || *recorded;
    return recorded ? failed : Join(failed, recorded.error());
  }();
  // A failed removal is added to the copy's own error and does not replace it.
  if (!committed) err = Join(err, removeFrom(*held, reference));
  return err;
}

// Looks in the instance's container first and then in the shared root, where a copy lands when no
// instance storage is configured.
Result<fs::Dir> localWorkshopContents::locate(const Context& ctx, const WorkshopContent& content) const {
  const std::string& reference = content.Seal.Reference.String();
  if (content.Seal.Reference.Validate()) return Fail(invalidInput());
  const fs::RelPath name = fs::RelPath::MustParse(reference);
  // Opened beneath a held container, never by its path: on an instance's own
  // storage the folders above the container are a user's, who could put
  // another tree at its name between the look and the read.
  auto fallback = [&]() -> Result<fs::Dir> { return rootDir_.OpenDir(name); };
  if (!storage_.resolveDir || content.Binding.InstanceID.Validate()) return fallback();
  Result<workshopContentStorage::placement> placed = storage_.resolveDir(ctx, content.Binding.InstanceID, false);
  if (!placed || !placed->held.valid()) return fallback();
  Result<fs::Dir> opened = placed->held.OpenDir(name);
  // Only a missing folder leads on to the shared root. Any other failure to open it is returned,
  // so that a copy that exists but cannot be opened is not reported as missing.
  if (!opened && Is(opened.error(), fs::ErrNotFound)) return fallback();
  return opened;
}

Error localWorkshopContents::read(const Context& ctx, const WorkshopContent& content,
                                  const mm::executor::WorkshopVisitor& visit) {
  const fs::Dir directory = QB_TRY(locate(ctx, content));
  // The seal's hash, file count and size go along, so the content is read against what was sealed
  // and not just against what the folder holds now.
  Result<executor::WorkshopContent> read = executor::ReadWorkshopContent(
      ctx, directory, content.Seal.SHA256, content.Seal.FileCount, content.Seal.TotalBytes, visit, content.Target);
  return read ? Error() : read.error();
}

Result<mm::hostaccess::PackageContent> localWorkshopContents::inspect(const Context& ctx,
                                                                     const WorkshopContent& content,
                                                                     std::int64_t budget) {
  const fs::Dir directory = QB_TRY(locate(ctx, content));
  Result<executor::WorkshopInspection> inspected = executor::InspectWorkshopContent(
      ctx, directory, content.Seal.SHA256, content.Seal.FileCount, content.Seal.TotalBytes, budget, content.Target);
  if (!inspected) {
    if (Is(inspected.error(), executor::ErrWorkshopInfoTooLarge)) {
      // Joins two errors so that a caller can match the general invalid input or the specific
      // exceeded budget.
      return Fail(Join(invalidInput(), ErrWorkshopDescriptionBudgetExceeded));
    }
    return Fail(inspected.error());
  }
  mm::hostaccess::PackageContent out;
  if (inspected->info) out.Info.assign(inspected->info->begin(), inspected->info->end());
  for (const managedpaths::WorkshopFile& file : inspected->index.Files) {
    out.Files.push_back(mm::hostaccess::NativeSourceFile{.Path = mm::domain::RelativePath(file.Path),
                                                         .Size = static_cast<std::uint64_t>(file.Size),
                                                         .SHA256 = mm::domain::Digest(file.SHA256)});
  }
  return out;
}

// Tries both places a copy can be in, since the reference alone does not tell which. A failure in
// the first does not keep the second from being tried, and the errors are joined.
Error localWorkshopContents::remove(const Context& ctx, const mm::domain::ID& instance,
                                    const mm::domain::Digest& reference) {
  if (reference.Validate()) return invalidInput();
  std::vector<Error> errs;
  if (storage_.resolveDir && !instance.Validate()) {
    Result<workshopContentStorage::placement> placed = storage_.resolveDir(ctx, instance, false);
    if (placed) errs.push_back(removeFrom(placed->held, reference.String()));
  }
  errs.push_back(removeFrom(rootDir_, reference.String()));
  return Join(errs);
}

Error localWorkshopContents::readForPlan(const Context& ctx, const mm::ports::Principal& principal,
                                         const mm::hostcontrol::WorkshopPlanEvidence& evidence,
                                         const mm::executor::WorkshopVisitor& visit) {
  if (store_ == nullptr || !visit) return domain::CodeCapabilityUnavailable.AsError();
  // Rebuilds the seal from the plan's evidence so that the journal can look for a content matching
  // all of it, bound to the principal's account and session version.
  const WorkshopSeal expected{.Reference = evidence.SealedRef,
                              .Manifest = evidence.Manifest,
                              .ObservationVersion = evidence.Target.ObservationVersion,
                              .SHA256 = evidence.TreeSHA256,
                              .FileCount = evidence.FileCount,
                              .TotalBytes = evidence.TotalBytes};
  Result<WorkshopContent> content = store_->WorkshopContentForPlan(ctx, evidence.Binding, principal.AccountID,
                                                                   principal.SessionVersion, expected);
  if (!content) return Join(domain::CodePlanStale.AsError(), content.error());
  // The seal carries only the target's observation version, so the rest of the target has to be
  // compared separately.
  if (!(content->Target == evidence.Target)) return domain::CodePlanStale.AsError();
  // Noted before the read, so that a reference whose read fails partway is still handed out by
  // takeConsumed.
  trackConsumed(content->Binding.InstanceID, content->Seal.Reference);
  return read(ctx, *content, visit);
}

// Remembers each reference once per instance, however often it is read. Invalid identifiers are
// ignored, and the lock covers both the search and the insertion.
void localWorkshopContents::trackConsumed(const mm::domain::ID& instance, const mm::domain::Digest& reference) {
  if (instance.Validate() || reference.Validate()) return;
  sync::MutexLock lock(consumedMu_);
  std::vector<domain::Digest>& list = consumed_[instance.String()];
  if (std::find(list.begin(), list.end(), reference) == list.end()) list.push_back(reference);
}

// Hands the list over and forgets it under the same lock. A second call returns nothing until
// another read is tracked, so the caller then holds the only record of these references.
std::vector<mm::domain::Digest> localWorkshopContents::takeConsumed(const mm::domain::ID& instance) {
  if (instance.Validate()) return {};
  sync::MutexLock lock(consumedMu_);
  auto it = consumed_.find(instance.String());
  if (it == consumed_.end()) return {};
  std::vector<domain::Digest> list = std::move(it->second);
  consumed_.erase(it);
  return list;
}

// Retires the reference in the journal first and then removes the folder. The removal runs
// whatever the journal answered, and both errors are returned together. An invalid reference
// counts as nothing to do here, whereas remove refuses it.
Error localWorkshopContents::retireAndRemove(const Context& ctx, const mm::domain::ID& instance,
                                             const mm::domain::Digest& reference) {
  if (reference.Validate()) return {};
  Error retired = store_ != nullptr ? store_->RetireWorkshopContentReference(ctx, reference) : Error();
  return Join(retired, remove(ctx, instance, reference));
}

}  // namespace qb::desktop::service
