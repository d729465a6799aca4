// Writing one device control frame to the websocket, bounded in time so that
// a peer that stops reading cannot hold a writer for long.
#pragma once

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/websocket/websocket.h"
#include "desktop/service/controlframes/control_frame.h"

namespace qb::desktop::service {

inline constexpr Duration desktopControlWriteTimeout = std::chrono::seconds(5);

// Marshals the frame and writes it as one binary message with a write
// deadline of now + 5 s. Callers that share the connection between threads
// serialise their calls.
Error sendDesktopControlFrame(const Context& ctx, websocket::Conn& connection, const Clock& clock,
                              const desktopControlFrame& frame);

}  // namespace qb::desktop::service
