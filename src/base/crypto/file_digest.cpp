/*
 * Hashes an open file block by block, under a byte limit, a cancellable context and an optional
 * callback for each block. Both public functions pull their data through readBlocks and differ in
 * the hash they feed: Sha256File uses the module's Sha256, and HexFileDigest calls it for SHA-256
 * but drives OpenSSL for SHA-1. The file's offset moves on as it is read, so a second digest of
 * the same file needs a seek first.
 */
#include "base/crypto/file_digest.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/openssl_util.h"
#include "base/encoding/hex.h"

namespace qb::crypto {

namespace {
constexpr std::size_t kBlock = 128 * 1024;

// Feeds update every block of file from its offset to its end, at most
// options.max bytes; the count read.
template <typename Update>
Result<std::uint64_t> readBlocks(const Context& ctx, fs::File& file, const FileDigestOptions& options,
                                 Update&& update) {
  std::vector<char> buffer(kBlock);
  // One byte past max tells a file too large from one of exactly max bytes.
  const std::uint64_t limit =
      options.max == std::numeric_limits<std::uint64_t>::max() ? options.max : options.max + 1;
  std::uint64_t read = 0;
  while (read < limit) {
    if (ctx.Err()) return Fail(Cause(ctx));
    // With max 10 the limit is 11: a file of 10 bytes is followed by a request for one more, which
    // returns 0 and ends the loop, while a longer file brings read to 11.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - read));
    const std::size_t n = QB_TRY(file.Read(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    read += n;
    // Leaves before update and on_block, so the block that crosses the limit is neither hashed nor
    // reported.
    if (read > options.max) break;
    update(std::string_view(buffer.data(), n));
    if (options.on_block) QB_CHECK(options.on_block(n));
  }
  if (read > options.max) {
    return Fail(Errorf("%w: %s holds more than %d bytes", fs::ErrTooLarge, file.name(), options.max));
  }
  return read;
}

}  // namespace

Result<FileDigest> Sha256File(const Context& ctx, fs::File& file, const FileDigestOptions& options) {
  Sha256 hash;
  const std::uint64_t read =
      QB_TRY(readBlocks(ctx, file, options, [&](std::string_view block) { hash.Update(block); }));
  return FileDigest{.sha256 = hash.Final(), .size = read};
}

Result<std::string> HexFileDigest(const Context& ctx, fs::File& file, DigestAlgorithm algorithm,
                                  const FileDigestOptions& options) {
  if (algorithm == DigestAlgorithm::kSha256) {
    FileDigest d = QB_TRY(Sha256File(ctx, file, options));
    return encoding::HexEncode(encoding::ByteView(d.sha256));
  }
  detail::Ptr<EVP_MD_CTX> h(EVP_MD_CTX_new());
  if (!h || EVP_DigestInit_ex(h.get(), EVP_sha1(), nullptr) != 1) {
    return Fail(Error::New("sha1: the digest is unavailable"));
  }
  QB_TRY(readBlocks(ctx, file, options,
                    [&](std::string_view block) { EVP_DigestUpdate(h.get(), block.data(), block.size()); }));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(h.get(), out, &len) != 1) return Fail(Error::New("sha1: the digest failed"));
  return encoding::HexEncode(encoding::ByteView(out, len));
}

}  // namespace qb::crypto
