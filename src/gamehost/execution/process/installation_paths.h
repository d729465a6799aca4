// The install-relative paths an installation profile names: the mutable
// roots it keeps under "install/" and the files an install must hold. The
// deployment plan, the start's layout grants and the mods' protected paths
// all read them.
#pragma once

#include <string>
#include <vector>

#include "gamehost/adapter/load.h"
#include "gamehost/adapter/manifest.h"

namespace qb::gamehost::execution {

// The mutable roots of the profile inside "install/", without the prefix.
std::vector<std::string> installationMutableRootPaths(const adapter::InstallationProfile& profile);
// The files the install must hold (file copy targets, managed dependency
// entrypoints, process executables), without "install/", sorted, distinct.
std::vector<std::string> gameDeploymentEntrypoints(const adapter::Loaded& loaded,
                                                   const adapter::InstallationProfile& profile);
}  // namespace qb::gamehost::execution
