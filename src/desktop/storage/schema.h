// The schema of service.db: six numbered migrations, applied in order by the
// store, each in its own transaction with its ledger row in schema_migrations.
// Times are Unix milliseconds; digests and keys are fixed-length BLOBs;
// foreign keys are enforced, so deleting a device identity removes what it
// owns. There are no triggers.
#pragma once

#include <span>

#include "base/sqlite/migrate.h"

namespace qb::desktop::storage {

inline constexpr const char* kMigrationLedger = "schema_migrations";

std::span<const sqlite::Migration> ServiceMigrations();

}  // namespace qb::desktop::storage
