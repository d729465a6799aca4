// Native recovery and start-up reconciliation: closing the applications a
// crash, a failed abort or a failed check after the stop left open.
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/internal.h"

namespace qb::modmanager::executor::native {

namespace {

// Also the test for the end of the listing: 2000 blocked applications take two full pages and a
// third, empty one.
constexpr std::uint64_t kBlockedPage = 1000;

}  // namespace

// Collects failures instead of stopping at the first, so one broken instance does not keep the
// others from being reconciled. A failed page read does end the walk, since there is no cursor to
// go on from; the failures gathered so far are returned with it.
Error Coordinator::ReconcileStartup(const Context& ctx, const InstanceRunner& runner) {
  if (!runner) return domain::CodeCapabilityUnavailable.AsError();
  std::vector<Error> failures;
  for (domain::ID after;;) {
    Result<std::vector<journal::NativeApplication>> page = journal_.BlockedNativeApplications(ctx, after, kBlockedPage);
    if (!page) {
      failures.push_back(page.error());
      return Join(failures);
    }
    for (const journal::NativeApplication& app : *page) {
      const domain::ID& instance = app.Begin.Binding.InstanceID;
      // The work runs on the context the runner hands over, not on the outer one. The application
      // is captured by reference into the page, so the runner has to finish the callback before it
      // returns.
      Error err = runner(ctx, instance, [&](const Context& leased) { return reconcile(leased, app); });
      if (err) failures.push_back(err);
    }
    // A short page is the last one. Leaving here also keeps back() below from being called on an
    // empty page.
    if (page->size() < kBlockedPage) break;
    // The cursor is an instance ID, so the listing has to be ordered by instance.
    after = page->back().Begin.Binding.InstanceID;
  }
  return Join(failures);
}

// Treats the listed application as a hint only: head and application are read again here, because
// either may have moved on since the page was read.
Error Coordinator::reconcile(const Context& ctx, const journal::NativeApplication& listed) {
  const modwire::NativeApplicationBinding& binding = listed.Begin.Binding;
  const journal::NativeHead head = QB_TRY(journal_.GetNativeHead(ctx, binding.InstanceID));
  if (!head.Blocked()) return {};
  // Another application now heads the instance, so acting on the listed binding would touch the
  // wrong run.
  if (head.ApplicationID != binding.ApplicationID) return domain::CodeRecoveryRequired.AsError();
  const journal::NativeApplication app = QB_TRY(journal_.GetNativeApplication(ctx, binding));
  if (app.Status.State != "APPLIED") return Recover(ctx, binding);
  // Built without a runtime first, so that a failure to open one can still be recorded as an event
  // of this application.
  Session session(*this, binding, std::nullopt, nullptr, false);
  Result<std::unique_ptr<Runtime>> runtime = open(ctx, binding);
  if (!runtime) return session.recoveryNeeded(ctx, Join(domain::CodeCapabilityUnavailable.AsError(), runtime.error()));
  session.setRuntime(std::move(*runtime));
  // Asked here before AfterStop, which turns any failed stop confirmation into a recovery event. A
  // game that is merely still running must not end up there.
  if (Error err = session.runtime()->ConfirmStopped(ctx)) {
    // The game of an applied run still runs: its stop settles it.
    if (domain::HasCode(err, domain::CodeInstanceNotStopped)) return {};
    return session.recoveryNeeded(ctx, err);
  }
  return session.AfterStop(ctx);
}

// Carries out a signed recovery command. The journal comparisons come first, then the signature,
// then the stop check, and only after the claim does Abort touch the install.
Error Coordinator::RecoverAuthorized(const Context& ctx, const modwire::NativeRecoveryCommand& command,
                                     const signing::NativeRecoveryBinding& signed_binding,
                                     const domain::Digest& command_sha256, const signing::Verifier* verifier,
                                     const std::string& scope, const domain::Decimal& trust_revision,
                                     const std::function<Error(const Context&)>& recheck) {
  const signing::NativeRecoveryBinding& s = signed_binding;
  // Validate returns an error, so a true value here means a malformed digest.
  if (verifier == nullptr || !recheck || (scope != "TEST" && scope != "PRODUCTION") || command_sha256.Validate()) {
    return domain::CodeCapabilityUnavailable.AsError();
  }
  const journal::NativeHead head = QB_TRY(journal_.GetNativeHead(ctx, s.InstanceID));
  if (head.ApplicationID != s.ApplicationID) return domain::CodePlanStale.AsError();
  const journal::NativeApplication app = QB_TRY(journal_.CurrentNativeApplication(ctx, s.InstanceID));
  const modwire::NativeApplicationBinding& held = app.Begin.Binding;
  // The last two fields are copied from the held binding, so the comparison below really tests the
  // eight signed ones.
  const modwire::NativeApplicationBinding expected{s.AccountID,          s.HostID,     s.InstanceID,
                                                s.StartCommandID,     s.ApplicationID, s.PreparedGeneration,
                                                s.SetSHA256,          s.PolicySHA256,  held.CredentialEpoch,
                                                held.AuthorizationRevision};
  if (expected != held || app.SnapshotSHA256 != s.SnapshotSHA256 || app.JournalSHA256 != s.JournalSHA256) {
    return domain::CodePlanStale.AsError();
  }
  Result<std::uint64_t> revision = s.RecoveryRevision.Uint64();
  if (!revision) return domain::CodeOperationConflict.AsError();
  // With revision 3 stored, the same command at 3 is a replay, 3 with another digest or a 2 is a
  // conflict, and 4 is a new attempt, allowed only while the state is RECOVERY_REQUIRED.
  const bool replay = app.RecoveryRevision == *revision && app.RecoveryCommandSHA256 == command_sha256;
  if (!replay && (app.Stopped || app.Status.State != "RECOVERY_REQUIRED" || app.RecoveryRevision >= domain::kMaxDecimal ||
                  app.RecoveryRevision >= *revision)) {
    return domain::CodeOperationConflict.AsError();
  }
  if (s.Attempt != s.RecoveryRevision) return domain::CodeOperationConflict.AsError();
  const domain::Decimal floor = QB_TRY(journal_.TrustFloor(ctx, scope));
  Result<std::uint64_t> given = trust_revision.Uint64();
  if (!given) return domain::CodeInvalidInput.AsError();
  // An older trust revision than one already accepted never lowers the bar.
  const domain::Decimal minimum = *given >= QB_TRY(floor.Uint64()) ? trust_revision : floor;
  const auto verified = QB_TRY(verifier->VerifyNativeRecoveryCommand(ctx, command, s, minimum));
  QB_CHECK(journal_.RememberTrust(ctx, scope, verified.Evidence));
  QB_CHECK(recheck(ctx));
  // A replay of a finished recovery succeeds without opening the runtime, but only after its
  // signature and the recheck have passed.
  if (replay && app.Stopped) return {};
  std::unique_ptr<Runtime> runtime = QB_TRY(open(ctx, held));
  QB_CHECK(runtime->ConfirmStopped(ctx));
  // Repeated because the first answer may have gone stale while the runtime was opened and the
  // stop confirmed.
  QB_CHECK(recheck(ctx));
  // Claimed last, so a refusal further up leaves the revision unused and the command can be sent
  // again.
  QB_CHECK(journal_.ClaimNativeRecovery(ctx, held, *revision, command_sha256, s.SnapshotSHA256, s.JournalSHA256));
  // The true flag makes Abort restore the files even if no run generation was ever recorded;
  // otherwise it would record the application as unchanged.
  Session session(*this, held, std::nullopt, std::move(runtime), true);
  return session.Abort(ctx);
}

// Records that a claimed recovery attempt failed. The revision and digest must still be the ones
// the journal holds, so a late report cannot mark a newer attempt.
Error Coordinator::RecordRecoveryFailure(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                         std::uint64_t recovery_revision, const domain::Digest& command_sha256) {
  const journal::NativeApplication app = QB_TRY(journal_.GetNativeApplication(ctx, binding));
  if (app.RecoveryRevision != recovery_revision || app.RecoveryCommandSHA256 != command_sha256 || app.Stopped ||
      app.Status.State != "RECOVERY_REQUIRED") {
    return domain::CodeOperationConflict.AsError();
  }
  if (app.EventSeq > 0) {
    const journal::NativeOutbox last = QB_TRY(journal_.NativeEvent(ctx, binding, app.EventSeq));
    // Makes a repeated report harmless: if the last event already says so for revision 2, a second
    // report for 2 adds nothing, while one left by revision 1 does not count.
    if (last.Event.Kind == domain::NativeRecoveryNeeded &&
        last.Event.RecoveryRevision.String() == std::to_string(recovery_revision)) {
      return {};
    }
  }
  Session session(*this, binding, std::nullopt, nullptr, false);
  return session.record(ctx, EventInput{std::string(domain::NativeRecoveryNeeded)});
}

}  // namespace qb::modmanager::executor::native
