// The current-state guard: before a handler runs (and again at a command's
// first irreversible step) the command's authority — epochs, desired and
// actual revisions, fences — is checked against what the journal holds now.
// The answer is an execution mode or a refusal; stable refusals end the
// command with a denied result, anything else leaves it pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"

namespace qb::gamehost {

inline const Error ErrEmergencySwitch = Error::New("game host command is blocked by an emergency switch");
inline const Error ErrSafetyFence = Error::New("game host command is blocked by a safety fence");
inline const Error ErrDesiredRevision = Error::New("game host desired revision does not match command");
inline const Error ErrActualRevision = Error::New("game host actual revision does not match command");

enum class ExecutionMode : std::uint8_t {
  Unspecified = 0,
  Normal = 1,      // the command matches the host's current state
  SafetyOnly = 2,  // authority went stale after an irreversible step: bring the target to a safe state only
};
inline constexpr ExecutionMode ExecutionNormal = ExecutionMode::Normal;
inline constexpr ExecutionMode ExecutionSafetyOnly = ExecutionMode::SafetyOnly;

struct GuardRequest {
  std::string HostID;
  std::string TargetID;  // an instance, or the host itself for host-wide commands
};

struct GuardState {
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t PermissionEpoch = 0;
  std::uint64_t DesiredRevision = 0;
  bool DesiredKnown = false;
  std::uint64_t ActualRevision = 0;
  bool ActualKnown = false;
  std::vector<Fence> Fences;         // desired fences not yet applied at their revision
  std::vector<Fence> DesiredFences;  // all desired fences, in order
  std::vector<DesiredKillSwitch> KillSwitches;
};

// The source of the current authority; the journal in this system.
class DispatchGuard {
 public:
  virtual ~DispatchGuard() = default;
  virtual Result<GuardState> CurrentGuard(const Context& ctx, const GuardRequest& request) = 0;
};

// CurrentGuard of the journal: reads the stored snapshots of the host.
class JournalGuard final : public DispatchGuard {
 public:
  explicit JournalGuard(Journal& journal) : journal_(journal) {}
  Result<GuardState> CurrentGuard(const Context& ctx, const GuardRequest& request) override;

 private:
  Journal& journal_;
};
Result<GuardState> CurrentGuard(Journal& journal, const Context& ctx, const GuardRequest& request);


// The guard decision for a command with its latest checkpoint (or none).
// has_deleted_directory answers the DELETE_BACKUP question of a target that
// the desired snapshot no longer names.
Result<ExecutionMode> evaluateGuard(DispatchGuard& guard, const Context& ctx, const Command& command,
                                    const std::optional<Checkpoint>& checkpoint,
                                    const std::function<Result<bool>(const Context&, std::string_view)>&
                                        has_deleted_directory);

bool safetyCommandAuthorized(const Command& command, const std::vector<Fence>& fences);
// The six refusals that end a command with a denied result.
bool isStableGuardDenial(const Error& err);

struct GuardFailure {
  TerminalState State = 0;
  ::qb::gamehost::Failure Failure;
};
GuardFailure guardFailure(const Error& err);

}  // namespace qb::gamehost
