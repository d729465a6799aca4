// The byte-string types shared by the encoders and the cryptography: owned
// bytes as a vector of uint8_t, borrowed bytes as a span, with cheap views
// between them and text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::encoding {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The bytes as a text view, without copying.
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(ByteView b) { return std::string(AsText(b)); }

// True when every byte is zero (an unset digest or key); true for no bytes.
inline bool AllZero(ByteView b) {
  for (std::uint8_t c : b) {
    if (c != 0) return false;
  }
  return true;
}

}  // namespace qb::encoding
