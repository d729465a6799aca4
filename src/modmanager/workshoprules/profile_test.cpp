/*
 * Tests parsing of frozen mutable scopes and their comparison with a resolved plan's quotas and
 * snapshot bounds. Each refusal is built to trip a particular check, and the plans are filled in
 * by hand, so no package is resolved.
 */
#include "modmanager/workshoprules/profile.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::workshoprules {
namespace {

bool hasCode(const Error& e, const domain::ErrorCode& c) { return e && domain::HasCode(e, c); }

// Dereferences the parse result unchecked, so the text must be valid JSON; only its shape may be
// wrong.
Result<std::vector<MutableScope>> scopesOf(std::string_view json) {
  return ParseFrozenMutableScopes(*json::Parse(json));
}

TEST(FrozenScopes, Parse) {
  for (std::string_view none : {R"({})", R"({"mutable_scopes": null})", R"({"mutable_scopes": []})"}) {
    Result<std::vector<MutableScope>> s = scopesOf(none);
    ASSERT_TRUE(s) << none;
    EXPECT_TRUE(s->empty());
  }
  Result<std::vector<MutableScope>> three =
      scopesOf(R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 3.0}]})");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<MutableScope>{{"game/A", {".json"}, 3}}));

  // Each of the nine scopes is fine alone, and S0 to S8 are ascending and apart, so only the count
  // is at fault.
  std::string nine = R"({"mutable_scopes": [)";
  for (int i = 0; i < 9; ++i) {
    nine += std::string(i ? "," : "") + R"({"root_path": "game/S)" + std::to_string(i) +
            R"(", "allowed_extensions": [".json"], "max_depth": 1})";
  }
  nine += "]}";
  // The root "A" passes the shape checks and is refused by the scope's own Validate. The pair
  // game/A and game/a/b is in byte order, so it gets as far as the overlap check, while game/B
  // before game/A fails on order.
  const std::string stale_cases[] = {
      nine,
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 1, "x": 1}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 0}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 9}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 2.5}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [1], "max_depth": 1}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": "1"}]})",
      R"({"mutable_scopes": [{"root_path": "A", "allowed_extensions": [".json"], "max_depth": 1}]})",
      R"({"mutable_scopes": {}})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 1},
                            {"root_path": "game/a/b", "allowed_extensions": [".json"], "max_depth": 1}]})",
      R"({"mutable_scopes": [{"root_path": "game/B", "allowed_extensions": [".json"], "max_depth": 1},
                            {"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 1}]})",
  };
  for (const std::string& c : stale_cases) {
    Result<std::vector<MutableScope>> s = scopesOf(c);
    ASSERT_FALSE(s) << c;
    EXPECT_TRUE(hasCode(s.error(), domain::CodePlanStale));
  }
}

TEST(FrozenScopes, VerifyQuotasAndBounds) {
  ResolvedPlan plan;
  plan.MaxOutputBytes = 1000;
  // A false Error means success. Without scopes, 1000 is the smallest snapshot bound that covers
  // the plan's output.
  EXPECT_FALSE(VerifyFrozenMutableScopes(plan, {}, 0, 0, 1000, 1000));
  EXPECT_TRUE(hasCode(VerifyFrozenMutableScopes(plan, {}, 1, 0, 1000, 1000), domain::CodePlanStale));
  EXPECT_TRUE(VerifyFrozenMutableScopes(plan, {}, 0, 0, 999, 1000));
  EXPECT_TRUE(VerifyFrozenMutableScopes(plan, {}, 0, 0, 1000, 999));

  plan.MutableScopes = {{"game/A", {".json"}, 3}};
  plan.MaxMutableBytes = 500;
  plan.MaxMutableFiles = 10;
  const std::vector<MutableScope> frozen = {{"game/A", {".json"}, 3}};
  // Exactly at the limit: 500 mutable plus 1000 output bytes needs a snapshot of 1500.
  EXPECT_FALSE(VerifyFrozenMutableScopes(plan, frozen, 500, 10, 1500, 1500));
  // Quotas below the plan's are accepted, and the needed snapshot shrinks with them to 400 + 1000.
  EXPECT_FALSE(VerifyFrozenMutableScopes(plan, frozen, 400, 1, 1400, 2000));
  // Columns are scopes, bytes, files, snapshot and cap. The first row differs only in letter case,
  // as scopes must match exactly. The 501 row raises the snapshot to 1501 as well, so that only
  // the quota can fail.
  const std::tuple<std::vector<MutableScope>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> bad[] = {
      {{{"game/a", {".json"}, 3}}, 500, 10, 1500, 1500},
      {{{"game/A", {".json"}, 2}}, 500, 10, 1500, 1500},
      {frozen, 501, 10, 1501, 1501},
      {frozen, 0, 10, 1500, 1500},
      {frozen, 500, 11, 1500, 1500},
      {frozen, 500, 10, 1499, 1500},
      {frozen, 500, 10, 1500, 1499},
      {{}, 500, 10, 1500, 1500},
  };
  for (const auto& [scopes, bytes, files, snapshot, cap] : bad) {
    EXPECT_TRUE(hasCode(VerifyFrozenMutableScopes(plan, scopes, bytes, files, snapshot, cap), domain::CodePlanStale));
  }
}

}  // namespace
}  // namespace qb::modmanager::workshoprules
