// The commit executor: the only road by which a signed mod plan reaches a
// game instance's files. A run authorises the command, reads the frozen
// plan into a checked set, plans one file step per touched file, saves a
// before-image of every file it will overwrite under MOD_JOURNAL, applies
// the steps in ordinal order under the journal's step states, and on a
// failure while writing rolls every step back from the before-images.
//
// Every file is reached through the instance's file port (InstanceFiles);
// nothing here opens a path. The executor keeps no state between calls and
// runs on its caller's thread, under the instance's mutation lease.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/metrics/metrics.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/journalrecords/commit_journal.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/operation.h"
#include "modmanager/journalrecords/receipt.h"
#include "modmanager/journalrecords/recovery_plan.h"
#include "modmanager/journalrecords/step.h"
#include "modmanager/planner/plan.h"
#include "modmanager/ports/ports.h"
#include "modmanager/signing/plan.h"
#include "modmanager/signing/verifier.h"
#include "modmanager/wire/commands.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::commit {

using domain::Decimal;
using domain::Digest;
using domain::ID;
using ports::ManagedPath;

// The largest file a commit reads, hashes or writes.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{8} << 30;
// Clean-up and outcome recording outlive the caller's cancellation by this.
inline constexpr Duration kDetachedLimit = std::chrono::seconds(30);

class Batch;
struct frozenSet;

// The Workshop package a native plan's Workshop evidence binds: the member
// of the native deployment that carries the sealed item.
struct workshopBinding {
  ID PackageRef;
  ID SourceID;  // of the binding's source reference
  std::string PackageID;
  std::string Version;
  Digest ContentSHA256;  // the tree digest of the sealed item
  json::RawJSON Package;  // its native package record
};

// A native package bound to exact content (a catalog qualification of the
// integration, or a package delivered with the plan).
struct nativeBinding {
  integration::Reference Source;
  ID PackageRef;
  std::string PackageID;
  std::string Version;
  std::string ContentRevision;
  json::RawJSON Package;  // its native package record
};

// What the Palworld package model is asked to describe: a staged catalog
// package, which it refuses when the tree does not fit its declaration.
struct nativeDescription {
  const integration::Document* Material = nullptr;
  integration::Reference Source;
  domain::PackageIdentity Identity;
  std::string VersionID;
  Digest ContentSHA256;  // the package's artifact digest
  std::string ContentRevision;
  std::string Info;  // the plan's Info.json bytes
  struct file {
    std::string Path;  // below the package's directory
    std::int64_t Size = 0;
    Digest SHA256;
  };
  std::vector<file> Files;
};

// The checks of a native plan against the documents it was made from, as
// the planner and the Palworld deployment model provide them. The executor
// holds one only when native plans are supported; a native plan, or a
// native batch operation, refuses with MOD_CAPABILITY_UNAVAILABLE when the
// check it needs is not set.
struct NativeChecks {
  // MOD_PLAN_STALE when the Workshop evidence binds no deployment member.
  std::function<Result<workshopBinding>(const planner::PlanDocument&)> WorkshopPlanBinding;
  std::function<bool(const integration::Document&)> IsNativeIntegration;
  std::function<Error(const planner::PlanDocument&, const integration::Document&)> NativeExecutionPolicy;
  std::function<Result<Digest>(const planner::PlanDocument&)> NativeBasePolicyDigest;
  std::function<Result<std::vector<nativeBinding>>(const integration::Document&)> NativeBindings;
  std::function<Result<std::vector<nativeBinding>>(const planner::PlanDocument&)> DynamicPlanBindings;
  std::function<Result<std::vector<nativeBinding>>(const planner::PlanDocument&)> RetainedPlanBindings;
  std::function<Error(const Context&, const nativeDescription&)> Describe;
};

// The planner's own native bindings and policy checks, and the Palworld
// package model's description of staged catalogue packages.
NativeChecks PlannerNativeChecks();

