// The desktop's backup repository requests on the local game host (IPC
// operations 22 authorize, 23 read and 24 revoke) and the folder checks the
// other storage requests share with them: the bounded read of a folder's
// entries, whether a repository folder still holds backup data, and the short
// text a folder is shown as.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "desktop/ipc/envelope.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/ipchandler/component_roles.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/nodestate/node/desktop_repository.h"

namespace qb::desktop::service {

// Operations 22 (authorize), 23 (read) and 24 (revoke) for the caller, each
// for a request of its own operation. Each holds the state actor's read lock
// from its gate to its answer.
ipc::Envelope authorizeBackupRepository(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                        IPCIdentities& identities, const std::string& callerSID,
                                        const ipc::Envelope& request);
ipc::Envelope getBackupRepository(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                  IPCIdentities& identities, const std::string& callerSID,
                                  const ipc::Envelope& request);
ipc::Envelope revokeBackupRepository(const Context& ctx, LocalGameHostRuntime& runtime, StateActor& state,
                                     IPCIdentities& identities, const std::string& callerSID,
                                     const ipc::Envelope& request);

// The selection as the desktop sees it (status 1, field 52): an AUTHORIZED
// selection whose folder no longer verifies with its recorded identities is
// "REAUTHORIZATION_REQUIRED".
ipc::Envelope repositoryProjection(const Context& ctx, LocalGameHostRuntime& runtime,
                                   const gamehost::DesktopRepositorySelection& selection);

// At most limit entries of the folder (not following a link at its end);
// reaching the end of the folder is no error.
Result<std::vector<fs::DirEntry>> boundedRepositoryEntries(const std::string& root, std::size_t limit);

// Nothing when the folder holds no backup data: only the empty directories
// the backup executor creates ("backups", "quarantine" and the ".staging" a
// backup leaves behind) may be there; anything else is ErrRepositoryBusy.
Error emptyRepositoryDirectory(const std::string& root);

// "…/" and the folder's last element, cut to 150 characters.
std::string repositoryDisplayPath(std::string_view root);

// The observed folder is link-free, admits only its owner, and the owner is
// the caller.
bool repositoryOwnerMatches(const gamehost::backup::RepositoryIdentity& seen, std::string_view callerSID);

}  // namespace qb::desktop::service
