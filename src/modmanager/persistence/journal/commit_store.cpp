/*
 * Forwards each call of the commit executor's port to the journal function of the same name,
 * adding the journal held by the store. Results and errors come back unchanged, with no retry,
 * cache or check of its own, so the rules for arguments and state belong to the journal functions.
 * The store keeps no progress between calls; what one call leaves for the next is in the journal.
 */
#include "modmanager/persistence/journal/commit_store.h"

#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/cancellation.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/steps.h"

namespace qb::modmanager::journal {

// The journal:: prefix is needed here and in the methods below: inside the class the bare name
// finds the member, which hides the free function and takes no journal.
Result<Operation> CommitStore::GetOperation(const Context& ctx, const domain::ID& operation_id) {
  return journal::GetOperation(journal_, ctx, operation_id);
}

// The plan's digest comes before the apply command's. Both have the same type, so swapping them
// would still compile.
Result<bool> CommitStore::BeginApply(const Context& ctx, const modwire::Binding& binding,
                                     const domain::Digest& plan_sha256, const domain::Digest& apply_command_sha256,
                                     std::uint64_t generation) {
  return journal::BeginApply(journal_, ctx, binding, plan_sha256, apply_command_sha256, generation);
}

Result<std::vector<Operation>> CommitStore::BlockedOperations(const Context& ctx, const domain::ID& after_instance,
                                                              std::uint64_t limit) {
  return journal::BlockedOperations(journal_, ctx, after_instance, limit);
}

// The steps go on in the order given; nothing is sorted or validated at this level.
Error CommitStore::PrepareSteps(const Context& ctx, const modwire::Binding& binding,
                                const std::vector<StepSpec>& steps) {
  return journal::PrepareSteps(journal_, ctx, binding, steps);
}

Result<bool> CommitStore::BeginStep(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) {
  return journal::BeginStep(journal_, ctx, binding, ordinal);
}

Error CommitStore::MarkApplied(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) {
  return journal::MarkApplied(journal_, ctx, binding, ordinal);
}

// One journal call covers both the mark and the begin, so a caller does not have to pair
// MarkApplied with BeginStep itself.
Result<bool> CommitStore::MarkAppliedAndBegin(const Context& ctx, const modwire::Binding& binding,
                                              std::uint64_t ordinal) {
  return journal::MarkAppliedAndBegin(journal_, ctx, binding, ordinal);
}

Error CommitStore::MarkRestoredSteps(const Context& ctx, const modwire::Binding& binding,
                                     const std::vector<std::uint64_t>& ordinals) {
  return journal::MarkRestoredSteps(journal_, ctx, binding, ordinals);
}

// Three outcomes reach the caller: an error for a refused command, false for an operation already
// past cancelling, and true for a stored request. Testing only for an error would take false for
// success.
Result<bool> CommitStore::RequestCancellation(const Context& ctx, const modwire::Binding& cancel,
                                              const domain::Digest& command_sha256) {
  return journal::RequestCancellation(journal_, ctx, cancel, command_sha256);
}

// ErrCancelRequested is the answer that a cancel is pending, not a failed read, so callers need to
// tell it from other errors.
Error CommitStore::CheckCancellation(const Context& ctx, const modwire::Binding& binding) {
  return journal::CheckCancellation(journal_, ctx, binding);
}

// Record and the two methods after it share one recorder in the journal; they differ in what is
// stored with the receipt: nothing more, a recovery claim or a native preparation.
Result<Receipt> CommitStore::Record(const Context& ctx, const ReceiptBody& body) {
  return journal::Record(journal_, ctx, body);
}

Result<Receipt> CommitStore::RecordRecoveryAttempt(const Context& ctx, const ReceiptBody& body,
                                                   const RecoveryClaim& claim) {
  return journal::RecordRecoveryAttempt(journal_, ctx, body, claim);
}

Result<Receipt> CommitStore::RecordPrepared(const Context& ctx, const ReceiptBody& body,
                                            const NativePreparation& preparation) {
  return journal::RecordPrepared(journal_, ctx, body, preparation);
}

Result<Receipt> CommitStore::GetReceipt(const Context& ctx, const domain::ID& operation_id, std::uint64_t seq) {
  return journal::GetReceipt(journal_, ctx, operation_id, seq);
}

// Both after and limit are plain 64-bit numbers; exchanged, they compile and ask for a different
// range.
Result<std::vector<std::uint64_t>> CommitStore::PendingSequences(const Context& ctx, const domain::ID& operation_id,
                                                                 std::uint64_t after, std::uint64_t limit) {
  return journal::PendingSequences(journal_, ctx, operation_id, after, limit);
}

// Sets one of two marks on a receipt; ConfirmCompletion sets the other. The gate is released once
// the operation's last receipt has both, so neither call replaces the other.
Error CommitStore::Acknowledge(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                               const domain::Digest& sum) {
  return journal::Acknowledge(journal_, ctx, binding, seq, sum);
}

Error CommitStore::ConfirmCompletion(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                                     const domain::Digest& sum) {
  return journal::ConfirmCompletion(journal_, ctx, binding, seq, sum);
}

Result<ActualSet> CommitStore::Actual(const Context& ctx, const domain::ID& instance_id) {
  return journal::Actual(journal_, ctx, instance_id);
}

Error CommitStore::FreezeBefore(const Context& ctx, const modwire::Binding& binding, const BeforeManifest& manifest) {
  return journal::FreezeBefore(journal_, ctx, binding, manifest);
}

Result<RecoveryPlan> CommitStore::GetRecoveryPlan(const Context& ctx, const Operation& op) {
  return journal::GetRecoveryPlan(journal_, ctx, op);
}

// An absent digest is passed on as absent, not replaced by an empty one, so the journal can tell
// the two apart.
Result<Receipt> CommitStore::AttemptReceipt(const Context& ctx, const modwire::Binding& binding,
                                            const std::optional<domain::Digest>& command_sha256) {
  return journal::AttemptReceipt(journal_, ctx, binding, command_sha256);
}

Error CommitStore::InitializeNative(const Context& ctx, const NativeSeed& seed) {
  return journal::InitializeNative(journal_, ctx, seed);
}

Result<NativeHead> CommitStore::GetNativeHead(const Context& ctx, const domain::ID& instance_id) {
  return journal::GetNativeHead(journal_, ctx, instance_id);
}

Result<NativePreparation> CommitStore::GetNativePreparation(const Context& ctx, const domain::ID& instance_id) {
  return journal::GetNativePreparation(journal_, ctx, instance_id);
}

}  // namespace qb::modmanager::journal
