// The SHA-256 digest of an open file, read in blocks: the one loop every
// component uses to prove what a file holds.
//
//   crypto::FileDigest d = QB_TRY(crypto::Sha256File(ctx, file, {.max = expected_size}));
//   if (d.size != expected_size || d.sha256 != expected) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::crypto {

struct FileDigest {
  Sha256Digest sha256{};
  std::uint64_t size = 0;  // the bytes read
};

struct FileDigestOptions {
  // More bytes than this fail with fs::ErrTooLarge. At most one byte past it
  // is read, so a file that grows while it is read is not read to its end.
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Called after each block with its size; an error stops the read and is
  // returned as it is (progress, a budget of the caller's).
  std::function<Error(std::size_t)> on_block;
};

// Reads file from its current offset to its end. ctx is looked at before
// each block: a cancelled read fails with Cause(ctx).
Result<FileDigest> Sha256File(const Context& ctx, fs::File& file, const FileDigestOptions& options = {});

}  // namespace qb::crypto
