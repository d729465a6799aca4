/*
 * Stores and reads occurrence rows in SQLite. A save validates the entry, then compares it with
 * the stored row inside one transaction and either accepts it as a repeat, refuses it or writes it
 * with a fresh payload digest. Both ways of reading pass their rows through checkedOccurrence,
 * which recomputes that digest and applies the same validation as a save. The caller chooses the
 * row revision: 1 for a new row, afterwards the stored one plus 1.
 */
#include "gamehost/data/maintenance/occurrence_rows.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

namespace {

// The largest signed 64-bit value. Revisions are unsigned in memory but bound as std::int64_t, so
// a larger one would turn negative in the cast.
constexpr std::uint64_t kMaxRevision = 9223372036854775807ULL;

bool zero(const std::array<std::uint8_t, 32>& d) {
  return std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
}

// The states that may be saved again without a move, for example to store a new payload.
bool openState(std::string_view s) { return s == "DELIVERED" || s == "RUNNING" || s == "AWAITING_CONFIRMATION"; }

encoding::ByteView view(const encoding::Bytes& b) { return encoding::ByteView(b.data(), b.size()); }

// The order must match Row, the type lists given to Read and the binding in checkedOccurrence,
// because values are taken by position.
constexpr std::string_view kColumns =
    "occurrence_id, schedule_id, schedule_revision, instance_id, action_sha256, state, record_json, record_sha256, "
    "terminal_at, updated_at, row_revision";

using Row = sqlite::Row<std::string, std::string, std::int64_t, std::string, encoding::Bytes, std::string,
                        encoding::Bytes, encoding::Bytes, std::optional<std::int64_t>, std::int64_t, std::int64_t>;

// Signs and blob sizes are checked before anything else because the later steps rely on them: a
// revision of -1 would become a huge unsigned number, and the copy into ActionSHA256 writes as
// many bytes as the blob holds.
Result<OccurrenceJournalEntry> checkedOccurrence(const Row& row) {
  const auto& [id, schedule, schedule_revision, instance, action, state, json, digest, terminal, updated, revision] =
      row;
  if (schedule_revision <= 0 || revision <= 0 || action.size() != 32 || digest.size() != 32) {
    return Fail(ErrJournalCorrupt);
  }
  const auto sum = crypto::Sha256Sum(view(json));
  if (!std::equal(digest.begin(), digest.end(), sum.begin())) return Fail(ErrJournalCorrupt);
  OccurrenceJournalEntry e{.OccurrenceID = id,
                           .ScheduleID = schedule,
                           .ScheduleRevision = static_cast<std::uint64_t>(schedule_revision),
                           .InstanceID = instance,
                           .State = state,
                           .Payload = json,
                           .UpdatedAt = FromUnixMilli(updated),
                           .RowRevision = static_cast<std::uint64_t>(revision)};
  std::copy(action.begin(), action.end(), e.ActionSHA256.begin());
  if (terminal) e.TerminalAt = FromUnixMilli(*terminal);
  // A breach here lies in stored data and not in the caller's input, so ErrInvalidCommand is
  // replaced by ErrJournalCorrupt.
  if (validateOccurrenceJournalEntry(e)) return Fail(ErrJournalCorrupt);
  return e;
}

}  // namespace

bool finalOccurrenceState(std::string_view s) {
  return s == "SUCCEEDED" || s == "FAILED" || s == "MISSED" || s == "REVOKED" || s == "SKIPPED_BLOCKED";
}

// RUNNING to RUNNING is allowed, so an open occurrence can store progress, but SUCCEEDED to
// SUCCEEDED is not. DELIVERED can't jump straight to SUCCEEDED or FAILED, and
// AWAITING_CONFIRMATION can't return to RUNNING. Final and unknown source states yield false.
bool validOccurrenceTransition(std::string_view from, std::string_view to) {
  if (from == to) return openState(from);
  if (from == "DELIVERED") {
    return to == "RUNNING" || to == "AWAITING_CONFIRMATION" || to == "MISSED" || to == "REVOKED" ||
           to == "SKIPPED_BLOCKED";
  }
  if (from == "RUNNING") {
    return to == "AWAITING_CONFIRMATION" || to == "SUCCEEDED" || to == "FAILED" || to == "SKIPPED_BLOCKED";
  }
  if (from == "AWAITING_CONFIRMATION") return to == "SUCCEEDED" || to == "FAILED";
  return false;
}

// The payload is only bounded, to between 1 and 1,048,576 bytes; its JSON is not parsed at this
// level.
Error validateOccurrenceJournalEntry(const OccurrenceJournalEntry& e) {
  if (!StableIdentifier(e.OccurrenceID) || !StableIdentifier(e.ScheduleID) || !StableIdentifier(e.InstanceID) ||
      e.ScheduleRevision < 1 || e.ScheduleRevision > kMaxRevision || zero(e.ActionSHA256) || !StableKey(e.State) ||
      e.Payload.empty() || e.Payload.size() > 1'048'576 || e.UpdatedAt == Time{} || e.RowRevision < 1 ||
      e.RowRevision > kMaxRevision) {
    return Errorf("%w: occurrence journal entry is invalid", ErrInvalidCommand);
  }
  // This works both ways: a final state without a time fails, and so does an open state with one.
  if (e.TerminalAt.has_value() != finalOccurrenceState(e.State)) {
    return Errorf("%w: occurrence terminal time is inconsistent", ErrInvalidCommand);
  }
  return {};
}

