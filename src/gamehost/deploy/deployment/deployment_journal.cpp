/*
 * Keeps deployment rows in a SQLite table and guards how they change. Reads go through loadOne(),
 * which turns a row into a record and validates it before handing it out. Writes after the insert
 * go through update(), whose WHERE clause carries the expected state and whose changed row count
 * tells the caller whether that state held. A successful run is first advanced to the SUCCEEDED
 * phase and then given its terminal, while a failure sets both in one statement. Within a row,
 * updated_at is refreshed by each successful change.
 */
#include "gamehost/deploy/deployment/deployment_journal.h"

#include <array>
#include <utility>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/deploy/deployment/journal_access.h"
#include "gamehost/deploy/deployment/row_reading.h"

namespace qb::gamehost::deployment {

namespace {

using detail::withJournal;

// The order of this array is the transition rule: a phase's position gives its rank, and moves
// must go to a higher rank. A phase added in the middle therefore becomes a step between its
// neighbours.
constexpr std::array<std::string_view, 13> kPhases = {
    kPhaseValidating, kPhasePreparingRuntime, kPhaseAcquiring,        kPhaseVerifying, kPhaseWaitingConfirmation,
    kPhaseStopping,   kPhaseActivating,       kPhaseConfiguring,      kPhaseVerifyingInstall, kPhaseStarting,
    kPhaseVerifyingHealth, kPhaseSucceeded,   kPhaseFailed};

// scanRecord() reads these 21 columns by index, and SaveGameDeployment() binds its values in the
// same order with one placeholder each. Adding, removing or moving a column means changing all
// three places together.
constexpr std::string_view kColumns =
    "operation_id, instance_id, game_id, release_id, source_id, source_revision, platform_id, phase, activated, "
    "stop_state, requires_start, staged_old_install, content_proof_sha256, receipt_recorded, receipt_json, "
    "terminal, error_code, permission_epoch, credential_epoch, created_at, updated_at";

Result<GameDeploymentRecord> scanRecord(const sqlite::Statement& st) {
  using namespace detail;
  GameDeploymentRecord r;
  r.OperationID = QB_TRY(textColumn(st, 0));
  r.InstanceID = QB_TRY(textColumn(st, 1));
  r.GameID = QB_TRY(textColumn(st, 2));
  r.ReleaseID = QB_TRY(textColumn(st, 3));
  r.SourceID = QB_TRY(textColumn(st, 4));
  r.SourceRevision = QB_TRY(st.Column<std::int64_t>(5));
  r.PlatformID = QB_TRY(textColumn(st, 6));
  r.Phase = QB_TRY(textColumn(st, 7));
  r.Activated = QB_TRY(st.Column<std::int64_t>(8)) == 1;
  r.StopState = QB_TRY(textColumn(st, 9));
  r.RequiresStart = QB_TRY(st.Column<std::int64_t>(10)) == 1;
  r.StagedOldInstall = QB_TRY(textColumn(st, 11));
  r.ContentProofSHA256 = QB_TRY(textColumn(st, 12));
  r.ReceiptRecorded = QB_TRY(st.Column<std::int64_t>(13)) == 1;
  r.ReceiptJSON = QB_TRY(bytesColumn(st, 14));
  r.Terminal = QB_TRY(textColumn(st, 15));
  r.ErrorCode = QB_TRY(textColumn(st, 16));
  // The column is read as a signed 64-bit integer and converted to unsigned, so a stored -1 would
  // come back as 18446744073709551615.
  r.PermissionEpoch = static_cast<std::uint64_t>(QB_TRY(st.Column<std::int64_t>(17)));
  r.CredentialEpoch = static_cast<std::uint64_t>(QB_TRY(st.Column<std::int64_t>(18)));
  r.CreatedAt = FromUnixMilli(QB_TRY(st.Column<std::int64_t>(19)));
  r.UpdatedAt = FromUnixMilli(QB_TRY(st.Column<std::int64_t>(20)));
  return r;
}

// Runs a query that selects at most the first row of kColumns and validates
// what it finds.
Result<LoadedGameDeployment> loadOne(Journal& journal, const Context& ctx, std::string_view where,
                                     std::string_view argument) {
  // The where text is joined into the SQL, so callers pass fixed clauses with a single placeholder
  // and hand the variable part over as the bound argument. No matching row is a success with found
  // still false. A row that breaks the record rules is an ErrJournalCorrupt failure, so a caller
  // never receives an invalid record marked as found.
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<LoadedGameDeployment> {
    const std::string sql = "SELECT " + std::string(kColumns) + " FROM game_deployment_journal " + std::string(where);
    auto st = QB_TRY(db.Query(sql, argument));
    LoadedGameDeployment out;
    if (!QB_TRY(st.Step())) return out;
    out.record = QB_TRY(scanRecord(st));
    if (Error err = out.record.Validate(); err) return Fail(Errorf("%w: %v", ErrJournalCorrupt, err));
    out.found = true;
    return out;
  });
}

// Runs one update and reports the changed row count.
template <typename... A>
Result<std::int64_t> update(Journal& journal, const Context& ctx, std::string_view prefix, std::string_view sql,
                            const A&... args) {
  // The count is read in the same callback as the statement, since SQLite reports changes for the
  // latest one. Zero rows is not an error at this level; each caller decides what it means. The
  // prefix must contain %w, where the database error is inserted.
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<std::int64_t> {
    if (Error err = db.Exec(sql, args...); err) return Fail(Wrap(err, prefix));
    return db.Changes();
  });
}

}  // namespace

