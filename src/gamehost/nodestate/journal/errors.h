// The journal's not-found error: what a read of the journal answers when the
// record it asks for is not stored. Callers test it, not SQLite's sentinel,
// so nothing above the journal depends on how the journal stores its rows.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace qb::gamehost {

// Wraps sqlite::ErrNoRows: its text is SQLite's, and Is(err,
// sqlite::ErrNoRows) still holds inside the journal. The journal's connection
// answers it for every QueryOne without a row (sqlite::Options::no_rows).
inline const Error ErrRecordNotFound = Errorf("%w", sqlite::ErrNoRows);

}  // namespace qb::gamehost
