/*
 * Passes each call of the three journal interfaces on to the free function in mm::journal that
 * does the work, putting the journal in front of the caller's arguments. The class holds nothing
 * but a reference to that journal, so the journal must outlive it. Results and errors go back
 * unchanged except in RememberWorkshopContent, which has to reshape its result.
 */
#include "desktop/service/workshop/workshop_journal.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/persistence/journal/workshop_contents.h"

namespace qb::desktop::service {

Result<bool> workshopJournalStores::HasWorkshopContentReference(const Context& ctx,
                                                                const mm::domain::Digest& reference) {
  // The mm::journal qualifier is needed here and in the other methods of the same name:
  // unqualified, the name would find the member itself and not the free function.
  return mm::journal::HasWorkshopContentReference(journal_, ctx, reference);
}

Result<bool> workshopJournalStores::WorkshopContentReclaimable(const Context& ctx,
                                                               const mm::domain::Digest& reference) {
  return mm::journal::WorkshopContentReclaimable(journal_, ctx, reference);
}

Result<WorkshopContent> workshopJournalStores::WorkshopContentForPlan(const Context& ctx,
                                                                      const mm::modwire::Binding& binding,
                                                                      const mm::domain::ID& account,
                                                                      const mm::domain::Decimal& session,
                                                                      const WorkshopSeal& expected) {
  // The expected seal is only handed on; comparing it with the stored content is left to the
  // journal.
  return mm::journal::WorkshopContentForPlan(journal_, ctx, binding, account, session, expected);
}

Error workshopJournalStores::RetireWorkshopContentReference(const Context& ctx,
                                                           const mm::domain::Digest& reference) {
  return mm::journal::RetireWorkshopContentReference(journal_, ctx, reference);
}

Result<std::vector<WorkshopContent>> workshopJournalStores::PendingWorkshopContents(const Context& ctx,
                                                                                   const mm::domain::ID& host,
                                                                                   std::int64_t limit) {
  // Host and limit are not checked or clamped here, so a caller gets whatever the journal makes of
  // a zero or negative limit.
  return mm::journal::PendingWorkshopContents(journal_, ctx, host, limit);
}

Error workshopJournalStores::AcknowledgeWorkshopContent(const Context& ctx, const WorkshopContent& content) {
  return mm::journal::AcknowledgeWorkshopContent(journal_, ctx, content);
}

// The scope goes through as given. Callers need the same string here and in RememberTrust if both
// are to speak of one watermark.
Result<mm::domain::Decimal> workshopJournalStores::TrustFloor(const Context& ctx, const std::string& scope) {
  return mm::journal::TrustFloor(journal_, ctx, scope);
}

Error workshopJournalStores::RememberTrust(const Context& ctx, const std::string& scope,
                                           const mm::signing::Evidence& evidence) {
  return mm::journal::RememberTrust(journal_, ctx, scope, evidence);
}

Result<WorkshopContent> workshopJournalStores::FindWorkshopContent(const Context& ctx,
                                                                   const mm::modwire::Binding& binding,
                                                                   const mm::domain::ID& account,
                                                                   const mm::domain::Decimal& session,
                                                                   const std::string& ownerSID) {
  // The one method whose journal function has another name. It looks up by owner SID where
  // WorkshopContentForPlan takes a seal.
  return mm::journal::GetWorkshopContent(journal_, ctx, binding, account, session, ownerSID);
}

std::pair<WorkshopContent, Error> workshopJournalStores::RememberWorkshopContent(const Context& ctx,
                                                                                 const WorkshopContent& content,
                                                                                 std::uint64_t after) {
  // The interface wants a pair where the journal returns a Result. Callers must look at the second
  // member first: with an error set, the content is just a default value, and a default Error
  // means success.
  Result<WorkshopContent> stored = mm::journal::RememberWorkshopContent(journal_, ctx, content, after);
  if (!stored) return {WorkshopContent{}, stored.error()};
  return {std::move(*stored), Error()};
}

}  // namespace qb::desktop::service
