// Small helpers the backup package's files share: the parts of an absolute
// path it already checked, and the archive limits of a save profile.
#pragma once

#include <cstdint>
#include <string>

#include "gamehost/data/backup/save_set.h"
#include "gamehost/running/runtime/archive_extract.h"

namespace qb::gamehost::backup::detail {

// The directory of an absolute, clean path ("/" for a top-level name).
inline std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The last element of an absolute, clean path.
inline std::string leafOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The entry and expanded-size limits the adapter declares for its archives.
inline runtime::ArchiveLimits limitsOf(const SaveAction& action) {
  const auto& v = action.Profile.Validation;
  return {.MaximumEntries = v.MaxEntries,
          .MaximumExpandedBytes =
              v.MaxTotalUncompressedBytes > 0 ? static_cast<std::uint64_t>(v.MaxTotalUncompressedBytes) : 0};
}

}  // namespace qb::gamehost::backup::detail
