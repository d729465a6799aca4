/*
 * Supplies the SQLite schema of the host journal as an ordered list of migrations, built on the
 * first request and then shared as a read-only span. The first forty-one texts are literals, and
 * their position in an array gives them their version. Versions 42 and 43 are produced by
 * substituting a table name and a bound in the text of 41. The texts form a chain: later ones
 * alter, rebuild, copy from or refer to tables created by earlier ones, so they work only when run
 * in version order. Much of the journal's state logic sits in the CHECK constraints, partial
 * indexes and triggers declared here.
 */
#include "gamehost/nodestate/journal/migrations.h"

#include <string_view>
#include <vector>

namespace qb::gamehost {

namespace {

// Released migration texts. Their checksums are in the ledger of every
// journal in the field: never edit one, add a migration instead.

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE host_watermarks (
  host_id TEXT PRIMARY KEY,
  last_accepted_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_accepted_sequence >= 0),
  last_acknowledged_sequence INTEGER NOT NULL DEFAULT 0 CHECK(last_acknowledged_sequence >= 0 AND last_acknowledged_sequence <= last_accepted_sequence),
  desired_revision INTEGER NOT NULL DEFAULT 0 CHECK(desired_revision >= 0),
  actual_revision INTEGER NOT NULL DEFAULT 0 CHECK(actual_revision >= 0),
  applied_fence_revision INTEGER NOT NULL DEFAULT 0 CHECK(applied_fence_revision >= 0),
  desired_json BLOB,
  desired_sha256 BLOB CHECK(desired_sha256 IS NULL OR length(desired_sha256) = 32),
  actual_json BLOB,
  actual_sha256 BLOB CHECK(actual_sha256 IS NULL OR length(actual_sha256) = 32),
  CHECK((desired_json IS NULL AND desired_sha256 IS NULL) OR (desired_json IS NOT NULL AND desired_sha256 IS NOT NULL)),
  CHECK((actual_json IS NULL AND actual_sha256 IS NULL) OR (actual_json IS NOT NULL AND actual_sha256 IS NOT NULL))
);

CREATE TABLE command_journal (
  command_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES host_watermarks(host_id) ON DELETE RESTRICT,
  sequence INTEGER NOT NULL CHECK(sequence > 0),
  command_type INTEGER NOT NULL CHECK(command_type BETWEEN 1 AND 16),
  priority INTEGER NOT NULL CHECK(priority BETWEEN 1 AND 5),
  target_id TEXT NOT NULL,
  fence_revision INTEGER NOT NULL DEFAULT 0 CHECK(fence_revision >= 0),
  safety_critical INTEGER NOT NULL CHECK(safety_critical IN (0, 1)),
  command_json BLOB NOT NULL,
  command_sha256 BLOB NOT NULL CHECK(length(command_sha256) = 32),
  execution_state INTEGER NOT NULL DEFAULT 1 CHECK(execution_state BETWEEN 1 AND 3),
  checkpoint_stage TEXT,
  checkpoint_progress INTEGER CHECK(checkpoint_progress IS NULL OR checkpoint_progress BETWEEN 0 AND 100),
  checkpoint_irreversible INTEGER CHECK(checkpoint_irreversible IS NULL OR checkpoint_irreversible IN (0, 1)),
  checkpoint_sha256 BLOB CHECK(checkpoint_sha256 IS NULL OR length(checkpoint_sha256) = 32),
  checkpoint_reached_at INTEGER,
  result_json BLOB,
  result_sha256 BLOB CHECK(result_sha256 IS NULL OR length(result_sha256) = 32),
  terminal_state INTEGER CHECK(terminal_state IS NULL OR terminal_state BETWEEN 1 AND 5),
  terminal_at INTEGER,
  acknowledged_at INTEGER,
  UNIQUE(host_id, sequence),
  CHECK((checkpoint_stage IS NULL AND checkpoint_progress IS NULL AND checkpoint_irreversible IS NULL AND checkpoint_sha256 IS NULL AND checkpoint_reached_at IS NULL) OR (checkpoint_stage IS NOT NULL AND checkpoint_progress IS NOT NULL AND checkpoint_irreversible IS NOT NULL AND checkpoint_sha256 IS NOT NULL AND checkpoint_reached_at IS NOT NULL)),
  CHECK(execution_state = 3 OR (execution_state = 1 AND checkpoint_stage IS NULL) OR (execution_state = 2 AND checkpoint_stage IS NOT NULL)),
  CHECK((execution_state <> 3 AND result_json IS NULL AND result_sha256 IS NULL AND terminal_state IS NULL AND terminal_at IS NULL) OR (execution_state = 3 AND result_json IS NOT NULL AND result_sha256 IS NOT NULL AND terminal_state IS NOT NULL AND terminal_at IS NOT NULL)),
  CHECK((safety_critical = 1 AND priority = 5 AND fence_revision > 0) OR (safety_critical = 0 AND priority < 5 AND fence_revision = 0)),
  CHECK(acknowledged_at IS NULL OR (terminal_at IS NOT NULL AND acknowledged_at >= terminal_at))
);

CREATE INDEX command_journal_host_terminal ON command_journal(host_id, execution_state, sequence);
CREATE INDEX command_journal_retention ON command_journal(acknowledged_at) WHERE acknowledged_at IS NOT NULL;
)sql";

// The final CHECK of occurrence_journal compares two 0/1 values, so terminal_at is set exactly
// when the state is one of the five finished ones. Moving from RUNNING to SUCCEEDED therefore has
// to write state and terminal_at in one UPDATE. In backup_index, a row may lack its path and
// content hash up to ARCHIVED, or when it ends as FAILED, but needs both from READY onward,
// including after PRUNED. UNIQUE(operation_id) allows one backup row per operation, while
// operation_checkpoints is keyed by the pair, so BACKUP and MAINTENANCE may use the same operation
// id.
constexpr std::string_view kMigration2 = R"sql(
CREATE TABLE occurrence_journal (
  occurrence_id TEXT PRIMARY KEY,
  schedule_id TEXT NOT NULL,
  schedule_revision INTEGER NOT NULL CHECK(schedule_revision > 0),
  instance_id TEXT NOT NULL,
  action_sha256 BLOB NOT NULL CHECK(length(action_sha256) = 32),
  state TEXT NOT NULL CHECK(state IN ('DELIVERED','RUNNING','AWAITING_CONFIRMATION','SUCCEEDED','FAILED','MISSED','REVOKED','SKIPPED_BLOCKED')),
  record_json BLOB NOT NULL,
  record_sha256 BLOB NOT NULL CHECK(length(record_sha256) = 32),
  terminal_at INTEGER,
  updated_at INTEGER NOT NULL,
  row_revision INTEGER NOT NULL CHECK(row_revision > 0),
  CHECK((state IN ('SUCCEEDED','FAILED','MISSED','REVOKED','SKIPPED_BLOCKED')) = (terminal_at IS NOT NULL))
);
CREATE INDEX occurrence_journal_schedule ON occurrence_journal(schedule_id, schedule_revision, state);
CREATE INDEX occurrence_journal_instance ON occurrence_journal(instance_id, state, updated_at);
CREATE INDEX occurrence_journal_terminal ON occurrence_journal(terminal_at) WHERE terminal_at IS NOT NULL;

CREATE TABLE operation_checkpoints (
  component TEXT NOT NULL CHECK(component IN ('BACKUP','MAINTENANCE')),
  operation_id TEXT NOT NULL,
  request_sha256 BLOB NOT NULL CHECK(length(request_sha256) = 32),
  state TEXT NOT NULL,
  record_json BLOB NOT NULL,
  record_sha256 BLOB NOT NULL CHECK(length(record_sha256) = 32),
  updated_at INTEGER NOT NULL,
  row_revision INTEGER NOT NULL CHECK(row_revision > 0),
  PRIMARY KEY(component, operation_id)
);
CREATE INDEX operation_checkpoints_state ON operation_checkpoints(component, state, updated_at);

CREATE TABLE backup_index (
  backup_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  repository_id TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('MANUAL','SCHEDULED','SAFETY')),
  state TEXT NOT NULL CHECK(state IN ('PREFLIGHTING','CONSISTENCY_READY','ARCHIVED','READY','RESTORING','RESTORED','PRUNED','FAILED')),
  relative_path TEXT,
  content_sha256 BLOB CHECK(content_sha256 IS NULL OR length(content_sha256) = 32),
  size_bytes INTEGER NOT NULL DEFAULT 0 CHECK(size_bytes >= 0),
  entry_count INTEGER NOT NULL DEFAULT 0 CHECK(entry_count >= 0),
  expanded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(expanded_bytes >= 0),
  metadata_json BLOB NOT NULL,
  metadata_sha256 BLOB NOT NULL CHECK(length(metadata_sha256) = 32),
  created_at INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE(operation_id),
  CHECK(state NOT IN ('READY','RESTORING','RESTORED','PRUNED') OR (content_sha256 IS NOT NULL AND relative_path IS NOT NULL))
);
CREATE INDEX backup_index_instance_ready ON backup_index(instance_id, state, created_at DESC, backup_id);
CREATE INDEX backup_index_repository ON backup_index(repository_id, state, updated_at);

CREATE TABLE repository_authorization (
  repository_id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL CHECK(revision > 0),
  canonical_root TEXT NOT NULL,
  owner_identity_digest TEXT NOT NULL,
  volume_identity TEXT NOT NULL,
  directory_identity TEXT NOT NULL,
  acl_digest TEXT NOT NULL,
  authorization_json BLOB NOT NULL,
  authorization_sha256 BLOB NOT NULL CHECK(length(authorization_sha256) = 32),
  updated_at INTEGER NOT NULL
);
)sql";

