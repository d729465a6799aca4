/*
 * Checks the identifier tests, the text rule and the field readers against payloads encoded on the
 * spot. Small builders encode one field each and cat joins them, so a case controls order, repeats
 * and wire types. The storage tests go through readStorage, whose consumer copies what it is
 * handed into a Seen; the policy test fills in FieldRules itself and calls readFields. An Error
 * tests true when it holds a failure, so EXPECT_FALSE around a reader call means that the payload
 * was accepted.
 */
#include "desktop/ipc/message_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wire/wire.h"

namespace qb::desktop::ipc {
namespace {

TEST(IdentifierStrength, ThreeStrengths) {
  // The flags run from weakest to strictest check. An id that passes a later one must pass those
  // before it, so no row has a true after a false.
  struct Case {
    std::string id;
    bool length, canonical, v7;
  };
  // Counting from 0, byte 14 carries the version and byte 19 the variant, which must be 8, 9, a or
  // b. Rows fail one property at a time: the braces replace two digits and keep the length at 36,
  // while dropping the four dashes leaves 32.
  const std::vector<Case> cases = {
      {"0190f5b2-7c3d-7a4e-8f00-0123456789ab", true, true, true},
      // Version 4: canonical, not version 7.
      {"0190f5b2-7c3d-4a4e-8f00-0123456789ab", true, true, false},
      // Version 7 without the standard variant.
      {"0190f5b2-7c3d-7a4e-cf00-0123456789ab", true, true, false},
      {"0190F5B2-7C3D-7A4E-8F00-0123456789AB", true, false, false},
      {"0190f5b2x7c3d-7a4e-8f00-0123456789ab", true, false, false},
      {"{190f5b2-7c3d-7a4e-8f00-0123456789a}", true, false, false},
      {"0190f5b27c3d7a4e8f000123456789ab", false, false, false},
      {"0190f5b2-7c3d-7a4e-8f00-0123456789abc", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasUUIDTextLength(c.id), c.length) << c.id;
    EXPECT_EQ(isCanonicalUUID(c.id), c.canonical) << c.id;
    EXPECT_EQ(isUUIDv7(c.id), c.v7) << c.id;
  }
}

TEST(FieldText, RefusesControlsAndBrokenUTF8) {
  EXPECT_TRUE(validFieldText(""));
  EXPECT_TRUE(validFieldText("C:\\Games \xc3\xa9t\xc3\xa9"));
  EXPECT_TRUE(validFieldText("\xc2\x85"));  // U+0085 is above U+007F: allowed
  EXPECT_FALSE(validFieldText("a\tb"));
  // The explicit length keeps the zero byte inside the string. Built from the bare literal it
  // would end after "a" and pass.
  EXPECT_FALSE(validFieldText(std::string("a\0b", 3)));
  EXPECT_FALSE(validFieldText("\x7f"));
  EXPECT_FALSE(validFieldText("\x1f"));
  EXPECT_FALSE(validFieldText("\xff"));
  // A lead byte with no continuation byte after it, whereas 0xff above can't occur anywhere in
  // UTF-8.
  EXPECT_FALSE(validFieldText("\xc3"));
  EXPECT_FALSE(validFieldText("\xed\xa0\x80"));  // a surrogate
}

Bytes textField(std::uint32_t n, std::string_view v) {
  Bytes out;
  wire::AppendStringField(out, n, v);
  return out;
}
Bytes varintField(std::uint32_t n, std::uint64_t v) {
  Bytes out;
  wire::AppendVarintField(out, n, v);
  return out;
}
// Joins in the given order, which matters because the readers walk fields as they arrive.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The vectors grow together, one entry per consumer call, so an index names the same field in
// each. A varint adds an empty text.
struct Seen {
  std::vector<std::uint32_t> numbers;
  std::vector<std::string> texts;
  std::vector<std::uint64_t> values;
};

Error readStorage(const Bytes& payload, std::uint32_t highest, std::initializer_list<std::uint32_t> varints,
                  Seen& seen) {
  // This consumer refuses nothing, so an error from readStorage comes from the reader itself.
  return storageFields(payload, highest, varints, [&](const MessageField& f) -> Error {
    seen.numbers.push_back(f.number);
    // Copied because f.text is a view into the payload, which may be a temporary that is gone when
    // the caller looks at seen.
    seen.texts.emplace_back(f.text);
    seen.values.push_back(f.value);
    return {};
  });
}

TEST(StorageFields, HandsListedFieldsInOrderAndSkipsHigherOnes) {
  Bytes group;
  wire::AppendGroupStart(group, 9);
  // Number 1 is listed as a text at the top level. Inside the skipped group it must not count, or
  // this varint would make the payload malformed.
  wire::AppendVarintField(group, 1, 5);
  wire::AppendGroupEnd(group, 9);
  Bytes fixed;
  wire::AppendFixed64Field(fixed, 7, 1);
  // The listed fields come as 2, 3, 1 to show wire order rather than numeric order. Field 5 holds
  // a tab, which the text rule would refuse if it looked at skipped fields.
  const Bytes payload = cat({textField(2, "b"), varintField(3, 42), group, fixed,
                             textField(5, "\t not checked"), textField(1, "a")});
  Seen seen;
  ASSERT_FALSE(readStorage(payload, 4, {3}, seen));
  EXPECT_EQ(seen.numbers, (std::vector<std::uint32_t>{2, 3, 1}));
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"b", "", "a"}));
  EXPECT_EQ(seen.values[1], 42u);
}

