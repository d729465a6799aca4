// The writer and the typed decoder against tables that Go's own
// encoding/json produced (tests/json_golden/gen.go).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string_view>

#include "base/json/internal.h"
#include "base/json/json.h"

namespace qb::json {
namespace {

using namespace std::literals;

// These row types must be declared before golden.inc is included, since its tables are made of
// them. go_no_html is the same text written without escaping <, > and &.
struct GoldenString {
  std::string_view input, go, go_no_html;
};
// The value travels as its bit pattern, so no decimal conversion can alter it on the way. With
// size 32 only the low 32 bits are used.
struct GoldenFloat {
  uint64_t bits;
  int size;
  std::string_view go;
};
struct GoldenRecord {
  std::string_view compact, indented;
};
struct GoldenIndent {
  std::string_view compact, indented;
};
// One input with two expectations: the string after lenient reading, and that string marshaled
// again.
struct GoldenLenient {
  std::string_view text, decoded, remarshaled;
};
// type selects the C++ type to decode into, and value is compared only when ok is set. For floats
// it is the bit pattern in hexadecimal, otherwise the decimal number.
struct GoldenNumber {
  std::string_view type, text;
  bool ok;
  std::string_view value;
};
struct GoldenFold {
  std::string_view text, remarshaled;
};

#include "base/json/testdata/golden.inc"

// The records of gen.go, declared the same way.
struct Inner {
  std::string name;
  int32_t count = 0;
};
QB_JSON_FIELDS(Inner, field("name", &Inner::name), field("count", &Inner::count, omitempty));

// Several members come in groups that differ only in their field options, such as opt and
// opt_null, or tags, nil_list and omit_list, so each way of writing an absent value has its own
// place.
struct Record {
  std::string id;
  bool flag = false;
  int8_t i8 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  float f32 = 0;
  std::optional<std::string> opt;
  std::optional<std::string> opt_null;
  std::vector<std::string> tags;
  std::vector<std::string> nil_list;
  std::vector<std::string> omit_list;
  Bytes data;
  std::array<uint8_t, 4> digest{};
  Time when;
  Inner inner;
  std::optional<Inner> inner_ptr;
  std::vector<Inner> items;
  std::map<std::string, int> labels;
  RawJSON raw;
  std::string empty;
  int zero = 0;
  std::map<std::string, std::vector<bool>> nested;
  Bytes nil_data;
  std::vector<Inner> nil_items;
  std::map<std::string, int> nil_labels;
};
// The output is compared with the golden text byte for byte, so the order and the options here are
// part of the expectation.
QB_JSON_FIELDS(Record, field("id", &Record::id), field("flag", &Record::flag), field("i8", &Record::i8),
               field("u64", &Record::u64), field("i64", &Record::i64), field("f64", &Record::f64),
               field("f32", &Record::f32), field("opt", &Record::opt, omitempty),
               field("opt_null", &Record::opt_null), field("tags", &Record::tags),
               field("nil_list", &Record::nil_list, nullempty),
               field("omit_list", &Record::omit_list, omitempty), field("data", &Record::data),
               field("digest", &Record::digest), field("when", &Record::when), field("inner", &Record::inner),
               field("inner_ptr", &Record::inner_ptr, omitempty), field("items", &Record::items),
               field("labels", &Record::labels), field("raw", &Record::raw),
               field("empty", &Record::empty, omitempty), field("zero", &Record::zero, omitempty),
               field("nested", &Record::nested, omitempty), field("nil_data", &Record::nil_data, nullempty),
               field("nil_items", &Record::nil_items, nullempty),
               field("nil_labels", &Record::nil_labels, nullempty));

// Gives the records in the order of kGoldenRecords, which is matched by index: all defaults, every
// member set, then times and small numbers.
std::vector<Record> goldenRecords() {
  // Sized at once, so the references taken into it below stay valid; growing the vector later
  // could leave them dangling.
  std::vector<Record> out(3);
  Record& r = out[1];
  r.id = "rec-1 \u2028 <&>";
  r.flag = true;
  r.i8 = -128;
  r.u64 = std::numeric_limits<uint64_t>::max();
  r.i64 = std::numeric_limits<int64_t>::min();
  // Go changes to exponent form at 1e21 and, on the small side, below 1e-6, which the 1e-7 of the
  // third record covers.
  r.f64 = 1e21;
  // A float must be formatted as 32 bits: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  r.f32 = 0.1f;
  r.opt = "opt <value>";
  r.opt_null = "opt <value>";
  // The last tag is one NUL byte. It needs the count constructor, since a literal "\0" converted
  // to std::string would be empty.
  r.tags = {"a", "", std::string(1, '\0')};
  r.omit_list = {"x"};
  r.data = {0, 1, 2, 0xfe, 0xff};
  r.digest = {1, 2, 3, 255};
  r.when = Time(std::chrono::seconds(1714558830)) + std::chrono::milliseconds(500);
  r.inner = {"in", 7};
  r.inner_ptr = Inner{"ptr", 0};
  r.items = {{"i1", 0}, {"i2", -3}};
  // std::map orders keys by byte, as Go does when it writes a map: <, Alpha, alpha, zeta.
  r.labels = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}, {"<", 4}};
  r.raw.text = R"({"b" : [1, 2.50, "x<y"], "a":{}})";
  r.empty = "not empty";
  r.zero = 42;
  r.nested = {{"k", {true, false}}, {"e", {}}};
  r.nil_data = {'h', 'i'};
  r.nil_items = {{"n", 0}};
  r.nil_labels = {{"b", 1}};