// The journal table has UNIQUE on instance_id, so a second command that deletes the same instance
// is refused while the first one's row is there. The summaries table has no such limit and can
// hold several finished commands for one instance. Nothing links the two tables by foreign key, so
// a summary outlives the removal of its journal row.
constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE instance_deletion_journal (
  command_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL UNIQUE,
  intent_sha256 BLOB NOT NULL CHECK(length(intent_sha256)=32),
  record_json BLOB NOT NULL,
  record_sha256 BLOB NOT NULL CHECK(length(record_sha256)=32)
);

CREATE TABLE instance_deletion_summaries (
  command_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  intent_sha256 BLOB NOT NULL CHECK(length(intent_sha256)=32),
  terminal_sha256 BLOB NOT NULL CHECK(length(terminal_sha256)=32),
  finished_at INTEGER NOT NULL
);

CREATE TABLE instance_data_references (
  reference_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL
);
CREATE INDEX instance_data_references_instance ON instance_data_references(instance_id);
)sql";

// A row with just an instance_id is valid, because its defaults satisfy the paired CHECKs. After
// that, columns move in groups: port bundle, its hash and a committed memory above 0 appear
// together, and the process and firewall pairs appear or vanish together. SQLite tests CHECKs on
// each row a statement writes, not at commit, so one UPDATE has to change a whole group.
// UNIQUE(protocol, listen_port) spans instances: if one holds TCP 25000, another cannot lease it,
// though UDP 25000 is still free. With foreign keys enforced, leases go when their
// instance_runtime row is deleted.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE instance_runtime (
  instance_id TEXT PRIMARY KEY,
  committed_memory_bytes INTEGER NOT NULL DEFAULT 0 CHECK(committed_memory_bytes >= 0),
  port_bundle_json BLOB,
  port_bundle_sha256 BLOB CHECK(port_bundle_sha256 IS NULL OR length(port_bundle_sha256) = 32),
  circuit_json BLOB,
  circuit_sha256 BLOB CHECK(circuit_sha256 IS NULL OR length(circuit_sha256) = 32),
  process_json BLOB,
  process_sha256 BLOB CHECK(process_sha256 IS NULL OR length(process_sha256) = 32),
  firewall_json BLOB,
  firewall_sha256 BLOB CHECK(firewall_sha256 IS NULL OR length(firewall_sha256) = 32),
  deletion_fence_revision INTEGER NOT NULL DEFAULT 0 CHECK(deletion_fence_revision >= 0),
  CHECK((port_bundle_json IS NULL) = (port_bundle_sha256 IS NULL)),
  CHECK((port_bundle_json IS NULL AND committed_memory_bytes = 0) OR (port_bundle_json IS NOT NULL AND committed_memory_bytes > 0)),
  CHECK((circuit_json IS NULL) = (circuit_sha256 IS NULL)),
  CHECK((process_json IS NULL) = (process_sha256 IS NULL)),
  CHECK((firewall_json IS NULL) = (firewall_sha256 IS NULL)),
  CHECK((process_json IS NULL) = (firewall_json IS NULL))
);

CREATE TABLE runtime_port_leases (
  instance_id TEXT NOT NULL REFERENCES instance_runtime(instance_id) ON DELETE CASCADE,
  protocol TEXT NOT NULL CHECK(protocol IN ('TCP', 'UDP')),
  listen_port INTEGER NOT NULL CHECK(listen_port BETWEEN 1024 AND 65535),
  purpose TEXT NOT NULL,
  bundle_id TEXT NOT NULL,
  PRIMARY KEY(instance_id, protocol, listen_port),
  UNIQUE(protocol, listen_port)
);
)sql";

// SQLite cannot change a CHECK in place, so raising the command_type limit from 16 to 19 means
// building a new table, copying, dropping and renaming. SELECT * copies by position, so both
// tables need the same columns in the same order. The indexes vanish with the old table and are
// created again. The CHECKs on execution_state carry over: 1 has no checkpoint, 2 has a complete
// one, and 3 has result, hash, terminal state and time, with or without a checkpoint. No table
// refers to command_journal at this version, so dropping it sets off no foreign key action.
constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE command_journal_v4 (
  command_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES host_watermarks(host_id) ON DELETE RESTRICT,
  sequence INTEGER NOT NULL CHECK(sequence > 0),
  command_type INTEGER NOT NULL CHECK(command_type BETWEEN 1 AND 19),
  priority INTEGER NOT NULL CHECK(priority BETWEEN 1 AND 5),
  target_id TEXT NOT NULL,
  fence_revision INTEGER NOT NULL DEFAULT 0 CHECK(fence_revision >= 0),
  safety_critical INTEGER NOT NULL CHECK(safety_critical IN (0, 1)),
  command_json BLOB NOT NULL,
  command_sha256 BLOB NOT NULL CHECK(length(command_sha256) = 32),
  execution_state INTEGER NOT NULL DEFAULT 1 CHECK(execution_state BETWEEN 1 AND 3),
  checkpoint_stage TEXT,
  checkpoint_progress INTEGER CHECK(checkpoint_progress IS NULL OR checkpoint_progress BETWEEN 0 AND 100),
  checkpoint_irreversible INTEGER CHECK(checkpoint_irreversible IS NULL OR checkpoint_irreversible IN (0, 1)),
  checkpoint_sha256 BLOB CHECK(checkpoint_sha256 IS NULL OR length(checkpoint_sha256) = 32),
  checkpoint_reached_at INTEGER,
  result_json BLOB,
  result_sha256 BLOB CHECK(result_sha256 IS NULL OR length(result_sha256) = 32),
  terminal_state INTEGER CHECK(terminal_state IS NULL OR terminal_state BETWEEN 1 AND 5),
  terminal_at INTEGER,
  acknowledged_at INTEGER,
  UNIQUE(host_id, sequence),
  CHECK((checkpoint_stage IS NULL AND checkpoint_progress IS NULL AND checkpoint_irreversible IS NULL AND checkpoint_sha256 IS NULL AND checkpoint_reached_at IS NULL) OR (checkpoint_stage IS NOT NULL AND checkpoint_progress IS NOT NULL AND checkpoint_irreversible IS NOT NULL AND checkpoint_sha256 IS NOT NULL AND checkpoint_reached_at IS NOT NULL)),
  CHECK(execution_state = 3 OR (execution_state = 1 AND checkpoint_stage IS NULL) OR (execution_state = 2 AND checkpoint_stage IS NOT NULL)),
  CHECK((execution_state <> 3 AND result_json IS NULL AND result_sha256 IS NULL AND terminal_state IS NULL AND terminal_at IS NULL) OR (execution_state = 3 AND result_json IS NOT NULL AND result_sha256 IS NOT NULL AND terminal_state IS NOT NULL AND terminal_at IS NOT NULL)),
  CHECK((safety_critical = 1 AND priority = 5 AND fence_revision > 0) OR (safety_critical = 0 AND priority < 5 AND fence_revision = 0)),
  CHECK(acknowledged_at IS NULL OR (terminal_at IS NOT NULL AND acknowledged_at >= terminal_at))
);
INSERT INTO command_journal_v4 SELECT * FROM command_journal;
DROP TABLE command_journal;
ALTER TABLE command_journal_v4 RENAME TO command_journal;
CREATE INDEX command_journal_host_terminal ON command_journal(host_id, execution_state, sequence);
CREATE INDEX command_journal_retention ON command_journal(acknowledged_at) WHERE acknowledged_at IS NOT NULL;
)sql";

// The primary key must equal 1, which limits the table to a single row. An UNCLAIMED row has no
// host_id and epoch 0, while BOUND and REVOKED both need a host_id and an epoch above 0. Claiming
// the node therefore sets state, host and epoch in one statement, and revoking it leaves the host
// and a positive epoch in place.
constexpr std::string_view kMigration6 = R"sql(
CREATE TABLE node_identity (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  installation_id TEXT NOT NULL UNIQUE,
  node_id TEXT NOT NULL UNIQUE,
  host_id TEXT UNIQUE,
  binding_state TEXT NOT NULL CHECK(binding_state IN ('UNCLAIMED', 'BOUND', 'REVOKED')),
  credential_epoch INTEGER NOT NULL DEFAULT 0 CHECK(credential_epoch >= 0),
  signing_secret_ref TEXT NOT NULL,
  authentication_secret_ref TEXT NOT NULL,
  agreement_secret_ref TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK((binding_state = 'UNCLAIMED' AND host_id IS NULL AND credential_epoch = 0) OR (binding_state IN ('BOUND', 'REVOKED') AND host_id IS NOT NULL AND credential_epoch > 0))
);
)sql";

// The two owner columns are added as nullable: SQLite refuses to add a NOT NULL column without a
// non-null default, and rows already present read NULL here. The installed pair, in contrast,
// demands both owner values. It is a single row too, so installing a new pair means overwriting or
// replacing the old one. No foreign key ties it to node_identity, so the database does not compare
// their host, owner or epoch. The CHECK requires host_id and node_id to be the same value.
constexpr std::string_view kMigration7 = R"sql(
ALTER TABLE node_identity ADD COLUMN owner_account_id TEXT;
ALTER TABLE node_identity ADD COLUMN owner_profile_id TEXT;

