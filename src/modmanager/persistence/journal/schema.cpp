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

// Versions 2 to 14, index 0 is version 2. The tables of the journal's other
// areas (receipts, heads, baselines, native and Workshop records) join their
// versions here as those areas are built.
const std::array<std::string, kSchemaVersion - 1> kUpgrades = {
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
PRAGMA user_version=2;
)sql",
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
PRAGMA user_version=3;
)sql",
    R"sql(
CREATE TABLE trust_watermarks (
  scope TEXT PRIMARY KEY NOT NULL CHECK (scope IN ('TEST', 'PRODUCTION')),
  revision INTEGER NOT NULL CHECK (revision >= 0)
) STRICT;
PRAGMA user_version=4;
)sql",
    "PRAGMA user_version=5;",
    "PRAGMA user_version=6;",
    R"sql(
CREATE TABLE load_observations (
  instance_id TEXT PRIMARY KEY NOT NULL REFERENCES actual_heads (instance_id),
  generation INTEGER NOT NULL CHECK (generation >= 0),
  run_id TEXT NOT NULL,
  observed_at_us INTEGER NOT NULL,
  body BLOB NOT NULL CHECK (length(body) BETWEEN 1 AND 131072)
) STRICT;
PRAGMA user_version=7;
)sql",
    "PRAGMA user_version=8;",
    "PRAGMA user_version=9;",
    "PRAGMA user_version=10;",
    "PRAGMA user_version=11;",
    "PRAGMA user_version=12;",
    "PRAGMA user_version=13;",
    "PRAGMA user_version=14;",
};

const Error errUnsupported = Error::New("不支持的模组 journal 标识或版本");

Error upgradeFrom(sqlite::Tx& tx, std::int64_t version) {
  std::string batch;
  for (std::int64_t v = version + 1; v <= kSchemaVersion; ++v) batch += kUpgrades[v - 2];
  return tx.ExecScript(batch);
}

}  // namespace

std::string schemaThrough(std::int64_t version) {
  std::string out = std::string(kVersion1) + "PRAGMA application_id=1363299658;\n";
  if (version == 1) out += "PRAGMA user_version=1;\n";
  for (std::int64_t v = 2; v <= version && v <= kSchemaVersion; ++v) out += kUpgrades[v - 2];
  return out;
}

Error migrate(sqlite::Tx& tx) {
  std::int64_t version = QB_TRY(tx.QueryOne<std::int64_t>("PRAGMA user_version"));
  std::int64_t app = QB_TRY(tx.QueryOne<std::int64_t>("PRAGMA application_id"));
  if (app == kApplicationID) {
    if (version == kSchemaVersion) return {};
    if (version >= 1 && version < kSchemaVersion) return upgradeFrom(tx, version);
    return errUnsupported;
  }
  if (app != 0 || version != 0) return errUnsupported;
  bool occupied = QB_TRY(tx.QueryOne<bool>("SELECT EXISTS (SELECT 1 FROM sqlite_schema)"));
  if (occupied) return Error::New("模组 journal 路径包含其他数据库");
  QB_CHECK(tx.ExecScript(kVersion1));
  QB_CHECK(tx.ExecScript("PRAGMA application_id=1363299658;"));
  return upgradeFrom(tx, 1);
}

}  // namespace qb::modmanager::journal
