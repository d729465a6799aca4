/*
 * Checks the wire primitives and the field iterator against fixed byte tables, against each other
 * and against protoc. The tables sit on the boundaries where an encoding grows by a byte or the
 * reader leaves its inline forms, and the refusal tests match sentinels with Is, so the wording
 * and offsets of messages can change freely. Two tests run protoc through a shell and need it
 * installed: one has it decode the encoder's bytes, the other reads bytes that it encoded.
 */
#include "base/wire/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

#include "base/wire/fields.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::wire {
namespace {

// Takes ints so that the tables can mix hex values and character literals without a cast on each;
// every element is cut to its low byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Sends each value through both encoders, the size function, the free decoder and the reader. The
// pairs 127/128 and 16383/16384 lie on either side of a new byte, and 2^63 is the first value to
// need ten.
TEST(Varint, EncodesAndDecodesTable) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, B({0x00})},
      {1, B({0x01})},
      {127, B({0x7f})},
      {128, B({0x80, 0x01})},
      {150, B({0x96, 0x01})},
      {16383, B({0xff, 0x7f})},
      {16384, B({0x80, 0x80, 0x01})},
      // A deadline in Unix milliseconds, and the longest value short of ten bytes.
      {1767139200000, B({0x80, 0x98, 0xd1, 0x8d, 0xb7, 0x33})},
      {(1ull << 63) - 1, B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {1ull << 63, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {std::numeric_limits<std::uint64_t>::max(),
       B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes out;
    AppendVarint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(SizeVarint(c.value), c.bytes.size());
    auto d = DecodeVarint(c.bytes);
    ASSERT_TRUE(d) << c.value;
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->length, c.bytes.size());
    EXPECT_TRUE(d->minimal);
    // The reader's inline short forms and its general one agree at every
    // length, as does the encoder into room made beforehand.
    for (bool minimal : {false, true}) {
      Reader r(c.bytes, {.minimal_varints = minimal});
      auto v = r.ReadVarint();
      ASSERT_TRUE(v) << c.value;
      EXPECT_EQ(*v, c.value);
      // Being at the end shows that the reader consumed the whole encoding, not just that it
      // computed the right value.
      EXPECT_TRUE(r.Done()) << c.value;
    }
    std::uint8_t room[kMaxVarintLen] = {};
    // PutVarint returns the end of its output, so the comparison covers its length as well as its
    // bytes.
    EXPECT_EQ(Bytes(room, PutVarint(room, c.value)), c.bytes) << c.value;
  }
}

TEST(Reader, ShortAndLongTagsAndLengthsAtTheirBoundaries) {
  // Tags of fields 15/16 and 2047/2048 (one, two and three bytes), lengths
  // of 127/128 and 16383/16384: the value and what follows it are read
  // alike on either side of the inline forms' reach.
  for (std::uint32_t number : {1u, 15u, 16u, 2047u, 2048u, kMaxFieldNumber}) {
    for (std::size_t length : {0u, 127u, 128u, 16383u, 16384u}) {
      Bytes b;
      AppendBytesField(b, number, Bytes(length, 0x5a));
      // This trailing field, the bytes 08 07, shows that the cursor stopped exactly at the end of
      // the payload; a wrong position would misread the next tag.
      AppendVarintField(b, 1, 7);
      Reader r(b);
      auto tag = r.ReadTag();
      ASSERT_TRUE(tag) << number;
      EXPECT_EQ(tag->number, number);
      EXPECT_EQ(tag->type, WireType::Bytes);
      auto value = r.ReadLengthDelimited();
      ASSERT_TRUE(value) << number << " " << length;
      EXPECT_EQ(value->size(), length);
      auto next = r.ReadTag();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->number, 1u);
      EXPECT_EQ(r.ReadVarint().value(), 7u);
      EXPECT_TRUE(r.Done());
      // One byte short: the length is refused, not read past the end.
      Bytes cut(b.begin(), b.end() - 3);
      // The three bytes cut off are the trailing field and the last payload byte. At length 0
      // there is no payload, so the cut takes the length byte itself and the varint is what is
      // missing. Both cases end in ErrTruncated, and the tag stays whole in both.
      Reader short_(cut);
      ASSERT_TRUE(short_.ReadTag());
      auto refused = short_.ReadLengthDelimited();
      ASSERT_FALSE(refused) << number << " " << length;
      EXPECT_TRUE(Is(refused.error(), ErrTruncated));
    }
  }
}

