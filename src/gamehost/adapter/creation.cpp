// The creation profile, the display texts and the game icon.
#include <zlib.h>

#include <array>
#include <cstring>
#include <set>

#include "base/encoding/base64.h"
#include "base/encoding/utf8.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/field_value.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::int64_t kMiB64 = 64LL << 20;
constexpr std::int64_t kGiB = 1LL << 30;
// The two limits belong together: Base64 writes 4 characters for 3 bytes, so 4608 bytes make 4608
// / 3 * 4 = 6144 characters. Change one and the other has to follow.
constexpr std::size_t gameIconMaxBytes = 4608;
constexpr std::size_t gameIconMaxText = 6144;
constexpr std::uint32_t gameIconMinSide = 32;
constexpr std::uint32_t gameIconMaxSide = 128;

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// PNG stores its integers with the highest byte first. The caller must have made sure that four
// bytes can be read at p.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Filled by decodePNG from the IHDR chunk as read, so the values mean nothing until the size and
// format tests have passed.
struct PNGHeader {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint8_t BitDepth = 0;
  std::uint8_t ColorType = 0;
  std::uint8_t Interlace = 0;
};

// Bits per pixel of a valid colour type and depth; 0 otherwise.
int bitsPerPixel(const PNGHeader& h) {
  auto depth = [&](std::initializer_list<int> allowed) {
    for (int d : allowed) {
      if (d == h.BitDepth) return true;
    }
    return false;
  };
  // The factor is the number of samples in a pixel: 3 for RGB, 2 for grey with alpha, 4 for RGBA,
  // 1 for grey and palette images. RGBA at depth 8 gives 32 bits.
  switch (h.ColorType) {
    case 0: return depth({1, 2, 4, 8, 16}) ? h.BitDepth : 0;
    case 2: return depth({8, 16}) ? 3 * h.BitDepth : 0;
    case 3: return depth({1, 2, 4, 8}) ? h.BitDepth : 0;
    case 4: return depth({8, 16}) ? 2 * h.BitDepth : 0;
    case 6: return depth({8, 16}) ? 4 * h.BitDepth : 0;
    default: return 0;
  }
}

// The filtered scanlines of one (sub)image: one filter byte per row.
bool scanlinesValid(const std::uint8_t* data, std::size_t size, std::uint32_t w, std::uint32_t h, int bpp,
                    std::size_t& offset) {
  // An interlace pass without pixels stores no rows and no filter bytes, so it must not move
  // offset.
  if (w == 0 || h == 0) return true;
  // A row is padded to whole bytes: 33 pixels at 1 bit take (33 + 7) / 8 = 5 bytes.
  std::size_t row = (static_cast<std::size_t>(w) * bpp + 7) / 8;
  for (std::uint32_t y = 0; y < h; ++y) {
    // The row must fit before its filter byte is read, and PNG defines only the filter types 0 to
    // 4. The offset runs on across calls, so that interlace passes follow one another in the same
    // buffer.
    if (offset + 1 + row > size || data[offset] > 4) return false;
    offset += 1 + row;
  }
  return true;
}

