#include "base/time/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <time.h>

namespace qb {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time at(int64_t ns) { return Time(nanoseconds(ns)); }

// 2024-02-29T23:59:58Z, a leap day close to a day boundary.
constexpr int64_t kLeapDay = 1709251198LL * 1'000'000'000;

TEST(RFC3339, FormatsUTCWithTrimmedFraction) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {kLeapDay, "2024-02-29T23:59:58Z"},
      {kLeapDay + 500'000'000, "2024-02-29T23:59:58.5Z"},
      {kLeapDay + 120'000'000, "2024-02-29T23:59:58.12Z"},
      {kLeapDay + 1, "2024-02-29T23:59:58.000000001Z"},
      {kLeapDay + 999'999'999, "2024-02-29T23:59:58.999999999Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(at(c.ns)), c.want) << c.ns;
  }
}

TEST(RFC3339, FormatsOffsets) {
  const Time t = at(kLeapDay + 10'000'000);
  EXPECT_EQ(FormatRFC3339Nano(t, hours(2)), "2024-03-01T01:59:58.01+02:00");
  EXPECT_EQ(FormatRFC3339Nano(t, -(hours(9) + minutes(30))), "2024-02-29T14:29:58.01-09:30");
  EXPECT_EQ(FormatRFC3339Nano(t, hours(5) + minutes(45)), "2024-03-01T05:44:58.01+05:45");
  // Historical offsets in seconds print in whole minutes.
  EXPECT_EQ(FormatRFC3339Nano(at(0), seconds(-30)), "1969-12-31T23:59:30+00:00");
}

TEST(RFC3339, RoundTripsAtNanosecondPrecision) {
  const int64_t samples[] = {kLeapDay,       kLeapDay + 1,          kLeapDay + 999'999'999,
                             -1,             -1'000'000'001,        1,
                             INT64_MAX,      INT64_MIN,             1'234'567'890'123'456'789};
  const seconds offsets[] = {seconds(0), hours(14), -hours(12), hours(5) + minutes(30)};
  for (int64_t ns : samples) {
    for (seconds off : offsets) {
      const std::string text = FormatRFC3339Nano(at(ns), off);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back) << text << ": " << back.error().Message();
      EXPECT_EQ(back->time_since_epoch().count(), ns) << text;
    }
  }
}

TEST(RFC3339, LocalTimeCarriesTheZoneOffset) {
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  // A fixed POSIX zone needs no time zone database.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  const Time t = at(kLeapDay + 250'000'000);
  EXPECT_EQ(LocalOffset(t), hours(5) + minutes(30));
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2024-03-01T05:29:58.25+05:30");
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339NanoLocal(t)), t);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2024-02-29T23:59:58.25Z");
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(RFC3339, ParsesFractionsAndOffsets) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"2024-02-29T23:59:58Z", kLeapDay},
      {"2024-03-01T01:59:58+02:00", kLeapDay},
      {"2024-02-29T20:59:58-03:00", kLeapDay},
      {"2024-02-29T23:59:58-00:00", kLeapDay},
      {"2024-02-29T23:59:58.5Z", kLeapDay + 500'000'000},
      {"2024-02-29T23:59:58.000000001Z", kLeapDay + 1},
      // Digits past nanoseconds are cut, not rounded.
      {"2024-02-29T23:59:58.1234567899Z", kLeapDay + 123'456'789},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->time_since_epoch().count(), c.ns) << c.text;
  }
}

TEST(RFC3339, RefusesBadInput) {
  const char* bad[] = {
      "",
      "2024-02-29",
      "2024-02-29T23:59:58",         // no zone
      "2024-02-29 23:59:58Z",        // space for T
      "2024-02-29t23:59:58Z",        // lower-case t
      "2024-02-29T23:59:58z",        // lower-case z
      "2024-02-29T23:59:58.Z",       // empty fraction
      "2024-02-29T23:59:58,5Z",      // comma fraction
      "2024-02-29T23:59:58+0200",    // offset without colon
      "2024-02-29T23:59:58+02",      // offset without minutes
      "2024-02-29T23:59:58+24:00",   // offset hour out of range
      "2024-02-29T23:59:58+02:60",   // offset minute out of range
      "2024-02-29T23:59:58Zjunk",    // trailing text
      "2024-02-29T23:59:58Z ",       // trailing space
      "2023-02-29T00:00:00Z",        // not a leap year
      "2024-04-31T00:00:00Z",        // April has 30 days
      "2024-13-01T00:00:00Z",        // month 13
      "2024-00-01T00:00:00Z",        // month 0
      "2024-01-00T00:00:00Z",        // day 0
      "2024-01-01T24:00:00Z",        // hour 24
      "2024-01-01T00:60:00Z",        // minute 60
      "2024-01-01T23:59:60Z",        // leap second
      "24-01-01T00:00:00Z",          // two-digit year
      "2024-1-01T00:00:00Z",         // one-digit month
      "+2024-01-01T00:00:00Z",       // signed year
      "2024-01-01T00:00:00.-1Z",     // sign in fraction
      "2300-01-01T00:00:00Z",        // outside Time's range
      "1600-01-01T00:00:00Z",        // outside Time's range
  };
  for (const char* text : bad) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_TRUE(Is(t.error(), ErrInvalidRFC3339)) << text;
  }
}

