/*
 * Parses HTTP header values and IP address text into checked values, and implements the header
 * list, whose names compare without regard to ASCII case. The parsers trim or consume string_views
 * over the caller's text; input that doesn't fit yields an empty optional or a failure, not a
 * partial result. Some build on others: ParseResumedRange narrows ParseContentRange, and
 * RetryAfterWait clamps what ParseRetryAfter read. Addresses go through ClassifyAddress, which
 * returns a set of class bits that AddressAdmitted tests against a mask of refused classes.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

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
  // Nineteen digits reach at most 9999999999999999999, below 2^64 (about 1.8e19), so the loop
  // can't overflow; twenty could. Leading zeros count toward the length but are otherwise
  // accepted: "00030" is 30.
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
  // The casts matter where char is signed: a byte of 0x80 or above would otherwise be negative. As
  // unsigned it falls to the second test.
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Cuts the longest run of token characters off the front of s and moves s past it. An empty result
// leaves s unchanged, and ParseMediaType takes it as malformed input.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  // Del has to run first: it reads name before the move below gives it away, and after Add it
  // would remove the new entry as well.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Wipe() {
  // The values are wiped before clear(), which destroys the strings without erasing their bytes.
  for (auto& [name, value] : list_) crypto::Wipe(value);
  list_.clear();
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const auto& h) { return encoding::EqualFoldASCII(h.first, name); });
}

// The first match in list order wins when a name is repeated. The view points into list_, so it
// must not outlive a change to that entry; nullopt tells an absent header from one with an empty
// value.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (encoding::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Returns the matches in list order, empty when there are none. The views borrow from list_ just
// as Get's does.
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
  // Reached only by a value that is none of the enumerators above.
  return "unknown";
}

namespace {

// Whether the first bits of the address a (its bytes in network order) are
// those of the prefix p.
bool within(const unsigned char* a, const unsigned char* p, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes compare under 0xff, a last partial one under its high bits. For 172.16/12 the
    // second byte's mask is 0xff << 4 cut to 0xf0: 31 & 0xf0 is 16 and matches, 32 & 0xf0 is 32
    // and doesn't.
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}
// Only the pointer is passed on, so the list must hold at least bits / 8 bytes, rounded up: one
// for a /4, three for a /23.
bool within(const unsigned char* a, std::initializer_list<unsigned char> prefix, int bits) {
  return within(a, prefix.begin(), bits);
}

uint32_t classify4(const unsigned char* a) {
  uint32_t classes = 0;
  if (a[0] == 127) classes |= kLoopback;
  if (a[0] == 10 || within(a, {172, 16}, 12) || within(a, {192, 168}, 16)) classes |= kPrivate;
  if (within(a, {169, 254}, 16)) classes |= kLinkLocal;
  if (within(a, {224}, 4)) classes |= kMulticast;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) classes |= kUnspecified;
  if (within(a, {100, 64}, 10)) classes |= kSharedAddressSpace;
  static const unsigned char kSpecial24[][3] = {{192, 0, 0},   {192, 0, 2},    {192, 31, 196}, {192, 52, 193},
                                                 {192, 88, 99}, {192, 175, 48}, {198, 51, 100}, {203, 0, 113}};
  for (const auto& block : kSpecial24) {
    if (within(a, block, 24)) classes |= kSpecialPurpose;
  }
  // 240/4 holds the limited broadcast address too.
  if (a[0] == 0 || within(a, {198, 18}, 15) || within(a, {240}, 4)) classes |= kSpecialPurpose;
  return classes;
}

// The IPv4 addresses an IPv6 form carries, for the forms that carry one
// (IPv4-mapped aside); none for any other address.
std::vector<std::array<unsigned char, 4>> embeddedIPv4(const unsigned char* b) {
  auto at = [b](int i) { return std::array<unsigned char, 4>{b[i], b[i + 1], b[i + 2], b[i + 3]}; };
  static const unsigned char zero[16] = {};
  const bool low96Zero = std::memcmp(b, zero, 12) == 0;
  if (low96Zero && !(std::memcmp(b + 12, zero, 3) == 0 && b[15] <= 1)) return {at(12)};  // IPv4-compatible
  // This is ::ffff:0:a.b.c.d, with the ffff group one place earlier than in the IPv4-mapped form.
  if (std::memcmp(b, zero, 8) == 0 && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return {at(12)};
  if (within(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return {at(12)};  // NAT64
  if (within(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return {at(12)};  // local-use NAT64, as a /96
  // The IPv4 address follows the two prefix bytes directly: 2002:a01:203::1 carries 10.1.2.3.
  if (within(b, {0x20, 0x02}, 16)) return {at(2)};  // 6to4
  if (within(b, {0x20, 0x01, 0x00, 0x00}, 32)) {     // Teredo: server, then the client inverted
    std::array<unsigned char, 4> client = at(12);
    // The client's bits are stored flipped: a tail of f5fe:fdfc becomes 0a 01 02 03, which is
    // 10.1.2.3.
    for (unsigned char& c : client) c = static_cast<unsigned char>(~c);
    return {at(4), client};
  }
  return {};
}

uint32_t classify6(const unsigned char* b) {
  uint32_t classes = 0;
  static const unsigned char zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) classes |= kUnspecified;
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) classes |= kLoopback;
  if (within(b, {0xfc}, 7)) classes |= kPrivate;
  if (within(b, {0xfe, 0x80}, 10)) classes |= kLinkLocal;
  if (b[0] == 0xff) classes |= kMulticast;
  // Outside the global unicast range, an address of no class above is of
  // a special purpose (or none yet).
  if (classes == 0 && !within(b, {0x20}, 3)) classes |= kSpecialPurpose;
  // The /23 spans 2001:0:: to 2001:1ff::, Teredo's 2001::/32 among them.
  if (within(b, {0x20, 0x01, 0x00}, 23) || within(b, {0x20, 0x01, 0x0d, 0xb8}, 32) || within(b, {0x20, 0x02}, 16) ||
      within(b, {0x26, 0x20, 0x00, 0x4f, 0x80, 0x00}, 48) || within(b, {0x3f, 0xff, 0x00}, 20) ||
      within(b, {0x5f, 0x00}, 16)) {
    classes |= kSpecialPurpose;
  }
  // kEmbeddedIPv4 is set even when the inner address has no class of its own, as with
  // 64:ff9b::808:808. Teredo contributes the classes of both its server and its client.
  for (const auto& inner : embeddedIPv4(b)) classes |= kEmbeddedIPv4 | classify4(inner.data());
  return classes;
}

}  // namespace

Result<uint32_t> ClassifyAddress(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string text(ip);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return classify4(b);
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) {
    return Fail(Errorf("%w: not an IP address: %q", ErrInvalidRequest, text));
  }
  static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Mapped addresses are judged as IPv4 and return before classify6, which would mark them
  // kSpecialPurpose for lying outside 2000::/3.
  if (std::memcmp(b, mapped_prefix, 12) == 0) return kIPv4Mapped | classify4(b + 12);
  return classify6(b);
}

bool AddressAdmitted(std::string_view ip, uint32_t refused) {
  auto classes = ClassifyAddress(ip);
  // Text that isn't an address is refused whatever the mask, even a mask of 0.
  return classes && (*classes & refused) == 0;
}

// Seconds take precedence over a date, and with neither the delay is zero. A date already past
// gives a negative delay, which RetryAfterWait raises to zero.
Duration RetryAfter::DelayFrom(Time now) const {
  if (seconds) {
    constexpr auto kMostSeconds = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    // Checked before the conversion, which would overflow for a larger count.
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
  // Digits alone select the seconds form; everything else, "-5" and "1.5" included, must read as
  // an HTTP date. Having checked the digits here, parseDigits can't fail on up to 19 of them, so
  // its result is dereferenced directly.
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

// nullopt means the value couldn't be read; zero means there is nothing left to wait for.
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
  // The length test stops a lone quote, which would otherwise serve as both the opening and the
  // closing one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  for (char c : value.substr(1, value.size() - 2)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == '"' || u == 0x7f) return std::nullopt;
  }
  // The quotes stay part of opaque, so the shortest tag is the two characters of an empty pair.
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
  // The split is at the first dash, so "-1-2" leaves an empty first number and fails.
  out.first = parseDigits(range.substr(0, dash));
  out.last = parseDigits(range.substr(dash + 1));
  if (!out.first || !out.last || *out.last < *out.first) return bad();
  // last is inclusive: in 10 bytes the highest position is 9, so "0-10/10" is refused.
  if (out.complete_length && *out.last >= *out.complete_length) return bad();
  return out;
}

std::optional<ResumedRange> ParseResumedRange(std::string_view value) {
  auto parsed = ParseContentRange(value);
  if (!parsed || !parsed->first || !parsed->last || !parsed->complete_length) return std::nullopt;
  constexpr auto kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // first <= last < complete_length: the complete length bounds all three.
  if (*parsed->complete_length > kMost) return std::nullopt;
  // Rebuilding the text and comparing it with the untrimmed value refuses spellings that
  // ParseContentRange lets through: "bytes 01-2/3" rebuilds as "bytes 1-2/3", and surrounding
  // blanks differ too.
  if (value != "bytes " + std::to_string(*parsed->first) + "-" + std::to_string(*parsed->last) + "/" +
                   std::to_string(*parsed->complete_length)) {
    return std::nullopt;
  }
  return ResumedRange{static_cast<int64_t>(*parsed->first), static_cast<int64_t>(*parsed->last),
                      static_cast<int64_t>(*parsed->complete_length)};
}

std::string_view MediaTypeAsWritten(std::string_view content_type) {
  // Without a semicolon find gives npos, and substr then takes the whole value. The result is a
  // view into content_type and isn't checked for form.
  return trimSpace(content_type.substr(0, content_type.find(';')));
}

std::string MediaType(std::string_view content_type) { return encoding::ToLowerASCII(MediaTypeAsWritten(content_type)); }

// Consumes s from the front and returns only the lowercased type and subtype, yet every parameter
// must be well formed for there to be a result.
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
    // A semicolon with nothing after it is accepted.
    if (s.empty()) break;
    // The equals sign must follow the name at once; a blank between them is refused.
    if (takeToken(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        // A backslash takes the next character with it, so an escaped quote doesn't close the
        // string. A backslash at the very end has nothing to escape and fails.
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
