// The sealed Workshop content store of local mod management: every Workshop
// item the service downloads anonymously, or that the desktop application
// hands in, is copied into a private directory of the service named by a
// random reference, and stays there until a commit or a preflight has
// consumed it. The copy reserves its disk space first and counts only once
// the caller's commit has recorded the seal in the mod journal; readers
// prove a sealed copy again before they hand out a byte of it.
//
//   auto store = QB_TRY(newWorkshopContentsWithStorage(ctx, heldModStateDir, &journal, reserve, {}));
//   QB_CHECK(store->copy(ctx, instance, workspace, target, bytes, files, check, commit));
//   QB_CHECK(store->readForPlan(ctx, principal, evidence, visit));
//
// Layout: "workshop-content" under the mod state directory is the
// service-wide container; an instance may have its own container (the
// storage's resolveDir). In a container, each sealed copy is a directory
// named by its reference (64 lower-case hex digits) holding the item's
// files as "0", "1", ..., the tool's manifest as "acf" and "index.json";
// anything else there is damage, refused by the sweep.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/workshop_content.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/hostcontrol/workshop.h"
#include "modmanager/integration/integration.h"
#include "modmanager/journalrecords/workshop.h"
#include "modmanager/ports/values.h"
#include "modmanager/signing/material.h"
#include "modmanager/wire/binding.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

// An item description larger than the budget of its reader.
inline const Error ErrWorkshopDescriptionBudgetExceeded = Error::New("workshop description exceeds budget");

// The seal of a sealed copy and the content it belongs to are the mod
// journal's own records.
using WorkshopSeal = mm::journal::WorkshopSeal;
using WorkshopContent = mm::journal::WorkshopContent;

// What the store asks of the mod journal's sealed contents.
class workshopContentJournal {
 public:
  virtual ~workshopContentJournal() = default;
  // Whether a content row names the reference (ErrInvalidValue for a
  // malformed one).
  virtual Result<bool> HasWorkshopContentReference(const Context& ctx, const mm::domain::Digest& reference) = 0;
  // True when no row names the reference or its preflight is retired.
  virtual Result<bool> WorkshopContentReclaimable(const Context& ctx, const mm::domain::Digest& reference) = 0;
  // The content of the binding's operation attempt for that account and
  // session whose seal is expected; MOD_PLAN_STALE for another one.
  virtual Result<WorkshopContent> WorkshopContentForPlan(const Context& ctx, const mm::modwire::Binding& binding,
                                                         const mm::domain::ID& account,
                                                         const mm::domain::Decimal& session,
                                                         const WorkshopSeal& expected) = 0;
  // Marks an acknowledged content's preflight retired; no row is no error.
  virtual Error RetireWorkshopContentReference(const Context& ctx, const mm::domain::Digest& reference) = 0;
};

// Holds bytes on a volume until called.
using workshopRelease = std::function<void()>;
// Reserves bytes on the volume of the mod state directory for an instance.
using workshopReserve =
    std::function<Result<workshopRelease>(const Context& ctx, const mm::domain::ID& instance, std::uint64_t bytes)>;

// Where an instance keeps its sealed copies; both members may be absent.
struct workshopContentStorage {
  struct placement {
    std::string directory;   // the instance's container
    std::string volumeRoot;  // the root of the storage it lives on
    // The container, opened from a trusted anchor (the folders above it may
    // be another account's); not valid when it does not exist. Copies are
    // removed and looked for only beneath it.
    fs::Dir held;
  };
  // The instance's container, created private when create is set.
  std::function<Result<placement>(const Context& ctx, const mm::domain::ID& instance, bool create)> resolveDir;
  // Reserves bytes on the volume of path.
  std::function<Result<workshopRelease>(const Context& ctx, const std::string& path, std::uint64_t bytes)>
      reservePath;
};

class localWorkshopContents {
 public:
  // Runs the caller's fresh authority test before the seal is committed.
  using Check = std::function<Error()>;
  // Records the seal; the copy counts as committed once it succeeds.
  using Commit = std::function<Error(const WorkshopSeal& seal)>;