  Record& t = out[2];
  t.id = "times";
  t.f64 = 1e-7;
  t.f32 = -0.5f;
  // The last second of 1999 in UTC, with all nine fraction digits in use.
  t.when = Time(std::chrono::seconds(946684799)) + std::chrono::nanoseconds(123456789);
  t.raw.text = "null";
  return out;
}

// kind and KIND differ only in case, so the table can show which one a key picks. The defaults -1
// and "unset" make a member that no key reached visible.
struct Fold {
  int kind = -1;
  int KIND = 0;
  std::string size = "unset";
  Inner inner;
};
QB_JSON_FIELDS(Fold, field("kind", &Fold::kind), field("KIND", &Fold::KIND), field("size", &Fold::size),
               field("inner", &Fold::inner));

// Quotes control characters and invalid bytes, so that a failing case can be read in the test log.
std::string show(std::string_view s) { return detail::GoQuote(s); }

TEST(GoldenWriter, StringsMatchGo) {
  for (const GoldenString& c : kGoldenStrings) {
    // AppendString adds to what is already there, so each case starts with new strings.
    std::string go, no_html;
    ASSERT_FALSE(AppendString(go, c.input, StringStyle::kGo));
    ASSERT_FALSE(AppendString(no_html, c.input, StringStyle::kGoNoHTML));
    EXPECT_EQ(go, c.go) << show(c.input);
    EXPECT_EQ(no_html, c.go_no_html) << show(c.input);
  }
}

TEST(GoldenWriter, FloatsMatchGo) {
  for (const GoldenFloat& c : kGoldenFloats) {
    // std::bit_cast demands equal sizes, so the 64-bit pattern is narrowed before it becomes a
    // float.
    Result<std::string> got = c.size == 32
                                  ? FormatFloat(std::bit_cast<float>(static_cast<uint32_t>(c.bits)), 32)
                                  : FormatFloat(std::bit_cast<double>(c.bits), 64);
    ASSERT_TRUE(got) << c.go;
    EXPECT_EQ(*got, c.go) << "bits " << std::hex << c.bits;
  }
}

TEST(GoldenWriter, RecordsMatchGoCompactAndIndented) {
  std::vector<Record> records = goldenRecords();
  // The index below runs over both sequences, so differing lengths must stop the test before one
  // is read past its end.
  ASSERT_EQ(records.size(), std::size(kGoldenRecords));
  for (std::size_t i = 0; i < records.size(); ++i) {
    Result<std::string> compact = Marshal(records[i]);
    ASSERT_TRUE(compact) << compact.error().Message();
    EXPECT_EQ(*compact, kGoldenRecords[i].compact) << "record " << i;
    WriteOptions indent;
    indent.indent = true;
    Result<std::string> indented = Marshal(records[i], indent);
    ASSERT_TRUE(indented) << indented.error().Message();
    EXPECT_EQ(*indented, kGoldenRecords[i].indented) << "record " << i;
  }
}

