/*
 * These tests pin the exact bytes the JSON writer emits, since digests and signatures depend on
 * them. They feed strings, numbers, raw JSON and whole documents through AppendString, the
 * streaming Writer, Write and WriteSorted, and compare the result with literal text. The failure
 * cases check which error Finish returns, because the streaming calls themselves report nothing.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"

namespace qb::json {
namespace {

using namespace std::literals;

TEST(Writer, SortedCompactOrdersKeysByBytesAtEveryDepth) {
  Value v = *Parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"A":null},"\u00e9":0,"_":0,"B":0})");
  // Byte order puts B (0x42) before _ (0x5f), a (0x61) and b (0x62). The accented key comes last
  // because its first UTF-8 byte is 0xc3.
  EXPECT_EQ(*WriteSorted(v), "{\"B\":0,\"_\":0,\"a\":{\"A\":null,\"z\":[{\"x\":2,\"y\":1}]},\"b\":1,\"\u00e9\":0}");
  // Document order is kept unless asked.
  EXPECT_EQ(*Write(v), "{\"b\":1,\"a\":{\"z\":[{\"y\":1,\"x\":2}],\"A\":null},\"\u00e9\":0,\"_\":0,\"B\":0}");
}

TEST(Writer, SortedIsStableForRepeatedKeys) {
  ReadOptions o;
  o.allow_duplicate_keys = true;
  Value v = *Parse(R"({"b":1,"a":2,"b":0,"a":1})", o);
  // Only keys are compared: both a members move to the front but stay 2 then 1, and the b members
  // stay 1 then 0.
  EXPECT_EQ(*WriteSorted(v), R"({"a":2,"a":1,"b":1,"b":0})");
}

TEST(Writer, RFC8785StringsEscapeOnlyWhatTheyMust) {
  std::string out;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the call succeeded.
  ASSERT_FALSE(AppendString(out, "<&> \u2028\u2029 \x7f \"\\ \b\f\n\r\t \x01\x1f /", StringStyle::kRFC8785));
  EXPECT_EQ(out, "\"<&> \u2028\u2029 \x7f \\\"\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f /\"");
  std::string bad;
  Error err = AppendString(bad, "ok\xff", StringStyle::kRFC8785);
  EXPECT_TRUE(Is(err, ErrInvalidString));
  // The Go styles repair instead.
  std::string go;
  EXPECT_FALSE(AppendString(go, "ok\xff", StringStyle::kGo));
  EXPECT_EQ(go, R"("ok\ufffd")");
}

// Runs of plain text are skipped eight bytes at a time; a byte that needs
// attention must be found wherever it falls in such a word.
TEST(Writer, StringsEscapeAtEveryOffsetOfALongRun) {
  struct Case {
    std::string_view byte;
    StringStyle style;
    std::string_view written;
  };
  const Case cases[] = {
      {"\"", StringStyle::kRFC8785, "\\\""},     {"\\", StringStyle::kRFC8785, "\\\\"},
      {"\n", StringStyle::kRFC8785, "\\n"},        {"\x1f", StringStyle::kRFC8785, "\\u001f"},
      {"\x7f", StringStyle::kRFC8785, "\x7f"},      {"<", StringStyle::kRFC8785, "<"},
      {"<", StringStyle::kGo, "\\u003c"},           {"&", StringStyle::kGo, "\\u0026"},
      {">", StringStyle::kGoNoHTML, ">"},          {"\xc3\xa9", StringStyle::kRFC8785, "\xc3\xa9"},
      {"\xe2\x80\xa8", StringStyle::kGo, "\\u2028"}, {"\xff", StringStyle::kGo, "\\ufffd"},
  };
  for (const Case& c : cases) {
    // With 19 plain bytes around it, the tested byte moves from offset 0 to 17, so it meets each
    // of the eight positions in a word at least twice and always has plain text after it.
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string head(before, 'a'), tail(19 - before, 'b');
      std::string out;
      ASSERT_FALSE(AppendString(out, head + std::string(c.byte) + tail, c.style));
      EXPECT_EQ(out, "\"" + head + std::string(c.written) + tail + "\"") << before;
    }
  }
  std::string bad;
  EXPECT_TRUE(Is(AppendString(bad, std::string(13, 'a') + "\xff" + std::string(5, 'a'), StringStyle::kRFC8785),
                 ErrInvalidString));
}

TEST(Writer, RefusesWhatGoRefuses) {
  for (double f : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    // A valid value goes in first, so the failed Finish below also shows that text already written
    // is not handed out.
    w.Int(1);
    w.Double(f);
    w.Int(2);  // ignored once an error is recorded
    w.EndArray();
    Result<std::string> r = w.Finish();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnsupportedValue));
  }
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()).error().Message(), "json: unsupported value: -Inf");
  for (const char* text : {"", "01", "1.", "+1", " 1", "0x10", "NaN", "1e"}) {
    Writer w;
    w.NumberText(text);
    EXPECT_TRUE(Is(w.Finish().error(), ErrInvalidNumber)) << text;
  }
  Writer w;
  // The object alone would be valid; the trailing x makes the text more than one value.
  w.Raw(R"({"a":1} x)");
  EXPECT_TRUE(Is(w.Finish().error(), ErrInvalidRaw));
}

TEST(Writer, RawKeepsTheSendersBytesButGosEscapes) {
  Writer w;
  w.BeginObject();
  w.Key("raw");
  // The sender's spelling must survive: the escaped A, the trailing zero of 1.50, the escaped
  // slash, both dup members and even the invalid byte 0xff, which String would have replaced.
  w.Raw(" {\"k\\u0041\" : [ 1.50 , \"<\xe2\x80\xa8\\/\" ], \"dup\":1, \"dup\":2, \"bad\":\"\xff\"} ");
  w.Key("n");
  w.Int(-3);
  w.EndObject();
  EXPECT_EQ(*w.Finish(), "{\"raw\":{\"k\\u0041\":[1.50,\"\\u003c\\u2028\\/\"],\"dup\":1,\"dup\":2,\"bad\":\"\xff\"},\"n\":-3}");

  WriteOptions no_html;
  no_html.strings = StringStyle::kGoNoHTML;
  Writer plain(no_html);
  plain.Raw("\"<\xe2\x80\xa8>\"");
  EXPECT_EQ(*plain.Finish(), "\"<\xe2\x80\xa8>\"");
}

TEST(Writer, StreamingMatchesTheDocumentWriter) {
  WriteOptions indent;
  indent.indent = true;
  Writer w(indent);
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Int(std::numeric_limits<int64_t>::min());
  w.Float(0.1f);
  // The float is widened to 64 bits first, so its shortest text needs the digits
  // 0.10000000149011612, while Float stops at 0.1.
  w.Double(0.1f);
  w.Bool(false);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("s");
  w.String("x");
  w.EndObject();
  std::string text = *w.Finish();
  EXPECT_EQ(text,
            "{\n  \"list\": [\n    18446744073709551615,\n    -9223372036854775808,\n    0.1,\n"
            "    0.10000000149011612,\n    false,\n    null,\n    {}\n  ],\n  \"s\": \"x\"\n}");
  // Parsing the streamed text and writing it again must reproduce it, including both 64-bit
  // extremes, which a double could not hold exactly.
  EXPECT_EQ(*Write(*Parse(text), indent), text);
}

TEST(Writer, ReportsMisuse) {
  Writer unbalanced;
  unbalanced.BeginArray();
  EXPECT_FALSE(unbalanced.Finish());
  Writer key_in_array;
  key_in_array.BeginArray();
  key_in_array.Key("k");
  EXPECT_FALSE(key_in_array.Finish());
  Writer extra_close;
  extra_close.EndObject();
  EXPECT_FALSE(extra_close.Finish());
}

}  // namespace
}  // namespace qb::json
