/*
 * Extends a running CRC-32 through libdeflate.
 */
#include "base/archive/crc32.h"

#include <libdeflate.h>

namespace qb::archive::detail {

// Empty input keeps crc; libdeflate restarts at 0 on null data.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

}  // namespace qb::archive::detail
