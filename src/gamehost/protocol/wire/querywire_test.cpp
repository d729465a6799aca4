/*
 * Tests the strict field reader with hand-written payload bytes, and the conversion of far times.
 * The cases cover refused structure, the size limit, and which error the caller gets back: its
 * wire error for a bad payload, or the consumer's own error.
 */
#include "gamehost/protocol/wire/querywire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::gamehost::querywire {
namespace {

const Error kWire = Error::New("test query frame invalid");

TEST(QueryDecode, RefusesWhatNoQueryRequestHolds) {
  struct Case {
    const char* name;
    encoding::Bytes payload;
    bool ok;
  };
  // The first byte of a field is its number times 8 plus its wire type: 0x08 is field 1 as a
  // varint, 0x12 field 2 as bytes, 0x18 field 3 as a varint. 0x0D, 0x09 and 0x0B are field 1 with
  // wire types the reader refuses.
  const Case cases[] = {
      {"varint and bytes", {0x08, 0x01, 0x12, 0x01, 'a'}, true},
      {"empty", {}, false},
      {"field number 0", {0x00, 0x01}, false},
      {"fixed32", {0x0D, 1, 2, 3, 4}, false},
      {"fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"group", {0x0B, 0x0C}, false},
      {"repeated single field", {0x08, 0x01, 0x08, 0x02}, false},
      {"repeatable field twice", {0x18, 0x01, 0x18, 0x02}, true},
      {"truncated bytes", {0x12, 0x05, 'a'}, false},
      {"truncated varint", {0x08, 0x80}, false},
  };
  for (const auto& tc : cases) {
    std::vector<std::uint32_t> fields;
    // Field 3 is listed as repeatable, so 0x18 may occur twice while a second 0x08 is refused.
    Error err = Decode(tc.payload, 2048, kWire,
                       [&](std::uint32_t number, WireType, ByteView, std::uint64_t) -> Error {
                         fields.push_back(number);
                         return {};
                       },
                       {3});
    EXPECT_EQ(!err, tc.ok) << tc.name;
    if (err) {
      EXPECT_TRUE(Is(err, kWire)) << tc.name;
    }
  }
}

TEST(QueryDecode, LimitAndConsumerErrors) {
  const auto accept = [](std::uint32_t, WireType, ByteView, std::uint64_t) -> Error { return {}; };
  // Field 2 with a length of 0x7F, so 127 bytes follow the two header bytes.
  encoding::Bytes payload = {0x12, 0x7F};
  payload.resize(2 + 0x7F, 'x');  // 129 bytes
  // The limit is inclusive: 129 bytes pass with a limit of 129 and fail with 128.
  EXPECT_FALSE(Decode(payload, payload.size(), kWire, accept));
  EXPECT_TRUE(Is(Decode(payload, payload.size() - 1, kWire, accept), kWire));

  const Error refused = Error::New("refused");
  EXPECT_TRUE(Is(Decode(payload, 2048, kWire,
                        [&](std::uint32_t, WireType, ByteView, std::uint64_t) -> Error { return refused; }),
                 refused));
}

TEST(QueryTime, FarValuesStayFar) {
  EXPECT_EQ(TimeFromUnixMilli(1704067200000), FromUnixMilli(1704067200000));
  // 2^63 - 1 milliseconds is more than Time holds, so it saturates.
  EXPECT_EQ(TimeFromUnixMilli(~std::uint64_t{0} >> 1), Time::max());
}

}  // namespace
}  // namespace qb::gamehost::querywire