// Reads the image whole: chunk framing and checksums, a header that fits
// the format, the palette where the colour type needs one, the compressed
// data inflating to exactly the scanlines of the image, nothing after IEND.
Error decodePNG(const std::vector<std::uint8_t>& png, PNGHeader& header, bool headerOnly) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const Error bad = invalid("display.icon_png_base64 contains invalid PNG data");
  // 33 bytes are the signature (8) and a whole IHDR chunk: length 4, type 4, data 13, checksum 4.
  // This makes the fixed offsets up to 28 below readable.
  if (png.size() < 33 || std::memcmp(png.data(), kSignature, 8) != 0 || be32(&png[8]) != 13 ||
      std::memcmp(&png[12], "IHDR", 4) != 0) {
    return invalid("display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side");
  }
  header.Width = be32(&png[16]);
  header.Height = be32(&png[20]);
  header.BitDepth = png[24];
  header.ColorType = png[25];
  header.Interlace = png[28];
  // The caller uses this early return to check the side lengths before anything is inflated.
  if (headerOnly) return {};
  std::vector<std::uint8_t> compressed;
  bool palette = false;
  bool end = false;
  std::size_t pos = 8;
  while (pos < png.size()) {
    // A chunk needs at least 12 bytes for length, type and checksum. The walk starts at IHDR
    // again, so its checksum is tested as well, and any bytes after IEND are refused through end.
    if (end || png.size() - pos < 12) return bad;
    std::uint32_t length = be32(&png[pos]);
    // The remaining size is at least 12 here, so the subtraction cannot wrap. Adding 12 to length
    // instead could overflow 32 bits.
    if (length > png.size() - pos - 12) return bad;
    const std::uint8_t* type = &png[pos + 4];
    const std::uint8_t* body = &png[pos + 8];
    // The checksum covers the type and the data but not the length field.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, type, 4 + length));
    if (crc != be32(body + length)) return bad;
    // One zlib stream may be split over several IDAT chunks, so their data is joined before it is
    // inflated.
    if (std::memcmp(type, "IDAT", 4) == 0) compressed.insert(compressed.end(), body, body + length);
    if (std::memcmp(type, "PLTE", 4) == 0) palette = true;
    if (std::memcmp(type, "IEND", 4) == 0) end = true;
    pos += 12 + length;
  }
  int bpp = bitsPerPixel(header);
  // Bytes 26 and 27 are the compression and filter methods, for which PNG defines only 0.
  if (!end || compressed.empty() || bpp == 0 || png[26] != 0 || png[27] != 0 || header.Interlace > 1 ||
      (header.ColorType == 3 && !palette)) {
    return bad;
  }
  // The largest image allowed here, 128 x 128 at 64 bits, with the filter
  // bytes of seven interlace passes, stays far below this bound.
  std::vector<std::uint8_t> raw(256 * 1024);
  uLongf rawSize = raw.size();
  // rawSize goes in as the capacity and comes back as the inflated size. Data that would outgrow
  // the buffer makes uncompress fail, which bounds the memory used.
  if (uncompress(raw.data(), &rawSize, compressed.data(), compressed.size()) != Z_OK) return bad;
  std::size_t offset = 0;
  const std::uint32_t w = header.Width;
  const std::uint32_t h = header.Height;
  if (header.Interlace == 0) {
    if (!scanlinesValid(raw.data(), rawSize, w, h, bpp, offset)) return bad;
  } else {
    // Each row holds the first column, first row, column step and row step of one Adam7 pass.
    static constexpr int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto& p : kPass) {
      // The count of columns the pass picks, rounded up. For a width of 33 the first pass has (33
      // + 7) / 8 = 5 columns (0, 8, 16, 24, 32) and the second (33 - 4 + 7) / 8 = 4.
      std::uint32_t pw = w > static_cast<std::uint32_t>(p[0]) ? (w - p[0] + p[2] - 1) / p[2] : 0;
      std::uint32_t ph = h > static_cast<std::uint32_t>(p[1]) ? (h - p[1] + p[3] - 1) / p[3] : 0;
      if (!scanlinesValid(raw.data(), rawSize, pw, ph, bpp, offset)) return bad;
    }
  }
  // Surplus inflated data is refused too: the rows must use it up exactly.
  if (offset != rawSize) return bad;
  return {};
}

const LocaleResource* referenceResource(const Manifest& m) {
  auto it = m.Locales.find(std::string(referenceLocale));
  return it == m.Locales.end() ? nullptr : &it->second;
}


// The key must exist in the reference locale and in every other one, and each text must pass by
// itself; there is no fallback to the reference text. The limit counts code points, not bytes.
Error displayText(const Manifest& m, const std::string& key, std::size_t limit) {
  const LocaleResource* ref = referenceResource(m);
  bool grammar = !key.empty() && key.size() <= 128 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'));
  for (char c : key) {
    grammar = grammar && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
  }
  if (!grammar || ref == nullptr || !ref->Entries.contains(key)) return invalid("creation display key is missing");
  for (const auto& [_, locale] : m.Locales) {
    auto it = locale.Entries.find(key);
    if (it == locale.Entries.end()) return invalid("creation display text is invalid");
    const std::string& text = it->second;
    if (text.empty() || encoding::TrimSpace(text) != text || !encoding::ValidUTF8(text) ||
        encoding::CountCodePoints(text) > limit || !safeLocalizedText(text)) {
      return invalid("creation display text is invalid");
    }
  }
  return {};
}

}  // namespace

Error ValidateGameIconForOnboarding(const Manifest& m) {
  if (m.AdapterProtocolVersion.Minor < GameIconProtocolMinor) {
    return invalid("display.icon_png_base64 requires adapter protocol minor 19");
  }
  std::string text = GameIconPNG(m);
  if (text.empty() || text.size() > gameIconMaxText) {
    return invalid("display.icon_png_base64 is required and must not exceed 4608 bytes decoded");
  }
  Result<encoding::Bytes> png = encoding::StdEncoding.Decode(text);
  // Encoding the decoded bytes again must give the same text, so each icon has only one accepted
  // spelling.
  if (!png || encoding::StdEncoding.Encode(*png) != text) {
    return invalid("display.icon_png_base64 must use standard Base64 without whitespace");
  }
  if (png->size() > gameIconMaxBytes) {
    return invalid("display.icon_png_base64 is required and must not exceed 4608 bytes decoded");
  }
  std::vector<std::uint8_t> bytes(png->begin(), png->end());
  PNGHeader h;
  // The first pass reads only the header, so an image with wrong side lengths is turned away
  // before the full decoding below.
  QB_CHECK(decodePNG(bytes, h, true));
  if (h.Width != h.Height || h.Width < gameIconMinSide || h.Width > gameIconMaxSide) {
    return invalid("display.icon_png_base64 must be a square PNG from 32 to 128 pixels per side");
  }
  return decodePNG(bytes, h, false);
}