int GameDeploymentPhaseRank(std::string_view phase) {
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    // Ranks start at 1 so that 0 stays free for unknown text: VALIDATING at index 0 gives 1, and
    // an empty string gives 0.
    if (kPhases[i] == phase) return static_cast<int>(i) + 1;
  }
  return 0;
}

Error GameDeploymentTransition(std::string_view expected, std::string_view next) {
  const int from = GameDeploymentPhaseRank(expected);
  if (from == 0) return Errorf("%w: phase %q is unknown", ErrInvalidCommand, expected);
  const int to = GameDeploymentPhaseRank(next);
  if (to == 0) return Errorf("%w: phase %q is unknown", ErrInvalidCommand, next);
  // FAILED needs its own branch because rank alone would allow too much: it ranks 13 and SUCCEEDED
  // 12, so the comparison below would let a succeeded deployment turn into a failed one.
  if (next == kPhaseFailed) {
    if (expected == kPhaseFailed || expected == kPhaseSucceeded) {
      return Errorf("%w: terminal phase %q cannot be left", ErrInvalidCommand, expected);
    }
    return {};
  }
  // Equal ranks are refused too. VALIDATING to ACQUIRING (1 to 3) passes and skips a phase,
  // ACQUIRING to ACQUIRING (3 to 3) does not, and nothing can leave FAILED because no rank exceeds
  // 13.
  if (from >= to) {
    return Errorf("%w: phase transition %s\u2192%s moves backward", ErrInvalidCommand, expected, next);
  }
  return {};
}

Error GameDeploymentRecord::Validate() const {
  for (const std::string* id : {&OperationID, &InstanceID, &GameID, &ReleaseID, &SourceID, &PlatformID}) {
    if (!validConfigField(*id)) return Errorf("%w: deployment identity is invalid", ErrInvalidCommand);
  }
  if (SourceRevision <= 0) return Errorf("%w: deployment identity is invalid", ErrInvalidCommand);
  if (GameDeploymentPhaseRank(Phase) == 0) {
    return Errorf("%w: deployment phase %q is unknown", ErrInvalidCommand, Phase);
  }
  if (!(StopState.empty() || StopState == "STOPPED" || StopState == "RUNNING")) {
    return Errorf("%w: deployment stop state is invalid", ErrInvalidCommand);
  }
  if (Terminal == "FAILED" && ErrorCode.empty()) {
    return Errorf("%w: failed deployment requires an error code", ErrInvalidCommand);
  }
  // An error code beside an empty terminal is accepted; only a terminal other than FAILED
  // conflicts with it. Together with the check above, a FAILED terminal always has a code and a
  // SUCCEEDED one never does.
  if (!ErrorCode.empty() && !Terminal.empty() && Terminal != "FAILED") {
    return Errorf("%w: error code is only valid on failed terminal", ErrInvalidCommand);
  }
  // The rule runs one way: the flag may be set without any bytes, but bytes without the flag are
  // refused.
  if (!ReceiptJSON.empty() && !ReceiptRecorded) {
    return Errorf("%w: receipt bytes require receipt_recorded", ErrInvalidCommand);
  }
  return {};
}

bool GameDeploymentRecord::Open() const {
  // Both parts are needed. Between the advance to SUCCEEDED and the write of the terminal, a row
  // has an empty terminal but is no longer open. The queries for active deployments repeat this
  // condition in SQL and must stay in step with it.
  return Terminal.empty() && Phase != kPhaseSucceeded && Phase != kPhaseFailed;
}

