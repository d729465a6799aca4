/*
 * Keeps two kinds of mod records in the journal's SQLite tables: the enabled set and load order of
 * an instance's mods, and one row per update batch. Records are stored as JSON beside a SHA-256
 * digest, and operations also store a fingerprint of what was asked, so a row that disagrees with
 * either is reported as corrupt and not used. MutateModLoad reads, checks, renumbers and writes
 * states inside one transaction, and ApplyModLoadValues turns such states into configuration text.
 * For batches, putModUpdateBatch writes each phase, modUpdateBatch reads it back against the
 * fingerprint, and the recovery and validation functions build on that read.
 */
#include "gamehost/mods/modchannel/mod_journal.h"

#include <algorithm>
#include <set>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/byte_columns.h"
#include "gamehost/running/primitive/executor.h"

namespace qb::gamehost::modchannel {

namespace {

// The stored shape of an action: the adapter's own names, a missing list
// written as null.
struct actionJSON {
  std::string ID;
  std::string Operation;
  adapter::ModProfile Profile;
  std::vector<std::string> ModIDs;
};
// These keys and their order are part of the bytes that the fingerprints hash. Changing either
// makes a repeated command fail the comparison with its stored row.
QB_JSON_FIELDS(actionJSON, field("ID", &actionJSON::ID), field("Operation", &actionJSON::Operation),
               field("Profile", &actionJSON::Profile), field("ModIDs", &actionJSON::ModIDs, nullempty));

// The record_json of a batch row. Action is raw JSON, so the text from encodeModAction is nested
// as it is and decodeModAction parses it in a second step. A binding that is left out reads back
// as empty.
struct batchJSON {
  std::string CommandID;
  std::string InstanceID;
  std::string Phase;
  json::RawJSON Action;
  std::vector<ItemResult> Items;
  std::string Binding;
};
QB_JSON_FIELDS(batchJSON, field("command_id", &batchJSON::CommandID), field("instance_id", &batchJSON::InstanceID),
               field("phase", &batchJSON::Phase), field("action", &batchJSON::Action),
               field("items", &batchJSON::Items, omitempty), field("binding", &batchJSON::Binding, omitempty));

// Hashed to tell a true repeat of a load command from a reuse of its ID. The command ID itself is
// left out because the row is looked up by it.
struct loadFingerprintJSON {
  std::string Instance;
  json::RawJSON Action;
};
QB_JSON_FIELDS(loadFingerprintJSON, field("Instance", &loadFingerprintJSON::Instance),
               field("Action", &loadFingerprintJSON::Action));

// The parts of a batch that stay fixed for its whole life. Phase and items are left out, so the
// fingerprint still matches when the batch moves from APPLYING to a final phase.
struct batchFingerprintJSON {
  std::string Command;
  std::string Instance;
  json::RawJSON Action;
};
QB_JSON_FIELDS(batchFingerprintJSON, field("Command", &batchFingerprintJSON::Command),
               field("Instance", &batchFingerprintJSON::Instance), field("Action", &batchFingerprintJSON::Action));

Digest32 sha(std::string_view bytes) { return crypto::Sha256Sum(bytes); }

encoding::ByteView bytesOf(std::string_view s) { return encoding::AsBytes(s); }

// A digest-guarded column's bytes; NULL or another kind is corrupt.
Result<encoding::Bytes> column(const sqlite::Statement& st, int i) {
  std::optional<encoding::Bytes> v = QB_TRY(BytesColumn(st, i));
  if (!v) return Fail(ErrJournalCorrupt);
  return std::move(*v);
}

// The stored blob may have any length, so its size is compared before its contents.
bool sameDigest(encoding::ByteView stored, const Digest32& expected) {
  return stored.size() == expected.size() && crypto::ConstantTimeEqual(stored, expected);
}

// Both source and install path must match, which keeps apart two profiles that share a source but
// install to different places.
bool profileState(const ModState& s, const adapter::ModProfile& p) {
  return s.SourceID == p.OfficialSourceID && s.InstallRelativePath == p.InstallRelativePath;
}

// A stored batch record, checked against its digest.
Result<ModUpdateBatch> decodeBatch(encoding::ByteView raw, encoding::ByteView digest) {
  batchJSON stored;
  QB_CHECK(decodeModRecord(raw, digest, stored));
  // A matching digest only shows that the text is the one written. The action and the base64
  // binding still have to parse, and a failure of either is joined to ErrJournalCorrupt so that
  // callers can match on that while the cause is kept.
  Result<adapter::ModAction> action = decodeModAction(stored.Action.text);
  if (!action) return Fail(Join(ErrJournalCorrupt, action.error()));
  ModUpdateBatch batch{stored.CommandID, stored.InstanceID, stored.Phase, *action, stored.Items, {}};
  if (!stored.Binding.empty()) {
    Result<encoding::Bytes> binding = encoding::StdEncoding.Decode(stored.Binding);
    if (!binding) return Fail(Join(ErrJournalCorrupt, binding.error()));
    batch.Binding.assign(binding->begin(), binding->end());
  }
  return batch;
}

}  // namespace

Result<std::string> encodeModAction(const adapter::ModAction& action) {
  return json::Marshal(actionJSON{action.ID, action.Operation, action.Profile, action.ModIDs});
}

Result<adapter::ModAction> decodeModAction(std::string_view text) {
  actionJSON a = QB_TRY(json::Unmarshal<actionJSON>(text));
  return adapter::ModAction{a.ID, a.Operation, a.Profile, a.ModIDs};
}

// Uses the same encoding that MutateModLoad writes to state_json, so a result's ResultingState is
// the hex form of the digest stored in that mod's row.
Result<std::string> modStateDigest(const ModState& state) {
  EncodedModRecord e = QB_TRY(encodeModRecord(state));
  return encoding::HexEncode(e.SHA256);
}

// ---- load order

Result<std::vector<ItemResult>> MutateModLoad(Journal& journal, const Context& ctx, const Command& command,
                                              const adapter::ModAction& action) {
  const std::string& instance = command.TargetID;
  const adapter::ModProfile& profile = action.Profile;
  // Checks that need no database come first. Duplicate, badly spelled or unknown mod IDs are found
  // later, inside the transaction, where the states are at hand.
  if (validateIdentifier("command", command.ID) || validateIdentifier("instance", instance) ||
      !profile.LoadBinding || profile.LoadBinding->Encoding != "DECIMAL_IDS_CSV" || action.ModIDs.empty() ||
      action.ModIDs.size() > 100) {
    return Fail(ErrInvalidCommand);
  }
  const std::string& op = action.Operation;
  if (op != "ENABLE" && op != "DISABLE" && op != "REORDER") return Fail(ErrPrimitiveUnavailable);
  // A pending mutation of the instance blocks any load change. This runs ahead of the replay
  // lookup, so even a command that already has a stored answer is refused while one is pending.
  Result<bool> pending = HasPendingModMutation(journal, ctx, instance);
  if (!pending) return Fail(Join(ErrJournalCorrupt, pending.error()));
  if (*pending) return Fail(ErrJournalCorrupt);
  QB_CHECK(checkModRecoveryOwner(journal, ctx, instance, command.ID, {}));

  // The fingerprint covers the instance and the whole action, including its profile and the order
  // of ModIDs: ENABLE 2,1 and ENABLE 1,2 count as different requests.
  std::string actionText = QB_TRY(encodeModAction(action));
  std::string fpText = QB_TRY(json::Marshal(loadFingerprintJSON{instance, json::RawJSON{actionText}}));
  const Digest32 fingerprint = sha(fpText);

  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Result<std::vector<ItemResult>> {
    {
      // A row for this command ends the call here: its stored results are returned and no state is
      // touched, even if later commands have moved the mods since. The same ID with another
      // instance or action is corrupt, not a new request.
      auto st = QB_TRY(tx.Query("SELECT fingerprint,result_json,result_sha256 FROM mod_load_operations WHERE command_id=?",
                                command.ID));
      if (QB_TRY(st.Step())) {
        encoding::Bytes fp = QB_TRY(column(st, 0));
        encoding::Bytes raw = QB_TRY(column(st, 1));
        encoding::Bytes digest = QB_TRY(column(st, 2));
        if (!sameDigest(fp, fingerprint)) return Fail(ErrJournalCorrupt);
        std::vector<ItemResult> stored;
        QB_CHECK(decodeModRecord(raw, digest, stored));
        return stored;
      }
    }
    std::map<std::string, ModState> states;
    {
      auto st = QB_TRY(tx.Query(
          "SELECT state_json,state_sha256 FROM instance_mod_states WHERE instance_id=? ORDER BY mod_id", instance));
      while (QB_TRY(st.Step())) {
        encoding::Bytes raw = QB_TRY(column(st, 0));
        encoding::Bytes digest = QB_TRY(column(st, 1));
        ModState s;
        QB_CHECK(decodeModRecord(raw, digest, s));
        // Every row of the instance is verified before the profile filter, so a damaged state of
        // another profile also stops the change.
        if (s.validate() || s.InstanceID != instance) return Fail(ErrJournalCorrupt);
        if (!profileState(s, profile)) continue;
        std::string id = s.ModID;
        states.emplace(std::move(id), std::move(s));
      }
    }
    // Pointers into a std::map stay valid as long as no element is erased, and from here on only
    // the values inside the states change.
    std::vector<const ModState*> enabled;
    for (const auto& [id, s] : states) {
      if (s.Enabled) enabled.push_back(&s);
    }
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const ModState* a, const ModState* b) { return a->LoadOrder < b->LoadOrder; });
    std::vector<std::string> current;
    for (std::size_t i = 0; i < enabled.size(); ++i) {
      // Stored orders must be exactly 0 to n-1. After sorting, both 0,2 (a gap) and 0,0 (a
      // duplicate) fail at i = 1.
      if (enabled[i]->LoadOrder != i) return Fail(ErrJournalCorrupt);
      current.push_back(enabled[i]->ModID);
    }
    std::set<std::string> requested;
    for (const std::string& id : action.ModIDs) {
      // The map holds only this profile's states, so a mod that exists under another profile is
      // refused like an unknown one.
      if (!decimalModID(id) || !requested.insert(id).second || !states.contains(id)) return Fail(ErrInvalidCommand);
    }
    std::vector<std::string> next;
    // Mods that are already enabled keep their place and new ones are appended in the order
    // requested: with 3 enabled, ENABLE 2,1 gives 3,2,1, and ENABLE 3 leaves the order as it was.
    if (op == "ENABLE") {
      next = current;
      for (const std::string& id : action.ModIDs) {
        if (!states.at(id).Enabled) next.push_back(id);
      }
    } else if (op == "DISABLE") {
      // Walking the current order keeps the remaining mods in sequence: 3,2,1 without 2 becomes
      // 3,1. Naming a mod that is already disabled changes nothing.
      for (const std::string& id : current) {
        if (!requested.contains(id)) next.push_back(id);
      }
    } else {
      // REORDER must name exactly the enabled mods, so it can neither enable nor disable one by
      // the way.
      std::set<std::string> enabledSet(current.begin(), current.end());
      if (action.ModIDs.size() != current.size() || requested != enabledSet) return Fail(ErrInvalidCommand);
      next = action.ModIDs;
    }
    // The limit of 100 holds for the outcome as well as the request: 60 enabled mods plus 50 new
    // ones make 110 and are refused. ApplyModLoadValues would reject such a set too.
    if (next.size() > 100) return Fail(ErrInvalidCommand);
    // Copied before the states are rewritten, because the results need the digest of each mod as
    // it was.
    const std::map<std::string, ModState> previous = states;
    // Everything is reset first and only the mods in next get a position again. Disabled mods
    // therefore end with LoadOrder 0 and enabled ones are numbered without gaps, which the check
    // above expects on the next call.
    for (auto& [id, s] : states) {
      s.Enabled = false;
      s.LoadOrder = 0;
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
      ModState& s = states.at(next[i]);
      s.Enabled = true;
      s.LoadOrder = static_cast<std::uint32_t>(i);
    }
    // Results follow the request and cover only the mods it names, though others may have been
    // renumbered: disabling 2 in 3,2,1 moves mod 1 from position 2 to 1 but reports mod 2 alone.
    // Equal digests mean that the mod did not change.
    std::vector<ItemResult> results;
    for (const std::string& id : action.ModIDs) {
      results.push_back(ItemResult{.ItemID = id,
                                   .Operation = op,
                                   .State = "SUCCEEDED",
                                   .PreviousState = QB_TRY(modStateDigest(previous.at(id))),
                                   .ResultingState = QB_TRY(modStateDigest(states.at(id))),
                                   .Failure = std::nullopt,
                                   .Retryable = false});
    }
    // All states of the profile are written back, since one change can shift the position of mods
    // that were not named.
    for (const auto& [id, s] : states) {
      EncodedModRecord e = QB_TRY(encodeModRecord(s));
      QB_CHECK(tx.Exec("UPDATE instance_mod_states SET state_json=?,state_sha256=? WHERE instance_id=? AND mod_id=?",
                       bytesOf(e.JSON), e.SHA256, instance, id));
    }
    // Stored in the same transaction as the states, so that a command is either recorded together
    // with its effect or leaves no trace and can run again.
    EncodedModRecord stored = QB_TRY(encodeModRecord(results));
    QB_CHECK(tx.Exec(
        "INSERT INTO mod_load_operations(command_id,instance_id,fingerprint,result_json,result_sha256) "
        "VALUES(?,?,?,?,?)",
        command.ID, instance, encoding::ByteView(fingerprint), bytesOf(stored.JSON), stored.SHA256));
    return results;
  });
}

