// The protobuf-wire forms of an instance deletion: the intent a
// DELETE_INSTANCE command carries (decoded from the command payload) and the
// deletion result its terminal result carries to the control server. Every
// failure is ErrInvalidCommand.
#pragma once

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/deletion.h"

namespace qb::gamehost {

// At most 131,072 bytes; unknown fields, wrong wire types and repeats of
// single fields are refused; the intent must pass Validate.
Result<InstanceDeletionIntent> UnmarshalInstanceDeletionIntent(encoding::ByteView bytes);

// The result must pass Validate; at most 262,144 bytes. Errors of the
// deletion record encoders pass through unchanged.
Result<encoding::Bytes> MarshalInstanceDeletionResult(const InstanceDeletionResult& result);

}  // namespace qb::gamehost