// Runs each encoding in both modes, since only a redundant zero group may make them differ. The
// eleven-byte case is already refused at its tenth byte, 0x80, which is above 1. The six-byte and
// ten-byte cases are too long for the inline form and so exercise the general one.
TEST(Varint, RefusesBrokenAndOptionallyNonMinimal) {
  struct Case {
    const char* name;
    Bytes bytes;
    Error lenient;  // empty: accepted
    Error strict;
  } cases[] = {
      {"empty", B({}), ErrTruncated, ErrTruncated},
      {"continuation at end", B({0x80}), ErrTruncated, ErrTruncated},
      {"tenth byte above 1", B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       ErrVarintOverflow, ErrVarintOverflow},
      {"eleven bytes", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       ErrVarintOverflow, ErrVarintOverflow},
      {"zero in two bytes", B({0x80, 0x00}), Error(), ErrVarintNotMinimal},
      {"continuation at the end of six bytes", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), ErrTruncated,
       ErrTruncated},
      {"one in six bytes", B({0x81, 0x80, 0x80, 0x80, 0x80, 0x00}), Error(), ErrVarintNotMinimal},
      {"one in ten bytes", B({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), Error(),
       ErrVarintNotMinimal},
  };
  for (const auto& c : cases) {
    for (bool minimal : {false, true}) {
      Reader r(c.bytes, {.minimal_varints = minimal});
      auto v = r.ReadVarint();
      const Error& want = minimal ? c.strict : c.lenient;
      if (!want) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on an accepted result.
        EXPECT_TRUE(v) << c.name << " " << v.error().Message();
        // The redundant zero bytes must be consumed too, or the next read would take them for a
        // new field.
        EXPECT_TRUE(r.Done()) << c.name;
      } else {
        ASSERT_FALSE(v) << c.name;
        EXPECT_TRUE(Is(v.error(), want)) << c.name << ": " << v.error().Message();
      }
    }
  }
}

// Zig-zag interleaves the signs so that small magnitudes stay small. For -2, the shift gives
// 0xfffffffffffffffc, and the XOR with all ones leaves 3. The last two rows show that the extremes
// of int64 fill the whole unsigned range without overflow.
TEST(ZigZag, Table) {
  struct Case {
    std::int64_t v;
    std::uint64_t z;
  } cases[] = {{0, 0},
               {-1, 1},
               {1, 2},
               {-2, 3},
               {2147483647, 4294967294},
               {-2147483648, 4294967295},
               {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1},
               {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeZigZag(c.v), c.z) << c.v;
    EXPECT_EQ(DecodeZigZag(c.z), c.v) << c.z;
  }
}

TEST(Tag, FieldNumberAndWireTypeLimits) {
  struct Case {
    // The row above the largest field number widens to 64 bits before its shift. In 32 bits, 2^29
    // << 3 would wrap to 0 and the row would test field number 0 a second time.
    std::uint64_t raw;
    Error want;
  } cases[] = {
      {EncodeTag(1, WireType::Varint), Error()},
      {EncodeTag(kMaxFieldNumber, WireType::Fixed32), Error()},
      {EncodeTag(0, WireType::Varint), ErrFieldNumber},
      {static_cast<std::uint64_t>(kMaxFieldNumber + 1) << 3, ErrFieldNumber},
      {std::numeric_limits<std::uint64_t>::max() & ~7ull, ErrFieldNumber},
      {(5 << 3) | 6, ErrReservedWireType},
      {(5 << 3) | 7, ErrReservedWireType},
  };
  for (const auto& c : cases) {
    Bytes b;
    // Raw values are written as plain varints because types 6 and 7 have no WireType enumerator to
    // pass to AppendTag.
    AppendVarint(b, c.raw);
    Reader r(b);
    auto tag = r.ReadTag();
    if (!c.want) {
      ASSERT_TRUE(tag) << c.raw;
      // Encoding the tag again checks number and type in one comparison.
      EXPECT_EQ(EncodeTag(tag->number, tag->type), c.raw);
    } else {
      ASSERT_FALSE(tag) << c.raw;
      EXPECT_TRUE(Is(tag.error(), c.want)) << tag.error().Message();
    }
  }
}

