/*
 * Converts UUIDs between 16 raw bytes and canonical text, checks such text, and makes new
 * identifiers. The checks build on one another: ValidCanonical fixes length, hyphens and digits,
 * so the version-7 checks and Parse can index positions after it without testing again. The makers
 * lay version and variant bits over generated bytes. V7Generator also carries its last timestamp
 * and counter from call to call under mu_, and NewV7 sends its callers through one shared
 * generator.
 */
#include "base/uuid/uuid.h"

#include <algorithm>

namespace qb::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isHyphenPos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Upper-case digits give -1 as well, which is how ValidCanonical comes to refuse them.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr int kCounterBits = 42;
constexpr uint64_t kCounterMax = (uint64_t{1} << kCounterBits) - 1;

}  // namespace

Result<UUID> UUID::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) {
    return Fail(Errorf("%w: %d bytes, want 16", ErrInvalidUUID, bytes.size()));
  }
  std::array<uint8_t, 16> b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return UUID(b);
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // These count bytes, not characters: after 4, 6, 8 and 10 bytes the text is 8, 13, 18 and 23
    // characters long.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

Variant UUID::GetVariant() const {
  const uint8_t b = bytes_[8];
  // Example: 0xcf has its top bit set and top two bits 11, then matches 110, so it is Microsoft.
  if ((b & 0x80) == 0) return Variant::NCS;
  if ((b & 0xc0) == 0x80) return Variant::RFC4122;
  if ((b & 0xe0) == 0xc0) return Variant::Microsoft;
  return Variant::Future;
}

bool ValidCanonical(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (isHyphenPos(i) ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return true;
}

// Index 14 is the high digit of byte 6. The && keeps shorter text from being indexed.
bool ValidCanonicalV7AnyVariant(std::string_view text) { return ValidCanonical(text) && text[14] == '7'; }

bool ValidCanonicalV7(std::string_view text) {
  if (!ValidCanonicalV7AnyVariant(text)) return false;
  const char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

Result<UUID> Parse(std::string_view text) {
  if (!ValidCanonical(text)) {
    return Fail(Errorf("%w: not canonical lower-case text", ErrInvalidUUID));
  }
  std::array<uint8_t, 16> b{};
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (isHyphenPos(i)) {
      ++i;
      continue;
    }
    // Every group has an even number of digits, so a pair never straddles a hyphen. "9f" gives 9
    // << 4 | 15 = 0x9f.
    b[n++] = static_cast<uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
    i += 2;
  }
  return UUID(b);
}

Result<UUID> NewV4(crypto::RandomSource& random) {
  std::array<uint8_t, 16> b{};
  QB_CHECK(random.Fill(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return UUID(b);
}

V7Generator::V7Generator(std::function<Time()> now, crypto::RandomSource& random)
    : now_(std::move(now)), random_(&random) {}

Time V7Generator::systemNow() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

Result<UUID> V7Generator::New() {
  // Drawn before taking the lock: bytes 0-5 seed the counter when a new
  // millisecond starts, bytes 6-9 are the random tail.
  std::array<uint8_t, 10> r{};
  // A failed draw leaves before the timestamp or counter changes.
  QB_CHECK(random_->Fill(r));
  uint64_t seed = 0;
  for (size_t i = 0; i < 6; ++i) seed = seed << 8 | r[i];
  // The top counter bit starts clear, leaving at least 2^41 steps in a
  // millisecond before the counter runs over.
  seed &= kCounterMax >> 1;

  // last_ms_ starts at -1, so even a clock clamped to 0 makes the first call take the seed.
  int64_t ms = std::max<int64_t>(0, UnixMilli(now_()));
  uint64_t counter;
  {
    sync::MutexLock lock(mu_);
    if (ms > last_ms_) {
      counter_ = seed;
    } else {
      // Same millisecond, or the clock stepped back: stay on the last
      // timestamp and count up so the order holds.
      ms = last_ms_;
      // A full counter borrows the next millisecond; later calls stay on it until the clock passes
      // it.
      if (counter_ == kCounterMax) {
        ++ms;
        counter_ = seed;
      } else {
        ++counter_;
      }
    }
    last_ms_ = ms;
    counter = counter_;
  }

  std::array<uint8_t, 16> b{};
  const auto ts = static_cast<uint64_t>(ms);
  for (size_t i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ts >> (8 * (5 - i)));
  // The 42 counter bits go in high bits first, as 4, 8, 6, 8, 8 and 8, so byte order follows the
  // counter.
  b[6] = static_cast<uint8_t>(0x70 | ((counter >> 38) & 0x0f));
  b[7] = static_cast<uint8_t>(counter >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((counter >> 24) & 0x3f));
  b[9] = static_cast<uint8_t>(counter >> 16);
  b[10] = static_cast<uint8_t>(counter >> 8);
  b[11] = static_cast<uint8_t>(counter);
  for (size_t i = 0; i < 4; ++i) b[12 + i] = r[6 + i];
  return UUID(b);
}

Result<UUID> NewV7() {
  static V7Generator generator;
  return generator.New();
}

}  // namespace qb::uuid