CREATE TABLE installed_credential_pair (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  host_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  owner_account_id TEXT NOT NULL,
  owner_profile_id TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL CHECK(credential_epoch > 0),
  authentication_secret_ref TEXT NOT NULL,
  bundle_json BLOB NOT NULL,
  bundle_sha256 BLOB NOT NULL CHECK(length(bundle_sha256) = 32),
  control_fingerprint BLOB NOT NULL CHECK(length(control_fingerprint) = 32),
  transfer_fingerprint BLOB NOT NULL CHECK(length(transfer_fingerprint) = 32),
  control_endpoint TEXT NOT NULL,
  transfer_endpoint TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  installed_at INTEGER NOT NULL,
  UNIQUE(host_id, credential_epoch),
  CHECK(host_id = node_id)
);

CREATE TABLE public_trust_state (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  state_json BLOB NOT NULL,
  state_sha256 BLOB NOT NULL CHECK(length(state_sha256) = 32),
  updated_at INTEGER NOT NULL
);
)sql";

// The two triggers guard one rule from both sides: within a host, a sequence or command id may be
// in the journal or among the tombstones, not in both. If host A has a tombstone for sequence 7,
// inserting a command with sequence 7 or with the same command id aborts, while host B may still
// use 7. To turn a journaled command into a tombstone, its journal row must be deleted first. The
// triggers watch inserts, not updates. Tombstones go with their host row through CASCADE, whereas
// journal commands block that deletion through RESTRICT.
constexpr std::string_view kMigration8 = R"sql(
CREATE TABLE command_sequence_tombstones (
  host_id TEXT NOT NULL REFERENCES host_watermarks(host_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK(sequence>0),
  command_id TEXT NOT NULL,
  reason TEXT NOT NULL CHECK(reason IN ('COMMAND_EXPIRED','PERMISSION_REVOKED')),
  desired_revision INTEGER NOT NULL CHECK(desired_revision>0),
  tombstoned_at_unix_ms INTEGER NOT NULL CHECK(tombstoned_at_unix_ms>0),
  PRIMARY KEY(host_id,sequence),
  UNIQUE(host_id,command_id)
);

CREATE TRIGGER command_reject_tombstone BEFORE INSERT ON command_journal
WHEN EXISTS(SELECT 1 FROM command_sequence_tombstones WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'command conflicts with tombstone');
END;

CREATE TRIGGER tombstone_reject_command BEFORE INSERT ON command_sequence_tombstones
WHEN EXISTS(SELECT 1 FROM command_journal WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'tombstone conflicts with command');
END;
)sql";

// The configuration has one row per instance, so applying a new revision overwrites the earlier
// one. Secrets are stored per field and carry the configuration revision they came from, but no
// foreign key connects them to the configuration row, so deleting or replacing one table's rows
// leaves the other's untouched. The length checks demand a ciphertext of at least 17 bytes, and
// exactly 32 bytes for enc and aad_hash.
constexpr std::string_view kMigration9 = R"sql(
CREATE TABLE instance_active_config (
  instance_id TEXT PRIMARY KEY,
  config_revision INTEGER NOT NULL CHECK(config_revision > 0),
  adapter_revision TEXT NOT NULL,
  schema_revision TEXT NOT NULL,
  known_values_json BLOB NOT NULL,
  advanced_values_json BLOB NOT NULL,
  content_sha256 BLOB NOT NULL CHECK(length(content_sha256) = 32),
  applied_at_unix_ms INTEGER NOT NULL CHECK(applied_at_unix_ms > 0)
);

CREATE TABLE instance_active_secrets (
  instance_id TEXT NOT NULL,
  field_id TEXT NOT NULL,
  source_config_revision INTEGER NOT NULL CHECK(source_config_revision > 0),
  host_key_version INTEGER NOT NULL CHECK(host_key_version > 0),
  enc BLOB NOT NULL CHECK(length(enc) = 32),
  ciphertext BLOB NOT NULL CHECK(length(ciphertext) > 16),
  aad_hash BLOB NOT NULL CHECK(length(aad_hash) = 32),
  PRIMARY KEY(instance_id, field_id)
);
)sql";

// An insert has to name the installed revision, while the previous revision and the backup id have
// defaults and may be left out. Those two columns are NOT NULL, so readers get text from them and
// need no NULL branch.
constexpr std::string_view kMigration10 = R"sql(
CREATE TABLE instance_installed_state (
  instance_id TEXT PRIMARY KEY,
  installed_adapter_revision TEXT NOT NULL CHECK(installed_adapter_revision != ''),
  previous_adapter_revision TEXT NOT NULL DEFAULT '',
  safety_backup_id TEXT NOT NULL DEFAULT '',
  updated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms > 0)
);
)sql";

// The equality CHECK makes migrating_root present exactly while the state is MIGRATING, so
// entering or leaving that state has to change both columns in one UPDATE. The last CHECK applies
// outside MIGRATING: a pending old root, if there is one, must then differ from the current
// canonical root. During a migration from D:/a to D:/b the pending old root may still equal D:/a.
// Once the state is CLEANUP_REQUIRED, the same value is accepted only if canonical_root has become
// something else, such as D:/b.
constexpr std::string_view kMigration11 = R"sql(
CREATE TABLE storage_root_state (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  root_id TEXT NOT NULL CHECK(root_id != ''),
  revision INTEGER NOT NULL CHECK(revision > 0),
  canonical_root TEXT NOT NULL CHECK(canonical_root != ''),
  root_identity TEXT NOT NULL CHECK(length(root_identity) > 0 AND length(root_identity) <= 256),
  state TEXT NOT NULL CHECK(state IN ('READY', 'MIGRATING', 'CLEANUP_REQUIRED')),
  migrating_root TEXT,
  migrating_identity TEXT CHECK(migrating_identity IS NULL OR length(migrating_identity) <= 256),
  pending_old_root TEXT,
  pending_old_identity TEXT CHECK(pending_old_identity IS NULL OR length(pending_old_identity) <= 256),
  updated_at_unix_ms INTEGER NOT NULL CHECK(updated_at_unix_ms > 0),
  CHECK((state = 'MIGRATING') = (migrating_root IS NOT NULL)),
  CHECK((state = 'MIGRATING') OR pending_old_root IS NULL OR pending_old_root <> canonical_root)
);
)sql";

// The partial unique index admits one PREPARED item per instance, whichever command or mod it
// belongs to, and puts no limit on COMMITTED or FAILED rows. A command that covers mods A and B
// therefore has to bring A out of PREPARED before it can insert B as PREPARED. The key
// (command_id, mod_id) keeps both rows afterwards as separate records. In mod_content_audit the
// content hash is unrestricted TEXT, unlike the 32-byte BLOB hashes in the other two tables.
constexpr std::string_view kMigration12 = R"sql(
CREATE TABLE instance_mod_states (
  instance_id TEXT NOT NULL,
  mod_id TEXT NOT NULL,
  state_json BLOB NOT NULL,
  state_sha256 BLOB NOT NULL CHECK(length(state_sha256)=32),
  PRIMARY KEY(instance_id,mod_id)
);

CREATE TABLE mod_item_operations (
  command_id TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  mod_id TEXT NOT NULL,
  phase TEXT NOT NULL CHECK(phase IN ('PREPARED','COMMITTED','FAILED')),
  record_json BLOB NOT NULL,
  record_sha256 BLOB NOT NULL CHECK(length(record_sha256)=32),
  PRIMARY KEY(command_id,mod_id)
);
CREATE UNIQUE INDEX one_pending_mod_item ON mod_item_operations(instance_id) WHERE phase='PREPARED';

CREATE TABLE mod_content_audit (
  command_id TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  mod_id TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  size_bytes INTEGER NOT NULL CHECK(size_bytes>0),
  warning TEXT NOT NULL,
  observed_at INTEGER NOT NULL,
  PRIMARY KEY(command_id,mod_id)
);
)sql";

// The result columns are NOT NULL, so a row cannot be inserted until there is a result to store
// with it. With command_id as the key, a repeated command finds one row, and a plain second insert
// fails instead of adding another result.
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE mod_load_operations (
  command_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  fingerprint BLOB NOT NULL CHECK(length(fingerprint)=32),
  result_json BLOB NOT NULL,
  result_sha256 BLOB NOT NULL CHECK(length(result_sha256)=32)
);
)sql";

// One row per instance holds the revision and time of an observation, so a newer one overwrites it
// and no history builds up. The CHECKs demand positive values but do not compare with the previous
// row; a rule that revisions may only rise would have to be kept by the writing code.
constexpr std::string_view kMigration14 = R"sql(
CREATE TABLE actual_wire_observations (
  instance_id TEXT PRIMARY KEY,
  revision INTEGER NOT NULL CHECK(revision>0),
  observed_at INTEGER NOT NULL CHECK(observed_at>0)
);
)sql";

// APPLYING and ROLLING_BACK share the partial index, so a batch that turns from one to the other
// keeps its instance's single slot. A second batch for that instance can be inserted in one of
// these phases only after the first has reached SUCCEEDED or ROLLED_BACK. This index is
// independent of the one on PREPARED mod items, so the database lets an instance have one of each
// at the same time.
constexpr std::string_view kMigration15 = R"sql(
CREATE TABLE mod_update_batches (
  command_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  phase TEXT NOT NULL CHECK(phase IN ('APPLYING','ROLLING_BACK','SUCCEEDED','ROLLED_BACK')),
  fingerprint BLOB NOT NULL CHECK(length(fingerprint)=32),
  record_json BLOB NOT NULL,
  record_sha256 BLOB NOT NULL CHECK(length(record_sha256)=32)
);
CREATE UNIQUE INDEX one_pending_mod_batch ON mod_update_batches(instance_id) WHERE phase IN ('APPLYING','ROLLING_BACK');
)sql";

