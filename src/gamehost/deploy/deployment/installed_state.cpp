#include "gamehost/deploy/deployment/installed_state.h"

#include <algorithm>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/json/reader.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/deploy/deployment/journal_access.h"
#include "gamehost/deploy/deployment/row_reading.h"
#include "gamehost/adapter/distribution/tool_package.h"

namespace qb::gamehost::deployment {

namespace {

using detail::textColumn;
using detail::withJournal;

constexpr std::string_view kGameUpdatePrefix = "game-update-";

// The instance a game update checkpoint's record names, or nothing when the
// record is not an object holding a desired instance with an identifier.
std::optional<std::string> updateInstance(std::string_view record_json) {
  Result<json::Value> doc = json::Parse(record_json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* instance = doc->Find("Instance");
  if (instance == nullptr || !instance->is_object()) return std::nullopt;
  const json::Value* id = instance->Find("instance_id");
  if (id == nullptr || !id->is_string() || id->string_value().empty()) return std::nullopt;
  return id->string_value();
}

Error deleteInstanceRows(sqlite::Connection& db, std::string_view instance_id) {
  if (Error err = db.Exec("DELETE FROM instance_installed_state WHERE instance_id = ?", instance_id)) {
    return Wrap(err, "delete installed state: %w");
  }
  for (std::string_view table : {"instance_mod_states", "mod_item_operations", "mod_load_operations",
                                 "mod_update_batches", "actual_wire_observations", "instance_game_installations"}) {
    if (Error err = db.Exec("DELETE FROM " + std::string(table) + " WHERE instance_id = ?", instance_id)) {
      return Wrap(err, "delete mod instance state: %w");
    }
  }
  // The update checkpoints are matched on the instance their record names,
  // read the same way the guard reads it.
  auto st = db.Query(
      "SELECT operation_id, record_json FROM operation_checkpoints WHERE component = 'MAINTENANCE' AND "
      "substr(operation_id, 1, ?) = ?",
      static_cast<std::int64_t>(kGameUpdatePrefix.size()), kGameUpdatePrefix);
  if (!st) return Wrap(st.error(), "delete game update recovery: %w");
  std::vector<std::string> doomed;
  for (;;) {
    Result<bool> row = st->Step();
    if (!row) return Wrap(row.error(), "delete game update recovery: %w");
    if (!*row) break;
    std::optional<std::string> named = updateInstance(encoding::AsText(st->BlobView(1)));
    if (named && *named == instance_id) doomed.emplace_back(st->TextView(0));
  }
  for (const std::string& op : doomed) {
    if (Error err = db.Exec("DELETE FROM operation_checkpoints WHERE component = 'MAINTENANCE' AND operation_id = ?",
                            op)) {
      return Wrap(err, "delete game update recovery: %w");
    }
  }
  return {};
}

}  // namespace

Error InstalledState::validate() const {
  if (!validConfigField(InstanceID) || InstalledAdapterRevision.empty() || UpdatedAt == Time{}) {
    return Errorf("%w: installed state header is invalid", ErrInvalidCommand);
  }
  if (PreviousAdapterRevision.empty() != SafetyBackupID.empty()) {
    return Errorf("%w: installed rollback checkpoint is partial", ErrInvalidCommand);
  }
  return {};
}

Error SaveInstalledState(Journal& journal, const Context& ctx, const InstalledState& state) {
  QB_CHECK(state.validate());
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    Result<sqlite::Tx> tx = db.Begin();
    if (!tx) return Wrap(tx.error(), "begin installed state save: %w");
    if (Error err = tx->Exec(
            "INSERT INTO instance_installed_state(instance_id, installed_adapter_revision, "
            "previous_adapter_revision, safety_backup_id, updated_at_unix_ms) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(instance_id) DO UPDATE SET installed_adapter_revision = excluded.installed_adapter_revision, "
            "previous_adapter_revision = excluded.previous_adapter_revision, safety_backup_id = "
            "excluded.safety_backup_id, updated_at_unix_ms = excluded.updated_at_unix_ms",
            state.InstanceID, state.InstalledAdapterRevision, state.PreviousAdapterRevision, state.SafetyBackupID,
            UnixMilli(state.UpdatedAt))) {
      return Wrap(err, "save installed state: %w");
    }
    return tx->Commit();
  });
}