Error SaveGameDeployment(Journal& journal, const Context& ctx, const GameDeploymentRecord& r) {
  QB_CHECK(r.Validate());
  // Validate() accepts any known phase because it also checks rows read back from later stages, so
  // the starting phase has to be enforced separately here.
  if (r.Phase != kPhaseValidating) return Errorf("%w: deployment must start at VALIDATING", ErrInvalidCommand);
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    // Both timestamps come from this one reading. The CreatedAt and UpdatedAt of the passed record
    // are ignored, and a caller that needs the stored times has to load the row again.
    const std::int64_t now = detail::nowMilli(journal);
    std::optional<encoding::ByteView> receipt;
    if (!r.ReceiptJSON.empty()) receipt = encoding::ByteView(r.ReceiptJSON);
    Error err = db.Exec(
        "INSERT INTO game_deployment_journal(" + std::string(kColumns) +
            ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.OperationID, r.InstanceID, r.GameID, r.ReleaseID, r.SourceID, r.SourceRevision, r.PlatformID, r.Phase,
        r.Activated ? 1 : 0, r.StopState, r.RequiresStart ? 1 : 0, detail::nullableText(r.StagedOldInstall),
        detail::nullableText(r.ContentProofSHA256), r.ReceiptRecorded ? 1 : 0, receipt, r.Terminal, r.ErrorCode,
        r.PermissionEpoch, r.CredentialEpoch, now, now);
    return Wrap(err, "save game deployment: %w");
  });
}

Result<LoadedGameDeployment> LoadGameDeployment(Journal& journal, const Context& ctx, std::string_view operation_id) {
  return loadOne(journal, ctx, "WHERE operation_id = ?", operation_id);
}

Result<LoadedGameDeployment> ActiveGameDeploymentForInstance(Journal& journal, const Context& ctx,
                                                             std::string_view instance_id) {
  // Timestamps have millisecond resolution, so two rows can share the same updated_at; the
  // operation identifier then breaks the tie and keeps the choice repeatable.
  return loadOne(journal, ctx,
                 "WHERE instance_id = ? AND terminal = '' AND phase NOT IN ('SUCCEEDED', 'FAILED') "
                 "ORDER BY updated_at DESC, operation_id DESC LIMIT 1",
                 instance_id);
}

Result<bool> HasOtherActiveGameDeployment(Journal& journal, const Context& ctx, std::string_view instance_id,
                                          std::string_view operation_id) {
  // An empty operation identifier would differ from every real one, so the query would count the
  // caller's own deployment as another active one.
  if (instance_id.empty() || operation_id.empty()) return Fail(ErrInvalidCommand);
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<bool> {
    auto n = QB_TRY(db.QueryOne<std::int64_t>(
        "SELECT COUNT(*) FROM game_deployment_journal WHERE instance_id = ? AND operation_id <> ? AND terminal = '' "
        "AND phase NOT IN ('SUCCEEDED', 'FAILED')",
        instance_id, operation_id));
    return n > 0;
  });
}

Error AdvanceGameDeploymentPhase(Journal& journal, const Context& ctx, std::string_view operation_id,
                                 std::string_view expected, std::string_view next) {
  QB_CHECK(GameDeploymentTransition(expected, next));
  // The transition check looks only at the two names; the WHERE clause tests them against the
  // stored row. If two callers both move an operation from VALIDATING to ACQUIRING, the first
  // changes one row, and the second matches none and gets ErrInvalidCommand. An unknown operation
  // also ends with zero rows.
  auto changed = QB_TRY(update(journal, ctx, "advance game deployment phase: %w",
                               "UPDATE game_deployment_journal SET phase = ?, updated_at = ? "
                               "WHERE operation_id = ? AND phase = ?",
                               next, detail::nowMilli(journal), operation_id, expected));
  if (changed == 0) {
    return Errorf("%w: deployment %s is not at phase %s", ErrInvalidCommand, operation_id, expected);
  }
  return {};
}

Error MarkGameDeploymentActivated(Journal& journal, const Context& ctx, std::string_view operation_id,
                                  std::string_view staged_old_install) {
  // The activated = 0 condition protects staged_old_install as well as the flag: a repeated call
  // changes nothing, so the path stored by the first call survives.
  auto changed = QB_TRY(update(journal, ctx, "mark game deployment activated: %w",
                               "UPDATE game_deployment_journal SET activated = 1, staged_old_install = ?, "
                               "updated_at = ? WHERE operation_id = ? AND activated = 0",
                               detail::nullableText(std::string(staged_old_install)), detail::nowMilli(journal),
                               operation_id));
  if (changed == 0) return Errorf("%w: deployment %s is already activated", ErrInvalidCommand, operation_id);
  return {};
}

