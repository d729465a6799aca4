// The journal store: opening, the lock, the ledger, the final schema and
// what the open refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/migrations.h"
#include "gamehost/nodestate/journal/store_test_util.h"
#include "platform/file_lock.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using storetest::BuildAtVersion;
using storetest::JournalPath;

// The final schema, table by table: each column as "name TYPE", " NN" when
// NOT NULL, " =<default>" when it has one, in column order.
const std::map<std::string, std::string> kFinalTables = {
    {"host_watermarks", "host_id TEXT, last_accepted_sequence INTEGER NN =0, last_acknowledged_sequence INTEGER NN =0, desired_revision INTEGER NN =0, actual_revision INTEGER NN =0, applied_fence_revision INTEGER NN =0, desired_json BLOB, desired_sha256 BLOB, actual_json BLOB, actual_sha256 BLOB"},
    {"command_journal", "command_id TEXT, host_id TEXT NN, sequence INTEGER NN, command_type INTEGER NN, priority INTEGER NN, target_id TEXT NN, fence_revision INTEGER NN =0, safety_critical INTEGER NN, command_json BLOB NN, command_sha256 BLOB NN, execution_state INTEGER NN =1, checkpoint_stage TEXT, checkpoint_progress INTEGER, checkpoint_irreversible INTEGER, checkpoint_sha256 BLOB, checkpoint_reached_at INTEGER, result_json BLOB, result_sha256 BLOB, terminal_state INTEGER, terminal_at INTEGER, acknowledged_at INTEGER, checkpoint_deletion_json BLOB"},
    {"command_sequence_tombstones", "host_id TEXT NN, sequence INTEGER NN, command_id TEXT NN, reason TEXT NN, desired_revision INTEGER NN, tombstoned_at_unix_ms INTEGER NN"},
    {"node_identity", "singleton_id INTEGER, installation_id TEXT NN, node_id TEXT NN, host_id TEXT, binding_state TEXT NN, credential_epoch INTEGER NN =0, signing_secret_ref TEXT NN, authentication_secret_ref TEXT NN, agreement_secret_ref TEXT NN, created_at INTEGER NN, updated_at INTEGER NN, owner_account_id TEXT, owner_profile_id TEXT, node_kind TEXT NN ='LOCAL'"},
    {"installed_credential_pair", "singleton_id INTEGER, host_id TEXT NN, node_id TEXT NN, owner_account_id TEXT NN, owner_profile_id TEXT NN, credential_epoch INTEGER NN, authentication_secret_ref TEXT NN, bundle_json BLOB NN, bundle_sha256 BLOB NN, control_fingerprint BLOB NN, transfer_fingerprint BLOB NN, control_endpoint TEXT NN, transfer_endpoint TEXT NN, expires_at INTEGER NN, installed_at INTEGER NN, node_kind TEXT NN ='LOCAL'"},
    {"pending_credential_rotation", "singleton_id INTEGER, node_kind TEXT NN, host_id TEXT NN, node_id TEXT NN, owner_account_id TEXT NN, owner_profile_id TEXT NN, requested_epoch INTEGER NN, csr_der BLOB NN, csr_sha256 BLOB NN, new_authentication_secret_ref TEXT NN, created_at INTEGER NN, credential_epoch INTEGER, bundle_json BLOB, bundle_sha256 BLOB, control_fingerprint BLOB, transfer_fingerprint BLOB, control_endpoint TEXT, transfer_endpoint TEXT, expires_at INTEGER, installed_at INTEGER"},
    {"public_trust_state", "singleton_id INTEGER, state_json BLOB NN, state_sha256 BLOB NN, updated_at INTEGER NN"},
    {"node_update_state", "singleton_id INTEGER, release_id TEXT NN, release_hash BLOB NN, classification TEXT NN, phase TEXT NN, target_version TEXT NN, previous_version TEXT NN, artifact_sha256 BLOB NN, package_identity TEXT NN, package_size_bytes INTEGER NN, old_schema_version INTEGER NN, new_schema_version INTEGER NN, watermark_last_accepted INTEGER NN, watermark_last_acknowledged INTEGER NN, watermark_desired INTEGER NN, watermark_actual INTEGER NN, watermark_fence INTEGER NN, directive_deadline INTEGER NN, self_test_deadline INTEGER, observe_deadline INTEGER, defer_deadline INTEGER, terminal_at INTEGER, terminal_reason TEXT, terminal_code TEXT, updated_at INTEGER NN"},
    {"network_snapshot_state", "singleton_id INTEGER, host_id TEXT NN, node_id TEXT NN, owner_account_id TEXT NN, installation_identity_digest TEXT NN, credential_epoch INTEGER NN, service_node_id TEXT NN, room_id TEXT NN, snapshot_revision INTEGER NN, authorization_revision INTEGER NN, revocation_revision INTEGER NN, state TEXT NN, issued_at INTEGER NN, expires_at INTEGER NN, owner_presence_expires_at INTEGER NN, configuration_json BLOB, configuration_sha256 TEXT, signing_key_id TEXT NN, snapshot_json BLOB NN, snapshot_sha256 BLOB NN, stored_at INTEGER NN"},
    {"network_key_state", "purpose TEXT, secret_ref TEXT NN, public_key_x25519 BLOB NN, created_at INTEGER NN"},
    {"network_configuration_guard", "host_id TEXT NN, room_id TEXT NN, schema_version INTEGER NN, config_version INTEGER NN, configuration_sha256 TEXT NN, snapshot_json BLOB NN"},
    {"network_configuration_format", "singleton_id INTEGER, schema_version INTEGER NN"},
    {"network_snapshot_watermark", "singleton_id INTEGER, host_id TEXT NN, snapshot_revision INTEGER NN, revocation_revision INTEGER NN, snapshot_json BLOB NN"},
    {"network_tunnel_port_state", "singleton_id INTEGER, udp_port INTEGER NN, selected_at INTEGER NN, updated_at INTEGER NN"},
    {"instance_runtime", "instance_id TEXT, committed_memory_bytes INTEGER NN =0, port_bundle_json BLOB, port_bundle_sha256 BLOB, circuit_json BLOB, circuit_sha256 BLOB, process_json BLOB, process_sha256 BLOB, firewall_json BLOB, firewall_sha256 BLOB, deletion_fence_revision INTEGER NN =0, runtime_memory_bytes INTEGER NN =0, memory_budget_state TEXT NN ='UNKNOWN', memory_policy_revision INTEGER NN =1, memory_operation_id TEXT NN =''"},
    {"runtime_port_leases", "instance_id TEXT NN, protocol TEXT NN, listen_port INTEGER NN, purpose TEXT NN, bundle_id TEXT NN"},
    {"runtime_memory_metadata", "singleton INTEGER, enabled INTEGER NN =0, sequence INTEGER NN =0"},
    {"instance_process_exit_evidence", "instance_id TEXT, start_marker TEXT NN, process_tree_exited INTEGER NN =0"},
    {"instance_active_config", "instance_id TEXT, config_revision INTEGER NN, adapter_revision TEXT NN, schema_revision TEXT NN, known_values_json BLOB NN, advanced_values_json BLOB NN, content_sha256 BLOB NN, applied_at_unix_ms INTEGER NN"},
    {"instance_active_secrets", "instance_id TEXT NN, field_id TEXT NN, source_config_revision INTEGER NN, host_key_version INTEGER NN, enc BLOB NN, ciphertext BLOB NN, aad_hash BLOB NN"},
    {"instance_installed_state", "instance_id TEXT, installed_adapter_revision TEXT NN, previous_adapter_revision TEXT NN ='', safety_backup_id TEXT NN ='', updated_at_unix_ms INTEGER NN"},
    {"actual_wire_observations", "instance_id TEXT, revision INTEGER NN, observed_at INTEGER NN"},
    {"actual_observation_sequences", "host_id TEXT, sequence INTEGER NN, content_sha256 BLOB NN"},
    {"storage_root_state", "singleton INTEGER, root_id TEXT NN, revision INTEGER NN, canonical_root TEXT NN, root_identity TEXT NN, state TEXT NN, migrating_root TEXT, migrating_identity TEXT, pending_old_root TEXT, pending_old_identity TEXT, updated_at_unix_ms INTEGER NN"},
    {"desktop_storage_jobs", "job_id TEXT, host_id TEXT NN, request_sha256 BLOB NN, expected_revision INTEGER NN, target_identity TEXT NN, state TEXT NN, created_at INTEGER NN =unixepoch(), stage TEXT NN ='', cancel_requested INTEGER NN =0, irreversible INTEGER NN =0, error_code TEXT NN =''"},
    {"desktop_repository_selection", "singleton_id INTEGER, repository_id TEXT NN, owner_sid TEXT NN, owner_account_id TEXT NN, host_id TEXT NN, state TEXT NN, revision INTEGER NN, operation_id TEXT NN, request_sha256 BLOB NN"},
    {"repository_authorization", "repository_id TEXT, revision INTEGER NN, canonical_root TEXT NN, owner_identity_digest TEXT NN, volume_identity TEXT NN, directory_identity TEXT NN, acl_digest TEXT NN, authorization_json BLOB NN, authorization_sha256 BLOB NN, updated_at INTEGER NN"},
    {"backup_index", "backup_id TEXT, operation_id TEXT NN, repository_id TEXT NN, instance_id TEXT NN, kind TEXT NN, state TEXT NN, relative_path TEXT, content_sha256 BLOB, size_bytes INTEGER NN =0, entry_count INTEGER NN =0, expanded_bytes INTEGER NN =0, metadata_json BLOB NN, metadata_sha256 BLOB NN, created_at INTEGER, updated_at INTEGER NN"},
    {"backup_repository_inventory", "repository_id TEXT, payload_json BLOB NN, payload_sha256 BLOB NN, updated_at INTEGER NN"},
    {"backup_quarantine", "quarantined_relative TEXT, original_relative TEXT NN, quarantined_at INTEGER NN, delete_after INTEGER NN"},
    {"operation_checkpoints", "component TEXT NN, operation_id TEXT NN, request_sha256 BLOB NN, state TEXT NN, record_json BLOB NN, record_sha256 BLOB NN, updated_at INTEGER NN, row_revision INTEGER NN"},
    {"occurrence_journal", "occurrence_id TEXT, schedule_id TEXT NN, schedule_revision INTEGER NN, instance_id TEXT NN, action_sha256 BLOB NN, state TEXT NN, record_json BLOB NN, record_sha256 BLOB NN, terminal_at INTEGER, updated_at INTEGER NN, row_revision INTEGER NN"},
    {"instance_save_measurements", "instance_id TEXT, host_id TEXT NN, save_set_bytes INTEGER NN, measured_at INTEGER NN"},
    {"instance_deletion_journal", "command_id TEXT, instance_id TEXT NN, intent_sha256 BLOB NN, record_json BLOB NN, record_sha256 BLOB NN"},
    {"instance_deletion_progress", "command_id TEXT, next_action INTEGER NN, progress_sha256 BLOB NN"},
    {"instance_deletion_summaries", "command_id TEXT, instance_id TEXT NN, intent_sha256 BLOB NN, terminal_sha256 BLOB NN, finished_at INTEGER NN"},
    {"instance_data_references", "reference_id TEXT, instance_id TEXT NN"},
    {"resource_data_references", "source_kind TEXT NN, source_id TEXT NN, reference_id TEXT NN"},
    {"instance_directory_deletions_v2", "command_id TEXT, instance_id TEXT NN, intent_sha256 BLOB NN, record_json BLOB NN, record_sha256 BLOB NN, manifest_sha256 BLOB, next_ordinal INTEGER NN =0, completed_bytes INTEGER NN =0, batch_sequence INTEGER NN =0, batches_sha256 BLOB NN, attempt INTEGER NN =1, evidence_json BLOB"},
    {"instance_directory_deletion_entries_v2", "command_id TEXT NN, ordinal INTEGER NN, entry_json BLOB NN, entry_sha256 BLOB NN"},
    {"instance_directory_deletion_batches_v2", "command_id TEXT NN, batch_sequence INTEGER NN, first_ordinal INTEGER NN, next_ordinal INTEGER NN, state TEXT NN, batch_json BLOB NN, batch_sha256 BLOB NN"},
    {"instance_direct_deletions", "command_id TEXT, root TEXT NN, attempt INTEGER NN =1"},
    {"instance_creation_absences", "command_id TEXT, instance_id TEXT NN, intent_sha256 BLOB NN, evidence_json BLOB, evidence_sha256 BLOB"},
    {"instance_creation_stop_fences", "command_id TEXT, host_id TEXT NN, instance_id TEXT NN, create_job_id TEXT NN, install_command_id TEXT NN, deletion_revision INTEGER NN"},
    {"instance_creation_revocations", "command_id TEXT, tombstoned_at_unix_ms INTEGER NN"},
    {"instance_storage_bindings", "instance_id TEXT, host_id TEXT NN, sequence INTEGER NN, state TEXT NN, record_json BLOB NN, directory_deleted INTEGER NN =0, instance_removed INTEGER NN =0"},
    {"instance_storage_retained", "dataset_id TEXT, instance_id TEXT NN"},
    {"instance_game_installations", "instance_id TEXT, game_id TEXT NN, desired_release_id TEXT NN, installed_release_id TEXT, profile_id TEXT NN, state TEXT NN, receipt_revision INTEGER NN, content_proof_sha256 TEXT, last_operation_id TEXT NN, installed_at INTEGER, updated_at INTEGER NN"},
    {"game_deployment_journal", "operation_id TEXT, instance_id TEXT NN, game_id TEXT NN, release_id TEXT NN, source_id TEXT NN, source_revision INTEGER NN, platform_id TEXT NN, phase TEXT NN, activated INTEGER NN =0, stop_state TEXT NN ='', requires_start INTEGER NN =0, staged_old_install TEXT, content_proof_sha256 TEXT, receipt_recorded INTEGER NN =0, receipt_json BLOB, terminal TEXT NN ='', error_code TEXT NN ='', created_at INTEGER NN, updated_at INTEGER NN, permission_epoch INTEGER NN =0, credential_epoch INTEGER NN =0"},
    {"game_deployment_moves", "operation_id TEXT NN, move_seq INTEGER NN, kind TEXT NN, relative_path TEXT NN ='', source_path TEXT NN, target_path TEXT NN, source_identity TEXT NN ='', target_identity TEXT NN ='', state TEXT NN, recorded_at INTEGER NN"},
    {"game_adapter_revision_registry", "numeric_id INTEGER, adapter_sha256 TEXT NN"},
    {"tool_inventory", "package_id TEXT, tool TEXT NN, platform_id TEXT NN, version TEXT NN, java_major INTEGER, entrypoint TEXT NN, native_self_update_policy TEXT NN, prepared_at INTEGER NN, measured_version TEXT, measured_sha256 BLOB, measured_at INTEGER"},
    {"steamcmd_bootstrap_bindings", "operation_id TEXT, canonical_bytes BLOB NN, digest BLOB NN"},
    {"instance_mod_states", "instance_id TEXT NN, mod_id TEXT NN, state_json BLOB NN, state_sha256 BLOB NN"},
    {"mod_item_operations", "command_id TEXT NN, instance_id TEXT NN, mod_id TEXT NN, phase TEXT NN, record_json BLOB NN, record_sha256 BLOB NN"},
    {"mod_content_audit", "command_id TEXT NN, instance_id TEXT NN, mod_id TEXT NN, content_sha256 TEXT NN, size_bytes INTEGER NN, warning TEXT NN, observed_at INTEGER NN"},
    {"mod_load_operations", "command_id TEXT, instance_id TEXT NN, fingerprint BLOB NN, result_json BLOB NN, result_sha256 BLOB NN"},
    {"mod_update_batches", "command_id TEXT, instance_id TEXT NN, phase TEXT NN, fingerprint BLOB NN, record_json BLOB NN, record_sha256 BLOB NN"},
};