// The encoder's bytes, read back by protoc, an independent decoder.
TEST(Encoder, ProtocDecodesEveryWireType) {
  Bytes m;
  AppendVarintField(m, 1, 150);
  AppendStringField(m, 2, "testing");
  AppendFloatField(m, 3, 1.0f);
  AppendDoubleField(m, 4, 1.0);
  // The number 1 inside the group is separate from field 1 of the message; numbers belong to the
  // group or message that encloses them.
  AppendGroupStart(m, 5);
  AppendVarintField(m, 1, 1);
  AppendGroupEnd(m, 5);
  AppendStringField(m, 6, "");
  AppendInt64Field(m, 7, -1);
  AppendBytesField(m, 8, B({0x01, 0x02, 0xff}));
  AppendSint64Field(m, 9, -3);
  AppendBoolField(m, 10, true);
  AppendFixed32Field(m, 11, 0xdeadbeef);
  AppendFixed64Field(m, 12, 0x0102030405060708ull);
  AppendVarintField(m, kMaxFieldNumber, std::numeric_limits<std::uint64_t>::max());
  // An embedded message is sent as ordinary length-delimited bytes. Without a schema, protoc shows
  // such a value as a message if it parses as one: 08 02 does, while the bytes of field 8 start
  // with 01, a tag of field number 0, and are printed as a string.
  Bytes nested;
  AppendVarintField(nested, 1, 2);
  AppendBytesField(m, 13, nested);

  test::TempDir dir;
  auto file = dir.Write("m.bin", AsText(m));
  auto [rc, out] = test::RunCommand("protoc --decode_raw < " + file.string());
  ASSERT_EQ(rc, 0) << out;
  // With no schema, the output shows raw wire values: int64 -1 appears as 2^64-1, sint64 -3 as its
  // zig-zag form 5, and the float and double as their bits. Fields come in the order sent, so 13
  // follows 536870911.
  EXPECT_EQ(out,
            "1: 150\n"
            "2: \"testing\"\n"
            "3: 0x3f800000\n"
            "4: 0x3ff0000000000000\n"
            "5 {\n  1: 1\n}\n"
            "6: \"\"\n"
            "7: 18446744073709551615\n"
            "8: \"\\001\\002\\377\"\n"
            "9: 5\n"
            "10: 1\n"
            "11: 0xdeadbeef\n"
            "12: 0x0102030405060708\n"
            "536870911: 18446744073709551615\n"
            "13 {\n  1: 2\n}\n");
}

// Bytes made by protoc from a schema, read back by the iterator.
TEST(FieldIterator, ReadsWhatProtocEncodes) {
  test::TempDir dir;
  dir.Write("m.proto",
            "syntax = \"proto2\";\n"
            "message M {\n"
            "  optional int32 a = 1;\n"
            "  optional sint64 b = 2;\n"
            "  optional string c = 3;\n"
            "  optional double d = 4;\n"
            "  optional fixed32 e = 5;\n"
            "  optional group G = 6 { optional int64 x = 1; optional bytes y = 2; }\n"
            "  optional bool f = 7;\n"
            "  optional sfixed64 h = 8;\n"
            "}\n");
  auto text = dir.Write("m.txt",
                        "a: -5 b: -300 c: \"h\\303\\251llo\" d: 2.5 e: 7 "
                        "G { x: 9 y: \"\\000\\001\" } f: true h: -2");
  auto bin = dir.path() / "m.bin";
  auto [rc, out] = test::RunCommand("cd " + dir.path().string() + " && protoc --proto_path=. --encode=M m.proto < " +
                                    text.string() + " > " + bin.string());
  ASSERT_EQ(rc, 0) << out;
  std::ifstream in(bin, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration. The iterator below hands out views into data, so the string must stay alive and
  // unchanged during the walk.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // Strict mode adds the check that the varints written by protoc, tags and lengths included, are
  // minimal.
  FieldIterator it(data, {.minimal_varints = true});
  SeenFields seen;
  int count = 0;
  while (true) {
    auto f = it.Next();
    ASSERT_TRUE(f) << f.error().Message();
    if (!*f) break;
    const Field& field = **f;
    // Once returns an Error, so false means that the number is new.
    ASSERT_FALSE(seen.Once(field.number));
    ++count;
    switch (field.number) {
      case 1: EXPECT_EQ(field.Int32().value(), -5); break;
      case 2: EXPECT_EQ(field.Sint64().value(), -300); break;
      case 3: EXPECT_EQ(field.Text().value(), "h\xc3\xa9llo"); break;
      case 4: EXPECT_EQ(field.Double().value(), 2.5); break;
      case 5: EXPECT_EQ(field.Fixed32().value(), 7u); break;
      case 6: {
        ASSERT_EQ(field.type, WireType::StartGroup);
        FieldIterator inner(field.bytes);
        // The first value() unwraps the Result, the second the optional that would be empty at the
        // end of the body.
        auto x = inner.Next().value().value();
        EXPECT_EQ(x.Int64().value(), 9);
        auto y = inner.Next().value().value();
        EXPECT_EQ(y.Payload().value().size(), 2u);
        // The body excludes the group's end tag, so the inner walk ends as a message does; an end
        // tag left in it would be refused as a lone one.
        EXPECT_FALSE(inner.Next().value());
        break;
      }
      case 7: EXPECT_TRUE(field.Bool().value()); break;
      // sfixed64 shares the fixed64 wire type, and the cast restores the sign.
      case 8: EXPECT_EQ(static_cast<std::int64_t>(field.Fixed64().value()), -2); break;
      default: ADD_FAILURE() << "unexpected field " << field.number;
    }
  }
  // The switch checks just the fields that arrive; the count catches one that is missing.
  EXPECT_EQ(count, 8);
}

// Field numbers cycle through 1, 2 and 3, and the second loop runs backwards so that each end tag
// matches the innermost open group. Neighbouring levels differ, so closing them in the wrong order
// would be refused. Depth 2 gives 0b 13 10 07 14 0c.
Bytes nestedGroups(int depth) {
  Bytes b;
  for (int i = 0; i < depth; ++i) AppendGroupStart(b, 1 + i % 3);
  AppendVarintField(b, 2, 7);
  for (int i = depth - 1; i >= 0; --i) AppendGroupEnd(b, 1 + i % 3);
  return b;
}

// The limit counts the outermost group: 10000 levels pass, and at 10001 the innermost start tag is
// refused.
TEST(Skip, GroupsNestTenThousandDeepAndNoDeeper) {
  for (auto [depth, ok] : {std::pair{kMaxGroupDepth, true}, std::pair{kMaxGroupDepth + 1, false}}) {
    Bytes b = nestedGroups(depth);
    // The field after the groups shows that skipping stops right behind the outermost end tag.
    AppendVarintField(b, 9, 1);
    FieldIterator it(b);
    auto f = it.Next();
    if (!ok) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(Is(f.error(), ErrGroupDepth)) << f.error().Message();
      continue;
    }
    ASSERT_TRUE(f && *f) << f.error().Message();
    EXPECT_EQ((*f)->type, WireType::StartGroup);
    auto next = it.Next();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->number, 9u);
  }
}

