/*
 * Keeps the durable record of which game release an instance has installed. A finished deployment
 * first stores a receipt in its journal row; replaying the latest receipt then derives the
 * installation fact, a single row per instance whose revision number grows with each rewrite.
 * Facts and receipts are validated on the way in and again when read back, where a bad one counts
 * as journal corruption. Functions taking a Journal do their database work through withJournal,
 * while those ending in With run on a statement the caller already has.
 */
#include "gamehost/deploy/deployment/installation.h"

#include "base/json/bind.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/deploy/deployment/journal_access.h"
#include "gamehost/deploy/deployment/row_reading.h"

namespace qb::gamehost::deployment {

// These key names are what receipt_json holds in the journal, so renaming one would leave it
// unmatched in rows already recorded.
QB_JSON_FIELDS(GameInstallReceipt, field("OperationID", &GameInstallReceipt::OperationID),
               field("InstanceID", &GameInstallReceipt::InstanceID), field("GameID", &GameInstallReceipt::GameID),
               field("ReleaseID", &GameInstallReceipt::ReleaseID), field("ProfileID", &GameInstallReceipt::ProfileID),
               field("ContentProofSHA256", &GameInstallReceipt::ContentProofSHA256),
               field("UpstreamVersion", &GameInstallReceipt::UpstreamVersion),
               field("UpstreamBuildIdentity", &GameInstallReceipt::UpstreamBuildIdentity),
               field("SourceRevision", &GameInstallReceipt::SourceRevision),
               field("AdapterRevision", &GameInstallReceipt::AdapterRevision),
               field("RuntimePackageIDs", &GameInstallReceipt::RuntimePackageIDs, nullempty),
               field("InstalledAt", &GameInstallReceipt::InstalledAt));

namespace {

using detail::withJournal;

// An instance has at most one unfinished deployment, and it began after
// every concluded one: its receipt, once recorded, is the latest whatever
// the times say. Times alone can disagree, since a concluded row's time is
// its result's finish time, which is kept after the command's checkpoints
// and so may stand ahead of the clock, and a wall clock may be set back.
constexpr std::string_view kLatestReceipt =
    "SELECT receipt_json FROM game_deployment_journal WHERE instance_id = ? AND receipt_recorded = 1 "
    "AND terminal IN ('', 'SUCCEEDED') ORDER BY terminal = '' DESC, updated_at DESC, operation_id DESC LIMIT 1";

// The latest recorded receipt's bytes; found is false when there is none.
struct rawReceipt {
  // Tells a missing receipt from one recorded with empty text. The latter counts as found and then
  // fails to decode, so it is reported as corruption and not as absence.
  bool found = false;
  std::string json;
};
Result<rawReceipt> latestReceiptWith(RuntimeStatement& db, std::string_view instance_id) {
  // The query puts an unfinished row first: with terminal '' at time 100 and SUCCEEDED at time
  // 200, the row at 100 wins. Rows that ended in another way are left out, and equal times fall
  // back to the higher operation id.
  auto st = QB_TRY(db.Query(kLatestReceipt, instance_id));
  rawReceipt out;
  if (!QB_TRY(st.Step())) return out;
  // The receipt is bound as bytes when it is recorded, so it is read back as bytes and not through
  // the text reader.
  auto bytes = QB_TRY(detail::bytesColumn(st, 0));
  out.found = true;
  out.json.assign(bytes.begin(), bytes.end());
  return out;
}

// Brings out only the raw bytes, so decoding and validation happen after withJournal has returned.
Result<rawReceipt> latestReceiptBytes(Journal& journal, const Context& ctx, std::string_view instance_id) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) { return latestReceiptWith(db, instance_id); });
}

// Inserts the instance's row or overwrites its other columns. Nothing here compares revisions or
// validates, so a stale fact would replace a newer one; the callers have to settle both first.
Error saveFact(RuntimeStatement& db, const GameInstallationFact& f) {
  Error err = db.Exec(
      "INSERT INTO instance_game_installations(instance_id, game_id, desired_release_id, installed_release_id, "
      "profile_id, state, receipt_revision, content_proof_sha256, last_operation_id, installed_at, updated_at) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(instance_id) DO UPDATE SET game_id = excluded.game_id, "
      "desired_release_id = excluded.desired_release_id, installed_release_id = excluded.installed_release_id, "
      "profile_id = excluded.profile_id, state = excluded.state, receipt_revision = excluded.receipt_revision, "
      "content_proof_sha256 = excluded.content_proof_sha256, last_operation_id = excluded.last_operation_id, "
      "installed_at = excluded.installed_at, updated_at = excluded.updated_at",
      f.InstanceID, f.GameID, f.DesiredReleaseID, detail::nullableText(f.InstalledReleaseID), f.ProfileID, f.State,
      f.ReceiptRevision, detail::nullableText(f.ContentProofSHA256), f.LastOperationID,
      detail::nullableUnixMilli(f.InstalledAt), UnixMilli(f.UpdatedAt));
  // Reached on success too: Wrap has to pass an empty error through as empty.
  return Wrap(err, "save game installation fact: %w");
}

