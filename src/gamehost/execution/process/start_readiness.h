// The checks after a game start, and the adoption of a deployment's start
// already running.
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
#include "gamehost/execution/process/start_inputs.h"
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

// The checks after the start, then in's ready observer told of the game
// (in.modStart); a failed check stops the process and records its exit
// before it is returned.
Error VerifyStartedProcess(const Context& ctx, runtime::ProcessSupervisor& supervisor, StartInputs& in,
                           Duration graceful_stop_timeout, const runtime::RunningProcess& running,
                           const Clock& clock);
// The start of a deployment that restarts its game, first or resumed: a
// recorded process that is alive (by the platform's own identity check) is
// adopted and must pass the start's checks after the start again; one that
// has exited fails the start with its exit (ErrProcessExitedAfterStart,
// frozen with its cause) and is recorded as stopped; with none recorded a
// record past its health check fails the same way, and otherwise launch
// starts the game.
Error StartOrResumeDeploymentProcess(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                     std::string_view phase, std::string_view instance_id,
                                     const runtime::InstancePaths& paths, const InstanceRootOpener& root,
                                     StartInputs& in, const Clock& clock,
                                     const std::function<Error(StartInputs&)>& launch);

}  // namespace qb::gamehost::execution
