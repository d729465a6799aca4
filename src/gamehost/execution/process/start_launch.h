// The launch of a start from its resolved inputs to a running and confirmed
// process, and its step timing.
//
//   QB_CHECK(LaunchPreparedStart(ctx, prepCtx, supervisor, in, access, release, paths, root, &timing, clock));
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

// The durations of a start's named steps, in the order they first ran.
class StartStepTiming {
 public:
  explicit StartStepTiming(const Clock& clock) : clock_(clock) {}
  Error run(std::string_view step, const std::function<Error()>& work);
  const std::vector<std::string>& order() const { return order_; }
  const std::map<std::string, Duration, std::less<>>& durations() const { return durations_; }

 private:
  const Clock& clock_;
  std::vector<std::string> order_;
  std::map<std::string, Duration, std::less<>> durations_;
};
// Runs the work, timed when there is a record.
Error RunStartStep(StartStepTiming* timing, std::string_view step, const std::function<Error()>& work);

// The policy the supervisor is given: the inputs' own, else the desired
// instance's.
runtime::ResourcePolicy StartResourcePolicy(const StartInputs& in);
// The supervisor's form of a desired policy; the estimates of the install,
// saves and temporary files stay zero.
runtime::ResourcePolicy RuntimePolicyOf(const InstanceResourcePolicy& policy);

// From resolved inputs to a running, confirmed process. The preparation
// context bounds everything up to the process start, the caller's context
// the verification; prepared is called once the process runs.
// root opens paths.Root from the layout's anchor (StartInstanceRoot): the
// configuration is rendered and projected beneath it, never by the path.
Error LaunchPreparedStart(const Context& ctx, const Context& prep, runtime::ProcessSupervisor& supervisor,
                          StartInputs& in, runtime::LayoutAccessControl* access, const std::function<void()>& prepared,
                          const runtime::InstancePaths& paths, const InstanceRootOpener& root,
                          StartStepTiming* timing, const Clock& clock);
// The launch itself, without the abort of its native session.
Error LaunchWithNativeSession(const Context& ctx, const Context& prep, runtime::ProcessSupervisor& supervisor,
                              StartInputs& in, runtime::LayoutAccessControl* access,
                              const std::function<void()>& prepared, const runtime::InstancePaths& paths,
                              const InstanceRootOpener& root, StartStepTiming* timing, const Clock& clock);
// The process a launch of in hands the supervisor (executable, arguments,
// environment, working directory, stop timeout, log roots) under
// paths; nothing is rendered or started.
Result<runtime::ProcessSpec> StartProcessSpec(const StartInputs& in, const runtime::InstancePaths& paths,
                                              const InstanceRootOpener& root);
// A context with ctx's values but neither its cancellation nor its
// deadline, ending after timeout plus 15 s on clock: the clean-up of a failed
// start.
std::pair<Context, CancelFunc> StartCleanupContext(const Context& ctx, Duration timeout, const Clock& clock);
// Freezes the cause's code (an out-of-memory end of the process counts),
// then stops the process with force allowed under a clean-up context and
// records its exit; the stop's failure is joined to the frozen cause.
Error StopFailedStart(const Context& ctx, runtime::ProcessSupervisor& supervisor, Duration graceful_stop_timeout,
                      const Error& cause, const runtime::RunningProcess& running, const Clock& clock);
// The cause, or, when the process was found ended by its memory limit, the
// runtime failure "PROCESS_OUT_OF_MEMORY" joined with it.
Error WithStartProcessExitCause(const Context& ctx, runtime::ProcessSupervisor& supervisor, const Error& cause,
                                const runtime::ProcessHandle& handle);

}  // namespace qb::gamehost::execution