Error SaveOccurrenceJournal(Journal* journal, const Context& ctx, const OccurrenceJournalEntry& e) {
  if (journal == nullptr) return ErrJournalCorrupt;
  QB_CHECK(validateOccurrenceJournalEntry(e));
  return InTx(*journal, ctx, "begin occurrence journal update: %w", "commit occurrence journal: %w",
                      [&](sqlite::Tx& tx) -> Error {
    auto stored = tx.QueryOne<std::string, std::int64_t, std::string, encoding::Bytes, std::string, encoding::Bytes,
                              std::int64_t>(
        "SELECT schedule_id, schedule_revision, instance_id, action_sha256, state, record_json, row_revision "
        "FROM occurrence_journal WHERE occurrence_id=?",
        e.OccurrenceID);
    if (stored) {
      const auto& [schedule, schedule_revision, instance, action, state, json, revision] = *stored;
      // The identity is fixed by the first insert. The update part of the statement below leaves
      // these columns out, so a difference has to be refused here or it would be dropped silently.
      if (schedule != e.ScheduleID || schedule_revision < 0 ||
          static_cast<std::uint64_t>(schedule_revision) != e.ScheduleRevision || instance != e.InstanceID ||
          action.size() != 32 || !std::equal(action.begin(), action.end(), e.ActionSHA256.begin())) {
        return ErrStaleRevision;
      }
      // A caller that repeats a save gets success. This must come before the revision test below,
      // which would refuse the repeat: stored 4 plus 1 is not 4. The two times are not compared.
      if (state == e.State && json == e.Payload && revision >= 0 &&
          static_cast<std::uint64_t>(revision) == e.RowRevision) {
        return {};
      }
      if (finalOccurrenceState(state) || !validOccurrenceTransition(state, e.State) || revision < 0 ||
          static_cast<std::uint64_t>(revision) + 1 != e.RowRevision) {
        return ErrStaleRevision;
      }
    } else if (Is(stored.error(), ErrRecordNotFound)) {
      // With no stored row there is no transition to check, only that the count starts at 1.
      if (e.RowRevision != 1) return ErrStaleRevision;
    } else {
      return Wrap(stored.error(), "read occurrence journal identity: %w");
    }
    std::optional<std::int64_t> terminal;
    if (e.TerminalAt) terminal = UnixMilli(*e.TerminalAt);
    const auto digest = crypto::Sha256Sum(view(e.Payload));
    Error err = tx.Exec(
        "INSERT INTO occurrence_journal(occurrence_id, schedule_id, schedule_revision, instance_id, action_sha256, "
        "state, record_json, record_sha256, terminal_at, updated_at, row_revision) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(occurrence_id) DO UPDATE SET state=excluded.state, record_json=excluded.record_json, "
        "record_sha256=excluded.record_sha256, terminal_at=excluded.terminal_at, updated_at=excluded.updated_at, "
        "row_revision=excluded.row_revision WHERE occurrence_journal.row_revision = excluded.row_revision - 1",
        e.OccurrenceID, e.ScheduleID, static_cast<std::int64_t>(e.ScheduleRevision), e.InstanceID,
        encoding::ByteView(e.ActionSHA256.data(), e.ActionSHA256.size()), e.State, view(e.Payload),
        encoding::ByteView(digest.data(), digest.size()), terminal, UnixMilli(e.UpdatedAt),
        static_cast<std::int64_t>(e.RowRevision));
    if (err) return Wrap(err, "save occurrence journal: %w");
    // An upsert whose WHERE does not match is no SQL error; it just changes nothing. The count of
    // changed rows is what reveals that the stored revision was not the expected one.
    if (tx.Conn().Changes() != 1) return ErrStaleRevision;
    return {};
  });
}

Result<OccurrenceJournalEntry> OccurrenceJournal(Journal* journal, const Context& ctx,
                                                 std::string_view occurrence_id) {
  // A malformed ID is refused before the database is touched, and a null journal gives the same
  // error, unlike in the two functions around this one.
  if (journal == nullptr || !StableIdentifier(occurrence_id)) return Fail(ErrInvalidCommand);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<OccurrenceJournalEntry> {
    auto st = QB_TRY(db.Query("SELECT " + std::string(kColumns) + " FROM occurrence_journal WHERE occurrence_id=?",
                              occurrence_id));
    if (!QB_TRY(st.Step())) return Fail(ErrRecordNotFound);
    // The extra parentheses keep the commas of the type list from splitting the macro's argument.
    auto row = QB_TRY((st.Read<std::string, std::string, std::int64_t, std::string, encoding::Bytes, std::string,
                                encoding::Bytes, encoding::Bytes, std::optional<std::int64_t>, std::int64_t,
                                std::int64_t>()));
    return checkedOccurrence(row);
  });
}

// An empty table gives an empty list. One row that fails its check fails the whole call, so
// callers get no partial list.
Result<std::vector<OccurrenceJournalEntry>> ListOccurrenceJournal(Journal* journal, const Context& ctx) {
  if (journal == nullptr) return Fail(ErrJournalCorrupt);
  return journal->With(ctx, [&](sqlite::Connection& db) -> Result<std::vector<OccurrenceJournalEntry>> {
    auto st = db.Query("SELECT " + std::string(kColumns) + " FROM occurrence_journal ORDER BY occurrence_id");
    if (!st) return Fail(Wrap(st.error(), "list occurrence journal: %w"));
    std::vector<OccurrenceJournalEntry> out;
    while (true) {
      auto more = st->Step();
      if (!more) return Fail(Wrap(more.error(), "iterate occurrence journal: %w"));
      if (!*more) break;
      auto row = st->Read<std::string, std::string, std::int64_t, std::string, encoding::Bytes, std::string,
                          encoding::Bytes, encoding::Bytes, std::optional<std::int64_t>, std::int64_t, std::int64_t>();
      if (!row) return Fail(Wrap(row.error(), "scan occurrence journal: %w"));
      out.push_back(QB_TRY(checkedOccurrence(*row)));
    }
    return out;
  });
}

}  // namespace qb::gamehost
