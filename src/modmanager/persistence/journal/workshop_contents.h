// Sealed Workshop contents and their preflights: what a plan may name by
// its seal, until the control server has acknowledged and retired it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/workshop.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// The sealed content of the binding's attempt for that account, session
// and desktop user (empty: an anonymous download); MOD_NOT_FOUND for none
// or another's.
Result<WorkshopContent> GetWorkshopContent(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                                           const domain::ID& account, const domain::Decimal& session,
                                           const std::string& owner_sid);

// The content a plan names by its seal; MOD_PLAN_STALE when the stored one
// has another seal, account or session.
Result<WorkshopContent> WorkshopContentForPlan(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                                               const domain::ID& account, const domain::Decimal& session,
                                               const WorkshopSeal& seal);

// Stores an anonymous download's content (owner empty) with its two
// sealing events after the binding's newest number and after; an
// identical repeat returns the stored content unwritten.
Result<WorkshopContent> RememberWorkshopContent(Journal& journal, const Context& ctx, const WorkshopContent& content,
                                                std::uint64_t after);

// The host's contents whose sealing is unacknowledged, by operation and
// attempt, at most limit (1 to 64).
Result<std::vector<WorkshopContent>> PendingWorkshopContents(Journal& journal, const Context& ctx,
                                                             const domain::ID& host, std::int64_t limit);

// The server acknowledged the sealing of exactly this stored content.
Error AcknowledgeWorkshopContent(Journal& journal, const Context& ctx, const WorkshopContent& content);
Result<bool> HasWorkshopContentReference(Journal& journal, const Context& ctx, const domain::Digest& reference);

// True when no row names the reference or its preflight is retired.
Result<bool> WorkshopContentReclaimable(Journal& journal, const Context& ctx, const domain::Digest& reference);

// Retires an acknowledged content's preflight; no such row is no error.
Error RetireWorkshopContentReference(Journal& journal, const Context& ctx, const domain::Digest& reference);

// At most 64 acknowledged contents of the host whose preflight is due.
Result<std::vector<WorkshopContent>> PendingWorkshopPreflights(Journal& journal, const Context& ctx,
                                                               const domain::ID& host);

// The preflight of exactly this stored, acknowledged content was
// acknowledged (1) or is no longer wanted (2); ErrConflict otherwise.
Error AcknowledgeWorkshopPreflight(Journal& journal, const Context& ctx, const WorkshopContent& content);
Error RetireWorkshopPreflight(Journal& journal, const Context& ctx, const WorkshopContent& content);

}  // namespace qb::modmanager::journal
