// The game environment query of the control session: the control server
// asks whether this PC can run a game release (frame kind 27) and the node
// answers with the facts it gathered (kind 28): the dependencies found, the
// platform, what configuration a named instance still holds and where the
// managed storage root lies. A refused or failed query gets no answer at
// all. The records and their protobuf-wire codec; every codec failure is
// ErrWire.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::environmentquery {

inline const Error ErrWire = Error::New("game environment query frame invalid");

// The lowest negotiated control minor for this query.
inline constexpr std::uint32_t ProtocolMinor = 18;
// The longest time between a request's sending and its deadline.
inline constexpr Duration QueryTimeout = std::chrono::seconds(10);
// The largest accepted difference between a request's sending time and the
// node's clock.
inline constexpr Duration MaxClockSkew = std::chrono::seconds(300);
inline constexpr std::size_t MaxRequestBytes = 2048;
inline constexpr std::size_t MaxResponseBytes = 32768;
inline constexpr std::size_t MaxDependencies = 32;
inline constexpr std::size_t MaxManagedRootDisplayPathBytes = 4096;

struct Request {
  std::string RequestID;  // lower-case UUIDv7 text
  Time Deadline{};        // rebased to the node's clock on admission
  std::uint64_t AdapterRevision = 0;
  std::string GameReleaseID;
  // Both empty, or both identifiers: the instance whose retained
  // configuration is asked for and the operation that failed on it.
  std::string InstanceID;
  std::string FailedOperationID;
};

struct Dependency {
  std::string DependencyID;  // key rule
  bool Satisfied = false;
  std::optional<std::string> ObservedVersion;  // only when satisfied
  std::string ReasonCode;                      // key rule when not satisfied; empty when satisfied
};

struct Platform {
  std::string OSFamily;      // 1 to 32 bytes
  std::string OSRelease;     // 1 to 64 bytes
  std::string Architecture;  // 1 to 32 bytes
};

struct RetainedConfiguration {
  std::uint64_t ConfigRevision = 0;  // not 0
  bool Complete = false;
  std::array<std::uint8_t, 32> ContentSHA256{};  // not all zero
};

struct Response {
  std::string RequestID;
  std::string Status;  // "READY" or "BLOCKED"
  Time ObservedAt{};
  std::array<std::uint8_t, 32> FactsSHA256{};  // not all zero
  std::vector<Dependency> Dependencies;
  environmentquery::Platform Platform;
  std::optional<environmentquery::RetainedConfiguration> RetainedConfiguration;
  std::string ManagedRootDisplayPath;  // may be empty
};

// Decodes a kind-27 payload (1 to 2048 bytes) and validates it.
Result<Request> UnmarshalRequest(encoding::ByteView payload);
// The request's payload; the validator of requests.
Result<encoding::Bytes> MarshalRequest(const Request& request);
// A kind-28 payload.
Result<encoding::Bytes> MarshalResponse(const Response& response);

}  // namespace qb::gamehost::environmentquery
