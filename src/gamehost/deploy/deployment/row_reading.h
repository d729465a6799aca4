// Column readers shared by the deployment tables: text columns that may be
// NULL (read back as empty) and byte columns stored as BLOB or TEXT.
#pragma once

#include <string>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace qb::gamehost::deployment::detail {

// A TEXT column; NULL reads as the empty text.
inline Result<std::string> textColumn(const sqlite::Statement& st, int i) {
  if (st.IsNull(i)) return std::string();
  return st.Column<std::string>(i);
}

// A BLOB or TEXT column as bytes; NULL reads as no bytes.
inline Result<encoding::Bytes> bytesColumn(const sqlite::Statement& st, int i) {
  switch (st.Type(i)) {
    case sqlite::ColumnType::Null:
      return encoding::Bytes();
    case sqlite::ColumnType::Blob: {
      auto v = st.BlobView(i);
      return encoding::Bytes(v.begin(), v.end());
    }
    case sqlite::ColumnType::Text: {
      auto v = st.TextView(i);
      return encoding::Bytes(v.begin(), v.end());
    }
    default:
      return Fail(sqlite::ErrColumnType);
  }
}

}  // namespace qb::gamehost::deployment::detail
