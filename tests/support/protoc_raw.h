// The text that protoc --decode_raw prints for a protobuf message: an
// independent decoder that tests check hand-written encoders against.
//
//   EXPECT_EQ(qb::test::ProtocDecodeRaw(payload), "1: 150\n2: \"abc\"\n");
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qb::test {

// Runs protoc --decode_raw on the bytes and returns what it printed. Throws
// std::runtime_error when protoc cannot be run or refuses the bytes, which
// fails the test.
std::string ProtocDecodeRaw(std::span<const std::uint8_t> message);

}  // namespace qb::test