TEST(StorageFields, RefusesWhatTheMessageForbids) {
  Bytes truncated = textField(1, "abc");
  // The length still says 3 but two bytes follow.
  truncated.pop_back();
  Bytes deep;
  for (int i = 0; i < 10001; ++i) wire::AppendGroupStart(deep, 9);
  for (int i = 0; i < 10001; ++i) wire::AppendGroupEnd(deep, 9);
  Bytes lone_end;
  wire::AppendGroupEnd(lone_end, 9);
  Bytes fixed_listed;
  wire::AppendFixed32Field(fixed_listed, 3, 1);
  // Field number 0 with a length-delimited type and length 0: complete in every other way, so the
  // number alone is at fault.
  const Bytes field_zero = {0x02, 0x00};

  struct Case {
    const char* name;
    Bytes payload;
  };
  // The first case is one byte over the cap: 1 tag byte, 2 length bytes and 8190 of text make
  // 8193.
  const std::vector<Case> cases = {
      {"over 8192 bytes", textField(1, std::string(8190, 'a'))},
      {"repeated text", cat({textField(1, "a"), textField(1, "a")})},
      {"repeated varint", cat({varintField(3, 1), varintField(3, 1)})},
      {"text as varint", varintField(1, 1)},
      {"varint as text", textField(3, "1")},
      {"fixed32 listed", fixed_listed},
      {"tab in text", textField(2, "a\tb")},
      {"DEL in text", textField(2, "\x7f")},
      {"broken UTF-8", textField(2, "\xc3")},
      {"truncated", truncated},
      {"field number 0", field_zero},
      {"groups too deep", deep},
      {"lone end group", lone_end},
  };
  for (const Case& c : cases) {
    Seen seen;
    EXPECT_EQ(readStorage(c.payload, 4, {3}, seen), ErrMalformedEnvelope) << c.name;
  }
  // 8192 bytes exactly is read.
  Seen seen;
  // One tag byte, two length bytes and 8189 of text, 8192 in all; the next check confirms that
  // sum.
  EXPECT_FALSE(readStorage(textField(1, std::string(8189, 'a')), 4, {3}, seen));
  EXPECT_EQ(textField(1, std::string(8189, 'a')).size(), 8192u);
}

