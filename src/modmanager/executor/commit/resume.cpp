// The signed resume of an operation parked in RECOVERY_REQUIRED: the
// command is proved to be for exactly this operation, plan, journal content,
// grant and trust floor, a new attempt is claimed in the journal with its
// first receipt, and the rollback runs before the authorisation expires.
#include "modmanager/executor/commit/commit.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::commit {

namespace {

// Covers the whole resume, the wait for the mutation lease included, because the lease is acquired
// under the same bounded context.
constexpr Duration kResumeLimit = std::chrono::hours(2);

Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeOperationConflict.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

}  // namespace

// Builds the binding this operation should have from the principal, the grant, the stored
// operation and its recovery plan, then has the verifier hold the signed command against it. A
// command signed for another plan, journal content or generation therefore does not match.
Result<signing::RecoveryAuthorization> Executor::authorizeRecovery(const Context& ctx, const RecoveryRequest& request,
                                                                   const RecoveryAuthority& authority,
                                                                   const journal::Operation& op,
                                                                   const journal::RecoveryPlan& plan) const {
  const modwire::Binding& b = request.Command.Binding;
  // Ownership and trust floor are asked of the authority now instead of being taken from the
  // request.
  Decimal ownership = QB_TRY(authority.OwnershipRevision(ctx, b.InstanceID));
  Decimal floor = QB_TRY(authority.TrustFloor(ctx));
  signing::RecoveryBinding expected;
  expected.Scope = signing::Scope{request.Principal.AccountID,
                                  request.Grant.AuthorizationRevision,
                                  ownership,
                                  b.HostID,
                                  b.InstanceID,
                                  b.CommandID,
                                  b.OperationID,
                                  QB_TRY(domain::NewDecimal(b.Attempt)),
                                  QB_TRY(domain::NewDecimal(b.CommandSequence))};
  expected.PlanID = plan.Before.PlanID;
  expected.PlanSHA256 = op.PlanSHA256;
  expected.JournalSHA256 = plan.SHA256;
  expected.Generation = QB_TRY(domain::NewDecimal(op.Generation));
  // Resume has already refused an operation without a cause or recovery revision, so on that path
  // neither default is used.
  expected.RollbackCause = op.Status.RollbackCause.value_or(domain::RollbackCause());
  Decimal revision = QB_TRY(domain::NewDecimal(op.RecoveryRevision.value_or(0)));
  signing::Verified<signing::RecoveryAuthorization> verified =
      QB_TRY(Verifier->VerifyRecoveryCommand(ctx, request.Command, expected, revision, floor));
  // The evidence is remembered before the record is handed back; if that fails, the resume is
  // refused before any rollback work.
  QB_CHECK(authority.RememberTrust(ctx, verified.Evidence));
  return verified.Record;
}

