// The commit executor's journal port over a journal: each call is the
// journal function of the same name, one transaction of the journal the
// store was made with, which must outlive it.
#pragma once

#include "modmanager/journalrecords/commit_journal.h"

namespace qb::modmanager::journal {

// A declaration is enough because the class holds only a reference; users of this header do not
// pull in the journal's own.
class Journal;  // journal.h

// Lets the executor work against CommitJournal without naming the SQLite-backed journal. Being
// final, it cannot be subclassed to alter single calls.
class CommitStore final : public CommitJournal {
 public:
  // Explicit, so a Journal is not silently turned into a store where a CommitJournal is expected.
  // Nothing is opened or read here.
  explicit CommitStore(Journal& journal) : journal_(journal) {}

  // The override on this and the following methods makes a changed signature in CommitJournal a
  // compile error here rather than a separate, uncalled method.
  Result<Operation> GetOperation(const Context& ctx, const domain::ID& operation_id) override;
  Result<bool> BeginApply(const Context& ctx, const modwire::Binding& binding, const domain::Digest& plan_sha256,
                          const domain::Digest& apply_command_sha256, std::uint64_t generation) override;
  Result<std::vector<Operation>> BlockedOperations(const Context& ctx, const domain::ID& after_instance,
                                                   std::uint64_t limit) override;
  Error PrepareSteps(const Context& ctx, const modwire::Binding& binding, const std::vector<StepSpec>& steps) override;
  // Steps are named by ordinal, which the journal counts from 1 to 100000, so 0 is not a first
  // step.
  Result<bool> BeginStep(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) override;
  Error MarkApplied(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) override;
  Result<bool> MarkAppliedAndBegin(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) override;
  Error MarkRestoredSteps(const Context& ctx, const modwire::Binding& binding,
                          const std::vector<std::uint64_t>& ordinals) override;
  // Takes the cancel command's own binding, with its own command ID and a later sequence;
  // CheckCancellation takes the binding of the running operation instead.
  Result<bool> RequestCancellation(const Context& ctx, const modwire::Binding& cancel,
                                   const domain::Digest& command_sha256) override;
  Error CheckCancellation(const Context& ctx, const modwire::Binding& binding) override;
  Result<Receipt> Record(const Context& ctx, const ReceiptBody& body) override;
  Result<Receipt> RecordRecoveryAttempt(const Context& ctx, const ReceiptBody& body,
                                        const RecoveryClaim& claim) override;
  Result<Receipt> RecordPrepared(const Context& ctx, const ReceiptBody& body,
                                 const NativePreparation& preparation) override;
  Result<Receipt> GetReceipt(const Context& ctx, const domain::ID& operation_id, std::uint64_t seq) override;
  Result<std::vector<std::uint64_t>> PendingSequences(const Context& ctx, const domain::ID& operation_id,
                                                      std::uint64_t after, std::uint64_t limit) override;
  // Takes the receipt's digest along with its sequence, so the mark names particular content and
  // not just a position.
  Error Acknowledge(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                    const domain::Digest& sum) override;
  Error ConfirmCompletion(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                          const domain::Digest& sum) override;
  Result<ActualSet> Actual(const Context& ctx, const domain::ID& instance_id) override;
  Error FreezeBefore(const Context& ctx, const modwire::Binding& binding, const BeforeManifest& manifest) override;
  Result<RecoveryPlan> GetRecoveryPlan(const Context& ctx, const Operation& op) override;
  Result<Receipt> AttemptReceipt(const Context& ctx, const modwire::Binding& binding,
                                 const std::optional<domain::Digest>& command_sha256) override;
  Error InitializeNative(const Context& ctx, const NativeSeed& seed) override;
  Result<NativeHead> GetNativeHead(const Context& ctx, const domain::ID& instance_id) override;
  Result<NativePreparation> GetNativePreparation(const Context& ctx, const domain::ID& instance_id) override;

 private:
  // A reference cannot be reseated, so a store stays with one journal for life and cannot be
  // assigned. A copy is possible and works on the same journal.
  Journal& journal_;
};

}  // namespace qb::modmanager::journal
