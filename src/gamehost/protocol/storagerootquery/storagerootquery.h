// The storage root candidates query of the control session: the control
// server asks which volumes of the PC could become the managed storage root
// and why the others cannot (frame kind 25); the node answers with the
// evaluated candidates (kind 26). The records and their protobuf-wire codec;
// every codec failure is ErrWire.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::storagerootquery {

inline const Error ErrWire = Error::New("storage root query frame invalid");

// The lowest negotiated control minor for this query.
inline constexpr std::uint32_t ProtocolMinor = 13;
// The furthest a request deadline may lie ahead of the node's clock.
inline constexpr Duration QueryTimeout = std::chrono::seconds(10);
inline constexpr std::size_t MaxCandidates = 16;
inline constexpr std::size_t MaxBlockerCodes = 8;
inline constexpr std::size_t MaxFilesystemName = 32;       // bytes
inline constexpr std::size_t MaxDisplayPathSummary = 128;  // characters

struct Request {
  std::string RequestID;  // lower-case UUIDv7 text
  Time Deadline{};
};

struct Candidate {
  // What a storage root change command names, with the revision: 5 to 64
  // printable ASCII characters other than space, beginning "cand-".
  std::string CandidateID;
  std::uint64_t CandidateRevision = 0;  // not 0
  std::string DisplayPathSummary;       // 1 to 128 characters, no control characters
  std::array<std::uint8_t, 32> VolumeIdentityDigest{};  // not all zero
  std::string Filesystem;                               // 1 to 32 ASCII letters or digits
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  bool Safe = false;  // exactly when BlockerCodes is empty
  // At most 8 of "CURRENT_ROOT", "NOT_EMPTY", "NOT_WRITABLE",
  // "OVERLAPS_EXISTING_ROOT", "UNSAFE_PATH", in ascending byte order.
  std::vector<std::string> BlockerCodes;
};

struct Response {
  std::string RequestID;
  std::string Status;  // "OK", "BUSY", "UNAVAILABLE" or "CAPABILITY_UNAVAILABLE"
  std::vector<Candidate> Candidates;  // only for "OK"
  Time ObservedAt{};                  // only for "OK"
};

// Decodes a kind-25 payload (1 to 2048 bytes) and validates it.
Result<Request> UnmarshalRequest(encoding::ByteView payload);
// The request's payload; the validator of requests.
Result<encoding::Bytes> MarshalRequest(const Request& request);
// A kind-26 payload.
Result<encoding::Bytes> MarshalResponse(const Response& response);

}  // namespace qb::gamehost::storagerootquery
