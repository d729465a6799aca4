#include "base/crypto/file_digest.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace qb::crypto {

namespace {
constexpr std::size_t kBlock = 128 * 1024;
}  // namespace

Result<FileDigest> Sha256File(const Context& ctx, fs::File& file, const FileDigestOptions& options) {
  Sha256 hash;
  std::vector<char> buffer(kBlock);
  // One byte past max tells a file too large from one of exactly max bytes.
  const std::uint64_t limit =
      options.max == std::numeric_limits<std::uint64_t>::max() ? options.max : options.max + 1;
  std::uint64_t read = 0;
  while (read < limit) {
    if (ctx.Err()) return Fail(Cause(ctx));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - read));
    const std::size_t n = QB_TRY(file.Read(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    read += n;
    if (read > options.max) break;
    hash.Update(std::string_view(buffer.data(), n));
    if (options.on_block) QB_CHECK(options.on_block(n));
  }
  if (read > options.max) {
    return Fail(Errorf("%w: %s holds more than %d bytes", fs::ErrTooLarge, file.name(), options.max));
  }
  return FileDigest{.sha256 = hash.Final(), .size = read};
}

}  // namespace qb::crypto
