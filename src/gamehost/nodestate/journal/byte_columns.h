// Reading a byte column of the journal whatever storage class SQLite kept for
// it: rows written by older builds hold some digests and documents as TEXT,
// newer ones as BLOB, and both read back as the same bytes.
#pragma once

#include <optional>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace qb::gamehost {

// Column i of the current row as bytes when it is a BLOB or TEXT; nullopt for
// NULL; sqlite::ErrColumnType for an INTEGER or REAL.
Result<std::optional<encoding::Bytes>> BytesColumn(const sqlite::Statement& st, int i);

}  // namespace qb::gamehost