// Each row starts with a valid tag of field 3, and what varies is the value after it. The low
// three bits of the first byte choose the type: 0x18 is a varint, 0x1b a group start, 0x1c a group
// end. In the mismatch row, 0x24 ends group 4 while group 3 is open.
TEST(Skip, EveryWireTypeAndItsBreakage) {
  auto field = [](auto append) {
    Bytes b;
    append(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;
  } cases[] = {
      {"varint", field([](Bytes& b) { AppendVarintField(b, 3, 1ull << 40); }), Error()},
      {"fixed32", field([](Bytes& b) { AppendFixed32Field(b, 3, 1); }), Error()},
      {"fixed64", field([](Bytes& b) { AppendFixed64Field(b, 3, 1); }), Error()},
      {"bytes", field([](Bytes& b) { AppendStringField(b, 3, "abc"); }), Error()},
      {"group with every type", field([](Bytes& b) {
         // Field 3 appears again inside group 3 and group 5 is empty, so this shows that a group
         // is closed by its end tag, not by a number that recurs.
         AppendGroupStart(b, 3);
         AppendVarintField(b, 1, 1);
         AppendFixed32Field(b, 2, 1);
         AppendFixed64Field(b, 3, 1);
         AppendStringField(b, 4, "x");
         AppendGroupStart(b, 5);
         AppendGroupEnd(b, 5);
         AppendGroupEnd(b, 3);
       }),
       Error()},
      {"truncated fixed32", B({0x1d, 1, 2, 3}), ErrTruncated},
      {"truncated fixed64", B({0x19, 1, 2, 3, 4, 5, 6, 7}), ErrTruncated},
      {"length beyond end", B({0x1a, 0x04, 'a', 'b', 'c'}), ErrTruncated},
      {"huge length", B({0x1a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), ErrTruncated},
      {"truncated varint", B({0x18, 0x80}), ErrTruncated},
      {"unterminated group", B({0x1b, 0x08, 0x01}), ErrTruncated},
      {"mismatched end group", B({0x1b, 0x24}), ErrEndGroup},
      {"lone end group", B({0x1c}), ErrEndGroup},
      {"reserved type inside group", B({0x1b, 0x0e, 0x1c}), ErrReservedWireType},
      {"field zero inside group", B({0x1b, 0x00, 0x1c}), ErrFieldNumber},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto tag = r.ReadTag();
    // The tag must be accepted in the broken rows too, so that the refusal comes from SkipValue.
    ASSERT_TRUE(tag) << c.name;
    Error err = r.SkipValue(*tag);
    if (!c.want) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_TRUE(r.Done()) << c.name;
    } else {
      EXPECT_TRUE(Is(err, c.want)) << c.name << ": " << err.Message();
    }
  }
}

TEST(Skip, GroupBodyExcludesEndTagEvenWhenNotMinimal) {
  // End tag of field 3 written in two bytes (0x9c 0x00): valid, non-minimal.
  Bytes b = B({0x1b, 0x08, 0x05, 0x9c, 0x00, 0x20, 0x01});
  FieldIterator it(b);
  auto g = it.Next().value().value();
  // The body is 08 05. Measuring it back from the cursor with a one-byte end tag in mind would
  // give three bytes and include 0x9c.
  EXPECT_EQ(g.bytes.size(), 2u);
  EXPECT_EQ(it.Next().value().value().number, 4u);

  FieldIterator strict(b, {.minimal_varints = true});
  // The very first call fails, because Next walks the whole group before returning it and meets
  // the long end tag on the way.
  auto f = strict.Next();
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrVarintNotMinimal));
}

