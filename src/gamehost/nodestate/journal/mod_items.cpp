/*
 * Keeps the journal rows for mod installs and updates, and reads them back only when digest,
 * decoding and rules agree. A write passes through validate and encodeModRecord, then one
 * transaction stores the operation and, once committed, the installed state and audit row. Reads
 * go the other way: decodeModRecord checks the digest before parsing, and validate runs on the
 * result. An operation can be saved again only while its stored phase is PREPARED, and the two
 * recovery queries at the end look for that same phase.
 */
#include "gamehost/nodestate/journal/mod_items.h"

#include <set>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/byte_columns.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

namespace {

encoding::ByteView bytesOf(std::string_view s) { return encoding::AsBytes(s); }

// Reads by position, so a query passed here must select state_json first and state_sha256 second.
Result<ModState> readState(const sqlite::Statement& st) {
  auto raw = QB_TRY(BytesColumn(st, 0));
  auto digest = QB_TRY(BytesColumn(st, 1));
  if (!raw || !digest) return Fail(ErrJournalCorrupt);
  ModState state;
  QB_CHECK(decodeModRecord(*raw, *digest, state));
  // A matching digest proves only that the bytes are unchanged. The rules are checked separately,
  // so a well-formed row with, say, a load order of 100 still fails.
  QB_CHECK(state.validate());
  return state;
}

}  // namespace

bool decimalModID(std::string_view id) {
  // Refusing a leading zero gives each number a single spelling, so "7" and "007" cannot become
  // two keys for one mod; "0" itself is refused too. The limit of 20 is on length alone: twenty
  // nines pass, although that value does not fit in 64 unsigned bits.
  if (id.empty() || id.size() > 20 || id[0] == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool modCredentialSourceID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Error ModState::validate() const {
  // The size limit is inclusive, so exactly 34359738368 bytes passes. Load order runs from 0 to
  // 99, and a disabled mod must have 0: disabling one at position 5 without resetting its order
  // makes the state invalid.
  const bool ok = StableIdentifier(InstanceID) && decimalModID(ModID) && modCredentialSourceID(SourceID) &&
                  !FileID.empty() && FileID.size() <= 128 && encoding::IsSHA256Hex(SHA256) && SizeBytes >= 1 &&
                  SizeBytes <= kMaximumModSizeBytes && !InstallRelativePath.empty() && LoadOrder < 100 &&
                  (Enabled || LoadOrder == 0) && Warning == kModHashIdentityWarning;
  return ok ? Error{} : ErrJournalCorrupt;
}

Error ModItemRecord::validate() const {
  if (!StableIdentifier(CommandID) || !StableIdentifier(InstanceID) || !decimalModID(ModID)) return ErrJournalCorrupt;
  if (Next.InstanceID != InstanceID || Next.ModID != ModID || Next.InstallRelativePath.empty()) {
    return ErrJournalCorrupt;
  }
  if (Operation != "INSTALL" && Operation != "UPDATE") return ErrJournalCorrupt;
  // Previous is optional, but when present it must be a fully valid state of the same instance and
  // mod.
  if (Previous) {
    if (Previous->validate() || Previous->InstanceID != InstanceID || Previous->ModID != ModID) {
      return ErrJournalCorrupt;
    }
  }
  // A failed operation may have no content hash, so the rest of Next is not checked here. The
  // identity, path, operation and Previous checks above have still been applied. A failed record
  // that does carry a hash goes on to the full check.
  if (Phase == kModPhaseFailed && Next.SHA256.empty()) return {};
  if (Phase != kModPhasePrepared && Phase != kModPhaseCommitted && Phase != kModPhaseFailed) {
    return ErrJournalCorrupt;
  }
  return Next.validate();
}

// Returns the 32 raw digest bytes, unlike ModState::SHA256, which is hex text about the mod's
// content.
encoding::Bytes encodeModDigest(std::string_view text) {
  crypto::Sha256Digest d = crypto::Sha256Sum(text);
  return encoding::Bytes(d.begin(), d.end());
}

Error checkModDigest(encoding::ByteView raw, encoding::ByteView digest) {
  if (digest.size() != crypto::kSha256Size) return ErrJournalCorrupt;
  crypto::Sha256Digest sum = crypto::Sha256Sum(raw);
  return crypto::ConstantTimeEqual(sum, digest) ? Error{} : ErrJournalCorrupt;
}

Result<std::vector<ModState>> modStatesOn(RuntimeStatement& db, std::string_view instanceID) {
  // The identifier is bound twice: the first placeholder turns the filter off when it is empty,
  // the second compares it. Text order puts mod "10" before mod "9".
  auto st = QB_TRY(db.Query(
      "SELECT state_json,state_sha256 FROM instance_mod_states WHERE (?='' OR instance_id=?) "
      "ORDER BY instance_id,mod_id",
      instanceID, instanceID));
  std::vector<ModState> out;
  while (QB_TRY(st.Step())) out.push_back(QB_TRY(readState(st)));
  return out;
}

Result<std::vector<ModState>> ModStates(Journal& journal, const Context& ctx, std::string_view instanceID) {
  return journal.With(ctx, [&](RuntimeStatement& db) { return modStatesOn(db, instanceID); });
}

Result<FoundModItem> modItem(Journal& journal, const Context& ctx, std::string_view commandID,
                             std::string_view modID) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<FoundModItem> {
    auto st = QB_TRY(db.Query("SELECT record_json,record_sha256 FROM mod_item_operations WHERE command_id=? AND mod_id=?",
                              commandID, modID));
    // No row is a normal answer with Found false, not an error; a damaged row is an error.
    if (!QB_TRY(st.Step())) return FoundModItem{};
    auto raw = QB_TRY(BytesColumn(st, 0));
    auto digest = QB_TRY(BytesColumn(st, 1));
    if (!raw || !digest) return Fail(ErrJournalCorrupt);
    ModItemRecord record;
    QB_CHECK(decodeModRecord(*raw, *digest, record));
    // The digest does not cover the key columns, so a valid record stored under another command or
    // mod would pass it. Comparing the decoded identifiers with the requested ones catches that.
    if (record.CommandID != commandID || record.ModID != modID || record.InstanceID != record.Next.InstanceID ||
        record.ModID != record.Next.ModID || record.validate()) {
      return Fail(ErrJournalCorrupt);
    }
    return FoundModItem{std::move(record), true};
  });
}

