// Mod operations: one row per operation with the attempt rows of its
// commands, each operation taking its instance's recovery gate when it
// starts (Journal::Hold and Journal::GateOwner read the gate).
//
//   bool created = QB_TRY(journal::Begin(j, ctx, binding, plan_sha256, generation));
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/operation.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// The operation; ErrNotFound when there is none.
Result<Operation> GetOperation(Journal& journal, const Context& ctx, const domain::ID& operation_id);

// Starts an operation QUEUED with attempt 1 and takes its instance's gate.
// True only when this call created it; an identical repeat is false.
Result<bool> Begin(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const domain::Digest& plan_sha256, std::uint64_t generation);
Result<bool> BeginApply(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                        const domain::Digest& plan_sha256, const domain::Digest& apply_command_sha256,
                        std::uint64_t generation);

// The gate-holding operations, one per gated instance, ordered by instance
// ID after after_instance (empty: from the start); limit 1 to 1000.
Result<std::vector<Operation>> BlockedOperations(Journal& journal, const Context& ctx, const domain::ID& after_instance,
                                                 std::uint64_t limit);

// Whether the command already carries an attempt: true for this host,
// instance and sequence; false for an unknown command; false with
// ErrConflict when the command is known with other values.
Result<bool> HasCommandAttempt(Journal& journal, const Context& ctx, const domain::ID& command_id,
                               const domain::ID& host_id, const domain::ID& instance_id, std::uint64_t sequence);

}  // namespace qb::modmanager::journal
