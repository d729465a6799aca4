// Helpers shared by the crypto tests: hex literals to bytes and back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/encoding/hex.h"

namespace qb::crypto::testutil {

using encoding::ToBytes;

// A bad literal records a failure and yields empty bytes; the test runs on.
inline Bytes Hex(std::string_view hex) {
  auto r = encoding::HexDecode(hex);
  EXPECT_TRUE(r.has_value()) << hex;
  return r ? *r : Bytes{};
}

inline std::string ToHex(ByteView b) { return encoding::HexEncode(b); }
inline std::string ToHex(const SecretBytes& b) { return encoding::HexEncode(b.view()); }

inline Bytes Repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// The counter is an int so that Range(0, 255) ends: a byte counter would wrap from 255 to 0. With
// from above to, the result is empty.
inline Bytes Range(int from, int to) {  // [from, to]
  Bytes out;
  for (int i = from; i <= to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

inline ByteView Text(std::string_view s) { return encoding::AsBytes(s); }

}  // namespace qb::crypto::testutil