// Works in two passes. The first requires each enabled state to match exactly one load-bound
// profile, so that no enabled mod is missing from the configuration or listed twice; the second
// builds one value per load-bound profile. After an error, known may already hold values of
// earlier profiles.
Error ApplyModLoadValues(const adapter::Manifest& manifest, const std::vector<ModState>& states,
                         std::map<std::string, json::Value>* known) {
  for (const ModState& s : states) {
    if (!s.Enabled) continue;
    int matches = 0;
    for (const adapter::ModProfile& p : manifest.ModProfiles) {
      if (p.LoadBinding && profileState(s, p)) ++matches;
    }
    if (matches != 1) return ErrInvalidSnapshot;
  }
  for (const adapter::ModProfile& p : manifest.ModProfiles) {
    if (!p.LoadBinding) continue;
    // A null known is accepted only when no profile is load-bound.
    if (known == nullptr || p.LoadBinding->Encoding != "DECIMAL_IDS_CSV") return ErrInvalidSnapshot;
    std::vector<const ModState*> selected;
    for (const ModState& s : states) {
      if (s.validate()) return ErrJournalCorrupt;
      if (s.Enabled && profileState(s, p)) selected.push_back(&s);
    }
    if (selected.size() > 100) return ErrInvalidSnapshot;
    std::stable_sort(selected.begin(), selected.end(),
                     [](const ModState* a, const ModState* b) { return a->LoadOrder < b->LoadOrder; });
    // With nothing enabled the value is an empty string and is still set, replacing whatever the
    // field held.
    std::string value;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (selected[i]->LoadOrder != i) return ErrJournalCorrupt;
      if (i > 0) value += ",";
      value += selected[i]->ModID;
    }
    (*known)[p.LoadBinding->ConfigField] = json::Value::String(std::move(value));
  }
  return {};
}

