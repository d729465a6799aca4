/*
 * Reads an operation together with its last event, and keeps a trust revision per scope that can
 * rise but not fall. Snapshot only reads and checks that the two records agree; RememberTrust
 * writes the revision that TrustFloor later returns.
 */
#include <string>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

const Error errWatermark = Error::New("模组操作与最后持久事件水位不一致");

bool knownScope(const std::string& scope) { return scope == "TEST" || scope == "PRODUCTION"; }

}  // namespace

Result<OperationSnapshot> Snapshot(Journal& journal, const Context& ctx, const modwire::Binding& binding) {
  if (binding.Validate()) return Fail(domain::ErrInvalidValue);
  OperationSnapshot out;
  // One transaction covers both reads, so the operation and its receipt come from the same state
  // of the database.
  Error err = journal.DB().Transact(ctx, sqlite::TxMode::Deferred, [&](sqlite::Tx& tx) -> Error {
    Operation op = QB_TRY(getOperation(tx.Conn(), binding.OperationID));
    if (op.Binding.HostID != binding.HostID || op.Binding.InstanceID != binding.InstanceID) {
      return domain::CodeNotFound.AsError();
    }
    // The caller must bring a new command for the current attempt. If the operation holds sequence
    // 7, then 7 is a conflict and 8 passes, provided the command ID differs too.
    if (binding.Attempt != op.Binding.Attempt || binding.CommandID == op.Binding.CommandID ||
        binding.CommandSequence <= op.Binding.CommandSequence) {
      return ErrConflict.AsError();
    }
    // Sequence 0 means no event has been recorded, so out.Event keeps its default.
    if (op.EventSeq != 0) {
      journal::Receipt last = QB_TRY(getReceipt(tx.Conn(), op.Binding.OperationID, op.EventSeq));
      const modwire::Event& ev = last.Body.Event;
      if (ev.Binding != op.Binding || ev.EventSeq != op.EventSeq || ev.Generation != op.Generation ||
          ev.Status.State != op.Status.State) {
        return errWatermark;
      }
      out.Event = ev;
    }
    out.Operation = std::move(op);
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// A known scope without a row gives 0; an unknown scope is an error.
Result<domain::Decimal> TrustFloor(Journal& journal, const Context& ctx, const std::string& scope) {
  if (!knownScope(scope)) return Fail(domain::ErrInvalidValue);
  std::int64_t revision = QB_TRY(journal.With(ctx, [&](sqlite::Connection& c) {
    return c.QueryOne<std::int64_t>(
        "SELECT coalesce((SELECT revision FROM trust_watermarks WHERE scope = ?), 0)", scope);
  }));
  if (revision < 0) return Fail(domain::ErrInvalidValue);
  return domain::NewDecimal(static_cast<std::uint64_t>(revision));
}

Error RememberTrust(Journal& journal, const Context& ctx, const std::string& scope, const signing::Evidence& evidence) {
  auto revision = evidence.TrustRevision.Uint64();
  if (!revision || evidence.Purpose.Validate() || evidence.CanonicalSHA256.Validate() || !knownScope(scope)) {
    return domain::ErrInvalidValue;
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // With 5 stored, 5 or 6 updates the row, while 4 fails the WHERE and changes no row, which
    // requireOne is there to catch.
    return requireOne(tx.Conn(), tx.Exec("INSERT INTO trust_watermarks (scope, revision) VALUES (?, ?)"
                                         " ON CONFLICT (scope) DO UPDATE SET revision = excluded.revision"
                                         " WHERE excluded.revision >= trust_watermarks.revision",
                                         scope, *revision));
  });
}

}  // namespace qb::modmanager::journal
