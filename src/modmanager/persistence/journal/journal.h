// The mod journal: the mod manager's own SQLite database (journal.sqlite3 in a
// private directory the caller prepares). It records every mod operation on a
// game instance and the recovery gate that keeps an instance to one
// unfinished operation. The journal has no threads; its calls serialise on
// its one connection and every write is one IMMEDIATE transaction.
//
//   auto j = QB_TRY(journal::Journal::Open(ctx, dir));
//   bool created = QB_TRY(j.Begin(ctx, binding, plan_sha256, generation));
//   auto last = QB_TRY(journal::LastWorkshopEvent(j, ctx, command_id));
//
// The Workshop and native records are free functions over Journal& in
// headers of their own (workshop_events.h, workshop_tickets.h,
// workshop_contents.h, native_heads.h, native_preparations.h,
// native_events.h, native_outbox.h, native_steps.h, native_permissions.h),
// so a caller includes the concern it uses and a change to one recompiles
// its users alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/sqlite/database.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/persistence/journal/ports.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/native.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/events.h"

namespace qb::modmanager::journal {

// A write that would contradict what is stored.
inline const domain::ErrorCode ErrConflict = domain::CodeOperationConflict;
inline const Error ErrCancelRequested = Error::New("模组操作已请求取消");

inline constexpr std::int64_t kApplicationID = 1363299658;  // "QBMJ"
inline constexpr std::int64_t kSchemaVersion = 14;
inline constexpr const char* kFileName = "journal.sqlite3";

// One operation, joined with the attempt row of its current attempt.
struct Operation {
  modwire::Binding Binding;
  domain::Digest PlanSHA256;
  std::optional<domain::Digest> ApplyCommandSHA256;
  std::uint64_t BaseGeneration = 0;
  std::uint64_t Generation = 0;
  domain::OperationStatus Status;
  std::optional<std::uint64_t> RecoveryRevision;
  std::uint64_t EventSeq = 0;
  friend bool operator==(const Operation&, const Operation&) = default;
};

// One planned file change of an operation. Backup, the before-image's path
// below the MOD_JOURNAL root, is present exactly when Before is.
struct StepSpec {
  std::uint64_t Ordinal = 0;  // 1 to 100000
  ManagedPath Target;         // root INSTALL or CONFIG
  std::optional<domain::Digest> Before;
  std::optional<domain::Digest> After;
  std::optional<domain::RelativePath> Backup;
  friend bool operator==(const StepSpec&, const StepSpec&) = default;
};

// PLANNED, INTENT, APPLIED or RESTORED.
using StepState = std::string;

struct Step : StepSpec {
  StepState State;
  friend bool operator==(const Step&, const Step&) = default;
};

// What recovery restores: the baseline and every step with its state. SHA256
// depends only on the operation's identity, plan digest, base generation,
// baseline and step definitions, so it survives a crash and a restart.
struct RecoveryPlan {
  BeforeManifest Before;
  std::vector<Step> Steps;
  domain::Digest SHA256;
  friend bool operator==(const RecoveryPlan&, const RecoveryPlan&) = default;
};

// The recovery revision a recovery attempt starts from and the digest of the
// signed command that authorised it.
struct RecoveryClaim {
  std::uint64_t PreviousRevision = 0;
  domain::Digest CommandSHA256;
  friend bool operator==(const RecoveryClaim&, const RecoveryClaim&) = default;
};

// Where an operation stands for a state synchronisation: the operation and
// the event of its last persisted receipt, none before its first receipt.
struct OperationSnapshot {
  journal::Operation Operation;
  std::optional<modwire::Event> Event;
};

// The load state of every package of an instance's set as one game run
// showed it.
struct LoadObservation {
  domain::ID InstanceID;
  domain::Decimal Generation;
  std::string RunID;  // 20 digits, "-", 16 lower-case hex digits
  Time ObservedAt{};
  std::map<std::string, domain::LoadState> States;  // by package reference
  friend bool operator==(const LoadObservation&, const LoadObservation&) = default;
};
QB_JSON_FIELDS(LoadObservation, field("instance_id", &LoadObservation::InstanceID),
               field("generation", &LoadObservation::Generation), field("run_id", &LoadObservation::RunID),
               field("observed_at", &LoadObservation::ObservedAt), field("states", &LoadObservation::States));

class Journal {
 public:
  Journal() = default;
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;