Result<std::pair<bool, InstalledState>> InstalledStateFor(Journal& journal, const Context& ctx,
                                                          std::string_view instance_id) {
  if (!validConfigField(instance_id)) return Fail(Errorf("%w: instance ID is invalid", ErrInvalidCommand));
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<std::pair<bool, InstalledState>> {
    auto st = QB_TRY(db.Query(
        "SELECT instance_id, installed_adapter_revision, previous_adapter_revision, safety_backup_id, "
        "updated_at_unix_ms FROM instance_installed_state WHERE instance_id = ?",
        instance_id));
    if (!QB_TRY(st.Step())) return std::pair{false, InstalledState{}};
    InstalledState s;
    s.InstanceID = QB_TRY(textColumn(st, 0));
    s.InstalledAdapterRevision = QB_TRY(textColumn(st, 1));
    s.PreviousAdapterRevision = QB_TRY(textColumn(st, 2));
    s.SafetyBackupID = QB_TRY(textColumn(st, 3));
    std::int64_t at = QB_TRY(st.Column<std::int64_t>(4));
    if (at <= 0) return Fail(ErrJournalCorrupt);
    s.UpdatedAt = FromUnixMilli(at);
    if (s.validate()) return Fail(ErrJournalCorrupt);
    return std::pair{true, std::move(s)};
  });
}

Error DeleteInstanceState(Journal& journal, const Context& ctx, std::string_view instance_id) {
  if (!validConfigField(instance_id)) return Errorf("%w: instance ID is invalid", ErrInvalidCommand);
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    Result<sqlite::Tx> tx = db.Begin();
    if (!tx) return Wrap(tx.error(), "begin installed state delete: %w");
    QB_CHECK(deleteInstanceRows(tx->Conn(), instance_id));
    return tx->Commit();
  });
}

Result<bool> HasPendingGameUpdate(Journal& journal, const Context& ctx, std::string_view instance_id,
                                  std::string_view exclude_operation) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<bool> {
    auto st = QB_TRY(db.Query(
        "SELECT operation_id, record_json, record_sha256 FROM operation_checkpoints WHERE component = "
        "'MAINTENANCE' AND state = 'RUNNING' AND substr(operation_id, 1, ?) = ?",
        static_cast<std::int64_t>(kGameUpdatePrefix.size()), kGameUpdatePrefix));
    while (QB_TRY(st.Step())) {
      std::string op(st.TextView(0));
      encoding::ByteView record = st.BlobView(1);
      encoding::ByteView digest = st.BlobView(2);
      crypto::Sha256Digest want = crypto::Sha256Sum(record);
      if (digest.size() != want.size() || !crypto::ConstantTimeEqual(digest, want)) return Fail(ErrJournalCorrupt);
      std::optional<std::string> named = updateInstance(encoding::AsText(record));
      if (!named) return Fail(ErrJournalCorrupt);
      if (*named == instance_id && op != exclude_operation) return true;
    }
    return false;
  });
}

Error ToolInventoryRecord::validate() const {
  const bool ok = PackageID.size() == 64 && (Tool == "STEAMCMD" || Tool == "TEMURIN_JDK") && !PlatformID.empty() &&
                  !Version.empty() && !Entrypoint.empty() &&
                  (NativeSelfUpdatePolicy == "FORBIDDEN" || NativeSelfUpdatePolicy == "AUTHORIZED") &&
                  PreparedAt != Time{};
  const bool measured_all = MeasuredVersion && MeasuredSHA256 && MeasuredAt;
  const bool measured_none = !MeasuredVersion && !MeasuredSHA256 && !MeasuredAt;
  return ok && (measured_all || measured_none) ? Error{} : ErrInvalidCommand;
}

Error SaveToolInventoryRecord(Journal& journal, const Context& ctx, const ToolInventoryRecord& r) {
  QB_CHECK(r.validate());
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    std::optional<encoding::Bytes> digest;
    if (r.MeasuredSHA256) digest = encoding::Bytes(r.MeasuredSHA256->begin(), r.MeasuredSHA256->end());
    std::optional<std::int64_t> measured_at;
    if (r.MeasuredAt) measured_at = UnixMilli(*r.MeasuredAt);
    Error err = db.Exec(
        "INSERT INTO tool_inventory(package_id, tool, platform_id, version, java_major, entrypoint, "
        "native_self_update_policy, prepared_at, measured_version, measured_sha256, measured_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(package_id) DO UPDATE SET tool = excluded.tool, "
        "platform_id = excluded.platform_id, version = excluded.version, java_major = excluded.java_major, "
        "entrypoint = excluded.entrypoint, native_self_update_policy = excluded.native_self_update_policy, "
        "prepared_at = excluded.prepared_at, measured_version = excluded.measured_version, measured_sha256 = "
        "excluded.measured_sha256, measured_at = excluded.measured_at",
        r.PackageID, r.Tool, r.PlatformID, r.Version, r.JavaMajor, r.Entrypoint, r.NativeSelfUpdatePolicy,
        UnixMilli(r.PreparedAt), r.MeasuredVersion, digest, measured_at);
    if (err) return Wrap(err, "save tool inventory record: %w");
    if (db.Changes() == 0) return Error::New("save tool inventory record: upsert touched no rows");
    return {};
  });
}

