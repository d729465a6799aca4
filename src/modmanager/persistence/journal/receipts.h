// Receipts: every state change of a mod operation as one immutable event,
// with the instance's actual set when the event is terminal, and their
// acknowledgement by the control server. The stored
// body bytes are what the control server receives and digests, so the member
// names and their order are a wire contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/journalrecords/receipt.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/events.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// The stored receipt; ErrNotFound when there is none.
Result<Receipt> GetReceipt(Journal& journal, const Context& ctx, const domain::ID& operation_id, std::uint64_t seq);

// Unacknowledged receipts of the operation's current attempt with a
// sequence above after, ascending, at most limit (1 to 1000).
Result<std::vector<std::uint64_t>> PendingSequences(Journal& journal, const Context& ctx,
                                                    const domain::ID& operation_id, std::uint64_t after,
                                                    std::uint64_t limit);

// The control server's acknowledgement of a receipt's digest. Idempotent.
Error Acknowledge(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                  const domain::Digest& sum);

// The execution layer persisted the terminal result of this terminal
// receipt. With both marks on the operation's last receipt the instance's
// gate is released. Idempotent.
Error ConfirmCompletion(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                        const domain::Digest& sum);

// The instance's current set; ErrNotFound for an instance that never
// had committed mods.
Result<ActualSet> Actual(Journal& journal, const Context& ctx, const domain::ID& instance_id);

}  // namespace qb::modmanager::journal
