// Player counts of running instances, the unsigned part of the population
// observation frame (kind 40); the node signs it when the frame is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::populationwire {

inline const Error ErrInvalid = Error::New("invalid game population observation");
// Only old: its producer drops the sample without treating it as a fault.
inline const Error ErrExpired = Error::New("expired game population observation");

inline constexpr std::uint32_t ProtocolMinor = 31;
inline constexpr std::size_t MaximumBytes = 16384;
inline constexpr Duration Interval = std::chrono::seconds(15);

struct Sample {
  std::string InstanceID;  // lower-case UUIDv7
  std::uint64_t DesiredRevision = 0;
  std::uint64_t ActualRevision = 0;
  std::string AdapterRevision;     // 64 lower-case hexadecimal digits
  std::string InstalledReleaseID;  // lower-case UUIDv7
  encoding::Bytes RunGeneration;   // 32 bytes, not all zero
  std::string ProfileKind;
  Time ObservedAt{};
  std::string State;  // "FRESH" or "UNAVAILABLE"
  std::optional<std::int64_t> Players;
  std::optional<std::int64_t> Capacity;
  std::string ReasonCode;

  Error Validate(Time now) const;
};

// 1 to 10 samples of distinct instances, each valid at now; at most 16,384
// bytes.
Result<encoding::Bytes> Marshal(const std::vector<Sample>& samples, Time now);

}  // namespace qb::gamehost::populationwire
