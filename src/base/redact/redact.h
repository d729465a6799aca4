// Masking of secrets in log text before it leaves the machine (diagnostic
// parts). Two text patterns name what counts as a secret: an authorization
// header and a value after one of the sensitive words (bearer, token,
// secret, password, cookie, ssh host, endpoint, email).
//
// The service log is JSON lines, where a secret sits in a member such as
// "password":"..." that the text patterns, written for key=value text,
// would miss or break. RedactLogRecords therefore redacts per record: the
// value of a member whose key names a secret is masked whole, and every
// other string value gets the text patterns; the record stays one valid JSON
// object. Lines that are not JSON objects (a crash report after the last
// record) get the text patterns.
//
//   std::string safe = redact::RedactLogRecords(serviceLogBytes);
#pragma once

#include <string>
#include <string_view>

namespace qb::redact {

// What a masked value becomes.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The two patterns, in the order they apply.
inline constexpr std::string_view authorizationLogValue = R"((?i)\bauthorization\s*[:=]\s*[^\r\n,;]+)";
inline constexpr std::string_view sensitiveLogValue =
    R"((?i)(bearer|token|secret|password|cookie|ssh[_ -]?host|endpoint|email)[=: ]+[^\s,;]+)";

// "authorization=[REDACTED]" for every authorization header, then
// "<word>=[REDACTED]" for every value after a sensitive word (the word kept
// as written).
std::string RedactLogText(std::string_view text);

// True when a record member of this key holds a secret: the key contains
// one of the sensitive words, "authorization", "grant", "credential" or
// "private key", in any letter case.
bool SensitiveLogKey(std::string_view key);

// Every line of a JSON-lines log redacted as above; line ends are kept, and
// a record with nothing to mask keeps its bytes. Runs of NUL bytes (what a
// power cut leaves in a log) are dropped, each ending the line it cuts.
std::string RedactLogRecords(std::string_view content);

}  // namespace qb::redact
