/*
 * Keeps the move journal of an install swap in the game_deployment_moves table. A row is inserted
 * as INTENT and leaves that state through an UPDATE whose WHERE clause names the state it expects;
 * the count of changed rows then tells whether the transition happened, with no separate read. A
 * completed staging move has one further exit, to ABANDONED, once the old install is back in
 * place. Validate runs both before the insert and on each row read back, so the rules that refuse
 * bad input also expose a damaged row.
 */
#include "gamehost/deploy/deployment/deployment_moves.h"

#include "base/encoding/utf8.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/deploy/deployment/journal_access.h"
#include "gamehost/deploy/deployment/row_reading.h"

namespace qb::gamehost::deployment {

namespace {

using detail::withJournal;

// These bounds are compared with size(), so they count bytes, not characters.
constexpr std::size_t kMaxIdentity = 256;
constexpr std::size_t kMaxRelativePath = 512;
constexpr std::size_t kMaxMovePath = 4096;

// The match is exact and case-sensitive. A kind added to the header must be added here too, or
// both recording and listing will refuse it.
bool knownKind(std::string_view kind) {
  return kind == kMoveStageOldInstall || kind == kMovePlacePayload || kind == kMoveCarryMutableRoot ||
         kind == kMoveDiscardOldInstall;
}

}  // namespace

bool validMovePath(std::string_view path) {
  // The service's paths are POSIX absolute paths on this platform.
  if (path.empty() || path.size() > kMaxMovePath || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size();) {
    // Control characters are judged by rune, not by byte: U+00C0 is encoded as C3 80, and a byte
    // test would take its second byte for a C1 control. U+0085, encoded as C2 85, decodes to 0x85
    // and is refused.
    const auto r = encoding::DecodeRune(path.substr(i));
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return false;
    i += r.size;
  }
  return true;
}

// Checks stop at the first failure, so a move that breaks several rules reports one.
// TargetIdentity is left to the callers because its rule differs: it must be empty when a move is
// recorded, but merely bounded when a row is read back.
Error GameDeploymentMove::Validate() const {
  if (!validConfigField(OperationID) || MoveSeq <= 0) return Errorf("%w: move identity is invalid", ErrInvalidCommand);
  if (!knownKind(Kind)) return Errorf("%w: move kind %q is unknown", ErrInvalidCommand, Kind);
  // Kind and relative path must agree in both directions. A carry with 512 bytes passes and one
  // with 513 or none fails; PLACE_PAYLOAD with "Saved" fails as well.
  if (Kind == kMoveCarryMutableRoot) {
    if (RelativePath.empty() || RelativePath.size() > kMaxRelativePath) {
      return Errorf("%w: mutable carry requires a relative path", ErrInvalidCommand);
    }
  } else if (!RelativePath.empty()) {
    return Errorf("%w: move kind %s must not carry a relative path", ErrInvalidCommand, Kind);
  }
  // The source identity has an upper bound only, so an empty one is accepted.
  if (!validMovePath(SourcePath) || !validMovePath(TargetPath) || SourceIdentity.size() > kMaxIdentity) {
    return Errorf("%w: move paths or identity are invalid", ErrInvalidCommand);
  }
  // An empty state passes because a move about to be recorded need not have one. For stored rows
  // GameDeploymentMoves refuses it separately.
  if (!(State.empty() || State == kMoveIntent || State == kMoveCompleted || State == kMoveAbandoned)) {
    return Errorf("%w: move state %q is unknown", ErrInvalidCommand, State);
  }
  return {};
}

// State and RecordedAt of the given move are not stored: the row starts as INTENT at the journal's
// current time, whatever m holds.
Error RecordGameDeploymentMove(Journal& journal, const Context& ctx, const GameDeploymentMove& m) {
  QB_CHECK(m.Validate());
  if (!m.TargetIdentity.empty()) {
    return Errorf("%w: move intent cannot claim a target identity", ErrInvalidCommand);
  }
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    Error err = db.Exec(
        "INSERT INTO game_deployment_moves(operation_id, move_seq, kind, relative_path, source_path, target_path, "
        "source_identity, target_identity, state, recorded_at) VALUES(?, ?, ?, ?, ?, ?, ?, '', 'INTENT', ?)",
        m.OperationID, m.MoveSeq, m.Kind, m.RelativePath, m.SourcePath, m.TargetPath, m.SourceIdentity,
        detail::nowMilli(journal));
    return Wrap(err, "record game deployment move: %w");
  });
}