// Each host has one row with its current sequence, which starts no lower than 1, and a hash of the
// content. There is no foreign key to host_watermarks, so the row can exist before the host's
// watermark row and stays when that row is deleted.
constexpr std::string_view kMigration16 = R"sql(
CREATE TABLE actual_observation_sequences (
  host_id TEXT PRIMARY KEY,
  sequence INTEGER NOT NULL CHECK(sequence>0),
  content_sha256 BLOB NOT NULL CHECK(length(content_sha256)=32)
);
)sql";

// Adding a NOT NULL column needs a non-null default, so nodes and pairs that already exist become
// LOCAL. The triggers fire when an UPDATE names node_kind, and their WHEN clause compares old and
// new values: writing LOCAL over LOCAL passes, while LOCAL to REMOTE aborts the statement.
// Changing the kind therefore takes deleting the row and inserting a new one. The database does
// not check that node_identity and the credential pair agree on the kind.
constexpr std::string_view kMigration17 = R"sql(
ALTER TABLE node_identity ADD COLUMN node_kind TEXT NOT NULL DEFAULT 'LOCAL' CHECK(node_kind IN ('LOCAL','REMOTE'));
ALTER TABLE installed_credential_pair ADD COLUMN node_kind TEXT NOT NULL DEFAULT 'LOCAL' CHECK(node_kind IN ('LOCAL','REMOTE'));

CREATE TRIGGER node_kind_immutable BEFORE UPDATE OF node_kind ON node_identity
WHEN NEW.node_kind <> OLD.node_kind
BEGIN
  SELECT RAISE(ABORT, 'node kind is immutable');
END;

CREATE TRIGGER pair_kind_immutable BEFORE UPDATE OF node_kind ON installed_credential_pair
WHEN NEW.node_kind <> OLD.node_kind
BEGIN
  SELECT RAISE(ABORT, 'credential pair kind is immutable');
END;
)sql";

// A rotation is recorded in two steps. First the row has the request, with its CSR and the
// reference to the new secret, while credential_epoch and the eight result columns are NULL. Then
// one UPDATE fills all nine, since eight CHECKs tie each result column's NULL state to that of
// credential_epoch. The last CHECK fixes the number: a request made at epoch 4 can be completed
// with epoch 5 and no other. Being a single row, a pending rotation has to be removed or
// overwritten before another can be recorded.
constexpr std::string_view kMigration18 = R"sql(
CREATE TABLE pending_credential_rotation (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  node_kind TEXT NOT NULL CHECK(node_kind IN ('LOCAL','REMOTE')),
  host_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  owner_account_id TEXT NOT NULL,
  owner_profile_id TEXT NOT NULL,
  requested_epoch INTEGER NOT NULL CHECK(requested_epoch > 0),
  csr_der BLOB NOT NULL,
  csr_sha256 BLOB NOT NULL CHECK(length(csr_sha256) = 32),
  new_authentication_secret_ref TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  credential_epoch INTEGER CHECK(credential_epoch IS NULL OR credential_epoch > 0),
  bundle_json BLOB,
  bundle_sha256 BLOB CHECK(bundle_sha256 IS NULL OR length(bundle_sha256) = 32),
  control_fingerprint BLOB CHECK(control_fingerprint IS NULL OR length(control_fingerprint) = 32),
  transfer_fingerprint BLOB CHECK(transfer_fingerprint IS NULL OR length(transfer_fingerprint) = 32),
  control_endpoint TEXT,
  transfer_endpoint TEXT,
  expires_at INTEGER,
  installed_at INTEGER,
  UNIQUE(host_id, requested_epoch),
  CHECK(host_id = node_id),
  CHECK((bundle_json IS NULL) = (credential_epoch IS NULL)),
  CHECK((bundle_sha256 IS NULL) = (credential_epoch IS NULL)),
  CHECK((control_fingerprint IS NULL) = (credential_epoch IS NULL)),
  CHECK((transfer_fingerprint IS NULL) = (credential_epoch IS NULL)),
  CHECK((control_endpoint IS NULL) = (credential_epoch IS NULL)),
  CHECK((transfer_endpoint IS NULL) = (credential_epoch IS NULL)),
  CHECK((expires_at IS NULL) = (credential_epoch IS NULL)),
  CHECK((installed_at IS NULL) = (credential_epoch IS NULL)),
  CHECK(credential_epoch IS NULL OR credential_epoch = requested_epoch + 1)
);
)sql";

// An ACTIVE snapshot needs a configuration with its hash and must expire after it was issued, for
// example 1000 and 1600. A REVOKED one has neither configuration column, has expires_at equal to
// issued_at, such as 1700 and 1700, and needs a revocation_revision above 0. Switching state thus
// rewrites these columns in one statement. Migration 40 later seeds its guard, format and
// watermark tables from this single row, so the column names and their meaning matter beyond this
// text. The key table holds at most two rows, one per purpose.
constexpr std::string_view kMigration19 = R"sql(
CREATE TABLE network_snapshot_state (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  host_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  owner_account_id TEXT NOT NULL,
  installation_identity_digest TEXT NOT NULL,
  credential_epoch INTEGER NOT NULL CHECK(credential_epoch > 0),
  service_node_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  snapshot_revision INTEGER NOT NULL CHECK(snapshot_revision > 0),
  authorization_revision INTEGER NOT NULL CHECK(authorization_revision >= 0),
  revocation_revision INTEGER NOT NULL CHECK(revocation_revision >= 0),
  state TEXT NOT NULL CHECK(state IN ('ACTIVE','REVOKED')),
  issued_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  owner_presence_expires_at INTEGER NOT NULL,
  configuration_json BLOB,
  configuration_sha256 TEXT,
  signing_key_id TEXT NOT NULL,
  snapshot_json BLOB NOT NULL,
  snapshot_sha256 BLOB NOT NULL CHECK(length(snapshot_sha256) = 32),
  stored_at INTEGER NOT NULL,
  CHECK(host_id = node_id),
  CHECK((state = 'ACTIVE') = (configuration_json IS NOT NULL)),
  CHECK((state = 'ACTIVE') = (configuration_sha256 IS NOT NULL)),
  CHECK(state = 'ACTIVE' OR revocation_revision > 0),
  CHECK((state = 'REVOKED') = (expires_at = issued_at)),
  CHECK(state = 'REVOKED' OR issued_at < expires_at)
);

CREATE TABLE network_key_state (
  purpose TEXT PRIMARY KEY CHECK(purpose IN ('network','disco')),
  secret_ref TEXT NOT NULL,
  public_key_x25519 BLOB NOT NULL CHECK(length(public_key_x25519) = 32),
  created_at INTEGER NOT NULL
);
)sql";

// The deadlines follow the phase. SWITCHED needs self_test_deadline, OBSERVING needs both that and
// observe_deadline, and other phases accept neither. Going from OBSERVING to SUCCEEDED must
// therefore clear both deadlines and set terminal_at in the same UPDATE. A terminal reason or code
// is optional but is refused while terminal_at is NULL. The defer deadline is not tied to a phase.
// As in host_watermarks, the acknowledged watermark may not exceed the accepted one. The table has
// room for one update, so starting another replaces the record of the last.
constexpr std::string_view kMigration20 = R"sql(
CREATE TABLE node_update_state (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  release_id TEXT NOT NULL CHECK(release_id != ''),
  release_hash BLOB NOT NULL CHECK(length(release_hash) = 32),
  classification TEXT NOT NULL CHECK(classification IN ('PATCH','MINOR','MAJOR','PROTOCOL')),
  phase TEXT NOT NULL CHECK(phase IN ('PLANNED','DOWNLOADED','STAGED','SWITCHED','OBSERVING','SUCCEEDED','ROLLED_BACK','FAILED')),
  target_version TEXT NOT NULL CHECK(target_version != ''),
  previous_version TEXT NOT NULL CHECK(previous_version != ''),
  artifact_sha256 BLOB NOT NULL CHECK(length(artifact_sha256) = 32),
  package_identity TEXT NOT NULL CHECK(package_identity != ''),
  package_size_bytes INTEGER NOT NULL CHECK(package_size_bytes > 0),
  old_schema_version INTEGER NOT NULL CHECK(old_schema_version > 0),
  new_schema_version INTEGER NOT NULL CHECK(new_schema_version > 0),
  watermark_last_accepted INTEGER NOT NULL CHECK(watermark_last_accepted >= 0),
  watermark_last_acknowledged INTEGER NOT NULL CHECK(watermark_last_acknowledged >= 0 AND watermark_last_acknowledged <= watermark_last_accepted),
  watermark_desired INTEGER NOT NULL CHECK(watermark_desired >= 0),
  watermark_actual INTEGER NOT NULL CHECK(watermark_actual >= 0),
  watermark_fence INTEGER NOT NULL CHECK(watermark_fence >= 0),
  directive_deadline INTEGER NOT NULL CHECK(directive_deadline > 0),
  self_test_deadline INTEGER CHECK(self_test_deadline IS NULL OR self_test_deadline > 0),
  observe_deadline INTEGER CHECK(observe_deadline IS NULL OR observe_deadline > 0),
  defer_deadline INTEGER CHECK(defer_deadline IS NULL OR defer_deadline > 0),
  terminal_at INTEGER,
  terminal_reason TEXT CHECK(terminal_reason IS NULL OR (terminal_reason != '' AND length(terminal_reason) <= 128)),
  terminal_code TEXT CHECK(terminal_code IS NULL OR terminal_code != ''),
  updated_at INTEGER NOT NULL CHECK(updated_at > 0),
  CHECK((phase IN ('SUCCEEDED','ROLLED_BACK','FAILED')) = (terminal_at IS NOT NULL)),
  CHECK((phase IN ('SWITCHED','OBSERVING')) = (self_test_deadline IS NOT NULL)),
  CHECK((phase = 'OBSERVING') = (observe_deadline IS NOT NULL)),
  CHECK(terminal_reason IS NULL OR terminal_at IS NOT NULL),
  CHECK(terminal_code IS NULL OR terminal_at IS NOT NULL)
);
)sql";

