/*
 * Keeps each instance's storage record as one row of instance_storage_bindings, with the record
 * itself as JSON beside columns that the SQL can filter on. Reads share one decoder, but only the
 * lookup of a single instance also checks the decoded contents; the listings pass on whatever
 * decodes. A write validates the record first, then lets one SQL statement both compare the
 * existing row and replace it.
 */
#include "gamehost/nodestate/node/instance_storage_records.h"

#include <filesystem>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {
namespace {

// decodeRow reads these two columns by position, so their order here must match its indexes 0 and
// 1. The trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kSelect = "SELECT record_json, instance_removed FROM instance_storage_bindings ";

// Decodes the row the statement currently stands on, so Step must have returned a row first.
Result<InstanceStorageRecord> decodeRow(const sqlite::Statement& st) {
  auto bytes = internal::requiredBytes(st, 0);
  auto removed = st.Column<std::int64_t>(1);
  if (!bytes || !removed) return Fail(ErrJournalCorrupt);
  auto record = json::Unmarshal<InstanceStorageRecord>(encoding::AsText(*bytes), json::DecodeOptions::Lenient());
  // Both errors are wrapped, so callers can still match ErrJournalCorrupt while the decoder's own
  // reason stays in the chain.
  if (!record) return Fail(Errorf("%w: %w", ErrJournalCorrupt, record.error()));
  // A create body stored as JSON null means none.
  if (record->CreateBody.text == "null") record->CreateBody = {};
  // Set after the decode so that the column overrides an instance_removed key the JSON may carry.
  record->InstanceRemoved = *removed != 0;
  return std::move(*record);
}

}  // namespace

std::string instanceStoragePath(std::string_view parent, std::string_view instance_id) {
  return (std::filesystem::path(parent) / instance_id).string();
}

Result<std::optional<InstanceStorageRecord>> InstanceStorage(Journal& journal, const Context& ctx,
                                                             std::string_view instance_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::optional<InstanceStorageRecord>> {
    auto st = QB_TRY(db.Query(std::string(kSelect) + "WHERE instance_id = ?", instance_id));
    // No row is a normal answer, a success holding nullopt, and not an error.
    if (!QB_TRY(st.Step())) return std::optional<InstanceStorageRecord>();
    auto record = QB_TRY(decodeRow(st));
    // The row was found by its column, so the ID inside the JSON is compared separately. Validate
    // returns an Error, which is true when the binding is invalid.
    if (record.Binding.InstanceID != instance_id || record.Binding.Validate() ||
        !std::filesystem::path(record.Path).is_absolute()) {
      return Fail(ErrJournalCorrupt);
    }
    return std::optional<InstanceStorageRecord>(std::move(record));
  });
}

Result<std::vector<InstanceStorageRecord>> InstanceStorageRecords(Journal& journal, const Context& ctx,
                                                                  std::string_view host_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::vector<InstanceStorageRecord>> {
    // One row that does not decode fails the whole listing; no partial list is returned.
    auto st = QB_TRY(db.Query(std::string(kSelect) + "WHERE host_id = ?", host_id));
    std::vector<InstanceStorageRecord> records;
    while (QB_TRY(st.Step())) records.push_back(QB_TRY(decodeRow(st)));
    return records;
  });
}

Result<std::vector<InstanceStorageRecord>> EveryInstanceStorageRecord(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::vector<InstanceStorageRecord>> {
    auto st = QB_TRY(db.Query(std::string(kSelect)));
    std::vector<InstanceStorageRecord> records;
    while (QB_TRY(st.Step())) records.push_back(QB_TRY(decodeRow(st)));
    return records;
  });
}

Result<std::vector<std::string>> EveryInstanceIDNamed(Journal& journal, const Context& ctx) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<std::vector<std::string>> {
    // UNION, unlike UNION ALL, drops duplicates, so an ID found in several of the tables comes
    // back once.
    auto st = QB_TRY(db.Query(
        "SELECT instance_id FROM instance_storage_bindings UNION SELECT instance_id FROM instance_runtime "
        "UNION SELECT instance_id FROM instance_active_config UNION SELECT target_id FROM command_journal"));
    std::vector<std::string> ids;
    while (QB_TRY(st.Step())) {
      auto id = st.Column<std::string>(0);
      if (!id) return Fail(ErrJournalCorrupt);
      ids.push_back(std::move(*id));
    }
    return ids;
  });
}

Error StoreInstanceStorage(Journal& journal, const Context& ctx, std::uint64_t expected,
                           const InstanceStorageRecord& record) {
  // Checked before the journal is touched. With expected 1 the record must carry sequence 2, and
  // the path is compared as text, so another spelling of the same folder is refused.
  if (record.Binding.Validate() || record.Sequence != expected + 1 ||
      !std::filesystem::path(record.Path).is_absolute() ||
      record.Path != instanceStoragePath(record.Parent, record.Binding.InstanceID)) {
    return ErrInvalidCommand;
  }
  InstanceStorageRecord stored = record;
  // The field is omitempty, so false keeps the key out of the JSON. The upsert does not name the
  // column either, so replacing a row leaves its removed flag as it was.
  stored.InstanceRemoved = false;  // the column's, never the JSON's
  auto text = json::Marshal(stored);
  if (!text) return text.error();
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // Text, not a blob, so the JSON functions read the stored record.
    QB_CHECK(db.Exec(
        "INSERT INTO instance_storage_bindings(instance_id, host_id, sequence, state, record_json) "
        "VALUES(?, ?, ?, ?, ?) ON CONFLICT(instance_id) DO UPDATE SET sequence = excluded.sequence, "
        "state = excluded.state, record_json = excluded.record_json "
        "WHERE instance_storage_bindings.host_id = excluded.host_id AND instance_storage_bindings.sequence = ? "
        "AND (instance_storage_bindings.state = 'PREPARED' OR "
        "json_extract(CAST(instance_storage_bindings.record_json AS TEXT), '$.Binding.candidate_id') = "
        "json_extract(excluded.record_json, '$.Binding.candidate_id'))",
        record.Binding.InstanceID, record.HostID, static_cast<std::int64_t>(record.Sequence), record.State, *text,
        static_cast<std::int64_t>(expected)));
    // A conflict whose WHERE does not hold is no SQL error, it just changes nothing, so the count
    // is the only sign of a lost race. With the row at sequence 2, a write expecting 1 changes 0
    // rows and is reported stale.
    if (db.Changes() != 1) return instancestorage::NewError(instancestorage::CodeSelectionStale);
    return {};
  });
}

Error ReleaseInstanceStorage(Journal& journal, const Context& ctx, std::string_view host_id,
                             std::string_view instance_id) {
  return journal.With(ctx, [&](RuntimeStatement& db) -> Error {
    // The state is tested inside the DELETE, so a row that has already moved past PREPARED stays.
    // The number of deleted rows is not looked at.
    return db.Exec("DELETE FROM instance_storage_bindings WHERE instance_id = ? AND host_id = ? AND state = 'PREPARED'",
                   instance_id, host_id);
  });
}

}  // namespace qb::gamehost