// ---- update batch journal

Result<std::string> encodeModUpdateBatch(const ModUpdateBatch& batch) {
  std::string action = QB_TRY(encodeModAction(batch.Action));
  return json::Marshal(batchJSON{batch.CommandID, batch.InstanceID, batch.Phase, json::RawJSON{action}, batch.Items,
                                 batch.Binding.empty() ? std::string() : encoding::StdEncoding.Encode(batch.Binding)});
}

Result<Digest32> modUpdateFingerprint(const ModUpdateBatch& batch) {
  std::string action = QB_TRY(encodeModAction(batch.Action));
  std::string text =
      QB_TRY(json::Marshal(batchFingerprintJSON{batch.CommandID, batch.InstanceID, json::RawJSON{action}}));
  // Valid JSON has no raw NUL byte, so the separator marks clearly where the JSON ends and the
  // binding begins. Without a binding, the JSON alone is hashed.
  if (!batch.Binding.empty()) {
    text.push_back('\0');
    text += batch.Binding;
  }
  return sha(text);
}

Result<FoundModUpdateBatch> modUpdateBatch(Journal& journal, const Context& ctx, std::string_view commandID,
                                           const Digest32& expected) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<FoundModUpdateBatch> {
    auto st = QB_TRY(db.Query(
        "SELECT instance_id,phase,fingerprint,record_json,record_sha256 FROM mod_update_batches WHERE command_id=?",
        commandID));
    // No row is an ordinary answer with Found false, not an error.
    if (!QB_TRY(st.Step())) return FoundModUpdateBatch{};
    std::string instance(st.TextView(0));
    std::string phase(st.TextView(1));
    encoding::Bytes fp = QB_TRY(column(st, 2));
    encoding::Bytes raw = QB_TRY(column(st, 3));
    encoding::Bytes digest = QB_TRY(column(st, 4));
    if (!sameDigest(fp, expected)) return Fail(ErrJournalCorrupt);
    ModUpdateBatch batch = QB_TRY(decodeBatch(raw, digest));
    // Queries filter on the columns while callers use the decoded record, so the two must agree.
    // This catches a phase column changed without its record.
    if (batch.CommandID != commandID || batch.InstanceID != instance || batch.Phase != phase) {
      return Fail(ErrJournalCorrupt);
    }
    // The fingerprint column matched above, but only hashing the decoded record again ties that
    // value to this record's content.
    Digest32 again = QB_TRY(modUpdateFingerprint(batch));
    if (!crypto::ConstantTimeEqual(again, expected)) return Fail(ErrJournalCorrupt);
    return FoundModUpdateBatch{std::move(batch), true};
  });
}

