// The desktop drain of one instance: a local stop, without a command of the
// control server, by the graceful stop of the instance's game adapter, ending
// with the instance recorded as STOPPED in the host's actual snapshot; and the
// desktop lifecycle mutex that keeps such desktop-initiated work (drains,
// binding resets) apart from the occurrence scheduler's passes.
//
//   DesktopLifecycle lifecycle;
//   QB_CHECK(lifecycle.WithDesktopDrain(ctx, [&](const Context& c) -> Error {
//     auto outcome = stopInstanceAndRecord(c, journal, *stopper, loader, host, instance);
//     return outcome ? Error{} : outcome.error();
//   }));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/execution/running/desktop_lifecycle.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/records.h"

namespace qb::gamehost::runtime {
class ProcessSupervisor;
}
namespace qb::gamehost::adapter {
struct Manifest;
}

namespace qb::gamehost::execution {
class AdapterSource;
}

namespace qb::gamehost::execution::running {

inline constexpr std::string_view kGracefulStopOperation = "GRACEFUL_STOP";
inline constexpr std::int64_t kMinimumDesktopStopSeconds = 30;
inline constexpr std::int64_t kMaximumDesktopStopSeconds = 600;

// One action of a built plan, as far as the desktop stop reads it.
struct StopPlanAction {
  bool ProcessAction = false;  // a process action (not a file, archive or distribution step)
  std::string Operation;       // of a process action, e.g. "GRACEFUL_STOP"
  std::int64_t GracefulStopTimeoutSeconds = 0;
};

struct StopPlan {
  std::vector<StopPlanAction> Actions;
  std::vector<StopPlanAction> RollbackActions;
};

// Loads the instance's adapter for the stop purpose (the only purpose under
// which an adapter whose revision was revoked still builds its stop recipe)
// and builds the plan of its stop recipe with no configuration, ports or
// limits.
class DesktopStopAdapterLoader {
 public:
  virtual ~DesktopStopAdapterLoader() = default;
  virtual Result<StopPlan> StopPlanForInstance(const Context& ctx, std::string_view host_id,
                                               std::string_view instance_id) = 0;
};

// The plan of a manifest's stop recipe as the desktop drain reads it: each
// step an action (a process action for the primitive "PROCESS", with the
// graceful stop time-out of the process profile it names), the rollback
// steps as rollback actions.
StopPlan stopPlanOf(const adapter::Manifest& manifest);

// The adapter source loading for the stop purpose, whatever the instance's
// desired state; the source must outlive the loader.
class desktopStopAdapterSource final : public DesktopStopAdapterLoader {
 public:
  explicit desktopStopAdapterSource(AdapterSource& adapters) : adapters_(adapters) {}
  Result<StopPlan> StopPlanForInstance(const Context& ctx, std::string_view host_id,
                                       std::string_view instance_id) override;

 private:
  AdapterSource& adapters_;
};

// What the drain needs of the process supervisor.
class DesktopInstanceStopper {
 public:
  virtual ~DesktopInstanceStopper() = default;
  // Asks the process tree to stop within timeout, never forcing it.
  virtual Error Stop(const Context& ctx, const runtime::RunningProcess& running, Duration timeout) = 0;
  // Waits for the exit and records it; the stop was not asked for by a
  // command, so the exit counts as expected only when the adapter says so.
  virtual Error WaitAndRecord(const Context& ctx, const runtime::RunningProcess& running) = 0;
};

// The supervisor in that role; it must outlive the stopper.
std::unique_ptr<DesktopInstanceStopper> supervisorDesktopStopper(runtime::ProcessSupervisor& supervisor);

struct DesktopDrainOutcome {
  bool Stopped = false;   // a recorded game process was stopped and its exit recorded
  bool Recorded = false;  // the actual snapshot now holds the instance as STOPPED at a new revision
};

// Stops one instance of the host and records it, the drain's step below the
// instance's "STOP" lease (RunningRoad::DrainDesktopInstance takes the lease
// and lends the host's supervisor and adapters):
//   - a runtime row that records a process: the stop plan must be exactly one
//     process action "GRACEFUL_STOP" with a time-out of 30 to 600 s and no
//     rollback (else ErrInvalidSnapshot); the process is stopped within that
//     time-out and its exit recorded;
//   - no runtime row, or one without a process: nothing runs (a node
//     restarted offline keeps its last actual state without a process), and
//     the instance is treated as already stopped;
// then the instance is recorded as STOPPED in the actual snapshot. The
// revision advances by the actual-revision rule (advanceActualRevision, as a
// change no command asked for); when the actual snapshot already stands at
// the host's desired revision it is left as it is (Recorded false), since a
// higher revision would make the control server's next commands stale. A
// row that records a process without its firewall ownership fails its read
// as ErrJournalCorrupt. An instance already STOPPED is left unchanged.
Result<DesktopDrainOutcome> stopInstanceAndRecord(const Context& ctx, Journal& journal,
                                                  DesktopInstanceStopper& stopper, DesktopStopAdapterLoader& loader,
                                                  std::string_view host_id, std::string_view instance_id);

}  // namespace qb::gamehost::execution::running
