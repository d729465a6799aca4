/*
 * Pins the field codec from both sides: messages built with the append functions are compared with
 * exact bytes or protoc's raw decoder, and hand-written bytes are fed to the parser. A shape
 * string gives one letter per field number, starting at field 1, and the tests fix what each
 * letter demands: b and v must arrive once, n and x may be absent, r may repeat. Refusals go
 * through one helper that also checks the kind of error.
 */
#include "modmanager/wire/fields.h"

#include <gtest/gtest.h>

#include "modmanager/domain/values.h"
#include "support/protoc_raw.h"

namespace qb::modmanager::modwire {
namespace {

using domain::ErrInvalidValue;

Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// True only when parsing fails with ErrInvalidValue, so a refusal for some other reason fails the
// test as well.
bool refused(ByteView data, std::string_view shape, std::size_t maximum = kMaxMessageBytes) {
  auto f = parseBounded(data, shape, maximum);
  return !f && Is(f.error(), ErrInvalidValue);
}

TEST(FieldCodecTest, AppendsWhatProtocReads) {
  Bytes out;
  integer(out, 1, 0);
  // A tag is the field number shifted left by three, plus the wire type: field 1 as varint is 0x08
  // and field 2 as length-delimited is 0x12. Zero and empty values are still written, which lets
  // the parser tell them from absent ones.
  EXPECT_EQ(out, bytes({0x08, 0x00}));
  blob(out, 2, {});
  EXPECT_EQ(out, bytes({0x08, 0x00, 0x12, 0x00}));
  textField(out, 3, "a.b");
  integer(out, 4, kMaxBounded);
  // An empty optional writes nothing, so field 5 is missing from the decoded text below, while
  // field 6 shows its 7.
  optionalNumber(out, 5, std::nullopt);
  optionalNumber(out, 6, 7);
  EXPECT_EQ(test::ProtocDecodeRaw(out), "1: 0\n2: \"\"\n3: \"a.b\"\n4: 9223372036854775807\n6: 7\n");
}

TEST(FieldCodecTest, ParsesEveryLetter) {
  Bytes out;
  textField(out, 1, "one");
  integer(out, 2, 0);
  integer(out, 3, 5);
  for (int i = 0; i < 3; ++i) textField(out, 4, std::string(1, static_cast<char>('a' + i)));
  textField(out, 5, "opt");
  fields f = parseBounded(out, "bvnrx", kMaxMessageBytes).value();
  EXPECT_EQ(f.text(1), "one");
  // Field 2 was sent as 0, so it is present; the minimal message below shows the other case, where
  // an absent n also reads as 0 and present is what tells them apart.
  EXPECT_TRUE(f.present(2));
  EXPECT_EQ(f.number(2), 0u);
  EXPECT_EQ(f.number(3), 5u);
  EXPECT_EQ(f.texts(4), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(f.raw(5), encoding::ToBytes("opt"));

  // Optional and repeated fields that never arrive are absent.
  Bytes minimal;
  textField(minimal, 1, "one");
  integer(minimal, 2, 1);
  fields m = parseBounded(minimal, "bvnrx", kMaxMessageBytes).value();
  EXPECT_FALSE(m.present(3));
  EXPECT_EQ(m.number(3), 0u);
  EXPECT_TRUE(m.texts(4).empty());
  EXPECT_TRUE(m.raw(5).empty());
}

TEST(FieldCodecTest, OrderOfFieldsDoesNotMatter) {
  Bytes ascending, descending;
  textField(ascending, 1, "a");
  integer(ascending, 2, 9);
  // The same two fields are appended in reverse, so the parser must file values by their tag and
  // not by their position in the message.
  integer(descending, 2, 9);
  textField(descending, 1, "a");
  fields a = parse(ascending, "bv").value();
  fields d = parse(descending, "bv").value();
  EXPECT_EQ(a.text(1), d.text(1));
  EXPECT_EQ(a.number(2), d.number(2));
}

TEST(FieldCodecTest, SizeLimits) {
  // An empty message is refused even for r, although ParsesEveryLetter accepts a missing r when
  // other fields have arrived.
  EXPECT_TRUE(refused({}, "b"));
  EXPECT_TRUE(refused({}, "r"));
  Bytes exact;
  blob(exact, 1, Bytes(98, 0x78));  // tag, length, 98 bytes
  ASSERT_EQ(exact.size(), 100u);
  // The maximum is inclusive: 100 bytes pass a limit of 100 and fail a limit of 99.
  EXPECT_TRUE(parseBounded(exact, "b", 100));
  EXPECT_TRUE(refused(exact, "b", 99));
}

TEST(FieldCodecTest, RepeatsAndRepeatedFields) {
  Bytes r;
  // The values 0 to 31 fill a repeated field exactly to its limit of 32; the one appended after
  // the checks is the 33rd and makes the whole message invalid.
  for (int i = 0; i < 32; ++i) textField(r, 1, std::to_string(i));
  fields f = parse(r, "r").value();
  ASSERT_EQ(f.texts(1).size(), 32u);
  EXPECT_EQ(f.texts(1)[31], "31");
  textField(r, 1, "32");
  EXPECT_TRUE(refused(r, "r"));

  for (std::string_view shape : {"b", "x"}) {
    Bytes twice;
    textField(twice, 1, "a");
    textField(twice, 1, "a");
    EXPECT_TRUE(refused(twice, shape)) << shape;
  }
  for (std::string_view shape : {"v", "n"}) {
    Bytes twice;
    integer(twice, 1, 1);
    integer(twice, 1, 1);
    EXPECT_TRUE(refused(twice, shape)) << shape;
  }
}

TEST(FieldCodecTest, RefusesMalformedFields) {
  struct Case {
    const char* name;
    Bytes data;
    std::string_view shape;
  };
  for (const Case& c : {
           // The low three bits of a tag are the wire type, so 0x02 is field 0 as
           // length-delimited, and 0x09, 0x0d, 0x0b and 0x0c are field 1 with types 1, 5, 3 and 4,
           // which no letter accepts. In the 2^63 rows nine bytes carry 63 zero bits and the final
           // 0x01 sets bit 63, one past the largest counter.
           Case{"field 0", bytes({0x02, 0x00}), "b"},
           Case{"field 0 varint", bytes({0x00, 0x00}), "v"},
           Case{"beyond the shape", bytes({0x08, 0x01, 0x10, 0x01}), "v"},
           Case{"v as length-delimited", bytes({0x0a, 0x00}), "v"},
           Case{"b as varint", bytes({0x08, 0x00}), "b"},
           Case{"fixed64", bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), "x"},
           Case{"fixed32", bytes({0x0d, 1, 2, 3, 4}), "x"},
           Case{"start group", bytes({0x0b, 0x0c}), "x"},
           Case{"end group", bytes({0x0c}), "x"},
           Case{"2^63", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "v"},
           Case{"2^63 optional", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "n"},
           Case{"eleven-byte varint", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}), "v"},
           Case{"length past the end", bytes({0x0a, 0x03, 'a', 'b'}), "b"},
           Case{"varint cut off", bytes({0x08, 0x80}), "v"},
           Case{"tag cut off", bytes({0x80}), "v"},
           Case{"missing b", bytes({0x10, 0x01}), "bv"},
           Case{"missing v", bytes({0x0a, 0x00}), "bv"},
           Case{"huge tag", bytes({0xf8, 0xff, 0xff, 0xff, 0x0f, 0x00}), "v"},
       }) {
    EXPECT_TRUE(refused(c.data, c.shape)) << c.name;
  }
  // The largest counter, 2^63 - 1, is accepted by both number letters, which puts the edge exactly
  // between it and the refused 2^63 rows.
  Bytes top;
  integer(top, 1, kMaxBounded);
  EXPECT_EQ(parse(top, "v").value().number(1), kMaxBounded);
  EXPECT_EQ(parse(top, "n").value().number(1), kMaxBounded);
}

}  // namespace
}  // namespace qb::modmanager::modwire
