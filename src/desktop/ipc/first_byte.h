// The first-byte wait of an accepted connection: a client that connects must
// write within a limit, so a silent client cannot hold up the listener.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "desktop/ipc/stream.h"

namespace qb::desktop::ipc {

inline constexpr Duration clientFirstWriteTimeout = std::chrono::seconds(5);

// Reads one byte, giving the client limit (measured on clock) to send it.
// When the limit passes first the stream is closed and the error is "local
// socket client did not write within 5s" (the limit as a duration); other read
// failures are returned unchanged.
Result<std::uint8_t> ReadFirstByte(Stream& stream, const Clock& clock, Duration limit);

// The refusal of a client silent for limit: "local socket client did not
// write within 5s".
Error FirstByteLimitError(Duration limit);

}  // namespace qb::desktop::ipc
