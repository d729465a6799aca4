// CRC-32 (the ISO-HDLC polynomial of gzip and zip) of the archive module, on
// libdeflate's carry-less multiplication: about three times zlib's speed on
// this machine, where the check value of every inflated byte was a quarter
// of a large extraction's CPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::archive::detail {

// The running value after data; start from 0.
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace qb::archive::detail