// Each instance has one measurement, overwritten when it is measured again. A size of 0 is
// refused, so an instance with nothing to measure must be represented by having no row. The index
// serves lookups by host, since host_id is not part of the key.
constexpr std::string_view kMigration21 = R"sql(
CREATE TABLE instance_save_measurements (
  instance_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  save_set_bytes INTEGER NOT NULL CHECK(save_set_bytes > 0),
  measured_at INTEGER NOT NULL CHECK(measured_at > 0)
);
CREATE INDEX instance_save_measurements_host ON instance_save_measurements(host_id);
)sql";

// Quarantine entries are keyed by the new path, so the same original path can be quarantined more
// than once under different names. delete_after may equal quarantined_at, which makes an entry due
// at once, but may not lie before it. The inventory keeps one payload per repository and
// overwrites it on refresh.
constexpr std::string_view kMigration22 = R"sql(
CREATE TABLE backup_repository_inventory (
  repository_id TEXT PRIMARY KEY,
  payload_json BLOB NOT NULL,
  payload_sha256 BLOB NOT NULL CHECK(length(payload_sha256) = 32),
  updated_at INTEGER NOT NULL CHECK(updated_at > 0)
);

CREATE TABLE backup_quarantine (
  quarantined_relative TEXT PRIMARY KEY,
  original_relative TEXT NOT NULL CHECK(original_relative != ''),
  quarantined_at INTEGER NOT NULL CHECK(quarantined_at > 0),
  delete_after INTEGER NOT NULL CHECK(delete_after >= quarantined_at)
);
)sql";

// The SQL comment below belongs to the migration text, so rewording it changes the checksum just
// as editing a statement would. Here the command_type limit goes from 19 to 21. A trigger left
// naming the dropped table would make the later RENAME fail, because SQLite re-reads the schema's
// triggers when it renames a table. The copy runs while the new table has no trigger, so existing
// rows are not tested against tombstones again. The carried-over safety rule remains strict:
// safety_critical 1 needs priority 5 and a positive fence, and 0 needs a lower priority and fence
// 0.
constexpr std::string_view kMigration23 = R"sql(
-- The command journal is rebuilt whenever the CHECK bound on command_type must
-- widen for the command types of a later protocol generation. Dropping the old
-- table drops the triggers attached to it, so the trigger on the other side
-- that names this table (tombstone_reject_command) is dropped explicitly first,
-- and both triggers are re-created as a pair once the new table is in place.
DROP TRIGGER tombstone_reject_command;

CREATE TABLE command_journal_v23 (
  command_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES host_watermarks(host_id) ON DELETE RESTRICT,
  sequence INTEGER NOT NULL CHECK(sequence > 0),
  command_type INTEGER NOT NULL CHECK(command_type BETWEEN 1 AND 21),
  priority INTEGER NOT NULL CHECK(priority BETWEEN 1 AND 5),
  target_id TEXT NOT NULL,
  fence_revision INTEGER NOT NULL DEFAULT 0 CHECK(fence_revision >= 0),
  safety_critical INTEGER NOT NULL CHECK(safety_critical IN (0, 1)),
  command_json BLOB NOT NULL,
  command_sha256 BLOB NOT NULL CHECK(length(command_sha256) = 32),
  execution_state INTEGER NOT NULL DEFAULT 1 CHECK(execution_state BETWEEN 1 AND 3),
  checkpoint_stage TEXT,
  checkpoint_progress INTEGER CHECK(checkpoint_progress IS NULL OR checkpoint_progress BETWEEN 0 AND 100),
  checkpoint_irreversible INTEGER CHECK(checkpoint_irreversible IS NULL OR checkpoint_irreversible IN (0, 1)),
  checkpoint_sha256 BLOB CHECK(checkpoint_sha256 IS NULL OR length(checkpoint_sha256) = 32),
  checkpoint_reached_at INTEGER,
  result_json BLOB,
  result_sha256 BLOB CHECK(result_sha256 IS NULL OR length(result_sha256) = 32),
  terminal_state INTEGER CHECK(terminal_state IS NULL OR terminal_state BETWEEN 1 AND 5),
  terminal_at INTEGER,
  acknowledged_at INTEGER,
  UNIQUE(host_id, sequence),
  CHECK((checkpoint_stage IS NULL AND checkpoint_progress IS NULL AND checkpoint_irreversible IS NULL AND checkpoint_sha256 IS NULL AND checkpoint_reached_at IS NULL) OR (checkpoint_stage IS NOT NULL AND checkpoint_progress IS NOT NULL AND checkpoint_irreversible IS NOT NULL AND checkpoint_sha256 IS NOT NULL AND checkpoint_reached_at IS NOT NULL)),
  CHECK(execution_state = 3 OR (execution_state = 1 AND checkpoint_stage IS NULL) OR (execution_state = 2 AND checkpoint_stage IS NOT NULL)),
  CHECK((execution_state <> 3 AND result_json IS NULL AND result_sha256 IS NULL AND terminal_state IS NULL AND terminal_at IS NULL) OR (execution_state = 3 AND result_json IS NOT NULL AND result_sha256 IS NOT NULL AND terminal_state IS NOT NULL AND terminal_at IS NOT NULL)),
  CHECK((safety_critical = 1 AND priority = 5 AND fence_revision > 0) OR (safety_critical = 0 AND priority < 5 AND fence_revision = 0)),
  CHECK(acknowledged_at IS NULL OR (terminal_at IS NOT NULL AND acknowledged_at >= terminal_at))
);
INSERT INTO command_journal_v23 SELECT * FROM command_journal;
DROP TABLE command_journal;
ALTER TABLE command_journal_v23 RENAME TO command_journal;

CREATE TRIGGER command_reject_tombstone BEFORE INSERT ON command_journal
WHEN EXISTS(SELECT 1 FROM command_sequence_tombstones WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'command conflicts with tombstone');
END;

CREATE TRIGGER tombstone_reject_command BEFORE INSERT ON command_sequence_tombstones
WHEN EXISTS(SELECT 1 FROM command_journal WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'tombstone conflicts with command');
END;

CREATE INDEX command_journal_host_terminal ON command_journal(host_id, execution_state, sequence);
CREATE INDEX command_journal_retention ON command_journal(acknowledged_at) WHERE acknowledged_at IS NOT NULL;
)sql";

// The single row holds the current selection together with the operation id and request hash
// stored with it. Repository, owner and host stay NOT NULL in both states, so a change to
// NOT_CONFIGURED still has to supply values for them. The revision has to be positive; the table
// does not enforce that it rises.
constexpr std::string_view kMigration24 = R"sql(
CREATE TABLE desktop_repository_selection (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id=1),
  repository_id TEXT NOT NULL,
  owner_sid TEXT NOT NULL,
  owner_account_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('AUTHORIZED','NOT_CONFIGURED')),
  revision INTEGER NOT NULL CHECK(revision>0),
  operation_id TEXT NOT NULL,
  request_sha256 BLOB NOT NULL CHECK(length(request_sha256)=32)
);
)sql";

// The partial unique index permits one RUNNING job per host, so inserting a second fails until the
// first is SUCCEEDED, FAILED or CANCELED; finished jobs pile up without limit. An insert that
// omits created_at gets the current time in whole seconds from unixepoch(), not milliseconds.
// cancel_requested is a column beside the state, so asking for cancellation leaves the job RUNNING
// and the host's slot taken until the state itself changes.
constexpr std::string_view kMigration25 = R"sql(
CREATE TABLE desktop_storage_jobs (
  job_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  request_sha256 BLOB NOT NULL CHECK(length(request_sha256)=32),
  expected_revision INTEGER NOT NULL,
  target_identity TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('RUNNING','SUCCEEDED','FAILED','CANCELED')),
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  stage TEXT NOT NULL DEFAULT '',
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  irreversible INTEGER NOT NULL DEFAULT 0,
  error_code TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX desktop_storage_one_active ON desktop_storage_jobs(host_id) WHERE state='RUNNING';
)sql";

// An instance can have many retained datasets but one binding. The reference from the retained
// table names no delete action, so with foreign keys enforced a binding cannot be deleted while a
// retained dataset points to it. Unlike many records in this schema, record_json has no hash
// column next to it. Migrations 31 and 34 add the directory_deleted and instance_removed flags to
// the bindings.
constexpr std::string_view kMigration26 = R"sql(
CREATE TABLE instance_storage_bindings (
  instance_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  sequence INTEGER NOT NULL CHECK(sequence>0),
  state TEXT NOT NULL CHECK(state IN ('PREPARED','SUBMITTING','BOUND')),
  record_json BLOB NOT NULL
);
CREATE INDEX instance_storage_host ON instance_storage_bindings(host_id);

CREATE TABLE instance_storage_retained (
  dataset_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL REFERENCES instance_storage_bindings(instance_id)
);
)sql";

// Progress needs an existing row in instance_deletion_journal and is deleted along with it through
// CASCADE, so a progress row cannot outlive its deletion record. next_action may be 0, the value
// for a deletion that has completed no step yet. Advancing it has to update progress_sha256 in the
// same statement if the hash is to match the stored position.
constexpr std::string_view kMigration27 = R"sql(
CREATE TABLE instance_deletion_progress (
  command_id TEXT PRIMARY KEY REFERENCES instance_deletion_journal(command_id) ON DELETE CASCADE,
  next_action INTEGER NOT NULL CHECK(next_action>=0),
  progress_sha256 BLOB NOT NULL CHECK(length(progress_sha256)=32)
);
)sql";

