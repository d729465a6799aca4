// The mod journal in the roles Workshop acquisition asks of it: the sealed
// contents the content store reclaims by, the anonymous acquisition records
// and reads again, and the replay delivers to the control server, together
// with the trust watermarks the acquisition verifies against.
//
//   workshopJournalStores stores(journal);
//   auto store = QB_TRY(newWorkshopContentsWithStorage(ctx, state, &stores, reserve, storage));
#pragma once

#include "desktop/service/workshop/workshop_acquisition.h"
#include "desktop/service/workshop/workshop_commit.h"
#include "desktop/service/workshop/workshop_contents.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

class workshopJournalStores final : public workshopContentJournal,
                                    public workshopContentReplayJournal,
                                    public workshopAcquisitionJournal {
 public:
  explicit workshopJournalStores(mm::journal::Journal& journal) : journal_(journal) {}

  Result<bool> HasWorkshopContentReference(const Context& ctx, const mm::domain::Digest& reference) override;
  Result<bool> WorkshopContentReclaimable(const Context& ctx, const mm::domain::Digest& reference) override;
  Result<WorkshopContent> WorkshopContentForPlan(const Context& ctx, const mm::modwire::Binding& binding,
                                                 const mm::domain::ID& account, const mm::domain::Decimal& session,
                                                 const WorkshopSeal& expected) override;
  Error RetireWorkshopContentReference(const Context& ctx, const mm::domain::Digest& reference) override;

  Result<std::vector<WorkshopContent>> PendingWorkshopContents(const Context& ctx, const mm::domain::ID& host,
                                                               std::int64_t limit) override;
  Error AcknowledgeWorkshopContent(const Context& ctx, const WorkshopContent& content) override;

  Result<mm::domain::Decimal> TrustFloor(const Context& ctx, const std::string& scope) override;
  Error RememberTrust(const Context& ctx, const std::string& scope, const mm::signing::Evidence& evidence) override;
  Result<WorkshopContent> FindWorkshopContent(const Context& ctx, const mm::modwire::Binding& binding,
                                              const mm::domain::ID& account, const mm::domain::Decimal& session,
                                              const std::string& ownerSID) override;
  // Nothing is stored beside an error: the content comes back empty then.
  std::pair<WorkshopContent, Error> RememberWorkshopContent(const Context& ctx, const WorkshopContent& content,
                                                            std::uint64_t after) override;

 private:
  mm::journal::Journal& journal_;
};

}  // namespace qb::desktop::service