Error putModUpdateBatch(Journal& journal, const Context& ctx, const ModUpdateBatch& batch,
                        const Digest32& fingerprint) {
  // The fingerprint is stored as given. It has to be modUpdateFingerprint of this batch, or
  // modUpdateBatch will refuse the row when it is read.
  std::string text = QB_TRY(encodeModUpdateBatch(batch));
  encoding::Bytes digest = encodeModDigest(text);
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    QB_CHECK(db.Exec(
        "INSERT INTO mod_update_batches(command_id,instance_id,phase,fingerprint,record_json,record_sha256) "
        "VALUES(?,?,?,?,?,?) ON CONFLICT(command_id) DO UPDATE SET phase=excluded.phase,"
        "record_json=excluded.record_json,record_sha256=excluded.record_sha256 "
        "WHERE mod_update_batches.fingerprint=excluded.fingerprint AND "
        "mod_update_batches.phase IN ('APPLYING','ROLLING_BACK')",
        batch.CommandID, batch.InstanceID, batch.Phase, encoding::ByteView(fingerprint), bytesOf(text), digest));
    // When the upsert's WHERE clause is false, SQLite changes nothing and reports no error, so the
    // change count is the only sign of a refusal. A batch can be written as APPLYING repeatedly,
    // but a second write of SUCCEEDED fails.
    return db.Changes() == 1 ? Error{} : ErrJournalCorrupt;
  });
}

