/*
 * Checks the shared text rules at their edges, mostly by setting accepted texts beside near
 * misses. The grammars run from one table through matches, while the predicates are called
 * directly with literal texts. The tests share no state and can run in any order.
 */
#include "gamehost/adapter/validation_primitives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamehost/adapter/errors.h"

namespace qb::gamehost::adapter {
namespace {

// The sentinel must stay findable through Is, and its text must come before the detail.
TEST(ValidationPrimitives, FailureFormWrapsTheSentinel) {
  Error err = invalid("platform identifiers are duplicated");
  EXPECT_TRUE(Is(err, ErrManifestInvalid));
  EXPECT_EQ(err.Message(), "game adapter manifest is invalid: platform identifiers are duplicated");
}

// Length edges follow from the repetitions: a game id is one first character plus up to 63 more,
// so 64 letters pass and 65 fail. The refused UUIDs each differ from the accepted one by a single
// digit: a 9 where 1 to 8 is allowed, and a c where only 8, 9, a or b is.
TEST(ValidationPrimitives, Grammars) {
  struct Case {
    Pattern pattern;
    std::string text;
    bool ok;
  } cases[] = {
      {Pattern::gameIDPattern, "valheim", true},
      {Pattern::gameIDPattern, "windows-amd64", true},
      {Pattern::gameIDPattern, "Valheim", false},
      {Pattern::gameIDPattern, "-x", false},
      {Pattern::gameIDPattern, std::string(64, 'a'), true},
      {Pattern::gameIDPattern, std::string(65, 'a'), false},
      {Pattern::sha256Pattern, std::string(64, 'a'), true},
      {Pattern::sha256Pattern, std::string(64, 'A'), false},
      {Pattern::uuidPattern, "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5e", true},
      {Pattern::uuidPattern, "0190f5d2-6c3e-9a41-9b7e-2f6d8c1a4b5e", false},
      {Pattern::uuidPattern, "0190f5d2-6c3e-7a41-cb7e-2f6d8c1a4b5e", false},
      {Pattern::base64URLSignaturePattern, std::string(86, '_'), true},
      {Pattern::base64URLSignaturePattern, std::string(85, 'A') + "=", false},
      {Pattern::asciiIdentifierPattern, "server_config", true},
      {Pattern::asciiIdentifierPattern, "server-config", false},
      {Pattern::asciiIdentifierPattern, "1server", false},
      {Pattern::localeKeyPattern, "field.server_name", true},
      {Pattern::localeKeyPattern, "Field", false},
      {Pattern::artifactReferencePattern, "server:1.2+b", true},
      {Pattern::artifactReferencePattern, ":x", false},
      {Pattern::officialSourceIdentifierPattern, "steam-official", true},
      {Pattern::destinationKeyPattern, "Server.Port", true},
      {Pattern::destinationKeyPattern, "Port[0]", false},
      {Pattern::indexedINIKeyPattern, "Mods[12]", true},
      {Pattern::indexedINIKeyPattern, "Mods[1234]", false},
      {Pattern::iniSectionPattern, "/Script/Engine.GameSession", true},
      {Pattern::iniSectionPattern, "Server Settings", false},
      {Pattern::localePattern, "en", true},
      {Pattern::localePattern, "zh-Hans-CN", true},
      {Pattern::localePattern, "es-419", true},
      {Pattern::localePattern, "en-us", false},
      {Pattern::localePattern, "en_US", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.ok) << static_cast<int>(c.pattern) << " " << c.text;
  }
}

TEST(ValidationPrimitives, Timestamps) {
  EXPECT_TRUE(validUTCTimestamp("2026-11-02T08:00:00.125Z"));
  EXPECT_TRUE(validUTCTimestamp("2026-11-02T08:00:00Z"));
  // The same instant as the line above, but the text has to end in Z.
  EXPECT_FALSE(validUTCTimestamp("2026-11-02T08:00:00+00:00"));
  EXPECT_FALSE(validUTCTimestamp("2026-11-02 08:00:00Z"));
  // February has no 30th day, so having the right shape is not enough.
  EXPECT_FALSE(validUTCTimestamp("2026-02-30T08:00:00Z"));
  EXPECT_FALSE(validUTCTimestamp(""));

  EXPECT_TRUE(timestampAfter("2026-11-02T08:00:01Z", "2026-11-02T08:00:00.999Z"));
  // 10:00 at +02:00 is 08:00 UTC, so the two instants are equal and neither is strictly later.
  EXPECT_FALSE(timestampAfter("2026-11-02T08:00:00Z", "2026-11-02T10:00:00+02:00"));
  EXPECT_FALSE(timestampAfter("2026-11-02T08:00:00Z", "2026-11-02T08:00:01Z"));
  EXPECT_TRUE(timestampAfter("yesterday", "2026-11-02T08:00:00Z"));
  EXPECT_TRUE(timestampAfter("2026-11-02T08:00:00Z", ""));
}

TEST(ValidationPrimitives, VersionRanges) {
  // Parts compare as numbers: 10 is above 2, though as text 1.10.0 would sort before 1.2.3.
  EXPECT_TRUE(versionRangeValid("1.2.3", "1.10.0"));
  EXPECT_TRUE(versionRangeValid("0.1.0", "0.1.1"));
  EXPECT_FALSE(versionRangeValid("1.0.0", "1.0.0"));
  EXPECT_FALSE(versionRangeValid("2.0.0", "1.9.9"));
  // From here on the bounds are in ascending order, so the refusals come from parsing: a leading
  // zero, two parts, four parts, and a part of 2^31.
  EXPECT_FALSE(versionRangeValid("1.02.0", "2.0.0"));
  EXPECT_FALSE(versionRangeValid("1.2", "2.0.0"));
  EXPECT_FALSE(versionRangeValid("1.0.0", "2.0.0.0"));
  EXPECT_FALSE(versionRangeValid("1.0.0", "2147483648.0.0"));
}

TEST(ValidationPrimitives, URLsAndOfficialSources) {
  EXPECT_TRUE(looksLikeURL("HTTPS://example.test/a"));
  EXPECT_TRUE(looksLikeURL("data:text/plain,x"));
  // Only the text before the colon counts; nothing needs to follow it.
  EXPECT_TRUE(looksLikeURL("wss:"));
  EXPECT_FALSE(looksLikeURL("steam:892970"));
  EXPECT_FALSE(looksLikeURL("https"));

  EXPECT_TRUE(safeOfficialSourceID("steam_official"));
  EXPECT_FALSE(safeOfficialSourceID("steam_MIRROR"));
  // The words are searched for anywhere in the identifier, so the wine inside winetricks is
  // enough.
  EXPECT_FALSE(safeOfficialSourceID("winetricks"));
  EXPECT_FALSE(safeOfficialSourceID("CommunityBuilds"));
  EXPECT_FALSE(safeOfficialSourceID("fallback_cdn"));
  EXPECT_FALSE(safeOfficialSourceID("1steam"));
}

TEST(ValidationPrimitives, RelativePaths) {
  EXPECT_TRUE(relativePathsOverlap("Saves", "saves/world1"));
  EXPECT_TRUE(relativePathsOverlap("install/Worlds", "INSTALL/worlds"));
  // Lower-casing goes by code point, so É matches é outside ASCII too.
  EXPECT_TRUE(relativePathsOverlap("Éditions/a", "éditions"));
  // saves is a prefix of saves2, but the next byte is 2 and not a slash, so neither lies inside
  // the other.
  EXPECT_FALSE(relativePathsOverlap("saves", "saves2"));
  EXPECT_FALSE(relativePathsOverlap("saves/a", "saves/b"));

  for (const std::string& ok : std::vector<std::string>{"install/worlds", "server.cfg", "a-b/c_d/e.f", std::string(512, 'a')}) {
    EXPECT_TRUE(safeRelativePath(ok)) << ok;
  }
  // A trailing slash leaves an empty last segment; C:/a fails on its colon and dé on the bytes of
  // é.
  for (const std::string& bad : std::vector<std::string>{"", "a//b", "a/", "/a", "./a", "a/../b", "a b", "C:/a", "a\\b", "dé", std::string(513, 'a')}) {
    EXPECT_FALSE(safeRelativePath(bad)) << bad;
  }
}

TEST(ValidationPrimitives, DisplayAndArgumentTexts) {
  EXPECT_TRUE(safeLocalizedText(""));
  EXPECT_TRUE(safeLocalizedText("服务器名称 \u00e9"));
  // e followed by U+0301 is valid UTF-8, but form C composes the pair to U+00E9, so this text is
  // not normalised.
  EXPECT_FALSE(safeLocalizedText("e\u0301"));
  EXPECT_FALSE(safeLocalizedText("abc\u202e"));
  EXPECT_FALSE(safeLocalizedText("\u2066x"));
  EXPECT_FALSE(safeLocalizedText("<b>"));
  EXPECT_FALSE(safeLocalizedText("a\nb"));
  EXPECT_FALSE(safeLocalizedText("\xc2\x85"));
  EXPECT_FALSE(safeLocalizedText("\xff"));
  // A long ASCII text is refused for any one refused character in it.
  for (std::string_view refused : {"<", ">", "\x7f", "\x01", "\t", "\xc2\x85", "\xff"}) {
    // The last two are not ASCII and take the decoding path; the others are caught by the byte
    // scan.
    EXPECT_FALSE(safeLocalizedText(std::string(37, 'a') + std::string(refused) + std::string(9, 'a'))) << refused;
  }
  EXPECT_TRUE(safeLocalizedText(std::string(240, 'a')));

  EXPECT_TRUE(safeArgvFragment(""));
  EXPECT_TRUE(safeArgvFragment("-port="));
  EXPECT_TRUE(safeArgvFragment(std::string(256, 'a')));
  EXPECT_FALSE(safeArgvFragment(std::string(257, 'a')));
  EXPECT_FALSE(safeArgvFragment("a\tb"));
  EXPECT_FALSE(safeArgvFragment("\x7f"));
  // The first two bytes of a three-byte sequence, cut short.
  EXPECT_FALSE(safeArgvFragment("\xe2\x82"));
}

}  // namespace
}  // namespace qb::gamehost::adapter
