/*
 * Turns instants into RFC 3339, HTTP date and file stamp text, and reads the first two kinds back.
 * The RFC 3339 and HTTP writers go through split and toCivil to get calendar fields, while the
 * file stamp uses chrono's own floor. The parsers walk the text with a Cursor, which checks only
 * its shape, and hand the numbers to fromCivil, which checks their ranges and builds the instant.
 * IsRFC3339DateTime shares the reading steps but does its own range checks, because it accepts
 * leap seconds and years that Time can't hold.
 */
#include "base/time/format.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace qb {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Sunday comes first because toCivil's weekday, 0 for Sunday, indexes this table directly.
constexpr std::array<std::string_view, 7> kShortWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Indexes start at 0 but calendar months at 1, so writing uses month - 1 and parsing uses index +
// 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Division rounding down, where C++ rounds towards zero. For one second before the epoch, -1 /
// 86400 is 0 with a remainder, and the signs differ, so the result becomes -1, the previous day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The civil fields of an instant shifted by an offset. Seconds are split off
// before the shift so no instant of Time can overflow.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  unsigned weekday;  // 0 = Sunday
  int64_t nanos;     // 0 .. 999'999'999
};

// Whole seconds and the fraction of an instant, flooring; chrono's floor
// overflows at the earliest instants of Time.
struct Split {
  int64_t secs;
  int64_t nanos;  // 0 .. 999'999'999
};

Split split(Time t) {
  const int64_t ns = t.time_since_epoch().count();
  Split s{ns / kNanosPerSecond, ns % kNanosPerSecond};
  // The remainder takes the sign of ns, so one nanosecond before the epoch first gives secs 0 and
  // nanos -1. The borrow turns that into secs -1 and nanos 999'999'999.
  if (s.nanos < 0) {
    s.secs -= 1;
    s.nanos += kNanosPerSecond;
  }
  return s;
}

Civil toCivil(Time t, seconds offset) {
  const Split whole = split(t);
  const int64_t frac = whole.nanos;
  const int64_t secs = whole.secs + offset.count();
  const int64_t day_count = floorDiv(secs, kSecondsPerDay);
  // Since day_count is floored, this lies in 0 .. 86399 even before the epoch: secs = -1 gives day
  // -1 and 86399, which is 23:59:59.
  const int64_t tod = secs - day_count * kSecondsPerDay;
  const std::chrono::sys_days sd{days(day_count)};
  const std::chrono::year_month_day ymd{sd};
  const std::chrono::weekday wd{sd};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(tod / 3600),
               static_cast<unsigned>(tod / 60 % 60),
               static_cast<unsigned>(tod % 60),
               wd.c_encoding(),
               frac};
}

// The width is a minimum: shorter numbers are padded with zeros, longer ones are written whole.
// The buffer holds the longest int64_t, 20 characters with its sign, so small widths such as the 2
// and 4 used here can't truncate.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out.append(buf, static_cast<size_t>(n));
}

std::string quoted(std::string_view text) {
  // Keeps error messages short for hostile input.
  constexpr size_t kMax = 64;
  // The limit counts bytes: a text of exactly 64 is kept whole, and a longer one becomes 67 with
  // the dots.
  if (text.size() > kMax) return std::string(text.substr(0, kMax)) + "...";
  return std::string(text);
}

Error invalid(const Error& kind, std::string_view text, std::string_view why) {
  return Errorf("%w %q: %s", kind, quoted(text), why);
}

