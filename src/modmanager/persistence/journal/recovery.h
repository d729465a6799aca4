// Recovery baselines and plans: what every target path held before an
// operation touched it, frozen before its commit, and the recovery plan
// built from it and the operation's file steps, whose digest a signed
// recovery authorisation names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/operation.h"
#include "modmanager/journalrecords/ports.h"
#include "modmanager/journalrecords/receipt.h"
#include "modmanager/journalrecords/recovery_plan.h"
#include "modmanager/journalrecords/step.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// ErrInvalidValue unless the plan ID and every path are valid and the paths
// strictly ascend by root, then relative path.
Error validateBefore(const BeforeManifest& manifest);

// Stores the operation's before-manifest once, while it is VALIDATING; the
// same paths in any order repeat it.
Error FreezeBefore(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const BeforeManifest& manifest);

// The operation's recovery plan; ErrConflict when the baseline is damaged
// or does not fit the steps.
Result<RecoveryPlan> GetRecoveryPlan(Journal& journal, const Context& ctx, const Operation& op);

// The newest receipt of the binding's attempt, for answering a repeated
// command. Attempts from 2 on name the recovery command that claimed them.
Result<Receipt> AttemptReceipt(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                               const std::optional<domain::Digest>& command_sha256);

}  // namespace qb::modmanager::journal