TEST(Field, TypedViewsRefuseWhatCodecsForbid) {
  Bytes b;
  AppendVarintField(b, 1, 1ull << 32);              // too big for uint32
  AppendInt64Field(b, 2, -7);                       // a negative int32 as sent
  AppendInt64Field(b, 3, -(1ll << 40));             // outside int32
  AppendVarintField(b, 4, 2);                       // not a bool
  AppendStringField(b, 5, "x");                     // not a varint
  AppendVarintField(b, 6, 1ull << 53);              // beyond 2^53-1
  std::vector<Field> fields;
  FieldIterator it(b);
  while (auto f = it.Next().value()) fields.push_back(*f);
  // Fields were pushed in the order written, so index i holds field number i + 1. Their byte views
  // still point into b.
  ASSERT_EQ(fields.size(), 6u);

  EXPECT_TRUE(Is(fields[0].Uint32().error(), ErrValueRange));
  // A refusal by one view leaves the field unchanged, so a wider view can still read it.
  EXPECT_EQ(fields[0].Uint64().value(), 1ull << 32);
  EXPECT_EQ(fields[1].Int32().value(), -7);
  EXPECT_TRUE(Is(fields[2].Int32().error(), ErrValueRange));
  EXPECT_EQ(fields[2].Int64().value(), -(1ll << 40));
  EXPECT_TRUE(Is(fields[3].Bool().error(), ErrValueRange));
  EXPECT_TRUE(Is(fields[4].Uint64().error(), ErrWrongWireType));
  EXPECT_TRUE(Is(fields[4].Double().error(), ErrWrongWireType));
  EXPECT_TRUE(Is(fields[0].Text().error(), ErrWrongWireType));
  EXPECT_TRUE(Is(fields[5].UintInRange(1, (1ull << 53) - 1).error(), ErrValueRange));
  // The upper bound is inclusive: 2^53 passes here and was refused above with a limit one lower.
  EXPECT_EQ(fields[5].UintInRange(1, 1ull << 53).value(), 1ull << 53);
}

TEST(FieldIterator, RepeatedFieldsAndStickyErrors) {
  Bytes b;
  AppendVarintField(b, 2000, 1);  // beyond the dense range of SeenFields
  AppendVarintField(b, 1, 1);
  AppendVarintField(b, 1, 2);
  AppendVarintField(b, 2000, 1);
  FieldIterator it(b);
  SeenFields seen;
  // Each of these four lines advances the iterator by one field, so their order follows the order
  // of the appends: 2000, 1, 1, 2000.
  EXPECT_FALSE(seen.Once(it.Next().value()->number));
  EXPECT_FALSE(seen.Once(it.Next().value()->number));
  EXPECT_TRUE(Is(seen.Once(it.Next().value()->number), ErrRepeatedField));
  EXPECT_TRUE(Is(seen.Once(it.Next().value()->number), ErrRepeatedField));
  EXPECT_TRUE(seen.Seen(2000));
  EXPECT_FALSE(seen.Seen(3));
  EXPECT_FALSE(it.Next().value());

  // Field 1 is whole; field 2 announces five bytes and has none.
  Bytes broken = B({0x08, 0x01, 0x12, 0x05});
  FieldIterator bad(broken);
  EXPECT_TRUE(bad.Next());
  auto e1 = bad.Next();
  ASSERT_FALSE(e1);
  EXPECT_TRUE(Is(e1.error(), ErrTruncated));
  // The failed read has already moved the cursor past the length, to the end of the data. Without
  // the stored error, this call would report the end of the message and the truncation would be
  // lost.
  auto e2 = bad.Next();
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error(), e1.error());
}

}  // namespace
}  // namespace qb::wire
