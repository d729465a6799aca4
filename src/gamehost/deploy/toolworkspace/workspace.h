// A SteamCMD workspace is a writable copy of a verified, cached SteamCMD
// package. These functions fill one from the package payload, measure it
// against the payload's file list (a changed digest shows that SteamCMD
// updated itself), empty one before it is filled again, check that a
// deployment's staging is an empty directory before SteamCMD may write into
// it, and build the environment strings of a run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/deploy/steamcmd/run_failure.h"
#include "platform/held_program.h"

namespace qb::gamehost::toolworkspace {

using steamcmd::ErrSteamStagingInvalid;
using steamcmd::steamPreparationError;

// The budgets of a workspace measurement made while populating.
inline constexpr std::uint64_t kWorkspaceEntryBudget = 100000;
inline constexpr std::uint64_t kWorkspaceByteBudget = std::uint64_t{4} << 30;

// Nothing when the held staging is an empty directory; no staging held is
// "missing". The staging is the folder the deployment opened and holds,
// never looked up again by its path, which the game's account can redirect.
Error requireEmptyStaging(const fs::Dir* staging);

// The functions below work on held directories: a workspace is written by
// the tool's account, which may swap any folder in it for a link while the
// service works there, and its root is reached from a trusted anchor (the
// storage root's held handle, or a service-private folder reached without
// links) by the caller, never looked up again by name here.

// Empties the workspace and fills it from the payload; the workspace digest.
Result<crypto::Sha256Digest> populateWorkspaceFromCache(const Context& ctx, const fs::Dir& payload,
                                                        const fs::Dir& workspace, const Clock& clock);

// Copies the regular files and directories of source below destination
// (created files 0600, directories 0700, an existing file is an error); any
// other entry, a link included, fails with ErrToolsUnavailable. With
// keep_execute a file whose owner may execute it is created 0700.
Error copyPlainTree(const fs::Dir& source, const fs::Dir& destination, bool keep_execute = false);

// One digest over the payload's file list with the workspace's contents; a
// workspace not held (an invalid Dir) counts every file absent.
Result<crypto::Sha256Digest> measureToolWorkspace(const fs::Dir& payload, const fs::Dir& workspace,
                                                  std::uint64_t maximum_entries, std::uint64_t maximum_bytes);

// The tool's entry point in a workspace just filled from source, held open
// beneath the workspace without following a link and proven to hold the
// bytes of source's file at the same name: what every run of the workspace
// executes: a binary from its descriptor, whatever stands at its name by
// then; a script (SteamCMD's steamcmd.sh) by its name in the held workspace,
// once the name is proven to still be the file held, so that it finds its
// folder from $0. It is held before anyone but the service may write in the
// workspace.
Result<::qb::platform::HeldProgram> holdWorkspaceEntrypoint(const Context& ctx, const fs::Dir& source,
                                                           const fs::Dir& workspace, const std::string& entrypoint);

// Empties the workspace directory (keeping it and its subdirectories),
// trying again for up to 3 s while files are held by another process.
Error clearSteamWorkspace(const Context& ctx, const fs::Dir& workspace, const Clock& clock);

// Whether relative (plain elements separated by "/") names a regular file
// below root, reached without following a link anywhere on the way.
bool regularFileBelow(const fs::Dir& root, const std::string& relative);

// "NAME=value" for each entry, in ascending byte order.
std::vector<std::string> environmentList(const std::map<std::string, std::string>& environment);

}  // namespace qb::gamehost::toolworkspace
