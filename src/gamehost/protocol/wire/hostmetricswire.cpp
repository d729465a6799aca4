/*
 * Validates one host metrics sample and encodes it, leaving out the figures it does not have.
 */
#include "gamehost/protocol/wire/hostmetricswire.h"

#include <cmath>

#include "base/wire/wire.h"

namespace qb::gamehost::hostmetricswire {

Error Sample::Validate() const {
  if (SampledAt == Time{} || UnixMilli(SampledAt) <= 0) return ErrInvalidSample;
  // 0 means no interval and is exempt from the range, so 499 fails while 0 passes.
  if (CPUIntervalMS != 0 && (CPUIntervalMS < 500 || CPUIntervalMS > 5000)) return ErrInvalidSample;
  if (CPUPercent) {
    const double v = *CPUPercent;
    // NaN compares false with both limits, so only the isfinite test catches it.
    if (CPUIntervalMS == 0 || !std::isfinite(v) || v < 0 || v > 100) return ErrInvalidSample;
  }
  // From here on, checking the total for presence also covers the used figure, here and in
  // Marshal.
  if (MemoryTotalBytes.has_value() != MemoryUsedBytes.has_value()) return ErrInvalidSample;
  if (MemoryTotalBytes) {
    if (*MemoryTotalBytes == 0 || *MemoryTotalBytes > MaximumMemoryBytes || *MemoryUsedBytes > *MemoryTotalBytes) {
      return ErrInvalidSample;
    }
  }
  return {};
}

Result<encoding::Bytes> Marshal(const Sample& sample) {
  QB_CHECK(sample.Validate());
  encoding::Bytes out;
  wire::AppendVarintField(out, 1, static_cast<std::uint64_t>(UnixMilli(sample.SampledAt)));
  // Written even when 0, unlike the optional figures after it.
  wire::AppendVarintField(out, 2, sample.CPUIntervalMS);
  if (sample.CPUPercent) wire::AppendDoubleField(out, 3, *sample.CPUPercent);
  if (sample.MemoryTotalBytes) {
    wire::AppendVarintField(out, 4, *sample.MemoryTotalBytes);
    wire::AppendVarintField(out, 5, *sample.MemoryUsedBytes);
  }
  return out;
}

}  // namespace qb::gamehost::hostmetricswire
