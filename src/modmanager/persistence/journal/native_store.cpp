// The native session coordinator's journal port: every call is the
// journal's own function of that name.
#include "modmanager/persistence/journal/native_store.h"

#include "modmanager/persistence/journal/native_events.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/persistence/journal/snapshot.h"

namespace qb::modmanager::journal {

Result<bool> NativeStore::BeginNative(const Context& ctx, const NativeBegin& begin, Time now) {
  return journal::BeginNative(journal_, ctx, begin, now);
}

Result<NativeHead> NativeStore::GetNativeHead(const Context& ctx, const domain::ID& instance_id) {
  return journal::GetNativeHead(journal_, ctx, instance_id);
}

Result<NativeApplication> NativeStore::GetNativeApplication(const Context& ctx,
                                                            const modwire::NativeApplicationBinding& binding) {
  return journal::GetNativeApplication(journal_, ctx, binding);
}

Result<NativeApplication> NativeStore::CurrentNativeApplication(const Context& ctx, const domain::ID& instance_id) {
  return journal::CurrentNativeApplication(journal_, ctx, instance_id);
}

Result<std::vector<NativeApplication>> NativeStore::BlockedNativeApplications(const Context& ctx,
                                                                              const domain::ID& after,
                                                                              std::uint64_t limit) {
  return journal::BlockedNativeApplications(journal_, ctx, after, limit);
}

Result<NativePreparation> NativeStore::GetNativePreparation(const Context& ctx, const domain::ID& instance_id) {
  return journal::GetNativePreparation(journal_, ctx, instance_id);
}

Error NativeStore::FreezeNativePermissions(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                           const managedpaths::NativePermissionPlan& plan) {
  return journal::FreezeNativePermissions(journal_, ctx, binding, plan);
}

Result<managedpaths::NativePermissionRecord> NativeStore::NativePermissions(
    const Context& ctx, const modwire::NativeApplicationBinding& binding) {
  return journal::NativePermissions(journal_, ctx, binding);
}

Error NativeStore::FreezeNativeSteps(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                     const std::vector<NativeStepSpec>& steps, const domain::Digest& private_acl) {
  return journal::FreezeNativeSteps(journal_, ctx, binding, steps, private_acl);
}

Result<std::vector<NativeStep>> NativeStore::NativeSteps(const Context& ctx,
                                                         const modwire::NativeApplicationBinding& binding,
                                                         std::int64_t after, std::int64_t limit) {
  return journal::NativeSteps(journal_, ctx, binding, after, limit);
}

Result<bool> NativeStore::BeginNativeStep(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                          std::int64_t ordinal) {
  return journal::BeginNativeStep(journal_, ctx, binding, ordinal);
}

Error NativeStore::MarkNativeStepApplied(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                         std::int64_t ordinal) {
  return journal::MarkNativeStepApplied(journal_, ctx, binding, ordinal);
}

Error NativeStore::MarkNativeStepRestored(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                          std::int64_t ordinal) {
  return journal::MarkNativeStepRestored(journal_, ctx, binding, ordinal);
}

Result<NativeInventory> NativeStore::GetNativeInventory(const Context& ctx,
                                                        const modwire::NativeApplicationBinding& binding,
                                                        std::uint64_t seq) {
  return journal::GetNativeInventory(journal_, ctx, binding, seq);
}

Result<NativeOutbox> NativeStore::RecordNativeEvent(const Context& ctx,
                                                    const hostcontrol::NativeApplicationEvent& event,
                                                    const std::optional<NativeInventory>& inventory, Time now) {
  return journal::RecordNativeEvent(journal_, ctx, event, inventory, now);
}

Result<NativeOutbox> NativeStore::NativeEvent(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                              std::uint64_t seq) {
  return journal::NativeEvent(journal_, ctx, binding, seq);
}

Result<std::vector<NativeOutbox>> NativeStore::PendingNativeApplicationEvents(
    const Context& ctx, const modwire::NativeApplicationBinding& binding, std::uint64_t limit) {
  return journal::PendingNativeApplicationEvents(journal_, ctx, binding, limit);
}

Result<std::vector<NativeOutbox>> NativeStore::PendingNativeEvents(const Context& ctx, Time now,
                                                                   std::uint64_t limit) {
  return journal::PendingNativeEvents(journal_, ctx, now, limit);
}

Error NativeStore::ScheduleNativeRetry(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                       std::uint64_t seq, const domain::Digest& event_sha256,
                                       std::uint64_t expected_attempts, Time next) {
  return journal::ScheduleNativeRetry(journal_, ctx, binding, seq, event_sha256, expected_attempts, next);
}

Error NativeStore::AcknowledgeNativeEvent(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                          const hostcontrol::NativeEventAck& ack) {
  return journal::AcknowledgeNativeEvent(journal_, ctx, binding, ack);
}

Error NativeStore::ClaimNativeRecovery(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                       std::uint64_t revision, const domain::Digest& command_sha256,
                                       const domain::Digest& snapshot_sha256, const domain::Digest& journal_sha256) {
  return journal::ClaimNativeRecovery(journal_, ctx, binding, revision, command_sha256, snapshot_sha256,
                                      journal_sha256);
}

Result<domain::Decimal> NativeStore::TrustFloor(const Context& ctx, const std::string& scope) {
  return journal::TrustFloor(journal_, ctx, scope);
}

Error NativeStore::RememberTrust(const Context& ctx, const std::string& scope, const signing::Evidence& evidence) {
  return journal::RememberTrust(journal_, ctx, scope, evidence);
}

}  // namespace qb::modmanager::journal