Error CompleteGameDeploymentMove(Journal& journal, const Context& ctx, std::string_view operation_id,
                                 std::int64_t move_seq, std::string_view target_identity) {
  // Checked before the journal is opened. An identity over the bound would otherwise be stored and
  // make every later listing of the operation fail as corrupt.
  if (target_identity.size() > kMaxIdentity) {
    return Errorf("%w: target identity exceeds its bound", ErrInvalidCommand);
  }
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    // The state condition lets a move complete once: a second call matches no row, so it cannot
    // overwrite the identity stored by the first.
    Error err = db.Exec(
        "UPDATE game_deployment_moves SET state = 'COMPLETED', target_identity = ?, recorded_at = ? "
        "WHERE operation_id = ? AND move_seq = ? AND state = 'INTENT'",
        target_identity, detail::nowMilli(journal), operation_id, move_seq);
    if (err) return Wrap(err, "complete game deployment move: %w");
    // No changed row means an unknown operation, an unknown sequence or a move already closed; the
    // caller gets the same error for all three.
    if (db.Changes() == 0) {
      return Errorf("%w: move %d of %s is not a pending intent", ErrInvalidCommand, move_seq, operation_id);
    }
    return {};
  });
}

// Repeating the call is an error, not a no-op, because the first call has already taken the row
// out of INTENT.
Error AbandonGameDeploymentMove(Journal& journal, const Context& ctx, std::string_view operation_id,
                                std::int64_t move_seq) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    Error err = db.Exec(
        "UPDATE game_deployment_moves SET state = 'ABANDONED' WHERE operation_id = ? AND move_seq = ? "
        "AND state = 'INTENT'",
        operation_id, move_seq);
    if (err) return Wrap(err, "abandon game deployment move: %w");
    if (db.Changes() == 0) {
      return Errorf("%w: move %d of %s is not a pending intent", ErrInvalidCommand, move_seq, operation_id);
    }
    return {};
  });
}

Error MarkStagedInstallRestored(Journal& journal, const Context& ctx, std::string_view operation_id,
                                std::int64_t move_seq, std::string_view identity) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    // All conditions sit in the one UPDATE, so they are judged together with the change and no
    // separate read can go stale in between. The identity is bound twice, as the object moved back
    // must match both what left the source and what arrived at the target. An ABANDONED payload
    // move does not block the restore; an INTENT does, since that rename may have happened.
    QB_CHECK(db.Exec(
        "UPDATE game_deployment_moves SET state = 'ABANDONED', recorded_at = ? "
        "WHERE operation_id = ? AND move_seq = ? AND kind = 'STAGE_OLD_INSTALL' AND state = 'COMPLETED' "
        "AND source_identity = ? AND target_identity = ? "
        "AND EXISTS (SELECT 1 FROM game_deployment_journal d WHERE d.operation_id = game_deployment_moves.operation_id "
        "AND d.activated = 0) "
        "AND NOT EXISTS (SELECT 1 FROM game_deployment_moves p WHERE p.operation_id = game_deployment_moves.operation_id "
        "AND p.kind = 'PLACE_PAYLOAD' AND p.state IN ('COMPLETED', 'INTENT'))",
        detail::nowMilli(journal), operation_id, move_seq, identity, identity));
    // The result does not tell which condition failed.
    if (db.Changes() != 1) return ErrStaleRevision;
    return {};
  });
}

// An operation without moves gives an empty list, not an error, while a single bad row fails the
// whole listing rather than being skipped.
Result<std::vector<GameDeploymentMove>> GameDeploymentMoves(Journal& journal, const Context& ctx,
                                                            std::string_view operation_id) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<std::vector<GameDeploymentMove>> {
    auto st = db.Query(
        "SELECT operation_id, move_seq, kind, relative_path, source_path, target_path, source_identity, "
        "target_identity, state, recorded_at FROM game_deployment_moves WHERE operation_id = ? ORDER BY move_seq",
        operation_id);
    if (!st) return Fail(Wrap(st.error(), "load game deployment moves: %w"));
    std::vector<GameDeploymentMove> out;
    // Column numbers follow the order of the SELECT list, so the two must change together.
    while (QB_TRY(st->Step())) {
      GameDeploymentMove m;
      m.OperationID = QB_TRY(detail::textColumn(*st, 0));
      m.MoveSeq = QB_TRY(st->Column<std::int64_t>(1));
      m.Kind = QB_TRY(detail::textColumn(*st, 2));
      m.RelativePath = QB_TRY(detail::textColumn(*st, 3));
      m.SourcePath = QB_TRY(detail::textColumn(*st, 4));
      m.TargetPath = QB_TRY(detail::textColumn(*st, 5));
      m.SourceIdentity = QB_TRY(detail::textColumn(*st, 6));
      m.TargetIdentity = QB_TRY(detail::textColumn(*st, 7));
      m.State = QB_TRY(detail::textColumn(*st, 8));
      m.RecordedAt = FromUnixMilli(QB_TRY(st->Column<std::int64_t>(9)));
      Error invalid = m.Validate();
      // A read-back row also keeps its target identity in bounds; the
      // stored states are the three the journal writes.
      if (!invalid && (m.TargetIdentity.size() > kMaxIdentity || m.State.empty())) {
        invalid = Errorf("%w: move state %q is unknown", ErrInvalidCommand, m.State);
      }
      // The rule's failure is carried as text under ErrJournalCorrupt, because here the fault lies
      // in stored data and not in a caller's command.
      if (invalid) return Fail(Errorf("%w: %v", ErrJournalCorrupt, invalid));
      out.push_back(std::move(m));
    }
    return out;
  });
}

}  // namespace qb::gamehost::deployment
