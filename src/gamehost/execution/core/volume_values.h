// The volumes a storage root may be chosen from, as a volume source reports
// them: the desktop's source lists them, the data road's candidates
// (data/storage_root_candidates.h) rank them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::execution::data {

// What a volume source reports of one volume (data/storage_root_candidates.h).
struct StorageRootVolume {
  std::string VolumeRoot;
  std::string Filesystem;
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  std::string VolumeIdentity;
};

class StorageRootVolumeSource {
 public:
  virtual ~StorageRootVolumeSource() = default;
  virtual Result<std::vector<StorageRootVolume>> ListStorageRootVolumes(const Context& ctx) = 0;
};

}  // namespace qb::gamehost::execution::data