// The instance's files as the preparing families see them: read only, and
// only below the official roots.
// The listing and the native configuration facts are optional roles of
// the host's files: null where it does not offer them, and whoever needs
// one refuses.
class readOnlyFiles {
 public:
  explicit readOnlyFiles(ports::InstanceFiles& files, ports::InventoryFiles* inventory = nullptr,
                         ports::NativeConfigurationFacts* native = nullptr)
      : files_(files), inventory_(inventory), native_(native) {}
  // MOD_INVALID_INPUT for a target outside INSTALL and CONFIG; otherwise
  // the port's answer unchanged.
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ManagedPath& target,
                                                  const Decimal& maximum) const;
  ports::InventoryFiles* InventoryFiles() const { return inventory_; }
  ports::NativeConfigurationFacts* NativeConfigurationFacts() const { return native_; }

 private:
  ports::InstanceFiles& files_;
  ports::InventoryFiles* inventory_;
  ports::NativeConfigurationFacts* native_;
};

// What the release runtime's preparation callback is given.
struct Preparation {
  planner::PlanDocument Document;
  journal::ActualSet Before;
  domain::InstanceContext Instance;  // the facts of the grant in the plan
  ports::GameIdentity Identity;
  const readOnlyFiles* Files = nullptr;
};

// Gives the managed storage bound to a held lease.
using StorageFunc = std::function<Result<ports::ManagedStorage*>(ports::MutationLease&)>;
// Reserves disk space for a transaction; the function it gives releases it.
using ReserveFunc = std::function<Result<std::function<void()>>(const Context&, const ID&, std::uint64_t)>;

// The collaborators of a commit. Each one marked required must be set; a
// call that needs one that is missing refuses with
// MOD_CAPABILITY_UNAVAILABLE instead of running without it.
struct Executor {
  ports::InstanceAccess* Access = nullptr;  // required
  ports::MutationLocker* Locker = nullptr;  // required
  StorageFunc Storage;                      // required
  // The journal the commit records every step in, through its commit port;
  // lives as long as the executor.
  journal::CommitJournal& Journal;
  // Receipts in RECOVERY_REQUIRED carry the recovery plan's digest.
  bool RecoveryEvidence = false;
  const signing::Verifier* Verifier = nullptr;                               // required
  std::function<Result<Decimal>(const Context&)> TrustFloor;                 // required
  std::function<Error(const Context&, const signing::Evidence&)> RememberTrust;  // required
  ReserveFunc Reserve;                                                       // required
  std::function<Error(const Context&, const Preparation&, Batch&)> Prepare;  // required
  // Required: the stamps of receipts and sets, and the bounds of a commit,
  // its resume and its detached records, run on it. Lives as long as the
  // executor.
  const qb::Clock* Clock = nullptr;
  std::function<void()> OnReceiptRecorded;                                   // optional
  const NativeChecks* Native = nullptr;  // optional: without it native plans refuse
  // Carried in the context of every call, so that each record of an
  // operation (its stage lengths among them) goes through it with the
  // operation's fields; the discarding one writes none.
  log::Logger Logger;
  // Optional: where the stage lengths are measured; none: nowhere. Lives as
  // long as the executor.
  metrics::Metrics* Meter = nullptr;

  Time Now() const { return Clock->Now(); }

  // ---- entry points (apply.cpp, cancel.cpp)

  // Applies a signed plan to a stopped instance as one journaled
  // transaction; a repeated command is answered from the journal. The
  // receipt is set whenever the journal holds an outcome to return, also
  // beside an error.
  std::pair<std::optional<journal::Receipt>, Error> Apply(const Context& ctx, const struct Request& request) const;

  // Stores a CancelOperation command for the running transaction to notice
  // at its next check; false when the operation is already past cancelling.
  Result<bool> RequestCancel(const Context& ctx, const struct CancellationRequest& request) const;

  // ---- plan authorisation (authorize.cpp)

