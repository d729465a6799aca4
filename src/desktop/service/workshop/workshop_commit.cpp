/*
 * Checks that an instance still matches its grant before Workshop content goes into it, and sends
 * pending sealed contents out again. The check compares looked-up facts with the grant first and
 * calls the file opener only once they agree. The replay takes one batch from the journal and, for
 * each content, delivers, acknowledges and then notifies, so a failure leaves that content and the
 * later ones pending.
 */
#include "desktop/service/workshop/workshop_commit.h"

#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

constexpr std::int64_t replayBatch = 64;

}  // namespace

Error checkWorkshopCommitInstance(const Context& ctx, const mm::domain::InstanceContext& grant,
                                  const mm::integration::Document& material, const workshopCommitLookup& lookup,
                                  const workshopInstanceFiles& files) {
  if (!lookup || !files) return domain::CodeCapabilityUnavailable.AsError();
  const ModWorkshopInstance fact = QB_TRY(lookup(ctx, grant.InstanceID));
  if (fact.Running || fact.Desired.State != gamehost::DesiredStopped || !(grant.ProcessState == "STOPPED")) {
    return domain::CodeInstanceNotStopped.AsError();
  }
  // The short-circuit below reads the parsed number only when parsing succeeded; a grant revision
  // that does not parse is answered as a stale plan.
  Result<std::uint64_t> configRevision = grant.ConfigRevision.Uint64();
  if (fact.Desired.InstanceID != grant.InstanceID.String() || !configRevision ||
      fact.Desired.ConfigRevision != *configRevision || fact.Identity.InstanceID != grant.InstanceID.String() ||
      fact.Identity.Privileged || fact.Identity.OpaqueID.empty()) {
    return domain::CodePlanStale.AsError();
  }
  const workshopInspectionPort port = QB_TRY(files(ctx, fact.Roots, fact.Identity));
  if (!port.files) return domain::CodeCapabilityUnavailable.AsError();
  return checkWorkshopRuntime(ctx, material, fact, grant, port);
}

Error replayLocalWorkshopContents(const Context& ctx, const std::optional<Context>& run, const mm::domain::ID& host,
                                  workshopContentReplayJournal* journal,
                                  const std::function<Error(const Context&, const mm::modwire::AcquisitionEvent&)>& deliver,
                                  const std::function<void()>& notifyPreflight) {
  if (!run || journal == nullptr || !deliver) return domain::CodeCapabilityUnavailable.AsError();
  // Ends with the caller's context and with the local game host's run.
  auto [pass, cancel] = WithCancel(ctx);
  // The callback holds its own copy of cancel, so it does not refer to this frame.
  AfterFuncRegistration stopWithRun = AfterFunc(*run, [cancel = cancel] { cancel(); });
  struct cancelOnReturn {
    CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } cancelled{cancel};
  const std::vector<WorkshopContent> pending = QB_TRY(journal->PendingWorkshopContents(pass, host, replayBatch));
  for (const WorkshopContent& content : pending) {
    const mm::modwire::AcquisitionEvent event = QB_TRY(content.Event());
    // Delivery comes before acknowledgement: if the acknowledgement fails, the content stays
    // pending and a later replay delivers the same event again. The reverse order could lose an
    // event.
    QB_CHECK(deliver(pass, event));
    QB_CHECK(journal->AcknowledgeWorkshopContent(pass, content));
    if (notifyPreflight) notifyPreflight();
  }
  return {};
}

}  // namespace qb::desktop::service
