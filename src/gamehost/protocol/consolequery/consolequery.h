// The instance console query of the control session: the control server
// asks for one page of a game instance's console output (frame kind 30) and
// the node answers with one page (kind 31). The request and response records
// and their protobuf-wire codec; every codec failure is ErrWire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::consolequery {

inline const Error ErrWire = Error::New("instance console query frame invalid");

// The lowest negotiated control minor for this query.
inline constexpr std::uint32_t ProtocolMinor = 24;
// The furthest a request deadline may lie ahead of the node's clock.
inline constexpr Duration QueryTimeout = std::chrono::seconds(10);
// The largest encoded page and the largest encoded response.
inline constexpr std::size_t MaxResponseBytes = 131072;

struct Request {
  std::string RequestID;   // lower-case UUIDv7 text
  std::string InstanceID;  // lower-case UUIDv7 text
  std::string Cursor;      // empty for the newest page
  Time Deadline{};
};

struct Line {
  std::int64_t ObservedAtUnixMS = 0;
  std::string Source;  // "STDOUT", "STDERR", "GAME_FILE" or "SYSTEM"
  std::string Text;
  bool Gap = false;  // lines were lost before this one
};

struct Page {
  std::string RunID;  // the console capture run the page belongs to
  std::vector<Line> Lines;
  std::string NextCursor;
  bool HasMore = false;
  bool Gap = false;  // lines were lost around this page
  std::int64_t ObservedAtUnixMS = 0;
  std::string ProcessState;  // "RUNNING", "STOPPED" or "UNKNOWN"
};

struct Response {
  std::string RequestID;
  std::string InstanceID;
  std::string Status;  // "OK", "UNAVAILABLE", "CAPABILITY_UNAVAILABLE" or "BUSY"
  consolequery::Page Page;  // only for "OK"; otherwise empty
};

// Decodes a kind-30 payload (1 to 2048 bytes) and validates it.
Result<Request> UnmarshalRequest(encoding::ByteView payload);
// The request's payload; the validator of requests.
Result<encoding::Bytes> MarshalRequest(const Request& request);
// A kind-31 payload.
Result<encoding::Bytes> MarshalResponse(const Response& response);
// The page message of an "OK" response.
Result<encoding::Bytes> MarshalPage(const Page& page);

}  // namespace qb::gamehost::consolequery