  // The caller's grant, the plan's signature and the trust floor checked
  // once more; the verified plan authorization.
  Result<signing::PlanAuthorization> authorize(const Context& ctx, const struct Request& request) const;

  // ---- ownership baseline (reconcile.cpp)
  // The instance's committed state, proved to be the state the plan was
  // made against.
  Result<journal::ActualSet> readBaseline(const Context& ctx, const ID& instance, std::uint64_t generation,
                                          const planner::PlanDocument& plan) const;

  // ---- native baseline (batch_native.cpp)
  // For a first native install: the native directories are empty and the
  // instance's native head is created from the plan. inventory is the
  // instance files' listing capability (null: MOD_CAPABILITY_UNAVAILABLE).
  Error initializeNativeBaseline(const Context& ctx, const frozenSet& plan, journal::ActualSet before,
                                 ports::InventoryFiles* inventory) const;
  // The instance's native head is still the one the plan was made against.
  Error checkNativeBaseline(const Context& ctx, const frozenSet& plan, const ID& instance,
                            std::uint64_t generation) const;

  // ---- rollback and restore (rollback.cpp)

  // Opens the rollback of op under binding: a ROLLING_BACK receipt with the
  // next recovery revision, claimed by a signed resume when claim is given.
  Result<journal::Operation> beginRollback(const Context& ctx, const journal::Operation& op,
                                           const modwire::Binding& binding,
                                           const std::optional<journal::RecoveryClaim>& claim) const;
  // Restores every touched file from its before-image and records the
  // rolled-back outcome; parks the operation in RECOVERY_REQUIRED when that
  // cannot be done. The receipt is set whenever one was recorded.
  std::pair<std::optional<journal::Receipt>, Error> finishRollback(
      const Context& ctx, const journal::Operation& op, ports::MutationLease& lease, ports::InstanceFiles& files,
      ports::RecoveryFiles* recovery, const std::optional<journal::RecoveryPlan>& authorised,
      const Error& cause) const;
  // The committed state that a failed operation returns to.
  Result<journal::ActualSet> baseline(const Context& ctx, const journal::Operation& op) const;
  Result<journal::Receipt> requireRecovery(const Context& ctx, const journal::Operation& op) const;
  Result<journal::Receipt> recordRecoveryResult(const Context& ctx, const journal::Operation& op,
                                                const domain::OperationState& state,
                                                const std::optional<journal::ActualSet>& actual,
                                                const std::optional<domain::ModError>& fault) const;
  Error restore(const Context& ctx, const journal::Operation& op, ports::MutationLease& lease,
                ports::InstanceFiles& files, ports::RecoveryFiles* recovery, const journal::RecoveryPlan& plan,
                const journal::ActualSet& baseline, bool reserve) const;
  Result<std::function<void()>> reserveRestore(const Context& ctx, const ID& instance, ports::InstanceFiles& files,
                                               const std::vector<journal::Step>& pending) const;
  // ---- settling a run (transaction.cpp)

  // Records a run that ends before it wrote a file: FAILED_UNCHANGED with
  // the cause as its fault, or CANCELED when a cancel request is pending.
  Result<journal::Receipt> finishUnchanged(const Context& ctx, const Error& cause, const journal::Operation& op,
                                           const journal::ActualSet& before) const;
  // The answer to a repeated ApplyPlan command. answered is false only when
  // the journal has no such operation.
  struct replayed {
    bool answered = false;
    std::optional<journal::Receipt> receipt;
    Error err;
  };
  replayed replay(const Context& ctx, const Digest& plan, const Digest& fingerprint, std::uint64_t base,
                  const modwire::Binding& binding) const;

  // ---- start-up settlement and receipt replay (settlement.cpp)