std::string GameIconPNG(const Manifest& m) { return m.Display ? m.Display->IconPNGBase64 : std::string(); }

Error validateCreationProfile(const Manifest& m) {
  const std::int64_t minor = m.AdapterProtocolVersion.Minor;
  if (minor < 4) {
    if (m.CreationProfile || m.Display) return invalid("creation profile requires adapter protocol minor 4");
    return {};
  }
  if (!m.CreationProfile || !m.Display) return invalid("creation profile and display bindings are required");
  // From GameIconProtocolMinor on the icon is mandatory. An older manifest may leave it out, but
  // if it carries one the check runs and refuses it for its minor.
  if (minor >= GameIconProtocolMinor || !GameIconPNG(m).empty()) QB_CHECK(ValidateGameIconForOnboarding(m));
  const CreationResourcePolicy& r = m.CreationProfile->ResourcePolicy;
  // Memory goes in steps of 64 MiB, so 128 MiB passes and 100 MiB does not. The CPU limit goes in
  // steps of 100 and may be 0, while the CPU weight must be at least 1.
  if (!inRange(r.MemoryLimitBytes, 1, maximumSafeInteger) || r.MemoryLimitBytes % kMiB64 != 0 ||
      !inRange(r.CPUWeight, 1, 100) || !inRange(r.CPULimitMillicores, 0, maximumSafeInteger) ||
      r.CPULimitMillicores % 100 != 0 || !inRange(r.DiskReserveBytes, 5 * kGiB, maximumSafeInteger) ||
      !inRange(r.DiskReservePercent, 5, 100) || !inRange(r.EstimateRevision, 1, maximumSafeInteger)) {
    return invalid("creation resource policy is invalid");
  }
  const CreationWorkloadEstimate& w = m.CreationProfile->WorkloadEstimate;
  // The range tests come first, so the subtraction may fall below zero but cannot overflow. The
  // three sizes together must stay within maximumSafeInteger.
  if (!inRange(w.InstallBytes, 1, maximumSafeInteger) || !inRange(w.SaveBytes, 0, maximumSafeInteger) ||
      !inRange(w.TemporaryBytes, 0, maximumSafeInteger) ||
      w.InstallBytes > maximumSafeInteger - w.SaveBytes - w.TemporaryBytes) {
    return invalid("creation workload estimate is invalid");
  }
  const CreationBackupPolicy& b = m.CreationProfile->BackupPolicy;
  // A disabled policy must have all its limits at zero; leftover numbers are refused, not ignored.
  bool backup = b.Enabled ? inRange(b.RetentionCount, 1, 30) && inRange(b.RetentionDays, 1, 90) &&
                                inRange(b.CapacityBytes, 1, 500 * kGiB)
                          : b.RetentionCount == 0 && b.RetentionDays == 0 && b.CapacityBytes == 0;
  if (!backup) return invalid("creation backup policy is invalid");
  // Several ports may share a purpose, and the set counts it once, so they share one label.
  std::set<std::string_view> purposes;
  for (const PortEntry& p : m.PortBundle) purposes.insert(p.Purpose);
  const DisplayBindings& d = *m.Display;
  // The size test catches a purpose without a label, which the loop below would miss because it
  // looks only at the labels given.
  if (d.PortPurposeLabelKeys.size() != purposes.size()) {
    return invalid("port purpose display bindings must match declared purposes");
  }
  for (const auto& [purpose, _] : d.PortPurposeLabelKeys) {
    if (!purposes.contains(purpose)) return invalid("unknown port purpose display binding");
  }
  QB_CHECK(displayText(m, d.DisplayNameKey, 64));
  QB_CHECK(displayText(m, d.ShortDescriptionKey, 240));
  QB_CHECK(displayText(m, d.PublisherLabelKey, 64));
  QB_CHECK(displayText(m, d.SuggestedInstanceNameKey, 64));
  for (const auto& [_, key] : d.PortPurposeLabelKeys) QB_CHECK(displayText(m, key, 80));
  return {};
}

}  // namespace qb::gamehost::adapter
