// Pieces shared by the node state operations: the millisecond form every
// stored time takes, digests of byte columns and small row readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/byte_columns.h"

namespace qb::gamehost::internal {

// A time as it is stored and read back: whole milliseconds (floored, as the
// stored integer is).
inline Time storedMilli(Time t) { return FromUnixMilli(UnixMilli(t)); }

inline encoding::Bytes sha256Bytes(encoding::ByteView data) {
  auto d = crypto::Sha256Sum(data);
  return encoding::Bytes(d.begin(), d.end());
}

// True when stored is exactly 32 bytes and equals the SHA-256 of data,
// compared over all bytes.
inline bool digestMatches(encoding::ByteView stored, encoding::ByteView data) {
  if (stored.size() != crypto::kSha256Size) return false;
  auto d = crypto::Sha256Sum(data);
  return crypto::ConstantTimeEqual(stored, d);
}


// A byte column that must be present (BLOB or TEXT).
inline Result<encoding::Bytes> requiredBytes(const sqlite::Statement& st, int i) {
  auto v = QB_TRY(BytesColumn(st, i));
  if (!v) return Fail(sqlite::ErrColumnType);
  return std::move(*v);
}

// A TEXT column, NULL read as empty.
inline Result<std::string> textOrEmpty(const sqlite::Statement& st, int i) {
  auto v = QB_TRY(st.Column<std::optional<std::string>>(i));
  return v.value_or(std::string());
}

}  // namespace qb::gamehost::internal
