// Apply: a signed plan committed into a stopped instance as one journaled
// transaction, PREPARING, VALIDATING and COMMITTING to SUCCEEDED, or
// settled unchanged or rolled back when anything fails.
#include "base/json/json.h"
#include "base/sqlite/sqlite.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/signing/material.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::commit {

namespace {

using Out = std::pair<std::optional<journal::Receipt>, Error>;

// Bounds the whole of Apply, including the wait for the lease, since every later call gets a
// context derived from this one.
constexpr Duration kApplyLimit = std::chrono::hours(2);

// The answer when something Apply depends on is not there: a collaborator that is not set, or a
// null lease, storage or release function.
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

// Lets QB_CHECK test a Result whose value is not needed.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

// Does the work between the PREPARING and COMMITTING records: fills the batch, reconciles it with
// the plan, checks the outcome and readies the steps. An error here goes back to execute, which
// settles the operation through failed().
Error transaction::prepare(const Context& ctx, Batch& batch, const ports::GameIdentity& identity,
                           const frozenSet& plan) {
  // Rights and trust are checked again: a change since Apply stops the run.
  signing::PlanAuthorization auth = QB_TRY(executor->authorize(ctx, *request));
  // The plan is read again from the new authorization. The baseline and the facts given to Prepare
  // come from this copy, while reconcile works with the plan that Apply read.
  frozenSet fresh = QB_TRY(readPlan(auth.Plan, *request, executor->Native));
  journal::ActualSet base = QB_TRY(executor->readBaseline(ctx, binding.InstanceID, generation, fresh.document));
  QB_CHECK(confirmNativeSourcesObserved(ctx, base, nullptr));
  const readOnlyFiles view(*files, inventory, nativeFacts);
  Preparation facts{fresh.document, base, auth.Plan.Grant.Context, identity, &view};
  QB_CHECK(executor->Prepare(ctx, facts, batch));
  // Prepare may have run for a while, so a cancellation is looked for again before VALIDATING is
  // recorded.
  QB_CHECK(executor->Journal.CheckCancellation(ctx, binding));
  QB_CHECK(batch.complete());
  QB_CHECK(errorOf(record(ctx, "VALIDATING", std::nullopt)));
  QB_CHECK(reconcile(ctx, plan, batch));
  if (native) {
    // The committed set the batch leads to is the one the plan's native
    // target was signed for, and the native head has not moved meanwhile.
    const std::string encoded = QB_TRY(json::Marshal(after));
    Result<Digest> digest = signing::NativeSetDigest(encoded);
    // A digest that cannot be computed is treated like one that differs: the plan counts as stale.
    if (!digest || *digest != native->SetSHA256) return domain::CodePlanStale.AsError();
    QB_CHECK(executor->checkNativeBaseline(ctx, plan, binding.InstanceID, generation));
    // The material is replaced only if the batch accepted some; the activation digest is taken
    // from the batch in either case.
    if (batch.acceptedMaterial()) native->Material = *batch.acceptedMaterial();
    native->ActivationSHA256 = batch.nativeActivationDigest();
  }

  // The outcome's receipt is checked now, so that one the journal would
  // refuse at the end is refused before any file is touched.
  after.ObservedAt = journal::truncateMicros(executor->Now());
  QB_CHECK(journal::ValidateReceipt(body("SUCCEEDED", after)));
  // Steps need recovery storage. A transaction without steps can go on without it.
  if (!steps.empty() && recovery == nullptr) return unavailable();
  QB_CHECK(prepareSteps(ctx, plan.backupBytes));
  QB_CHECK(syncFileRoots(ctx, recovery, stepRoots(true)));
  // The originals are confirmed after the steps are prepared and before their digests are frozen
  // in the journal, so the manifest describes files that were just checked.
  QB_CHECK(errorOf(confirmFilesObserved(ctx, original)));
  journal::BeforeManifest manifest;
  manifest.PlanID = request->Expected.PlanID;
  for (const auto& [path, digest] : original) manifest.Paths.push_back({path, digest.String()});
  QB_CHECK(executor->Journal.FreezeBefore(ctx, binding, manifest));
  // This is the third authorization, after the one in Apply and the one at the top of prepare. It
  // catches a change made while the batch was being prepared. The stop check comes last because
  // execute records COMMITTING right after it.
  QB_CHECK(errorOf(executor->authorize(ctx, *request)));
  return lease->ConfirmStopped(ctx);
}

// Runs the transaction as one chain that stops at the first error, then settles and cleans up on a
// single path. The receipt and the error are independent: a committed operation can return both
// when only the cleanup failed.
Out transaction::execute(const Context& ctx, const ports::GameIdentity& identity, const frozenSet& plan) {
  native = plan.native;
  const readOnlyFiles view(*files);
  Batch batch(plan, &view, before, request->Expected.Grant.Context, *executor->Clock);
  batch.useNative(executor->Native);
  // Stays empty until Reserve succeeds, so the cleanup below can tell whether there is space to
  // give back.
  std::function<void()> release;
  auto run = [&]() -> Error {
    QB_CHECK(lease->HoldRecoveryGate(ctx, binding.OperationID));
    // At the largest generation there is no next one to commit, so the operation is refused before
    // anything is recorded.
    if (generation >= domain::kMaxDecimal) return domain::CodeOperationConflict.AsError();
    QB_CHECK(executor->Journal.CheckCancellation(ctx, binding));
    QB_CHECK(errorOf(record(ctx, "PREPARING", std::nullopt)));
    release = QB_TRY(executor->Reserve(ctx, binding.InstanceID, plan.requiredBytes));
    if (!release) return unavailable();
    QB_CHECK(prepare(ctx, batch, identity, plan));
    // COMMITTING is recorded before the first step is applied, so after a crash the journal shows
    // that files may already have changed.
    QB_CHECK(errorOf(record(ctx, "COMMITTING", std::nullopt)));
    QB_CHECK(applySteps(ctx));
    stepRun.files.reset();
    return confirmFinal(ctx);
  };
  Out out;
  if (Error err = run()) {
    out = failed(ctx, err);
  } else {
    // The time set in prepare served to check the receipt. The final one is taken after the files
    // have been confirmed.
    after.ObservedAt = journal::truncateMicros(executor->Now());
    Result<journal::Receipt> done = record(ctx, "SUCCEEDED", after);
    // If SUCCEEDED cannot be recorded, the operation is settled as failed even though its steps
    // were applied.
    out = done ? Out{*done, cleanup(ctx)} : failed(ctx, done.error());
  }
  // Staged content goes first, then the space it was reserved in.
  out.second = Join(out.second, batch.close());
  if (release) release();
  endStage(ctx);
  return out;
}

// Answers a repeated command from the journal, or authorizes the plan, takes the lease and runs a
// new transaction. Errors before BeginApply return without a transaction to settle; after it,
// execute settles them.
Out Executor::Apply(const Context& parent, const Request& request) const {
  if (Access == nullptr || Locker == nullptr || !Storage || Verifier == nullptr || !TrustFloor || !RememberTrust ||
      !Reserve || !Prepare || Clock == nullptr) {
    return {std::nullopt, unavailable()};
  }
  auto [limited, cancel] = WithTimeout(parent, kApplyLimit, *Clock);
  struct canceller {
    CancelFunc& f;
    ~canceller() { f(); }
  } guard{cancel};

  const modwire::Binding& binding = request.Command.Binding;
  // The payload must be an ApplyPlan on its first attempt, and the account that calls must be the
  // one the plan is expected for.
  if (!std::holds_alternative<modwire::ApplyPlan>(request.Command.Payload) || binding.Attempt != 1 ||
      request.Principal.AccountID != request.Expected.Scope.AccountID || request.Principal.SessionVersion.Validate()) {
    return {std::nullopt, domain::CodeInvalidInput.AsError()};
  }
  Result<modwire::EncodedCommand> encoded = modwire::EncodeCommand(request.Command, request.Features, request.ProtocolMinor);
  if (!encoded) return {std::nullopt, encoded.error()};
  const Context ctx =
      telemetry::WithOperation(telemetry::WithLogger(limited, Logger), request.Expected.PlanID, binding);
  Result<std::uint64_t> base = request.Expected.Grant.Context.ModGeneration.Uint64();
  if (!base) return {std::nullopt, domain::CodeInvalidInput.AsError()};
  // The fingerprint of the encoded command tells a true repeat from another command that reuses
  // the operation ID; the latter is a conflict.
  const Digest fingerprint = commandDigest(encoding::ByteView(encoded->Bytes));

  Result<journal::Operation> existing = Journal.GetOperation(ctx, binding.OperationID);
  if (existing && existing->ApplyCommandSHA256) {
    // A repeat: answered from the journal, without a signature check.
    Result<ports::AccessGrant> grant = Access->Lookup(ctx, request.Principal, binding.InstanceID);
    if (!grant) return {std::nullopt, grant.error()};
    // A grant for another instance or host, or one without the Manage permission, is answered as
    // not found. This comes before the fingerprint is compared, so such a caller does not learn
    // whether the command matched.
    if (grant->Context.InstanceID != binding.InstanceID || grant->Context.HostID != binding.HostID ||
        !grant->Context.Permissions.Manage) {
      return {std::nullopt, domain::CodeNotFound.AsError()};
    }
    if (*existing->ApplyCommandSHA256 != fingerprint) return {std::nullopt, domain::CodeOperationConflict.AsError()};
    replayed r = replay(ctx, request.Expected.SHA256, fingerprint, *base, binding);
    return {r.receipt, r.err};
  }
  // Not found is the normal case for a new operation. Another journal error stops here, because a
  // repeat could not be ruled out.
  if (!existing && !Is(existing.error(), journal::ErrNotFound)) return {std::nullopt, existing.error()};

  // The plan is authorized and read before the lease is taken, so a bad plan never holds the
  // instance.
  Result<signing::PlanAuthorization> auth = authorize(ctx, request);
  if (!auth) return {std::nullopt, auth.error()};
  Result<frozenSet> plan = readPlan(auth->Plan, request, Native);
  if (!plan) return {std::nullopt, plan.error()};
  Result<std::unique_ptr<ports::MutationLease>> leased =
      Locker->Acquire(ctx, ports::MutationRequest{request.Principal, binding.OperationID,
                                                  ports::AccessGrant{request.Expected.Grant.Context,
                                                                     request.Expected.Grant.AuthorizationRevision}});
  if (!leased) return {std::nullopt, leased.error()};
  if (!*leased) return {std::nullopt, unavailable()};
  ports::MutationLease& lease = **leased;

  // The work sits in a lambda so that each of its returns leads to the one release of the lease
  // below.
  auto run = [&]() -> Out {
    if (Error err = lease.ConfirmStopped(ctx)) return {std::nullopt, err};
    // Another run of the same operation may have finished between the first journal lookup and the
    // lease, so the journal is asked again.
    replayed again = replay(ctx, request.Expected.SHA256, fingerprint, *base, binding);
    if (again.answered || again.err) return {again.receipt, again.err};
    Result<journal::ActualSet> before = readBaseline(ctx, binding.InstanceID, *base, plan->document);
    if (!before) return {std::nullopt, before.error()};
    Result<ports::ManagedStorage*> storage = Storage(lease);
    if (!storage) return {std::nullopt, storage.error()};
    if (*storage == nullptr) return {std::nullopt, unavailable()};
    Result<ports::InstanceStorage> instance = (*storage)->ForInstance(ctx, binding.InstanceID);
    if (!instance) return {std::nullopt, instance.error()};
    if (!instance->Files || instance->Game.Ref.Validate()) return {std::nullopt, unavailable()};
    if (Error err = initializeNativeBaseline(ctx, *plan, *before, instance->Inventory.get())) {
      return {std::nullopt, err};
    }
    if (Error err = checkNativeBaseline(ctx, *plan, binding.InstanceID, *base)) return {std::nullopt, err};
    // Generation 0 has no earlier commit whose activation digest could be expected.
    if (plan->native && request.Features.NativeFirstInstall && *base > 0) {
      // The enablement file is expected as the last native commit left it.
      Result<journal::NativePreparation> last = Journal.GetNativePreparation(ctx, binding.InstanceID);
      if (!last) return {std::nullopt, last.error()};
      if (!last->ActivationSHA256) return {std::nullopt, domain::CodePlanStale.AsError()};
      plan->nativeActivation = *last->ActivationSHA256;
    }

    Result<bool> created = Journal.BeginApply(ctx, binding, request.Expected.SHA256, fingerprint, *base);
    if (!created) return {std::nullopt, created.error()};
    // False means the operation was already begun, so the answer comes from the journal and no
    // second transaction starts.
    if (!*created) {
      replayed r = replay(ctx, request.Expected.SHA256, fingerprint, *base, binding);
      return {r.receipt, r.err};
    }
    // The transaction borrows plain pointers to the request, the lease and the instance's storage.
    // They stay valid because their owners outlive this call to execute.
    transaction tx;
    tx.executor = this;
    tx.request = &request;
    tx.lease = &lease;
    tx.files = instance->Files.get();
    tx.recovery = instance->Recovery.get();
    tx.inventory = instance->Inventory.get();
    tx.nativeFacts = instance->Native.get();
    tx.binding = binding;
    tx.generation = *base;
    tx.before = std::move(*before);
    return tx.execute(ctx, instance->Game, *plan);
  };
  Out out = run();
  // An error from the release is joined to the result, and a receipt already earned is kept.
  out.second = Join(out.second, lease.Release());
  return out;
}

}  // namespace qb::modmanager::commit
