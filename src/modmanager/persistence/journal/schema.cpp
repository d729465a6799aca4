/*
 * Creates the journal's tables and brings existing files up to the current schema. The SQL is a
 * base script plus one entry per later version, and migrate picks the path by reading
 * application_id and user_version: a blank file gets the base script and every upgrade, a known
 * file is repaired if needed and then upgraded, and other files are refused. All statements run on
 * the transaction the caller passes in, so tables and version numbers change together.
 * schemaThrough builds the same scripts as text, up to a chosen version.
 */
#include <array>
#include <string>

#include "base/sqlite/sqlite.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// Version 1 sets no user_version: a fresh file gets its application_id after
// it and then runs 2 onwards.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE operation (
  operation_id TEXT PRIMARY KEY NOT NULL,
  instance_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  plan_sha256 TEXT NOT NULL,
  base_generation INTEGER NOT NULL CHECK (base_generation >= 0),
  generation INTEGER NOT NULL CHECK (generation >= base_generation),
  state TEXT NOT NULL,
  rollback_cause TEXT,
  recovery_revision INTEGER,
  event_seq INTEGER NOT NULL DEFAULT 0 CHECK (event_seq >= 0),
  UNIQUE (instance_id, operation_id)
) STRICT;
CREATE TABLE operation_attempts (
  operation_id TEXT NOT NULL REFERENCES operation (operation_id),
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  command_id TEXT NOT NULL UNIQUE,
  command_sequence INTEGER NOT NULL CHECK (command_sequence > 0),
  PRIMARY KEY (operation_id, attempt)
) STRICT;
CREATE TABLE recovery_gate (
  instance_id TEXT PRIMARY KEY NOT NULL,
  operation_id TEXT NOT NULL,
  FOREIGN KEY (instance_id, operation_id) REFERENCES operation (instance_id, operation_id)
) STRICT;
CREATE TABLE steps (
  operation_id TEXT NOT NULL REFERENCES operation (operation_id),
  ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 1 AND 100000),
  root TEXT NOT NULL CHECK (root IN ('INSTALL', 'CONFIG')),
  relative_path TEXT NOT NULL,
  before_sha256 TEXT,
  after_sha256 TEXT,
  state TEXT NOT NULL CHECK (state IN ('PLANNED', 'INTENT', 'APPLIED', 'RESTORED')),
  PRIMARY KEY (operation_id, ordinal),
  UNIQUE (operation_id, root, relative_path),
  CHECK (before_sha256 IS NOT after_sha256)
) STRICT;
CREATE INDEX steps_state ON steps (operation_id, state, ordinal);
CREATE TABLE before_images (
  operation_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  backup_path TEXT NOT NULL,
  PRIMARY KEY (operation_id, ordinal),
  UNIQUE (operation_id, backup_path),
  FOREIGN KEY (operation_id, ordinal) REFERENCES steps (operation_id, ordinal)
) STRICT;
CREATE TABLE pending_receipts (
  operation_id TEXT NOT NULL REFERENCES operation (operation_id),
  event_seq INTEGER NOT NULL CHECK (event_seq > 0),
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  digest TEXT NOT NULL,
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 16777216),
  acknowledged INTEGER NOT NULL DEFAULT 0 CHECK (acknowledged IN (0, 1)),
  completion_confirmed INTEGER NOT NULL DEFAULT 0 CHECK (completion_confirmed IN (0, 1)),
  PRIMARY KEY (operation_id, event_seq),
  FOREIGN KEY (operation_id, attempt) REFERENCES operation_attempts (operation_id, attempt)
) STRICT;
CREATE INDEX pending_receipts_unacked ON pending_receipts (operation_id, attempt, event_seq) WHERE acknowledged = 0;
CREATE TABLE actual_heads (
  instance_id TEXT PRIMARY KEY NOT NULL,
  generation INTEGER NOT NULL CHECK (generation >= 0),
  operation_id TEXT NOT NULL,
  event_seq INTEGER NOT NULL,
  FOREIGN KEY (instance_id, operation_id) REFERENCES operation (instance_id, operation_id),
  FOREIGN KEY (operation_id, event_seq) REFERENCES pending_receipts (operation_id, event_seq)
) STRICT;
CREATE TABLE owned_files (
  instance_id TEXT NOT NULL REFERENCES actual_heads (instance_id),
  root TEXT NOT NULL CHECK (root IN ('INSTALL', 'CONFIG')),
  relative_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  owners BLOB NOT NULL,
  mutable INTEGER NOT NULL CHECK (mutable IN (0, 1)),
  PRIMARY KEY (instance_id, root, relative_path)
) STRICT;
)sql";

