// One sample of a game download's progress, as deployment checkpoints carry
// it to the control server.
#pragma once

#include <cstdint>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::downloadwire {

inline const Error ErrInvalid = Error::New("invalid deployment download progress");

// The control protocol minor from which the server understands the sample.
inline constexpr std::uint32_t ProtocolMinor = 27;
inline constexpr std::uint64_t MaximumCounter = 9007199254740991ULL;  // 2^53 - 1

struct Progress {
  std::uint32_t Version = 0;  // 1
  std::uint64_t DownloadedBytes = 0;
  std::uint64_t TotalBytes = 0;
  std::uint64_t BytesPerSecond = 0;
  Time ObservedAt{};
  friend bool operator==(const Progress&, const Progress&) = default;

  Error Validate() const;
};

// Fields 1 to 5, all varints, all written; ErrInvalid for an invalid sample.
Result<encoding::Bytes> Marshal(const Progress& p);

}  // namespace qb::gamehost::downloadwire