Error SetGameDeploymentContentProof(Journal& journal, const Context& ctx, std::string_view operation_id,
                                    std::string_view proof) {
  // A SHA-256 digest is 32 bytes, which is 64 hexadecimal characters. The length is what this
  // function tests, and a later call for the same operation replaces the earlier proof.
  if (proof.size() != 64) return Errorf("%w: content proof must be a 64 character digest", ErrInvalidCommand);
  auto changed = QB_TRY(update(journal, ctx, "set game deployment content proof: %w",
                               "UPDATE game_deployment_journal SET content_proof_sha256 = ?, updated_at = ? "
                               "WHERE operation_id = ?",
                               proof, detail::nowMilli(journal), operation_id));
  if (changed == 0) return Errorf("%w: deployment %s is missing", ErrInvalidCommand, operation_id);
  return {};
}

Error SetGameDeploymentStopState(Journal& journal, const Context& ctx, std::string_view operation_id,
                                 std::string_view stop_state) {
  // A record may hold an empty stop state, meaning none has been set, but this function does not
  // accept one. Once set, the value can switch between the two names but cannot be cleared here.
  if (stop_state != "STOPPED" && stop_state != "RUNNING") {
    return Errorf("%w: stop state %q is invalid", ErrInvalidCommand, stop_state);
  }
  auto changed = QB_TRY(update(journal, ctx, "set game deployment stop state: %w",
                               "UPDATE game_deployment_journal SET stop_state = ?, updated_at = ? "
                               "WHERE operation_id = ?",
                               stop_state, detail::nowMilli(journal), operation_id));
  if (changed == 0) return Errorf("%w: deployment %s is missing", ErrInvalidCommand, operation_id);
  return {};
}

Error SetGameDeploymentTerminal(Journal& journal, const Context& ctx, std::string_view operation_id,
                                std::string_view terminal, std::string_view error_code) {
  if (terminal != "SUCCEEDED" && terminal != "FAILED") {
    return Errorf("%w: terminal %q is invalid", ErrInvalidCommand, terminal);
  }
  if (terminal == "FAILED" && error_code.empty()) {
    return Errorf("%w: failed terminal requires an error code", ErrInvalidCommand);
  }
  Result<std::int64_t> changed;
  // Failure may come from any open phase, so the statement moves phase and terminal together.
  // Success demands that AdvanceGameDeploymentPhase() has already brought the row to SUCCEEDED;
  // from VERIFYING_HEALTH, for example, it matches no row. Both statements require an empty
  // terminal, so the first outcome stands and repeating it is refused.
  if (terminal == "FAILED") {
    changed = update(journal, ctx, "set game deployment terminal: %w",
                     "UPDATE game_deployment_journal SET terminal = 'FAILED', error_code = ?, phase = 'FAILED', "
                     "updated_at = ? WHERE operation_id = ? AND terminal = '' AND phase NOT IN ('SUCCEEDED', 'FAILED')",
                     error_code, detail::nowMilli(journal), operation_id);
  } else {
    changed = update(journal, ctx, "set game deployment terminal: %w",
                     "UPDATE game_deployment_journal SET terminal = 'SUCCEEDED', updated_at = ? "
                     "WHERE operation_id = ? AND terminal = '' AND phase = 'SUCCEEDED'",
                     detail::nowMilli(journal), operation_id);
  }
  if (!changed) return changed.error();
  if (*changed == 0) {
    return Errorf("%w: deployment %s is already terminal or phase disagrees", ErrInvalidCommand, operation_id);
  }
  return {};
}

Error SetGameDeploymentGameID(Journal& journal, const Context& ctx, std::string_view operation_id,
                              std::string_view game_id) {
  // The prefix 'pending-' is eight characters long, hence the substr bounds. The changed count is
  // dropped on purpose: after the first replacement the prefix is gone, so a retry matches nothing
  // and still succeeds.
  auto changed = update(journal, ctx, "set deployment game id: %w",
                        "UPDATE game_deployment_journal SET game_id = ?, updated_at = ? "
                        "WHERE operation_id = ? AND substr(game_id, 1, 8) = 'pending-'",
                        game_id, detail::nowMilli(journal), operation_id);
  return changed ? Error() : changed.error();
}

Result<std::int64_t> FailActiveGameDeploymentsForInstance(Journal& journal, const Context& ctx,
                                                          std::string_view instance_id, std::string_view error_code) {
  if (instance_id.empty()) return Fail(ErrJournalCorrupt);
  // Leaving phase alone preserves how far each run got: a row at ACQUIRING keeps that phase and
  // stops being open through its terminal. Zero is a normal result when nothing was left to end.
  return update(journal, ctx, "fail active deployments: %w",
                "UPDATE game_deployment_journal SET terminal = 'FAILED', error_code = ?, updated_at = ? "
                "WHERE instance_id = ? AND terminal = ''",
                error_code, detail::nowMilli(journal), instance_id);
}

}  // namespace qb::gamehost::deployment
