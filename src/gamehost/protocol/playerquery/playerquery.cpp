/*
 * Converts player query payloads to and from structs, and turns a game server's console answer
 * into a list of players. The request decoder just collects fields; the request encoder holds the
 * value checks, and the decoder calls it at the end, so both directions accept the same requests.
 * The response encoder checks a page entry by entry while it writes it, and drops the buffer when
 * something is refused. The row parser checks the whole text first, then splits it into lines,
 * then parses each line. No function here keeps state between calls.
 */
#include "gamehost/protocol/playerquery/playerquery.h"

#include <limits>
#include <optional>
#include <utility>
#include <set>

#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/wire/querywire.h"

namespace qb::gamehost::playerquery {

namespace {

using encoding::AsText;
using encoding::ByteView;
using encoding::Bytes;

// Cursor, scope and session reference are limited in bytes, the display name in code points.
constexpr std::size_t kMaxCursorBytes = 512;
constexpr std::size_t kScopeBytes = 32;
constexpr std::size_t kMaxSessionRefBytes = 128;
constexpr std::size_t kMaxDisplayNameChars = 64;

// The form of a platform identifier: "^[0-9]{1,32}$".
bool decimalID(std::string_view id) {
  // The identifier stays text because 32 digits can exceed 64 bits. Leading zeros count, so "042"
  // and "42" are two different identifiers.
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The cast would turn a time before 1970 into a huge number, so callers check that the time is
// positive first.
std::uint64_t unixMilli(Time t) { return static_cast<std::uint64_t>(UnixMilli(t)); }

bool validEntry(const Entry& entry, Time observed_at) {
  // Counted before the name is known to be UTF-8, but the count is used only after that check has
  // passed.
  const std::size_t name_chars = encoding::CountCodePoints(entry.DisplayName);
  // A join time of zero means unknown and passes. A known one must lie after the epoch and may
  // equal the observation time, but not follow it.
  return !entry.SessionRef.empty() && entry.SessionRef.size() <= kMaxSessionRefBytes &&
         encoding::ValidUTF8(entry.SessionRef) && !encoding::ContainsControl(entry.SessionRef, encoding::kAllControls) &&
         decimalID(entry.PlatformID) && encoding::ValidUTF8(entry.DisplayName) && name_chars >= 1 &&
         name_chars <= kMaxDisplayNameChars &&
         !encoding::ContainsControl(entry.DisplayName, encoding::kAllControls) &&
         (entry.JoinedAt == Time{} || (UnixMilli(entry.JoinedAt) > 0 && entry.JoinedAt <= observed_at));
}


constexpr std::size_t kMaxRowsResponseBytes = 262144;
// The same limit as Pages::First has, so a list parsed here is not refused there for its length.
constexpr std::size_t kMaxRows = 4096;

// White space as Unicode's White_Space property has it, which is what game
// servers pad their console answers with.
bool isSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Valid UTF-8 without its leading and trailing white space.
std::string_view trimSpace(std::string_view s) {
  // Text that is all white space is emptied here, and the second loop then does not run.
  while (!s.empty()) {
    const auto first = encoding::DecodeRune(s);
    if (!isSpace(first.rune)) break;
    s.remove_prefix(first.size);
  }
  while (!s.empty()) {
    // The start of the last code point: the last byte that is not a
    // continuation byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!isSpace(encoding::DecodeRune(s.substr(start)).rune)) break;
    // Removes the whole code point: for "a\xc2\xa0" the scan went from 0xA0 back to 0xC2, so both
    // bytes go and "a" stays.
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The ordinal at the start of a row: 1 to 10 digits whose value fits in 32
// bits, followed by ". ". Returns the rest of the row.
std::optional<std::pair<std::uint32_t, std::string_view>> rowOrdinal(std::string_view line) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(line[digits] - '0');
    // Stopping at the eleventh digit keeps value below 10^11, so it cannot overflow and the 32-bit
    // check below sees the true number. Leading zeros use up digits too.
    if (++digits > 10) return std::nullopt;
  }
  if (digits == 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // digits is at most the line's length, so substr cannot throw; a line that ends early gives a
  // shorter piece, which fails the comparison.
  if (line.substr(digits, 2) != ". ") return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(value), line.substr(digits + 2)};
}

}  // namespace

Result<Request> UnmarshalRequest(ByteView payload) {
  Request request;
  QB_CHECK(querywire::Decode(payload, querywire::MaxRequestBytes, ErrWire,
                             [&](std::uint32_t number, wire::WireType type, ByteView bytes,
                                 std::uint64_t value) -> Error {
                               if (number == 5) {
                                 // From 2^63 up the value would turn negative as a signed
                                 // millisecond count.
                                 if (type != wire::WireType::Varint ||
                                     value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                                   return ErrWire;
                                 }
                                 request.Deadline = querywire::TimeFromUnixMilli(value);
                                 return {};
                               }
                               if (type != wire::WireType::Bytes) return ErrWire;
                               switch (number) {
                                 case 1: request.RequestID = AsText(bytes); return {};
                                 case 2: request.InstanceID = AsText(bytes); return {};
                                 case 3: request.Cursor = AsText(bytes); return {};
                                 case 4: request.Scope.assign(bytes.begin(), bytes.end()); return {};
                                 default: return ErrWire;
                               }
                             }));
  // Called for its checks; the bytes are discarded. A field absent from the payload kept its
  // default, and an empty identifier, an empty scope or a zero deadline is refused here.
  QB_CHECK(MarshalRequest(request));
  return request;
}

Result<Bytes> MarshalRequest(const Request& request) {
  if (!uuid::ValidCanonicalV7AnyVariant(request.RequestID) || !uuid::ValidCanonicalV7AnyVariant(request.InstanceID) ||
      request.Cursor.size() > kMaxCursorBytes || request.Scope.size() != kScopeBytes ||
      UnixMilli(request.Deadline) <= 0) {
    return Fail(ErrWire);
  }
  Bytes out;
  wire::AppendStringField(out, 1, request.RequestID);
  wire::AppendStringField(out, 2, request.InstanceID);
  // Leaving the field out is how a first page is asked for.
  if (!request.Cursor.empty()) wire::AppendStringField(out, 3, request.Cursor);
  wire::AppendBytesField(out, 4, request.Scope);
  wire::AppendVarintField(out, 5, unixMilli(request.Deadline));
  return out;
}

Result<Bytes> MarshalResponse(const Response& response) {
  if (!uuid::ValidCanonicalV7AnyVariant(response.RequestID) || !uuid::ValidCanonicalV7AnyVariant(response.InstanceID)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, response.RequestID);
  wire::AppendStringField(out, 2, response.InstanceID);
  // Written before the status is known to be valid; an unknown one reaches the last return, and
  // out is dropped.
  wire::AppendStringField(out, 3, response.Status);
  const Page& page = response.Page;
  if (response.Status == "OK") {
    // The expiry must lie after the observation and at most Lifetime later, with exactly 300 s
    // still allowed.
    if (page.Items.size() > PageSize || page.NextCursor.size() > kMaxCursorBytes || UnixMilli(page.ObservedAt) <= 0 ||
        !(page.ExpiresAt > page.ObservedAt) || page.ExpiresAt > page.ObservedAt + Lifetime) {
      return Fail(ErrWire);
    }
    // Both sets hold views into page.Items, which stays unchanged while they live.
    std::set<std::string_view> refs;
    std::set<std::string_view> platform_ids;
    for (const Entry& entry : page.Items) {
      if (!validEntry(entry, page.ObservedAt) || !refs.insert(entry.SessionRef).second ||
          !platform_ids.insert(entry.PlatformID).second) {
        return Fail(ErrWire);
      }
      // Each entry is built in its own buffer because its length goes in front of its bytes. The
      // entries repeat field 4 in page order.
      Bytes message;
      wire::AppendStringField(message, 1, entry.SessionRef);
      wire::AppendStringField(message, 2, entry.PlatformID);
      wire::AppendStringField(message, 3, entry.DisplayName);
      if (entry.JoinedAt != Time{}) wire::AppendVarintField(message, 4, unixMilli(entry.JoinedAt));
      wire::AppendBytesField(out, 4, message);
    }
    if (!page.NextCursor.empty()) wire::AppendStringField(out, 5, page.NextCursor);
    wire::AppendVarintField(out, 6, unixMilli(page.ObservedAt));
    wire::AppendVarintField(out, 7, unixMilli(page.ExpiresAt));
    return out;
  }
  // These statuses carry no page, so leftover items, cursor or times are an error and are not
  // silently left out.
  if (response.Status == "BUSY" || response.Status == "UNAVAILABLE" || response.Status == "CURSOR_EXPIRED" ||
      response.Status == "CAPABILITY_UNAVAILABLE") {
    if (!page.Items.empty() || !page.NextCursor.empty() || page.ObservedAt != Time{} || page.ExpiresAt != Time{}) {
      return Fail(ErrWire);
    }
    return out;
  }
  return Fail(ErrWire);
}

Result<std::vector<Player>> ParseRows(const adapter::PlayerListQuery& query, std::string_view response) {
  // An empty EmptyResponse is refused because blank output would otherwise match it and read as a
  // server without players.
  if (query.Command != "ListPlayers" || query.ResponseFormat != "ORDINAL_NAME_ID_LINES_V1" ||
      query.PlatformIDFormat != "DECIMAL_1_32" || query.EmptyResponse.empty() ||
      response.size() > kMaxRowsResponseBytes || !encoding::ValidUTF8(response)) {
    return Fail(ErrInvalidResponse);
  }
  const std::string_view text = trimSpace(response);
  if (text == query.EmptyResponse) return std::vector<Player>{};
  if (text.empty()) return Fail(ErrInvalidResponse);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // Checked while splitting, so the vector holds at most one line over the limit.
    if (lines.size() > kMaxRows) return Fail(ErrInvalidResponse);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::vector<Player> players;
  players.reserve(lines.size());
  std::set<std::uint32_t> ordinals;
  std::set<std::string_view> platform_ids;
  for (std::string_view line : lines) {
    // Trimming the text took the line ends off the last row only. A '\r' left on an inner row
    // would become part of its platform ID and fail the digit check.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto row = rowOrdinal(line);
    // Ordinals must differ, but may have gaps or come in any order.
    if (!row || !ordinals.insert(row->first).second) return Fail(ErrInvalidResponse);
    const std::string_view body = row->second;
    // The last ", " separates the fields because a name may contain one: "Smith, John, 42" splits
    // at index 11 into "Smith, John" and "42". A match at index 0 means an empty name.
    const std::size_t comma = body.rfind(", ");
    if (comma == std::string_view::npos || comma == 0) return Fail(ErrInvalidResponse);
    const std::string_view name = body.substr(0, comma);
    const std::string_view platform_id = body.substr(comma + 2);
    // The name needs no UTF-8 check of its own: the whole response passed one, and the cuts are at
    // ASCII characters.
    if (!decimalID(platform_id) || !platform_ids.insert(platform_id).second ||
        encoding::CountCodePoints(name) > kMaxDisplayNameChars ||
        encoding::ContainsControl(name, encoding::kAllControls)) {
      return Fail(ErrInvalidResponse);
    }
    players.push_back(Player{.PlatformID = std::string(platform_id), .DisplayName = std::string(name)});
  }
  return players;
}

}  // namespace qb::gamehost::playerquery
