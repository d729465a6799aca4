// The stages of one run that need no batch: the receipt each stage records,
// the final checks after the last step, the removal of before-images after
// success, the settlement of a failed run and the answer to a repeat.
#include <algorithm>

#include "base/sqlite/sqlite.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::commit {

journal::ReceiptBody transaction::body(const domain::OperationState& state,
                                       const std::optional<journal::ActualSet>& actual) const {
  const bool terminal = domain::Terminal(state);
  journal::ReceiptBody b;
  b.Event.Binding = binding;
  b.Event.EventSeq = sequence + 1;
  b.Event.Status.State = state;
  b.Event.Stage = terminal ? "FINISHED" : state.String();
  b.Event.Generation = state == "SUCCEEDED" ? generation + 1 : generation;
  b.Event.Consistency = terminal ? "CONSISTENT" : "UNKNOWN";
  b.Actual = actual;
  if (state == "SUCCEEDED") b.RetainedFiles = retained;
  if (terminal) b.FinishedAt = journal::truncateMicros(executor->Now());
  return b;
}

Result<journal::Receipt> transaction::record(const Context& ctx, const domain::OperationState& state,
                                             const std::optional<journal::ActualSet>& actual) {
  // A native plan's preparation is stored with its success, in one
  // transaction that also moves the instance's native head.
  journal::Receipt stored = QB_TRY(state == "SUCCEEDED" && native
                                       ? executor->Journal.RecordPrepared(ctx, body(state, actual), *native)
                                       : executor->Journal.Record(ctx, body(state, actual)));
  sequence = stored.Body.Event.EventSeq;
  endStage(ctx);
  if (!domain::Terminal(state)) {
    stage = state.String();
    stageStarted = std::chrono::steady_clock::now();
  }
  executor->notifyReceipt();
  return stored;
}

void transaction::endStage(const Context& ctx) {
  if (!stageStarted) return;
  telemetry::Stage(ctx, executor->Meter, stage,
                   std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - *stageStarted));
  stageStarted.reset();
}

std::vector<ports::RootName> transaction::stepRoots(bool with_journal) const {
  std::vector<ports::RootName> roots;
  bool backup = false;
  for (const writeStep& step : steps) {
    if (std::find(roots.begin(), roots.end(), step.spec.Target.Root) == roots.end()) {
      roots.push_back(step.spec.Target.Root);
    }
    backup = backup || step.spec.Backup.has_value();
  }
  if (with_journal && backup) roots.push_back(ports::RootModJournal);
  return roots;
}

Result<std::map<ManagedPath, inspection>> transaction::confirmFilesObserved(
    const Context& ctx, const std::map<ManagedPath, Digest>& want) {
  std::map<ManagedPath, inspection> seen;
  std::unique_ptr<ports::InstanceFiles> run = files->Run();
  for (const auto& [path, digest] : want) {
    inspection now = QB_TRY(inspect(ctx, *run, path));
    if (now.digest != digest) return Fail(domain::CodeFileConflict.AsError());
    seen.emplace(path, now);
  }
  return seen;
}

Error transaction::confirmFinal(const Context& ctx) {
  QB_CHECK(syncFileRoots(ctx, recovery, stepRoots(false)));
  auto observed = confirmFilesObserved(ctx, expected);
  if (!observed) return observed.error();
  QB_CHECK(confirmNativeSourcesObserved(ctx, after, &*observed));
  return lease->ConfirmStopped(ctx);
}

Error transaction::cleanup(const Context& ctx) {
  auto [clean, cancel] = detached(ctx, *executor->Clock);
  Error err = clearBackups(clean);
  cancel();
  return err;
}

Result<journal::Receipt> Executor::finishUnchanged(const Context& ctx, const Error& cause, const journal::Operation& op,
                                                   const journal::ActualSet& before) const {
  Result<journal::Receipt> r =
      recordRecoveryResult(ctx, op, "FAILED_UNCHANGED", before, failure(cause, op.Binding.OperationID));
  if (!r && Is(r.error(), journal::ErrCancelRequested)) {
    return recordRecoveryResult(ctx, op, "CANCELED", before, std::nullopt);
  }
  return r;
}

