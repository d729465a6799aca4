// For tests that stand in for the trusted side of a managed file port: the
// identity of each root as the test made it, read from the directory its
// path leads to (a missing root gets none, and the port refuses it).
#pragma once

#include <sys/stat.h>

#include "modmanager/executor/managed_files.h"

namespace qb::modmanager::executor {

inline ManagedFileOptions recordTestRoots(ManagedFileOptions options) {
  for (const auto& [name, path] : options.Roots) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    options.RootIdentities[name] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  return options;
}

}  // namespace qb::modmanager::executor