  using visitFunc = std::function<Error(const Context&, const journal::Operation&)>;
  // Brings every gated operation to a stable state without touching a
  // file: unchanged when it never wrote, parked when it may have.
  Error SettleOnStartup(const Context& ctx) const;
  // Settles, then delivers every gated operation's pending receipts.
  Error RecoverOnStartup(const Context& ctx, class ReceiptSink* sink) const;
  // Every gated operation once, in instance order; each visit within 30 s
  // (WalkBlocked) or unbounded (WalkPending). One visit's failure does not
  // stop the walk; all are joined.
  Error WalkBlocked(const Context& ctx, const visitFunc& visit) const;
  Error WalkPending(const Context& ctx, const visitFunc& visit) const;
  Error walkBlocked(const Context& ctx, Duration limit, const visitFunc& visit) const;
  Error settleInterrupted(const Context& ctx, const journal::Operation& op) const;
  // Delivers the operation's unacknowledged receipts in order, after
  // persisting its terminal outcome on the host.
  Error ReplayReceipts(const Context& ctx, const ID& operation, ReceiptSink* sink) const;
  // Delivers the progress receipts of a running operation's current attempt.
  Error ReplayProgressReceipts(const Context& ctx, const ID& operation, ReceiptSink* sink) const;
  Error ReconcileCompletion(const Context& ctx, const journal::Operation& op,
                            const std::function<Error(const Context&, const journal::Receipt&)>& persist) const;

  // ---- signed recovery resume (resume.cpp)

  // Rolls back an operation parked in RECOVERY_REQUIRED under a signed
  // ResumeRecovery command; a repeat of a claimed attempt answers with the
  // stored outcome.
  std::pair<std::optional<journal::Receipt>, Error> Resume(const Context& ctx, const struct RecoveryRequest& request,
                                                           const struct RecoveryAuthority& authority) const;
  Result<signing::RecoveryAuthorization> authorizeRecovery(const Context& ctx, const RecoveryRequest& request,
                                                           const RecoveryAuthority& authority,
                                                           const journal::Operation& op,
                                                           const journal::RecoveryPlan& plan) const;

  void notifyReceipt() const {
    if (OnReceiptRecorded) OnReceiptRecorded();
  }
};

// Where receipts leave the executor; the game host implements it.
class ReceiptSink {
 public:
  virtual ~ReceiptSink() = default;
  // No error only when the server acknowledged exactly this receipt.
  virtual Error Deliver(const Context& ctx, const journal::Receipt& receipt) = 0;
  // No error only when the terminal outcome is stored as the result of the
  // host command that carried the mod command.
  virtual Error PersistCompletion(const Context& ctx, const journal::Receipt& receipt) = 0;
};

// An ApplyPlan command as the dispatcher hands it over.
struct Request {
  modwire::Command Command;  // its payload is an ApplyPlan
  signing::PlanExpectation Expected;
  ports::Principal Principal;
  std::uint32_t ProtocolMinor = 0;
  modwire::Features Features;
  std::string RoutingScope;  // "TEST" or "PRODUCTION"
};

struct RecoveryRequest {
  modwire::Command Command;  // its payload is a ResumeRecovery
  ports::Principal Principal;
  ports::AccessGrant Grant;
  std::uint32_t ProtocolMinor = 0;
  modwire::Features Features;
};

// What the node dispatcher answers for a resume.
struct RecoveryAuthority {
  std::function<Result<Decimal>(const Context&, const ID&)> OwnershipRevision;
  std::function<Result<Decimal>(const Context&)> TrustFloor;
  std::function<Error(const Context&, const signing::Evidence&)> RememberTrust;
};

struct CancellationRequest {
  modwire::Command Command;  // its payload is a CancelOperation
  ports::Principal Principal;
  ports::AccessGrant Grant;
  std::uint32_t ProtocolMinor = 0;
  modwire::Features Features;
};

// Where one package may place files, and with which family material.
struct contentRule {
  std::string family;
  ManagedPath prefix;
  std::string material;  // the intent's mapping, byte for byte
  // True: only paths strictly below prefix; false: prefix and below.
  bool descendants = false;

  bool allows(const ManagedPath& target) const;
};

