// The durable record of a game deployment: one row of
// game_deployment_journal per deployment command, with its thirteen phases
// that only move forward, the switch-point flag, the stop state, the content
// proof, the install receipt and the terminal. Every update names the state
// it expects (compare-and-set) and a refused update reports which
// expectation failed, so a retried step learns that it already happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

inline constexpr std::string_view kPhaseValidating = "VALIDATING";
inline constexpr std::string_view kPhasePreparingRuntime = "PREPARING_RUNTIME";
inline constexpr std::string_view kPhaseAcquiring = "ACQUIRING";
inline constexpr std::string_view kPhaseVerifying = "VERIFYING";
inline constexpr std::string_view kPhaseWaitingConfirmation = "WAITING_CONFIRMATION";
inline constexpr std::string_view kPhaseStopping = "STOPPING";
inline constexpr std::string_view kPhaseActivating = "ACTIVATING";
inline constexpr std::string_view kPhaseConfiguring = "CONFIGURING";
inline constexpr std::string_view kPhaseVerifyingInstall = "VERIFYING_INSTALL";
inline constexpr std::string_view kPhaseStarting = "STARTING";
inline constexpr std::string_view kPhaseVerifyingHealth = "VERIFYING_HEALTH";
inline constexpr std::string_view kPhaseSucceeded = "SUCCEEDED";
inline constexpr std::string_view kPhaseFailed = "FAILED";

// One row of game_deployment_journal.
struct GameDeploymentRecord {
  std::string OperationID;
  std::string InstanceID;
  std::string GameID;  // "pending-..." until SetGameDeploymentGameID
  std::string ReleaseID;
  std::string SourceID;
  std::int64_t SourceRevision = 0;
  std::string PlatformID;
  std::string Phase;
  bool Activated = false;
  std::string StopState;  // "", "STOPPED" or "RUNNING"
  bool RequiresStart = false;
  std::string StagedOldInstall;
  std::string ContentProofSHA256;
  bool ReceiptRecorded = false;
  encoding::Bytes ReceiptJSON;
  std::string Terminal;  // "", "SUCCEEDED" or "FAILED"
  std::string ErrorCode;
  std::uint64_t PermissionEpoch = 0;
  std::uint64_t CredentialEpoch = 0;
  Time CreatedAt;
  Time UpdatedAt;

  // The record rules, checked before every insert and on every row read
  // back; each failure wraps ErrInvalidCommand.
  Error Validate() const;
  // Open while no terminal is set and the phase is not a terminal phase.
  bool Open() const;
};

// The rank of a phase (1 for VALIDATING ... 13 for FAILED), 0 for an unknown
// text.
int GameDeploymentPhaseRank(std::string_view phase);

// Whether a phase may move from expected to next: forward only, skips
// allowed, FAILED reachable from every non-terminal phase.
Error GameDeploymentTransition(std::string_view expected, std::string_view next);

// Inserts a new deployment at VALIDATING; created_at and updated_at are now.
Error SaveGameDeployment(Journal& journal, const Context& ctx, const GameDeploymentRecord& record);

// The row of an operation; found is false when there is none.
struct LoadedGameDeployment {
  bool found = false;
  GameDeploymentRecord record;
};
Result<LoadedGameDeployment> LoadGameDeployment(Journal& journal, const Context& ctx, std::string_view operation_id);

// The instance's open deployment (the latest updated, then the greatest
// operation identifier).
Result<LoadedGameDeployment> ActiveGameDeploymentForInstance(Journal& journal, const Context& ctx,
                                                             std::string_view instance_id);

// Whether the instance has an open deployment of another operation.
Result<bool> HasOtherActiveGameDeployment(Journal& journal, const Context& ctx, std::string_view instance_id,
                                          std::string_view operation_id);

Error AdvanceGameDeploymentPhase(Journal& journal, const Context& ctx, std::string_view operation_id,
                                 std::string_view expected, std::string_view next);

// The switch point: the payload is in the install directory. Once only.
Error MarkGameDeploymentActivated(Journal& journal, const Context& ctx, std::string_view operation_id,
                                  std::string_view staged_old_install);

Error SetGameDeploymentContentProof(Journal& journal, const Context& ctx, std::string_view operation_id,
                                    std::string_view proof);

Error SetGameDeploymentStopState(Journal& journal, const Context& ctx, std::string_view operation_id,
                                 std::string_view stop_state);

Error SetGameDeploymentTerminal(Journal& journal, const Context& ctx, std::string_view operation_id,
                                std::string_view terminal, std::string_view error_code);

// Replaces a "pending-" placeholder game identifier; any other stored value
// is kept without error.
Error SetGameDeploymentGameID(Journal& journal, const Context& ctx, std::string_view operation_id,
                              std::string_view game_id);

// Ends every deployment of the instance that has no terminal yet as FAILED
// with the code (phases are kept); returns how many rows changed.
Result<std::int64_t> FailActiveGameDeploymentsForInstance(Journal& journal, const Context& ctx,
                                                          std::string_view instance_id, std::string_view error_code);

}  // namespace qb::gamehost::deployment
