// Helpers shared by the journal's areas; not for other packages.
#pragma once

#include "base/encoding/bytes.h"
#include "base/json/json.h"
#include "base/sqlite/sqlite.h"
#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/cancellation.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/load_observations.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/persistence/journal/native_events.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/persistence/journal/steps.h"
#include "modmanager/persistence/journal/terminal_staging.h"
#include "modmanager/journalrecords/workshop.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "modmanager/persistence/journal/workshop_tickets.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::journal {

// Nothing when the statement changed exactly one row; ErrConflict when a
// guard let it change none (or several); the statement's own error first.
Error requireOne(sqlite::Connection& conn, const Error& exec_err);

// Brings the schema to kSchemaVersion or refuses the file; runs inside the
// opening transaction.
Error migrate(sqlite::Tx& tx);

// The form of a game run identifier: 20 digits, "-", 16 lower-case hex
// digits.
bool observedConsoleRun(std::string_view run);

// The statements that build a journal at version (1 to 14) from an empty
// file, as a journal of that version would have been written.
std::string schemaThrough(std::int64_t version);

// The shared operation reader; ErrNotFound when absent.
Result<Operation> getOperation(sqlite::Connection& conn, const domain::ID& operation_id);

// Begin and BeginApply: starts the operation with the apply command's
// digest when there is one.
Result<bool> beginOperation(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                            const domain::Digest& plan_sha256, const std::optional<domain::Digest>& apply_sha256,
                            std::uint64_t generation);

// The common move of a file step: the operation must be in operation_state
// and the step in step_state; update is the statement that moves it.
Result<bool> changeStep(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal,
                        const char* operation_state, const char* step_state, const std::string& update);

// Record, RecordRecoveryAttempt and RecordPrepared: the receipt appended
// with the recovery claim or the native preparation it carries.
Result<Receipt> recordReceipt(Journal& journal, const Context& ctx, const ReceiptBody& body,
                              const std::optional<RecoveryClaim>& claim,
                              const NativePreparation* preparation = nullptr);

// Acknowledge (acknowledge true) and ConfirmCompletion: one mark on a
// receipt, releasing the gate once both marks are on the operation's last.
Error confirmReceipt(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                     const domain::Digest& sum, bool acknowledge);

// Inserts the binding's attempt row; ErrConflict when the attempt or its
// command is already stored.
Error insertAttempt(sqlite::Tx& tx, const modwire::Binding& binding);

// Nothing when the binding is the current attempt of its operation and the
// operation is in state; ErrConflict otherwise (also when it is missing).
Error requireState(sqlite::Tx& tx, const char* state, const modwire::Binding& binding);

// ErrCancelRequested when a cancel command later than the binding's command
// is stored for this first attempt.
Error checkCancellation(sqlite::Connection& conn, const modwire::Binding& binding);

// The cancellation rule of a recorded state change from stored to next:
// CANCELED and a CANCELLATION rollback need a pending cancellation (else
// ErrConflict); entering COMMITTING, SUCCEEDED, FAILED_UNCHANGED or a
// rollback from COMMITTING for another cause is refused while one is pending.
Error checkCancelTransition(sqlite::Tx& tx, const Operation& stored, const domain::OperationStatus& next);

// The check of a file step.
Error validateStep(const StepSpec& step, const domain::ID& operation_id);


// One receipt row (body, digest, acknowledged, completion_confirmed), its
// digest verified before the body is decoded.
Result<Receipt> scanReceipt(sqlite::Statement& st);
Result<Receipt> getReceipt(sqlite::Connection& conn, const domain::ID& operation_id, std::uint64_t seq);
// The receipt the instance's actual head points at; ErrNotFound
// without a head.
Result<Receipt> readActual(sqlite::Connection& conn, const domain::ID& instance_id);
// Moves the actual head for a body that carries a set, inside the recorder's
// transaction; before is the operation as it stood before the advance.
Error saveActual(sqlite::Tx& tx, const Operation& before, const ReceiptBody& body);

// Nothing when the binding's attempt was claimed by this recovery command;
// ErrConflict for another or none.
Error checkRecoveryClaim(sqlite::Connection& conn, const modwire::Binding& binding, const domain::Digest& command_sha256);

// Step ordinals run 1 to 100000; counters, generations and revisions stop
// at 2^63-1.
inline constexpr std::int64_t kMaxOrdinal = 100000;
inline constexpr std::uint64_t kMaxCounter = domain::kMaxDecimal;

// ---- native records: JSON bodies of at most 8 MiB with their SHA-256.

inline constexpr std::size_t kMaxNativeBody = 8 * 1024 * 1024;

struct NativeEncoded {
  std::string body;
  std::string sum;
};

template <class T>
Result<NativeEncoded> nativeEncode(const T& record) {
  std::string body = QB_TRY(json::Marshal(record));
  if (body.size() > kMaxNativeBody) return Fail(domain::ErrInvalidValue);
  std::string sum = digest(body);
  return NativeEncoded{std::move(body), std::move(sum)};
}

// A body whose size or digest does not verify is a conflict; one that is no
// canonical JSON or holds a key the record lacks fails decoding.
template <class T>
Result<T> nativeDecode(const std::string& body, const std::string& sum) {
  if (body.empty() || body.size() > kMaxNativeBody || digest(body) != sum) return Fail(ErrConflict.AsError());
  QB_CHECK(signing::CanonicalJSON(body, kMaxNativeBody));
  return json::Unmarshal<T>(body, json::DecodeOptions::Strict());
}

