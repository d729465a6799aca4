// One sample of the PC's processor and memory use, the payload of the host
// system metrics frame (kind 29), and the sampler the platform implements.
#pragma once

#include <cstdint>
#include <optional>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb {
class Context;
}

namespace qb::gamehost::hostmetricswire {

inline const Error ErrInvalidSample = Error::New("invalid host system metrics sample");

// The negotiated minor from which the frame may be sent.
inline constexpr std::uint32_t ProtocolMinor = 21;
// The largest figure a JSON number carries exactly (2^53 - 1).
inline constexpr std::uint64_t MaximumMemoryBytes = 9007199254740991ULL;

struct Sample {
  Time SampledAt{};
  // 0 when there is no processor figure, else 500 to 5000.
  std::uint32_t CPUIntervalMS = 0;
  // 0 to 100 over the interval; only with a non-zero interval.
  std::optional<double> CPUPercent;
  // Both present or both absent; used never above total.
  std::optional<std::uint64_t> MemoryTotalBytes;
  std::optional<std::uint64_t> MemoryUsedBytes;

  Error Validate() const;
};

// The kind-29 payload (at most 40 bytes), or ErrInvalidSample.
Result<encoding::Bytes> Marshal(const Sample& sample);

// Measures the host. Sample never fails: figures it cannot measure are left
// absent, and the processor figure needs an earlier reading 0.5 to 5 s back,
// so the first sample of a sampler has none.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual hostmetricswire::Sample Sample(const Context& ctx, Time now) = 0;
  // Releases the system counters the sampler holds.
  virtual Error Close() = 0;
};

}  // namespace qb::gamehost::hostmetricswire
