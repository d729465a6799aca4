// Column readers shared by the deployment tables: text columns that may be
// NULL (read back as empty) and byte columns stored as BLOB or TEXT.
#pragma once

#include <string>
#include <utility>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/journal/byte_columns.h"

namespace qb::gamehost::deployment::detail {

// A TEXT column; NULL reads as the empty text.
inline Result<std::string> textColumn(const sqlite::Statement& st, int i) {
  if (st.IsNull(i)) return std::string();
  return st.Column<std::string>(i);
}

// A BLOB or TEXT column as bytes; NULL reads as no bytes.
inline Result<encoding::Bytes> bytesColumn(const sqlite::Statement& st, int i) {
  auto v = QB_TRY(BytesColumn(st, i));
  return std::move(v).value_or(encoding::Bytes());
}

}  // namespace qb::gamehost::deployment::detail
