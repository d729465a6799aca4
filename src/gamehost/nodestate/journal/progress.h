// What happens to an accepted command after acceptance: monotonic
// checkpoints while it runs, exactly one terminal result, the server's
// acknowledgement of that result, and the per-host watermarks the control
// connection's hello and heartbeat report.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

inline constexpr TerminalState TerminalSucceeded = 1;
inline constexpr TerminalState TerminalPartiallySucceeded = 2;
inline constexpr TerminalState TerminalFailed = 3;
inline constexpr TerminalState TerminalCanceled = 4;
inline constexpr TerminalState TerminalRolledBack = 5;

struct HostWatermarks {
  std::uint64_t LastAcceptedSequence = 0;
  std::uint64_t LastAcknowledgedSequence = 0;
  std::uint64_t DesiredRevision = 0;
  std::uint64_t ActualRevision = 0;
  std::uint64_t AppliedFenceRevision = 0;
  friend bool operator==(const HostWatermarks&, const HostWatermarks&) = default;
};

// Stores the checkpoint of a command without a result. ErrCommandTerminal,
// ErrCheckpointRegression, or ErrInvalidCommand for a checkpoint that
// predates the command or carries deletion progress it may not carry.
Error SaveCheckpoint(Journal& journal, const Context& ctx, std::string_view command_id,
                     const Checkpoint& checkpoint);
// The same checks and write inside a caller's transaction.
// workshop are the journal's decoders, which the stored record is read with.
Error saveCheckpointWithStatement(RuntimeStatement& db, std::string_view command_id, const Checkpoint& checkpoint,
                                  const WorkshopEventDecoders& workshop);

// Stores the command's one terminal result, validated with the journal's
// Workshop event decoders; the identical result again is a no-op, a
// different one ErrCommandTerminal.
Error Complete(Journal& journal, const Context& ctx, std::string_view command_id, const CommandResult& result);
// The same checks and write inside a caller's transaction; workshop are the
// journal's decoders.
Error completeWithStatement(RuntimeStatement& db, std::string_view command_id, const CommandResult& result,
                            const WorkshopEventDecoders& workshop);

// Records the first acknowledgement time of a terminal command and raises the
// host's acknowledgement watermark.
Error MarkAcknowledged(Journal& journal, const Context& ctx, std::string_view command_id, Time acknowledged_at);

// The host's row; ErrRecordNotFound (unwrapped) for an unknown host.
Result<HostWatermarks> Watermarks(Journal& journal, const Context& ctx, std::string_view host_id);

// The host's highest sequence with a result, and the highest occurrence
// schedule revision of the whole journal.
Result<std::pair<std::uint64_t, std::uint64_t>> ReplayWatermarks(Journal& journal, const Context& ctx,
                                                                 std::string_view host_id);

}  // namespace qb::gamehost
