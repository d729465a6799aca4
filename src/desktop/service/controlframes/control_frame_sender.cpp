#include "desktop/service/controlframes/control_frame_sender.h"

namespace qb::desktop::service {

Error sendDesktopControlFrame(const Context& ctx, websocket::Conn& connection, const Clock& clock,
                              const desktopControlFrame& frame) {
  const encoding::Bytes bytes = marshalDesktopControlFrame(frame);
  QB_CHECK(connection.SetWriteDeadline(clock.Now() + desktopControlWriteTimeout));
  return connection.Write(ctx, websocket::MessageType::kBinary, encoding::AsText(bytes));
}

}  // namespace qb::desktop::service
