// Workshop acquisition events: stored in the one form sent to the control
// server, listed until it acknowledges them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/workshop.h"
#include "modmanager/wire/acquisition.h"
#include "modmanager/wire/events.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Stores the event in the one form sent to the control server; an
// identical repeat succeeds unwritten, another body at a stored number,
// a gap, or a 65th event of a command is ErrConflict.
Result<WorkshopEvent> RememberWorkshopEvent(Journal& journal, const Context& ctx,
                                            const modwire::AcquisitionEvent& event);

// The host's unacknowledged events in operation and sequence order, at
// most limit (1 to 1024); each body checked against its digest and host
// (MOD_RECOVERY_REQUIRED otherwise).
Result<std::vector<WorkshopEvent>> PendingWorkshopEvents(Journal& journal, const Context& ctx, const domain::ID& host,
                                                         std::int64_t limit);

// The acknowledgement must name the listed event exactly; retired (its
// first flag) acknowledges a sealed content as retired too.
Error AcknowledgeWorkshopEvent(Journal& journal, const Context& ctx, const WorkshopEvent& pending,
                               const modwire::ReceiptACK& ack, std::initializer_list<bool> retired = {});

// The command's newest event; ErrNotFound when it has none.
Result<WorkshopEvent> LastWorkshopEvent(Journal& journal, const Context& ctx, const domain::ID& command);

}  // namespace qb::modmanager::journal
