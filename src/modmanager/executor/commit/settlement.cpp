// Start-up settlement and receipt replay: after a restart every gated
// operation is brought to a stable state without touching a file, and
// recorded receipts are delivered again until the server acknowledged them.
#include "modmanager/executor/commit/commit.h"

namespace qb::modmanager::commit {

namespace {

constexpr std::uint64_t kPage = 100;
constexpr Duration kVisitLimit = std::chrono::seconds(30);

Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

Error Executor::walkBlocked(const Context& ctx, Duration limit, const visitFunc& visit) const {
  std::vector<Error> errs;
  ID cursor;
  for (;;) {
    Result<std::vector<journal::Operation>> page = Journal.BlockedOperations(ctx, cursor, kPage);
    if (!page) {
      errs.push_back(page.error());
      return Join(errs);
    }
    for (const journal::Operation& op : *page) {
      if (Error err = ctx.Err()) {
        errs.push_back(err);
        return Join(errs);
      }
      cursor = op.Binding.InstanceID;
      if (limit > Duration::zero()) {
        auto [item, cancel] = WithTimeout(ctx, limit, *Clock);
        errs.push_back(visit(item, op));
        cancel();
      } else {
        errs.push_back(visit(ctx, op));
      }
    }
    if (page->size() < kPage) return Join(errs);
  }
}

Error Executor::WalkBlocked(const Context& ctx, const visitFunc& visit) const {
  return walkBlocked(ctx, kVisitLimit, visit);
}

Error Executor::WalkPending(const Context& ctx, const visitFunc& visit) const {
  return walkBlocked(ctx, Duration::zero(), visit);
}

Error Executor::settleInterrupted(const Context& ctx, const journal::Operation& op) const {
  const domain::OperationState& state = op.Status.State;
  if (state == "QUEUED" || state == "PREPARING" || state == "VALIDATING") {
    // Nothing was written before COMMITTING: the operation ends unchanged.
    journal::ActualSet base = QB_TRY(baseline(ctx, op));
    return errorOf(finishUnchanged(ctx, domain::CodeWriteFailed.AsError(), op, base));
  }
  if (state == "COMMITTING") {
    // It may have written files; only a signed resume may put them back.
    journal::Operation rolling = QB_TRY(beginRollback(ctx, op, op.Binding, std::nullopt));
    return errorOf(requireRecovery(ctx, rolling));
  }
  if (state == "ROLLING_BACK") return errorOf(requireRecovery(ctx, op));
  return {};
}

Error Executor::SettleOnStartup(const Context& ctx) const {
  if (Clock == nullptr) return unavailable();
  return walkBlocked(ctx, kVisitLimit, [this](const Context& c, const journal::Operation& op) {
    return settleInterrupted(c, op);
  });
}

Error Executor::RecoverOnStartup(const Context& ctx, ReceiptSink* sink) const {
  if (Clock == nullptr || sink == nullptr) return unavailable();
  QB_CHECK(SettleOnStartup(ctx));
  return walkBlocked(ctx, kVisitLimit, [this, sink](const Context& c, const journal::Operation& op) {
    return ReplayReceipts(c, op.Binding.OperationID, sink);
  });
}

Error Executor::ReconcileCompletion(const Context& ctx, const journal::Operation& op,
                                    const std::function<Error(const Context&, const journal::Receipt&)>& persist) const {
  if (!domain::Terminal(op.Status.State)) return {};
  journal::Receipt last = QB_TRY(Journal.GetReceipt(ctx, op.Binding.OperationID, op.EventSeq));
  if (last.CompletionConfirmed) return {};
  QB_CHECK(persist(ctx, last));
  return Journal.ConfirmCompletion(ctx, op.Binding, op.EventSeq, last.Digest);
}

Error Executor::ReplayReceipts(const Context& ctx, const ID& operation, ReceiptSink* sink) const {
  if (sink == nullptr) return unavailable();
  journal::Operation op = QB_TRY(Journal.GetOperation(ctx, operation));
  // A completion that cannot be persisted now does not hold back delivery.
  Error completion = ReconcileCompletion(
      ctx, op, [sink](const Context& c, const journal::Receipt& r) { return sink->PersistCompletion(c, r); });
  std::uint64_t cursor = 0;
  for (;;) {
    Result<std::vector<std::uint64_t>> page = Journal.PendingSequences(ctx, operation, cursor, kPage);
    if (!page) return Join(completion, page.error());
    for (std::uint64_t seq : *page) {
      Result<journal::Receipt> r = Journal.GetReceipt(ctx, operation, seq);
      if (!r) return Join(completion, r.error());
      if (Error err = sink->Deliver(ctx, *r)) return Join(completion, err);
      if (Error err = Journal.Acknowledge(ctx, r->Body.Event.Binding, seq, r->Digest)) return Join(completion, err);
      cursor = seq;
    }
    if (page->size() < kPage) return completion;
  }
}

Error Executor::ReplayProgressReceipts(const Context& ctx, const ID& operation, ReceiptSink* sink) const {
  if (sink == nullptr) return unavailable();
  journal::Operation op = QB_TRY(Journal.GetOperation(ctx, operation));
  if (domain::Terminal(op.Status.State) || op.Status.State == "RECOVERY_REQUIRED") return {};
  std::uint64_t cursor = 0;
  for (;;) {
    std::vector<std::uint64_t> page = QB_TRY(Journal.PendingSequences(ctx, operation, cursor, kPage));
    for (std::uint64_t seq : page) {
      journal::Receipt r = QB_TRY(Journal.GetReceipt(ctx, operation, seq));
      const domain::OperationState& state = r.Body.Event.Status.State;
      // Outcomes and other attempts are ReplayReceipts' to deliver.
      if (r.Body.Event.Binding != op.Binding || domain::Terminal(state) || state == "RECOVERY_REQUIRED") return {};
      QB_CHECK(sink->Deliver(ctx, r));
      QB_CHECK(Journal.Acknowledge(ctx, r.Body.Event.Binding, seq, r.Digest));
      cursor = seq;
    }
    if (page.size() < kPage) return {};
  }
}

}  // namespace qb::modmanager::commit
