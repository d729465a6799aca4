#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "base/crypto/unique_secret.h"
#include "base/encoding/ascii.h"
#include "base/http/http.h"
#include "base/time/format.h"

namespace qb::http {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A token character of a header value (RFC 9110's tchar).
bool tokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Wipe() {
  for (auto& [name, value] : list_) crypto::Wipe(value);
  list_.clear();
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const auto& h) { return encoding::EqualFoldASCII(h.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (encoding::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : list_) {
    if (encoding::EqualFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kResolve:
      return "dns";
    case Phase::kConnect:
      return "tcp_connect";
    case Phase::kTLSHandshake:
      return "tls_handshake";
    case Phase::kAwaitResponse:
      return "response_headers";
    case Phase::kResponseBody:
      return "response_body";
    case Phase::kDone:
      return "done";
  }
  return "unknown";
}

Result<uint32_t> ClassifyAddress(std::string_view ip) {
  std::string text(ip);
  unsigned char b[16];
  uint32_t classes = 0;
  auto classify4 = [&](const unsigned char* a) {
    if (a[0] == 127) classes |= kLoopback;
    if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168)) classes |= kPrivate;
    if (a[0] == 169 && a[1] == 254) classes |= kLinkLocal;
    if ((a[0] & 0xf0) == 224) classes |= kMulticast;
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) classes |= kUnspecified;
  };
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    classify4(b);
    return classes;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) {
    return Fail(Errorf("%w: not an IP address: %q", ErrInvalidRequest, text));
  }
  static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped_prefix, 12) == 0) {
    classes |= kIPv4Mapped;
    classify4(b + 12);
    return classes;
  }
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) classes |= kUnspecified;
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) classes |= kLoopback;
  if ((b[0] & 0xfe) == 0xfc) classes |= kPrivate;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) classes |= kLinkLocal;
  if (b[0] == 0xff) classes |= kMulticast;
  return classes;
}

Duration RetryAfter::DelayFrom(Time now) const {
  if (seconds) {
    constexpr auto kMostSeconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    if (*seconds > kMostSeconds) return Duration::max();
    return std::chrono::seconds(static_cast<int64_t>(*seconds));
  }
  // A date centuries away waits as long (or as little) as a duration
  // goes, rather than overflowing.
  if (date) return SaturatingSub(*date, now);
  return Duration::zero();
}

Result<RetryAfter> ParseRetryAfter(std::string_view value) {
  value = trimSpace(value);
  RetryAfter out;
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    // An absurdly long number is still a number: saturate rather than refuse.
    out.seconds = value.size() > 19 ? UINT64_MAX : *parseDigits(value);
    return out;
  }
  auto date = ParseHTTPDate(value);
  if (!date) return Fail(Errorf("%w: Retry-After %q", ErrTransport, std::string(value)));
  out.date = *date;
  return out;
}

std::optional<Duration> RetryAfterWait(std::string_view value, Time now) {
  auto parsed = ParseRetryAfter(value);
  if (!parsed) return std::nullopt;
  return std::max(parsed->DelayFrom(now), Duration::zero());
}

std::optional<EntityTag> ParseETag(std::string_view value) {
  value = trimSpace(value);
  EntityTag tag;
  if (value.substr(0, 2) == "W/") {
    tag.weak = true;
    value.remove_prefix(2);
  }
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  for (char c : value.substr(1, value.size() - 2)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == '"' || u == 0x7f) return std::nullopt;
  }
  tag.opaque = std::string(value);
  return tag;
}

Result<ContentRange> ParseContentRange(std::string_view value) {
  const auto bad = [&] { return Fail(Errorf("%w: Content-Range %q", ErrTransport, std::string(value))); };
  std::string_view v = trimSpace(value);
  if (v.substr(0, 6) != "bytes ") return bad();
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string_view range = v.substr(0, slash);
  std::string_view complete = v.substr(slash + 1);
  ContentRange out;
  if (complete != "*") {
    out.complete_length = parseDigits(complete);
    if (!out.complete_length) return bad();
  }
  if (range == "*") {
    if (!out.complete_length) return bad();
    return out;
  }
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return bad();
  out.first = parseDigits(range.substr(0, dash));
  out.last = parseDigits(range.substr(dash + 1));
  if (!out.first || !out.last || *out.last < *out.first) return bad();
  if (out.complete_length && *out.last >= *out.complete_length) return bad();
  return out;
}

std::optional<ResumedRange> ParseResumedRange(std::string_view value) {
  auto parsed = ParseContentRange(value);
  if (!parsed || !parsed->first || !parsed->last || !parsed->complete_length) return std::nullopt;
  constexpr auto kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // first <= last < complete_length: the complete length bounds all three.
  if (*parsed->complete_length > kMost) return std::nullopt;
  if (value != "bytes " + std::to_string(*parsed->first) + "-" + std::to_string(*parsed->last) + "/" +
                   std::to_string(*parsed->complete_length)) {
    return std::nullopt;
  }
  return ResumedRange{static_cast<int64_t>(*parsed->first), static_cast<int64_t>(*parsed->last),
                      static_cast<int64_t>(*parsed->complete_length)};
}

std::string_view MediaTypeAsWritten(std::string_view content_type) {
  return trimSpace(content_type.substr(0, content_type.find(';')));
}

std::string MediaType(std::string_view content_type) { return encoding::ToLowerASCII(MediaTypeAsWritten(content_type)); }

std::optional<std::string> ParseMediaType(std::string_view content_type) {
  std::string_view s = content_type;
  skipBlanks(s);
  std::string_view type = takeToken(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  std::string_view subtype = takeToken(s);
  if (subtype.empty()) return std::nullopt;
  skipBlanks(s);
  while (!s.empty()) {
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) break;
    if (takeToken(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '\\') {
          if (s.empty()) return std::nullopt;
          s.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else if (takeToken(s).empty()) {
      return std::nullopt;
    }
    skipBlanks(s);
  }
  return encoding::ToLowerASCII(std::string(type) + "/" + std::string(subtype));
}

std::optional<uint64_t> ParseContentLength(std::string_view value) { return parseDigits(trimSpace(value)); }

}  // namespace qb::http
