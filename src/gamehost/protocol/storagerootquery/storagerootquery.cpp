/*
 * Turns request payloads into Request values and Response values into payloads, refusing what
 * breaks the records' rules. UnmarshalRequest fills a Request field by field and then runs
 * MarshalRequest on it purely as a validator, so decoding and encoding share one set of rules.
 * MarshalResponse checks as it appends and puts candidates through the file-local predicates
 * first. When a check fails, the partly built bytes are dropped and the caller gets only the
 * error. No state is kept between calls.
 */
#include "gamehost/protocol/storagerootquery/storagerootquery.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/wire/querywire.h"

namespace qb::gamehost::storagerootquery {

namespace {

using encoding::AsText;
using encoding::ByteView;
using encoding::Bytes;

// The length of "cand-" itself, so the bare prefix passes as an identifier.
constexpr std::size_t kMinCandidateIDBytes = 5;
constexpr std::size_t kMaxCandidateIDBytes = 64;

// The range 0x21 to 0x7E leaves out space and DEL. A byte from 0x80 up fails whether char is
// signed (it is negative) or unsigned (it is above 0x7E).
bool validCandidateID(std::string_view id) {
  return id.size() >= kMinCandidateIDBytes && id.size() <= kMaxCandidateIDBytes && id.starts_with("cand-") &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The limit counts code points, not bytes: 128 two-byte letters take 256 bytes and still pass. The
// count is taken before the UTF-8 check but matters only if that check succeeds.
bool validSummary(std::string_view summary) {
  const std::size_t chars = encoding::CountCodePoints(summary);
  return encoding::ValidUTF8(summary) && chars >= 1 && chars <= MaxDisplayPathSummary &&
         !encoding::ContainsControl(summary, encoding::kAllControls);
}

bool validFilesystem(std::string_view name) {
  return !name.empty() && name.size() <= MaxFilesystemName && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

bool knownBlocker(std::string_view code) {
  return code == "CURRENT_ROOT" || code == "NOT_EMPTY" || code == "NOT_WRITABLE" ||
         code == "OVERLAPS_EXISTING_ROOT" || code == "UNSAFE_PATH";
}

// Known codes in strictly ascending byte order, so none twice.
bool validBlockers(const std::vector<std::string>& codes) {
  // With five known codes and no repeats, no list longer than five passes the loop, so this limit
  // decides nothing until more than eight codes are known.
  if (codes.size() > MaxBlockerCodes) return false;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // Comparing neighbours is enough for the whole list. {"NOT_EMPTY", "CURRENT_ROOT"} fails at i
    // = 1, and an equal pair fails there too because the comparison is strict.
    if (!knownBlocker(codes[i]) || (i > 0 && !(codes[i - 1] < codes[i]))) return false;
  }
  return true;
}

// An all-zero digest is the field's default, so a digest nobody filled in is refused. Safe must
// agree with the blockers both ways. The two byte counts are not compared, so more available than
// total passes.
bool validCandidate(const Candidate& c) {
  return validCandidateID(c.CandidateID) && c.CandidateRevision != 0 && validSummary(c.DisplayPathSummary) &&
         validFilesystem(c.Filesystem) &&
         std::any_of(c.VolumeIdentityDigest.begin(), c.VolumeIdentityDigest.end(),
                     [](std::uint8_t b) { return b != 0; }) &&
         validBlockers(c.BlockerCodes) && c.Safe == c.BlockerCodes.empty();
}

}  // namespace

Result<Request> UnmarshalRequest(ByteView payload) {
  Request request;
  QB_CHECK(querywire::Decode(payload, querywire::MaxRequestBytes, ErrWire,
                             [&](std::uint32_t number, wire::WireType type, ByteView bytes,
                                 std::uint64_t value) -> Error {
                               // A field with the wrong type falls through to ErrWire just like an
                               // unknown number. The callback does not remember which fields it
                               // has seen, so refusing a repeated one rests on querywire::Decode.
                               if (number == 1 && type == wire::WireType::Bytes) {
                                 request.RequestID = AsText(bytes);
                                 return {};
                               }
                               // The bound keeps the value within a signed 64-bit integer; 2^64 -
                               // 1 would otherwise turn into -1.
                               if (number == 2 && type == wire::WireType::Varint &&
                                   value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                                 request.Deadline = querywire::TimeFromUnixMilli(value);
                                 return {};
                               }
                               return ErrWire;
                             }));
  // Absent fields are still at their defaults here, and this is where they are caught. The encoded
  // bytes are discarded.
  QB_CHECK(MarshalRequest(request));
  return request;
}

Result<Bytes> MarshalRequest(const Request& request) {
  // A deadline above 0 also keeps the cast to unsigned below from wrapping. How far ahead it lies
  // is not checked, as no clock is read here.
  if (!uuid::ValidCanonicalV7AnyVariant(request.RequestID) || UnixMilli(request.Deadline) <= 0) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, request.RequestID);
  wire::AppendVarintField(out, 2, static_cast<std::uint64_t>(UnixMilli(request.Deadline)));
  return out;
}

Result<Bytes> MarshalResponse(const Response& response) {
  if (!uuid::ValidCanonicalV7AnyVariant(response.RequestID)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, response.RequestID);
  // Written before the status is known to be valid; an unknown one reaches the last line and the
  // bytes are dropped.
  wire::AppendStringField(out, 2, response.Status);
  if (response.Status == "OK") {
    if (response.Candidates.size() > MaxCandidates || UnixMilli(response.ObservedAt) <= 0) return Fail(ErrWire);
    for (const Candidate& c : response.Candidates) {
      if (!validCandidate(c)) return Fail(ErrWire);
      // A nested message is prefixed with its length, so it is built in its own buffer and
      // appended once complete.
      Bytes message;
      wire::AppendStringField(message, 1, c.CandidateID);
      wire::AppendVarintField(message, 2, c.CandidateRevision);
      wire::AppendStringField(message, 3, c.DisplayPathSummary);
      wire::AppendBytesField(message, 4, ByteView(c.VolumeIdentityDigest));
      wire::AppendStringField(message, 5, c.Filesystem);
      wire::AppendVarintField(message, 6, c.TotalBytes);
      wire::AppendVarintField(message, 7, c.AvailableBytes);
      wire::AppendVarintField(message, 8, c.Safe ? 1 : 0);
      for (const std::string& code : c.BlockerCodes) wire::AppendStringField(message, 9, code);
      wire::AppendBytesField(out, 3, message);
    }
    wire::AppendVarintField(out, 4, static_cast<std::uint64_t>(UnixMilli(response.ObservedAt)));
    return out;
  }
  if (response.Status == "BUSY" || response.Status == "UNAVAILABLE" || response.Status == "CAPABILITY_UNAVAILABLE") {
    // Stray candidates or a time are an error rather than being silently left out of the payload.
    if (!response.Candidates.empty() || response.ObservedAt != Time{}) return Fail(ErrWire);
    return out;
  }
  return Fail(ErrWire);
}

}  // namespace qb::gamehost::storagerootquery