TEST(GoldenWriter, RecordsRoundTripThroughStrictDecoding) {
  for (const GoldenRecord& c : kGoldenRecords) {
    // Strict decoding also proves that the golden text uses declared names only and repeats none.
    // The records are then compared through their text: members written as null come back empty,
    // and nullempty turns them into null again.
    Result<Record> r = Unmarshal<Record>(c.compact, DecodeOptions::Strict());
    ASSERT_TRUE(r) << r.error().Message();
    Result<std::string> again = Marshal(*r);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, c.compact);
    // And the indented text reads back to the same record.
    Result<Record> from_indented = Unmarshal<Record>(c.indented, DecodeOptions::Strict());
    ASSERT_TRUE(from_indented) << from_indented.error().Message();
    EXPECT_EQ(*Marshal(*from_indented), c.compact);
  }
}

TEST(GoldenWriter, IndentationAndDocumentRoundTrip) {
  for (const GoldenIndent& c : kGoldenIndents) {
    Result<Value> v = Parse(c.compact);
    ASSERT_TRUE(v) << c.compact;
    WriteOptions indent;
    indent.indent = true;
    EXPECT_EQ(*Write(*v, indent), c.indented);
    EXPECT_EQ(*Write(*v), c.compact);
    // Raw text is re-indented the same way.
    Writer w(indent);
    // The input is already indented and must come out identical, so raw text is laid out afresh
    // rather than indented a second time.
    w.Raw(c.indented);
    EXPECT_EQ(*w.Finish(), c.indented);
  }
}

TEST(GoldenReader, LenientReplacementMatchesGo) {
  DecodeOptions lenient = DecodeOptions::Lenient();
  for (const GoldenLenient& c : kGoldenLenient) {
    Result<std::string> s = Unmarshal<std::string>(c.text, lenient);
    ASSERT_TRUE(s) << show(c.text) << ": " << s.error().Message();
    EXPECT_EQ(*s, c.decoded) << show(c.text);
    EXPECT_EQ(*Marshal(*s), c.remarshaled) << show(c.text);
  }
}

// Decodes one number as T and requires the same verdict as Go. Where Go refuses it, the failure
// must be a type error, so a syntax error would not pass for it.
template <class T>
void checkNumber(const GoldenNumber& c) {
  Result<T> got = Unmarshal<T>(c.text, DecodeOptions::Strict());
  // A fatal assertion returns from this function only, so the caller's loop still goes on to the
  // next row.
  ASSERT_EQ(got.has_value(), c.ok) << c.type << " " << c.text;
  if (!c.ok) {
    EXPECT_TRUE(Is(got.error(), ErrType)) << got.error().Message();
    return;
  }
  // Floats are compared by their bits, which tells -0 from 0 and shows an error in the last place.
  if constexpr (std::is_floating_point_v<T>) {
    uint64_t bits;
    if constexpr (sizeof(T) == 4) {
      bits = std::bit_cast<uint32_t>(*got);
    } else {
      bits = std::bit_cast<uint64_t>(*got);
    }
    char buf[32];
    // The pattern is padded to 16 digits for both widths, so for a float the first eight are
    // zeros.
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(bits));
    EXPECT_EQ(buf, c.value) << c.type << " " << c.text;
  } else {
    // std::to_string promotes int8_t and uint8_t to int, so they appear as numbers and not as
    // characters.
    EXPECT_EQ(std::to_string(*got), c.value) << c.type << " " << c.text;
  }
}

// Turns the type name of each row into a template argument. A name without a branch fails the
// test, so a new kind of row cannot be passed over in silence.
TEST(GoldenReader, NumbersIntoTypedFieldsMatchGo) {
  for (const GoldenNumber& c : kGoldenNumbers) {
    if (c.type == "int8") checkNumber<int8_t>(c);
    else if (c.type == "uint8") checkNumber<uint8_t>(c);
    else if (c.type == "int64") checkNumber<int64_t>(c);
    else if (c.type == "uint64") checkNumber<uint64_t>(c);
    else if (c.type == "float32") checkNumber<float>(c);
    else if (c.type == "float64") checkNumber<double>(c);
    else FAIL() << "unknown type " << c.type;
  }
}

TEST(GoldenReader, LenientKeyMatchingMatchesGo) {
  for (const GoldenFold& c : kGoldenFolds) {
    Result<Fold> f = Unmarshal<Fold>(c.text, DecodeOptions::Lenient());
    ASSERT_TRUE(f) << show(c.text) << ": " << f.error().Message();
    // Marshaling the whole record compares all members at once, including those the key should
    // have left alone.
    EXPECT_EQ(*Marshal(*f), c.remarshaled) << show(c.text);
  }
}

}  // namespace
}  // namespace qb::json
