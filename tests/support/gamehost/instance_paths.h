// An instance's six folders below a root of a test's own.
#pragma once

#include <filesystem>
#include <string>

#include "gamehost/running/runtime/paths.h"

namespace qb::gamehost::fixtures {

// The folders of an instance rooted at root: install, config, save, log and
// tmp below it (none of them made here).
inline runtime::InstancePaths InstancePathsUnder(const std::filesystem::path& root) {
  const std::string r = root.string();
  return {r, r + "/install", r + "/config", r + "/save", r + "/log", r + "/tmp"};
}

}  // namespace qb::gamehost::fixtures
