#include "gamehost/running/runtime/circuit.h"

#include <array>
#include <limits>

#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

namespace {

// How long a restart waits after the first, second and third consecutive
// crash; its length is also the crash limit: the next crash opens the
// circuit.
constexpr std::array<Duration, 3> crashRetrySchedule = {std::chrono::seconds(10), std::chrono::seconds(30),
                                                        std::chrono::seconds(120)};

constexpr Duration kHealthyRun = std::chrono::minutes(30);

}  // namespace

CircuitState CircuitState::ClearForExplicitStart() const { return CircuitState{}; }

CircuitState CircuitState::RecordStarted(Time now) const {
  CircuitState next = *this;
  next.HealthySince = now;
  return next;
}

RestartDecision CircuitState::RecordExit(Time now, bool expected, bool oom) const {
  CircuitState next = *this;
  next.HealthySince = Time{};
  // An exit that was asked for neither counts as a crash nor resets the count.
  if (expected) return RestartDecision{false, Duration{0}, next};
  next.LastCrashAt = now;
  if (oom) {
    next.Open = true;
    next.OpenedByOOM = true;
    return RestartDecision{false, Duration{0}, next};
  }
  // Saturate rather than wrap back to a count the schedule would allow again.
  if (next.ConsecutiveCrashes < std::numeric_limits<std::uint32_t>::max()) ++next.ConsecutiveCrashes;
  if (next.ConsecutiveCrashes > crashRetrySchedule.size()) {
    next.Open = true;
    return RestartDecision{false, Duration{0}, next};
  }
  return RestartDecision{true, crashRetrySchedule[next.ConsecutiveCrashes - 1], next};
}

CircuitState CircuitState::RecordHealthy(Time now) const {
  if (HealthySince == Time{} || now < HealthySince || now - HealthySince < kHealthyRun) return *this;
  CircuitState next;
  next.HealthySince = HealthySince;
  return next;
}

Result<CircuitState> CheckProcessCircuit(const CircuitState& state, bool explicit_start,
                                         bool resource_policy_changed) {
  if (!state.Open) return state;
  if (explicit_start || resource_policy_changed) return state.ClearForExplicitStart();
  return Fail(NewFailure(kProcessCircuitOpen, "check_process_circuit"));
}

}  // namespace qb::gamehost::runtime