// The one row (body, digest) that sql selects with args, decoded.
template <class T, class... Args>
Result<T> nativeRead(sqlite::Connection& c, const std::string& sql, const Args&... args) {
  auto row = c.QueryOne<encoding::Bytes, std::string>(sql, args...);
  if (!row) return Fail(row.error());
  const auto& [body, sum] = *row;
  return nativeDecode<T>(std::string(body.begin(), body.end()), sum);
}

// The application row by its ID; ErrNotFound when absent.
Result<NativeApplication> readNativeApplicationRow(sqlite::Connection& c, const domain::ID& application_id);
// The application row of the binding, whose stored binding must equal it
// field for field (ErrConflict otherwise).
Result<NativeApplication> readNativeApplication(sqlite::Connection& c, const modwire::NativeApplicationBinding& binding);
// Inserts (create) or rewrites exactly one application row.
Error writeNativeApplication(sqlite::Tx& tx, const NativeApplication& app, bool create);

// The package refs an application's inventories may name: its target's, its
// baseline head's and those of the last applied application the baseline
// names (which must belong to the same instance, host and account).
Result<std::set<domain::ID>> nativeApplicationOwners(sqlite::Connection& c, const NativeApplication& app);

Result<NativeHead> readNativeHead(sqlite::Connection& c, const domain::ID& instance_id);
Error writeNativeHead(sqlite::Tx& tx, const NativeHead& head);
// The native set digest of a set in its stored encoding.
Result<domain::Digest> nativeSetDigest(const ActualSet& set);
// Moves the head to the set's generation inside the caller's transaction;
// the rules of Journal::PrepareNative.
Error prepareNative(sqlite::Tx& tx, const domain::ID& instance_id, const domain::ID& host_id,
                    const domain::ID& account_id, std::uint64_t expected_revision, const ActualSet& set,
                    const domain::Digest& policy_sha256);

// Saves a native preparation with its receipt, after the actual head moved.
Error saveNativePreparation(sqlite::Tx& tx, const ReceiptBody& body, const NativePreparation& preparation);

// ---- Workshop acquisition

// An acquisition event in the one form the journal stores and sends.
Result<encoding::Bytes> encodeWorkshopEvent(const modwire::AcquisitionEvent& event);
// Stores the event as its command's next one, inside the caller's
// transaction; the rules of Journal::RememberWorkshopEvent.
Result<WorkshopEvent> rememberWorkshopEvent(sqlite::Tx& tx, const modwire::AcquisitionEvent& event);
// The lowest number the binding's next acquisition events may follow:
// floor raised to the newest event of a ticket of its attempt and of its
// command. ErrConflict when two more numbers no longer fit.
Result<std::uint64_t> workshopSequenceAfter(sqlite::Connection& c, const modwire::Binding& binding, std::uint64_t floor);
// The sealed content of the binding's attempt: MOD_NOT_FOUND without one,
// MOD_RECOVERY_REQUIRED for a damaged body, ErrConflict when another
// command holds the attempt.
Result<WorkshopContent> workshopContent(sqlite::Connection& c, const modwire::Binding& binding);
// Stores the content with its "SEALING" and "SEALED" events after the
// binding's newest number and after, inside the caller's transaction; an
// identical content already stored comes back unwritten.
Result<WorkshopContent> rememberWorkshopContent(sqlite::Tx& tx, const WorkshopContent& content, std::uint64_t after);

// ---- native permission plans, events and their inventories

// The application's frozen permission plan, its row digest equal to the
// application's PermissionSHA256 (ErrConflict otherwise); ErrNotFound
// without a row.
Result<managedpaths::NativePermissionPlan> readNativePermissionPlan(sqlite::Connection& c,
                                                                    const NativeApplication& app);
// One permission step row with the digest it was read under.
struct StoredPermissionStep {
  managedpaths::NativePermissionStep Step;
  std::string Digest;
};
Result<StoredPermissionStep> readNativePermissionStep(sqlite::Connection& c, const domain::ID& application,
                                                      std::int64_t ordinal);
// Rewrites a step while its stored digest is still the one read.
Error rewriteNativePermissionStep(sqlite::Tx& tx, const domain::ID& application, std::int64_t ordinal,
                                  const managedpaths::NativePermissionStep& step, const std::string& read_digest);
// What an event of kind demands of the application's permission steps.
Error checkNativePermissions(sqlite::Tx& tx, std::string_view kind, const NativeApplication& app);

// One outbox entry, its body verified and naming this application and
// sequence (ErrConflict otherwise); ErrNotFound when absent.
Result<NativeOutbox> nativeEvent(sqlite::Connection& c, const domain::ID& application, std::uint64_t seq);
// Two optional digests are the same when both are absent or both equal.
inline bool sameNativeDigest(const std::optional<domain::Digest>& a, const std::optional<domain::Digest>& b) {
  return a == b;
}

// Unix microseconds, as the outbox stores its times.
std::int64_t nativeMicros(Time t);

// Checks and stores the inventory an event of the application reports.
Error saveNativeInventory(sqlite::Tx& tx, const NativeApplication& app,
                          const hostcontrol::NativeApplicationEvent& event,
                          const std::optional<NativeInventory>& inventory);

}  // namespace qb::modmanager::journal
