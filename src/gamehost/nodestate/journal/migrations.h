// The journal's numbered schema migrations, versions 1 to 43, as the ledger
// records them. A migration's text never changes once released: a journal
// whose ledger holds another checksum for a version is refused.
#pragma once

#include <span>
#include <string>

#include "base/sqlite/migrate.h"

namespace qb::gamehost {

// Versions 1 to 43 in order. 41 to 43 rebuild the command table that other
// tables reference, so they run with foreign key enforcement off and a
// foreign key check before they commit.
std::span<const sqlite::Migration> JournalMigrations();

// Migrations 42 and 43: the text of 41 with the rebuilt table's name and the
// command type bound widened (to 26, recover mod native application, and 27,
// acquire Workshop content).
const std::string& nativeRecoveryCommandSchema();
const std::string& workshopAcquisitionCommandSchema();

}  // namespace qb::gamehost