  // Seals the item of target from the tool's install root source (held by
  // the caller, read beneath that handle only: the sealed tool task or the
  // hand-off inbox): bytes in
  // 1 to 2^63-1 and files in 1 to 100000 (else MOD_INVALID_INPUT). Reserves
  // the copy's space first, copies into a new reference, runs check and
  // then commit; an uncommitted copy is removed before it returns.
  Error copy(const Context& ctx, const mm::domain::ID& instance, const fs::Dir& source,
             const mm::modwire::WorkshopTarget& target, std::uint64_t bytes, std::uint64_t files, const Check& check,
             const Commit& commit);
  // Proves the sealed copy against its seal and hands each file to visit.
  Error read(const Context& ctx, const WorkshopContent& content, const mm::executor::WorkshopVisitor& visit);
  // The item's description and file list, without hashing its files.
  Result<mm::hostaccess::PackageContent> inspect(const Context& ctx, const WorkshopContent& content,
                                                        std::int64_t budget);
  // Deletes the copy from the instance's container and the service-wide
  // one; neither holding it is no error.
  Error remove(const Context& ctx, const mm::domain::ID& instance, const mm::domain::Digest& reference);

  // The commit's reader: the content the journal holds for the plan's
  // evidence (MOD_PLAN_STALE when it holds another), read and remembered as
  // consumed by its instance.
  Error readForPlan(const Context& ctx, const mm::ports::Principal& principal,
                    const mm::hostcontrol::WorkshopPlanEvidence& evidence,
                    const mm::executor::WorkshopVisitor& visit);
  void trackConsumed(const mm::domain::ID& instance, const mm::domain::Digest& reference);
  std::vector<mm::domain::Digest> takeConsumed(const mm::domain::ID& instance);
  // Retires the reference in the journal and removes the copy, whatever the
  // retirement gave; a malformed reference does nothing.
  Error retireAndRemove(const Context& ctx, const mm::domain::ID& instance, const mm::domain::Digest& reference);

  // Runs after a new seal was recorded; set once by the assembly.
  std::function<void()> onSealed;

 private:
  // The copy's work, into the new reference's folder by into.
  Error copyInto(const Context& ctx, const mm::domain::ID& instance, const mm::modwire::WorkshopTarget& target,
                 std::uint64_t bytes, std::uint64_t files, const Check& check, const Commit& commit,
                 const std::function<Result<mm::executor::WorkshopContent>(const fs::Dir&)>& into);
  friend Result<std::unique_ptr<localWorkshopContents>> newWorkshopContentsWithStorage(const Context&,
                                                                                      const fs::Dir&,
                                                                                      workshopContentJournal*,
                                                                                      workshopReserve,
                                                                                      workshopContentStorage);
  localWorkshopContents() = default;
  // The sealed copy's folder, held: beneath the instance's container when it
  // holds the reference, else beneath the service-wide one.
  Result<fs::Dir> locate(const Context& ctx, const WorkshopContent& content) const;
  Error removeFrom(const fs::Dir& container, const std::string& reference) const;

  workshopContentJournal* store_ = nullptr;
  fs::Dir rootDir_;   // the same, held
  std::uint64_t rootClusterSize_ = 0;
  workshopReserve reserve_;
  workshopContentStorage storage_;
  sync::Mutex consumedMu_;
  std::map<std::string, std::vector<mm::domain::Digest>> consumed_ GUARDED_BY(consumedMu_);
};

// Builds the store over "workshop-content" beneath the held parent (created
// when missing), swept of what earlier runs left before anything uses it.
// The parent's name (the path it was opened as) names the container.
Result<std::unique_ptr<localWorkshopContents>> newWorkshopContentsWithStorage(const Context& ctx,
                                                                             const fs::Dir& parent,
                                                                             workshopContentJournal* journal,
                                                                             workshopReserve reserve,
                                                                             workshopContentStorage storage);

// Removes every reclaimable copy in the held container; an entry that is
// not a directory named by a reference, or is a link, is MOD_RECOVERY_REQUIRED
// at once.
Error sweepWorkshopCandidates(const Context& ctx, const fs::Dir& container, workshopContentJournal& journal);

// The allocation unit of the file system holding dir: 512 B to 2 MiB, else
// MOD_CAPABILITY_UNAVAILABLE.
Result<std::uint64_t> workshopClusterSize(const fs::Dir& dir);

// The bytes and files an acquisition may copy: the smallest of the
// authorization's and the policy's limits.
std::pair<std::uint64_t, std::uint64_t> workshopLimits(const mm::signing::AcquisitionBinding& binding,
                                                       const mm::integration::WorkshopCheckPolicy& policy);

// The bytes a copy reserves before it writes: the data, one cluster and
// 1 KiB for every file and two more (the manifest copy and the index), and
// 33 MiB on top.
std::uint64_t workshopCopyReservation(std::uint64_t bytes, std::uint64_t files, std::uint64_t clusterSize);

}  // namespace qb::desktop::service
