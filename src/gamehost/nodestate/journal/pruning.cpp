/*
 * Clears out old acknowledged command rows in one transaction: it drops directory deletion detail
 * rows, selects up to 1000 candidate commands, checks each stored result against its digest and
 * decoder, and deletes those that pass together with their deletion journal rows. Expired deletion
 * summaries go last. A candidate that fails a check ends the pass with ErrJournalCorrupt before
 * any command row is deleted. The WAL checkpoint runs after the commit, so its failure leaves the
 * deletions in place.
 */
#include "gamehost/nodestate/journal/pruning.h"

#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/byte_columns.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

namespace {

constexpr Duration kSummaryRetention = std::chrono::hours(24 * 90);

// Commands whose directory deletion evidence is recorded, acknowledged by the
// cut-off and succeeded: their detail rows are no longer needed.
constexpr std::string_view kEvidencedDeletions =
    " WHERE command_id IN (SELECT d.command_id FROM instance_directory_deletions_v2 d JOIN command_journal c "
    "ON c.command_id = d.command_id WHERE d.evidence_json IS NOT NULL AND c.acknowledged_at IS NOT NULL AND "
    "c.acknowledged_at <= ? AND c.terminal_state = 1 LIMIT 1000)";

}  // namespace

std::pair<std::int64_t, Error> PruneAcknowledged(Journal& journal, const Context& ctx, Time now) {
  if (now == Time{}) return {0, Errorf("%w: cleanup time is required", ErrInvalidCommand)};
  // The cut-off is inclusive, since the queries compare with <=: a command acknowledged at T goes
  // at exactly T plus seven days and stays one millisecond earlier.
  const std::int64_t cutoff = UnixMilli(now - terminalJournalRetention);
  std::int64_t deleted = 0;
  Error err = InTx(journal, ctx, "begin game host journal pruning: %w", "commit game host journal pruning: %w",
                           [&](sqlite::Tx& tx) -> Error {
    RuntimeStatement& db = tx.Conn();
    for (std::string_view table : {"instance_directory_deletion_entries_v2", "instance_directory_deletion_batches_v2"}) {
      std::string sql = "DELETE FROM ";
      sql.append(table).append(kEvidencedDeletions);
      QB_CHECK(db.Exec(sql, cutoff));
    }
    auto st = db.Query(
        "SELECT c.command_id, c.safety_critical, c.result_json, c.result_sha256 FROM command_journal c "
        "WHERE c.acknowledged_at IS NOT NULL AND c.acknowledged_at <= ? "
        "AND (c.safety_critical = 0 OR c.terminal_state = 1) "
        "AND NOT EXISTS(SELECT 1 FROM instance_directory_deletions_v2 d WHERE d.command_id = c.command_id) "
        "AND NOT (c.command_type = 13 AND EXISTS(SELECT 1 FROM instance_storage_bindings b "
        "WHERE b.instance_id = c.target_id AND b.host_id = c.host_id)) "
        "ORDER BY c.acknowledged_at, c.sequence LIMIT 1000",
        cutoff);
    if (!st) return Wrap(st.error(), "select game host journal pruning candidates: %w");
    std::vector<std::string> victims;
    for (;;) {
      auto more = st->Step();
      if (!more) return Wrap(more.error(), "iterate game host journal pruning candidates: %w");
      if (!*more) break;
      auto id = st->Column<std::string>(0);
      auto safety = st->Column<std::int64_t>(1);
      auto json = BytesColumn(*st, 2);
      auto sha = BytesColumn(*st, 3);
      if (!id || !safety || !json || !sha) {
        Error first = !id ? id.error() : !safety ? safety.error() : !json ? json.error() : sha.error();
        return Wrap(first, "read game host journal pruning candidate: %w");
      }
      // The size is checked first because std::equal below reads 32 bytes from the stored digest
      // without checking where it ends.
      if (!*json || !*sha || (*sha)->size() != 32) return ErrJournalCorrupt;
      auto sum = crypto::Sha256Sum(encoding::ByteView(**json));
      if (!std::equal(sum.begin(), sum.end(), (*sha)->begin())) return ErrJournalCorrupt;
      auto result = UnmarshalResult(encoding::AsText(**json));
      if (!result || result->Validate(journal.WorkshopEvents())) return ErrJournalCorrupt;
      // The query tested the terminal_state column; this tests the state inside the digest-checked
      // document, so a safety command goes only when both say it succeeded.
      if (*safety == 1 && result->State != TerminalSucceeded) continue;
      victims.push_back(std::move(*id));
    }
    st = Result<sqlite::Statement>(sqlite::Statement());  // release the cursor before deleting
    for (const auto& id : victims) {
      QB_CHECK(db.Exec("DELETE FROM instance_deletion_journal WHERE command_id=?", id));
      if (Error e = db.Exec("DELETE FROM command_journal WHERE command_id = ?", id); e) {
        return Wrap(e, "prune game host journal record: %w");
      }
    }
    deleted = static_cast<std::int64_t>(victims.size());
    // Runs after the loop above so that a summary whose command was just deleted can go in the
    // same pass. Its age counts from finished_at, not from the acknowledgement.
    return db.Exec(
        "DELETE FROM instance_deletion_summaries WHERE finished_at<=? AND command_id NOT IN "
        "(SELECT command_id FROM command_journal)",
        UnixMilli(now - kSummaryRetention));
  });
  // The count may already be set when the commit fails, so any error here reports 0.
  if (err) return {0, err};
  // Kept outside the transaction because SQLite refuses a checkpoint while the same connection
  // holds a write transaction. Passive mode copies what it can without waiting for readers or
  // writers.
  auto checkpoint = journal.With(ctx, [](RuntimeStatement& db) { return db.Checkpoint(sqlite::CheckpointMode::Passive); });
  if (!checkpoint) return {deleted, Wrap(checkpoint.error(), "checkpoint game host journal WAL: %w")};
  return {deleted, {}};
}

}  // namespace qb::gamehost
