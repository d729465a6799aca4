#include "base/encoding/ascii.h"

#include <cstring>

namespace qb::encoding {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

namespace {

constexpr std::uint64_t kBytes(std::uint8_t b) { return 0x0101010101010101ull * b; }

// The eight bytes with those in A-Z turned to a-z, all at once: a byte's
// low seven bits plus a constant carry into its top bit exactly when the
// byte is past a bound, and no byte carries into the next.
std::uint64_t lowerWord(std::uint64_t w) {
  const std::uint64_t low7 = w & kBytes(0x7f);
  const std::uint64_t atLeastA = low7 + kBytes(0x80 - 'A');
  const std::uint64_t pastZ = low7 + kBytes(0x80 - 'Z' - 1);
  const std::uint64_t upper = atLeastA & ~pastZ & ~w & kBytes(0x80);
  return w | (upper >> 2);
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::uint64_t HashFoldASCII(std::string_view s) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = s.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ lowerWord(w)) * kMultiplier;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ lowerWord(w)) * kMultiplier;
  }
  return mix(h);
}

}  // namespace qb::encoding