// The instant of a civil date and time at an offset, refusing fields that
// name no real instant or one outside Time's range.
Result<Time> fromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                       unsigned second, int64_t nanos, int64_t offset_seconds, const Error& kind,
                       std::string_view text) {
  // The checks run from month to second, so a text with several bad fields is reported for the
  // first of them in that order.
  if (month < 1 || month > 12) return Fail(invalid(kind, text, "month out of range"));
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  // ok() knows the length of each month and leap years, so it refuses 30 February and 31 April.
  if (day < 1 || !ymd.ok()) return Fail(invalid(kind, text, "day out of range"));
  if (hour > 23) return Fail(invalid(kind, text, "hour out of range"));
  if (minute > 59) return Fail(invalid(kind, text, "minute out of range"));
  if (second > 59) return Fail(invalid(kind, text, "second out of range"));
  const int64_t day_count = std::chrono::sys_days(ymd).time_since_epoch().count();
  // The fields are local to the offset, so subtracting it gives UTC: 12:20 at +02:00 is 10:20.
  const int64_t secs =
      day_count * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  // Borrow a second for the fraction so the earliest instants of Time, whose
  // whole seconds alone lie outside the range, still fit.
  int64_t whole = secs;
  int64_t frac = nanos;
  // For the earliest instant, whole is -9223372037 and frac 145224192, and whole times 10^9 alone
  // would overflow. After the borrow they are -9223372036 and -854775808, whose sum is exactly the
  // smallest int64_t.
  if (whole < 0 && frac > 0) {
    whole += 1;
    frac -= kNanosPerSecond;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(whole, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, frac, &ns)) {
    return Fail(invalid(kind, text, "time out of range"));
  }
  return Time(nanoseconds(ns));
}

// A cursor over the text being parsed; every reader fails softly so the
// caller can report one error for the whole text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool done() const { return pos_ == s_.size(); }
  size_t pos() const { return pos_; }

  // Both forms of lit move the cursor only on a match, which lets callers try alternatives one
  // after another, such as 'Z', then '+', then '-'.
  bool lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool lit(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool isDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  // Exactly n decimal digits.
  bool digits(int n, unsigned& out) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (!isDigit()) return false;
      v = v * 10 + static_cast<unsigned>(s_[pos_++] - '0');
    }
    out = v;
    return true;
  }

  // One name of the table, compared without regard to ASCII case.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& table, unsigned& index) {
    // The first entry that matches wins. That is unambiguous because no name in these tables is
    // the beginning of another in the same table.
    for (size_t i = 0; i < N; ++i) {
      const std::string_view want = table[i];
      if (s_.size() - pos_ < want.size()) continue;
      bool same = true;
      for (size_t j = 0; j < want.size() && same; ++j) {
        same = lower(s_[pos_ + j]) == lower(want[j]);
      }
      if (same) {
        pos_ += want.size();
        index = static_cast<unsigned>(i);
        return true;
      }
    }
    return false;
  }

 private:
  static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

  // A view, not a copy: the text must outlive the cursor.
  std::string_view s_;
  // Stays within 0 .. s_.size(), as each reader checks what is left before it advances. The substr
  // call in lit relies on this, since it throws for a start past the end.
  size_t pos_ = 0;
};

bool timeOfDay(Cursor& c, unsigned& h, unsigned& m, unsigned& s) {
  return c.digits(2, h) && c.lit(':') && c.digits(2, m) && c.lit(':') && c.digits(2, s);
}

// The zone of an RFC 3339 time, "Z" (or "z" where lower_z) or +hh:mm or
// -hh:mm, as minutes east of UTC; nullptr, or what is wrong with it.
const char* zoneOffset(Cursor& c, bool lower_z, int& minutes) {
  minutes = 0;
  if (c.lit('Z') || (lower_z && c.lit('z'))) return nullptr;
  int sign = 0;
  if (c.lit('+')) {
    sign = 1;
  } else if (c.lit('-')) {
    sign = -1;
  } else {
    return "missing zone";
  }
  unsigned oh = 0, om = 0;
  if (!(c.digits(2, oh) && c.lit(':') && c.digits(2, om))) return "bad zone offset";
  if (oh > 23 || om > 59) return "zone offset out of range";
  minutes = sign * static_cast<int>(oh * 60 + om);
  return nullptr;
}