// The three measured columns may each be NULL, so a tool can be listed once it is prepared and
// measured later. No CHECK ties them together or ties java_major to the kind of tool; code that
// writes a measurement has to fill the columns consistently. When a version is measured, its text
// must have 1 to 64 characters.
constexpr std::string_view kMigration28 = R"sql(
CREATE TABLE tool_inventory (
  package_id TEXT PRIMARY KEY,
  tool TEXT NOT NULL CHECK(tool IN ('STEAMCMD','TEMURIN_JDK')),
  platform_id TEXT NOT NULL,
  version TEXT NOT NULL,
  java_major INTEGER CHECK(java_major IS NULL OR java_major>=1),
  entrypoint TEXT NOT NULL,
  native_self_update_policy TEXT NOT NULL CHECK(native_self_update_policy IN ('FORBIDDEN','AUTHORIZED')),
  prepared_at INTEGER NOT NULL CHECK(prepared_at>0),
  measured_version TEXT CHECK(measured_version IS NULL OR length(measured_version) BETWEEN 1 AND 64),
  measured_sha256 BLOB CHECK(measured_sha256 IS NULL OR length(measured_sha256)=32),
  measured_at INTEGER CHECK(measured_at IS NULL OR measured_at>0)
);
)sql";

// A deployment's journal row has to exist before its moves, which are numbered from 1 within the
// operation, and it cannot be deleted while moves refer to it. A move has its own state, so INTENT
// can be stored before the file system is touched and changed to COMPLETED or ABANDONED
// afterwards. receipt_json is accepted only when receipt_recorded is 1, so the flag is set earlier
// or in the same UPDATE, and the flag may stand without the JSON. The proof hashes are TEXT of 64
// characters, the hex form of 32 bytes, not BLOBs.
constexpr std::string_view kMigration29 = R"sql(
CREATE TABLE instance_game_installations (
  instance_id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  desired_release_id TEXT NOT NULL,
  installed_release_id TEXT CHECK(installed_release_id IS NULL OR length(installed_release_id)=36),
  profile_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('READY','REPAIR_REQUIRED')),
  receipt_revision INTEGER NOT NULL CHECK(receipt_revision>0),
  content_proof_sha256 TEXT CHECK(content_proof_sha256 IS NULL OR length(content_proof_sha256)=64),
  last_operation_id TEXT NOT NULL,
  installed_at INTEGER CHECK(installed_at IS NULL OR installed_at>0),
  updated_at INTEGER NOT NULL CHECK(updated_at>0)
);

CREATE TABLE game_deployment_journal (
  operation_id TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  game_id TEXT NOT NULL,
  release_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  source_revision INTEGER NOT NULL CHECK(source_revision>0),
  platform_id TEXT NOT NULL,
  phase TEXT NOT NULL CHECK(phase IN ('VALIDATING','PREPARING_RUNTIME','ACQUIRING','VERIFYING','WAITING_CONFIRMATION','STOPPING','ACTIVATING','CONFIGURING','VERIFYING_INSTALL','STARTING','VERIFYING_HEALTH','SUCCEEDED','FAILED')),
  activated INTEGER NOT NULL DEFAULT 0 CHECK(activated IN (0,1)),
  stop_state TEXT NOT NULL DEFAULT '' CHECK(stop_state IN ('','STOPPED','RUNNING')),
  requires_start INTEGER NOT NULL DEFAULT 0 CHECK(requires_start IN (0,1)),
  staged_old_install TEXT,
  content_proof_sha256 TEXT CHECK(content_proof_sha256 IS NULL OR length(content_proof_sha256)=64),
  receipt_recorded INTEGER NOT NULL DEFAULT 0 CHECK(receipt_recorded IN (0,1)),
  receipt_json BLOB CHECK(receipt_json IS NULL OR receipt_recorded=1),
  terminal TEXT NOT NULL DEFAULT '' CHECK(terminal IN ('','SUCCEEDED','FAILED')),
  error_code TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL CHECK(created_at>0),
  updated_at INTEGER NOT NULL CHECK(updated_at>0)
);
CREATE INDEX game_deployment_instance ON game_deployment_journal(instance_id, updated_at);

CREATE TABLE game_deployment_moves (
  operation_id TEXT NOT NULL REFERENCES game_deployment_journal(operation_id),
  move_seq INTEGER NOT NULL CHECK(move_seq>0),
  kind TEXT NOT NULL CHECK(kind IN ('STAGE_OLD_INSTALL','PLACE_PAYLOAD','CARRY_MUTABLE_ROOT','DISCARD_OLD_INSTALL')),
  relative_path TEXT NOT NULL DEFAULT '',
  source_path TEXT NOT NULL,
  target_path TEXT NOT NULL,
  source_identity TEXT NOT NULL DEFAULT '',
  target_identity TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK(state IN ('INTENT','COMPLETED','ABANDONED')),
  recorded_at INTEGER NOT NULL CHECK(recorded_at>0),
  PRIMARY KEY(operation_id, move_seq)
);
)sql";

// Deployments already in the journal get epoch 0 in both new columns, as do later inserts that
// leave them out. The registry gives each adapter hash one integer. UNIQUE prevents a second
// number for the same hash, and AUTOINCREMENT keeps SQLite from giving the number of a deleted row
// to another hash, so a number noted elsewhere does not change its meaning.
constexpr std::string_view kMigration30 = R"sql(
ALTER TABLE game_deployment_journal ADD COLUMN permission_epoch INTEGER NOT NULL DEFAULT 0;
ALTER TABLE game_deployment_journal ADD COLUMN credential_epoch INTEGER NOT NULL DEFAULT 0;

CREATE TABLE game_adapter_revision_registry (
  numeric_id INTEGER PRIMARY KEY AUTOINCREMENT,
  adapter_sha256 TEXT NOT NULL UNIQUE
);
)sql";

// The new checkpoint_deletion_json is appended as the last column of command_journal, which is why
// the rebuild in 41 lists it after acknowledged_at. From here on other tables refer to
// command_journal, so later rebuilds run with foreign keys off. The RESTRICT references fix the
// order of removal: entries and batches, then the deletion row, then the command. A batch with
// first_ordinal 0 and next_ordinal 50 is valid, while 50 and 50 is refused, so a batch cannot be
// empty. The unique index permits one directory deletion per instance.
constexpr std::string_view kMigration31 = R"sql(
ALTER TABLE instance_storage_bindings ADD COLUMN directory_deleted INTEGER NOT NULL DEFAULT 0 CHECK(directory_deleted IN (0,1));
ALTER TABLE command_journal ADD COLUMN checkpoint_deletion_json BLOB;

CREATE TABLE instance_directory_deletions_v2 (
  command_id TEXT PRIMARY KEY REFERENCES command_journal(command_id) ON DELETE RESTRICT,
  instance_id TEXT NOT NULL,
  intent_sha256 BLOB NOT NULL CHECK(length(intent_sha256)=32),
  record_json BLOB NOT NULL,
  record_sha256 BLOB NOT NULL CHECK(length(record_sha256)=32),
  manifest_sha256 BLOB CHECK(manifest_sha256 IS NULL OR length(manifest_sha256)=32),
  next_ordinal INTEGER NOT NULL DEFAULT 0 CHECK(next_ordinal>=0),
  completed_bytes INTEGER NOT NULL DEFAULT 0 CHECK(completed_bytes>=0),
  batch_sequence INTEGER NOT NULL DEFAULT 0 CHECK(batch_sequence>=0),
  batches_sha256 BLOB NOT NULL CHECK(length(batches_sha256)=32),
  attempt INTEGER NOT NULL DEFAULT 1 CHECK(attempt>=1),
  evidence_json BLOB
);
CREATE UNIQUE INDEX directory_deletion_instance_v2 ON instance_directory_deletions_v2(instance_id);

CREATE TABLE instance_directory_deletion_entries_v2 (
  command_id TEXT NOT NULL REFERENCES instance_directory_deletions_v2(command_id) ON DELETE RESTRICT,
  ordinal INTEGER NOT NULL CHECK(ordinal>=0),
  entry_json BLOB NOT NULL,
  entry_sha256 BLOB NOT NULL CHECK(length(entry_sha256)=32),
  PRIMARY KEY(command_id,ordinal)
);

CREATE TABLE instance_directory_deletion_batches_v2 (
  command_id TEXT NOT NULL REFERENCES instance_directory_deletions_v2(command_id) ON DELETE RESTRICT,
  batch_sequence INTEGER NOT NULL CHECK(batch_sequence>0),
  first_ordinal INTEGER NOT NULL CHECK(first_ordinal>=0),
  next_ordinal INTEGER NOT NULL CHECK(next_ordinal>first_ordinal),
  state TEXT NOT NULL CHECK(state IN ('PREPARED','COMMITTED')),
  batch_json BLOB NOT NULL,
  batch_sha256 BLOB NOT NULL CHECK(length(batch_sha256)=32),
  PRIMARY KEY(command_id,batch_sequence)
);

CREATE TABLE resource_data_references (
  source_kind TEXT NOT NULL CHECK(source_kind IN ('BACKUP','RETAINED')),
  source_id TEXT NOT NULL,
  reference_id TEXT NOT NULL,
  PRIMARY KEY(source_kind,source_id,reference_id)
);
)sql";