// Receipt and error are not exclusive: an operation that is parked again returns its receipt
// together with CodeRecoveryRequired, so a caller must look at both.
std::pair<std::optional<journal::Receipt>, Error> Executor::Resume(const Context& ctx, const RecoveryRequest& request,
                                                                   const RecoveryAuthority& authority) const {
  using Out = std::pair<std::optional<journal::Receipt>, Error>;
  // Checked first because the code below uses these without further tests, from the clock for the
  // timeouts to the three authority callbacks.
  if (Locker == nullptr || Access == nullptr || !Storage || Verifier == nullptr || Clock == nullptr || !Reserve ||
      !authority.OwnershipRevision || !authority.TrustFloor || !authority.RememberTrust) {
    return Out{std::nullopt, unavailable()};
  }
  const modwire::Binding& binding = request.Command.Binding;
  const auto* payload = std::get_if<modwire::ResumeRecovery>(&request.Command.Payload);
  // Validate returns an error, so a true result means invalid. A resume claims a further attempt,
  // which is why attempts below 2 are refused.
  if (payload == nullptr || binding.Attempt < 2 || request.Principal.AccountID.Validate() ||
      request.Principal.SessionVersion.Validate() || request.Grant.AuthorizationRevision.Validate() ||
      request.Grant.Context.InstanceID != binding.InstanceID || request.Grant.Context.HostID != binding.HostID) {
    return Out{std::nullopt, invalid()};
  }
  Result<modwire::EncodedCommand> encoded = modwire::EncodeCommand(request.Command, request.Features, request.ProtocolMinor);
  if (!encoded) return Out{std::nullopt, encoded.error()};
  // The digest of the encoded command identifies the claim; the same command sent again finds its
  // earlier receipt by this digest.
  const journal::RecoveryClaim claim{payload->RecoveryRevision, commandDigest(encoding::ByteView(encoded->Bytes))};
  if (Error err = request.Grant.Context.RequireMutation()) return Out{std::nullopt, err};

  auto [limited, cancelBounded] = WithTimeout(ctx, kResumeLimit, *Clock);
  const Context bounded = telemetry::WithOperation(telemetry::WithLogger(limited, Logger), domain::ID{}, binding);
  // Calls the cancel function on each way out. It holds a reference, so the function must be
  // declared before the guard and outlive it.
  struct canceller {
    CancelFunc& f;
    ~canceller() { f(); }
  } boundGuard{cancelBounded};

  ports::MutationRequest want{request.Principal, binding.OperationID,
                              ports::AccessGrant{request.Grant.Context, request.Grant.AuthorizationRevision}};
  Result<std::unique_ptr<ports::MutationLease>> leased = Locker->Acquire(bounded, want);
  if (!leased) return Out{std::nullopt, leased.error()};
  // Acquire can succeed and still hand back an empty pointer, which is tested before the
  // dereference below.
  if (!*leased) return Out{std::nullopt, unavailable()};
  ports::MutationLease& lease = **leased;

  // The work sits in a lambda so that its many early returns all lead to the single Release after
  // it.
  auto run = [&]() -> Out {
    if (Error err = lease.ConfirmStopped(bounded)) return {std::nullopt, err};
    Result<ports::AccessGrant> now = Access->Lookup(bounded, request.Principal, binding.InstanceID);
    if (!now) return {std::nullopt, now.error()};
    // The grant is looked up again under the lease; if it changed since the request was formed,
    // the command speaks for an outdated state.
    if (*now != request.Grant) return {std::nullopt, domain::CodePlanStale.AsError()};
    Result<journal::Operation> op = Journal.GetOperation(bounded, binding.OperationID);
    if (!op) return {std::nullopt, op.error()};

    // Makes a repeated command answerable without a second rollback. With the journal at attempt
    // 2, a command for attempt 2 gets the stored receipt, while one for attempt 3 goes on to claim
    // a new attempt.
    if (op->Binding.Attempt >= binding.Attempt) {
      // This attempt was claimed before: answer with what it came to.
      Result<journal::Receipt> r = Journal.AttemptReceipt(bounded, binding, claim.CommandSHA256);
      if (!r) return {std::nullopt, r.error()};
      const domain::OperationState& state = r->Body.Event.Status.State;
      if (state == "RECOVERY_REQUIRED") return {*r, domain::CodeRecoveryRequired.AsError()};
      if (state == "FAILED_ROLLED_BACK" || state == "CANCELED_ROLLED_BACK") return {*r, Error()};
      return {std::nullopt, conflict()};
    }
    // The optional fields are tested before the revision is dereferenced. The command must name
    // the current recovery revision, carry a higher sequence than the last accepted one, and have
    // a new command ID.
    if (op->Status.State != "RECOVERY_REQUIRED" || !op->Status.RollbackCause || !op->RecoveryRevision ||
        *op->RecoveryRevision != payload->RecoveryRevision || op->Binding.CommandSequence >= binding.CommandSequence ||
        op->Binding.InstanceID != binding.InstanceID || op->Binding.HostID != binding.HostID ||
        op->Binding.CommandID == binding.CommandID) {
      return {std::nullopt, conflict()};
    }
    Result<std::uint64_t> generation = request.Grant.Context.ModGeneration.Uint64();
    if (!generation || *generation != op->Generation) return {std::nullopt, domain::CodePlanStale.AsError()};
    Result<journal::RecoveryPlan> plan = Journal.GetRecoveryPlan(bounded, *op);
    if (!plan) return {std::nullopt, Join(domain::CodeRecoveryRequired.AsError(), plan.error())};
    Result<signing::RecoveryAuthorization> auth = authorizeRecovery(bounded, request, authority, *op, *plan);
    if (!auth) return {std::nullopt, auth.error()};

    // Measured after verification, since checking takes time too. With ten minutes left, the gate,
    // the claim and the rollback share those ten minutes, still within the two-hour limit of the
    // parent context.
    const Duration left = auth->Header.ExpiresAt - Now();
    if (left <= Duration::zero()) return {std::nullopt, signing::ErrUntrusted};
    auto [valid, cancelValid] = WithTimeout(bounded, left, *Clock);
    canceller validGuard{cancelValid};

    // Gate and storage are obtained before the claim, so a failure to get either leaves the
    // attempt unclaimed and the command can be sent again.
    if (Error err = lease.HoldRecoveryGate(valid, binding.OperationID)) return {std::nullopt, err};
    Result<ports::ManagedStorage*> storage = Storage(lease);
    if (!storage) return {std::nullopt, storage.error()};
    if (*storage == nullptr) return {std::nullopt, unavailable()};
    Result<ports::InstanceStorage> instance = (*storage)->ForInstance(valid, binding.InstanceID);
    if (!instance) return {std::nullopt, instance.error()};
    if (!instance->Files || instance->Game.Ref.Validate()) return {std::nullopt, unavailable()};

    // The claim is stored before the first file is touched, so an interrupted restore is already
    // on record under the new attempt.
    Result<journal::Operation> claimed = beginRollback(valid, *op, binding, claim);
    if (!claimed) return {std::nullopt, claimed.error()};
    // Passes the very plan the signature was checked against. Its presence also makes
    // finishRollback reserve space for the restore.
    return finishRollback(valid, *claimed, lease, *instance->Files, instance->Recovery.get(), *plan,
                          domain::CodeWriteFailed.AsError());
  };
  Out out = run();
  // The lease is released whatever the outcome, and a failed release is joined to the result, so
  // even a finished rollback can return a receipt with an error.
  out.second = Join(out.second, lease.Release());
  return out;
}

}  // namespace qb::modmanager::commit