Error checkModBatchOwner(Journal& journal, const Context& ctx, std::string_view instanceID,
                         std::string_view commandID) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    auto st = QB_TRY(db.Query(
        "SELECT command_id FROM mod_update_batches WHERE instance_id=? AND phase IN ('APPLYING','ROLLING_BACK')",
        instanceID));
    while (QB_TRY(st.Step())) {
      // The command's own pending row is allowed, which lets it carry on with its batch.
      if (st.TextView(0) != commandID) return ErrJournalCorrupt;
    }
    return {};
  });
}

Result<bool> modBatchRetainsFiles(Journal& journal, const Context& ctx, std::string_view commandID) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<bool> {
    std::int64_t n =
        QB_TRY(db.QueryOne<std::int64_t>("SELECT count(*) FROM mod_update_batches WHERE command_id=?", commandID));
    return n > 0;
  });
}

Result<FoundModUpdateRecovery> ModUpdateRecoveryFor(Journal& journal, const Context& ctx, std::string_view commandID,
                                                    std::string_view instanceID) {
  // The caller has only the IDs, not the fingerprint. It is therefore computed from this first
  // read and handed to modUpdateBatch, whose second read adds the checks of the fingerprint and
  // phase columns.
  std::optional<ModUpdateBatch> stored = QB_TRY(journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::optional<ModUpdateBatch>> {
    auto st = QB_TRY(db.Query("SELECT record_json,record_sha256 FROM mod_update_batches WHERE command_id=?", commandID));
    if (!QB_TRY(st.Step())) return std::optional<ModUpdateBatch>();
    encoding::Bytes raw = QB_TRY(column(st, 0));
    encoding::Bytes digest = QB_TRY(column(st, 1));
    return std::optional<ModUpdateBatch>(QB_TRY(decodeBatch(raw, digest)));
  }));
  if (!stored) return FoundModUpdateRecovery{};
  if (stored->CommandID != commandID || stored->InstanceID != instanceID) return Fail(ErrJournalCorrupt);
  Digest32 fp = QB_TRY(modUpdateFingerprint(*stored));
  Result<FoundModUpdateBatch> again = modUpdateBatch(journal, ctx, commandID, fp);
  if (!again) return Fail(Join(ErrJournalCorrupt, again.error()));
  // The row was there a moment ago, so its absence on the second read is treated as corruption.
  if (!again->Found) return Fail(ErrJournalCorrupt);
  return FoundModUpdateRecovery{ModUpdateRecovery{stored->Action, stored->Binding, stored->Phase}, true};
}

Error CheckModUpdateValidation(Journal& journal, const Context& ctx, std::string_view commandID,
                               std::string_view instanceID) {
  Result<FoundModUpdateRecovery> found = ModUpdateRecoveryFor(journal, ctx, commandID, instanceID);
  if (!found) return Join(ErrJournalCorrupt, found.error());
  // Unlike in ModUpdateRecoveryFor, a missing batch is an error here, because validation makes
  // sense only while one is running.
  if (!found->Found || found->Recovery.Phase != kBatchApplying || found->Recovery.Binding.empty()) {
    return ErrJournalCorrupt;
  }
  QB_CHECK(checkModBatchOwner(journal, ctx, instanceID, commandID));
  // Progress is taken from each mod's own item row under this command, not from the Items list in
  // the batch record.
  for (const std::string& mod : found->Recovery.Action.ModIDs) {
    Result<FoundModItem> item = modItem(journal, ctx, commandID, mod);
    if (!item) return Join(ErrJournalCorrupt, item.error());
    if (!item->Found || item->Record.InstanceID != instanceID || item->Record.Phase != kModPhaseCommitted) {
      return ErrJournalCorrupt;
    }
  }
  return {};
}

}  // namespace qb::gamehost::modchannel
