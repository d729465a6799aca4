// The game server around a backup or restore, as the backup executor sees
// it: whether a process is recorded for the instance, its stop before a
// consistent backup, its start afterwards through the assembly's restart,
// and the check of a restored save set against the same rules as one about
// to be archived. A live consistency point is never made: a running
// instance is backed up only after it was stopped.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution {

// The save action of the instance's verified adapter (its verify recipe's
// first SAVE step) with the instance's desired entry. Every adapter failure
// wraps ErrAdapterUnavailable.
struct InstanceSaveAction {
  backup::SaveAction Save;
  DesiredInstance Desired;
};
Result<InstanceSaveAction> SaveActionForInstance(AdapterSource& adapters, const Context& ctx, std::string_view host_id,
                                                 std::string_view instance_id);

// The instance's six directories through the layout; six empty paths when
// the layout cannot resolve them (the executor then refuses them).
runtime::InstancePaths instancePaths(const Context& ctx, const DirectoryLayout& layout, std::string_view instance_id);

struct StartInputs;

// The start's post-start actions hold a health query: a restart after
// maintenance waits for one (ErrPostLaunchHealthQueryFailed otherwise).
Error requireHealthQuery(const StartInputs& in);

// The instance still runs after its maintenance: its recorded process must
// live (ErrProcessExitedAfterStart) and answer every health query of its
// start; at the first that fails it is stopped by force, to the end even when
// ctx ends, and ErrPostLaunchHealthQueryFailed comes back joined with both causes.
Error validateMaintenanceProcess(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                 std::string_view instance_id, const StartInputs& in);

class BackupInstanceController final : public backup::InstanceController {
 public:
  using Restart = std::function<Error(const Context&, std::string_view instance_id)>;
  // The managed layout as it stands now: after a storage-root change the
  // instance directories live elsewhere.
  using Layout = std::function<std::shared_ptr<const DirectoryLayout>()>;
  BackupInstanceController(Journal& journal, runtime::ProcessSupervisor& supervisor, AdapterSource& adapters,
                           Layout layout, Restart restart)
      : journal_(journal),
        supervisor_(supervisor),
        adapters_(adapters),
        layout_(std::move(layout)),
        restart_(std::move(restart)) {}

  Error CreateLiveConsistencyPoint(const Context& ctx, std::string_view instance_id,
                                   std::string_view consistency_profile) override;
  Result<bool> IsRunning(const Context& ctx, std::string_view instance_id) override;
  Error StartAfterMaintenance(const Context& ctx, std::string_view instance_id) override;
  Error StopForMaintenance(const Context& ctx, std::string_view instance_id) override;
  Error ValidateRestoredSave(const Context& ctx, std::string_view instance_id,
                             const backup::Metadata& metadata) override;
  Result<fs::Dir> OpenInstanceRoot(const Context& ctx, std::string_view instance_id, const std::string& root) override;


 private:
  std::shared_ptr<const DirectoryLayout> layout() const;

  Journal& journal_;
  runtime::ProcessSupervisor& supervisor_;
  AdapterSource& adapters_;
  Layout layout_;
  Restart restart_;
};

}  // namespace qb::gamehost::execution
