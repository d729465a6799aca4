/*
 * Feeds short texts to Parse and checks both halves of its contract. A refusal must carry the
 * right sentinel, found with Is, and a ReadError whose offset points at the fault; an accepted
 * text is checked through the Value's accessors, its source offsets, or by writing it back with
 * Write. Most tests build their own ReadOptions to move one limit or mode, and the others rely on
 * the defaults, so changing a default changes what they prove. One test calls the internal GoQuote
 * directly, since the duplicate-key message is built from it.
 */
#include "base/json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/internal.h"
#include "base/json/writer.h"

namespace qb::json {
namespace {

using namespace std::literals;

// Opens n arrays at once, so nested(2) is "[[]]". The innermost is empty, and parseDocument
// completes an empty container without pushing a frame for it.
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The text is an owned std::string because some cases contain a NUL or are built at run time. The
// offset counts bytes of that text from zero.
struct Refusal {
  std::string_view name;
  std::string text;
  const Error* sentinel;
  std::size_t offset;
};

// The offset follows the kind of fault. A duplicate is reported at the opening quote of the
// repeated key, a bad surrogate at its backslash, excess depth at the bracket that goes too far,
// and a syntax error at the byte that cannot continue or at the end of the text. "01" counts as
// trailing data because the number ends after its leading zero, leaving the 1 at offset 1.
TEST(Reader, RefusesWhatStrictReadingForbids) {
  const Refusal cases[] = {
      {"duplicate key", R"({"a":1,"b":2,"a":3})", &ErrDuplicateKey, 13},
      {"duplicate key after escapes", R"({"a":1,"\u0061":2})", &ErrDuplicateKey, 7},
      {"duplicate key nested", R"({"o":{"x":1,"x":1}})", &ErrDuplicateKey, 12},
      {"duplicate among many keys",
       R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"k3":1})", &ErrDuplicateKey, 71},
      {"second value", "{} {}", &ErrTrailingData, 3},
      {"trailing garbage", "1 x", &ErrTrailingData, 2},
      {"trailing comma", "[1,]", &ErrSyntax, 3},
      {"trailing NUL", "true\0"s, &ErrTrailingData, 4},
      {"depth 65", nested(65), &ErrTooDeep, 64},
      {"depth 65 of objects", std::string(64, '[') + "{}" + std::string(64, ']'), &ErrTooDeep, 64},
      {"invalid byte", "\"a\xff\"", &ErrInvalidUTF8, 2},
      {"encoded surrogate", "\"\xed\xa0\x80\"", &ErrInvalidUTF8, 1},
      {"overlong", "\"\xc0\xaf\"", &ErrInvalidUTF8, 1},
      {"truncated sequence", "\"\xe2\x82\"", &ErrInvalidUTF8, 1},
      {"invalid byte in key", "{\"\xff\":1}", &ErrInvalidUTF8, 2},
      {"lone high surrogate", R"("\ud800")", &ErrInvalidUTF8, 1},
      {"lone low surrogate", R"("\udc00")", &ErrInvalidUTF8, 1},
      {"high then non-surrogate", R"("\ud800\u0041")", &ErrInvalidUTF8, 1},
      {"two highs", R"("x\ud800\ud800\udc00")", &ErrInvalidUTF8, 2},
      {"reversed pair", R"("\udc00\ud800")", &ErrInvalidUTF8, 1},
      {"empty input", "", &ErrSyntax, 0},
      {"only space", " \n", &ErrSyntax, 2},
      {"byte order mark", "\xef\xbb\xbf{}", &ErrSyntax, 0},
      {"control character in string", "\"a\nb\"", &ErrSyntax, 2},
      {"bad escape", R"("\x")", &ErrSyntax, 2},
      {"short unicode escape", R"("\u12")", &ErrSyntax, 5},
      {"unterminated string", R"("abc)", &ErrSyntax, 4},
      {"leading zero", "01", &ErrTrailingData, 1},
      {"bare minus", "-", &ErrSyntax, 1},
      {"no fraction digits", "1.", &ErrSyntax, 2},
      {"no exponent digits", "1e+", &ErrSyntax, 3},
      {"plus sign", "+1", &ErrSyntax, 0},
      {"NaN", "NaN", &ErrSyntax, 0},
      {"single quotes", "'a'", &ErrSyntax, 0},
      {"bad literal", "tru", &ErrSyntax, 3},
      {"key not a string", "{1:2}", &ErrSyntax, 1},
      {"missing colon", R"({"a" 1})", &ErrSyntax, 5},
      {"comment", "[1 /* c */]", &ErrSyntax, 3},
  };
  for (const Refusal& c : cases) {
    Result<Value> v = Parse(c.text);
    // ASSERT leaves the whole test on failure, so error() is not asked of a successful result; the
    // cases after it do not run.
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(Is(v.error(), *c.sentinel)) << c.name << ": " << v.error().Message();
    const ReadError* info = As<ReadError>(v.error());
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->offset, c.offset) << c.name << ": " << v.error().Message();
  }
}