std::pair<std::optional<journal::Receipt>, Error> transaction::failed(const Context& ctx, const Error& cause) {
  endStage(ctx);
  // Staged files of steps not applied go before anything is rolled back.
  stepRun.staged.reset();
  auto [settle, cancel] = detached(ctx, *executor->Clock);
  struct canceller {
    CancelFunc& f;
    ~canceller() { f(); }
  } guard{cancel};
  Result<journal::Operation> op = executor->Journal.GetOperation(settle, binding.OperationID);
  if (!op) return {std::nullopt, Join(cause, op.error())};
  if (op->Binding != binding) return {std::nullopt, Join(cause, domain::CodeOperationConflict.AsError())};
  sequence = op->EventSeq;
  const domain::OperationState& state = op->Status.State;

  if (state == "SUCCEEDED" || state == "FAILED_UNCHANGED" || state == "CANCELED") {
    Result<journal::Receipt> r = executor->Journal.GetReceipt(settle, binding.OperationID, op->EventSeq);
    Error cleared = clearBackups(settle);
    if (!r) return {std::nullopt, Join(cause, r.error(), cleared)};
    return {*r, Join(cause, cleared)};
  }
  if (state == "QUEUED" || state == "PREPARING" || state == "VALIDATING") {
    Result<journal::Receipt> r = executor->finishUnchanged(settle, cause, *op, before);
    if (!r) return {std::nullopt, Join(cause, r.error())};
    Error cleared = clearBackups(settle);
    // A cancelled run ends as asked: its cause is no failure of the run.
    if (r->Body.Event.Status.State == "CANCELED") return {*r, cleared};
    return {*r, Join(cause, cleared)};
  }
  if (state == "COMMITTING") {
    Result<journal::Operation> rolling = executor->beginRollback(settle, *op, binding, std::nullopt);
    if (!rolling) return {std::nullopt, Join(cause, domain::CodeRecoveryRequired.AsError(), rolling.error())};
    auto [receipt, err] = executor->finishRollback(settle, *rolling, *lease, *files, recovery, std::nullopt, cause);
    if (receipt && receipt->Body.Event.Status.State == "CANCELED_ROLLED_BACK") return {receipt, err};
    return {receipt, Join(cause, err)};
  }
  return {std::nullopt, Join(cause, domain::CodeRecoveryRequired.AsError())};
}

Executor::replayed Executor::replay(const Context& ctx, const Digest& plan, const Digest& fingerprint,
                                    std::uint64_t base, const modwire::Binding& binding) const {
  Result<journal::Operation> op = Journal.GetOperation(ctx, binding.OperationID);
  if (!op) {
    if (Is(op.error(), journal::ErrNotFound)) return {};
    return {false, std::nullopt, op.error()};
  }
  if (op->PlanSHA256 != plan || op->BaseGeneration != base ||
      (op->ApplyCommandSHA256 && *op->ApplyCommandSHA256 != fingerprint) ||
      op->Binding.InstanceID != binding.InstanceID || op->Binding.HostID != binding.HostID) {
    return {true, std::nullopt, domain::CodeOperationConflict.AsError()};
  }
  Result<journal::Receipt> r = Journal.AttemptReceipt(ctx, binding, std::nullopt);
  if (!r) return {true, std::nullopt, r.error()};
  const domain::OperationState& state = r->Body.Event.Status.State;
  if (domain::Terminal(state)) return {true, *r, Error()};
  if (state == "RECOVERY_REQUIRED") return {true, *r, domain::CodeRecoveryRequired.AsError()};
  return {true, std::nullopt, domain::CodeOperationConflict.AsError()};
}

}  // namespace qb::modmanager::commit
