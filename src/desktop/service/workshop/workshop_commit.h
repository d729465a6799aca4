// The two services of the Workshop acquisition that face the commit and the
// control server: the last check before a plan's Workshop content goes into
// an instance (the stopped instance the grant describes), and the replay of
// sealed contents the control server has not acknowledged.
//
//   QB_CHECK(checkWorkshopCommitInstance(ctx, grant, lookup, runtimeCheck));
//   QB_CHECK(replayLocalWorkshopContents(ctx, run, host, journal, deliver, wake));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/workshop/workshop_contents.h"
#include "desktop/service/workshop/workshop_runtime_check.h"
#include "modmanager/domain/instance.h"
#include "modmanager/wire/acquisition.h"

namespace qb::desktop::service {

// The instance's facts for the commit under way (the execution assembly's
// ModWorkshopCommitInstance for the commit's operation).
using workshopCommitLookup =
    std::function<Result<ModWorkshopInstance>(const Context& ctx, const mm::domain::ID& instance)>;
// MOD_INSTANCE_NOT_STOPPED unless the instance is stopped, desired stopped
// and granted "STOPPED"; MOD_PLAN_STALE when it is no longer the granted
// instance, runs privileged or has no game account; then the instance's
// files opened and its installed runtime checked against the material.
Error checkWorkshopCommitInstance(const Context& ctx, const mm::domain::InstanceContext& grant,
                                  const mm::integration::Document& material, const workshopCommitLookup& lookup,
                                  const workshopInstanceFiles& files);

// What the replay asks of the mod journal's sealed contents.
class workshopContentReplayJournal {
 public:
  virtual ~workshopContentReplayJournal() = default;
  // At most limit (1 to 64) unacknowledged contents of the host, in
  // operation and attempt order.
  virtual Result<std::vector<WorkshopContent>> PendingWorkshopContents(const Context& ctx, const mm::domain::ID& host,
                                                                       std::int64_t limit) = 0;
  // Sets the content acknowledged when its row still equals it (ErrConflict
  // otherwise).
  virtual Error AcknowledgeWorkshopContent(const Context& ctx, const WorkshopContent& content) = 0;
};

// Delivers and acknowledges the first 64 pending contents of the host, in
// order, waking the preflight after each; stops at the first error. run is
// the local game host's run context (none: MOD_CAPABILITY_UNAVAILABLE).
Error replayLocalWorkshopContents(const Context& ctx, const std::optional<Context>& run, const mm::domain::ID& host,
                                  workshopContentReplayJournal* journal,
                                  const std::function<Error(const Context&, const mm::modwire::AcquisitionEvent&)>& deliver,
                                  const std::function<void()>& notifyPreflight);

}  // namespace qb::desktop::service
