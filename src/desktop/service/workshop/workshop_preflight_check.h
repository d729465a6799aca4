// The local Workshop preflight: before any plan is issued for a sealed
// Workshop item, it judges whether the item can be deployed into its
// instance as a Palworld native mod. It re-verifies the acquisition's
// authority, confirms that the sealed content, the instance facts and the
// signed documents describe the same target, checks the instance's runtime,
// takes the instance's mod baseline, proves the sealed tree against its
// seal, runs the native plan check, describes the package and its
// dependencies, looks for output conflicts, and finally proves that nothing
// it depended on moved while it ran. It writes nothing.
//
//   auto result = QB_TRY(preflight.check(ctx, command, input));
//   if (result.Blocked) { ... result.Issues, result.Native.Issues ... }
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/service/workshop/workshop_acquisition.h"
#include "desktop/service/workshop/workshop_preflight.h"
#include "desktop/service/workshop/workshop_preflight_files.h"
#include "desktop/service/workshop/workshop_preflight_tree.h"
#include "desktop/service/workshop/workshop_runtime_check.h"
#include "gamehost/nodestate/command/command.h"
#include "modmanager/journalrecords/native.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

namespace palworld = ::qb::modmanager::executor::native::palworld;

// What the baseline read of the journal, so that the end of the preflight
// can prove the journal did not move.
struct workshopBaselineJournalState {
  bool hasActual = false;
  mm::journal::ActualSet actual;
  bool hasHead = false;
  mm::journal::NativeHead head;
};

// The instance's mod baseline as the preflight judges against it.
struct workshopBaseline {
  mm::journal::ActualSet actual;
  std::optional<mm::journal::NativeHead> head;  // absent when it could not be read
  mm::domain::Digest digest;                     // only on success
  workshopBaselineJournalState journal;
};

class localWorkshopPreflight {
 public:
  using InstanceFunc = std::function<Result<ModWorkshopInstance>(const Context&, const mm::domain::ID&)>;
  using FilesFunc = workshopInstanceFiles;
  // The launch descriptions of the members of a native preparation, by
  // package reference; MOD_PLAN_STALE for a preparation that does not fit.
  using DescriptionsFunc = std::function<Result<std::map<mm::domain::ID, palworld::Description>>(
      const std::vector<mm::journal::SetMember>&, const mm::journal::NativePreparation&)>;

  // Required: acquisition (with its content store), journal, instance and
  // files. descriptions is needed only by an instance that has had mods
  // applied; without it such an instance's baseline is
  // MOD_CAPABILITY_UNAVAILABLE. clock, on which the native check's budget
  // runs, is required too ("Workshop preflight check clock is required").
  localWorkshopAcquisition* acquisition = nullptr;
  const Clock* clock = nullptr;
  mm::journal::Journal* journal = nullptr;
  InstanceFunc instance;
  FilesFunc files;
  DescriptionsFunc descriptions;

  // The whole check of one sealed content; on failure the result is empty.
  // A context that ended late returns the complete result beside its error.
  std::pair<WorkshopPreflightResult, Error> check(const Context& ctx, const gamehost::Command& command,
                                                  const WorkshopPreflightInput& input);

  // The digest cache shared by the preflights, made on first use.
  std::shared_ptr<workshopPreflightDigestCache> digestCache();

  // The instance's mod baseline: its actual set and native head, the proof
  // that the install holds what the journal says, and one digest over it.
  // The actual set, head and journal state come back as far as they were
  // read beside an error.
  std::pair<workshopBaseline, Error> baselineWithActivation(const Context& ctx, const workshopAuthority& authority,
                                                            const ModWorkshopInstance& fact,
                                                            const workshopInspectionPort& files,
                                                            const workshopActivationSnapshot& activation,
                                                            const std::shared_ptr<workshopPreflightDigestCache>& cache);

  // MOD_PLAN_STALE unless the instance's actual set and native head are as
  // before (both absent counts as unchanged).
  Error verifyJournalStateUnchanged(const Context& ctx, const mm::domain::ID& instanceID,
                                    const workshopBaselineJournalState& before);

 private:
  sync::Mutex cacheMu_;
  std::shared_ptr<workshopPreflightDigestCache> cache_ GUARDED_BY(cacheMu_);
};

// The head of an instance nothing was ever applied to, for this authority.
bool isInitialEmptyNativeHead(const mm::journal::NativeHead& head, const workshopAuthority& authority);
// The empty actual set at generation zero, proved by its native digest.
bool isVerifiedEmptyZeroActual(const mm::journal::ActualSet& actual, const mm::journal::NativeHead& head,
                               const workshopAuthority& authority);

// The package descriptions of the preflight: the dependencies' (a failure
// is the issue "WORKSHOP_DEPENDENCY_UNVERIFIED"), and the Workshop
// package's own (a failure is its output error's issue, else
// "WORKSHOP_OUTPUT_CONFLICT" / "outputs"; the description comes back
// whatever the describer said).
std::vector<palworld::Description> workshopDependencyDescriptions(
    const std::vector<mm::planner::NativeBinding>& dependencies,
    const std::map<std::string, mm::hostaccess::PackageContent>& contents,
    const std::vector<mm::planner::DynamicNativePackage>& dynamic, const mm::integration::Document& integration,
    const std::string& ecosystemID, workshopIssues& issues);
palworld::Description workshopPackageDescription(const mm::planner::WorkshopNativeInput& native,
                                                 const WorkshopContent& content, std::uint64_t sourceDirectory,
                                                 const std::optional<std::string>& info,
                                                 const std::vector<mm::hostaccess::NativeSourceFile>& tree,
                                                 const std::vector<palworld::Description>& dependencies,
                                                 const std::string& ecosystemID, bool privileged,
                                                 workshopIssues& issues);

}  // namespace qb::desktop::service