// For callers that have already settled the revision: SaveGameInstallationFact compares it with
// the stored one, and the replay computes it as the next in line.
Error saveFactUnchecked(Journal& journal, const Context& ctx, const GameInstallationFact& f) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) { return saveFact(db, f); });
}

Result<LoadedInstallationFact> loadFactWith(RuntimeStatement& db, std::string_view instance_id) {
    auto st = QB_TRY(db.Query(
        "SELECT instance_id, game_id, desired_release_id, installed_release_id, profile_id, state, receipt_revision, "
        "content_proof_sha256, last_operation_id, installed_at, updated_at FROM instance_game_installations "
        "WHERE instance_id = ?",
        instance_id));
    LoadedInstallationFact out;
    // No row is an ordinary answer: found stays false and the fact holds its defaults, so callers
    // must test found before using it.
    if (!QB_TRY(st.Step())) return out;
    GameInstallationFact& f = out.fact;
    f.InstanceID = QB_TRY(detail::textColumn(st, 0));
    f.GameID = QB_TRY(detail::textColumn(st, 1));
    f.DesiredReleaseID = QB_TRY(detail::textColumn(st, 2));
    f.InstalledReleaseID = QB_TRY(detail::textColumn(st, 3));
    f.ProfileID = QB_TRY(detail::textColumn(st, 4));
    f.State = QB_TRY(detail::textColumn(st, 5));
    f.ReceiptRevision = QB_TRY(st.Column<std::int64_t>(6));
    f.ContentProofSHA256 = QB_TRY(detail::textColumn(st, 7));
    f.LastOperationID = QB_TRY(detail::textColumn(st, 8));
    auto installed = QB_TRY(st.Column<std::optional<std::int64_t>>(9));
    // A NULL time leaves InstalledAt at its zero value, which Validate accepts only together with
    // an empty installed release.
    if (installed) f.InstalledAt = FromUnixMilli(*installed);
    f.UpdatedAt = FromUnixMilli(QB_TRY(st.Column<std::int64_t>(10)));
    // The cause is added as text and only the corruption error is wrapped, so a bad stored row is
    // not mistaken for an invalid command from the caller.
    if (Error err = f.Validate(); err) return Fail(Errorf("%w: %v", ErrJournalCorrupt, err));
    out.found = true;
    return out;
}

}  // namespace

Error GameInstallReceipt::Validate() const {
  for (const std::string* id : {&OperationID, &InstanceID, &GameID, &ReleaseID, &ProfileID}) {
    if (!validConfigField(*id)) return Errorf("%w: install receipt is invalid", ErrInvalidCommand);
  }
  // Only the length of the proof is checked, 64 characters as for a SHA-256 in hex; the characters
  // themselves are not. A zero time counts as not set.
  if (ContentProofSHA256.size() != 64 || InstalledAt == Time{}) {
    return Errorf("%w: install receipt is invalid", ErrInvalidCommand);
  }
  // The upstream version and build identity are both present or both empty: a version without a
  // build is refused, while a receipt with neither passes.
  if (UpstreamVersion.empty() != UpstreamBuildIdentity.empty() || SourceRevision <= 0 ||
      AdapterRevision.size() != 64) {
    return Errorf("%w: install receipt identity is invalid", ErrInvalidCommand);
  }
  return {};
}

// Does not validate; RecordGameDeploymentReceipt does so before it encodes.
Result<std::string> EncodeGameInstallReceipt(const GameInstallReceipt& receipt) { return json::Marshal(receipt); }

// Success means only that the text could be read. Both readers in this file call Validate on the
// result before they use it.
Result<GameInstallReceipt> DecodeGameInstallReceipt(std::string_view text) {
  return json::Unmarshal<GameInstallReceipt>(text, json::DecodeOptions::Lenient());
}