// Versions 2 to 14, index 0 is version 2: each one's statements, without
// the user_version that ends it (upgradeFrom adds it).
const std::array<std::string, kSchemaVersion - 1> kUpgrades = {
    // 2
    R"sql(
CREATE TABLE recovery_baselines (
  operation_id TEXT PRIMARY KEY NOT NULL REFERENCES operation (operation_id),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 67108864),
  digest TEXT NOT NULL
) STRICT;
CREATE TABLE recovery_claims (
  operation_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  command_sha256 TEXT NOT NULL,
  PRIMARY KEY (operation_id, attempt),
  FOREIGN KEY (operation_id, attempt) REFERENCES operation_attempts (operation_id, attempt)
) STRICT;
)sql",
    // 3
    R"sql(
ALTER TABLE operation ADD COLUMN apply_command_sha256 TEXT;
CREATE TABLE cancellation_requests (
  operation_id TEXT PRIMARY KEY NOT NULL,
  instance_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  attempt INTEGER NOT NULL CHECK (attempt = 1),
  command_id TEXT NOT NULL UNIQUE,
  command_sequence INTEGER NOT NULL CHECK (command_sequence > 0),
  command_sha256 TEXT NOT NULL
) STRICT;
)sql",
    // 4
    R"sql(
CREATE TABLE trust_watermarks (
  scope TEXT PRIMARY KEY NOT NULL CHECK (scope IN ('TEST', 'PRODUCTION')),
  revision INTEGER NOT NULL CHECK (revision >= 0)
) STRICT;
)sql",
    // 5
    R"sql(
CREATE TABLE local_protected_instances (
  instance_id TEXT PRIMARY KEY NOT NULL,
  host_id TEXT NOT NULL,
  ownership_revision INTEGER NOT NULL CHECK (ownership_revision > 0)
) STRICT;
)sql",
    // 6
    R"sql(
ALTER TABLE local_protected_instances ADD COLUMN roots_sha256 TEXT;
ALTER TABLE local_protected_instances ADD COLUMN pending INTEGER NOT NULL DEFAULT 0 CHECK (pending IN (0, 1));
)sql",
    // 7
    R"sql(
CREATE TABLE load_observations (
  instance_id TEXT PRIMARY KEY NOT NULL REFERENCES actual_heads (instance_id),
  generation INTEGER NOT NULL CHECK (generation >= 0),
  run_id TEXT NOT NULL,
  observed_at_us INTEGER NOT NULL,
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 131072)
) STRICT;
)sql",
    // 8
    R"sql(
CREATE TABLE native_heads (
  instance_id TEXT PRIMARY KEY NOT NULL,
  blocked INTEGER NOT NULL CHECK (blocked IN (0, 1)),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL
) STRICT;
CREATE TABLE native_applications (
  application_id TEXT PRIMARY KEY NOT NULL,
  instance_id TEXT NOT NULL REFERENCES native_heads (instance_id),
  start_command_id TEXT NOT NULL UNIQUE,
  run_generation INTEGER CHECK (run_generation > 0),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL,
  UNIQUE (instance_id, application_id),
  UNIQUE (instance_id, run_generation)
) STRICT;
CREATE TABLE native_steps (
  application_id TEXT NOT NULL REFERENCES native_applications (application_id),
  ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 1 AND 100000),
  relative_path TEXT NOT NULL,
  backup_path TEXT,
  state TEXT NOT NULL CHECK (state IN ('PLANNED', 'INTENT', 'APPLIED', 'RESTORED')),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL,
  PRIMARY KEY (application_id, ordinal),
  UNIQUE (application_id, relative_path),
  UNIQUE (application_id, backup_path)
) STRICT;
CREATE TABLE native_inventory (
  application_id TEXT NOT NULL REFERENCES native_applications (application_id),
  event_seq INTEGER NOT NULL CHECK (event_seq > 0),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL,
  PRIMARY KEY (application_id, event_seq)
) STRICT;
CREATE TABLE native_event_outbox (
  application_id TEXT NOT NULL REFERENCES native_applications (application_id),
  event_seq INTEGER NOT NULL CHECK (event_seq > 0),
  kind TEXT NOT NULL,
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 2097152),
  digest TEXT NOT NULL,
  ack_seq INTEGER NOT NULL DEFAULT 0 CHECK (ack_seq = 0 OR ack_seq = event_seq),
  ack_body BLOB,
  created_at INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL,
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  PRIMARY KEY (application_id, event_seq)
) STRICT;
CREATE INDEX native_outbox_pending ON native_event_outbox (application_id, event_seq) WHERE ack_seq = 0;
)sql",
    // 9
    R"sql(