Result<Time> parseIMFFixdate(std::string_view text) {
  Cursor c(text);
  unsigned wd = 0, day = 0, mon = 0, year = 0, h = 0, m = 0, s = 0;
  // The && chain reads strictly left to right, each step starting where the last one ended. The
  // final done() refuses trailing text.
  if (!(c.name(kShortWeekdays, wd) && c.lit(", ") && c.digits(2, day) && c.lit(' ') &&
        c.name(kMonths, mon) && c.lit(' ') && c.digits(4, year) && c.lit(' ') &&
        timeOfDay(c, h, m, s) && c.lit(" GMT") && c.done())) {
    return Fail(invalid(ErrInvalidHTTPDate, text, "not an IMF-fixdate"));
  }
  return fromCivil(static_cast<int>(year), mon + 1, day, h, m, s, 0, 0, ErrInvalidHTTPDate, text);
}

Result<Time> parseRFC850(std::string_view text) {
  Cursor c(text);
  unsigned wd = 0, day = 0, mon = 0, yy = 0, h = 0, m = 0, s = 0;
  if (!(c.name(kLongWeekdays, wd) && c.lit(", ") && c.digits(2, day) && c.lit('-') &&
        c.name(kMonths, mon) && c.lit('-') && c.digits(2, yy) && c.lit(' ') &&
        timeOfDay(c, h, m, s) && c.lit(" GMT") && c.done())) {
    return Fail(invalid(ErrInvalidHTTPDate, text, "not an RFC 850 date"));
  }
  // The pivot makes 68 into 2068 and 69 into 1969.
  const int year = static_cast<int>(yy) + (yy >= 69 ? 1900 : 2000);
  return fromCivil(year, mon + 1, day, h, m, s, 0, 0, ErrInvalidHTTPDate, text);
}

Result<Time> parseAsctime(std::string_view text) {
  Cursor c(text);
  unsigned wd = 0, mon = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  // The last lit takes the separator after the month, so in "Nov  6" the padding space is still
  // there for the day's own test below.
  bool ok = c.name(kShortWeekdays, wd) && c.lit(' ') && c.name(kMonths, mon) && c.lit(' ');
  if (ok) {
    // The day is two digits or a space and one digit.
    ok = c.lit(' ') ? c.digits(1, day) : c.digits(2, day);
  }
  ok = ok && c.lit(' ') && timeOfDay(c, h, m, s) && c.lit(' ') && c.digits(4, year) && c.done();
  if (!ok) return Fail(invalid(ErrInvalidHTTPDate, text, "not an asctime date"));
  return fromCivil(static_cast<int>(year), mon + 1, day, h, m, s, 0, 0, ErrInvalidHTTPDate, text);
}

}  // namespace

std::string FormatRFC3339Nano(Time t, seconds offset) {
  const Civil c = toCivil(t, offset);
  std::string out;
  // 35 is the longest usual form: 19 characters of date and time, 10 of point and fraction, 6 of
  // offset.
  out.reserve(35);
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
  out += 'T';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  // Beyond dropping the bare point, this test guarantees a non-zero digit, which is what stops the
  // trimming loop. 500'000'000 is cut from "500000000" to "5".
  if (c.nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(c.nanos));
    size_t n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    // The sign is written first and removed from the number, so that hours and minutes are both
    // formatted as non-negative: -19800 seconds gives -330 minutes and "-05:30".
    int64_t minutes = offset.count() / 60;
    if (minutes < 0) {
      out += '-';
      minutes = -minutes;
    } else {
      out += '+';
    }
    appendDigits(out, minutes / 60, 2);
    out += ':';
    appendDigits(out, minutes % 60, 2);
  }
  return out;
}

seconds LocalOffset(Time t) {
  // The floored seconds matter before the epoch, where truncation would ask about the following
  // second.
  const time_t secs = static_cast<time_t>(split(t).secs);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return seconds(0);
  // tm_gmtoff counts seconds east of UTC, daylight saving included, which is the sign toCivil
  // expects.
  return seconds(local.tm_gmtoff);
}

