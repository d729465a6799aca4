// Pieces the journal's deletion records share: a stored digest column compared
// with, and read as, a 32-byte digest.
#pragma once

#include <algorithm>

#include "base/encoding/bytes.h"
#include "gamehost/nodestate/command/deletion.h"

namespace qb::gamehost::internal {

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

}  // namespace qb::gamehost::internal
