// Native mod sessions: the ports through which the native session
// coordinator reaches the platform (one Runtime per native application,
// opened by a RuntimeFactory) and the control server (Control), the records
// that cross them, and the recorder and delivery of native application
// events. Nothing here touches a file, a process or the network itself; all
// state lives in the mod journal.
#pragma once

#include <memory>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/executor/native_permissions.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/native_journal.h"
#include "modmanager/ports/ports.h"
#include "modmanager/signing/verifier.h"
#include "modmanager/wire/commands.h"
#include "modmanager/ports/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::executor::native {

// The frozen pre-run state of one application: the permission plan, one
// file step per snapshotted file target and the digest of the private
// security applied to the snapshot store.
struct Snapshot {
  managedpaths::NativePermissionPlan Permissions;
  std::vector<journal::NativeStepSpec> Steps;
  domain::Digest PrivateACL;
};

// What the platform found of a run. Healthy, IdentityVerified and
// RuntimeVerified are set together, only when the whole check passed.
struct Observation {
  domain::Decimal RunGeneration;
  bool Healthy = false;
  bool IdentityVerified = false;
  bool RuntimeVerified = false;
  std::vector<palworld::Description> Active;
  std::vector<palworld::Description> Preserved;
  std::vector<palworld::Description> Retired;
  palworld::Observation Outputs;
  journal::NativeInventory Inventory;
  std::vector<hostcontrol::NativePackageResult> Packages;
};

// The platform's work for one application.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Binds the started game process of that run generation.
  virtual Error BindProcess(const Context& ctx, const domain::Decimal& run_generation) = 0;
  // Nothing only when the game is not running; MOD_INSTANCE_NOT_STOPPED
  // while it runs.
  virtual Error ConfirmStopped(const Context& ctx) = 0;
  virtual Error Grant(const Context& ctx) = 0;
  virtual Result<Observation> InspectAfterStop(const Context& ctx) = 0;
  virtual Result<Observation> Observe(const Context& ctx, const domain::Decimal& run_generation) = 0;
  // Every snapshotted target put back; the inventory taken afterwards.
  virtual Result<journal::NativeInventory> Restore(const Context& ctx) = 0;
  virtual Error RevokeAfterStop(const Context& ctx) = 0;
  virtual Result<native::Snapshot> Snapshot(const Context& ctx) = 0;
  // Stops the game if it runs, and confirms it stopped.
  virtual Error StopAndConfirm(const Context& ctx) = 0;
  virtual Error SyncEnablement(const Context& ctx) = 0;
};

class RuntimeFactory {
 public:
  virtual ~RuntimeFactory() = default;
  // A runtime and an error. No runtime and no error: this platform has
  // none, which every caller reports as MOD_CAPABILITY_UNAVAILABLE. A
  // runtime that comes with an error is built whole, but its roots could
  // not be proven unchanged: callers take the error and never use it.
  virtual std::pair<std::unique_ptr<Runtime>, Error> Open(const Context& ctx,
                                                          const modwire::NativeApplicationBinding& binding) = 0;
  // Whether the start needs a native application at all.
  virtual Result<bool> Preflight(const Context& ctx, const ports::NativeStartRequest& request,
                                 const journal::NativeHead& head,
                                 const std::optional<journal::NativePreparation>& preparation) = 0;
};

// The control server's native application endpoints.
class Control {
 public:
  virtual ~Control() = default;
  virtual Result<hostcontrol::NativeBeginResponse> Begin(const Context& ctx,
                                                         const hostcontrol::NativeBeginRequest& request) = 0;
  virtual Result<hostcontrol::NativeEventAck> Publish(const Context& ctx,
                                                      const hostcontrol::NativeApplicationEvent& event) = 0;
};

// ---- native application events

// What one recorded state change carries beside its kind.
struct EventInput {
  std::string Kind;
  std::optional<domain::Decimal> RunGeneration;  // PROCESS_BOUND: the newly bound one
  std::optional<journal::NativeInventory> Inventory;
  std::vector<hostcontrol::NativePackageResult> Packages;  // APPLY_VERIFIED
};

