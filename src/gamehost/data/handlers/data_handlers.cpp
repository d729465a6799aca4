/*
 * Passes the host on to the RunningHandlers base and lends out the repository platform held in
 * repositories_, which keeps its ownership.
 */
#include "gamehost/data/handlers/data_handlers.h"

#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/data/handlers/backup_controller.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/data/maintenance/maintenance_guards.h"
#include "gamehost/data/storageroot/candidates.h"

namespace qb::gamehost::execution {

DataHandlers::DataHandlers(std::unique_ptr<Host> host) : RunningHandlers(std::move(host)) {}
DataHandlers::~DataHandlers() = default;

// The caller borrows this pointer; it is null while repositories_ holds nothing.
backup::RepositoryPlatform* DataHandlers::repositoryPlatform() { return repositories_.get(); }

}  // namespace qb::gamehost::execution
