/*
 * Computes the host's reserve as the larger of a per-profile minimum and a 15 % share, and derives
 * from it what is left for instances.
 */
#include "gamehost/nodestate/memorybudget/reserve.h"

#include <algorithm>

namespace qb::gamehost::memorybudget {

std::uint64_t MinimumBytes(ReserveProfile profile) {
  return profile == UbuntuRemoteReserveProfile ? UbuntuRemoteMinimumReserveBytes : DefaultMinimumReserveBytes;
}

std::uint64_t ReserveBytes(ReserveProfile profile, std::uint64_t physical_bytes) {
  // AllocatableBytes turns this into 0, so a reading of 2^63 or more gives instances nothing.
  if (physical_bytes > 0x7FFFFFFFFFFFFFFFULL) return physical_bytes;
  // 15 % rounded up, split so that the product cannot overflow.
  std::uint64_t share = physical_bytes / 100 * 15 + (physical_bytes % 100 * 15 + 99) / 100;
  return std::max(MinimumBytes(profile), share);
}

std::uint64_t AllocatableBytes(ReserveProfile profile, std::uint64_t physical_bytes) {
  std::uint64_t reserve = ReserveBytes(profile, physical_bytes);
  return reserve < physical_bytes ? physical_bytes - reserve : 0;
}

}  // namespace qb::gamehost::memorybudget
