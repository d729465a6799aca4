// Workshop tickets: the one-time grant of a user download into an inbox,
// from its issue to its seal or end, and the clean-up of finished inboxes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/workshop.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Issues an ISSUED ticket at stage LOGIN_REQUIRED, its numbers following
// seq and the command's newest event; records no event. ErrConflict with
// 64 inboxes held or the attempt already ticketed (only a revoked ticket
// leaves it free).
Error IssueWorkshopTicket(Journal& journal, const Context& ctx, const WorkshopTicketIdentity& identity,
                          std::uint64_t seq);

// MOD_NOT_FOUND without the ticket; MOD_RECOVERY_REQUIRED when its stored
// identity or seal no longer reads.
Result<WorkshopTicket> GetWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash);

// ISSUED to RESERVED, once, by the issuing boot before the expiry.
Error ReserveWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash, const domain::ID& boot,
                            Time now);

// Moves a live ISSUED ticket to WAITING_GUARD or USER_DOWNLOADING (never
// back from downloading) with its event; the same stage again is unwritten.
Result<WorkshopTicket> ReportWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash,
                                            const domain::ID& boot, Time now, const std::string& stage);

// Seals a live RESERVED ticket whose target the seal matches: stores the
// sealed content with its "SEALING" and "SEALED" events, or nothing.
Result<WorkshopTicket> CompleteWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash,
                                              const domain::ID& boot, Time now, const WorkshopSeal& seal);

// Ends an ISSUED or RESERVED ticket of any boot, at any time, as REVOKED
// or FAILED with the event's reason; a revoked ticket ends again unwritten,
// a sealed one is ErrConflict.
Result<WorkshopTicket> EndWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash,
                                         const std::string& stage, const std::string& reason);

// Ends the ticket REVOKED for USER_CANCELED.
Result<WorkshopTicket> RevokeWorkshopTicket(Journal& journal, const Context& ctx, const domain::Digest& hash);

// At start-up: revokes the live tickets of other boots (SESSION_REVOKED)
// and lists at most 64 finished tickets whose inbox is still to remove.
Result<std::vector<domain::Digest>> RecoverWorkshopTickets(Journal& journal, const Context& ctx,
                                                           const domain::ID& boot);

// Records that a finished ticket's inbox is gone; a repeat succeeds.
Error WorkshopInboxRemoved(Journal& journal, const Context& ctx, const domain::Digest& hash);

}  // namespace qb::modmanager::journal
