// The instance paths and held root a start launches from, and whether a
// storage-root migration holds starts back (start_paths.h).
#include "gamehost/execution/process/start_paths.h"

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/secrets.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"
#include <string>
#include <vector>
#include "base/sqlite/sqlite.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/execution/core/actual_revision.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::execution {

Result<runtime::InstancePaths> StartInstancePaths(const Context& ctx, const DirectoryLayout& layout,
                                                  std::string_view instance_id) {
  Result<InstanceDirectories> dirs = layout.Instance(ctx, instance_id);
  if (!dirs) return Fail(Join(lifecycle::ErrInstancePathsInvalid, dirs.error()));
  return *dirs;
}

InstanceRootOpener StartInstanceRoot(std::shared_ptr<const DirectoryLayout> layout, std::string_view instance_id) {
  return [layout = std::move(layout), id = std::string(instance_id)](const Context& ctx) -> Result<fs::Dir> {
    return layout->OpenInstanceRoot(ctx, id);
  };
}

// Whether a storage-root migration is in flight.
Result<bool> StorageRootIsMigrating(Journal& journal, const Context& ctx) {
  Result<StorageRootState> state = LoadStorageRootState(journal, ctx);
  if (!state) {
    if (Is(state.error(), ErrRecordNotFound)) return false;
    return Fail(state.error());
  }
  return state->State == "MIGRATING";
}

}  // namespace qb::gamehost::execution
