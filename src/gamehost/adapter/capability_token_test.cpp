/*
 * Runs Normalize over a table of accepted and refused tokens, then checks the JSON path built on
 * it. Error texts are compared in full, so rewording a message in the code means changing it here
 * as well.
 */
#include "gamehost/adapter/capability_token.h"

#include <gtest/gtest.h>

namespace qb::gamehost::adapter {
namespace {

// The lengths 64 and 65 sit on either side of the limit. The refused inputs include a valid letter
// outside ASCII and a stray byte that is not UTF-8, and the message must repeat the token exactly
// as given.
TEST(CapabilityToken, Normalize) {
  struct Case {
    std::string in, want, message;  // message empty: valid
  } cases[] = {
      {"save-v1", "SAVE_V1", ""},
      {"process.v2", "PROCESS.V2", ""},
      {"PLAYER_COUNT", "PLAYER_COUNT", ""},
      {std::string(64, 'a'), std::string(64, 'A'), ""},
      // The long s and the dotless i upper-case into ASCII.
      {"\xc5\xbf" "ave-v1", "SAVE_V1", ""},
      {"d\xc4\xb1stribution-v2", "DISTRIBUTION_V2", ""},
      {"", "", "capability token length is outside the allowed range"},
      {std::string(65, 'a'), "", "capability token length is outside the allowed range"},
      {"save v1", "", "capability token \"save v1\" contains characters outside the allowed set"},
      {"save/v1", "", "capability token \"save/v1\" contains characters outside the allowed set"},
      {"sav\xc3\xa9", "", "capability token \"sav\xc3\xa9\" contains characters outside the allowed set"},
      {"save\xff", "", "capability token \"save\xff\" contains characters outside the allowed set"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = capability::Normalize(c.in);
    if (c.message.empty()) {
      // ASSERT stops the test here, since reading the value of a failed result on the next line
      // would be invalid.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

TEST(CapabilityToken, DecodeFromJSON) {
  EXPECT_EQ(decodeCapabilityToken(R"("distribution-v2")").value(), "DISTRIBUTION_V2");
  // Null fails by the length rule and not as a wrong type, so its message has the outer token text
  // with the inner reason after it.
  auto null = decodeCapabilityToken("null");
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(),
            "capability token \"\" is not a valid token: capability token length is outside the allowed range");
  auto spaced = decodeCapabilityToken(R"("a b")");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().Message(),
            "capability token \"a b\" is not a valid token: capability token \"a b\" contains characters outside "
            "the allowed set");
  // A number is recognised by the kind of error and not by its wording.
  EXPECT_TRUE(Is(decodeCapabilityToken("12").error(), json::ErrType));
}

}  // namespace
}  // namespace qb::gamehost::adapter