Error saveModItem(Journal& journal, const Context& ctx, const ModItemRecord& record) {
  if (record.validate()) return ErrJournalCorrupt;
  EncodedModRecord encoded = QB_TRY(encodeModRecord(record));
  std::optional<EncodedModRecord> state;
  // Both encodings are finished before the transaction opens, so a failure to encode leaves the
  // tables untouched.
  if (record.Phase == kModPhaseCommitted) state = QB_TRY(encodeModRecord(record.Next));
  const std::int64_t now = UnixMilli(journal.Clock().Now());
  return InTx(journal, ctx, "begin mod item: %w", "commit mod item: %w", [&](sqlite::Tx& tx) -> Error {
    // The phase is read in the same transaction as the writes that depend on it. PREPARED to
    // COMMITTED is accepted, while saving COMMITTED a second time stops here, which also keeps
    // this function from adding a second audit row for the same command and mod.
    auto stored = tx.QueryOne<std::string>("SELECT phase FROM mod_item_operations WHERE command_id=? AND mod_id=?",
                                           record.CommandID, record.ModID);
    if (stored) {
      if (*stored != kModPhasePrepared) return ErrCommandTerminal;
    } else if (!Is(stored.error(), ErrRecordNotFound)) {
      // Only a missing row means a first save; any other read error ends the transaction's work
      // before anything is written.
      return stored.error();
    }
    QB_CHECK(tx.Exec(
        "INSERT INTO mod_item_operations(command_id,instance_id,mod_id,phase,record_json,record_sha256) "
        "VALUES(?,?,?,?,?,?) ON CONFLICT(command_id,mod_id) DO UPDATE SET phase=excluded.phase,"
        "record_json=excluded.record_json,record_sha256=excluded.record_sha256",
        record.CommandID, record.InstanceID, record.ModID, record.Phase, bytesOf(encoded.JSON), encoded.SHA256));
    // Set only for COMMITTED, so a prepared or failed record leaves the installed state as it was.
    // The state row is replaced on conflict, while the audit row is a plain insert.
    if (state) {
      QB_CHECK(tx.Exec(
          "INSERT INTO instance_mod_states(instance_id,mod_id,state_json,state_sha256) VALUES(?,?,?,?) "
          "ON CONFLICT(instance_id,mod_id) DO UPDATE SET state_json=excluded.state_json,"
          "state_sha256=excluded.state_sha256",
          record.Next.InstanceID, record.Next.ModID, bytesOf(state->JSON), state->SHA256));
      QB_CHECK(tx.Exec(
          "INSERT INTO mod_content_audit(command_id,instance_id,mod_id,content_sha256,size_bytes,warning,observed_at) "
          "VALUES(?,?,?,?,?,?,?)",
          record.CommandID, record.InstanceID, record.ModID, record.Next.SHA256, record.Next.SizeBytes,
          record.Next.Warning, now));
    }
    return {};
  });
}

Result<bool> HasPendingModMutation(Journal& journal, const Context& ctx, std::string_view instanceID) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<bool> {
    // Adds two counts, each with its own pair of placeholders, hence the identifier bound four
    // times. No prepared items and one batch in ROLLING_BACK give 1, which is reported as pending.
    std::int64_t n = QB_TRY(db.QueryOne<std::int64_t>(
        "SELECT (SELECT count(*) FROM mod_item_operations WHERE phase='PREPARED' AND (?='' OR instance_id=?)) + "
        "(SELECT count(*) FROM mod_update_batches WHERE phase IN ('APPLYING','ROLLING_BACK') AND "
        "(?='' OR instance_id=?))",
        instanceID, instanceID, instanceID, instanceID));
    return n > 0;
  });
}

Error checkModRecoveryOwner(Journal& journal, const Context& ctx, std::string_view instanceID,
                            std::string_view commandID, const std::vector<std::string>& modIDs) {
  std::set<std::string, std::less<>> allowed(modIDs.begin(), modIDs.end());
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    auto st = QB_TRY(
        db.Query("SELECT command_id,mod_id FROM mod_item_operations WHERE instance_id=? AND phase='PREPARED'",
                 instanceID));
    while (QB_TRY(st.Step())) {
      auto [command, mod] = QB_TRY((st.Read<std::string, std::string>()));
      // With allowed mods 10 and 20, a prepared item for 30 fails, and so does one for 10 under
      // another command. An allowed mod with no prepared item is not an error, and an instance
      // with none prepared passes.
      if (command != commandID || !allowed.contains(mod)) return ErrJournalCorrupt;
    }
    return {};
  });
}

}  // namespace qb::gamehost