// A plan read, checked and indexed for one run.
struct frozenSet {
  planner::PlanDocument document;
  std::map<std::string, planner::Resolved> after;              // by package reference
  std::map<std::string, std::vector<contentRule>> rules;       // by package reference
  std::map<ManagedPath, planner::FileIntent> previous;         // PRESERVE, REMOVE_OWNED, RECONCILE_OWNED
  std::map<ManagedPath, std::map<std::string, std::string>> fields;  // field reference → value type
  std::uint64_t stagedBytes = 0;
  std::uint64_t backupBytes = 0;
  std::uint64_t requiredBytes = 0;
  bool loaderAllowed = false;
  // A native plan's preparation as it is built and stored with the receipt,
  // the installed state the plan leads to, and the enablement file's digest
  // of the stored preparation; all absent for a plan without native part.
  std::optional<journal::NativePreparation> native;
  std::optional<journal::ActualSet> nativeTarget;
  Digest nativeActivation;
};

struct inspection {
  Digest digest;  // empty: the file is absent
  std::uint64_t size = 0;
};

// One prepared output of a batch.
struct preparedFile {
  ManagedPath target;
  Digest digest;
  std::int64_t size = 0;
  std::vector<ID> owners;
  bool mutable_ = false;
  std::optional<Digest> expected;
  bool strictBefore = false;
  // Yields exactly size bytes whose SHA-256 is digest.
  std::function<Result<std::unique_ptr<ports::ReadCloser>>()> open;
};

struct writeStep {
  journal::StepSpec spec;
  std::uint64_t size = 0;  // of the file now at the target
  preparedFile output;     // ignored for a removal
};

// One run of Apply, owned by that call.
struct transaction {
  const Executor* executor = nullptr;
  const Request* request = nullptr;
  ports::MutationLease* lease = nullptr;
  ports::InstanceFiles* files = nullptr;
  ports::RecoveryFiles* recovery = nullptr;  // set when the files offer it
  modwire::Binding binding;
  std::uint64_t generation = 0;  // the base generation
  journal::ActualSet before;
  journal::ActualSet after;
  std::vector<journal::RetainedFile> retained;
  std::map<ManagedPath, Digest> expected;  // empty digest: absent
  std::map<ManagedPath, Digest> original;  // empty digest: absent
  std::vector<writeStep> steps;
  std::vector<writeStep> backups;
  // The run of files the steps are applied through, made by the first
  // step (the steps come in path order, folder by folder); a copy of the
  // transaction makes its own.
  // The staged replacements of the steps ahead are made by the first call
  // of applySteps and dropped (with whatever they hold unpublished) when
  // the steps end or fail.
  struct runOfFiles {
    std::unique_ptr<ports::InstanceFiles> files;
    std::unique_ptr<ports::StagedReplacements> staged;
    std::size_t applied = 0;  // steps applied through staged
    std::size_t next = 0;     // the first step not yet staged
    bool begun = false;       // step applied took its intent with the mark before it
    runOfFiles() = default;
    runOfFiles(const runOfFiles&) {}
    runOfFiles& operator=(const runOfFiles&) {
      staged.reset();
      files.reset();
      applied = next = 0;
      begun = false;
      return *this;
    }
  } stepRun;
  std::uint64_t sequence = 0;
  // A native plan's preparation, stored with the receipt; absent otherwise.
  std::optional<journal::NativePreparation> native;
  ports::InventoryFiles* inventory = nullptr;  // the files' listing, when offered
  ports::NativeConfigurationFacts* nativeFacts = nullptr;  // the native facts, when offered
  // The stage being timed since its receipt was stored (none: no timer), on
  // a monotonic clock so that a clock step never shows as a stage's length.
  std::string stage;
  std::optional<std::chrono::steady_clock::time_point> stageStarted;

  // ---- native sources (batch_native.cpp)
  // The Workshop source tree on disk is exactly set's files; records each
  // file's size and digest in the preparation. observed holds what was just
  // hashed (null: nothing).
  Error confirmNativeSourcesObserved(const Context& ctx, const journal::ActualSet& set,
                                     const std::map<ManagedPath, inspection>* observed);

