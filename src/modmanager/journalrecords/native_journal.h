// What the native session coordinator needs of the mod journal: its heads,
// applications, frozen permissions and steps, the event outbox and the
// trust floors, each call one transaction of its own. The journal's
// NativeStore implements it; the executor sees nothing else of the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/managedpaths/native_permission_plan.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/native_event.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class NativeJournal {
 public:
  virtual ~NativeJournal() = default;

  // ---- heads and applications

  // Opens the native application of a start command at now; the head becomes
  // APPLYING and blocked. True only when this call created it.
  virtual Result<bool> BeginNative(const Context& ctx, const NativeBegin& begin, Time now) = 0;
  // ErrNotFound when the instance has no head.
  virtual Result<NativeHead> GetNativeHead(const Context& ctx, const domain::ID& instance_id) = 0;
  // The application the binding names; ErrConflict when it was bound
  // otherwise.
  virtual Result<NativeApplication> GetNativeApplication(const Context& ctx,
                                                         const modwire::NativeApplicationBinding& binding) = 0;
  // The application the head names; ErrConflict when it names none.
  virtual Result<NativeApplication> CurrentNativeApplication(const Context& ctx, const domain::ID& instance_id) = 0;
  // The applications of blocked heads, by instance after after (empty: from
  // the first), at most limit (1 to 1000).
  virtual Result<std::vector<NativeApplication>> BlockedNativeApplications(const Context& ctx,
                                                                           const domain::ID& after,
                                                                           std::uint64_t limit) = 0;
  // The preparation of the instance's current actual head; ErrConflict when
  // the native head has been prepared again since.
  virtual Result<NativePreparation> GetNativePreparation(const Context& ctx, const domain::ID& instance_id) = 0;

  // ---- the frozen permission plan and file steps

  virtual Error FreezeNativePermissions(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                        const managedpaths::NativePermissionPlan& plan) = 0;
  virtual Result<managedpaths::NativePermissionRecord> NativePermissions(
      const Context& ctx, const modwire::NativeApplicationBinding& binding) = 0;
  // Freezes the application's step list once, with its private ACL digest,
  // while only its first event exists and no process is bound; binds the
  // list, the ACL and the permission plan in the journal digest. A repeat of
  // the same list succeeds unwritten, another list is ErrConflict.
  virtual Error FreezeNativeSteps(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                  const std::vector<NativeStepSpec>& steps, const domain::Digest& private_acl) = 0;
  // One page of steps with ordinal above after (0 to 100000), at most limit
  // (1 to 1000) of them, in ordinal order.
  virtual Result<std::vector<NativeStep>> NativeSteps(const Context& ctx,
                                                      const modwire::NativeApplicationBinding& binding,
                                                      std::int64_t after, std::int64_t limit) = 0;
  // PLANNED to INTENT in ordinal order; true only when this call moved it.
  virtual Result<bool> BeginNativeStep(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                       std::int64_t ordinal) = 0;
  // INTENT to APPLIED in ordinal order.
  virtual Error MarkNativeStepApplied(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                      std::int64_t ordinal) = 0;
  // INTENT or APPLIED to RESTORED from the last moved step down.
  virtual Error MarkNativeStepRestored(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                       std::int64_t ordinal) = 0;
  // The inventory stored with the application's event seq.
  virtual Result<NativeInventory> GetNativeInventory(const Context& ctx,
                                                     const modwire::NativeApplicationBinding& binding,
                                                     std::uint64_t seq) = 0;

  // ---- application events and their delivery

  // Records the next event of its application at now, after every check of
  // the stored state (sequence, status rule, file and permission steps,
  // inventory coverage, package results), and advances the application and,
  // when it is the current one, the head. The same event again returns the
  // stored entry; another one at a used sequence is ErrConflict.
  virtual Result<NativeOutbox> RecordNativeEvent(const Context& ctx, const hostcontrol::NativeApplicationEvent& event,
                                                 const std::optional<NativeInventory>& inventory, Time now) = 0;
  virtual Result<NativeOutbox> NativeEvent(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                           std::uint64_t seq) = 0;
  // The application's unacknowledged events in sequence order, at most
  // limit (1 to 1000).
  virtual Result<std::vector<NativeOutbox>> PendingNativeApplicationEvents(
      const Context& ctx, const modwire::NativeApplicationBinding& binding, std::uint64_t limit) = 0;
  // The oldest unacknowledged event of each application once it is due at
  // now, by due time and application, at most limit (1 to 1000).
  virtual Result<std::vector<NativeOutbox>> PendingNativeEvents(const Context& ctx, Time now,
                                                                std::uint64_t limit) = 0;
  // Counts one failed delivery of the event seen with expected_attempts and
  // moves its next attempt to next (never earlier).
  virtual Error ScheduleNativeRetry(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                    std::uint64_t seq, const domain::Digest& event_sha256,
                                    std::uint64_t expected_attempts, Time next) = 0;
  // Stores the control server's acknowledgement, in sequence order; the
  // byte-identical one again succeeds.
  virtual Error AcknowledgeNativeEvent(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                       const hostcontrol::NativeEventAck& ack) = 0;
  // Binds a signed native recovery command (revision and digest) to an
  // application that waits in RECOVERY_REQUIRED; the same claim again
  // succeeds unwritten.
  virtual Error ClaimNativeRecovery(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                    std::uint64_t revision, const domain::Digest& command_sha256,
                                    const domain::Digest& snapshot_sha256, const domain::Digest& journal_sha256) = 0;

  // ---- trust floors

  // The highest trust revision accepted in scope (TEST or PRODUCTION); 0
  // before any.
  virtual Result<domain::Decimal> TrustFloor(const Context& ctx, const std::string& scope) = 0;
  // Raises the scope's floor to the evidence's revision; a lower revision is
  // ErrConflict and the floor stays.
  virtual Error RememberTrust(const Context& ctx, const std::string& scope, const signing::Evidence& evidence) = 0;
};

}  // namespace qb::modmanager::journal
