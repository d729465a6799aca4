// Native preparations: the verified sources of a native plan, recorded
// with its SUCCEEDED receipt as the head moves to the prepared generation.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/receipt.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Records the SUCCEEDED receipt of a native plan with its preparation, in
// one transaction that also moves the native head to the new prepared
// generation (and, for a verified empty baseline, marks it applied).
Result<Receipt> RecordPrepared(Journal& journal, const Context& ctx, const ReceiptBody& body,
                               const NativePreparation& preparation);

// The preparation of the instance's current actual head; ErrConflict when
// the native head has been prepared again since.
Result<NativePreparation> GetNativePreparation(Journal& journal, const Context& ctx, const domain::ID& instance_id);
Result<NativePreparation> NativePreparationGeneration(Journal& journal, const Context& ctx,
                                                      const domain::ID& instance_id, std::uint64_t generation);

}  // namespace qb::modmanager::journal