  // dir is the journal's directory, held by the caller from a trusted
  // anchor. Creates journal.sqlite3 (0600) in it when missing, brings its
  // schema to the current version and switches it to write-ahead logging.
  // The journal reaches its files through its own copy of that handle for
  // as long as it is open, never through the directory's path.
  static Result<Journal> Open(const Context& ctx, const fs::Dir& dir);
  // Closes the handle; no checkpoint.
  Error Close();

  // Runs fn(sqlite::Tx&) in an IMMEDIATE transaction on the connection:
  // committed when fn succeeds, rolled back when it fails. fn returns Error
  // or Result<T>.
  template <typename F>
  auto Transact(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, sqlite::Tx&> {
    return db_.Transact(ctx, std::forward<F>(fn));
  }
  // Runs fn(sqlite::Connection&) holding the connection, outside a
  // transaction (single reads, or a step that manages its own).
  template <typename F>
  auto With(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, sqlite::Connection&> {
    return db_.With(ctx, std::forward<F>(fn));
  }

  // ---- operations and the recovery gate

  // The operation; sqlite::ErrNoRows when there is none.
  Result<Operation> GetOperation(const Context& ctx, const domain::ID& operation_id);
  // Starts an operation QUEUED with attempt 1 and takes its instance's gate.
  // True only when this call created it; an identical repeat is false.
  Result<bool> Begin(const Context& ctx, const modwire::Binding& binding, const domain::Digest& plan_sha256,
                     std::uint64_t generation);
  Result<bool> BeginApply(const Context& ctx, const modwire::Binding& binding, const domain::Digest& plan_sha256,
                          const domain::Digest& apply_command_sha256, std::uint64_t generation);
  // Nothing when the instance's gate is held by this unfinished operation;
  // ErrConflict otherwise.
  Error Hold(const Context& ctx, const domain::ID& instance_id, const domain::ID& operation_id);
  // The gate's operation, or an empty ID when the instance has no gate.
  Result<domain::ID> GateOwner(const Context& ctx, const domain::ID& instance_id);

  // The gate-holding operations, one per gated instance, ordered by instance
  // ID after after_instance (empty: from the start); limit 1 to 1000.
  Result<std::vector<Operation>> BlockedOperations(const Context& ctx, const domain::ID& after_instance,
                                                   std::uint64_t limit);
  // Whether the command already carries an attempt: true for this host,
  // instance and sequence; false for an unknown command; false with
  // ErrConflict when the command is known with other values.
  Result<bool> HasCommandAttempt(const Context& ctx, const domain::ID& command_id, const domain::ID& host_id,
                                 const domain::ID& instance_id, std::uint64_t sequence);

  // ---- file steps

  // Appends the operation's planned steps (ordinals following on from those
  // stored) while it is VALIDATING; stored steps must be repeated exactly.
  Error PrepareSteps(const Context& ctx, const modwire::Binding& binding, const std::vector<StepSpec>& steps);
  Error PrepareStep(const Context& ctx, const modwire::Binding& binding, const StepSpec& step);
  // Steps with an ordinal above after_ordinal (0 to 100000), ascending, at
  // most limit (1 to 1000).
  Result<std::vector<Step>> Steps(const Context& ctx, const domain::ID& operation_id, std::uint64_t after_ordinal,
                                  std::uint64_t limit);
  // PLANNED to INTENT while COMMITTING, once the previous step is APPLIED;
  // ErrCancelRequested while a cancellation is pending. False when the step
  // already was INTENT or APPLIED.
  Result<bool> BeginStep(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);
  // INTENT to APPLIED while COMMITTING.
  Error MarkApplied(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);
  // MarkApplied of ordinal and BeginStep of the step after it, in one
  // transaction: a commit that goes straight on to the next step waits for
  // one journal commit between them instead of two. The mark is kept when
  // the intent is refused (a pending cancellation, a conflict); the intent's
  // refusal is then the answer, as BeginStep would answer it after the mark.
  Result<bool> MarkAppliedAndBegin(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);
  // INTENT or APPLIED to RESTORED while ROLLING_BACK, last step first.
  Error MarkRestored(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal);
  // MarkRestored of each ordinal in the order given, in one transaction: a
  // rollback marks its steps once every file is back and confirmed, one
  // after another with nothing between them. The first refusal ends the
  // list and is the answer; the marks before it stand.
  Error MarkRestoredSteps(const Context& ctx, const modwire::Binding& binding,
                          const std::vector<std::uint64_t>& ordinals);

  // ---- cancellation

  // Stores the cancel command of binding (its attempt 1). True when stored,
  // now or by an identical earlier call; false when the operation is already
  // past cancelling (rolling back, needing recovery or finished).
  Result<bool> RequestCancellation(const Context& ctx, const modwire::Binding& cancel,
                                   const domain::Digest& command_sha256);
  // ErrCancelRequested when a cancellation is pending for this attempt.
  Error CheckCancellation(const Context& ctx, const modwire::Binding& binding);

  // ---- receipts and actual heads

  // The stored receipt; sqlite::ErrNoRows when there is none.
  Result<journal::Receipt> Receipt(const Context& ctx, const domain::ID& operation_id, std::uint64_t seq);
  // Unacknowledged receipts of the operation's current attempt with a
  // sequence above after, ascending, at most limit (1 to 1000).
  Result<std::vector<std::uint64_t>> PendingSequences(const Context& ctx, const domain::ID& operation_id,
                                                      std::uint64_t after, std::uint64_t limit);
  // The control server's acknowledgement of a receipt's digest. Idempotent.
  Error Acknowledge(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq, const domain::Digest& sum);
  // The execution layer persisted the terminal result of this terminal
  // receipt. With both marks on the operation's last receipt the instance's
  // gate is released. Idempotent.
  Error ConfirmCompletion(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                          const domain::Digest& sum);
  // The instance's current set; sqlite::ErrNoRows for an instance that never
  // had committed mods.
  Result<ActualSet> Actual(const Context& ctx, const domain::ID& instance_id);

  // ---- recovery baselines, claims and plans

  // Stores the operation's before-manifest once, while it is VALIDATING; the
  // same paths in any order repeat it.
  Error FreezeBefore(const Context& ctx, const modwire::Binding& binding, const BeforeManifest& manifest);
  // The operation's recovery plan; ErrConflict when the baseline is damaged
  // or does not fit the steps.
  Result<journal::RecoveryPlan> RecoveryPlan(const Context& ctx, const Operation& op);
  // The newest receipt of the binding's attempt, for answering a repeated
  // command. Attempts from 2 on name the recovery command that claimed them.
  Result<journal::Receipt> AttemptReceipt(const Context& ctx, const modwire::Binding& binding,
                                          const std::optional<domain::Digest>& command_sha256);

  // ---- advance of operations

  // Validates and appends the receipt and moves the operation to its event
  // in one transaction; returns the receipt as stored. Repeating an identical
  // body while the operation stands at its binding returns the stored
  // receipt and writes nothing.
  Result<journal::Receipt> Record(const Context& ctx, const ReceiptBody& body);
  // The first ROLLING_BACK receipt of a recovery attempt (2 or more), stored
  // with the claim of the command that authorised it.
  Result<journal::Receipt> RecordRecoveryAttempt(const Context& ctx, const ReceiptBody& body,
                                                 const RecoveryClaim& claim);

  // ---- snapshot and trust watermarks

  // The operation named by a SyncState command's binding, a later command of
  // its current attempt, read in one transaction with its last receipt.
  Result<OperationSnapshot> Snapshot(const Context& ctx, const modwire::Binding& binding);
  // The highest trust revision accepted in scope (TEST or PRODUCTION); 0
  // before any.
  Result<domain::Decimal> TrustFloor(const Context& ctx, const std::string& scope);
  // Raises the scope's floor to the evidence's revision; a lower revision is
  // ErrConflict and the floor stays.
  Error RememberTrust(const Context& ctx, const std::string& scope, const signing::Evidence& evidence);

  // ---- load observations

  // Stores the observation when it is the newest of its instance; an older
  // one succeeds and changes nothing. Its states must cover exactly the
  // packages of the instance's current set.
  Error RecordLoadObservation(const Context& ctx, const LoadObservation& observation);
  // The stored observation of run while it describes the instance's current
  // generation; sqlite::ErrNoRows otherwise.
  Result<LoadObservation> CurrentLoadObservation(const Context& ctx, const domain::ID& instance_id,
                                                 const std::string& run_id);

  // ---- local protection of an instance's mod roots, and purge

  // Whether exactly this protection (host, ownership revision above 0,
  // roots digest) is complete: false when there is none or it is pending;
  // a legacy protection without a roots digest answers accept_legacy;
  // CodePlanStale when the stored one differs.
  Result<bool> LocalProtectionComplete(const Context& ctx, const domain::ID& instance_id, const domain::ID& host_id,
                                       const domain::Decimal& ownership_revision,
                                       const domain::Digest& roots_sha256, bool accept_legacy);
  // Records the protection as pending before anything on disk changes. A
  // repeat while pending, or the upgrade of a legacy row of the same host
  // and revision, succeeds; anything else is ErrConflict.
  Error BeginLocalProtection(const Context& ctx, const domain::ID& instance_id, const domain::ID& host_id,
                             const domain::Decimal& ownership_revision, const domain::Digest& roots_sha256);
  // Marks that pending protection complete; ErrConflict otherwise.
  Error CompleteLocalProtection(const Context& ctx, const domain::ID& instance_id, const domain::ID& host_id,
                                const domain::Decimal& ownership_revision, const domain::Digest& roots_sha256);
  // Whether the instance is under local protection. A pending (interrupted)
  // protection is the error CodeRecoveryRequired, so that nothing runs on
  // the instance until it is completed. A malformed ID is false.
  Result<bool> LocalProtectionRequired(const Context& ctx, const domain::ID& instance_id);
  // The roots digest of the instance's complete, non-legacy protection;
  // sqlite::ErrNoRows without one.
  Result<domain::Digest> LocalProtectionRoots(const Context& ctx, const domain::ID& instance_id);
  // Replaces the roots digest of a complete protection; a repeat succeeds.
  Error RebindLocalProtection(const Context& ctx, const domain::ID& instance_id, const domain::Digest& old_roots,
                              const domain::Digest& new_roots);
  // Whether any instance has a recovery gate, a pending local protection or
  // a blocked native head: the whole host then waits for mod recovery.
  Result<bool> HasLifecycleRecovery(const Context& ctx);
  // Whether the instance has owned files, a local protection or a native
  // head, any of which a move of its storage root would break.
  Result<bool> HasRelocationProtection(const Context& ctx, const domain::ID& instance_id);
  // Deletes every row of a deleted instance (its Workshop records and the
  // trust watermarks stay), in one transaction.
  Error PurgeDeletedInstance(const Context& ctx, const domain::ID& instance_id);

  // ---- staging clean-up

  // Whether the instance's leftover stage directories may be removed: it
  // has at least one operation, every one of them terminal, no pending
  // local protection and no blocked native head. ErrInvalidValue for an
  // invalid ID.
  Result<bool> TerminalStagingAllowed(const Context& ctx, const domain::ID& instance_id);

  // The raw handle, for tests and for the other journal areas of this package.
  sqlite::Database& DB() { return db_; }

 private:
  explicit Journal(sqlite::Database db) : db_(std::move(db)) {}
  Result<bool> begin(const Context& ctx, const modwire::Binding& binding, const domain::Digest& plan_sha256,
                     const std::optional<domain::Digest>& apply_sha256, std::uint64_t generation);
  Result<bool> changeStep(const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal,
                          const char* operation_state, const char* step_state, const std::string& update);

  Error confirm(const Context& ctx, const modwire::Binding& binding, std::uint64_t seq, const domain::Digest& sum,
                bool acknowledge);

  sqlite::Database db_;
};

}  // namespace qb::modmanager::journal
