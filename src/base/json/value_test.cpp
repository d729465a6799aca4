/*
 * Checks number conversion, lookup, equality, nesting depth and copying of JSON values. Number
 * cases are built directly from text, so they can hold forms the grammar refuses, while the tree
 * cases go through Parse. The tables put neighbouring limits side by side, so that a bound moved
 * by one fails a row.
 */
#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/reader.h"

namespace qb::json {
namespace {

// Runs both integer accessors on the same text, because many rows fit one type and not the other.
TEST(Value, IntegerAccessorsCheckFormAndRange) {
  struct Case {
    const char *text;
    bool int_ok;
    int64_t i;
    bool uint_ok;
    uint64_t u;
  };
  // 9223372036854775808 is one above the int64 maximum, so only Uint64 takes it;
  // 18446744073709551616 is one above the uint64 maximum and fits neither. The expected number is
  // ignored where its flag is false.
  const Case cases[] = {
      {"0", true, 0, true, 0},
      {"-0", true, 0, false, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), true,
       9223372036854775807ull},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), false,
       0},
      {"9223372036854775808", false, 0, true, 9223372036854775808ull},
      {"18446744073709551615", false, 0, true,
       std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"-1", true, -1, false, 0},
  };
  for (const Case &c : cases) {
    Value v = Value::Number(c.text);
    Result<int64_t> i = v.Int64();
    Result<uint64_t> u = v.Uint64();
    EXPECT_EQ(i.has_value(), c.int_ok) << c.text;
    EXPECT_EQ(u.has_value(), c.uint_ok) << c.text;
    if (i) {
      EXPECT_EQ(*i, c.i) << c.text;
    } else {
      EXPECT_TRUE(Is(i.error(), ErrNumberRange));
    }
    if (u) {
      EXPECT_EQ(*u, c.u) << c.text;
    }
  }
}

TEST(Value, DoubleAcceptsUnderflowAndRefusesOverflow) {
  EXPECT_EQ(*Value::Number("1.5").Double(), 1.5);
  EXPECT_EQ(*Value::Number("1e-400").Double(), 0.0);
  // 4e-324 is nearer to the smallest subnormal, about 4.94e-324, than to zero, so it must not
  // round down to 0.
  EXPECT_EQ(*Value::Number("4e-324").Double(),
            std::numeric_limits<double>::denorm_min());
  EXPECT_TRUE(Is(Value::Number("1e400").Double().error(), ErrNumberRange));
  EXPECT_TRUE(Is(Value::Number("-1e400").Double().error(), ErrNumberRange));
  // Bad grammar is reported as a range error, but a string holding "1" is refused for its kind
  // before its text is looked at.
  EXPECT_TRUE(Is(Value::Number("1.").Double().error(), ErrNumberRange));
  EXPECT_TRUE(Is(Value::String("1").Double().error(), ErrWrongKind));
}

TEST(Value, FindTakesTheLastOfRepeatedKeysAndEqualityIsOrdered) {
  Value o = Value::ObjectOf();
  o.Add("a", Value::Int(1));
  o.Add("b", Value::String("x"));
  o.Add("a", Value::Int(2));
  EXPECT_EQ(o.Find("a")->number_text(), "2");
  EXPECT_EQ(o.Find("missing"), nullptr);
  EXPECT_EQ(Value::Int(1).Find("a"), nullptr);

  Value a = *Parse(R"({"x":[1,{"y":null}],"z":true})");
  Value b = *Parse(R"( { "x" : [ 1 , { "y" : null } ] , "z" : true } )");
  Value c = *Parse(R"({"z":true,"x":[1,{"y":null}]})");
  EXPECT_EQ(a, b); // source offsets play no part
  EXPECT_NE(a, c); // member order does
  // Numbers compare by their text, so 1 and 1.0 differ although their values are equal.
  EXPECT_NE(Value::Number("1"), Value::Number("1.0"));
  EXPECT_NE(Value::Number("1"), Value::String("1"));
}

// The rows come mostly in pairs, the same text refused at one depth and accepted at the next.
TEST(Value, NestsWithinCountsTheScalarUnderTheDeepestContainer) {
  struct Case {
    const char *text;
    std::size_t max;
    bool within;
  };
  const Case cases[] = {
      {"1", 0, true},
      {"[]", 0, true},
      {"{}", 0, true},
      {"[1]", 0, false},
      {"[1]", 1, true},
      {R"({"a":1})", 0, false},
      {R"({"a":1})", 1, true},
      {R"([[{"a":[]}]])", 2, false},
      {R"([[{"a":[]}]])", 3, true},
      {R"([[{"a":[1]}]])", 3, false},
      {R"([[{"a":[1]}]])", 4, true},
      {"[1,[2,[3]]]", 2, false},
      {"[1,[2,[3]]]", 3, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.max));
    EXPECT_EQ(NestsWithin(*Parse(c.text), c.max), c.within);
  }
}

TEST(Value, CopiesAndMovesKeepTheTree) {
  Value deep = *Parse(R"([[[[{"k":[1,2,3]}]]]])");
  Value copy = deep;
  Value moved = std::move(deep);
  EXPECT_EQ(copy, moved);
  // Empties an array inside the copy only; moved must keep its contents, which shows that the copy
  // shares no nodes with it.
  copy.array()[0].array().clear();
  EXPECT_NE(copy, moved);
}

} // namespace
} // namespace qb::json
