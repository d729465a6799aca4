/*
 * Reads, checks and marks the receipts stored in SQLite, and keeps one head row per instance that
 * points at the receipt holding its current set. The lookups here pass their rows through
 * scanReceipt, which re-hashes the body before decoding it. saveActual runs inside a transaction
 * the caller has opened and moves the head together with the owned_files rows. The public
 * functions check their arguments first, then enter the journal; Acknowledge and ConfirmCompletion
 * share confirmReceipt, which sets one mark per call and releases the recovery gate once both are
 * set.
 */
#include "modmanager/persistence/journal/receipts.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// The tests compare this message word for word, so a new wording has to be changed there as well.
const Error errDigestMismatch = Error::New("模组 journal 回执摘要不匹配");
const Error errNoSnapshot = Error::New("模组实际集合缺少终态快照");

// Decoding stays strict except that unknown keys are accepted, so a body with an extra member can
// still be read. The digest is taken over the raw bytes and therefore covers such members too.
json::DecodeOptions bodyOptions() {
  json::DecodeOptions opts = json::DecodeOptions::Strict();
  opts.refuse_unknown_keys = false;
  return opts;
}

// scanReceipt reads these columns by position, so their order must match its type list. Queries
// built on this must alias pending_receipts as r.
constexpr const char* kReceiptColumns = "SELECT r.body, r.digest, r.acknowledged, r.completion_confirmed";

}  // namespace

// Expects a statement already stepped onto a row; the callers turn an empty result into their own
// error first.
Result<Receipt> scanReceipt(sqlite::Statement& st) {
  auto [body, sum, acked, confirmed] = QB_TRY((st.Read<encoding::Bytes, std::string, bool, bool>()));
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  // Hashing the stored bytes before parsing means a changed body is reported as a digest mismatch,
  // even if it is still valid JSON.
  if (digest(text) != sum) return Fail(errDigestMismatch);
  Receipt out;
  out.Body = QB_TRY(json::Unmarshal<ReceiptBody>(text, bodyOptions()));
  out.Digest = sum;
  out.Acknowledged = acked;
  out.CompletionConfirmed = confirmed;
  return out;
}

Result<Receipt> getReceipt(sqlite::Connection& conn, const domain::ID& operation_id, std::uint64_t seq) {
  sqlite::Statement st = QB_TRY(conn.Query(std::string(kReceiptColumns) +
                                               " FROM pending_receipts r WHERE r.operation_id = ? AND r.event_seq = ?",
                                           operation_id.String(), seq));
  if (!QB_TRY(st.Step())) return Fail(ErrNotFound);
  return scanReceipt(st);
}

Result<Receipt> readActual(sqlite::Connection& conn, const domain::ID& instance_id) {
  sqlite::Statement st = QB_TRY(conn.Query(
      std::string(kReceiptColumns) +
          " FROM actual_heads h JOIN pending_receipts r ON r.operation_id = h.operation_id"
          " AND r.event_seq = h.event_seq WHERE h.instance_id = ?",
      instance_id.String()));
  if (!QB_TRY(st.Step())) return Fail(ErrNotFound);
  Receipt out = QB_TRY(scanReceipt(st));
  // Guarantees callers a set, which is why saveActual and Actual dereference it without testing.
  if (!out.Body.Actual) return Fail(errNoSnapshot);
  return out;
}

// Here before is the operation as it stood ahead of this receipt, so it must be read before the
// operation row is advanced. A body without a set changes nothing. The set should come from an
// encoded receipt, whose items are in normal order, because the comparison below works on
// serialised text.
Error saveActual(sqlite::Tx& tx, const Operation& before, const ReceiptBody& body) {
  if (!body.Actual) return {};
  const ActualSet& set = *body.Actual;
  auto head = readActual(tx.Conn(), set.InstanceID);
  // ErrNotFound just means the instance has no head yet, and the first one is inserted below.
  // Other read errors stop the write.
  if (!head && !Is(head.error(), ErrNotFound)) return head.error();
  if (head) {
    // The head must still be at the generation the operation started from. With a head at 2 and
    // before at 1, another change got in between and the result is a conflict.
    if (head->Body.Event.Generation != before.Generation) return ErrConflict.AsError();
    // An unchanged generation must repeat the same set. The head then keeps naming the earlier
    // operation and nothing is written.
    if (body.Event.Generation == before.Generation) {
      auto now = json::Marshal(set);
      auto was = json::Marshal(*head->Body.Actual);
      if (!now || !was) return domain::ErrInvalidValue;
      return *now == *was ? Error() : ErrConflict.AsError();
    }
  }
  const std::string& instance = set.InstanceID.String();
  QB_CHECK(tx.Exec("INSERT INTO actual_heads (instance_id, generation, operation_id, event_seq) VALUES (?, ?, ?, ?)"
                   " ON CONFLICT (instance_id) DO UPDATE SET generation = excluded.generation,"
                   " operation_id = excluded.operation_id, event_seq = excluded.event_seq",
                   instance, body.Event.Generation, body.Event.Binding.OperationID.String(), body.Event.EventSeq));
  // The files are replaced as a whole, so paths absent from the new set do not linger as owned.
  QB_CHECK(tx.Exec("DELETE FROM owned_files WHERE instance_id = ?", instance));
  sqlite::Statement insert = QB_TRY(tx.Conn().Prepare(
      "INSERT INTO owned_files (instance_id, root, relative_path, sha256, owners, mutable) VALUES (?, ?, ?, ?, ?, ?)"));
  for (const OwnedFile& f : set.Files) {
    std::string owners = QB_TRY(json::Marshal(f.Owners));
    QB_CHECK(insert.Reset());
    QB_CHECK(insert.BindAll(instance, f.Root, f.RelativePath.String(), f.SHA256.String(),
                            encoding::AsBytes(owners), f.Mutable));
    QB_CHECK(insert.Run());
  }
  return {};
}

