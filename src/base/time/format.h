// Text forms of an instant: RFC 3339 with nanoseconds (the service log, JSON
// documents, wire texts) and the HTTP date forms (Date, Retry-After,
// Last-Modified headers).
//
//   FormatRFC3339Nano(t)        "2024-05-01T10:20:30.5Z"
//   FormatRFC3339NanoLocal(t)   "2024-05-01T12:20:30.5+02:00"
//   ParseRFC3339("2024-05-01T12:20:30.000000001+02:00")
//   FormatHTTPDate(t)           "Wed, 01 May 2024 10:20:30 GMT"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"

namespace qb {

inline const Error ErrInvalidRFC3339 = Error::New("invalid RFC 3339 time");
inline const Error ErrInvalidHTTPDate = Error::New("invalid HTTP date");

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point)
// dropped, at the given offset from UTC. A zero offset is written "Z"; an
// offset is written in whole minutes (seconds of historical offsets are cut,
// as Go's "Z07:00" does).
std::string FormatRFC3339Nano(Time t, std::chrono::seconds offset);

// The same in UTC ("Z").
inline std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Nano(t, std::chrono::seconds(0)); }

// The same in the process's local time zone with the offset in force at t.
std::string FormatRFC3339NanoLocal(Time t);

// "20240501T102030.123456789Z": UTC in ISO 8601's basic form with all nine
// fraction digits, for names of files set aside, which sort by it and hold
// no character a file name may not.
std::string FormatFileStampUTC(Time t);

// The local time zone's offset from UTC at t (0 when it cannot be read).
std::chrono::seconds LocalOffset(Time t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Upper-case "T"
// and "Z" only; fields are range-checked (no leap second, no February 30);
// fraction digits past the ninth are cut. Fails with ErrInvalidRFC3339, also
// for instants outside the nanosecond range of Time (years 1678 to 2261).
Result<Time> ParseRFC3339(std::string_view text);

// Whether text is a date-time by the grammar of RFC 3339 section 5.6, as
// JSON Schema's "date-time" format reads it: "T" and "Z" in either case, a
// fraction of any length, any year from 0000 to 9999, and a leap second (60)
// only where the time in UTC is 23:59. Nothing is converted, so no range of
// Time applies.
bool IsRFC3339DateTime(std::string_view text);

// IMF-fixdate, the preferred HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
// The fraction of a second is dropped.
std::string FormatHTTPDate(Time t);

// Parses an HTTP date in the three forms HTTP allows, tried in this order:
// IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT";
// a two-digit year below 69 is 20xx, else 19xx) and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Day and month names match in any case; the
// weekday is checked for form only. Fails with ErrInvalidHTTPDate.
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace qb
