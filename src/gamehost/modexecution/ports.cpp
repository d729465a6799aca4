// The mod management lease and the trust lookup of the commit executor.
#include "gamehost/modexecution/ports.h"

#include <algorithm>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/execution/process/start_paths.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/runtime/journal_store.h"
#include "modmanager/domain/errors.h"

namespace qb::gamehost::modexecution {

namespace {

using mm::domain::CodeCapabilityUnavailable;
using mm::domain::CodeInstanceNotStopped;
using mm::domain::CodeInvalidInput;
using mm::domain::CodeNodeUnavailable;
using mm::domain::CodeOperationConflict;
using mm::domain::CodePlanStale;

constexpr std::string_view kModManagementOperation = "MOD_MANAGEMENT";

// Validate gives back an error, which reads as true on failure. A decimal therefore passes only
// when it is present and Validate finds nothing wrong with it.
bool validDecimal(const mm::domain::Decimal& d) { return d.Present() && !d.Validate(); }

}  // namespace

Result<std::unique_ptr<ModManagementPorts>> NewModManagementPorts(execution::ModManagementFace execution,
                                                                  ModManagementOptions options) {
  // The callbacks and pointers that Acquire, confirm, StorageForLease and LookupModTrust go
  // through are checked here, before any lease exists. TakeoverRoots is asked for only with
  // LocalTakeoverLayout, because StorageForLease calls it in that case alone.
  if (!execution.ProcessAlive || !execution.IsHostSupervisor ||
      (options.LocalTakeoverLayout && !execution.TakeoverRoots) || options.Access == nullptr || options.Recovery == nullptr || options.Trust == nullptr || !options.Files) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  return std::unique_ptr<ModManagementPorts>(new ModManagementPorts(std::move(execution), std::move(options)));
}

// The request is checked first, then the instance's journal lease is taken, then the whole state
// is confirmed under it. A malformed request is turned away without waiting for the lease, and no
// lease is handed out that has not passed confirm once.
Result<std::unique_ptr<mm::ports::MutationLease>> ModManagementPorts::Acquire(
    const Context& ctx, const mm::ports::MutationRequest& request) {
  if (options_.Access == nullptr || options_.Recovery == nullptr) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  const auto& sessionVersion = request.Principal.SessionVersion;
  if (request.Principal.AccountID.Validate() || !validDecimal(sessionVersion) || request.OperationID.Validate() ||
      !validDecimal(request.Expected.AuthorizationRevision)) {
    return Fail(CodeInvalidInput.AsError());
  }
  QB_CHECK(request.Expected.Context.RequireMutation());
  // The lease owns its request (the build identity text included).
  mm::ports::MutationRequest owned = request;
  auto locked = QB_TRY(AcquireMutation(execution_.Shared.Journal, ctx, owned.Expected.Context.InstanceID.String(),
                                       kModManagementOperation));
  // From here the journal's lease belongs to the new object, so each later way out gives it back
  // through Release or the destructor.
  auto lease = std::make_unique<modManagementLease>(*this, std::move(owned), std::move(locked));
  Error confirmed;
  {
    // Not handed out yet: the lock is taken as every later confirm takes it.
    sync::MutexLock lock(lease->mu_);
    confirmed = lease->confirm(withFreshModAuthority(ctx));
  }
  // The block above has ended by now because Release takes mu_ itself. A failed confirm gives the
  // instance back at once, and an error from Release is joined to the reason for the refusal and
  // does not replace it.
  if (confirmed) {
    Error released = lease->Release();
    return Fail(released ? Join(confirmed, released) : confirmed);
  }
  return std::unique_ptr<mm::ports::MutationLease>(std::move(lease));
}

// The lease enters itself in the ports' set, which is how StorageForLease later recognises it. The
// ports are held by reference and must outlive the lease.
modManagementLease::modManagementLease(const ModManagementPorts& bridge, mm::ports::MutationRequest request,
                                       std::unique_ptr<gamehost::MutationLease> locked)
    : bridge_(bridge), request_(std::move(request)), locked_(std::move(locked)) {
  sync::MutexLock lock(bridge_.leasesMu_);
  bridge_.leases_.insert(this);
}

// The lease leaves the set first, so StorageForLease can no longer find it while it is being given
// back. Release then does nothing if the holder has already called it.
modManagementLease::~modManagementLease() {
  {
    sync::MutexLock lock(bridge_.leasesMu_);
    bridge_.leases_.erase(this);
  }
  (void)Release();
}

// This takes lockedMu_ and not mu_, so it can be asked while another thread runs a confirm.
// Release clears locked_ and sets released_ under the same lock, so the two are seen together.
bool modManagementLease::Live() const {
  sync::MutexLock lock(lockedMu_);
  if (released()) return false;
  return locked_ && MutationLeaseActive(bridge_.execution().Shared.Journal, *locked_);
}

// A lease is recognised by its address among the ones these ports handed out, not by its type. A
// lease made elsewhere, or by another ModManagementPorts, matches nothing and gets an operation
// conflict.
Result<mm::ports::ManagedStorage*> ModManagementPorts::StorageForLease(mm::ports::MutationLease& lease) const {
  modManagementLease* ours = nullptr;
  {
    sync::MutexLock lock(leasesMu_);
    for (const modManagementLease* held : leases_) {
      // The lease class has two bases, so the pointer is converted to the MutationLease base
      // before the addresses are compared.
      if (static_cast<const mm::ports::MutationLease*>(held) == &lease) ours = const_cast<modManagementLease*>(held);
    }
  }
  if (ours == nullptr || ours->released()) return Fail(CodeOperationConflict.AsError());
  if (!options_.Files) return Fail(CodeCapabilityUnavailable.AsError());
  sync::MutexLock lock(ours->mu_);
  // The storage is built once and kept in the lease, so later calls for the same lease get the
  // same pointer.
  if (!ours->storage_) {
    execution::ModTakeoverLayout takeover;
    if (options_.LocalTakeoverLayout) {
      const mm::domain::InstanceContext& expected = ours->request_.Expected.Context;
      // The roots function, host and game are captured by value, so the closure needs neither the
      // ports nor the request. Only the context and the instance come with each call.
      takeover = [roots = execution_.TakeoverRoots, host = expected.HostID.String(), game = expected.GameID](
                     const Context& c, std::string_view instance) { return roots(c, host, instance, game); };
    }
    ours->storage_ = std::make_unique<execution::ModInstanceStorage>(
        execution_.Shared.Environment, *ours, options_.Files, execution_.NativeStartupArguments, std::move(takeover));
  }
  return static_cast<mm::ports::ManagedStorage*>(ours->storage_.get());
}

// An empty error means the instance may be changed now. The order matters: the lease and the node
// come first, then the journal's other work, the server's grant, the stored snapshots and last the
// recorded process. Whatever fails first decides the code the caller sees.
Error modManagementLease::confirm(const Context& ctx) {
  if (Error err = ctx.Err(); err) return err;
  if (released()) return CodeOperationConflict.AsError();
  const execution::ModManagementFace& execution = bridge_.execution();
  Journal& journal = execution.Shared.Journal;
  {
    // The lock covers this look only. Held through the slower checks below, it would make Live
    // wait for them.
    sync::MutexLock lock(lockedMu_);
    if (!locked_ || !MutationLeaseActive(journal, *locked_)) return CodeOperationConflict.AsError();
  }
  // The environment gives its journal and supervisor as it holds them now:
  // while they are not the ones the assembly was built over, the node is
  // unavailable.
  execution::HostEnvironment& env = execution.Shared.Environment;
  if (env.GetJournal() != &journal || !execution.IsHostSupervisor(env.Supervisor())) {
    return CodeNodeUnavailable.AsError();
  }
  const auto& expected = request_.Expected.Context;
  auto identity = env.Identity(ctx);
  if (!identity) return Join(CodeNodeUnavailable.AsError(), identity.error());
  if (identity->HostID != expected.HostID.String()) return CodeNodeUnavailable.AsError();
  const std::string instance = expected.InstanceID.String();

  // The checks below that read only the journal give the same answers while
  // the journal is unchanged, and a commit confirms before every file it
  // touches: their last passing answers are kept with the journal's change
  // stamp and reused while it stays the same. The grant, the node identity
  // and a recorded process are asked every time.
  const JournalChangeStamp before = QB_TRY(ChangeStampOf(journal, ctx));
  // A matching stamp skips the migration, deployment and update checks below. They do not depend
  // on the desired revision, so they stay skipped even when the server now names another one.
  const bool known = kept_ && kept_->stamp == before;
  if (!known) {
    // The old answers go before anything is read, so a check that fails further down leaves none
    // behind for the next confirm.
    kept_.reset();
    auto migrating = execution::StorageRootIsMigrating(journal, ctx);
    if (!migrating) return migrating.error();
    if (*migrating) return CodeOperationConflict.AsError();
    auto deployment = deployment::ActiveGameDeploymentForInstance(journal, ctx, instance);
    if (!deployment) return deployment.error();
    if (deployment->found) return CodeOperationConflict.AsError();
    auto updating = deployment::HasPendingGameUpdate(journal, ctx, instance, "");
    if (!updating) return updating.error();
    if (*updating) return CodeOperationConflict.AsError();
  }

  const DesiredInstanceAccess* access = bridge_.options().Access;
  auto desired = access->LookupDesired(ctx, request_.Principal, expected.InstanceID);
  if (!desired) return desired.error();
  const auto& [desiredRevision, grant] = *desired;
  QB_CHECK(grant.Context.RequireMutation());
  // The whole grant is compared with the one the request was made under, so a single moved field
  // makes the plan stale. If the request expects authorisation revision 9 and the server now
  // answers 10, this line refuses it.
  if (!(grant == request_.Expected)) return CodePlanStale.AsError();

  // The kept answers were checked against one desired revision and count only for that one. Kept
  // at 2 while the server now says 3, they are passed over and the snapshots are compared again. A
  // recorded process is asked about even on this short path, since it is not the journal that
  // tells whether it runs.
  if (known && kept_->desiredRevision == desiredRevision) {
    if (kept_->process) QB_CHECK(processStopped(ctx, instance, *kept_->process));
    return ctx.Err();
  }

  auto snapshots = guardSnapshots(journal, ctx, grant.Context.HostID.String());
  if (!snapshots) return snapshots.error();
  const auto& [desiredSnapshot, actualSnapshot] = *snapshots;
  bool wantedStopped = false;
  auto wanted = std::find_if(desiredSnapshot.Instances.begin(), desiredSnapshot.Instances.end(),
                             [&](const DesiredInstance& i) { return i.InstanceID == instance; });
  // An instance missing from the desired snapshot leaves wantedStopped false and ends as not
  // stopped, not as a stale plan.
  if (wanted != desiredSnapshot.Instances.end()) {
    auto configRevision = grant.Context.ConfigRevision.Uint64();
    // The stored instance must carry the revision the server just named and the grant's config
    // revision. A config revision that does not convert to a number counts as stale too.
    if (wanted->Revision != desiredRevision || !configRevision || wanted->ConfigRevision != *configRevision) {
      return CodePlanStale.AsError();
    }
    wantedStopped = wanted->State == DesiredStopped;
  }
  bool observedStopped = false;
  if (actualSnapshot) {
    auto observed = std::find_if(actualSnapshot->Instances.begin(), actualSnapshot->Instances.end(),
                                 [&](const ActualInstance& i) { return i.InstanceID == instance; });
    observedStopped = observed != actualSnapshot->Instances.end() && observed->State == ActualStopped;
  }
  // Both sides must say stopped: what is wanted and what was last observed. A missing actual
  // snapshot, or one without this instance, counts as not stopped.
  if (!wantedStopped || !observedStopped) return CodeInstanceNotStopped.AsError();

  auto state = runtime::JournalStateStore(journal).RuntimeState(ctx, instance);
  if (!state) return Join(CodeInstanceNotStopped.AsError(), state.error());
  // A process and its firewall record are expected together or not at all. One without the other
  // is reported as a corrupt journal, under the not-stopped code.
  if (state->Process.has_value() != state->Firewall.has_value()) {
    return Join(CodeInstanceNotStopped.AsError(), ErrJournalCorrupt);
  }
  if (state->Process) QB_CHECK(processStopped(ctx, instance, *state->Process));
  QB_CHECK(ctx.Err());
  // Kept only when nothing was written while the answers were read.
  const JournalChangeStamp after = QB_TRY(ChangeStampOf(journal, ctx));
  // If the stamp moved between the two readings, this confirm still passes but keeps nothing, so
  // the next one reads everything again.
  if (after == before) kept_ = keptJournalAnswers{after, desiredRevision, state->Process};
  return {};
}

// A liveness question that fails counts as a process that may still run: its error is joined to
// the not-stopped code.
Error modManagementLease::processStopped(const Context& ctx, const std::string& instance,
                                         const runtime::ProcessHandle& process) const {
  auto alive = bridge_.execution().ProcessAlive(ctx, instance, process);
  if (!alive) return Join(CodeInstanceNotStopped.AsError(), alive.error());
  if (*alive) return CodeInstanceNotStopped.AsError();
  return {};
}

Error modManagementLease::ConfirmStopped(const Context& ctx) {
  sync::MutexLock lock(mu_);
  return confirm(withFreshModAuthority(ctx));
}

// The operation is compared before anything else, so another operation's id never reaches the
// gate. gateHeld_ is set only after a fresh confirm and a successful Hold, and it then stays set
// for the life of the lease.
Error modManagementLease::HoldRecoveryGate(const Context& ctx, const mm::domain::ID& operation) {
  sync::MutexLock lock(mu_);
  if (operation != request_.OperationID) return CodeOperationConflict.AsError();
  QB_CHECK(confirm(withFreshModAuthority(ctx)));
  QB_CHECK(bridge_.options().Recovery->Hold(ctx, request_.Expected.Context.InstanceID, operation));
  gateHeld_ = true;
  return {};
}

Error modManagementLease::Release() {
  sync::MutexLock lock(mu_);
  if (released()) return {};
  // The journal's lease is given back when it goes; giving it back cannot
  // fail, so a released lease never stays held.
  std::unique_ptr<gamehost::MutationLease> given;
  {
    sync::MutexLock held(lockedMu_);
    given = std::move(locked_);
    released_.store(true, std::memory_order_release);
  }
  given.reset();  // outside lockedMu_: the lease table's own lock is taken to give it back
  return {};
}

// A bad query and a bad record get different codes: invalid input before the trust port is asked,
// capability unavailable for an answer that does not hold up.
Result<mm::ports::ModTrustRecord> ModManagementPorts::LookupModTrust(const Context& ctx,
                                                                     const mm::ports::ModTrustQuery& query) const {
  if (Error err = ctx.Err(); err) return Fail(err);
  if (options_.Trust == nullptr) return Fail(CodeCapabilityUnavailable.AsError());
  // A key id has 1 to 128 bytes: 128 passes, 129 is refused.
  if (query.Purpose.Validate() || query.KeyID.empty() || query.KeyID.size() > 128 ||
      mm::domain::ID(query.ObjectID).Validate()) {
    return Fail(CodeInvalidInput.AsError());
  }
  auto record = QB_TRY(options_.Trust->LookupModTrust(ctx, query));
  if (Error err = ctx.Err(); err) return Fail(err);
  // The record must repeat the query exactly, so an answer for another key, purpose or object is
  // not accepted. The key must be 32 bytes long and both revisions must be present and valid.
  if (!(record.Query == query) || record.PublicKey.size() != 32 || !validDecimal(record.MinimumRevision) ||
      !validDecimal(record.TrustRevision)) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  // A fresh buffer: the caller never shares the port's key bytes.
  record.PublicKey = std::vector<std::uint8_t>(record.PublicKey.begin(), record.PublicKey.end());
  return record;
}

}  // namespace qb::gamehost::modexecution
