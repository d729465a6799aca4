/*
 * Pins the exact edges of the catalog checks with literal inputs, mostly by setting an accepted
 * text beside near misses that differ in one respect. The tests are independent and share no
 * state. Signatures go through SignatureBytes, which sits on the other header, and the rest calls
 * the validators directly. Loops print the offending input on failure, so a broken row can be
 * found without a debugger.
 */
#include "gamehost/adapter/distribution/validators.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/distribution/signed_object.h"

namespace qb::gamehost::distribution {
namespace {

TEST(ValidatorsTest, SignaturesAndBase64AreCanonical) {
  // 86 characters carry 516 bits: 64 bytes and 4 spare bits, which the two padding signs round off
  // to 88 characters.
  const std::string good = std::string(86, 'A') + "==";
  EXPECT_TRUE(SignatureBytes(good).has_value());
  const char* bad[] = {
      "",
      "AAAA",                                  // 3 bytes
  };
  for (const char* b : bad) EXPECT_EQ(SignatureBytes(b).error(), ErrInvalid) << b;
  // B has the value 1, which falls wholly in the 4 spare bits. A lenient decoder would return the
  // same 64 bytes as for good, giving one signature two spellings.
  EXPECT_FALSE(SignatureBytes(std::string(85, 'A') + "B==").has_value());   // non-zero trailing bits
  // 40 and 46 make the same 86 characters, so the line break alone causes the refusal.
  EXPECT_FALSE(SignatureBytes(std::string(40, 'A') + "\n" + std::string(46, 'A') + "==").has_value());
  EXPECT_FALSE(SignatureBytes(std::string(86, 'A')).has_value());  // no padding
  EXPECT_EQ(decodeBase64("AAAA", 3)->size(), 3u);
  EXPECT_FALSE(decodeBase64("AAAA", 4).has_value());
}

TEST(ValidatorsTest, UTCSeconds) {
  EXPECT_TRUE(parseUTCSecond("2024-02-29T23:59:59Z").has_value());
  // Month 13 and 29 February 2023 have the right shape and fail only as calendar dates; +00:00
  // means the same instant as Z but is another spelling.
  for (const char* t : {"2023-02-29T00:00:00Z", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.5Z",
                        "0000-01-01T00:00:00Z", "2024-01-01 00:00:00Z", "2024-13-01T00:00:00Z"}) {
    EXPECT_EQ(parseUTCSecond(t).error(), ErrInvalid) << t;
  }
}

TEST(ValidatorsTest, HTTPSCertificateURLs) {
  struct Case {
    const char* url;
    bool valid;
  };
  // The scheme may be upper-case, the host may not. A lone "/" passes while a slash after a
  // segment does not, and %2B passes where %20, an encoded blank, is refused like a raw one.
  const Case cases[] = {
      {"https://cdn.example.com", true},
      {"https://cdn.example.com/", true},
      {"HTTPS://cdn.example.com/a/b.zip", true},
      {"https://cdn.example.com:8443/a/b-1.2.zip", true},
      {"https://[2001:db8::1]/a", true},
      {"https://cdn.example.com/a%2Bb", true},
      {"https://Cdn.example.com/a", false},
      {"https://cdn.example.com/a/", false},
      {"https://cdn.example.com/a//b", false},
      {"https://cdn.example.com/a/./b", false},
      {"https://cdn.example.com/a..b", false},
      {"https://cdn.example.com/../b", false},
      {"https://cdn.example.com/a?x=1", false},
      {"https://cdn.example.com/a?", false},
      {"https://cdn.example.com/a#f", false},
      {"https://user@cdn.example.com/a", false},
      {"http://cdn.example.com/a", false},
      {"https:cdn.example.com/a", false},
      {"https:///a", false},
      {"https://cdn.example.com/a b", false},
      {"https://cdn.example.com/a%20b", false},
      {"https://cdn.example.com/a%zz", false},
      {"https://cdn.example.com\\a", false},
      {"https://cdn.example.com:x1/a", false},
      {"", false},
  };
  for (const auto& k : cases) EXPECT_EQ(validHTTPSCertificateURL(k.url), k.valid) << k.url;
  // The prefix has 24 bytes, so the URL has 2,054 and breaks only the 2,048 limit.
  EXPECT_FALSE(validHTTPSCertificateURL("https://cdn.example.com/" + std::string(2030, 'a')));
  EXPECT_EQ(pathCleanASCII("/a//./b/../c/"), "/a/b/../c");
  EXPECT_EQ(pathCleanASCII("/"), "/");
  EXPECT_EQ(pathCleanASCII("a/."), "a");
}

TEST(ValidatorsTest, SafeRelativePaths) {
  // Only the exact segments "." and ".." are refused; "..." and ".hidden" are ordinary names.
  for (const char* p : {"steamcmd.exe", "bin/java+x/a_b-c.1", "a/...", "a/.hidden"}) {
    EXPECT_TRUE(safeRelativePath(p)) << p;
  }
  for (const char* p : {"", "/a", "a/", "a//b", "a/../b", "./a", "a:b", "a\\b", "a b", "a/\xc3\xa9"}) {
    EXPECT_FALSE(safeRelativePath(p)) << p;
  }
  EXPECT_TRUE(safeRelativePath(std::string(512, 'a')));
  EXPECT_FALSE(safeRelativePath(std::string(513, 'a')));
}

TEST(ValidatorsTest, DecimalsVersionsAndPatterns) {
  EXPECT_TRUE(validUint32Decimal("4294967295"));
  EXPECT_TRUE(validUint32Decimal("0"));
  // Ten digits fit the pattern, so this one is caught by its value, one above the 32-bit maximum.
  EXPECT_FALSE(validUint32Decimal("4294967296"));
  EXPECT_FALSE(validUint32Decimal("00"));
  EXPECT_FALSE(validUint32Decimal("-1"));
  EXPECT_TRUE(validUint64Decimal("18446744073709551615"));
  EXPECT_FALSE(validUint64Decimal("18446744073709551616"));
  EXPECT_FALSE(validUint64Decimal("99999999999999999999"));

  EXPECT_EQ(compareVersionComponents("1.10", "1.9"), 1);
  EXPECT_EQ(compareVersionComponents("1.2", "1.2.0.0"), 0);
  EXPECT_EQ(compareVersionComponents("1", "1.0.1"), -1);
  // The left number does not fit 64 bits and ties with the largest signed 64-bit value: an
  // oversized component is held at that limit instead of wrapping or failing.
  EXPECT_EQ(compareVersionComponents("99999999999999999999", "9223372036854775807"), 0);
  EXPECT_TRUE(validVersionRange("1.2", "2"));
  // Both bounds compare equal, and with an exclusive maximum the range would be empty.
  EXPECT_FALSE(validVersionRange("2", "2.0"));
  EXPECT_FALSE(validVersionRange("3", "2"));
  EXPECT_FALSE(validVersionRange("1.2.3.4.5", "9"));
  EXPECT_FALSE(validVersionRange("v1", "2"));

  EXPECT_TRUE(Matches(Pattern::UUIDv7, "0190f5a2-4c1d-7b3e-8a9f-0123456789ab"));
  EXPECT_FALSE(Matches(Pattern::UUIDv7, "0190f5a2-4c1d-4b3e-8a9f-0123456789ab"));
  EXPECT_FALSE(Matches(Pattern::SHA256Hex, std::string(63, 'a') + "A"));
  EXPECT_TRUE(Matches(Pattern::StableID, "profile:win-64.v1"));
  EXPECT_FALSE(Matches(Pattern::GameID, "Palworld"));
  EXPECT_FALSE(Matches(Pattern::OfficialSourceID, "1steam"));
  // Five bytes, but each \xc3\xa9 pair is one code point.
  EXPECT_EQ(codePoints("\xc3\xa9t\xc3\xa9"), 3u);
}

}  // namespace
}  // namespace qb::gamehost::distribution
