// The game update and rollback steps shared by the update roads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/running/primitive/fetch.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {

// The refusals of updates and rollbacks.
inline const Error ErrRollbackCheckpointUnavailable = Error::New("no persisted rollback checkpoint is available");
inline const Error ErrRollbackTargetNotSigned =
    Error::New("desired state does not sign the recorded rollback target");
inline const Error ErrRollbackRequiresStopped = Error::New("rollback requires a stopped instance");
inline const Error ErrSafetyBackupNotReady = Error::New("safety backup is missing or not READY");
inline const Error ErrUpdateStopNotAuthorized =
    Error::New("instance is running and the update was not authorized to stop it");
inline const Error ErrUpdateNotReady = Error::New("instance has no installed adapter revision");
inline const Error ErrUpdateComponentUnsupported = Error::New("update component is not composed on this node");

// The supervisor's preparation of the instance for new game files, with the
// signed resources and port leases of its desired state.
Error PrepareUpdateInstance(const Context& ctx, runtime::ProcessSupervisor& supervisor,
                            const runtime::InstancePaths& paths, const DesiredInstance& desired);

// A failed update or rollback: the runtime failure's code, else the first
// matching refusal's, else default_code.
// What a rollback works with; every pointer and reference is borrowed.
struct RollbackInputs {
  const ::qb::Clock* Clock = nullptr;
  ::qb::gamehost::Journal& Journal;
  // The instance's adapter for an update and its desired entry.
  std::function<Result<AdapterSource::Loaded>(const Context&, std::string_view host, std::string_view instance)> Load;
  runtime::ProcessSupervisor& Supervisor;
  ArtifactSourceResolver* Sources = nullptr;
  // Absent: the default artifact client.
  std::shared_ptr<const http::Client> Client;
  runtime::InstancePaths Paths;
  // The instance root (Paths.Root) held from the layout's trusted root.
  std::function<Result<fs::Dir>(const Context&)> OpenRoot;
  // Proves the safety backup exists and is READY.
  std::function<Error(const Context&, std::string_view instance, std::string_view backup)> SafetyBackup;
};
// Takes the instance back to the adapter revision before its last
// adapter-recipe game update; refusals are terminal results, a failed
// recipe reports the instance STOPPED with its code.
Result<CommandResult> ExecuteRollback(const Context& ctx, const RollbackInputs& in, Execution& execution,
                                      const Command& command);
// The denial of cause, completed with the instance STOPPED when there is an
// execution.
Result<CommandResult> CompleteUpdateFailure(const Context& ctx, const Clock& clock, Journal& journal,
                                            Execution* execution, const Command& command,
                                            std::string_view default_code, const Error& cause);

CommandResult UpdateDeniedResult(const Clock& clock, const Command& command, std::string_view default_code,
                                 const Error& cause);

}  // namespace qb::gamehost::execution