// The columns are added before the UPDATE that fills one of them. For rows present at that moment,
// runtime_memory_bytes takes the committed figure, so a row with 4096 committed gets 4096 instead
// of the default 0. The copy happens once: rows inserted later start from whatever the insert
// gives or from 0. The budget state of existing rows stays UNKNOWN. The INSERT creates the single
// metadata row with enabled and sequence at 0, so later code can update it without first creating
// it.
constexpr std::string_view kMigration32 = R"sql(
ALTER TABLE instance_runtime ADD COLUMN runtime_memory_bytes INTEGER NOT NULL DEFAULT 0 CHECK(runtime_memory_bytes>=0);
ALTER TABLE instance_runtime ADD COLUMN memory_budget_state TEXT NOT NULL DEFAULT 'UNKNOWN';
ALTER TABLE instance_runtime ADD COLUMN memory_policy_revision INTEGER NOT NULL DEFAULT 1 CHECK(memory_policy_revision>0);
ALTER TABLE instance_runtime ADD COLUMN memory_operation_id TEXT NOT NULL DEFAULT '';

CREATE TABLE runtime_memory_metadata (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1),
  enabled INTEGER NOT NULL DEFAULT 0,
  sequence INTEGER NOT NULL DEFAULT 0
);
INSERT INTO runtime_memory_metadata(singleton) VALUES(1);

UPDATE instance_runtime SET runtime_memory_bytes=committed_memory_bytes;
)sql";

// An absence belongs to a command in the journal and disappears with it through CASCADE, unlike
// the directory deletions, which block removal of their command. UNIQUE on instance_id allows one
// absence per instance. Both evidence columns may be NULL, so the row can be entered with just the
// intent and completed later; no CHECK forces JSON and hash to arrive together.
constexpr std::string_view kMigration33 = R"sql(
CREATE TABLE instance_creation_absences (
  command_id TEXT PRIMARY KEY REFERENCES command_journal(command_id) ON DELETE CASCADE,
  instance_id TEXT NOT NULL UNIQUE,
  intent_sha256 BLOB NOT NULL CHECK(length(intent_sha256)=32),
  evidence_json BLOB,
  evidence_sha256 BLOB CHECK(evidence_sha256 IS NULL OR length(evidence_sha256)=32)
);
)sql";

// Existing bindings get instance_removed 0. The flag is separate from directory_deleted, so the
// table can record one without the other. A direct deletion points to its command with RESTRICT,
// so clearing old commands from the journal has to remove this row first. attempt counts from 1,
// the value for an insert that does not name it.
constexpr std::string_view kMigration34 = R"sql(
ALTER TABLE instance_storage_bindings ADD COLUMN instance_removed INTEGER NOT NULL DEFAULT 0 CHECK(instance_removed IN (0,1));

CREATE TABLE instance_direct_deletions (
  command_id TEXT PRIMARY KEY REFERENCES command_journal(command_id) ON DELETE RESTRICT,
  root TEXT NOT NULL,
  attempt INTEGER NOT NULL DEFAULT 1 CHECK(attempt>=1)
);
)sql";

// This rebuild lets a third reason, CREATION_STOP_REQUESTED, into the CHECK on tombstones. Both
// triggers go first because each names the tombstone table, either as its target or in its WHEN
// query, and they return after the rename so that they bind to the new table. Existing tombstones
// are copied by position and keep their sequences. No table has a foreign key to tombstones, so
// the drop is possible with foreign keys on. In the fence table, UNIQUE(install_command_id) ties
// an install command to at most one fence; its ids are plain text without foreign keys.
constexpr std::string_view kMigration35 = R"sql(
DROP TRIGGER command_reject_tombstone;
DROP TRIGGER tombstone_reject_command;

CREATE TABLE command_sequence_tombstones_v35 (
  host_id TEXT NOT NULL REFERENCES host_watermarks(host_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK(sequence>0),
  command_id TEXT NOT NULL,
  reason TEXT NOT NULL CHECK(reason IN ('COMMAND_EXPIRED','PERMISSION_REVOKED','CREATION_STOP_REQUESTED')),
  desired_revision INTEGER NOT NULL CHECK(desired_revision>0),
  tombstoned_at_unix_ms INTEGER NOT NULL CHECK(tombstoned_at_unix_ms>0),
  PRIMARY KEY(host_id,sequence),
  UNIQUE(host_id,command_id)
);
INSERT INTO command_sequence_tombstones_v35 SELECT * FROM command_sequence_tombstones;
DROP TABLE command_sequence_tombstones;
ALTER TABLE command_sequence_tombstones_v35 RENAME TO command_sequence_tombstones;

CREATE TRIGGER command_reject_tombstone BEFORE INSERT ON command_journal
WHEN EXISTS(SELECT 1 FROM command_sequence_tombstones WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'command conflicts with tombstone');
END;

CREATE TRIGGER tombstone_reject_command BEFORE INSERT ON command_sequence_tombstones
WHEN EXISTS(SELECT 1 FROM command_journal WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'tombstone conflicts with command');
END;

CREATE TABLE instance_creation_stop_fences (
  command_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  instance_id TEXT NOT NULL,
  create_job_id TEXT NOT NULL,
  install_command_id TEXT NOT NULL UNIQUE,
  deletion_revision INTEGER NOT NULL CHECK(deletion_revision>0)
);
)sql";

// Evidence needs an instance_runtime row and is removed with it through CASCADE. There is one row
// per instance, so a new start has to overwrite the marker and reset process_tree_exited to 0;
// otherwise the exit recorded for an earlier start would be read as that of the current one.
constexpr std::string_view kMigration36 = R"sql(
CREATE TABLE instance_process_exit_evidence (
  instance_id TEXT PRIMARY KEY REFERENCES instance_runtime(instance_id) ON DELETE CASCADE,
  start_marker TEXT NOT NULL CHECK(length(start_marker) BETWEEN 1 AND 128),
  process_tree_exited INTEGER NOT NULL DEFAULT 0 CHECK(process_tree_exited IN (0,1))
);
)sql";

// A single row keeps the chosen UDP port. updated_at may equal selected_at but not precede it, so
// an UPDATE that picks a new port and sets a later selected_at has to raise updated_at as well.
// Port 0 is refused, so an open choice is represented by having no row.
constexpr std::string_view kMigration37 = R"sql(
CREATE TABLE network_tunnel_port_state (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id = 1),
  udp_port INTEGER NOT NULL CHECK(udp_port > 0 AND udp_port <= 65535),
  selected_at INTEGER NOT NULL CHECK(selected_at > 0),
  updated_at INTEGER NOT NULL CHECK(updated_at >= selected_at)
);
)sql";

// Each operation binds one byte sequence to its digest. The CHECK looks at the digest's length
// alone; SQLite does not recompute it, so the writer has to store a digest that matches
// canonical_bytes.
constexpr std::string_view kMigration38 = R"sql(
CREATE TABLE steamcmd_bootstrap_bindings (
  operation_id TEXT PRIMARY KEY,
  canonical_bytes BLOB NOT NULL,
  digest BLOB NOT NULL CHECK(length(digest)=32)
);
)sql";

// This marks a command that is still in the journal. command_sequence_tombstones cannot do so,
// because its trigger refuses a command id that the journal holds for the same host. The row goes
// with its command through CASCADE.
constexpr std::string_view kMigration39 = R"sql(
CREATE TABLE instance_creation_revocations (
  command_id TEXT PRIMARY KEY REFERENCES command_journal(command_id) ON DELETE CASCADE,
  tombstoned_at_unix_ms INTEGER NOT NULL CHECK(tombstoned_at_unix_ms>0)
);
)sql";

// The configuration is read as text: newer SQLite takes a BLOB argument of
// its JSON functions for its binary JSON form, which this document is not.
constexpr std::string_view kMigration40 = R"sql(
CREATE TABLE network_configuration_guard (
  host_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  schema_version INTEGER NOT NULL CHECK(schema_version IN (2,3)),
  config_version INTEGER NOT NULL CHECK(config_version>0),
  configuration_sha256 TEXT NOT NULL,
  snapshot_json BLOB NOT NULL,
  PRIMARY KEY(host_id,room_id,schema_version)
);

CREATE TABLE network_configuration_format (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id=1),
  schema_version INTEGER NOT NULL CHECK(schema_version IN (2,3))
);

CREATE TABLE network_snapshot_watermark (
  singleton_id INTEGER PRIMARY KEY CHECK(singleton_id=1),
  host_id TEXT NOT NULL,
  snapshot_revision INTEGER NOT NULL CHECK(snapshot_revision>0),
  revocation_revision INTEGER NOT NULL CHECK(revocation_revision>=0),
  snapshot_json BLOB NOT NULL
);

INSERT INTO network_configuration_guard(host_id,room_id,schema_version,config_version,configuration_sha256,snapshot_json)
SELECT host_id, room_id,
       json_extract(CAST(configuration_json AS TEXT), '$.schema_version'),
       json_extract(CAST(configuration_json AS TEXT), '$.config_version'),
       configuration_sha256, snapshot_json
FROM network_snapshot_state
WHERE state='ACTIVE'
  AND json_extract(CAST(configuration_json AS TEXT), '$.schema_version') IN (2,3)
  AND json_extract(CAST(configuration_json AS TEXT), '$.config_version') > 0;

INSERT INTO network_configuration_format(singleton_id,schema_version)
SELECT 1, MAX(schema_version) FROM network_configuration_guard HAVING COUNT(*) > 0;

INSERT INTO network_snapshot_watermark(singleton_id,host_id,snapshot_revision,revocation_revision,snapshot_json)
SELECT singleton_id, host_id, snapshot_revision, revocation_revision, snapshot_json FROM network_snapshot_state;
)sql";