TEST(StorageFields, ConsumerRefusalStopsTheWalkUnchanged) {
  const Error refusal = Error::New("refused by the codec");
  int calls = 0;
  // Both fields are acceptable to the reader, so the first error can only be the consumer's. One
  // call shows that field 1 was not handed over either.
  Bytes payload = cat({varintField(2, 7), textField(1, "a")});
  payload.push_back(0xff);  // broken, but never reached
  Error err = repositoryFields(payload, {2}, [&](const MessageField&) -> Error {
    ++calls;
    return refusal;
  });
  EXPECT_EQ(err, refusal);
  EXPECT_EQ(calls, 1);
}

TEST(ReadFields, UnlistedAndRepeatedPolicies) {
  const std::array<FieldRule, 2> table = {FieldRule{1, FieldWire::Text}, FieldRule{2, FieldWire::Varint}};
  // Builds the rules afresh for each call and leaves maximumBytes at 0. The fields span only views
  // table, which therefore has to outlive the call.
  auto read = [&](const Bytes& payload, UnlistedFields unlisted, RepeatedFields repeated, TextCheck text,
                  std::vector<std::string>* texts = nullptr) {
    FieldRules rules;
    rules.fields = table;
    rules.unlisted = unlisted;
    rules.repeated = repeated;
    rules.text = text;
    return readFields(payload, rules, [&](const MessageField& f) -> Error {
      if (texts != nullptr && f.number == 1) texts->emplace_back(f.text);
      return {};
    });
  };
  using U = UnlistedFields;
  using R = RepeatedFields;
  using T = TextCheck;
  const Bytes unknown_text = textField(7, "x");
  const Bytes unknown_varint = varintField(7, 1);
  // Number 7 is absent from the table. Trying it as a varint and as a text separates the policies:
  // Refuse rejects both, IgnoreLengthDelimited just the varint.
  EXPECT_FALSE(read(unknown_varint, U::Skip, R::Refuse, T::None));
  EXPECT_EQ(read(unknown_varint, U::Refuse, R::Refuse, T::None), ErrMalformedEnvelope);
  EXPECT_EQ(read(unknown_text, U::Refuse, R::Refuse, T::None), ErrMalformedEnvelope);
  EXPECT_FALSE(read(unknown_text, U::IgnoreLengthDelimited, R::Refuse, T::None));
  EXPECT_EQ(read(unknown_varint, U::IgnoreLengthDelimited, R::Refuse, T::None), ErrMalformedEnvelope);

  std::vector<std::string> texts;
  EXPECT_FALSE(read(cat({textField(1, "a"), textField(1, "b")}), U::Skip, R::Allow, T::None, &texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));

  // Breaks both text rules at once, by 0xff and by the tab. The later "\tz" has the tab alone,
  // which UTF8 accepts and NoControls refuses.
  const Bytes raw = textField(1, "\xff\tz");
  EXPECT_FALSE(read(raw, U::Skip, R::Refuse, T::None));
  EXPECT_EQ(read(raw, U::Skip, R::Refuse, T::UTF8), ErrMalformedEnvelope);
  EXPECT_FALSE(read(textField(1, "\tz"), U::Skip, R::Refuse, T::UTF8));
  EXPECT_EQ(read(textField(1, "\tz"), U::Skip, R::Refuse, T::NoControls), ErrMalformedEnvelope);

  // A cap of 0 sets none; a set cap is exact.
  FieldRules capped;
  capped.fields = table;
  capped.maximumBytes = 2;
  auto none = [](const MessageField&) -> Error { return {}; };
  // Value 1 encodes as 0x10 0x01, exactly the 2 bytes allowed. Value 300 needs two value bytes, so
  // the next payload is 3 long and is refused.
  EXPECT_FALSE(readFields(varintField(2, 1), capped, none));
  EXPECT_EQ(readFields(varintField(2, 300), capped, none), ErrMalformedEnvelope);
}

}  // namespace
}  // namespace qb::desktop::ipc
