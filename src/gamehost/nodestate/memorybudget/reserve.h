// How much physical memory the host keeps back for itself before any is
// given to game instances, by reserve profile.
#pragma once

#include <cstdint>

namespace qb::gamehost::memorybudget {

// The host's memory reserve profile; any value other than
// UbuntuRemoteReserveProfile behaves as DefaultReserveProfile.
using ReserveProfile = std::uint8_t;
inline constexpr ReserveProfile DefaultReserveProfile = 0;
inline constexpr ReserveProfile UbuntuRemoteReserveProfile = 1;

inline constexpr std::uint64_t DefaultMinimumReserveBytes = 2147483648ULL;      // 2 GiB
inline constexpr std::uint64_t UbuntuRemoteMinimumReserveBytes = 536870912ULL;  // 512 MiB

// The profile's minimum reserve.
std::uint64_t MinimumBytes(ReserveProfile profile);

// What the host keeps back of physical_bytes: the larger of the minimum and
// 15 % rounded up to a whole byte, or all of it from 2^63 bytes on.
std::uint64_t ReserveBytes(ReserveProfile profile, std::uint64_t physical_bytes);

// What game instances may be given: physical_bytes minus the reserve, or 0
// when the reserve is not smaller.
std::uint64_t AllocatableBytes(ReserveProfile profile, std::uint64_t physical_bytes);

}  // namespace qb::gamehost::memorybudget
