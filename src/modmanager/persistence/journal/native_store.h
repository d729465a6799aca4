// The native session coordinator's journal port over a mod journal.
#pragma once

#include "modmanager/journalrecords/native_journal.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

// Each call forwards to the journal's function of the same name, one
// transaction of the journal it was made with, which must outlive it.
class NativeStore final : public NativeJournal {
 public:
  explicit NativeStore(Journal& journal) : journal_(journal) {}

  Result<bool> BeginNative(const Context& ctx, const NativeBegin& begin, Time now) override;
  Result<NativeHead> GetNativeHead(const Context& ctx, const domain::ID& instance_id) override;
  Result<NativeApplication> GetNativeApplication(const Context& ctx,
                                                 const modwire::NativeApplicationBinding& binding) override;
  Result<NativeApplication> CurrentNativeApplication(const Context& ctx, const domain::ID& instance_id) override;
  Result<std::vector<NativeApplication>> BlockedNativeApplications(const Context& ctx, const domain::ID& after,
                                                                   std::uint64_t limit) override;
  Result<NativePreparation> GetNativePreparation(const Context& ctx, const domain::ID& instance_id) override;

  Error FreezeNativePermissions(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                const managedpaths::NativePermissionPlan& plan) override;
  Result<managedpaths::NativePermissionRecord> NativePermissions(
      const Context& ctx, const modwire::NativeApplicationBinding& binding) override;
  Error FreezeNativeSteps(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                          const std::vector<NativeStepSpec>& steps, const domain::Digest& private_acl) override;
  Result<std::vector<NativeStep>> NativeSteps(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                              std::int64_t after, std::int64_t limit) override;
  Result<bool> BeginNativeStep(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                               std::int64_t ordinal) override;
  Error MarkNativeStepApplied(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              std::int64_t ordinal) override;
  Error MarkNativeStepRestored(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                               std::int64_t ordinal) override;
  Result<NativeInventory> GetNativeInventory(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                             std::uint64_t seq) override;

  Result<NativeOutbox> RecordNativeEvent(const Context& ctx, const hostcontrol::NativeApplicationEvent& event,
                                         const std::optional<NativeInventory>& inventory, Time now) override;
  Result<NativeOutbox> NativeEvent(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                   std::uint64_t seq) override;
  Result<std::vector<NativeOutbox>> PendingNativeApplicationEvents(const Context& ctx,
                                                                   const modwire::NativeApplicationBinding& binding,
                                                                   std::uint64_t limit) override;
  Result<std::vector<NativeOutbox>> PendingNativeEvents(const Context& ctx, Time now, std::uint64_t limit) override;
  Error ScheduleNativeRetry(const Context& ctx, const modwire::NativeApplicationBinding& binding, std::uint64_t seq,
                            const domain::Digest& event_sha256, std::uint64_t expected_attempts, Time next) override;
  Error AcknowledgeNativeEvent(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                               const hostcontrol::NativeEventAck& ack) override;
  Error ClaimNativeRecovery(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                            std::uint64_t revision, const domain::Digest& command_sha256,
                            const domain::Digest& snapshot_sha256, const domain::Digest& journal_sha256) override;

  Result<domain::Decimal> TrustFloor(const Context& ctx, const std::string& scope) override;
  Error RememberTrust(const Context& ctx, const std::string& scope, const signing::Evidence& evidence) override;

 private:
  Journal& journal_;
};

}  // namespace qb::modmanager::journal
