/*
 * Keeps one configuration row per instance in instance_active_config and its sealed secrets in
 * instance_active_secrets. Writes check the caller's input first and answer ErrInvalidCommand,
 * then change both tables inside one InTx transaction. Loads read the configuration row before the
 * secret rows, because a secret is checked against that row's instance and revision. Rows that
 * cannot be used come back as ErrJournalCorrupt, so a bad request and a damaged journal stay
 * distinguishable.
 */
#include "gamehost/nodestate/config/active_config.h"

#include <set>

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/byte_columns.h"
#include "gamehost/nodestate/journal/transaction.h"

namespace qb::gamehost {

namespace {

constexpr std::size_t kMaxCiphertextBytes = 16384;
// This is 2^63 - 1, the largest value of SQLite's signed 64-bit integer. A larger unsigned
// revision or key version could not be read back as a positive number.
constexpr std::uint64_t kMaxStoredInteger = 9223372036854775807ULL;

Error invalidInstance() { return Errorf("%w: instance ID is invalid", ErrInvalidCommand); }

// Needs a config that already passed validate: the source revision is only compared with
// ConfigRevision, and validate is what caps that. With config revision 3, sources 1 to 3 pass and
// 4 fails. The instance must match because the insert writes the secret's own InstanceID while the
// delete before it clears the config's.
bool secretShapeOK(const ActiveSecret& s, const ActiveConfig& config) {
  return s.InstanceID == config.InstanceID && validConfigField(s.FieldID) && s.SourceConfigRevision >= 1 &&
         s.SourceConfigRevision <= config.ConfigRevision && s.HostKeyVersion != 0 &&
         s.HostKeyVersion <= kMaxStoredInteger && s.Enc.size() == 32 && s.Ciphertext.size() >= 17 &&
         s.Ciphertext.size() <= kMaxCiphertextBytes && s.AADHash.size() == 32;
}

Result<std::uint64_t> positiveColumn(const sqlite::Statement& st, int i) {
  auto v = QB_TRY(st.Column<std::int64_t>(i));
  // The sign is tested before the cast, since a stored -1 would otherwise become 2^64 - 1.
  if (v < 1) return Fail(ErrJournalCorrupt);
  return static_cast<std::uint64_t>(v);
}

Result<encoding::Bytes> blobColumn(const sqlite::Statement& st, int i) {
  auto v = QB_TRY(BytesColumn(st, i));
  // Only a missing value fails here. Lengths are left to the callers, because the digest, the
  // documents and the envelope parts have different limits.
  if (!v) return Fail(ErrJournalCorrupt);
  return std::move(*v);
}

// Column numbers follow the SELECT in LoadActiveConfig, so the two must change together. The
// instance ID is not selected; it is taken from the argument that the WHERE clause matched.
Result<ActiveConfig> readConfigRow(const sqlite::Statement& st, std::string_view instance_id) {
  ActiveConfig c;
  c.InstanceID = std::string(instance_id);
  auto revision = st.Column<std::int64_t>(0);
  if (!revision || *revision < 1) return Fail(ErrJournalCorrupt);
  c.ConfigRevision = static_cast<std::uint64_t>(*revision);
  c.AdapterRevision = QB_TRY(st.Column<std::string>(1));
  c.SchemaRevision = QB_TRY(st.Column<std::string>(2));
  c.KnownValuesJSON = QB_TRY(blobColumn(st, 3));
  c.AdvancedValuesJSON = QB_TRY(blobColumn(st, 4));
  auto digest = QB_TRY(blobColumn(st, 5));
  // The length must match before the copy: a longer blob would be written past the end of the
  // digest, and a shorter one would leave its tail at zero.
  if (digest.size() != c.ContentSHA256.size()) return Fail(ErrJournalCorrupt);
  std::copy(digest.begin(), digest.end(), c.ContentSHA256.begin());
  auto applied = st.Column<std::int64_t>(6);
  if (!applied || *applied < 1) return Fail(ErrJournalCorrupt);
  c.AppliedAt = FromUnixMilli(*applied);
  // Catches what the column reads let through, such as an empty adapter_revision. Its own error is
  // replaced, because ErrInvalidCommand would blame the caller for a fault in stored data.
  if (validate(c)) return Fail(ErrJournalCorrupt);
  return c;
}

// Takes the configuration already read from the same journal, as the source revision has no other
// upper limit here. positiveColumn has excluded 0 and negative numbers, so the last check tests
// only that upper limit.
Result<ActiveSecret> readSecretRow(const sqlite::Statement& st, const ActiveConfig& config) {
  ActiveSecret s;
  auto instance = st.Column<std::string>(0);
  auto field = st.Column<std::string>(1);
  if (!instance || !field) return Fail(ErrJournalCorrupt);
  s.InstanceID = std::move(*instance);
  s.FieldID = std::move(*field);
  auto source = positiveColumn(st, 2);
  auto version = positiveColumn(st, 3);
  if (!source || !version) return Fail(ErrJournalCorrupt);
  s.SourceConfigRevision = *source;
  s.HostKeyVersion = *version;
  auto enc = blobColumn(st, 4);
  auto ciphertext = blobColumn(st, 5);
  auto aad = blobColumn(st, 6);
  if (!enc || !ciphertext || !aad) return Fail(ErrJournalCorrupt);
  s.Enc = std::move(*enc);
  s.Ciphertext = std::move(*ciphertext);
  s.AADHash = std::move(*aad);
  // The ciphertext's upper bound is enforced on the way in only, so that a
  // limit lowered later cannot make stored configuration unreadable.
  if (s.InstanceID != config.InstanceID || !validConfigField(s.FieldID) ||
      s.SourceConfigRevision > config.ConfigRevision || s.Enc.size() != 32 || s.AADHash.size() != 32 ||
      s.Ciphertext.size() < 17) {
    return Fail(ErrJournalCorrupt);
  }
  return s;
}

}  // namespace

// Runs on input in ApplyActiveConfig and on stored rows in readConfigRow. A rule tightened here
// therefore also makes existing rows that break it unloadable.
Error validate(const ActiveConfig& c) {
  if (!validConfigField(c.InstanceID) || c.ConfigRevision == 0 || c.ConfigRevision > kMaxStoredInteger ||
      c.AdapterRevision.empty() || c.SchemaRevision.empty() || c.KnownValuesJSON.empty() ||
      c.AdvancedValuesJSON.empty() || c.AppliedAt == Time{}) {
    return Errorf("%w: active config header is invalid", ErrInvalidCommand);
  }
  return {};
}

Error ApplyActiveConfig(Journal& journal, const Context& ctx, const ActiveConfig& config,
                        const std::vector<ActiveSecret>& secrets) {
  QB_CHECK(validate(config));
  // Holds views into the caller's strings, which outlive this set. A repeated field is refused
  // here with its own message, before the transaction begins.
  std::set<std::string_view> seen;
  for (const ActiveSecret& s : secrets) {
    if (!secretShapeOK(s, config)) return Errorf("%w: active secret envelope is invalid", ErrInvalidCommand);
    if (!seen.insert(s.FieldID).second) return Errorf("%w: duplicate active secret field", ErrInvalidCommand);
  }
  return InTx(
      journal, ctx, "begin active config apply: %w", "%w", [&](sqlite::Tx& tx) -> Error {
        // The stored revision is not compared with the new one, so applying the same revision
        // again is accepted and overwrites the row.
        if (Error err = tx.Exec(
                "INSERT INTO instance_active_config(instance_id, config_revision, adapter_revision, "
                "schema_revision, known_values_json, advanced_values_json, content_sha256, applied_at_unix_ms) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(instance_id) DO UPDATE SET "
                "config_revision = excluded.config_revision, adapter_revision = excluded.adapter_revision, "
                "schema_revision = excluded.schema_revision, known_values_json = excluded.known_values_json, "
                "advanced_values_json = excluded.advanced_values_json, content_sha256 = excluded.content_sha256, "
                "applied_at_unix_ms = excluded.applied_at_unix_ms",
                config.InstanceID, config.ConfigRevision, config.AdapterRevision, config.SchemaRevision,
                config.KnownValuesJSON, config.AdvancedValuesJSON, encoding::ByteView(config.ContentSHA256),
                UnixMilli(config.AppliedAt));
            err) {
          return Wrap(err, "apply active config: %w");
        }
        // The delete makes the given list the complete set. Without it, a field dropped from the
        // list would keep its old envelope, and the plain inserts below could collide with rows of
        // the previous apply.
        if (Error err = tx.Exec("DELETE FROM instance_active_secrets WHERE instance_id = ?", config.InstanceID);
            err) {
          return Wrap(err, "clear superseded secret envelopes: %w");
        }
        for (const ActiveSecret& s : secrets) {
          if (Error err = tx.Exec(
                  "INSERT INTO instance_active_secrets(instance_id, field_id, source_config_revision, "
                  "host_key_version, enc, ciphertext, aad_hash) VALUES(?, ?, ?, ?, ?, ?, ?)",
                  s.InstanceID, s.FieldID, s.SourceConfigRevision, s.HostKeyVersion, s.Enc, s.Ciphertext,
                  s.AADHash);
              err) {
            return Wrap(err, "persist active secret envelope: %w");
          }
        }
        return {};
      });
}

Result<LoadedActiveConfig> LoadActiveConfig(Journal& journal, const Context& ctx, std::string_view instance_id) {
  if (!validConfigField(instance_id)) return Fail(invalidInstance());
  return journal.With(ctx, [&](RuntimeStatement& db) -> Result<LoadedActiveConfig> {
    LoadedActiveConfig out;
    {
      auto st = QB_TRY(db.Query(
          "SELECT config_revision, adapter_revision, schema_revision, known_values_json, advanced_values_json, "
          "content_sha256, applied_at_unix_ms FROM instance_active_config WHERE instance_id = ?",
          instance_id));
      // Without a configuration row the default result is returned with Found still false, and the
      // secrets table is not queried.
      if (!QB_TRY(st.Step())) return out;
      // A row whose columns do not even have their types is as corrupt as one
      // that breaks the rules.
      auto config = readConfigRow(st, instance_id);
      if (!config) return Fail(ErrJournalCorrupt);
      out.Config = std::move(*config);
    }
    auto st = QB_TRY(db.Query(
        "SELECT instance_id, field_id, source_config_revision, host_key_version, enc, ciphertext, aad_hash "
        "FROM instance_active_secrets WHERE instance_id = ?",
        instance_id));
    // One bad row fails the whole load instead of being skipped. The query has no ORDER BY, so
    // callers must not rely on the order of Secrets.
    while (QB_TRY(st.Step())) {
      auto secret = readSecretRow(st, out.Config);
      if (!secret) return Fail(ErrJournalCorrupt);
      out.Secrets.push_back(std::move(*secret));
    }
    // Set only after the last secret row has passed, so Found never accompanies a partial list.
    out.Found = true;
    return out;
  });
}

Error DeleteInstanceActiveConfig(Journal& journal, const Context& ctx, std::string_view instance_id) {
  if (!validConfigField(instance_id)) return invalidInstance();
  return InTx(journal, ctx, "begin active config delete: %w", "%w", [&](sqlite::Tx& tx) -> Error {
    // Envelopes go first, so no step leaves this instance's secrets without their configuration
    // row.
    if (Error err = tx.Exec("DELETE FROM instance_active_secrets WHERE instance_id = ?", instance_id); err) {
      return Wrap(err, "delete active secret envelopes: %w");
    }
    if (Error err = tx.Exec("DELETE FROM instance_active_config WHERE instance_id = ?", instance_id); err) {
      return Wrap(err, "delete active config: %w");
    }
    return {};
  });
}

}  // namespace qb::gamehost
