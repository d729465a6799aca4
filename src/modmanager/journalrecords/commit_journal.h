// What the commit executor needs of the mod journal: its operations, file
// steps, cancellations, receipts, recovery plans and the native head a
// native plan prepares. The journal's adapter (persistence/journal
// commit_store.h) implements it over the journal's functions of the same
// names and contracts; each call is one transaction of that journal.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/operation.h"
#include "modmanager/journalrecords/receipt.h"
#include "modmanager/journalrecords/recovery_plan.h"
#include "modmanager/journalrecords/step.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class CommitJournal {
 public:
  virtual ~CommitJournal() = default;

  // ---- operations

  // The operation; ErrNotFound when there is none.
  virtual Result<Operation> GetOperation(const Context& ctx, const domain::ID& operation_id) = 0;
  // Starts an operation QUEUED with attempt 1, with the apply command's
  // digest, and takes its instance's gate. True only when this call created
  // it; an identical repeat is false.
  virtual Result<bool> BeginApply(const Context& ctx, const modwire::Binding& binding,
                                  const domain::Digest& plan_sha256, const domain::Digest& apply_command_sha256,
                                  std::uint64_t generation) = 0;
  // The gate-holding operations, one per gated instance, ordered by
  // instance ID after after_instance (empty: from the start); limit 1 to
  // 1000.
  virtual Result<std::vector<Operation>> BlockedOperations(const Context& ctx, const domain::ID& after_instance,
                                                           std::uint64_t limit) = 0;

  // ---- file steps

  // Appends the operation's planned steps (ordinals following on from those
  // stored) while it is VALIDATING; stored steps must be repeated exactly.
  virtual Error PrepareSteps(const Context& ctx, const modwire::Binding& binding,
                             const std::vector<StepSpec>& steps) = 0;
  // PLANNED to INTENT while COMMITTING, once the previous step is APPLIED;
  // ErrCancelRequested while a cancellation is pending. False when the step
  // already was INTENT or APPLIED.
  virtual Result<bool> BeginStep(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) = 0;
  // INTENT to APPLIED while COMMITTING.
  virtual Error MarkApplied(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) = 0;
  // MarkApplied of ordinal and BeginStep of the step after it, in one
  // transaction. The mark is kept when the intent is refused; the intent's
  // refusal is then the answer, as BeginStep would answer it after the mark.
  virtual Result<bool> MarkAppliedAndBegin(const Context& ctx, const modwire::Binding& binding,
                                           std::uint64_t ordinal) = 0;
  // INTENT or APPLIED to RESTORED while ROLLING_BACK, each ordinal in the
  // order given, in one transaction. The first refusal ends the list and is
  // the answer; the marks before it stand.
  virtual Error MarkRestoredSteps(const Context& ctx, const modwire::Binding& binding,
                                  const std::vector<std::uint64_t>& ordinals) = 0;

  // ---- cancellation

  // Stores the cancel command of binding (its attempt 1). True when stored,
  // now or by an identical earlier call; false when the operation is
  // already past cancelling.
  virtual Result<bool> RequestCancellation(const Context& ctx, const modwire::Binding& cancel,
                                           const domain::Digest& command_sha256) = 0;
  // ErrCancelRequested when a cancellation is pending for this attempt.
  virtual Error CheckCancellation(const Context& ctx, const modwire::Binding& binding) = 0;

  // ---- receipts

  // Validates and appends the receipt and moves the operation to its event
  // in one transaction; returns the receipt as stored. Repeating an
  // identical body while the operation stands at its binding returns the
  // stored receipt and writes nothing.
  virtual Result<Receipt> Record(const Context& ctx, const ReceiptBody& body) = 0;
  // The first ROLLING_BACK receipt of a recovery attempt (2 or more), stored
  // with the claim of the command that authorised it.
  virtual Result<Receipt> RecordRecoveryAttempt(const Context& ctx, const ReceiptBody& body,
                                                const RecoveryClaim& claim) = 0;
  // The SUCCEEDED receipt of a native plan with its preparation, in one
  // transaction that also moves the native head to the new prepared
  // generation (and, for a verified empty baseline, marks it applied).
  virtual Result<Receipt> RecordPrepared(const Context& ctx, const ReceiptBody& body,
                                         const NativePreparation& preparation) = 0;
  // The stored receipt; ErrNotFound when there is none.
  virtual Result<Receipt> GetReceipt(const Context& ctx, const domain::ID& operation_id, std::uint64_t seq) = 0;
  // Unacknowledged receipts of the operation's current attempt with a
  // sequence above after, ascending, at most limit (1 to 1000).
  virtual Result<std::vector<std::uint64_t>> PendingSequences(const Context& ctx, const domain::ID& operation_id,
                                                              std::uint64_t after, std::uint64_t limit) = 0;
  // The control server's acknowledgement of a receipt's digest. Idempotent.
  virtual Error Acknowledge(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                            const domain::Digest& sum) = 0;
  // The execution layer persisted the terminal result of this terminal
  // receipt; with both marks on the operation's last receipt the instance's
  // gate is released. Idempotent.
  virtual Error ConfirmCompletion(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                                  const domain::Digest& sum) = 0;
  // The instance's current set; ErrNotFound for an instance that
  // never had committed mods.
  virtual Result<ActualSet> Actual(const Context& ctx, const domain::ID& instance_id) = 0;

  // ---- recovery

  // Stores the operation's before-manifest once, while it is VALIDATING;
  // the same paths in any order repeat it.
  virtual Error FreezeBefore(const Context& ctx, const modwire::Binding& binding, const BeforeManifest& manifest) = 0;
  // The operation's recovery plan; ErrConflict when the baseline is damaged
  // or does not fit the steps.
  virtual Result<RecoveryPlan> GetRecoveryPlan(const Context& ctx, const Operation& op) = 0;
  // The newest receipt of the binding's attempt, for answering a repeated
  // command. Attempts from 2 on name the recovery command that claimed them.
  virtual Result<Receipt> AttemptReceipt(const Context& ctx, const modwire::Binding& binding,
                                         const std::optional<domain::Digest>& command_sha256) = 0;

  // ---- the native head

  // Creates the instance's head from a seed of ownership NEW, or refreshes
  // the policy digest of an untouched head of the same seed; ErrConflict
  // when the instance already has mod history or another head.
  virtual Error InitializeNative(const Context& ctx, const NativeSeed& seed) = 0;
  // ErrNotFound when the instance has no head.
  virtual Result<NativeHead> GetNativeHead(const Context& ctx, const domain::ID& instance_id) = 0;
  // The preparation of the instance's current actual head; ErrConflict when
  // the native head has been prepared again since.
  virtual Result<NativePreparation> GetNativePreparation(const Context& ctx, const domain::ID& instance_id) = 0;
};

}  // namespace qb::modmanager::journal