std::string FormatRFC3339NanoLocal(Time t) { return FormatRFC3339Nano(t, LocalOffset(t)); }

Result<Time> ParseRFC3339(std::string_view text) {
  Cursor c(text);
  unsigned year = 0, mon = 0, day = 0, h = 0, m = 0, s = 0;
  if (!(c.digits(4, year) && c.lit('-') && c.digits(2, mon) && c.lit('-') && c.digits(2, day) &&
        c.lit('T') && timeOfDay(c, h, m, s))) {
    return Fail(invalid(ErrInvalidRFC3339, text, "bad date or time"));
  }
  int64_t nanos = 0;
  if (c.lit('.')) {
    if (!c.isDigit()) return Fail(invalid(ErrInvalidRFC3339, text, "empty fraction"));
    int n = 0;
    unsigned d = 0;
    while (c.isDigit()) {
      (void)c.digits(1, d);
      // Digits past the ninth are consumed but not added, so they cut rather than round and can't
      // overflow nanos. For ".5", n ends at 1 and the loop below multiplies by ten eight times,
      // giving 500'000'000.
      if (n < 9) nanos = nanos * 10 + d;
      ++n;
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset_minutes = 0;
  if (const char* why = zoneOffset(c, false, offset_minutes)) return Fail(invalid(ErrInvalidRFC3339, text, why));
  const int64_t offset = static_cast<int64_t>(offset_minutes) * 60;
  if (!c.done()) return Fail(invalid(ErrInvalidRFC3339, text, "extra text after the zone"));
  return fromCivil(static_cast<int>(year), mon, day, h, m, s, nanos, offset, ErrInvalidRFC3339,
                   text);
}

bool IsRFC3339DateTime(std::string_view text) {
  Cursor c(text);
  unsigned year = 0, mon = 0, day = 0, h = 0, m = 0, s = 0;
  if (!(c.digits(4, year) && c.lit('-') && c.digits(2, mon) && c.lit('-') && c.digits(2, day) &&
        (c.lit('T') || c.lit('t')) && timeOfDay(c, h, m, s))) {
    return false;
  }
  if (c.lit('.')) {
    if (!c.isDigit()) return false;
    unsigned d = 0;
    while (c.isDigit()) (void)c.digits(1, d);
  }
  int offset_minutes = 0;
  if (zoneOffset(c, true, offset_minutes)) return false;
  if (!c.done() || mon < 1 || mon > 12 || day < 1 || h > 23 || m > 59 || s > 60) return false;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                        std::chrono::month(mon), std::chrono::day(day)};
  if (!ymd.ok()) return false;
  if (s == 60) {
    // Converts the local minute to UTC within one day. The second % 1440 is needed because the
    // first can leave a negative value: 00:59 at +01:00 gives -1, which becomes 1439, or 23:59.
    const int utc = ((static_cast<int>(h * 60 + m) - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

std::string FormatHTTPDate(Time t) {
  const Civil c = toCivil(t, seconds(0));
  std::string out;
  out.reserve(29);
  out += kShortWeekdays[c.weekday];
  out += ", ";
  appendDigits(out, c.day, 2);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  appendDigits(out, c.year, 4);
  out += ' ';
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
  out += " GMT";
  return out;
}

Result<Time> ParseHTTPDate(std::string_view text) {
  // Each attempt starts again from the beginning of the text. The reason an attempt failed is
  // dropped, so a well-formed date with an impossible day also ends in the general message below.
  if (auto t = parseIMFFixdate(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  if (auto t = parseAsctime(text)) return t;
  return Fail(invalid(ErrInvalidHTTPDate, text, "not one of the three HTTP date forms"));
}

std::string FormatFileStampUTC(Time t) {
  // Flooring picks the earlier midnight, so the time of day stays non-negative before 1970: one
  // nanosecond before the epoch gives 19691231T235959.999999999Z.
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss<Duration> hms{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02lld.%09lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

}  // namespace qb
