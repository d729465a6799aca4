// The planned file changes of a mod operation and their states: each step
// is recorded as an intent before its file changes and as applied after, so
// a crash leaves a step from which the recovery continues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/ports.h"
#include "modmanager/journalrecords/step.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Appends the operation's planned steps (ordinals following on from those
// stored) while it is VALIDATING; stored steps must be repeated exactly.
Error PrepareSteps(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const std::vector<StepSpec>& steps);
Error PrepareStep(Journal& journal, const Context& ctx, const modwire::Binding& binding, const StepSpec& step);

// Steps with an ordinal above after_ordinal (0 to 100000), ascending, at
// most limit (1 to 1000).
Result<std::vector<Step>> Steps(Journal& journal, const Context& ctx, const domain::ID& operation_id,
                                std::uint64_t after_ordinal, std::uint64_t limit);

// PLANNED to INTENT while COMMITTING, once the previous step is APPLIED;
// ErrCancelRequested while a cancellation is pending. False when the step
// already was INTENT or APPLIED.
Result<bool> BeginStep(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);

// INTENT to APPLIED while COMMITTING.
Error MarkApplied(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);

// MarkApplied of ordinal and BeginStep of the step after it, in one
// transaction: a commit that goes straight on to the next step waits for
// one journal commit between them instead of two. The mark is kept when
// the intent is refused (a pending cancellation, a conflict); the intent's
// refusal is then the answer, as BeginStep would answer it after the mark.
Result<bool> MarkAppliedAndBegin(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                                 std::uint64_t ordinal);

// INTENT or APPLIED to RESTORED while ROLLING_BACK, last step first.
Error MarkRestored(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);

// MarkRestored of each ordinal in the order given, in one transaction: a
// rollback marks its steps once every file is back and confirmed, one
// after another with nothing between them. The first refusal ends the
// list and is the answer; the marks before it stand.
Error MarkRestoredSteps(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                        const std::vector<std::uint64_t>& ordinals);

}  // namespace qb::modmanager::journal
