// The digest of an open file, read in blocks: the one loop every component
// uses to prove what a file holds. SHA-256 is ours; SHA-1 is read only to
// compare with what an upstream publishes.
//
//   crypto::FileDigest d = QB_TRY(crypto::Sha256File(ctx, file, {.max = expected_size}));
//   if (d.size != expected_size || d.sha256 != expected) ...
//   std::string hex = QB_TRY(crypto::HexFileDigest(ctx, file, crypto::DigestAlgorithm::kSha1));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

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

enum class DigestAlgorithm { kSha1, kSha256 };

// The file's digest by algorithm, in lower-case hex, read as Sha256File
// reads.
Result<std::string> HexFileDigest(const Context& ctx, fs::File& file, DigestAlgorithm algorithm,
                                  const FileDigestOptions& options = {});

}  // namespace qb::crypto