// 42 and 43 are derived from this text; keep the rebuilt table's name and the
// command type bound spelled exactly as they are.
constexpr std::string_view kMigration41 = R"sql(
DROP TRIGGER tombstone_reject_command;

CREATE TABLE command_journal_v41 (
  command_id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL REFERENCES host_watermarks(host_id) ON DELETE RESTRICT,
  sequence INTEGER NOT NULL CHECK(sequence > 0),
  command_type INTEGER NOT NULL CHECK(command_type BETWEEN 1 AND 25),
  priority INTEGER NOT NULL CHECK(priority BETWEEN 1 AND 5),
  target_id TEXT NOT NULL,
  fence_revision INTEGER NOT NULL DEFAULT 0 CHECK(fence_revision >= 0),
  safety_critical INTEGER NOT NULL CHECK(safety_critical IN (0, 1)),
  command_json BLOB NOT NULL,
  command_sha256 BLOB NOT NULL CHECK(length(command_sha256) = 32),
  execution_state INTEGER NOT NULL DEFAULT 1 CHECK(execution_state BETWEEN 1 AND 3),
  checkpoint_stage TEXT,
  checkpoint_progress INTEGER CHECK(checkpoint_progress IS NULL OR checkpoint_progress BETWEEN 0 AND 100),
  checkpoint_irreversible INTEGER CHECK(checkpoint_irreversible IS NULL OR checkpoint_irreversible IN (0, 1)),
  checkpoint_sha256 BLOB CHECK(checkpoint_sha256 IS NULL OR length(checkpoint_sha256) = 32),
  checkpoint_reached_at INTEGER,
  result_json BLOB,
  result_sha256 BLOB CHECK(result_sha256 IS NULL OR length(result_sha256) = 32),
  terminal_state INTEGER CHECK(terminal_state IS NULL OR terminal_state BETWEEN 1 AND 5),
  terminal_at INTEGER,
  acknowledged_at INTEGER,
  checkpoint_deletion_json BLOB,
  UNIQUE(host_id, sequence),
  CHECK((checkpoint_stage IS NULL AND checkpoint_progress IS NULL AND checkpoint_irreversible IS NULL AND checkpoint_sha256 IS NULL AND checkpoint_reached_at IS NULL) OR (checkpoint_stage IS NOT NULL AND checkpoint_progress IS NOT NULL AND checkpoint_irreversible IS NOT NULL AND checkpoint_sha256 IS NOT NULL AND checkpoint_reached_at IS NOT NULL)),
  CHECK(execution_state = 3 OR (execution_state = 1 AND checkpoint_stage IS NULL) OR (execution_state = 2 AND checkpoint_stage IS NOT NULL)),
  CHECK((execution_state <> 3 AND result_json IS NULL AND result_sha256 IS NULL AND terminal_state IS NULL AND terminal_at IS NULL) OR (execution_state = 3 AND result_json IS NOT NULL AND result_sha256 IS NOT NULL AND terminal_state IS NOT NULL AND terminal_at IS NOT NULL)),
  CHECK((safety_critical = 1 AND priority = 5 AND fence_revision > 0) OR (safety_critical = 0 AND priority < 5 AND fence_revision = 0)),
  CHECK(acknowledged_at IS NULL OR (terminal_at IS NOT NULL AND acknowledged_at >= terminal_at))
);
INSERT INTO command_journal_v41 SELECT * FROM command_journal;
DROP TABLE command_journal;
ALTER TABLE command_journal_v41 RENAME TO command_journal;

CREATE TRIGGER command_reject_tombstone BEFORE INSERT ON command_journal
WHEN EXISTS(SELECT 1 FROM command_sequence_tombstones WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'command conflicts with tombstone');
END;

CREATE TRIGGER tombstone_reject_command BEFORE INSERT ON command_sequence_tombstones
WHEN EXISTS(SELECT 1 FROM command_journal WHERE host_id=NEW.host_id AND (sequence=NEW.sequence OR command_id=NEW.command_id))
BEGIN
  SELECT RAISE(ABORT, 'tombstone conflicts with command');
END;

CREATE INDEX command_journal_host_terminal ON command_journal(host_id, execution_state, sequence);
CREATE INDEX command_journal_retention ON command_journal(acknowledged_at) WHERE acknowledged_at IS NOT NULL;
)sql";

// Replaces every occurrence of from, working on its own copy of the text. The from argument must
// not be empty: an empty search string matches at every position, so the loop would not end. If
// from does not occur, the text comes back unchanged and no error is raised, which is why the
// spelling inside migration 41 matters to the callers.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, not at its start, so a replacement that contains
  // the search string is not replaced again. With text "aa", from "a" and to "ab", the first pass
  // gives "aba" and goes on at index 2, the second gives "abab" and goes on at 4, where nothing is
  // left to find.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    // After this call the rest of the text has shifted by the difference in length between to and
    // from, so the next position must be counted with to.size() and not with from.size().
    text.replace(at, from.size(), to);
  }
  return text;
}

// Both derivations start from the unchanged text of 41, the name first.
std::string deriveFrom41(std::string_view table, std::string_view bound) {
  // The suffixed name stands in three places: CREATE TABLE, INSERT INTO and ALTER TABLE. All three
  // have to change together, or the copy or rename would look for a table that was not created.
  // The plain name command_journal in the DROP, trigger and index statements lacks the suffix and
  // is left alone.
  std::string text = replaceAll(std::string(kMigration41), "command_journal_v41", table);
  // The phrase occurs once, in the CHECK on command_type, and its closing parenthesis lies outside
  // the match. If the wording in 41 differed by even a space, the result would still hold the
  // limit 25, and the error would show up only when a row with a higher type was inserted.
  return replaceAll(std::move(text), "command_type BETWEEN 1 AND 25", bound);
}

// Turns the texts into numbered migrations, 1 to 41 from the array and then 42 and 43. The
// position decides the number, so inserting or reordering an entry would renumber those behind it
// and no longer fit what existing journals have recorded. A further migration belongs after 43.
std::vector<sqlite::Migration> buildMigrations() {
  // The views point into string literals, which live as long as the program, so the array holds no
  // text of its own. The loop copies each view into a std::string for the list.
  const std::string_view stored[] = {
      kMigration1,  kMigration2,  kMigration3,  kMigration4,  kMigration5,  kMigration6,
      kMigration7,  kMigration8,  kMigration9,  kMigration10, kMigration11, kMigration12,
      kMigration13, kMigration14, kMigration15, kMigration16, kMigration17, kMigration18,
      kMigration19, kMigration20, kMigration21, kMigration22, kMigration23, kMigration24,
      kMigration25, kMigration26, kMigration27, kMigration28, kMigration29, kMigration30,
      kMigration31, kMigration32, kMigration33, kMigration34, kMigration35, kMigration36,
      kMigration37, kMigration38, kMigration39, kMigration40, kMigration41,
  };
  std::vector<sqlite::Migration> list;
  // Counting starts at 0 and goes up before use, so kMigration1 gets version 1 and kMigration41
  // gets 41.
  std::int64_t version = 0;
  for (std::string_view sql : stored) {
    ++version;
    list.push_back({.version = version, .sql = std::string(sql), .foreign_keys_off = version == 41});
  }
  // Versions 42 and 43 drop and rebuild the same referenced table as 41, so they need foreign keys
  // off for the same reason. Their texts come from functions because they are computed at run time
  // and cannot stand in the array of literals.
  list.push_back({.version = 42, .sql = nativeRecoveryCommandSchema(), .foreign_keys_off = true});
  // This runs on the table left by 42. It can start with the same DROP TRIGGER and create the same
  // indexes, because each of these rebuilds restores both triggers and both indexes before it
  // ends.
  list.push_back({.version = 43, .sql = workshopAcquisitionCommandSchema(), .foreign_keys_off = true});
  return list;
}

}  // namespace

// Gives the text of migration 42, the same string that buildMigrations puts into the list. The
// reference stays valid until the program's static objects are destroyed, so callers need not copy
// it. It depends on the literal of 41 and not on the list, so buildMigrations can call it while
// the list is still being made.
const std::string& nativeRecoveryCommandSchema() {
  // The text is built on the first call, and C++ makes concurrent first calls wait for that one
  // initialisation. The result creates command_journal_v42, accepts command types 1 to 26, copies
  // the rows and takes the name command_journal; the rest is word for word that of 41.
  static const std::string text =
      deriveFrom41("command_journal_v42", "command_type BETWEEN 1 AND 26");
  return text;
}

// Gives the text of migration 43, with the same lifetime and first-use construction as the text of
// 42. It too starts from 41, so it contains the whole table definition and not a difference from
// 42.
const std::string& workshopAcquisitionCommandSchema() {
  // The limit rises by one again, to 27, so rows accepted under 25 or 26 pass the new CHECK during
  // the copy. The name and the phrase to search for are those of 41, whatever the text of 42
  // contains.
  static const std::string text =
      deriveFrom41("command_journal_v43", "command_type BETWEEN 1 AND 27");
  return text;
}

// Returns versions 1 to 43 in rising order without gaps. The span owns nothing; it points into a
// vector that is kept for the life of the program and not changed after construction, so it can be
// held and read from several threads.
std::span<const sqlite::Migration> JournalMigrations() {
  // The list is built once, on the first call. If an allocation throws while it is being built,
  // the variable counts as uninitialised and the next call tries again from the start, so a partly
  // filled list is not returned.
  static const std::vector<sqlite::Migration> list = buildMigrations();
  return list;
}

}  // namespace qb::gamehost