// The next event of the binding's application as the journal holds it,
// observed at now, with its digest. MOD_OPERATION_CONFLICT when the
// sequence is exhausted, MOD_FILE_CONFLICT for an inventory whose bytes
// pass the decimal range.
Result<hostcontrol::NativeApplicationEvent> BuildEvent(const journal::NativeApplication& app,
                                                       const EventInput& input, Time now);
// Builds the next event and stores it with its state change and inventory
// in one journal transaction.
Error RecordEvent(const Context& ctx, journal::NativeJournal& journal,
                  const modwire::NativeApplicationBinding& binding, const EventInput& input, Time now);

// Delivers the application's pending events in sequence and stores each
// acknowledgement, stopping at the first failure. True while events are
// still pending (also when the last query failed).
std::pair<bool, Error> Synchronize(const Context& ctx, journal::NativeJournal& journal, Control& control,
                                   const modwire::NativeApplicationBinding& binding);

// The wait before the next delivery after attempts failed ones: 5 s,
// doubled per previous attempt, at most 300 s.
Duration ReplayBackoff(std::uint64_t attempts);
// Delivers at most 16 due events, each the oldest pending one of its
// application, scheduling its next attempt before the delivery so that a
// hung or interrupted delivery waits its back-off. Failures of single
// deliveries are joined into the result.
Error ReplayEvents(const Context& ctx, journal::NativeJournal& journal, Control& control, Time now);

// Game-written data: MUTABLE_DATA inside a named mutable scope.
bool GameWritten(const journal::NativeOutput& output);

// The journal output of templ as fact shows it: the observed digest, size
// and identity (decimal device and inode) only for an existing file.
journal::NativeOutput OutputFromFact(const journal::NativeOutput& templ, const managedpaths::NativeFact& fact);

// ---- the coordinator and its start sessions

class Coordinator;

// One native application through one game run: binds the started game
// process, verifies the applied mods, aborts and puts the install back, or
// settles the run after the game stopped. Each operation holds the
// session's lock from start to end.
class Session final : public ports::NativeStartSession {
 public:
  Session(Coordinator& owner, modwire::NativeApplicationBinding binding, std::optional<Time> deadline,
          std::unique_ptr<Runtime> runtime, bool may_have_changed);

  Error BindProcess(const Context& ctx, const domain::Decimal& run_generation) override EXCLUDES(mu_);
  Result<ports::NativeCompletion> Verify(const Context& ctx) override EXCLUDES(mu_);
  Error Abort(const Context& ctx) override EXCLUDES(mu_);
  Error AfterStop(const Context& ctx) override EXCLUDES(mu_);

  // For the coordinator, while it builds the session.
  Error record(const Context& ctx, EventInput input);
  Error recoveryNeeded(const Context& ctx, const Error& cause);
  void setRuntime(std::unique_ptr<Runtime> runtime) EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    runtime_ = std::move(runtime);
  }
  void markChanged() EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    mayHaveChanged_ = true;
  }
  Runtime* runtime() const EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return runtime_.get();
  }
  const modwire::NativeApplicationBinding& binding() const { return binding_; }

 private:
  friend class Coordinator;
  std::pair<Context, CancelFunc> bounded(const Context& ctx) const;
  Error restore(const Context& ctx) REQUIRES(mu_);
  Error abort(const Context& ctx) REQUIRES(mu_);
  Error afterStop(const Context& ctx) REQUIRES(mu_);
  Error eachStep(const Context& ctx, bool reverse, const std::function<Error(const journal::NativeStep&)>& visit);

  mutable sync::Mutex mu_;
  Coordinator& owner_;
  // Fixed when the session is made.
  const modwire::NativeApplicationBinding binding_;
  const std::optional<Time> deadline_;
  std::unique_ptr<Runtime> runtime_ GUARDED_BY(mu_);
  bool mayHaveChanged_ GUARDED_BY(mu_) = false;
};

