// The journaled directory moves of an install swap: every rename is recorded
// as an intent (with the identity of the object about to move) before it is
// attempted, and completed with the identity found at the target or
// abandoned afterwards, so that recovery can tell from the journal and the
// disk whether each move happened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

inline constexpr std::string_view kMoveStageOldInstall = "STAGE_OLD_INSTALL";
inline constexpr std::string_view kMovePlacePayload = "PLACE_PAYLOAD";
inline constexpr std::string_view kMoveCarryMutableRoot = "CARRY_MUTABLE_ROOT";
inline constexpr std::string_view kMoveDiscardOldInstall = "DISCARD_OLD_INSTALL";

inline constexpr std::string_view kMoveIntent = "INTENT";
inline constexpr std::string_view kMoveCompleted = "COMPLETED";
inline constexpr std::string_view kMoveAbandoned = "ABANDONED";

// One row of game_deployment_moves.
struct GameDeploymentMove {
  std::string OperationID;
  std::int64_t MoveSeq = 0;
  std::string Kind;
  std::string RelativePath;  // CARRY_MUTABLE_ROOT only
  std::string SourcePath;
  std::string TargetPath;
  std::string SourceIdentity;
  std::string TargetIdentity;  // empty until completed
  std::string State;
  Time RecordedAt;

  // The move rules; each failure wraps ErrInvalidCommand.
  Error Validate() const;
};

// Journals a move as INTENT, stamped now. A move that already claims a
// target identity is refused.
Error RecordGameDeploymentMove(Journal& journal, const Context& ctx, const GameDeploymentMove& move);

// INTENT -> COMPLETED with the identity observed at the target.
Error CompleteGameDeploymentMove(Journal& journal, const Context& ctx, std::string_view operation_id,
                                 std::int64_t move_seq, std::string_view target_identity);

// INTENT -> ABANDONED; the recorded time is kept.
Error AbandonGameDeploymentMove(Journal& journal, const Context& ctx, std::string_view operation_id,
                                std::int64_t move_seq);

// Closes a completed STAGE_OLD_INSTALL whose old install was moved back into
// place: only while the deployment is not activated, no payload move was
// begun or made, and both recorded identities equal identity. Anything else
// is ErrStaleRevision.
Error MarkStagedInstallRestored(Journal& journal, const Context& ctx, std::string_view operation_id,
                                std::int64_t move_seq, std::string_view identity);

// The operation's moves in ascending sequence.
Result<std::vector<GameDeploymentMove>> GameDeploymentMoves(Journal& journal, const Context& ctx,
                                                            std::string_view operation_id);

// Whether a move path is acceptable: absolute, at most 4096 bytes, without
// control characters.
bool validMovePath(std::string_view path);

}  // namespace qb::gamehost::deployment
