// The game icon an adapter bundle carries (display.icon_png_base64), read
// by the node's own PNG decoder: chunk framing, checksums, the header's
// rules, the palette and the inflated scanlines. The bytes are the PNG
// file; unless the first byte says otherwise, the target writes every
// chunk's CRC afresh (as far as the framing can be followed) so that a
// mutation inside a chunk reaches the checks behind the checksum. An icon
// accepted is a square PNG of 32 to 128 pixels per side within the size
// limit, whose signature and header chunk stand where the format puts
// them.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/encoding/base64.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/manifest_sections.h"
#include "support/fuzz_fault.h"

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Rewrites the CRC of each chunk whose framing fits in the file.
void fixCRCs(std::vector<std::uint8_t>& png) {
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    const std::uint32_t length = be32(&png[pos]);
    if (length > png.size() - pos - 12) return;
    const auto crc = static_cast<std::uint32_t>(crc32(0, &png[pos + 4], 4 + length));
    std::uint8_t* at = &png[pos + 8 + length];
    at[0] = static_cast<std::uint8_t>(crc >> 24);
    at[1] = static_cast<std::uint8_t>(crc >> 16);
    at[2] = static_cast<std::uint8_t>(crc >> 8);
    at[3] = static_cast<std::uint8_t>(crc);
    pos += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::gamehost::adapter;
  if (size < 1) return 0;
  std::vector<std::uint8_t> png(data + 1, data + size);
  if ((data[0] & 1) == 0) fixCRCs(png);
  Manifest m;
  m.AdapterProtocolVersion.Minor = GameIconProtocolMinor;
  m.Display = DisplayBindings{};
  m.Display->IconPNGBase64 = qb::encoding::StdEncoding.Encode(qb::encoding::ByteView(png));
  if (ValidateGameIconForOnboarding(m)) return 0;
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 33 || png.size() > 4608 || std::memcmp(png.data(), kSignature, 8) != 0 ||
      std::memcmp(&png[12], "IHDR", 4) != 0) {
    qb::test::FuzzFault("an icon accepted without the PNG signature and header");
  }
  const std::uint32_t w = be32(&png[16]);
  const std::uint32_t h = be32(&png[20]);
  if (w != h || w < 32 || w > 128) qb::test::FuzzFault("an icon accepted outside 32 to 128 square pixels");
  return 0;
}