Error GameInstallationFact::Validate() const {
  for (const std::string* id : {&InstanceID, &GameID, &DesiredReleaseID, &ProfileID, &LastOperationID}) {
    if (!validConfigField(*id)) return Errorf("%w: installation fact identity is invalid", ErrInvalidCommand);
  }
  // Revisions start at 1, the number a first replay assigns, so zero marks a fact whose revision
  // was never set.
  if (ReceiptRevision <= 0) return Errorf("%w: installation fact identity is invalid", ErrInvalidCommand);
  if (State != kInstallationReady && State != kInstallationRepairRequired) {
    return Errorf("%w: installation state %q is unknown", ErrInvalidCommand, State);
  }
  // The two sides are equal only when release and time are both set or both unset; either one
  // alone is refused.
  if (InstalledReleaseID.empty() != (InstalledAt == Time{})) {
    return Errorf("%w: installed release and timestamp must appear together", ErrInvalidCommand);
  }
  // Together with the check above, a ready fact also has an install time. A fact that needs repair
  // may lack both.
  if (State == kInstallationReady && InstalledReleaseID.empty()) {
    return Errorf("%w: ready installation requires an installed release", ErrInvalidCommand);
  }
  return {};
}

// Despite the name, no revision number is compared. The fact must come from the same operation,
// name the same release and be ready, so one marked for repair by that operation is not covered
// and a replay sets it back to ready.
bool GameInstallationFact::RevisionCovers(const GameInstallReceipt& receipt) const {
  return LastOperationID == receipt.OperationID && State == kInstallationReady &&
         InstalledReleaseID == receipt.ReleaseID;
}

Error RecordGameDeploymentReceipt(Journal& journal, const Context& ctx, const GameInstallReceipt& receipt) {
  // Checked before anything is written, since a recorded receipt cannot be replaced by a later
  // call.
  QB_CHECK(receipt.Validate());
  const std::string json = QB_TRY(EncodeGameInstallReceipt(receipt));
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    // The conditions sit in the UPDATE itself, so testing and setting are one step and, of two
    // calls for the same operation, only one can change the row.
    Error err = db.Exec(
        "UPDATE game_deployment_journal SET receipt_recorded = 1, receipt_json = ?, updated_at = ? "
        "WHERE operation_id = ? AND activated = 1 AND receipt_recorded = 0",
        encoding::AsBytes(json), detail::nowMilli(journal), receipt.OperationID);
    if (err) return Wrap(err, "record game deployment receipt: %w");
    // No changed row means that the operation is unknown, is not activated yet or already has its
    // receipt. A repeated call therefore fails, even with an identical receipt.
    if (db.Changes() == 0) {
      return Errorf("%w: deployment %s cannot accept a receipt", ErrInvalidCommand, receipt.OperationID);
    }
    return {};
  });
}

Error SaveGameInstallationFact(Journal& journal, const Context& ctx, const GameInstallationFact& fact) {
  QB_CHECK(fact.Validate());
  // Loading also validates the stored row, so a corrupt one stops the save instead of being
  // overwritten.
  auto current = QB_TRY(LoadGameInstallationFact(journal, ctx, fact.InstanceID));
  // The revision must strictly grow: with 4 stored, 4 is refused and 5 is accepted. Gaps are
  // allowed, so 9 would pass as well.
  if (current.found && current.fact.ReceiptRevision >= fact.ReceiptRevision) {
    return Errorf("%w: receipt revision %d does not advance %d", ErrInvalidCommand, fact.ReceiptRevision,
                  current.fact.ReceiptRevision);
  }
  return saveFactUnchecked(journal, ctx, fact);
}

Result<LoadedInstallationFact> LoadGameInstallationFact(Journal& journal, const Context& ctx,
                                                        std::string_view instance_id) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) { return loadFactWith(db, instance_id); });
}

Result<LoadedInstallReceipt> LoadLatestInstallReceipt(Journal& journal, const Context& ctx,
                                                      std::string_view instance_id) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) { return loadLatestInstallReceiptWith(db, instance_id); });
}