// Whole messages are compared, so any rewording in the reader shows here. In "tRue" the first
// letter already selected the literal, which is why the message can name the word and the letter
// it expected.
TEST(Reader, MessagesFollowGo) {
  EXPECT_EQ(Parse("{} {}").error().Message(), "invalid character '{' after top-level value");
  EXPECT_EQ(Parse("[1,]").error().Message(), "invalid character ']' looking for beginning of value");
  EXPECT_EQ(Parse("[1").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(Parse("tRue").error().Message(), "invalid character 'R' in literal true (expecting 'r')");
  EXPECT_EQ(Parse(R"({"a":1,"a":2})").error().Message(), R"(json: duplicate key "a")");
  EXPECT_EQ(Parse(nested(65)).error().Message(), "json: exceeded max depth");
}

// A text in a message as Go's %q quotes it: a valid character as it is,
// a byte that is not UTF-8 as \xHH.
TEST(Reader, MessagesQuoteTextAsGoDoes) {
  // The text with a NUL is given its length of 6, since the constructor from a plain C string
  // would stop at the NUL after three bytes.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\n\r\t\0\x1f\x7f", 6), R"("\n\r\t\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad \xff end", R"("bad \xff end")"},
      {"cut \xe6\x97", R"("cut \xe6\x97")"},
      {"tail \xc3", R"("tail \xc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::GoQuote(c.text), c.want) << c.want;
}

// The limit is tested against the open containers plus the new one, before the reader knows
// whether that one is empty. So an empty innermost array counts like the non-empty object in the
// second case, which does take a frame.
TEST(Reader, DepthLimitIsTheCallers) {
  EXPECT_TRUE(Parse(nested(64)));
  EXPECT_TRUE(Parse(std::string(63, '[') + R"({"a":1})" + std::string(63, ']')));
  ReadOptions two;
  two.max_depth = 2;
  EXPECT_TRUE(Parse("[[1]]", two));
  EXPECT_TRUE(Is(Parse("[[[1]]]", two).error(), ErrTooDeep));
  // With a limit of zero a scalar still passes, because only '[' and '{' reach the depth check;
  // "[]" fails as 0 + 1 > 0.
  ReadOptions none;
  none.max_depth = 0;
  EXPECT_TRUE(Parse("\"scalar\"", none));
  EXPECT_TRUE(Is(Parse("[]", none).error(), ErrTooDeep));
  // Works at this depth because parseDocument keeps its own stack of frames; a recursive reader
  // would use thread stack for each level.
  ReadOptions deep;
  deep.max_depth = 10000;
  EXPECT_TRUE(Parse(nested(10000), deep));
}

// The first text is exactly 8 bytes and passes, as only a longer one is refused. The second has 9,
// and its extra space counts although it means nothing to the document.
TEST(Reader, SizeLimitIsCheckedFirst) {
  ReadOptions o;
  o.max_bytes = 8;
  EXPECT_TRUE(Parse("[1,2,3] ", o));
  Result<Value> v = Parse("[1,2,3]  ", o);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrTooLarge));
  // Even when the text would not parse: nothing past the cap is looked at.
  EXPECT_TRUE(Is(Parse("{{{{{{{{{{", o).error(), ErrTooLarge));
}

TEST(Reader, AllowsDuplicatesWhenAskedAndKeepsThemInOrder) {
  ReadOptions o;
  o.allow_duplicate_keys = true;
  Result<Value> v = Parse(R"({"a":1,"b":2,"a":3})", o);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object().size(), 3u);
  EXPECT_EQ(v->object()[0].key, "a");
  EXPECT_EQ(v->object()[2].value.number_text(), "3");
  // Find returns the last of the repeated members, while object() and Write still show all three
  // in input order.
  EXPECT_EQ(v->Find("a")->number_text(), "3");
  EXPECT_EQ(*Write(*v), R"({"a":1,"b":2,"a":3})");
}

