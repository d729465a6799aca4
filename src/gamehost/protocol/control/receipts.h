// What the node reports for each command: the receipt (kind 6), resumable
// checkpoints (kind 7: plain, deployment and Workshop acquisition), and the
// one terminal result (kind 8) with its evidence. Each encoder validates its
// record and returns ErrInvalidControlFrame and no bytes on a breach; errors
// of the nested record encoders pass through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "gamehost/protocol/wire/downloadwire.h"

namespace qb::gamehost {

// The receipt states; shared with the journal's acceptance.
inline constexpr std::uint8_t receiptStateAccepted = 1;
inline constexpr std::uint8_t receiptStateDuplicate = 2;
inline constexpr std::uint8_t receiptStateRejected = 3;

// A failure is given exactly when the state is 3 (rejected).
Result<ControlBytes> MarshalCommandReceipt(std::string_view commandID, std::uint8_t state,
                                           const std::optional<Failure>& failure, std::uint64_t actualRevision);

Result<ControlBytes> MarshalCommandCheckpoint(std::string_view commandID, const Checkpoint& checkpoint);

// The checkpoint with the download progress as field 9; without progress the
// plain checkpoint payload.
Result<ControlBytes> MarshalDeploymentCheckpoint(std::string_view commandID, const Checkpoint& checkpoint,
                                                 const std::optional<downloadwire::Progress>& progress);

// A Workshop acquisition event as the mod manager's codec encodes it for a
// checkpoint (protocol minor 34, features Management, WorkshopAcquisition and
// WorkshopCheckProgress), with the parts of its binding the checkpoint uses.
struct WorkshopCheckpointEvent {
  std::string CommandID;
  std::string Stage;
  ControlBytes Encoded;
};

// A checkpoint whose stage is the event's stage and whose state digest is
// the SHA-256 of the encoded event, reached at now; then field 11 (the
// event) and field 12 (2 once the acquisition is retired, else 1).
Result<ControlBytes> MarshalWorkshopCheckpoint(const WorkshopCheckpointEvent& event, bool retired, Time now);

// The terminal result of the command with this identifier and sequence. A
// Workshop event in it is validated with workshop's stage decoder and must be
// bound, by workshop's binding decoder, to this command and sequence; without
// the decoders such a result is refused.
Result<ControlBytes> MarshalCommandResult(std::string_view commandID, std::uint64_t sequence,
                                          const CommandResult& result, const WorkshopEventDecoders& workshop = {});

Result<ControlBytes> marshalBackupArchiveResult(const BackupArchiveResult& backup);
ControlBytes marshalControlFailure(const Failure& failure);

}  // namespace qb::gamehost