CREATE TABLE native_permission_plans (
  application_id TEXT PRIMARY KEY NOT NULL REFERENCES native_applications (application_id),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL
) STRICT;
CREATE TABLE native_permission_steps (
  application_id TEXT NOT NULL REFERENCES native_permission_plans (application_id),
  ordinal INTEGER NOT NULL CHECK (ordinal BETWEEN 1 AND 100000),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL,
  PRIMARY KEY (application_id, ordinal)
) STRICT;
)sql",
    // 10: only the number moves.
    "",
    // 11
    R"sql(
CREATE TABLE native_preparations (
  operation_id TEXT PRIMARY KEY NOT NULL REFERENCES operation (operation_id),
  instance_id TEXT NOT NULL REFERENCES native_heads (instance_id),
  generation INTEGER NOT NULL CHECK (generation > 0),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 8388608),
  digest TEXT NOT NULL,
  UNIQUE (instance_id, generation)
) STRICT;
)sql",
    // 12
    R"sql(
CREATE TABLE workshop_tickets (
  ticket_sha256 TEXT PRIMARY KEY NOT NULL,
  boot_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  expires_at_ms INTEGER NOT NULL,
  identity BLOB NOT NULL CHECK (length(identity) BETWEEN 1 AND 8192),
  state TEXT NOT NULL CHECK (state IN ('ISSUED', 'RESERVED', 'SEALED', 'REVOKED')),
  event_seq INTEGER NOT NULL CHECK (event_seq >= 0),
  stage TEXT NOT NULL,
  completion BLOB,
  inbox_removed INTEGER NOT NULL DEFAULT 0 CHECK (inbox_removed IN (0, 1))
) STRICT;
CREATE UNIQUE INDEX workshop_active_attempt ON workshop_tickets (operation_id, attempt) WHERE state IN ('ISSUED', 'RESERVED');
)sql",
    // 13
    R"sql(
CREATE TABLE workshop_contents (
  reference TEXT PRIMARY KEY NOT NULL,
  host_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  event_seq INTEGER NOT NULL CHECK (event_seq > 0),
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 16384),
  event BLOB NOT NULL CHECK (length(event) BETWEEN 1 AND 4096),
  acknowledged INTEGER NOT NULL DEFAULT 0 CHECK (acknowledged IN (0, 1)),
  UNIQUE (operation_id, attempt)
) STRICT;
)sql",
    // 14
    R"sql(
CREATE TABLE workshop_events (
  command_id TEXT NOT NULL,
  host_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  event_seq INTEGER NOT NULL CHECK (event_seq > 0),
  body BLOB NOT NULL,
  digest TEXT NOT NULL,
  acknowledged INTEGER NOT NULL DEFAULT 0 CHECK (acknowledged IN (0, 1, 2)),
  PRIMARY KEY (command_id, event_seq)
) STRICT;
CREATE INDEX workshop_events_pending ON workshop_events (host_id, acknowledged, operation_id, event_seq);
ALTER TABLE workshop_contents ADD COLUMN preflight_done INTEGER NOT NULL DEFAULT 0 CHECK (preflight_done IN (0, 1, 2));
)sql",
};

// Returned when the two header numbers do not describe a journal this code can read: a foreign
// application_id, a version outside 1 to kSchemaVersion, or a version number without the
// application_id.
const Error errUnsupported = Error::New("不支持的模组 journal 标识或版本");

std::string versionScript(std::int64_t v) {
  return kUpgrades[v - 2] + "PRAGMA user_version=" + std::to_string(v) + ";\n";
}

// Takes a file whose tables are complete through version to kSchemaVersion. The order matters
// because some entries alter tables made by earlier ones: 6 adds columns to the table of 5, and 14
// adds one to the table of 13. Those tables may already hold rows, so each added column is either
// nullable or has a default; SQLite refuses a NOT NULL column without one.
Error upgradeFrom(sqlite::Tx& tx, std::int64_t version) {
  std::string batch;
  for (std::int64_t v = version + 1; v <= kSchemaVersion; ++v) batch += versionScript(v);
  return tx.ExecScript(batch);
}

