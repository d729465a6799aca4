// The advance of a mod operation: a receipt validated, appended and the
// operation moved to its event, in one transaction.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/journalrecords/receipt.h"
#include "modmanager/journalrecords/recovery_plan.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Validates and appends the receipt and moves the operation to its event
// in one transaction; returns the receipt as stored. Repeating an identical
// body while the operation stands at its binding returns the stored
// receipt and writes nothing.
Result<Receipt> Record(Journal& journal, const Context& ctx, const ReceiptBody& body);

// The first ROLLING_BACK receipt of a recovery attempt (2 or more), stored
// with the claim of the command that authorised it.
Result<Receipt> RecordRecoveryAttempt(Journal& journal, const Context& ctx, const ReceiptBody& body,
                                      const RecoveryClaim& claim);

}  // namespace qb::modmanager::journal
