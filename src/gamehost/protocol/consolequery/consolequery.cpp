#include "gamehost/protocol/consolequery/consolequery.h"

#include <string_view>

#include "base/encoding/utf8.h"
#include "base/uuid/uuid.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/wire/querywire.h"

namespace qb::gamehost::consolequery {

namespace {

using encoding::AsText;
using encoding::ByteView;
using encoding::Bytes;
using querywire::MaxSafeUnixMilli;

constexpr std::size_t kMaxCursorBytes = 100;
constexpr std::size_t kMaxRunIDBytes = 64;
constexpr std::size_t kMaxLines = 200;
constexpr std::size_t kMaxLineTextBytes = 4096;

bool validCursor(std::string_view cursor) {
  return cursor.size() <= kMaxCursorBytes && encoding::ValidUTF8(cursor) &&
         cursor.find_first_of("/\\ \r\n") == std::string_view::npos;
}

bool validTime(std::int64_t unix_ms) {
  return unix_ms >= 1 && static_cast<std::uint64_t>(unix_ms) <= MaxSafeUnixMilli;
}

bool knownSource(std::string_view source) {
  return source == "STDOUT" || source == "STDERR" || source == "GAME_FILE" || source == "SYSTEM";
}

bool knownProcessState(std::string_view state) {
  return state == "RUNNING" || state == "STOPPED" || state == "UNKNOWN";
}

bool emptyPage(const Page& page) {
  return page.RunID.empty() && page.Lines.empty() && page.NextCursor.empty() && !page.HasMore && !page.Gap &&
         page.ObservedAtUnixMS == 0 && page.ProcessState.empty();
}

}  // namespace

Result<Request> UnmarshalRequest(ByteView payload) {
  Request request;
  QB_CHECK(querywire::Decode(payload, querywire::MaxRequestBytes, ErrWire,
                             [&](std::uint32_t number, wire::WireType type, ByteView bytes,
                                 std::uint64_t value) -> Error {
                               if (number == 4) {
                                 if (type != wire::WireType::Varint || value < 1 || value > MaxSafeUnixMilli) {
                                   return ErrWire;
                                 }
                                 request.Deadline = querywire::TimeFromUnixMilli(value);
                                 return {};
                               }
                               if (type != wire::WireType::Bytes || !encoding::ValidUTF8(AsText(bytes))) {
                                 return ErrWire;
                               }
                               switch (number) {
                                 case 1: request.RequestID = AsText(bytes); return {};
                                 case 2: request.InstanceID = AsText(bytes); return {};
                                 case 3: request.Cursor = AsText(bytes); return {};
                                 default: return ErrWire;
                               }
                             }));
  QB_CHECK(MarshalRequest(request));
  return request;
}

Result<Bytes> MarshalRequest(const Request& request) {
  if (!uuid::ValidCanonicalV7AnyVariant(request.RequestID) || !uuid::ValidCanonicalV7AnyVariant(request.InstanceID) ||
      !validCursor(request.Cursor) || UnixMilli(request.Deadline) <= 0) {
    return Fail(ErrWire);
  }
  Bytes out;
  wire::AppendStringField(out, 1, request.RequestID);
  wire::AppendStringField(out, 2, request.InstanceID);
  if (!request.Cursor.empty()) wire::AppendStringField(out, 3, request.Cursor);
  wire::AppendVarintField(out, 4, static_cast<std::uint64_t>(UnixMilli(request.Deadline)));
  return out;
}

Result<Bytes> MarshalPage(const Page& page) {
  if (page.Lines.size() > kMaxLines || page.NextCursor.size() > kMaxCursorBytes ||
      !encoding::ValidUTF8(page.NextCursor) || page.RunID.size() > kMaxRunIDBytes ||
      !encoding::ValidUTF8(page.RunID) || !validTime(page.ObservedAtUnixMS) ||
      !knownProcessState(page.ProcessState)) {
    return Fail(ErrWire);
  }
  Bytes out;
  if (!page.RunID.empty()) wire::AppendStringField(out, 1, page.RunID);
  for (const Line& line : page.Lines) {
    if (!validTime(line.ObservedAtUnixMS) || !knownSource(line.Source) || line.Text.empty() ||
        line.Text.size() > kMaxLineTextBytes || !encoding::ValidUTF8(line.Text)) {
      return Fail(ErrWire);
    }
    Bytes message;
    wire::AppendVarintField(message, 1, static_cast<std::uint64_t>(line.ObservedAtUnixMS));
    wire::AppendStringField(message, 2, line.Source);
    wire::AppendStringField(message, 3, line.Text);
    if (line.Gap) wire::AppendVarintField(message, 4, 1);
    wire::AppendBytesField(out, 2, message);
  }
  if (!page.NextCursor.empty()) wire::AppendStringField(out, 3, page.NextCursor);
  if (page.HasMore) wire::AppendVarintField(out, 4, 1);
  if (page.Gap) wire::AppendVarintField(out, 5, 1);
  wire::AppendVarintField(out, 6, static_cast<std::uint64_t>(page.ObservedAtUnixMS));
  wire::AppendStringField(out, 7, page.ProcessState);
  if (out.size() > MaxResponseBytes) return Fail(ErrWire);
  return out;
}

Result<Bytes> MarshalResponse(const Response& response) {
  if (!uuid::ValidCanonicalV7AnyVariant(response.RequestID) || !uuid::ValidCanonicalV7AnyVariant(response.InstanceID)) return Fail(ErrWire);
  Bytes out;
  wire::AppendStringField(out, 1, response.RequestID);
  wire::AppendStringField(out, 2, response.InstanceID);
  wire::AppendStringField(out, 3, response.Status);
  if (response.Status == "OK") {
    Bytes page = QB_TRY(MarshalPage(response.Page));
    wire::AppendBytesField(out, 4, page);
    if (out.size() > MaxResponseBytes) return Fail(ErrWire);
    return out;
  }
  if (response.Status == "UNAVAILABLE" || response.Status == "CAPABILITY_UNAVAILABLE" ||
      response.Status == "BUSY") {
    if (!emptyPage(response.Page)) return Fail(ErrWire);
    return out;
  }
  return Fail(ErrWire);
}

}  // namespace qb::gamehost::consolequery