// Builds before this one stamped versions 5, 6 and 8 to 14 without creating
// their tables (only 7's load_observations was made). A file such a build
// left at version 5 or later is recognised by its missing protection table
// and given those tables, so it ends with the schema a fresh file has.
Error repairStampedVersions(sqlite::Tx& tx, std::int64_t version) {
  // Below 5 there is nothing to repair: upgradeFrom will create those tables itself, and creating
  // them here would make its CREATE TABLE fail.
  if (version < 5) return {};
  // Version 5 creates this table, so a file that really went through version 5 has it. After a
  // repair it exists too, which makes the next open return early instead of creating the tables
  // twice.
  const bool whole = QB_TRY(tx.QueryOne<bool>(
      "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'local_protected_instances')"));
  if (whole) return {};
  std::string batch;
  // Only versions up to the stamp are filled in; upgradeFrom adds the rest. A file stamped 9 gets
  // 5, 6, 8 and 9 here, then 10 to 14 from the upgrade. Ascending order is needed for the same
  // ALTER TABLE reason as there.
  for (std::int64_t v = 5; v <= version; ++v) {
    // A file stamped 7 or later already has load_observations, and creating it again would fail
    // the whole script. A file stamped 5 or 6 gets it from upgradeFrom. The entry is used without
    // versionScript, so the stamp in the file stays as it was.
    if (v != 7) batch += kUpgrades[v - 2];
  }
  return tx.ExecScript(batch);
}

}  // namespace

// Returns the script that gives an empty database the schema as it stood at version, with both
// header numbers set. It only builds text: no check for an occupied file and no repair takes
// place. Versions above kSchemaVersion stop at kSchemaVersion.
std::string schemaThrough(std::int64_t version) {
  std::string out = std::string(kVersion1) + "PRAGMA application_id=1363299658;\n";
  // The loop starts at 2, so version 1 needs its own stamp. Without it the file would carry the
  // application_id with user_version 0, which migrate refuses.
  if (version == 1) out += "PRAGMA user_version=1;\n";
  for (std::int64_t v = 2; v <= version && v <= kSchemaVersion; ++v) out += versionScript(v);
  return out;
}

// Leaves the file at kSchemaVersion or returns an error. It does not commit or roll back itself,
// so a caller that gets an error must not keep the transaction's partial work.
Error migrate(sqlite::Tx& tx) {
  std::int64_t version = QB_TRY(tx.QueryOne<std::int64_t>("PRAGMA user_version"));
  std::int64_t app = QB_TRY(tx.QueryOne<std::int64_t>("PRAGMA application_id"));
  if (app == kApplicationID) {
    // Version 0 is refused because the creation path below sets application_id and the final
    // version in one transaction. A number above kSchemaVersion means a schema this code has no
    // statements for.
    if (version < 1 || version > kSchemaVersion) return errUnsupported;
    // The repair has to come before the upgrade. A file stamped 13 without its tables would
    // otherwise fail at version 14, which alters workshop_contents. It also runs when the stamp is
    // already kSchemaVersion, where no upgrade follows.
    QB_CHECK(repairStampedVersions(tx, version));
    return version < kSchemaVersion ? upgradeFrom(tx, version) : Error();
  }
  // SQLite reports 0 for both numbers in a new file, so any other pair here belongs to something
  // else.
  if (app != 0 || version != 0) return errUnsupported;
  // Both numbers are also 0 in databases that never set them. One table or index of any kind is
  // enough to refuse the file, so journal tables are never mixed into it.
  bool occupied = QB_TRY(tx.QueryOne<bool>("SELECT EXISTS (SELECT 1 FROM sqlite_schema)"));
  if (occupied) return Error::New("模组 journal 路径包含其他数据库");
  QB_CHECK(tx.ExecScript(kVersion1));
  // This literal has to equal kApplicationID, or the next open would take the branch for foreign
  // files and refuse the journal.
  QB_CHECK(tx.ExecScript("PRAGMA application_id=1363299658;"));
  // Running the upgrades on a new file as well gives new and old files the same tables from the
  // same statements, and sets user_version for the first time.
  return upgradeFrom(tx, 1);
}

}  // namespace qb::modmanager::journal
