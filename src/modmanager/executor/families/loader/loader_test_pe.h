// A minimal PE image for the proxy checks: an "MZ" header pointing at a
// "PE" header with the given machine, characteristics and optional header
// magic, three sections and a PE32+ sized optional header.
#pragma once

#include <cstdint>
#include <string>

namespace qb::modmanager::executor::families::loader::testutil {

inline std::string peImage(std::uint32_t header, std::uint16_t machine, std::uint16_t characteristics,
                    std::uint16_t magic = 0x020B) {
  std::string image(4096, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    image[at] = static_cast<char>(v & 0xFF);
    image[at + 1] = static_cast<char>(v >> 8);
  };
  put16(60, static_cast<std::uint16_t>(header & 0xFFFF));
  put16(62, static_cast<std::uint16_t>(header >> 16));
  if (header + 26 <= image.size()) {
    image.replace(header, 4, std::string("PE\0\0", 4));
    put16(header + 4, machine);
    put16(header + 6, 3);
    put16(header + 20, 240);
    put16(header + 22, characteristics);
    put16(header + 24, magic);
  }
  return image;
}

}  // namespace qb::modmanager::executor::families::loader::testutil
