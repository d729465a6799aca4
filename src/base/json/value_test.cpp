#include "base/json/value.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"

namespace qb::json {
namespace {

TEST(Value, Smoke) {
  auto v = Parse(R"({"a":1})");
  ASSERT_TRUE(v) << v.error().Message();
}

}  // namespace
}  // namespace qb::json