  // ---- file steps (file_steps.cpp)
  void addStep(const ManagedPath& target, const Digest& before, const Digest& after, std::uint64_t size,
               preparedFile output);
  Error prepareSteps(const Context& ctx, std::uint64_t budget);
  Error saveBackup(const Context& ctx, const writeStep& step);
  // Applies the steps in order up to the first count (a later call goes
  // on where the last one ended). The content of the steps ahead is staged
  // and flushed on the files' flush threads while earlier steps are
  // applied (up to the next removal, at most kStepsStagedAhead), and each
  // step in turn takes its journal intent, the rename of its staged file,
  // the read-back and its applied mark; a step followed by another within
  // count takes its mark and the next step's intent in one journal
  // transaction. A staged file whose step has no intent yet, or whose
  // intent was taken but not yet its rename, changes nothing a recovery
  // reads: it lies under a staging name only, and recovery reads targets by
  // their own names. Refuses when the files offer no staging.
  Error applySteps(const Context& ctx, std::size_t count = SIZE_MAX);
  // One step: its intent (unless begun, taken with the mark before it), its
  // file, the read-back and its mark; with beginNext the mark also takes
  // the next step's intent, and begun is set when it did.
  Error applyStep(const Context& ctx, const writeStep& step, ports::StagedReplacements& staged, bool& begun,
                  bool beginNext);
  // Stages the step's output through staged.
  Error stageStep(const Context& ctx, const writeStep& step, ports::StagedReplacements& staged);
  Error clearBackups(const Context& ctx);

  // ---- ownership reconciliation (reconcile.cpp)
  // Decides for every file the plan, the batch or the current ownership
  // names what the commit does to it and who owns it afterwards; fills
  // after, retained, original, expected and steps. Writes nothing.
  Error reconcile(const Context& ctx, const frozenSet& plan, const Batch& batch);

  // ---- the run (apply.cpp)
  std::pair<std::optional<journal::Receipt>, Error> execute(const Context& ctx, const ports::GameIdentity& identity,
                                                            const frozenSet& plan);
  Error prepare(const Context& ctx, Batch& batch, const ports::GameIdentity& identity, const frozenSet& plan);

  // ---- stages (transaction.cpp)
  journal::ReceiptBody body(const domain::OperationState& state, const std::optional<journal::ActualSet>& actual) const;
  Result<journal::Receipt> record(const Context& ctx, const domain::OperationState& state,
                                  const std::optional<journal::ActualSet>& actual);
  // Every path holds its expected digest (empty: absent); what was seen.
  Result<std::map<ManagedPath, inspection>> confirmFilesObserved(const Context& ctx,
                                                                 const std::map<ManagedPath, Digest>& want);
  // The roots the steps wrote are durable and hold what the plan expects,
  // and the instance is still stopped.
  Error confirmFinal(const Context& ctx);
  // The before-images removed after success, under a detached context.
  Error cleanup(const Context& ctx);
  // Reports the timed stage's length to telemetry and stops the timer.
  void endStage(const Context& ctx);
  // Settles a run that failed with cause: unchanged before COMMITTING,
  // rolled back from it on.
  std::pair<std::optional<journal::Receipt>, Error> failed(const Context& ctx, const Error& cause);
  // The distinct roots of the steps' targets, first seen first, and
  // MOD_JOURNAL after them when with_journal and a step has a before-image.
  std::vector<ports::RootName> stepRoots(bool with_journal) const;
};

// The lower-case hexadecimal SHA-256 of bytes; of an encoded command, its
// fingerprint.
Digest commandDigest(std::string_view bytes);
Digest commandDigest(encoding::ByteView bytes);
// The fault recorded for err: its first code when that is a known mod
// error code, else MOD_WRITE_FAILED.
domain::ModError failure(const Error& err, const ID& correlation);
// Root INSTALL or CONFIG and a path that ValidatePath accepts.
bool officialTarget(const ManagedPath& target);

