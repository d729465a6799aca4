// The crash circuit of one game instance: consecutive unexpected exits of its
// process and whether starts that nobody asked for explicitly are refused. A
// plain value with pure operations; the supervisor loads and saves it under
// the instance's mutation lease, in the transaction that records the start or
// the exit of the process.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"

namespace qb::gamehost::runtime {

struct RestartDecision;

// The zero value is a closed circuit without crashes, which is also how an
// instance without a stored circuit behaves. Zero times (Time{}) mean none.
struct CircuitState {
  // Unexpected exits, not counting out-of-memory kills, since last cleared.
  std::uint32_t ConsecutiveCrashes = 0;
  // Starts that are neither explicit nor caused by a resource-policy change
  // are refused.
  bool Open = false;
  // An out-of-memory kill opened the circuit; kept until it is cleared.
  bool OpenedByOOM = false;
  Time LastCrashAt{};   // the last unexpected exit, UTC
  Time HealthySince{};  // when the current run began, UTC; zero while none is recorded
  friend bool operator==(const CircuitState&, const CircuitState&) = default;

  // The zero circuit.
  CircuitState ClearForExplicitStart() const;
  // The circuit with HealthySince set to now.
  CircuitState RecordStarted(Time now) const;
  // The decision after an exit: an expected exit changes nothing but
  // HealthySince; an out-of-memory kill opens the circuit at once; any other
  // exit counts as a crash, is allowed to restart after its scheduled wait,
  // and opens the circuit once the schedule is used up.
  RestartDecision RecordExit(Time now, bool expected, bool oom) const;
  // A run healthy for 30 minutes clears the crash count and both flags,
  // keeping HealthySince; earlier, or without a recorded run, nothing
  // changes.
  CircuitState RecordHealthy(Time now) const;
};

struct RestartDecision {
  bool Allowed = false;        // a restart is within the retry schedule
  Duration RetryAfter{0};      // how long it waits; zero when not allowed
  CircuitState State;          // the updated circuit, which the caller persists
  friend bool operator==(const RestartDecision&, const RestartDecision&) = default;
};

// The circuit a start goes on with: an open circuit is cleared for an
// explicit start or one caused by a resource-policy change, and refuses any
// other with a PROCESS_CIRCUIT_OPEN failure "check_process_circuit"; a closed
// circuit is used as it is.
Result<CircuitState> CheckProcessCircuit(const CircuitState& state, bool explicit_start,
                                         bool resource_policy_changed);

// The stored form: a JSON object keyed by the field names, times as RFC 3339
// text.
QB_JSON_FIELDS(CircuitState, field("ConsecutiveCrashes", &CircuitState::ConsecutiveCrashes),
               field("Open", &CircuitState::Open), field("OpenedByOOM", &CircuitState::OpenedByOOM),
               field("LastCrashAt", &CircuitState::LastCrashAt), field("HealthySince", &CircuitState::HealthySince));

}  // namespace qb::gamehost::runtime
