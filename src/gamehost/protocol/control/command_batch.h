// Decoding of command batches (kind 5) into journal-ready Command records:
// each command message with its typed payload, and the protocol minors each
// feature needs of the envelope and of the command's own declared minor. A
// batch is accepted whole or refused whole with ErrInvalidControlFrame.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost {

inline constexpr std::size_t MaximumCommandBatchSize = 64;

struct DecodedCommandBatch {
  std::uint64_t FirstSequence = 0;
  std::uint64_t LastSequence = 0;
  std::vector<Command> Commands;  // in sequence order
};

Result<DecodedCommandBatch> UnmarshalCommandBatch(const ControlEnvelope& envelope);

// One command message: the command and its declared minimum minor.
Result<std::pair<Command, std::uint32_t>> unmarshalControlCommand(ByteView message, std::string_view hostID,
                                                                  std::uint64_t credentialEpoch,
                                                                  std::uint64_t sequence, std::uint32_t minor);

// The typed payload of a command type from its payload field (0 for none),
// and its fence revision (a deletion's revision, else 0).
Result<std::pair<CommandPayload, std::uint64_t>> unmarshalControlCommandPayload(CommandType type,
                                                                                std::uint32_t field,
                                                                                ByteView payload,
                                                                                std::uint32_t minor);

// Type 13 whose deletion intent stops an instance creation in progress.
bool creationStopIntent(const Command& command);

// A canonical lower-case UUIDv7 text.
bool validCanonicalUUIDv7(std::string_view text);

// Fields 1 release, 2 source revision, 3 profile, 4 update policy, 5 licence
// receipt digest; the target must be valid.
Result<GameDeploymentTarget> UnmarshalGameDeploymentTarget(ByteView bytes);
bool validGameDeploymentTarget(const GameDeploymentTarget& target);

}  // namespace qb::gamehost