Result<ToolInventoryRecord> LoadToolInventoryRecord(Journal& journal, const Context& ctx,
                                                    std::string_view package_id) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Result<ToolInventoryRecord> {
    auto read = [&]() -> Result<std::optional<ToolInventoryRecord>> {
      auto st = QB_TRY(db.Query(
          "SELECT package_id, tool, platform_id, version, java_major, entrypoint, native_self_update_policy, "
          "prepared_at, measured_version, measured_sha256, measured_at FROM tool_inventory WHERE package_id = ?",
          package_id));
      if (!QB_TRY(st.Step())) return std::optional<ToolInventoryRecord>();
      ToolInventoryRecord r;
      r.PackageID = QB_TRY(st.Column<std::string>(0));
      r.Tool = QB_TRY(st.Column<std::string>(1));
      r.PlatformID = QB_TRY(st.Column<std::string>(2));
      r.Version = QB_TRY(st.Column<std::string>(3));
      r.JavaMajor = QB_TRY(st.Column<std::optional<std::int64_t>>(4));
      r.Entrypoint = QB_TRY(st.Column<std::string>(5));
      r.NativeSelfUpdatePolicy = QB_TRY(st.Column<std::string>(6));
      r.PreparedAt = FromUnixMilli(QB_TRY(st.Column<std::int64_t>(7)));
      if (!st.IsNull(8)) {
        r.MeasuredVersion = QB_TRY(st.Column<std::string>(8));
        std::optional<encoding::Bytes> digest = QB_TRY(st.Column<std::optional<encoding::Bytes>>(9));
        if (digest && digest->size() == 32) {
          std::array<std::uint8_t, 32> d{};
          std::copy(digest->begin(), digest->end(), d.begin());
          r.MeasuredSHA256 = d;
        }
        if (auto at = QB_TRY(st.Column<std::optional<std::int64_t>>(10))) r.MeasuredAt = FromUnixMilli(*at);
      }
      return std::optional(std::move(r));
    };
    Result<std::optional<ToolInventoryRecord>> got = read();
    if (!got) return Fail(Wrap(got.error(), "load tool inventory record: %w"));
    if (!*got) return Fail(ErrToolInventoryMissing);
    if (Error invalid = (*got)->validate()) {
      return Fail(Errorf("load tool inventory record: %w: %v", ErrJournalCorrupt, invalid.Message()));
    }
    return std::move(**got);
  });
}

Error DeleteToolInventoryRecord(Journal& journal, const Context& ctx, std::string_view package_id) {
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    return Wrap(db.Exec("DELETE FROM tool_inventory WHERE package_id = ?", package_id),
                "delete tool inventory record: %w");
  });
}

Error SaveSteamBootstrapBinding(Journal& journal, const Context& ctx, std::string_view wire) {
  auto decoded = QB_TRY(distribution::DecodeSteamBootstrapBinding(wire));
  const std::string& canonical = decoded.Signed.Canonical;
  const std::string& operation = decoded.Record.OperationID;
  return withJournal(journal, ctx, [&](RuntimeStatement& db) -> Error {
    QB_CHECK(db.Exec(
        "INSERT INTO steamcmd_bootstrap_bindings(operation_id, canonical_bytes, digest) VALUES (?, ?, ?) "
        "ON CONFLICT(operation_id) DO NOTHING",
        operation, encoding::AsBytes(canonical),
        encoding::ByteView(decoded.Signed.Digest.data(), decoded.Signed.Digest.size())));
    auto [stored, digest] =
        QB_TRY(db.QueryOne<encoding::Bytes, encoding::Bytes>(
            "SELECT canonical_bytes, digest FROM steamcmd_bootstrap_bindings WHERE operation_id = ?", operation));
    crypto::Sha256Digest want = crypto::Sha256Sum(encoding::ByteView(stored));
    if (encoding::AsText(encoding::ByteView(stored)) != canonical || digest.size() != want.size() ||
        !crypto::ConstantTimeEqual(digest, want)) {
      return Error::New("steam bootstrap binding changed for accepted operation");
    }
    return {};
  });
}

}  // namespace qb::gamehost::deployment
