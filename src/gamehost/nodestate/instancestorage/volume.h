// The storage facts of one volume as the node reports them in its heartbeat:
// the volume identity digest (the lower-case hexadecimal SHA-256 of the host
// ID, a zero byte and the volume's lower-cased name), capacity, free space,
// the space to keep free, when it was measured, and whether the volume holds
// the managed storage root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"

namespace qb::gamehost::instancestorage {

struct Volume {
  std::string Digest;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::uint64_t ReserveBytes = 0;
  Time ObservedAt{};
  bool Legacy = false;

  friend bool operator==(const Volume&, const Volume&) = default;
};

// Exactly 64 characters of 0-9 and a-f.
bool ValidDigest(std::string_view text);

// The volume identity digest of a volume name for the host.
std::string VolumeDigest(std::string_view host_id, std::string_view volume_name);

// Fields 1 digest, 2 total, 3 available, 4 reserve, 5 observed (Unix
// milliseconds), 6 legacy (0 or 1), every one written. A storage failure
// INSTANCE_STORAGE_UNAVAILABLE unless the digest follows the digest rule,
// the total is 1 to 2^53-1 and at least the available and the reserve
// bytes, the reserve is above 0 and the time is set.
Result<encoding::Bytes> MarshalVolume(const Volume& volume);

}  // namespace qb::gamehost::instancestorage
