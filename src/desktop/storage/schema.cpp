/*
 * Holds the SQL of the service database's migrations and hands the ordered list to the store,
 * which passes it to the migration runner. Each text builds on the tables the earlier ones left,
 * so version 4 can reference service_jobs from version 1 and version 6 can rebuild
 * network_snapshots. Value rules sit in CHECK constraints, so a bad row fails at its insert or
 * update whichever component writes it. SQLite lets a CHECK pass when its result is NULL, so
 * nullable columns such as rtt_ms can have a range and still stay empty. Columns checked as
 * 36-character identifiers refuse uppercase spellings, which would otherwise become second keys.
 */
#include "desktop/storage/schema.h"

#include <array>

namespace qb::desktop::storage {
namespace {

// The text of a released migration never changes: its checksum is recorded
// in every database that applied it, and a changed text refuses them all.
// A new schema change is a new migration at the end of the list.
constexpr const char* kMigration1 = R"sql(
CREATE TABLE device_identities (
  profile_id TEXT NOT NULL PRIMARY KEY CHECK (length(profile_id) = 36 AND profile_id = lower(profile_id) AND substr(profile_id,9,1)='-' AND substr(profile_id,14,1)='-' AND substr(profile_id,19,1)='-' AND substr(profile_id,24,1)='-' AND replace(profile_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  sid_digest BLOB NOT NULL CHECK (length(sid_digest) = 32),
  account_id TEXT NOT NULL CHECK (length(account_id) = 36 AND account_id = lower(account_id) AND substr(account_id,9,1)='-' AND substr(account_id,14,1)='-' AND substr(account_id,19,1)='-' AND substr(account_id,24,1)='-' AND replace(account_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  device_id TEXT NOT NULL CHECK (length(device_id) = 36 AND device_id = lower(device_id) AND substr(device_id,9,1)='-' AND substr(device_id,14,1)='-' AND substr(device_id,19,1)='-' AND substr(device_id,24,1)='-' AND replace(device_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  device_name TEXT NOT NULL,
  auth_public_key BLOB NOT NULL UNIQUE CHECK (length(auth_public_key) = 32),
  network_public_key BLOB NOT NULL UNIQUE CHECK (length(network_public_key) = 32),
  auth_secret_id TEXT NOT NULL CHECK (length(auth_secret_id) = 32 AND auth_secret_id NOT GLOB '*[^a-f0-9]*'),
  network_secret_id TEXT NOT NULL CHECK (length(network_secret_id) = 32 AND network_secret_id NOT GLOB '*[^a-f0-9]*'),
  credential_epoch INTEGER NOT NULL CHECK (credential_epoch > 0),
  state TEXT NOT NULL CHECK (state IN ('ACTIVE', 'REVOKED', 'REQUIRES_REGISTRATION', 'UNKNOWN')),
  network_revision TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  UNIQUE (sid_digest, account_id),
  CHECK (auth_secret_id <> network_secret_id)
);

CREATE TABLE active_profile (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  profile_id TEXT REFERENCES device_identities(profile_id) ON DELETE SET NULL,
  room_id TEXT,
  config_version INTEGER CHECK (config_version >= 0),
  phase TEXT NOT NULL CHECK (length(phase) BETWEEN 1 AND 64 AND phase = upper(phase) AND phase NOT GLOB '*[^A-Z0-9_]*'),
  offline_deadline INTEGER,
  updated_at INTEGER NOT NULL
);
INSERT INTO active_profile(singleton_id, phase, updated_at) VALUES(1, 'DISCONNECTED', 0);

CREATE TABLE network_snapshots (
  profile_id TEXT NOT NULL REFERENCES device_identities(profile_id) ON DELETE CASCADE,
  room_id TEXT NOT NULL CHECK (length(room_id) = 36 AND room_id = lower(room_id) AND substr(room_id,9,1)='-' AND substr(room_id,14,1)='-' AND substr(room_id,19,1)='-' AND substr(room_id,24,1)='-' AND replace(room_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  snapshot_id TEXT NOT NULL UNIQUE CHECK (length(snapshot_id) = 36 AND snapshot_id = lower(snapshot_id) AND substr(snapshot_id,9,1)='-' AND substr(snapshot_id,14,1)='-' AND substr(snapshot_id,19,1)='-' AND substr(snapshot_id,24,1)='-' AND replace(snapshot_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  config_version INTEGER NOT NULL CHECK (config_version >= 0),
  snapshot_revision INTEGER NOT NULL CHECK (snapshot_revision >= 0),
  network_config_hash BLOB NOT NULL CHECK (length(network_config_hash) = 32),
  received_at INTEGER NOT NULL,
  issued_at INTEGER NOT NULL,
  valid_from INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  signing_key_id TEXT NOT NULL,
  payload BLOB NOT NULL,
  signature BLOB NOT NULL,
  sha256 BLOB NOT NULL CHECK (length(sha256) = 32),
  apply_state TEXT NOT NULL CHECK (length(apply_state) BETWEEN 1 AND 64 AND apply_state = upper(apply_state) AND apply_state NOT GLOB '*[^A-Z0-9_]*'),
  PRIMARY KEY (profile_id, room_id, config_version, snapshot_revision)
);
CREATE INDEX network_snapshots_expiry ON network_snapshots(profile_id, room_id, expires_at);

CREATE TABLE route_ownership (
  route_id TEXT NOT NULL PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES device_identities(profile_id) ON DELETE CASCADE,
  room_id TEXT NOT NULL,
  destination TEXT NOT NULL,
  next_hop TEXT,
  interface_luid INTEGER NOT NULL,
  metric INTEGER NOT NULL CHECK (metric >= 0),
  created_at INTEGER NOT NULL
);
CREATE INDEX route_ownership_profile_room ON route_ownership(profile_id, room_id);
CREATE INDEX route_ownership_interface ON route_ownership(interface_luid);

CREATE TABLE relay_metrics (
  profile_id TEXT NOT NULL REFERENCES device_identities(profile_id) ON DELETE CASCADE,
  relay_id TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  rtt_ms INTEGER CHECK (rtt_ms >= 0),
  loss_permille INTEGER CHECK (loss_permille BETWEEN 0 AND 1000),
  path_state TEXT NOT NULL CHECK (path_state IN ('DIRECT', 'RELAY_TCP', 'RELAY_UDP', 'UNREACHABLE', 'UNKNOWN')),
  last_test_at INTEGER NOT NULL,
  PRIMARY KEY (profile_id, relay_id, window_start)
);
CREATE INDEX relay_metrics_last_test_at ON relay_metrics(last_test_at);

CREATE TABLE service_jobs (
  job_id TEXT NOT NULL PRIMARY KEY CHECK (length(job_id) = 36 AND job_id = lower(job_id) AND substr(job_id,9,1)='-' AND substr(job_id,14,1)='-' AND substr(job_id,19,1)='-' AND substr(job_id,24,1)='-' AND replace(job_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  job_type TEXT NOT NULL,
  profile_id TEXT REFERENCES device_identities(profile_id) ON DELETE SET NULL,
  target_hash TEXT,
  state TEXT NOT NULL CHECK (length(state) BETWEEN 1 AND 64 AND state = upper(state) AND state NOT GLOB '*[^A-Z0-9_]*'),
  progress INTEGER NOT NULL CHECK (progress BETWEEN 0 AND 100),
  error_id TEXT,
  client_operation_id TEXT NOT NULL UNIQUE CHECK (length(client_operation_id) = 36 AND client_operation_id = lower(client_operation_id) AND substr(client_operation_id,9,1)='-' AND substr(client_operation_id,14,1)='-' AND substr(client_operation_id,19,1)='-' AND substr(client_operation_id,24,1)='-' AND replace(client_operation_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER,
  expires_at INTEGER NOT NULL
);
CREATE INDEX service_jobs_state ON service_jobs(state);
CREATE INDEX service_jobs_expires_at ON service_jobs(expires_at);
)sql";

// job_id has no foreign key, so a notice stays when its job is deleted and leaves by its own
// expires_at. UNIQUE on job_id limits a job to one notice; a second insert for the same job fails.
// The owner is a digest with no link to device_identities, so deleting an identity leaves its
// notices too. expires_at must be strictly later than created_at: a notice created at 1000 needs
// at least 1001, and cleanup removes it once the time reaches that value. The index starts with
// the owner because it serves reads of one owner's notices by expiry.
constexpr const char* kMigration2 = R"sql(
CREATE TABLE takeover_notifications (
  notification_id TEXT NOT NULL PRIMARY KEY CHECK (length(notification_id) = 36 AND notification_id = lower(notification_id) AND substr(notification_id,9,1)='-' AND substr(notification_id,14,1)='-' AND substr(notification_id,19,1)='-' AND substr(notification_id,24,1)='-' AND replace(notification_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  owner_sid_digest BLOB NOT NULL CHECK (length(owner_sid_digest) = 32),
  job_id TEXT NOT NULL UNIQUE CHECK (length(job_id) = 36 AND job_id = lower(job_id) AND substr(job_id,9,1)='-' AND substr(job_id,14,1)='-' AND substr(job_id,19,1)='-' AND substr(job_id,24,1)='-' AND replace(job_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  reason TEXT NOT NULL CHECK (reason = 'FOREGROUND_TAKEOVER'),
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL CHECK (expires_at > created_at)
);
CREATE INDEX takeover_notifications_owner_expiry ON takeover_notifications(owner_sid_digest, expires_at);
)sql";

// AUTOINCREMENT keeps SQLite from handing out an audit_id again after the newest row is deleted,
// so a larger id was always inserted later. sid_digest references no other table, so an entry
// outlives the device identity it may concern. The list of actions is part of this fixed text: a
// further action needs a later migration that replaces the CHECK, and until then an insert with it
// fails.
constexpr const char* kMigration3 = R"sql(
CREATE TABLE support_mode_audit (
  audit_id INTEGER PRIMARY KEY AUTOINCREMENT,
  action TEXT NOT NULL CHECK (action IN ('ENABLED', 'DISABLED', 'EXPIRED')),
  sid_digest BLOB NOT NULL CHECK (length(sid_digest) = 32),
  occurred_at INTEGER NOT NULL
);
CREATE INDEX support_mode_audit_occurred_at ON support_mode_audit(occurred_at);
)sql";

// At most one result row exists per job, and it goes with the job: when cleanup deletes an expired
// service_jobs row, the cascade deletes this one, which works only while foreign keys are on. The
// four part columns are all NULL or all set. SQLite tests this at each statement, so they have to
// be written and cleared together; setting part_path alone fails. An insert with just job_id is
// valid, giving no part and an empty JSON list. part_sha256 is 64 lowercase hex characters here,
// unlike the 32-byte BLOB digests in other tables.
constexpr const char* kMigration4 = R"sql(
CREATE TABLE diagnostic_job_results (
  job_id TEXT NOT NULL PRIMARY KEY REFERENCES service_jobs(job_id) ON DELETE CASCADE,
  part_path TEXT,
  part_sha256 TEXT CHECK (part_sha256 IS NULL OR (length(part_sha256) = 64 AND part_sha256 NOT GLOB '*[^a-f0-9]*')),
  part_size INTEGER CHECK (part_size IS NULL OR part_size BETWEEN 1 AND 52428800),
  part_expires_at INTEGER,
  results_json TEXT NOT NULL DEFAULT '[]',
  CHECK ((part_path IS NULL AND part_sha256 IS NULL AND part_size IS NULL AND part_expires_at IS NULL)
      OR (part_path IS NOT NULL AND part_sha256 IS NOT NULL AND part_size IS NOT NULL AND part_expires_at IS NOT NULL))
);
)sql";

// The primary key together with CHECK (singleton_id = 1) allows a single row, the same pattern as
// active_profile. The migration inserts that row itself, with recovery_count 0 and both times
// NULL, so later writers can use a plain UPDATE; if the row were missing, such an UPDATE would
// change nothing and report no error. The count belongs to this database file: a database built
// anew after a corrupt one was moved aside starts again at 0.
constexpr const char* kMigration5 = R"sql(
CREATE TABLE service_diagnostic_state (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  recovery_count INTEGER NOT NULL DEFAULT 0 CHECK (recovery_count >= 0),
  last_cache_repair_at INTEGER,
  last_log_index_rebuild_at INTEGER
);
INSERT INTO service_diagnostic_state(singleton_id) VALUES(1);
)sql";

// The primary key gains schema_version, which SQLite cannot change in place, so the table is
// rebuilt: create, copy, drop, rename. Copied rows take schema_version 1 by default. The index
// comes after the drop, since its name is taken until the old table goes. Watermarks are seeded
// last, from the renamed table, with the highest config version and then the highest revision: of
// (3, 9) and (4, 1), (4, 1) wins. Zero versions are filtered out because the new CHECKs would fail
// the whole migration. Thinning snapshots later leaves the watermarks alone, as no key ties them
// together.
constexpr const char* kMigration6 = R"sql(
CREATE TABLE network_snapshots_v2 (
  schema_version INTEGER NOT NULL DEFAULT 1 CHECK (schema_version IN (1, 2)),
  profile_id TEXT NOT NULL REFERENCES device_identities(profile_id) ON DELETE CASCADE,
  room_id TEXT NOT NULL CHECK (length(room_id) = 36 AND room_id = lower(room_id) AND substr(room_id,9,1)='-' AND substr(room_id,14,1)='-' AND substr(room_id,19,1)='-' AND substr(room_id,24,1)='-' AND replace(room_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  snapshot_id TEXT NOT NULL UNIQUE CHECK (length(snapshot_id) = 36 AND snapshot_id = lower(snapshot_id) AND substr(snapshot_id,9,1)='-' AND substr(snapshot_id,14,1)='-' AND substr(snapshot_id,19,1)='-' AND substr(snapshot_id,24,1)='-' AND replace(snapshot_id,'-','') NOT GLOB '*[^0-9a-f]*'),
  config_version INTEGER NOT NULL CHECK (config_version >= 0),
  snapshot_revision INTEGER NOT NULL CHECK (snapshot_revision >= 0),
  network_config_hash BLOB NOT NULL CHECK (length(network_config_hash) = 32),
  received_at INTEGER NOT NULL,
  issued_at INTEGER NOT NULL,
  valid_from INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  signing_key_id TEXT NOT NULL,
  payload BLOB NOT NULL,
  signature BLOB NOT NULL,
  sha256 BLOB NOT NULL CHECK (length(sha256) = 32),
  apply_state TEXT NOT NULL CHECK (length(apply_state) BETWEEN 1 AND 64 AND apply_state = upper(apply_state) AND apply_state NOT GLOB '*[^A-Z0-9_]*'),
  PRIMARY KEY (profile_id, room_id, schema_version, config_version, snapshot_revision)
);
INSERT INTO network_snapshots_v2(profile_id, room_id, snapshot_id, config_version, snapshot_revision, network_config_hash, received_at, issued_at, valid_from, expires_at, signing_key_id, payload, signature, sha256, apply_state)
SELECT profile_id, room_id, snapshot_id, config_version, snapshot_revision, network_config_hash, received_at, issued_at, valid_from, expires_at, signing_key_id, payload, signature, sha256, apply_state
FROM network_snapshots;
DROP TABLE network_snapshots;
ALTER TABLE network_snapshots_v2 RENAME TO network_snapshots;
CREATE INDEX network_snapshots_expiry ON network_snapshots(profile_id, room_id, expires_at);

CREATE TABLE network_snapshot_watermarks (
  profile_id TEXT NOT NULL REFERENCES device_identities(profile_id) ON DELETE CASCADE,
  room_id TEXT NOT NULL,
  schema_version INTEGER NOT NULL CHECK (schema_version IN (1, 2)),
  config_version INTEGER NOT NULL CHECK (config_version > 0),
  snapshot_revision INTEGER NOT NULL CHECK (snapshot_revision > 0),
  payload BLOB NOT NULL,
  PRIMARY KEY (profile_id, room_id, schema_version)
);
INSERT INTO network_snapshot_watermarks(profile_id, room_id, schema_version, config_version, snapshot_revision, payload)
SELECT profile_id, room_id, schema_version, config_version, snapshot_revision, payload
FROM (
  SELECT profile_id, room_id, schema_version, config_version, snapshot_revision, payload,
         row_number() OVER (PARTITION BY profile_id, room_id, schema_version
                            ORDER BY config_version DESC, snapshot_revision DESC) AS position
  FROM network_snapshots
  WHERE apply_state IN ('ACTIVE', 'PREVIOUS', 'EXPIRED') AND config_version > 0 AND snapshot_revision > 0
)
WHERE position = 1;
)sql";

// The numbers rise by one in list order, and a new entry goes last with the array size raised
// along with it. An entry beyond the size does not compile, but a size raised without an entry
// compiles and leaves an empty migration at the end. A database whose highest recorded version is
// 4 gains 5 and 6 at its next open, after one backup named for version 4.
const std::array<sqlite::Migration, 6> kServiceMigrations = {{
    {1, kMigration1},
    {2, kMigration2},
    {3, kMigration3},
    {4, kMigration4},
    {5, kMigration5},
    {6, kMigration6},
}};

}  // namespace

// The span points into a static array, so it stays valid while the program runs and OpenOptions
// can carry it without owning anything. When a corrupt database is replaced, the copied options
// hold the same span, so the new file is built from the same list.
std::span<const sqlite::Migration> ServiceMigrations() { return kServiceMigrations; }

}  // namespace qb::desktop::storage