Result<Receipt> GetReceipt(Journal& journal, const Context& ctx, const domain::ID& operation_id, std::uint64_t seq) {
  if (operation_id.Validate() || seq < 1 || seq > domain::kMaxDecimal) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) { return getReceipt(c, operation_id, seq); });
}

Result<std::vector<std::uint64_t>> PendingSequences(Journal& journal, const Context& ctx,
                                                    const domain::ID& operation_id, std::uint64_t after,
                                                    std::uint64_t limit) {
  if (operation_id.Validate() || after > domain::kMaxDecimal || limit < 1 || limit > 1000) {
    return Fail(domain::ErrInvalidValue);
  }
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<std::vector<std::uint64_t>> {
    // The join on attempt drops receipts of earlier attempts, even unacknowledged ones. To page,
    // pass the last returned sequence as after; 0 starts at the beginning, since sequences start
    // at 1.
    sqlite::Statement st = QB_TRY(c.Query(
        "SELECT r.event_seq FROM pending_receipts r JOIN operation o ON o.operation_id = r.operation_id"
        " AND o.attempt = r.attempt WHERE r.operation_id = ? AND r.event_seq > ? AND r.acknowledged = 0"
        " ORDER BY r.event_seq LIMIT ?",
        operation_id.String(), after, limit));
    std::vector<std::uint64_t> out;
    while (QB_TRY(st.Step())) out.push_back(static_cast<std::uint64_t>(QB_TRY(st.Column<std::int64_t>(0))));
    return out;
  });
}

Error Acknowledge(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                  const domain::Digest& sum) {
  return confirmReceipt(journal, ctx, binding, seq, sum, true);
}

Error ConfirmCompletion(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                        const domain::Digest& sum) {
  return confirmReceipt(journal, ctx, binding, seq, sum, false);
}

Error confirmReceipt(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t seq,
                     const domain::Digest& sum, bool acknowledge) {
  if (binding.Validate() || seq < 1 || seq > domain::kMaxDecimal || sum.Validate()) return domain::ErrInvalidValue;
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const auto receipt = QB_TRY(getReceipt(tx.Conn(), binding.OperationID, seq));
    // The whole binding is compared, not just the operation ID used for the lookup, so a differing
    // command sequence alone is a conflict.
    if (receipt.Body.Event.Binding != binding || receipt.Digest != sum) return ErrConflict.AsError();
    const bool terminal = terminalState(receipt.Body.Event.Status.State.String());
    if (!acknowledge && !terminal) return ErrConflict.AsError();
    const std::string& op = binding.OperationID.String();
    // OR lets a call set its own mark without clearing the other: acknowledging computes
    // acknowledged OR 1 and completion_confirmed OR 0. A repeat still matches the row, so it
    // succeeds.
    QB_CHECK(requireOne(tx.Conn(), tx.Exec("UPDATE pending_receipts SET acknowledged = acknowledged OR ?,"
                                           " completion_confirmed = completion_confirmed OR ?"
                                           " WHERE operation_id = ? AND event_seq = ? AND digest = ?",
                                           acknowledge, !acknowledge, op, seq, sum.String())));
    if (!terminal) return {};
    // The gate opens only once both marks stand on the operation's last
    // receipt of its current attempt.
    return tx.Exec(
        "DELETE FROM recovery_gate WHERE instance_id = ? AND operation_id = ?"
        " AND EXISTS (SELECT 1 FROM pending_receipts WHERE operation_id = ? AND event_seq = ?"
        " AND acknowledged = 1 AND completion_confirmed = 1)"
        " AND EXISTS (SELECT 1 FROM operation WHERE operation_id = ? AND attempt = ? AND event_seq = ?)",
        binding.InstanceID.String(), op, op, seq, op, binding.Attempt, seq);
  });
}

Result<ActualSet> Actual(Journal& journal, const Context& ctx, const domain::ID& instance_id) {
  if (instance_id.Validate()) return Fail(domain::ErrInvalidValue);
  return journal.With(ctx, [&](sqlite::Connection& c) -> Result<ActualSet> {
    journal::Receipt head = QB_TRY(readActual(c, instance_id));
    return std::move(*head.Body.Actual);
  });
}

}  // namespace qb::modmanager::journal
