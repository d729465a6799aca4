// The native session coordinator: before a game start with native mods it
// opens the application with the control server, journals the start
// intent, freezes the snapshot, the permissions and the file steps, writes
// the enablement list and grants the game its write access; after the stop,
// or in recovery, it settles what is open.
#include "base/sqlite/sqlite.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/internal.h"

namespace qb::modmanager::executor::native {

namespace {

// Whether the head holds the verified empty set and nothing else.
bool emptyApplied(const journal::NativeHead& head) {
  // A head with generation 1 prepared and 0 applied fails the last comparison, so an empty target
  // alone is not enough: nothing may be waiting to be applied either.
  return head.State == "APPLIED" && head.Target.empty() && !head.ApplicationID && !head.LastAppliedApplicationID &&
         !head.InventorySHA256 && head.AppliedGeneration == head.PreparedGeneration;
}

// The server's answer must bind exactly this start on this head.
Error checkBegin(const hostcontrol::NativeBeginResponse& r, const ports::NativeStartRequest& request,
                 const journal::NativeHead& head) {
  const modwire::NativeApplicationBinding& b = r.Binding;
  // The decimals are parsed first and tested below before they are dereferenced, so an unparsable
  // number ends as a conflict like any other mismatch. Keep that order in the condition:
  // `!revision` guards `*revision`.
  Result<std::uint64_t> revision = r.Revision.Uint64();
  Result<std::uint64_t> prepared = b.PreparedGeneration.Uint64();
  // A new application has recorded no event yet, so its event sequence must be present and exactly
  // "0", while its revision must be at least 1.
  if (b.Validate() || r.ApplicationID != b.ApplicationID || !r.EventSeq.Present() || r.EventSeq.String() != "0" ||
      !revision || *revision == 0 || b.InstanceID != request.InstanceID ||
      b.StartCommandID != request.StartCommandID || b.AccountID != head.Seed.AccountID ||
      b.HostID != head.Seed.HostID || !prepared || *prepared != head.PreparedGeneration ||
      b.SetSHA256 != head.SetSHA256 || b.PolicySHA256 != head.PolicySHA256) {
    return domain::CodeOperationConflict.AsError();
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Coordinator>> Coordinator::New(journal::NativeJournal& journal, Control* control,
                                                      RuntimeFactory* factory, const Clock& clock,
                                                      Duration cleanup_timeout) {
  // The clean-up of a failed start runs under this bound, so zero or less would leave Abort no
  // time at all.
  if (cleanup_timeout <= Duration::zero()) return Fail(domain::CodeInvalidInput.AsError());
  std::unique_ptr<Coordinator> c(new Coordinator(journal, clock));
  // Both pointers may be null. Each use checks for that and answers with an unavailable
  // capability, so a coordinator can exist without a platform or a server.
  c->control_ = control;
  c->factory_ = factory;
  c->cleanupTimeout_ = cleanup_timeout;
  return c;
}

Result<std::unique_ptr<Runtime>> Coordinator::open(const Context& ctx, const modwire::NativeApplicationBinding& binding) {
  if (factory_ == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  auto [runtime, err] = factory_->Open(ctx, binding);
  // A runtime with an error is never used: its roots are not proven.
  if (err) return Fail(std::move(err));
  // A factory may also return neither a runtime nor an error; that counts as a missing capability,
  // so callers never receive a null runtime.
  if (!runtime) return Fail(domain::CodeCapabilityUnavailable.AsError());
  // The move must be spelled out: a structured binding is not moved implicitly on return, and a
  // unique_ptr cannot be copied.
  return std::move(runtime);
}

std::pair<bool, Error> Coordinator::Synchronize(const Context& ctx, const modwire::NativeApplicationBinding& binding) {
  if (control_ == nullptr) return {true, domain::CodeCapabilityUnavailable.AsError()};
  // The qualifier is needed, because the unqualified name would find this method instead of the
  // namespace function.
  return native::Synchronize(ctx, journal_, *control_, binding);
}

// A successful result holding a null session means that the start needs no native application.
// Failures up to the journalled begin return directly; after it, they go through Abort.
Result<std::unique_ptr<ports::NativeStartSession>> Coordinator::Prepare(const Context& ctx,
                                                                        const ports::NativeStartRequest& request) {
  if (request.InstanceID.Validate() || request.Deadline == Time{}) return Fail(domain::CodeInvalidInput.AsError());
  // `work` carries the start's deadline. The caller's `ctx` stays in use only for deriving the
  // clean-up context, which must not inherit that deadline.
  auto [work, cancel] = WithDeadline(ctx, request.Deadline, clock_);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};
  QB_CHECK(work.Err());

  Result<journal::NativeHead> read = journal_.GetNativeHead(work, request.InstanceID);
  if (!read) {
    if (Is(read.error(), journal::ErrNotFound)) return std::unique_ptr<ports::NativeStartSession>();
    return Fail(read.error());
  }
  const journal::NativeHead head = std::move(*read);
  // Only an instance with native mods needs the start command to name its
  // application.
  if (request.StartCommandID.Validate()) return Fail(domain::CodeInvalidInput.AsError());
  // An earlier run that is still open has to be settled first, because a new one would start from
  // a head whose outcome is not known.
  if (!head.Stopped || head.State == "APPLYING" || head.State == "RECOVERY_REQUIRED") {
    return Fail(domain::CodeRecoveryRequired.AsError());
  }
  std::optional<journal::NativePreparation> preparation;
  if (head.PreparedGeneration != 0) preparation = QB_TRY(journal_.GetNativePreparation(work, request.InstanceID));
  // Asked only once a native head was found, so instances without one start even where no platform
  // or server is configured.
  if (factory_ == nullptr || control_ == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  // When the preflight says no, only the verified empty set may start without a session. With
  // anything else on the head the game would run on an unsettled set, so recovery is demanded.
  if (!QB_TRY(factory_->Preflight(work, request, head, preparation))) {
    if (emptyApplied(head)) return std::unique_ptr<ports::NativeStartSession>();
    return Fail(domain::CodeRecoveryRequired.AsError());
  }

  hostcontrol::NativeBeginRequest begin;
  begin.StartCommandID = request.StartCommandID;
  begin.InstanceID = request.InstanceID;
  begin.PreparedGeneration = QB_TRY(domain::NewDecimal(head.PreparedGeneration));
  begin.SetSHA256 = head.SetSHA256;
  begin.PolicySHA256 = head.PolicySHA256;
  begin.LastAppliedGeneration = QB_TRY(domain::NewDecimal(head.AppliedGeneration));
  begin.LastInventorySHA256 = head.InventorySHA256;
  const hostcontrol::NativeBeginResponse response = QB_TRY(control_->Begin(work, begin));
  // The answer is checked before anything is journalled, so a mismatched one leaves the head as it
  // was.
  QB_CHECK(checkBegin(response, request, head));
  const modwire::NativeApplicationBinding& binding = response.Binding;
  Result<bool> created = journal_.BeginNative(work, journal::NativeBegin{binding, head.Revision}, Now());
  // An error and a plain false both end as a conflict; the journal's own error is joined to keep
  // its cause visible.
  if (!created) return Fail(Join(domain::CodeOperationConflict.AsError(), created.error()));
  if (!*created) return Fail(domain::CodeOperationConflict.AsError());

  // The session starts without a runtime, and prepare attaches one only after opening it. Abort
  // must therefore cope with a session that has none.
  auto session = std::make_unique<Session>(*this, binding, request.Deadline, nullptr, false);
  Error err = prepare(work, *session);
  // A deadline that passed once the game was granted its access fails the
  // start like any other failure: a session dropped here would leave the
  // application APPLYING with the game's write grants in place.
  if (!err) err = work.Err();
  if (err) {
    // The clean-up outlives the caller's cancellation but not its own bound.
    auto [cleanup, stop] = WithTimeout(WithoutCancel(ctx), cleanupTimeout_, clock_);
    const Error aborted = session->Abort(cleanup);
    stop();
    // The first failure is joined with the clean-up's, so callers can still find the code that
    // ended the start.
    return Fail(Join(err, aborted));
  }
  return std::unique_ptr<ports::NativeStartSession>(std::move(session));
}

// The order matters: the intent is recorded before the platform is opened, the permissions and
// steps are frozen before anything is changed, and the game's access is granted last. An
// interruption thus leaves in the journal what recovery needs.
Error Coordinator::prepare(const Context& ctx, Session& session) {
  const modwire::NativeApplicationBinding& binding = session.binding();
  QB_CHECK(session.record(ctx, EventInput{std::string(domain::NativeStartIntent)}));
  session.setRuntime(QB_TRY(open(ctx, binding)));
  Runtime& runtime = *session.runtime();
  const native::Snapshot snapshot = QB_TRY(runtime.Snapshot(ctx));
  QB_CHECK(checkSnapshot(snapshot));
  QB_CHECK(journal_.FreezeNativePermissions(ctx, binding, snapshot.Permissions));
  QB_CHECK(journal_.FreezeNativeSteps(ctx, binding, snapshot.Steps, snapshot.PrivateACL));
  session.markChanged();
  QB_CHECK(session.eachStep(ctx, false, [&](const journal::NativeStep& s) -> Error {
    Result<bool> moved = journal_.BeginNativeStep(ctx, binding, s.Ordinal);
    // The callback passes on errors only; a false answer counts as success.
    return moved ? Error() : moved.error();
  }));
  QB_CHECK(runtime.SyncEnablement(ctx));
  return runtime.Grant(ctx);
}

Error Coordinator::AfterStop(const Context& ctx, const domain::ID& instance) {
  Result<journal::NativeHead> head = journal_.GetNativeHead(ctx, instance);
  if (!head) return Is(head.error(), journal::ErrNotFound) ? Error() : head.error();
  if (head->Stopped || !head->ApplicationID) return {};
  // These runs belong to their session or to Recover, so a stop path leaves them alone without
  // reporting an error.
  if (head->State == "APPLYING" || head->State == "RECOVERY_REQUIRED") return {};
  const journal::NativeApplication app = QB_TRY(journal_.CurrentNativeApplication(ctx, instance));
  if (app.Status.State != "APPLIED") return domain::CodeRecoveryRequired.AsError();
  Session session(*this, app.Begin.Binding, std::nullopt, nullptr, false);
  Result<std::unique_ptr<Runtime>> runtime = open(ctx, app.Begin.Binding);
  // No early return with the bare error here: the session turns a platform that cannot be opened
  // into a recorded need for recovery.
  if (!runtime) return session.recoveryNeeded(ctx, runtime.error());
  session.setRuntime(std::move(*runtime));
  return session.AfterStop(ctx);
}

Error Coordinator::Recover(const Context& ctx, const modwire::NativeApplicationBinding& binding) {
  const journal::NativeApplication app = QB_TRY(journal_.GetNativeApplication(ctx, binding));
  if (app.Stopped) return {};
  if (app.Status.State != "APPLYING" && app.Status.State != "RECOVERY_REQUIRED") {
    return domain::CodeOperationConflict.AsError();
  }
  // The last argument is true once the steps were frozen or a run generation is known. A run cut
  // off before both has neither, so it is passed as false.
  Session session(*this, binding, std::nullopt, nullptr, app.JournalSHA256 || app.Status.RunGeneration);
  // Sequence 0 means the run was cut off between its journalled begin and its first event, so the
  // intent is recorded now, as prepare would have done.
  if (app.EventSeq == 0) QB_CHECK(session.record(ctx, EventInput{std::string(domain::NativeStartIntent)}));
  Result<std::unique_ptr<Runtime>> runtime = open(ctx, binding);
  if (!runtime) return session.recoveryNeeded(ctx, runtime.error());
  session.setRuntime(std::move(*runtime));
  return session.Abort(ctx);
}

}  // namespace qb::modmanager::executor::native
