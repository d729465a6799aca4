// The Workshop release profile of a production build and how it reaches the
// mod manager's runtime settings "runtime.json": a fresh tree is seeded with
// the profile's settings; an established production tree whose trust is one
// the profile names as a predecessor gets the profile's trust and its pinned
// Workshop tools, everything else kept; any other tree is left alone.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/error/error.h"

namespace qb::desktop::service {

// The profile compiled into this build: empty, since the product's release
// data (trust keys, sources, tool pins) is not part of this tree.
extern const std::string_view workshopReleaseProfile;

// The settings to use, given the current "runtime.json" of the mod state
// folder held as root (empty when there is none); writes "runtime.json"
// beneath that handle only when it seeds or merges.
Result<std::string> workshopReleaseConfig(const Context& ctx, const fs::Dir& root, std::string_view current,
                                          std::string_view profile = workshopReleaseProfile);

}  // namespace qb::desktop::service
