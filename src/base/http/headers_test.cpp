/*
 * Checks the header list, the address classifier and the header value parsers, largely through
 * tables of inputs with their expected results, naming the input when a row fails. Address classes
 * are compared as whole bit sets, so a surplus bit fails just like a missing one, and the same
 * rows then drive the admission checks. Retry-After delays are measured from fixed dates written
 * in the tests, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/time/format.h"

namespace qb::http {
namespace {

using namespace std::chrono_literals;

TEST(HeadersTest, NamesCompareWithoutCase) {
  Headers h{{"Content-Type", "a"}, {"set-cookie", "1"}, {"Set-Cookie", "2"}};
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Values("SET-COOKIE").size(), 2u);
  // Two entries match under different spellings; Set must replace both, leaving the single value
  // "3".
  h.Set("SET-COOKIE", "3");
  EXPECT_EQ(h.Values("set-cookie"), std::vector<std::string_view>{"3"});
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(HeadersTest, WipeDropsEveryValue) {
  Headers h{{"Authorization", "Basic YWRtaW46c2VjcmV0"}, {"Accept", "*/*"}};
  h.Wipe();
  EXPECT_TRUE(h.empty());
  EXPECT_FALSE(h.Get("Authorization"));
}

TEST(HeadersTest, ClassifiesAddresses) {
  struct Case {
    const char* ip;
    // The complete set of bits expected, not just some that must be present.
    uint32_t classes;
  };
  const Case cases[] = {
      {"127.0.0.1", kLoopback},        {"127.255.0.9", kLoopback},
      {"::1", kLoopback},              {"10.1.2.3", kPrivate},
      {"172.16.0.1", kPrivate},        {"172.31.255.255", kPrivate},
      {"172.32.0.1", 0},               {"192.168.1.1", kPrivate},
      {"fd00::1", kPrivate},           {"169.254.1.1", kLinkLocal},
      {"fe80::1", kLinkLocal},         {"224.0.0.1", kMulticast},
      {"239.1.1.1", kMulticast},       {"ff02::1", kMulticast},
      {"0.0.0.0", kUnspecified | kSpecialPurpose}, {"::", kUnspecified},
      {"::ffff:127.0.0.1", kIPv4Mapped | kLoopback},
      {"::ffff:8.8.8.8", kIPv4Mapped}, {"100.64.0.1", kSharedAddressSpace},
      {"8.8.8.8", 0},                  {"2606:4700::1111", 0},
      {"100.128.0.1", 0},              {"198.20.0.1", 0},
      // Every special-purpose block, and IPv6 only within 2000::/3.
      {"0.1.2.3", kSpecialPurpose},    {"198.18.0.1", kSpecialPurpose},
      {"198.19.255.255", kSpecialPurpose},
      {"192.0.0.170", kSpecialPurpose}, {"192.0.2.1", kSpecialPurpose},
      {"192.88.99.1", kSpecialPurpose}, {"198.51.100.1", kSpecialPurpose},
      {"203.0.113.7", kSpecialPurpose}, {"240.0.0.1", kSpecialPurpose},
      {"255.255.255.255", kSpecialPurpose},
      {"2001:db8::1", kSpecialPurpose}, {"3fff::1", kSpecialPurpose},
      {"5f00::1", kSpecialPurpose},    {"2001:2::1", kSpecialPurpose},
      {"fec0::1", kSpecialPurpose},    {"100::1", kSpecialPurpose},
      {"4000::1", kSpecialPurpose},
      // The forms that carry an IPv4 address, judged by it as well.
      {"::ffff:0:a01:203", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
      {"::a01:203", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
      {"::7f00:1", kEmbeddedIPv4 | kSpecialPurpose | kLoopback},
      {"::808:808", kEmbeddedIPv4 | kSpecialPurpose},
      {"64:ff9b::c0a8:101", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
      {"64:ff9b::808:808", kEmbeddedIPv4 | kSpecialPurpose},
      {"64:ff9b:1::a01:203", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
      {"64:ff9b:1:a01:2:300::", kEmbeddedIPv4 | kSpecialPurpose | kUnspecified},
      {"2002:a01:203::1", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
      {"2002:808:808::1", kEmbeddedIPv4 | kSpecialPurpose},
      {"2001:0:4136:e378:8000:63bf:f5fe:fdfc", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
      {"2001:0:a01:203::", kEmbeddedIPv4 | kSpecialPurpose | kPrivate},
  };
  for (const auto& c : cases) {
    auto got = ClassifyAddress(c.ip);
    // Stops the test here on a failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.ip;
    EXPECT_EQ(*got, c.classes) << c.ip;
  }
  // Names aren't looked up, and the three-part short form isn't taken as IPv4.
  EXPECT_FALSE(ClassifyAddress("localhost"));
  EXPECT_FALSE(ClassifyAddress("1.2.3"));
  // The download list refuses them all; the artifact road's admits the
  // shared address space alone; a test's loopback fixture is admitted.
  for (const auto& c : cases) {
    // Holds only while the download mask shares a bit with the classes of each classed row, so a
    // new row with a class outside the mask would fail here.
    EXPECT_EQ(AddressAdmitted(c.ip, kDownloadRefusedAddresses), c.classes == 0) << c.ip;
    EXPECT_EQ(AddressAdmitted(c.ip, kArtifactRefusedAddresses), (c.classes & ~kSharedAddressSpace) == 0) << c.ip;
  }
  EXPECT_TRUE(AddressAdmitted("127.0.0.1", DownloadRefusedAddresses(true)));
  EXPECT_FALSE(AddressAdmitted("::7f00:1", DownloadRefusedAddresses(true)));
  // A mask of 0 refuses no class, so the refusal can only come from the text not being an address.
  EXPECT_FALSE(AddressAdmitted("not an address", 0));
}

TEST(HeadersTest, RetryAfterInSecondsOrAnyDateForm) {
  const Time now = *ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  struct Case {
    const char* value;
    Duration delay;
  };
  // The three dates are 60 s after, 10 s after and 10 s before now, each in a different HTTP date
  // form. The last shows that DelayFrom keeps the sign.
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:49:47 GMT", 10s},
      {"Sun Nov  6 08:49:27 1994", -10s},
  };
  for (const auto& c : cases) {
    auto got = ParseRetryAfter(c.value);
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->DelayFrom(now), c.delay) << c.value;
  }
  EXPECT_EQ(ParseRetryAfter("120")->seconds, 120u);
  // None of these is made of digits alone, so each is tried as a date and fails there.
  for (const char* bad : {"", "-5", "soon", "1.5", "12abc"}) EXPECT_FALSE(ParseRetryAfter(bad)) << bad;
  // Dates further from now than a duration holds wait as long, or as
  // little, as one goes (they overflowed the subtraction before; found by
  // hand beside the device API fuzz target).
  const Time later = *ParseHTTPDate("Wed, 01 Jan 2025 00:00:00 GMT");
  // From 2025 back to 1680 is 345 years, more than the roughly 292 that a signed 64-bit count of
  // nanoseconds spans, so the difference stops at the minimum. The next check crosses some 581
  // years the other way and stops at the maximum.
  EXPECT_EQ(ParseRetryAfter("Sat, 01 Jan 1680 00:00:00 GMT")->DelayFrom(later), Duration::min());
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 2261 23:59:59 GMT")->DelayFrom(*ParseHTTPDate("Sat, 01 Jan 1680 00:00:00 GMT")),
            Duration::max());
}

TEST(HeadersTest, RetryAfterWaitIsNeverNegativeAndIgnoresWhatItCannotRead) {
  // The two examples of RFC 9110 section 10.2.3, seen two minutes before the
  // date, and the values around them that servers really send.
  const Time now = *ParseHTTPDate("Fri, 31 Dec 1999 23:57:59 GMT");
  struct Case {
    std::string value;
    std::optional<Duration> wait;  // nullopt: no hint
  };
  // 9223372036 is the largest number of whole seconds a Duration holds, and one more saturates.
  // The 23-digit number is past what parseDigits reads and saturates as well. The date at 23:00:00
  // is almost 58 minutes before now and gives 0 s, whereas unreadable values give nullopt: no hint
  // differs from no wait.
  const Case cases[] = {
      {"120", 120s},
      {"Fri, 31 Dec 1999 23:59:59 GMT", 120s},
      {"Friday, 31-Dec-99 23:59:59 GMT", 120s},
      {"Fri Dec 31 23:59:59 1999", 120s},
      {"0", 0s},
      {"00030", 30s},
      {" 7 ", 7s},
      {"Fri, 31 Dec 1999 23:00:00 GMT", 0s},
      {"9223372036", std::chrono::seconds(9223372036)},
      {"9223372037", Duration::max()},
      {"99999999999999999999999", Duration::max()},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"120 s", std::nullopt},
      {"Fri, 32 Dec 1999 23:59:59 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares optionals, so a missing hint equals only nullopt and isn't mistaken for a wait of
    // zero.
    EXPECT_EQ(RetryAfterWait(c.value, now), c.wait) << c.value;
  }
  // A clock far from the date saturates instead of overflowing.
  EXPECT_EQ(RetryAfterWait("Fri, 31 Dec 2261 23:59:59 GMT", *ParseHTTPDate("Sat, 01 Jan 1680 00:00:00 GMT")),
            Duration::max());
  // DelayFrom yields Duration::min() here, and the clamp turns that into no wait.
  EXPECT_EQ(RetryAfterWait("Sat, 01 Jan 1680 00:00:00 GMT", *ParseHTTPDate("Fri, 31 Dec 2261 23:59:59 GMT")), 0s);
}

TEST(HeadersTest, EntityTags) {
  auto strong = ParseETag("\"abc\"");
  ASSERT_TRUE(strong);
  EXPECT_FALSE(strong->weak);
  // The quotes belong to the opaque part.
  EXPECT_EQ(strong->opaque, "\"abc\"");
  auto weak = ParseETag("W/\"abc\"");
  ASSERT_TRUE(weak);
  EXPECT_TRUE(weak->weak);
  // An empty tag is valid, and its opaque text is just the two quotes.
  EXPECT_TRUE(ParseETag("\"\""));
  // The weak prefix is matched in upper case only, so "w/" is left in place and the value doesn't
  // start with a quote. The others lack a quote or hold a blank, an inner quote or a DEL byte.
  for (const char* bad : {"abc", "\"a b\"", "\"a\"b\"", "\"abc", "w/\"abc\"", "\"a\x7f\""}) {
    EXPECT_FALSE(ParseETag(bad)) << bad;
  }
}

TEST(HeadersTest, ContentRanges) {
  auto r = ParseContentRange("bytes 0-99/1000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->last, 99u);
  EXPECT_EQ(r->complete_length, 1000u);
  auto unknown = ParseContentRange("bytes 0-99/*");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->complete_length);
  // The form that gives only the total: the length is set, while first and last stay empty.
  auto unsatisfied = ParseContentRange("bytes */1000");
  ASSERT_TRUE(unsatisfied);
  EXPECT_FALSE(unsatisfied->first);
  // Among these, "0-10/10" fails because last is inclusive and 10 bytes end at position 9, and
  // "-1-2/3" because the split at the first dash leaves an empty number. A sign or an exponent
  // isn't a digit, so "+1" and "1e3" fail as well.
  for (const char* bad : {"bytes 5-4/10", "bytes 0-10/10", "bytes */*", "items 0-1/2", "bytes 0-1", "bytes -1-2/3",
                          "bytes 0-+1/3", "bytes 0-1/1e3"}) {
    EXPECT_FALSE(ParseContentRange(bad)) << bad;
  }
}

// What resumes a file: the canonical text alone, each number an offset.
TEST(HeadersTest, ResumedRanges) {
  // The end of a 50 MiB file from 10 MiB on: the last position, 52428799, is one less than the
  // length.
  auto r = ParseResumedRange("bytes 10485760-52428799/52428800");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 10485760);
  EXPECT_EQ(r->last, 52428799);
  EXPECT_EQ(r->complete_length, 52428800);
  // The widest range whose length fits int64_t; its last position has to be INT64_MAX - 1.
  auto widest = ParseResumedRange("bytes 0-9223372036854775806/9223372036854775807");
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->last, INT64_MAX - 1);
  EXPECT_EQ(widest->complete_length, INT64_MAX);
  // Leading zeros and outer blanks pass ParseContentRange and are caught only by comparison with
  // the rebuilt text. A length of 9223372036854775808 parses as unsigned but is one above
  // INT64_MAX. The 20-digit lengths already fail in parseDigits.
  for (const char* bad : {"bytes 0-9/*", "bytes */10", "bytes 5-4/10", "bytes 0-10/10", "items 0-1/2",
                          "bytes 01-2/3", "bytes 040000-0100010/0100011", "bytes 0-1/02", "bytes +1-2/3",
                          "bytes 0-+1/3", "bytes 0-1/+2", " bytes 0-1/2", "bytes 0-1/2 ", "bytes  0-1/2", "bytes 0 -1/2",
                          "Bytes 0-1/2", "bytes 0-1/9223372036854775808", "bytes 40000-9223372036854775807/100011",
                          "bytes 40000-9223372036854775807/9223372036854775807",
                          "bytes 40000-9223372036854775807/9223372036854775808", "bytes 0-1/99999999999999999999",
                          "bytes 9223372036854775808-9223372036854775809/18446744073709551615", ""}) {
    EXPECT_FALSE(ParseResumedRange(bad)) << bad;
  }
}

TEST(HeadersTest, MediaTypeAndLength) {
  EXPECT_EQ(MediaType("  Text/HTML ; charset=utf-8"), "text/html");
  EXPECT_EQ(MediaType("application/octet-stream"), "application/octet-stream");
  // The lax reading has no failure result: an empty value gives an empty type, where
  // ParseMediaType gives nullopt.
  EXPECT_EQ(MediaType(""), "");
  EXPECT_EQ(ParseContentLength("32768"), 32768u);
  // The whole value, parameters included, as a caller that refuses a
  // malformed one reads it.
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> parsed = {
      {"application/json", "application/json"},
      {"  Application/JSON ; charset=\"utf-8\"", "application/json"},
      {"text/plain; a=b ;c=\"x\\\"y\"", "text/plain"},
      {"application/json;", "application/json"},
      {"application/json; charset", std::nullopt},
      {"application/json; =x", std::nullopt},
      {"application/json; a=", std::nullopt},
      {"application/json; a=\"open", std::nullopt},
      {"application/json; a=\"x\\", std::nullopt},
      {"application/json x", std::nullopt},
      {"application/json, text/plain", std::nullopt},
      {"application/", std::nullopt},
      {"/json", std::nullopt},
      {"application/{json}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, want] : parsed) EXPECT_EQ(ParseMediaType(value), want) << value;
  EXPECT_FALSE(ParseContentLength("-1"));
  // A comma isn't a digit, so a list of lengths is refused instead of being read up to the comma.
  EXPECT_FALSE(ParseContentLength("1,2"));
  EXPECT_FALSE(ParseContentLength(""));
}

}  // namespace
}  // namespace qb::http