// Index names are compared as a set, so their order here is irrelevant, but an index missing from
// this list fails the schema test just as a missing index does. The automatic indexes that SQLite
// makes for PRIMARY KEY and UNIQUE constraints are named sqlite_autoindex_..., are filtered out by
// the query and do not belong here.
const std::set<std::string> kFinalIndexes = {
    "command_journal_host_terminal", "command_journal_retention", "occurrence_journal_schedule",
    "occurrence_journal_instance", "occurrence_journal_terminal", "operation_checkpoints_state",
    "backup_index_instance_ready", "backup_index_repository", "instance_data_references_instance",
    "one_pending_mod_item", "one_pending_mod_batch", "instance_save_measurements_host",
    "desktop_storage_one_active", "instance_storage_host", "game_deployment_instance",
    "directory_deletion_instance_v2",
};

// SQLite drops a table's triggers together with the table, so a migration that rebuilds a table
// has to create its triggers again. This exact set is what shows that none was lost along the way.
const std::set<std::string> kFinalTriggers = {
    "command_reject_tombstone", "tombstone_reject_command", "node_kind_immutable", "pair_kind_immutable",
};

// The digest is compared with the ledger as text, so the case of the hex digits counts. The
// "changed checksum" case below relies on this when it merely upper-cases a stored checksum.
std::string hexSha256(std::string_view text) { return encoding::HexEncode(crypto::Sha256Sum(text)); }