// The date-time grammar JSON Schema asserts differs from the parser above
// where the parser is stricter than RFC 3339 (case, leap seconds, years).
TEST(RFC3339, DateTimeGrammarCheck) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-02-29T23:59:58Z", true},
      {"2024-02-29t23:59:58.123456789123z", true},
      {"0000-01-01T00:00:00+23:59", true},
      {"9999-12-31T23:59:59-00:00", true},
      {"1998-12-31T23:59:60Z", true},
      {"1998-12-31T15:59:60.5-08:00", true},  // 23:59:60 in UTC
      {"1998-12-31T23:59:60+01:00", false},   // 22:59:60 in UTC
      {"1998-12-31T23:58:60Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2024-02-29T23:59:58", false},
      {"2024-02-29 23:59:58Z", false},
      {"2024-02-29T23:59:58.Z", false},
      {"2024-02-29T23:59:58+24:00", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:00:00Z ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRFC3339DateTime(c.text), c.ok) << c.text;
}

TEST(HTTPDate, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(at(784111777LL * 1'000'000'000 + 999'000'000)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(at(kLeapDay)), "Thu, 29 Feb 2024 23:59:58 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
  const Time want = at(784111777LL * 1'000'000'000);
  const char* forms[] = {
      "Sun, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994",
      "Sun Nov 06 08:49:37 1994",
      "sun, 06 nov 1994 08:49:37 GMT",
  };
  for (const char* text : forms) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text << ": " << t.error().Message();
    EXPECT_EQ(*t, want) << text;
  }
  // Two-digit years: below 69 is this century.
  EXPECT_EQ(FormatHTTPDate(*ParseHTTPDate("Thursday, 01-Jan-68 00:00:00 GMT")),
            "Sun, 01 Jan 2068 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(*ParseHTTPDate("Wednesday, 01-Jan-69 00:00:00 GMT")),
            "Wed, 01 Jan 1969 00:00:00 GMT");
  EXPECT_EQ(*ParseHTTPDate(FormatHTTPDate(at(kLeapDay))), at(kLeapDay));
}

TEST(HTTPDate, RefusesBadInput) {
  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 UTC",      // zone other than GMT
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "Sun, 6 Nov 1994 08:49:37 GMT",       // one-digit day
      "Sun 06 Nov 1994 08:49:37 GMT",       // no comma
      "Sun, 06 Nov 94 08:49:37 GMT",        // two-digit year in IMF-fixdate
      "Sun, 31 Nov 1994 08:49:37 GMT",      // November has 30 days
      "Sun, 06 Nov 1994 25:49:37 GMT",      // hour 25
      "Sun, 06 Nov 1994 08:49:37 GMT ",     // trailing space
      "Sun, 06 Nov 1994 08:49:37.5 GMT",    // fraction
      "Sux, 06 Nov 1994 08:49:37 GMT",      // unknown day name
      "Sun, 06 Nox 1994 08:49:37 GMT",      // unknown month
      "Sun, 06-Nov-94 08:49:37 GMT",        // RFC 850 needs the full day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",   // four-digit year in RFC 850
      "Sun Nov 6 08:49:37 1994",            // asctime single space before a one-digit day
      "Sun Nov  6 08:49:37 1994 GMT",
      "2024-02-29T23:59:58Z",
  };
  for (const char* text : bad) {
    auto t = ParseHTTPDate(text);
    ASSERT_FALSE(t) << text;
    EXPECT_TRUE(Is(t.error(), ErrInvalidHTTPDate)) << text;
  }
}

// Stored milliseconds come from files that may have been altered; values Time
// cannot hold saturate (or are refused by the checked form) instead of
// overflowing.
TEST(UnixMilli, OutOfRangeValuesSaturateOrAreRefused) {
  EXPECT_EQ(UnixMilli(FromUnixMilli(1714557600999)), 1714557600999);
  EXPECT_EQ(FromUnixMilli(kMaxUnixMilli), Time(std::chrono::milliseconds(kMaxUnixMilli)));
  EXPECT_EQ(FromUnixMilli(kMaxUnixMilli + 1), Time::max());
  EXPECT_EQ(FromUnixMilli(std::numeric_limits<int64_t>::max()), Time::max());
  EXPECT_EQ(FromUnixMilli(kMinUnixMilli), Time(std::chrono::milliseconds(kMinUnixMilli)));
  EXPECT_EQ(FromUnixMilli(std::numeric_limits<int64_t>::min()), Time::min());
  EXPECT_EQ(FromUnixMilliChecked(kMaxUnixMilli), FromUnixMilli(kMaxUnixMilli));
  EXPECT_EQ(FromUnixMilliChecked(kMaxUnixMilli + 1), std::nullopt);
  EXPECT_EQ(FromUnixMilliChecked(kMinUnixMilli - 1), std::nullopt);
  EXPECT_EQ(FromUnixMilliSaturating(std::numeric_limits<uint64_t>::max()), Time::max());

  EXPECT_EQ(SaturatingSub(at(5), at(2)), nanoseconds(3));
  EXPECT_EQ(SaturatingSub(at(2), at(5)), nanoseconds(-3));
  EXPECT_EQ(SaturatingSub(Time::max(), Time::min()), Duration::max());
  EXPECT_EQ(SaturatingSub(Time::min(), Time::max()), Duration::min());
}

// Names of files set aside sort by this stamp: every field at its full
// width, all nine fraction digits kept.
TEST(FileStamp, FormatsUTCInTheBasicFormWithEveryDigit) {
  EXPECT_EQ(FormatFileStampUTC(at(0)), "19700101T000000.000000000Z");
  EXPECT_EQ(FormatFileStampUTC(at(1714558830123456789)), "20240501T102030.123456789Z");
  EXPECT_EQ(FormatFileStampUTC(at(951782399000000001)), "20000228T235959.000000001Z");
}

}  // namespace
}  // namespace qb
