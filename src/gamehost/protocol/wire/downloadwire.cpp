/*
 * Checks one download progress sample and encodes it, refusing an invalid one before anything is
 * appended.
 */
#include "gamehost/protocol/wire/downloadwire.h"

#include "base/wire/wire.h"

namespace qb::gamehost::downloadwire {

Error Progress::Validate() const {
  // DownloadedBytes needs no limit of its own: it may not exceed TotalBytes, which may not exceed
  // MaximumCounter. A time above 0 keeps the cast in Marshal from wrapping.
  bool ok = Version == 1 && TotalBytes != 0 && TotalBytes >= DownloadedBytes && TotalBytes <= MaximumCounter &&
            BytesPerSecond <= MaximumCounter && UnixMilli(ObservedAt) > 0;
  return ok ? Error() : ErrInvalid;
}

Result<encoding::Bytes> Marshal(const Progress& p) {
  QB_CHECK(p.Validate());
  encoding::Bytes out;
  wire::AppendVarintField(out, 1, p.Version);
  wire::AppendVarintField(out, 2, p.DownloadedBytes);
  wire::AppendVarintField(out, 3, p.TotalBytes);
  wire::AppendVarintField(out, 4, p.BytesPerSecond);
  wire::AppendVarintField(out, 5, static_cast<std::uint64_t>(UnixMilli(p.ObservedAt)));
  return out;
}

}  // namespace qb::gamehost::downloadwire
