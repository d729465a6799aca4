// The file copies an adapter's installation profile asks for inside a staged
// payload (a file of the game that must also exist under a second name or
// place). Both ends stay inside the staging tree, no link is followed, the
// source must not change while it is copied, and all copies together stay
// within the release's installed-bytes budget. A target only ever receives
// complete new content, by one rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::deployment {

inline constexpr size_t kMaxInstallationCopies = 16;

struct InstallationFileCopy {
  std::string SourceRelativePath;
  std::string TargetRelativePath;
};

// Applies the copies in order within budget bytes, beneath the held staging
// (whose parent the game's account can write).
Error prepareInstallationFiles(const Context& ctx, const fs::Dir& staging,
                               const std::vector<InstallationFileCopy>& copies, std::int64_t budget);

// One copy of at most remaining bytes; the bytes copied.
Result<std::int64_t> copyInstallationFile(const Context& ctx, const fs::Dir& staging, const std::string& source,
                                          const std::string& target, std::int64_t remaining);

}  // namespace qb::gamehost::deployment