// Brackets every game run of an instance that uses native mods. It keeps
// no state between calls (all of it lives in the mod journal) and holds no
// lock; the callers serialise the calls of one instance under its mutation
// lease.
class Coordinator final : public ports::NativeLifecycle {
 public:
  static constexpr Duration kCleanupTimeout = std::chrono::seconds(30);

  // MOD_INVALID_INPUT without a positive cleanup timeout. Without a
  // control or a factory every start that needs them is refused
  // (MOD_CAPABILITY_UNAVAILABLE). The journal and the clock outlive the
  // coordinator.
  static Result<std::unique_ptr<Coordinator>> New(journal::NativeJournal& journal, Control* control,
                                                  RuntimeFactory* factory, const Clock& clock,
                                                  Duration cleanup_timeout = kCleanupTimeout);

  // No session and no error: the start goes on without a native
  // application.
  Result<std::unique_ptr<ports::NativeStartSession>> Prepare(const Context& ctx,
                                                             const ports::NativeStartRequest& request) override;
  // Settles the instance's APPLIED application after its game stopped.
  Error AfterStop(const Context& ctx, const domain::ID& instance) override;
  // Settles an application that never reached APPLIED, without the game.
  Error Recover(const Context& ctx, const modwire::NativeApplicationBinding& binding);
  // Runs work for instance while holding the instance's exclusive mutation
  // lease.
  using InstanceRunner =
      std::function<Error(const Context&, const domain::ID& instance, const std::function<Error(const Context&)>& work)>;
  // Settles every blocked application at start, each under its instance's
  // lease: an APPLIED run whose game stopped is observed as stopped, one
  // whose game still runs is left alone, any other is recovered. Failures
  // of single instances are joined into the result.
  Error ReconcileStartup(const Context& ctx, const InstanceRunner& runner);
  // Carries out a recovery the control server ordered: the signed command
  // must still fit the application (else MOD_PLAN_STALE) and its revision
  // lie above the held one; its signature is checked against a trust floor
  // that only rises, the revision claimed in the journal and the run aborted,
  // which restores the install. recheck confirms the command's authority is
  // still current, before and after the stop is confirmed.
  Error RecoverAuthorized(const Context& ctx, const modwire::NativeRecoveryCommand& command,
                          const signing::NativeRecoveryBinding& binding, const domain::Digest& command_sha256,
                          const signing::Verifier* verifier, const std::string& scope,
                          const domain::Decimal& trust_revision, const std::function<Error(const Context&)>& recheck);
  // Records once per recovery revision that the recovery the command
  // claimed failed.
  Error RecordRecoveryFailure(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              std::uint64_t recovery_revision, const domain::Digest& command_sha256);
  // Delivers the application's pending events; true while some remain.
  std::pair<bool, Error> Synchronize(const Context& ctx, const modwire::NativeApplicationBinding& binding);

  journal::NativeJournal& Journal() const { return journal_; }
  Time Now() const { return clock_.Now(); }
  const qb::Clock& clock() const { return clock_; }

 private:
  Coordinator(journal::NativeJournal& journal, const Clock& clock) : journal_(journal), clock_(clock) {}
  // The runtime of the binding; MOD_CAPABILITY_UNAVAILABLE when there is
  // none.
  Result<std::unique_ptr<Runtime>> open(const Context& ctx, const modwire::NativeApplicationBinding& binding);
  Error prepare(const Context& ctx, Session& session);
  Error reconcile(const Context& ctx, const journal::NativeApplication& listed);

  journal::NativeJournal& journal_;
  Control* control_ = nullptr;
  RuntimeFactory* factory_ = nullptr;
  const Clock& clock_;
  Duration cleanupTimeout_ = kCleanupTimeout;
};

}  // namespace qb::modmanager::executor::native