// The native part of a plan read into set (its native preparation and
// target) and checked against the command, the frozen policy and the
// package bindings; a plan without native part passes unchanged.
Error readNativePlan(frozenSet& set, const Request& request, const NativeChecks* checks);

// The MOD_PLAN_STALE refusal of a native rule, with its reason as the
// error's native_reason_code.
Error nativePlanFailure(const ID& correlation, std::string_view reason);

// ---- file mechanics (file_steps.cpp)

// The file's digest and size; an absent file is the empty digest.
Result<inspection> inspect(const Context& ctx, ports::InstanceFiles& files, const ManagedPath& path);
// The same of a file opened (or refused) by the caller; the stream is closed.
Result<inspection> inspectOpened(const Context& ctx, Result<std::unique_ptr<ports::ReadCloser>> stream);
// Reads a prepared file once and checks its size and digest.
Error verifyPrepared(const Context& ctx, const preparedFile& file);
// The MOD_JOURNAL path of a step's before-image: "<operation>/before-<n>".
domain::RelativePath backupPath(const ID& operation, std::uint64_t ordinal);

// Passes content through while checking that it has exactly the declared
// size and digest: one byte too many fails at once, one too few or another
// digest fails at the end, each with MOD_FILE_CONFLICT.
class verifiedStream final : public ports::Reader {
 public:
  verifiedStream(Context ctx, ports::Reader& source, Digest expected, std::int64_t size)
      : ctx_(std::move(ctx)), source_(source), expected_(std::move(expected)), remaining_(size) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override;
  // The end was reached with the declared size and digest.
  bool done() const { return done_; }

 private:
  Context ctx_;
  ports::Reader& source_;
  crypto::Sha256 digest_;
  Digest expected_;
  std::int64_t remaining_;
  bool done_ = false;
};

// ---- frozen plan reading (read_plan.cpp)

// The frozen plan of a verified authorization read into its checked set;
// checks are the executor's native checks (null: native plans refuse).
Result<frozenSet> readPlan(const signing::FrozenPlan& plan, const Request& request, const NativeChecks* checks);
// The dependencies the new committed state records.
Result<std::vector<journal::DependencyRef>> committedDependencies(const journal::ActualSet& before,
                                                                  const frozenSet& set);

// ---- rollback helpers (rollback.cpp)

// A live digest against an optional one: none matches only an absent file.
bool sameDigest(const std::optional<Digest>& want, const Digest& live);
ManagedPath backupTarget(const journal::StepSpec& step);
// Brings each step's target back to its before-state, in the order of
// steps. The restored content of the steps ahead (up to the next removal)
// is staged from the before-images and flushed on the files' flush threads
// while earlier ones are renamed; each rename still follows its own
// file's flush, in order. Refuses when the files offer no staging.
// Then the staging files a commit ended in the middle left in the folders
// of every step of plan are removed: a commit stages steps ahead of their
// intents.
Error restoreSteps(const Context& ctx, ports::MutationLease& lease, ports::InstanceFiles& files,
                   const std::vector<journal::Step>& steps, const std::vector<journal::Step>& plan);
// recovery is the instance's files when they offer the recovery
// operations, else null; writing under a root then refuses.
Error syncFileRoots(const Context& ctx, ports::RecoveryFiles* recovery, const std::vector<ports::RootName>& roots);
Error clearRecoveryBackups(const Context& ctx, ports::InstanceFiles& files, const std::vector<journal::Step>& steps);
// The set of an instance that never had a commit, observed at.
journal::ActualSet emptyBaseline(const ID& instance, Time at);

// A context that ignores ctx's cancellation and deadline, limited to 30 s
// on clock.
std::pair<Context, CancelFunc> detached(const Context& ctx, const qb::Clock& clock);

}  // namespace qb::modmanager::commit