// The quoted "null" is an ordinary string and stays allowed. The offset is 8, where the literal
// begins, because parseScalar saves that position before parseLiteral moves past the word.
TEST(Reader, RefusesNullWhenAsked) {
  ReadOptions o;
  o.allow_null = false;
  EXPECT_TRUE(Parse(R"({"a":[1,"null"]})", o));
  Result<Value> v = Parse(R"({"a":[1,null]})", o);
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrNullValue));
  EXPECT_EQ(As<ReadError>(v.error())->offset, 8u);
}

// Going through a double would lose the final zero of 1.50 and the low digits of the long integer.
// The spaces around the document are not kept, so the written text lacks them.
TEST(Reader, KeepsNumbersAsTextAndMembersInOrder) {
  Result<Value> v = Parse(R"( {"z":1.50,"a":-0,"m":1E+2,"big":123456789012345678901234567890} )");
  ASSERT_TRUE(v);
  const Value::Object& o = v->object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "z");
  EXPECT_EQ(o[0].value.number_text(), "1.50");
  EXPECT_EQ(o[1].value.number_text(), "-0");
  EXPECT_EQ(o[2].value.number_text(), "1E+2");
  EXPECT_EQ(o[3].value.number_text(), "123456789012345678901234567890");
  EXPECT_EQ(*Write(*v), R"({"z":1.50,"a":-0,"m":1E+2,"big":123456789012345678901234567890})");
}

TEST(Reader, DecodesEscapes) {
  Result<Value> v = Parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00\u0000")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string_value(), "\"\\/\b\f\n\r\tA\u00e9\u20ac\U0001F600"s + '\0');
}

// Plain runs of a string are read eight bytes at a time; an escape, a
// control or a multi-byte character must be seen wherever it falls.
TEST(Reader, StringsAreReadAtEveryOffsetOfALongRun) {
  // Each text with a tail has 19 plain bytes around the special one, which moves through positions
  // 0 to 17. That covers every place in two eight-byte steps and the start of a third.
  for (std::size_t before = 0; before < 18; ++before) {
    const std::string head(before, 'a'), tail(19 - before, 'b');
    EXPECT_EQ(Parse("\"" + head + "\\n" + tail + "\"")->string_value(), head + "\n" + tail);
    EXPECT_EQ(Parse("\"" + head + "\xe4\xb8\xad" + tail + "\"")->string_value(), head + "\xe4\xb8\xad" + tail);
    EXPECT_EQ(Parse("\"" + head + "\"")->string_value(), head);
    Result<Value> control = Parse("\"" + head + "\x01" + tail + "\"");
    ASSERT_FALSE(control);
    // One more than the run, for the opening quote.
    EXPECT_EQ(As<ReadError>(control.error())->offset, before + 1);
    EXPECT_TRUE(Is(Parse("\"" + head + "\xff" + tail + "\"").error(), ErrInvalidUTF8));
  }
}

TEST(Reader, LenientModeReplacesOnlyInsideStrings) {
  ReadOptions o;
  o.utf8 = UTF8Mode::kReplace;
  Result<Value> v = Parse("{\"k\xff\":\"\\ud800x\"}", o);
  ASSERT_TRUE(v);
  // Keys go through the same parseString as values, so they are repaired too.
  EXPECT_EQ(v->object()[0].key, "k\uFFFD");
  // The x survives because a high half without a low half after it consumes only its own six
  // bytes.
  EXPECT_EQ(v->object()[0].value.string_value(), "\uFFFDx");
  // Outside a string a bad byte is a syntax error in either mode.
  EXPECT_TRUE(Is(Parse("[1,\xff]", o).error(), ErrSyntax));
  // Keys repaired to the same text are duplicates.
  EXPECT_TRUE(Is(Parse("{\"\xfe\":1,\"\xff\":2}", o).error(), ErrDuplicateKey));
}

TEST(Reader, RecordsSourceOffsets) {
  std::string text = R"( {"a" : [1, "x"] , "b":{}} )";
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v);
  // The end offset is one past the last byte, so the difference is the length. Offsets have
  // meaning only against the text that was parsed.
  auto src = [&](const Value& x) {
    return text.substr(x.source_begin(), x.source_end() - x.source_begin());
  };
  EXPECT_EQ(src(*v), R"({"a" : [1, "x"] , "b":{}})");
  EXPECT_EQ(src(*v->Find("a")), R"([1, "x"])");
  // The range of a string includes its quotes, unlike string_value().
  EXPECT_EQ(src(v->Find("a")->array()[1]), R"("x")");
  EXPECT_EQ(src(*v->Find("b")), "{}");
}

}  // namespace
}  // namespace qb::json
