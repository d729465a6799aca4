// Shared pieces of the journal operations: reading byte columns whatever
// storage class SQLite kept, and running a step in a transaction whose begin
// and commit failures carry the operation's own words.
#pragma once

#include <algorithm>

#include <optional>
#include <string_view>
#include <type_traits>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::internal {

// A BLOB or TEXT column as bytes; nullopt for NULL; ErrColumnType otherwise.
// A stored digest column against a digest: equal only with 32 bytes.
inline bool sameDigestBytes(const encoding::Bytes& stored, const Digest& digest) {
  return stored.size() == digest.size() && std::equal(digest.begin(), digest.end(), stored.begin());
}

// The first 32 bytes of a stored digest column (zero-filled when shorter).
inline Digest digestFromBytes(const encoding::Bytes& stored) {
  Digest d{};
  std::copy_n(stored.begin(), std::min(stored.size(), d.size()), d.begin());
  return d;
}

inline Result<std::optional<encoding::Bytes>> bytesColumn(const sqlite::Statement& st, int i) {
  switch (st.Type(i)) {
    case sqlite::ColumnType::Null:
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

// Runs fn(sqlite::Tx&) in an IMMEDIATE transaction; a failed begin is
// Wrap(err, begin_msg), a failed commit Wrap(err, commit_msg); fn's error is
// returned unchanged after the rollback.
template <typename F>
auto inTx(Journal& journal, const Context& ctx, std::string_view begin_msg, std::string_view commit_msg,
          F&& fn) -> std::invoke_result_t<F&, sqlite::Tx&> {
  using R = std::invoke_result_t<F&, sqlite::Tx&>;
  return journal.With(ctx, [&](sqlite::Connection& conn) -> R {
    auto tx = conn.Begin();
    if (!tx) return basedetail::failAs<R>(Wrap(tx.error(), begin_msg));
    R r = fn(*tx);
    bool failed;
    if constexpr (std::is_same_v<R, Error>) {
      failed = static_cast<bool>(r);
    } else {
      failed = !r.has_value();
    }
    if (failed) return r;  // the Tx destructor rolls back
    if (Error err = tx->Commit(); err) return basedetail::failAs<R>(Wrap(err, commit_msg));
    return r;
  });
}

}  // namespace qb::gamehost::internal