// Brings the fact in line with the latest receipt and may be repeated: once the fact covers that
// receipt, further calls write nothing and return the stored fact with changed left false.
Result<ReplayedInstallation> ReplayGameInstallationReceipt(Journal& journal, const Context& ctx,
                                                           std::string_view instance_id) {
  auto raw = QB_TRY(latestReceiptBytes(journal, ctx, instance_id));
  ReplayedInstallation out;
  // An instance without a receipt is not an error; the result has changed false and a default
  // fact.
  if (!raw.found) return out;
  auto receipt = DecodeGameInstallReceipt(raw.json);
  if (!receipt) return Fail(Errorf("%w: recorded receipt is unreadable: %v", ErrJournalCorrupt, receipt.error()));
  if (Error err = receipt->Validate(); err) return Fail(Errorf("%w: %v", ErrJournalCorrupt, err));

  // The receipt proves an installed release, so desired and installed are both set to it and the
  // state is ready. ReceiptRevision is left out because it depends on the stored fact, read below.
  GameInstallationFact next{.InstanceID = receipt->InstanceID,
                            .GameID = receipt->GameID,
                            .DesiredReleaseID = receipt->ReleaseID,
                            .InstalledReleaseID = receipt->ReleaseID,
                            .ProfileID = receipt->ProfileID,
                            .State = std::string(kInstallationReady),
                            .ContentProofSHA256 = receipt->ContentProofSHA256,
                            .LastOperationID = receipt->OperationID,
                            .InstalledAt = receipt->InstalledAt,
                            .UpdatedAt = journal.Clock().Now()};
  auto current = QB_TRY(LoadGameInstallationFact(journal, ctx, instance_id));
  if (current.found && current.fact.RevisionCovers(*receipt)) {
    out.fact = current.fact;
    return out;
  }
  // With revision 4 stored the new fact gets 5; the first fact of an instance gets 1. This
  // satisfies the growth rule that the unchecked save does not test.
  next.ReceiptRevision = current.found ? current.fact.ReceiptRevision + 1 : 1;
  QB_CHECK(saveFactUnchecked(journal, ctx, next));
  // Set only after the save has succeeded, so changed never announces a fact that was not stored.
  out.changed = true;
  out.fact = std::move(next);
  return out;
}

Result<std::int64_t> AdapterRevisionNumber(Journal& journal, const Context& ctx, std::string_view adapter_sha256) {
  // Refuses a digest of the wrong length before the journal is used. The function below repeats
  // the check for callers that come to it directly.
  if (adapter_sha256.size() != 64) return Fail(ErrJournalCorrupt);
  return withJournal(journal, ctx, [&](RuntimeStatement& db) { return adapterRevisionNumberWith(db, adapter_sha256); });
}

Result<std::int64_t> adapterRevisionNumberWith(RuntimeStatement& db, std::string_view adapter_sha256) {
  if (adapter_sha256.size() != 64) return Fail(ErrJournalCorrupt);
  // Registers the digest on first sight and does nothing when it is already there, so the same
  // digest resolves to the same number on later calls.
  if (Error err = db.Exec("INSERT INTO game_adapter_revision_registry(adapter_sha256) VALUES(?) "
                          "ON CONFLICT(adapter_sha256) DO NOTHING",
                          adapter_sha256);
      err) {
    return Fail(Wrap(err, "register adapter revision: %w"));
  }
  // The number is looked up instead of taken from the insert, because an insert that met an
  // existing row yields none.
  auto id = db.QueryOne<std::int64_t>("SELECT numeric_id FROM game_adapter_revision_registry WHERE adapter_sha256 = ?",
                                      adapter_sha256);
  if (!id) return Fail(Wrap(id.error(), "resolve adapter revision: %w"));
  // Callers may rely on a positive number; a zero or negative one is treated as corruption.
  if (*id <= 0) return Fail(ErrJournalCorrupt);
  return *id;
}

// Makes the file's private loader available to code that is already working on a statement and
// wants the read to be part of that work.
Result<LoadedInstallationFact> loadGameInstallationFactWith(RuntimeStatement& db, std::string_view instance_id) {
  return loadFactWith(db, instance_id);
}

Result<LoadedInstallReceipt> loadLatestInstallReceiptWith(RuntimeStatement& db, std::string_view instance_id) {
  auto raw = QB_TRY(latestReceiptWith(db, instance_id));
  LoadedInstallReceipt out;
  if (!raw.found) return out;
  auto receipt = DecodeGameInstallReceipt(raw.json);
  // Validate yields an error that tests true when the receipt is bad, and it runs only if decoding
  // succeeded. Unlike the replay, this path returns the bare corruption error without the cause.
  if (!receipt || receipt->Validate()) return Fail(ErrJournalCorrupt);
  out.found = true;
  out.receipt = std::move(*receipt);
  return out;
}

}  // namespace qb::gamehost::deployment
