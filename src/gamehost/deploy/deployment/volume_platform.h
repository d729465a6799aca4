// The platform layer under volume.h: what a path's object is, one durable
// same-volume rename, and a directory flush. Linux implementation in
// volume_linux.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::deployment::detail {

// The volume and index of the object a path names, read beneath its
// parent held from / without a link (a link on the way is refused, a link
// at the end reports its own); the volume serial number and file index of
// a by-handle read.
struct objectInformation {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};
// A missing path (or a missing directory on the way) fails wrapping
// fs::ErrNotFound; other failures carry platformFileError.
Result<objectInformation> byHandleInformation(const std::string& path);

struct renameOutcome {
  bool renamed = false;
  Error err;
};
// One rename between two held folders that stays on its volume, never
// replaces the target, and has both folders flushed before it returns (a
// flush failure after the rename reports renamed = true with the error).
// Each name is looked up in its folder only; source and target are the
// paths for messages.
renameOutcome renameWriteThroughAt(const fs::Dir& from_dir, std::string_view from, const fs::Dir& to_dir,
                                   std::string_view to, const std::string& source, const std::string& target);

// The error numbers the move treats specially.
bool platformErrorInUse(int code);
bool platformErrorRetryable(int code);
bool platformErrorDenied(int code);

}  // namespace qb::gamehost::deployment::detail