// Only the two ends are stripped: "\n CREATE x;\n" becomes "CREATE x;", while whitespace inside
// the text stays and so still counts in a migration's checksum. The emptiness test must come
// before front() and back(), which need at least one character, and the cast is needed because
// isspace is undefined for negative char values.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // The view only borrows the caller's text, so the result is copied into a string of its own.
  return std::string(s);
}

// Unwraps a result inside functions and lambdas that return a value, where the ASSERT macros
// cannot be used because they return void. A failure is recorded and the test goes on with T{}, so
// T must be default constructible. For a failed Step() that value is false, which ends a loop such
// as while (get(rows.Step())) instead of spinning on the error.
template <typename T>
T get(Result<T> r) {
  // The streamed error() is evaluated only when the expectation fails, so it is not touched on a
  // result that holds a value.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::move(*r) : T{};
}

// The clock is manual and is not advanced in this test, so the time in the ledger can be compared
// for equality rather than within a tolerance. Schema, settings and file modes are all read while
// this one journal is still open.
TEST(JournalStore, FreshJournalHasEveryMigrationAndTheFinalSchema) {
  test::TempDir dir;
  ManualClock clock;
  auto opened = OpenJournal(Background(), {JournalPath(dir)}, {.clock = &clock});
  ASSERT_TRUE(opened) << opened.error().Message();
  // The first dereference opens the result and the second the pointer it holds. The reference is
  // valid only as long as opened lives.
  Journal& journal = **opened;
  EXPECT_EQ(journal.Path(), JournalPath(dir));
  // This agrees with the default of 0 for enabled in runtime_memory_metadata: a new journal starts
  // with the memory budget off.
  EXPECT_FALSE(journal.MemoryBudgetEnabled());

  // The callback returns an Error, so its checks are EXPECTs and calls to get. One mismatch
  // therefore does not hide the ones after it, and a single run reports every difference found in
  // the schema.
  Error err = journal.With(Background(), [&](RuntimeStatement& conn) -> Error {
    // The ledger: versions 1..43, each with the SHA-256 of its trimmed text
    // and the time of the open.
    auto migrations = JournalMigrations();
    // The order matters because the loop pairs the rows with the migration list by position: the
    // first row, i = 0, must be version 1 and is checked against migrations[0].
    auto rows = get(conn.Query("SELECT version, checksum, applied_at FROM gamehost_schema_migrations ORDER BY version"));
    std::size_t i = 0;
    while (get(rows.Step())) {
      // Keeps migrations[i] within bounds should the ledger hold more rows than there are
      // migrations.
      if (i >= migrations.size()) break;
      EXPECT_EQ(get(rows.Column<std::int64_t>(0)), static_cast<std::int64_t>(i + 1));
      // The failure message prints i + 1, the version number, rather than the zero-based index.
      EXPECT_EQ(get(rows.Column<std::string>(1)), hexSha256(trimmed(migrations[i].sql))) << i + 1;
      EXPECT_EQ(get(rows.Column<std::int64_t>(2)), UnixMilli(clock.Now()));
      ++i;
    }
    // Catches a ledger that is too short: the loop would simply stop early and every row it did
    // see could still match.
    EXPECT_EQ(i, 43u);

    // Every table with its columns in order, and nothing else.
    std::map<std::string, std::string> tables;
    // The LIKE filter leaves out SQLite's own tables. The ledger table is left out by name because
    // it is not among the entries of kFinalTables.
    auto t = get(conn.Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                            "AND name <> 'gamehost_schema_migrations'"));
    while (get(t.Step())) {
      std::string name = get(t.Column<std::string>(0));
      tables[name] = get(conn.QueryOne<std::string>(
          "SELECT group_concat(d, ', ') FROM (SELECT name || ' ' || type || CASE \"notnull\" WHEN 1 THEN ' NN' "
          "ELSE '' END || CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || dflt_value END AS d FROM "
          "pragma_table_info(?) ORDER BY cid)",
          name));
    }
    // The sizes must be compared before the loop, because tables[name] inserts an empty entry for
    // a missing table and would change the count. Size and loop complement each other: the size
    // reveals an extra table, the loop a missing or altered one.
    EXPECT_EQ(tables.size(), kFinalTables.size());
    for (const auto& [name, columns] : kFinalTables) EXPECT_EQ(tables[name], columns) << name;

    // Collects the names of one kind of schema object. The sets are compared whole, so an
    // unexpected object fails the test as surely as an absent one.
    auto names = [&](std::string_view type) {
      std::set<std::string> out;
      auto q = get(conn.Query("SELECT name FROM sqlite_master WHERE type=? AND name NOT LIKE 'sqlite_%'", type));
      while (get(q.Step())) out.insert(get(q.Column<std::string>(0)));
      return out;
    };
    EXPECT_EQ(names("index"), kFinalIndexes);
    EXPECT_EQ(names("trigger"), kFinalTriggers);
    // The schema has no views at all, so adding the first one means changing this line.
    EXPECT_EQ(names("view"), std::set<std::string>{});

    // No versioned name is left behind by a rebuild.
    EXPECT_EQ(get(conn.QueryOne<std::int64_t>(
                  "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%command_journal_v%' "
                  "OR sql LIKE '%tombstones_v35%'")),
              0);
    // The settings of the one connection.
    EXPECT_EQ(get(conn.QueryOne<std::int64_t>("PRAGMA foreign_keys")), 1);
    // WAL mode is stored in the database file, whereas foreign_keys, synchronous, busy_timeout and
    // trusted_schema belong to a connection and have to be set on each open. They are therefore
    // read through the journal's own connection; a second connection would show its own values.
    EXPECT_EQ(get(conn.QueryOne<std::string>("PRAGMA journal_mode")), "wal");
    // Level 2 is FULL. In WAL mode this syncs the log on every commit, so a committed transaction
    // survives a power loss, which the lower level NORMAL does not promise.
    EXPECT_EQ(get(conn.QueryOne<std::int64_t>("PRAGMA synchronous")), 2);
    // The value is in milliseconds: a statement that meets another connection's lock retries for
    // up to five seconds before it reports busy.
    EXPECT_EQ(get(conn.QueryOne<std::int64_t>("PRAGMA busy_timeout")), 5000);
    // SQLite normally has this setting on. With 0, views, triggers, CHECK constraints and the like
    // in the schema may not call application-defined functions unless those are marked innocuous.
    EXPECT_EQ(get(conn.QueryOne<std::int64_t>("PRAGMA trusted_schema")), 0);
    return {};
  });
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on an Error means success
  // throughout these tests.
  EXPECT_FALSE(err) << err.Message();

  // The migrations ended with a truncating checkpoint; the file is owner-only.
  EXPECT_EQ(std::filesystem::file_size(JournalPath(dir) + "-wal"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(JournalPath(dir).c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves only the permissions, here read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((JournalPath(dir) + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory that holds the journal also needs the execute bit, without which its owner could
  // not reach the files in it; hence 0700 and not 0600.
  ASSERT_EQ(::stat((dir.path() / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Close has to come after the check of the -wal file, since SQLite normally deletes that file
  // when the last connection closes and file_size would then throw.
  EXPECT_FALSE(journal.Close());
}

// Migrations 42 and 43 must be the text of 41 with two substitutions and no other difference. An
// edit to 41 that does not reach them, or an edit to just one of them, fails here. The list is
// zero-based, so version 41 sits at index 40.
TEST(JournalStore, DerivedMigrationsAreTheRebuildWithAWiderBound) {
  auto migrations = JournalMigrations();
  ASSERT_EQ(migrations.size(), 43u);
  const std::string& m41 = migrations[40].sql;
  EXPECT_NE(m41.find("command_journal_v41"), std::string::npos);
  EXPECT_NE(m41.find("command_type BETWEEN 1 AND 25"), std::string::npos);
  // Each tuple gives the index in the list, the temporary table name and the widened range. Index
  // 41 is version 42, which admits command types up to 26, and index 42 is version 43, which
  // admits 27.
  for (auto [index, name, bound] : {std::tuple{41, "command_journal_v42", "command_type BETWEEN 1 AND 26"},
                                    std::tuple{42, "command_journal_v43", "command_type BETWEEN 1 AND 27"}}) {
    // Every round starts again from the text of 41, not from the result of the previous round,
    // because the strings searched for are those of 41.
    std::string expected = m41;
    for (auto [from, to] : {std::pair<std::string, std::string>{"command_journal_v41", name},
                            std::pair<std::string, std::string>{"command_type BETWEEN 1 AND 25", bound}}) {
      // Replaces each occurrence and not just the first, since the versioned name can appear
      // several times in one rebuild. The search resumes behind the inserted text.
      for (auto at = expected.find(from); at != std::string::npos; at = expected.find(from, at + to.size())) {
        expected.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(migrations[index].sql, expected);
    EXPECT_TRUE(migrations[index].foreign_keys_off);
    // The checksum is how the ledger recognises a migration, so the derived texts must not hash to
    // the same value as 41.
    EXPECT_NE(hexSha256(trimmed(migrations[index].sql)), hexSha256(trimmed(m41)));
  }
  EXPECT_EQ(migrations[41].sql, nativeRecoveryCommandSchema());
  EXPECT_EQ(migrations[42].sql, workshopAcquisitionCommandSchema());
  // The first forty migrations run with enforcement left as it is. A new rebuild in that range
  // would fail here.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_FALSE(migrations[i].foreign_keys_off) << i + 1;
}

// The first open stamps all 43 rows with the starting time and the second happens an hour later.
// If the reopen had written any row again, max(applied_at) would be one hour too late, and an
// additional row would raise the count above 43.
TEST(JournalStore, ReopeningAppliesNothing) {
  test::TempDir dir;
  ManualClock clock;
  // The journal is closed and its handle destroyed within this statement, so the second open below
  // does not meet a lock that is still held.
  ASSERT_FALSE((*OpenJournal(Background(), {JournalPath(dir)}, {.clock = &clock}))->Close());
  clock.Advance(1h);
  auto journal = OpenJournal(Background(), {JournalPath(dir)}, {.clock = &clock});
  ASSERT_TRUE(journal) << journal.error().Message();
  auto latest = (*journal)->With(Background(), [](RuntimeStatement& conn) {
    return conn.QueryOne<std::int64_t, std::int64_t>("SELECT count(*), max(applied_at) FROM gamehost_schema_migrations");
  });
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, std::make_tuple(std::int64_t{43}, UnixMilli(clock.Now() - 1h)));
  EXPECT_FALSE((*journal)->Close());
}

// The path is judged as text, not by the file it leads to: base + "/./state/gamehost.db" names the
// same file as the accepted path and is still refused. The list covers a relative path, a trailing
// slash, "..", ".", a doubled slash and the empty string.
TEST(JournalStore, RefusesALocationThatIsNotVerified) {
  test::TempDir dir;
  const std::string base = dir.path().string();
  for (const std::string& path : {std::string("state/gamehost.db"), base + "/state/", base + "/state/../gamehost.db",
                                  base + "/./state/gamehost.db", base + "//state/gamehost.db", std::string()}) {
    auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
    ASSERT_FALSE(journal) << path;
    EXPECT_TRUE(Is(journal.error(), ErrInvalidCommand)) << path;
    EXPECT_EQ(journal.error().Message(),
              "open game host journal: game host command is invalid: verified location is required");
  }
  // Neither the state directory nor a lock file was left here, so the location is checked before
  // anything is created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The clock has no default, as the ledger's applied_at is taken from it. Like a bad location, its
// absence is reported before the disk is touched.
TEST(JournalStore, RefusesToOpenWithoutAClock) {
  test::TempDir dir;
  auto journal = OpenJournal(Background(), {JournalPath(dir)}, {});
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().Message(), "game host journal clock is required");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Both opens come from the same process, so the lock has to conflict between two handles and not
// only between two processes. Classic POSIX record locks would not do, because they never conflict
// within one process.
TEST(JournalStore, ASecondOpenFailsOnTheLockUntilTheFirstCloses) {
  test::TempDir dir;
  auto first = OpenJournal(Background(), {JournalPath(dir)}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = OpenJournal(Background(), {JournalPath(dir)}, {.clock = &SystemClockInstance()});
  ASSERT_FALSE(second);
  // The one error has to match both sentinels: callers may ask whether the journal is busy or,
  // more specifically, whether the file lock was the cause.
  EXPECT_TRUE(Is(second.error(), ErrDeletionBusy)) << second.error().Message();
  EXPECT_TRUE(Is(second.error(), platform::ErrFileLocked)) << second.error().Message();
  // One line, as a status line shows it.
  EXPECT_EQ(second.error().Message().find('\n'), std::string::npos) << second.error().Message();
  // The first handle is untouched by the refused one.
  EXPECT_FALSE((*first)->Transact(Background(), [](sqlite::Tx& tx) {
    // host_id is enough for a row, because the other NOT NULL columns of host_watermarks default
    // to 0.
    return tx.Exec("INSERT INTO host_watermarks(host_id) VALUES('h')");
  }));
  EXPECT_FALSE((*first)->Close());
  auto third = OpenJournal(Background(), {JournalPath(dir)}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE((*third)->Close());
}

// A second Close reports no error, so cleanup paths may call it without tracking whether it
// already ran. Work submitted afterwards fails with ErrClosed.
TEST(JournalStore, CloseIsFinalAndRepeatable) {
  test::TempDir dir;
  auto journal = OpenJournal(Background(), {JournalPath(dir)}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal);
  EXPECT_FALSE((*journal)->Close());
  EXPECT_FALSE((*journal)->Close());
  Error err = (*journal)->Transact(Background(), [](sqlite::Tx& tx) { return tx.Exec("SELECT 1"); });
  EXPECT_TRUE(Is(err, sqlite::ErrClosed)) << err.Message();
}

// Ledgers that this build must not touch: a changed migration, a newer build's
// version, damaged files. Each refusal leaves the journal closed and unlocked.
TEST(JournalStore, RefusesWhatItCannotTrust) {
  struct Case {
    std::string name;
    std::int64_t version;  // built at this version first (0: none)
    std::string sql;       // then this is run on it (or written as the file)
    // When set, sql is written as the bytes of the file and version is not used.
    bool raw_file;
    // Looked up as a part of the error text, so an open may put context in front of it.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"changed checksum", 10, "UPDATE gamehost_schema_migrations SET checksum=upper(checksum) WHERE version=7", false,
       "game host journal is corrupt: migration 7 checksum mismatch"},
      {"newer version", 43,
       "INSERT INTO gamehost_schema_migrations(version,checksum,applied_at) VALUES(44,'" + std::string(64, '0') + "',1)",
       false, "game host journal is corrupt: schema version 44 is newer than supported version 43"},
      {"not a database", 0, std::string(4096, 'x'), true,
       "configure game host journal: game host journal is corrupt: file is not a database"},
      {"row breaking its table's checks", 43,
       "PRAGMA ignore_check_constraints=ON; INSERT INTO host_watermarks(host_id,last_accepted_sequence) "
       "VALUES('h',-1)",
       false, "game host journal is corrupt: SQLite integrity check failed"},
      {"missing memory metadata", 43, "DELETE FROM runtime_memory_metadata", false,
       "game host journal is corrupt: runtime memory metadata singleton is missing"},
      {"invalid memory metadata", 43, "UPDATE runtime_memory_metadata SET enabled=2", false,
       "game host journal is corrupt: runtime memory metadata values are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = JournalPath(dir);
    std::int64_t versions = 0;
    if (c.raw_file) {
      // No journal has been built in this branch, so the directory has to be made before the file
      // can be written.
      std::filesystem::create_directories(dir.path() / "state");
      std::ofstream(path, std::ios::binary) << c.sql;
    } else {
      // The connection lives only in this block and is gone before OpenJournal runs on the same
      // file.
      auto conn = BuildAtVersion(path, c.version);
      ASSERT_FALSE(conn.ExecScript(c.sql));
      // Counted after the script, so the row that the script adds for version 44 is included and
      // the later comparison still holds.
      versions = *conn.QueryOne<std::int64_t>("SELECT count(*) FROM gamehost_schema_migrations");
    }
    auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
    ASSERT_FALSE(journal);
    EXPECT_TRUE(Is(journal.error(), ErrJournalCorrupt)) << journal.error().Message();
    EXPECT_NE(journal.error().Message().find(c.message), std::string::npos) << journal.error().Message();
    // The raw file is not a database and has no ledger to count.
    if (!c.raw_file) {
      // Nothing was migrated on the way to the refusal.
      auto conn = sqlite::Connection::Open(path);
      ASSERT_TRUE(conn);
      EXPECT_EQ(*conn->QueryOne<std::int64_t>("SELECT count(*) FROM gamehost_schema_migrations"), versions);
    }
    // The refused open released its lock.
    auto lock = platform::LockFile(path + ".lock");
    EXPECT_TRUE(lock) << lock.error().Message();
  }
}

// A journal cut to nothing is no new journal: the open moves it (and the
// empty side files beside it) into "corrupt", says so, and then makes the
// journal a first start makes; a journal that holds something, or none at
// all, sets nothing aside.
TEST(JournalStore, AnEmptyJournalIsSetAsideBeforeANewOneIsMade) {
  // Both rounds expect the same outcome for the journal itself; they differ in whether the side
  // files exist and must move along with it.
  for (const bool sideFiles : {false, true}) {
    SCOPED_TRACE(sideFiles ? "with empty -wal and -shm" : "alone");
    test::TempDir dir;
    ManualClock clock;
    const std::string path = JournalPath(dir);
    const std::filesystem::path state = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(state);
    // create_directories leaves the mode to the umask, so it is set explicitly to 0700, the mode
    // the first test finds on a directory the journal made itself.
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    // Opening the stream creates the file and closing it without a write leaves it at zero bytes.
    std::ofstream(path).close();
    if (sideFiles) {
      std::ofstream(path + "-wal").close();
      std::ofstream(path + "-shm").close();
    }
    auto journal = OpenJournal(Background(), {path}, {.clock = &clock});
    ASSERT_TRUE(journal) << journal.error().Message();
    // The suffix is the clock's time in UTC with nine fractional digits. It is predictable because
    // the manual clock has not moved since it was made.
    const std::string moved = (state / "corrupt" / "gamehost.db.20240101T000000.000000000Z").string();
    ASSERT_TRUE((*journal)->SetAside());
    EXPECT_EQ((*journal)->SetAside()->QuarantinePath, moved);
    EXPECT_EQ((*journal)->SetAside()->Reason, path + " is empty (0 bytes)");
    EXPECT_EQ(std::filesystem::file_size(moved), 0u);
    // A side file appears under corrupt exactly when there was one to move; none is made up for
    // the round without them.
    EXPECT_EQ(std::filesystem::exists(moved + "-wal"), sideFiles);
    EXPECT_EQ(std::filesystem::exists(moved + "-shm"), sideFiles);
    auto versions = (*journal)->With(Background(), [](RuntimeStatement& conn) {
      return conn.QueryOne<std::int64_t>("SELECT count(*) FROM gamehost_schema_migrations");
    });
    ASSERT_TRUE(versions) << versions.error().Message();
    // The replacement went through the full set of migrations, as a first start does.
    EXPECT_EQ(*versions, 43);
    EXPECT_FALSE((*journal)->Close());

    // The new journal, reopened, is kept.
    clock.Advance(1h);
    // With the clock an hour on, a second quarantine would get a different name, so it would show
    // up as additional files in the count below instead of overwriting the first.
    auto again = OpenJournal(Background(), {path}, {.clock = &clock});
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE((*again)->SetAside());
    EXPECT_FALSE((*again)->Close());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state / "corrupt"),
                            std::filesystem::directory_iterator()),
              sideFiles ? 3 : 1);
  }
  // Here there is no journal file at all, which must be told apart from an empty one: nothing is
  // reported and no corrupt directory is created.
  test::TempDir fresh;
  auto first = OpenJournal(Background(), {JournalPath(fresh)}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE((*first)->SetAside());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(JournalPath(fresh)).parent_path() / "corrupt"));
  EXPECT_FALSE((*first)->Close());
}

TEST(JournalStore, AFailedRebuildRollsBackWhole) {
  // A stray object under the rebuild's versioned name makes migration 41
  // fail half-way; the migration goes back whole and the open says which.
  test::TempDir dir;
  const std::string path = JournalPath(dir);
  {
    // Stopping at version 40 makes 41 the first migration the open has to apply. The inner block
    // ends the connection before that open.
    auto conn = BuildAtVersion(path, 40);
    ASSERT_FALSE(conn.Exec("CREATE TABLE command_journal_v41(x)"));
    storetest::InsertFixtureRows(conn, 40);
  }
  auto journal = OpenJournal(Background(), {path}, {.clock = &SystemClockInstance()});
  ASSERT_FALSE(journal);
  EXPECT_NE(journal.error().Message().find("apply game host migration 41"), std::string::npos)
      << journal.error().Message();
  // A plain connection shows the file as the failed open left it, without running the journal's
  // own checks or migrations on it.
  auto conn = sqlite::Connection::Open(path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn->QueryOne<std::int64_t>("SELECT max(version) FROM gamehost_schema_migrations"), 40);
  // These are the four commands the fixture inserted at version 40; a rebuild that was only partly
  // undone could have lost them.
  EXPECT_EQ(*conn->QueryOne<std::int64_t>("SELECT count(*) FROM command_journal"), 4);
  EXPECT_EQ(*conn->QueryOne<std::int64_t>(
                "SELECT count(*) FROM sqlite_master WHERE name='tombstone_reject_command' AND type='trigger'"),
            1);
  // Enforcement is off during a rebuild, so dangling references would not have raised an error at
  // the time. The explicit check has to succeed and also return no violations.
  auto fk = conn->ForeignKeyCheck();
  EXPECT_TRUE(fk && fk->empty());
}

TEST(JournalStore, SequenceGapNamesBothSequences) {
  Error err = NewSequenceGapError(5, 9);
  EXPECT_EQ(err.Message(), "game host command sequence gap: expected 5, received 9");
  // As looks for the typed error and gives null when there is none. The ASSERT that follows stops
  // the test before the fields are read through a null pointer.
  const auto* gap = As<SequenceGapError>(err);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap->Expected, 5u);
  EXPECT_EQ(gap->Received, 9u);
}

}  // namespace
}  // namespace qb::gamehost
