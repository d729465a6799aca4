/*
 * Copies a column's bytes out of the statement's view, so the result owns its data and no longer
 * depends on the statement.
 */
#include "gamehost/nodestate/journal/byte_columns.h"

namespace qb::gamehost {

Result<std::optional<encoding::Bytes>> BytesColumn(const sqlite::Statement& st, int i) {
  switch (st.Type(i)) {
    case sqlite::ColumnType::Null:
      // NULL gives a disengaged optional; a zero-length BLOB or TEXT gives an engaged one with no
      // bytes.
      return std::optional<encoding::Bytes>();
    case sqlite::ColumnType::Blob: {
      auto v = st.BlobView(i);
      return std::optional<encoding::Bytes>(encoding::Bytes(v.begin(), v.end()));
    }
    case sqlite::ColumnType::Text: {
      auto v = st.TextView(i);
      return std::optional<encoding::Bytes>(encoding::Bytes(v.begin(), v.end()));
    }
    default:
      return Fail(sqlite::ErrColumnType);
  }
}

}  // namespace qb::gamehost
