// The signature of the actual-state snapshot payload (kind 9): the checks a
// payload must pass before the node signs it, and the Ed25519 signature over
// the node-frame signing input of the tagged body, appended as field 10.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error/error.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost {

inline constexpr std::size_t maximumActualSnapshotBytes = 261120;
inline constexpr std::string_view actualSnapshotSigningTag = "quillbrook/gamehost/actual-snapshot/v2";

// The signed payload: the body followed by field 10. The envelope is the one
// about to be sent (kind 9, minor 6 or higher, host identifier equal to the
// node identifier); key is the 64-byte seed and public key.
Result<ControlBytes> SignActualSnapshotV2(ByteView unsignedPayload, ByteView key, const ControlEnvelope& envelope);

// The body of a payload without field 10, and the signature when present;
// ErrInvalidControlFrame when a field breaks the payload's rules under minor.
struct ActualSnapshotBody {
  ControlBytes Body;
  std::optional<ControlBytes> Signature;
};
Result<ActualSnapshotBody> actualSnapshotBody(ByteView payload, std::uint32_t minor);

// One instance entry: fields 1 to 10 once each, never 6; field 10 (the
// population run, 32 bytes) from minor 31 and only on a RUNNING instance.
Error rejectNestedActualSignature(ByteView entry, std::uint32_t minor);

// The body carries field 12 (the observation sequence) exactly from minor 7.
Error actualObservationVersion(ByteView body, std::uint32_t minor);

}  // namespace qb::gamehost
