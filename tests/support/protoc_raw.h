// The text that protoc --decode_raw prints for a protobuf message: an
// independent decoder that tests check hand-written encoders against.
//
//   EXPECT_EQ(qb::test::ProtocDecodeRaw(payload), "1: 150\n2: \"abc\"\n");
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace qb::test {

// Runs protoc --decode_raw on the bytes and returns what it printed. Throws
// std::runtime_error when protoc cannot be run or refuses the bytes, which
// fails the test.
std::string ProtocDecodeRaw(std::span<const std::uint8_t> message);

// What protoc prints inside a quoted value for n bytes that all hold b, a
// byte below 0x20: each as a three-digit octal escape.
inline std::string ProtocOctalRun(std::uint8_t b, std::size_t n) {
  char one[5];
  std::snprintf(one, sizeof one, "\\%03o", b);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += one;
  return s;
}

}  // namespace qb::test
